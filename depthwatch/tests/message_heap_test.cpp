// What decoding a payload costs in memory: whatever shape a payload has (many keys no variant reads,
// many known keys before "type", snapshots of the shortest rows, rows past the kept count, long texts,
// the deepest nesting), the decoder never holds more than eight times the payload's size.
#include "testing/src/counting_new.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "depthwatch/src/message.hpp"
#include "testing/src/msgpack_writer.hpp"

namespace varnel::depthwatch {
namespace {

using testing::MsgPackWriter;
using W = MsgPackWriter::Width;

constexpr std::size_t kSlack = 4096;  // the envelope, error texts, the decoder's fixed parts

// `n` entries of `entry` bytes between "seq" and the rest of a message (which declares `rest` entries).
std::string many(std::size_t n, const std::string& entry, std::uint32_t rest, const std::string& tail) {
    MsgPackWriter w;
    w.map(static_cast<std::uint32_t>(n) + 1 + rest, W::W32).key("seq").uint(1);
    std::string out = w.take();
    out.reserve(out.size() + n * entry.size() + tail.size());
    for (std::size_t k = 0; k < n; ++k) out += entry;
    return out + tail;
}

std::string luld_tail() {
    return MsgPackWriter().key("type").str("luld").key("symbol").str("A").key("limit_up").f64(2).key("limit_down").f64(1).take();
}

// A snapshot whose sides hold `bids` and `asks` rows of the shortest form: [0, "", 0, 0].
std::string short_rows(std::size_t bids, std::size_t asks, std::string_view side = "") {
    MsgPackWriter w;
    w.map(5).key("seq").uint(1).key("type").str("snapshot").key("symbol").str("A");
    w.key("bids").array(static_cast<std::uint32_t>(bids), W::W32);
    for (std::size_t k = 0; k < bids; ++k) w.array(4).uint(0).str(side).uint(0).uint(0);
    w.key("asks").array(static_cast<std::uint32_t>(asks), W::W32);
    for (std::size_t k = 0; k < asks; ++k) w.array(4).uint(0).str(side).uint(0).uint(0);
    return w.take();
}

TEST(DecodeMemory, NoShapeHoldsMoreThanEightTimesItsSize) {
    const std::string unknown_key = MsgPackWriter().str("").nil().take();        // 2 bytes
    const std::string known_key = MsgPackWriter().key("bids").uint(0).take();    // a name luld does not read
    const std::string index_key = MsgPackWriter().uint(5).uint(0).take();        // an index past luld's fields
    const std::string long_exchange(200, 'X');
    MsgPackWriter texts;
    texts.map(5).key("seq").uint(1).key("type").str("snapshot").key("symbol").str("A").key("bids").array(2000);
    for (int k = 0; k < 2000; ++k) texts.array(5).uint(k).str("bid").f64(1).uint(1).str(long_exchange);
    texts.key("asks").array(0);
    MsgPackWriter huge_count;
    huge_count.map(5).key("seq").uint(1).key("type").str("snapshot").key("symbol").str("A").key("bids");
    huge_count.array(0xffffffffu, W::W32);
    for (int k = 0; k < 1000; ++k) huge_count.array(4).uint(0).str("").uint(0).uint(0);
    MsgPackWriter nested;
    nested.map(6).key("seq").uint(1).key("type").str("luld").key("x").nested_arrays(1022);
    nested.key("symbol").str("A").key("limit_up").f64(2).key("limit_down").f64(1);
    struct Case {
        const char* name;
        std::string bytes;
        bool decodes;
    } cases[] = {
        {"keys no variant reads, type last", many(400'000, unknown_key, 4, luld_tail()), true},
        {"a known name repeated before type", many(200'000, known_key, 4, luld_tail()), true},
        {"an index key repeated before type", many(300'000, index_key, 4, luld_tail()), true},
        {"keys no variant reads, then type and the fields",
         many(400'000, unknown_key, 3,
              MsgPackWriter().key("type").str("depth_status").key("symbol").str("A").key("message").str("m").take()),
         true},
        {"two full sides of the shortest rows", short_rows(kMaxRowsPerSide, kMaxRowsPerSide), true},
        {"rows with a side text", short_rows(kMaxRowsPerSide, kMaxRowsPerSide, "bid"), true},
        {"rows past the kept count", short_rows(100'000, 100'000), true},
        {"a count the bytes cannot hold", huge_count.take(), false},
        {"long exchange texts", texts.take(), true},
        {"the deepest nesting", nested.take(), true},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::size_t grew = testing::heap::peak_growth([&] {
            auto r = decode_l2_envelope(c.bytes);
            if (!r) error = std::move(r.error().message);
        });
        EXPECT_EQ(error.empty(), c.decodes) << c.name << ": " << error;
        EXPECT_LE(grew, 8 * c.bytes.size() + kSlack) << c.name << ": " << c.bytes.size() << " bytes held " << grew;
    }
}

TEST(DecodeMemory, DepthMessageAllocatesNothingButItsTexts) {
    const std::string canonical = testing::depth_msg(1, "AAPL", 3, 1, "bid", 187.25, 100, "NSDQ");
    EXPECT_EQ(testing::heap::allocations_during([&] { (void)decode_l2_envelope(canonical); }), 0u);
}

}  // namespace
}  // namespace varnel::depthwatch
