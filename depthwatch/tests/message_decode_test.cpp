// Decoding the service's MessagePack envelopes: accepted forms, refused forms and their error texts,
// hostile shapes (lying counts, the reserved byte, deep nesting).
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "depthwatch/src/message.hpp"
#include "testing/src/msgpack_writer.hpp"

namespace varnel::depthwatch {
namespace {

using testing::MsgPackWriter;
using W = MsgPackWriter::Width;

// A depth message whose seq, type and fields are written by `body` after the given count.
std::string msg(std::uint32_t entries, const std::function<void(MsgPackWriter&)>& body) {
    // Writes a map header announcing `entries` pairs and lets `body` write them; the count must
    // equal the pairs `body` writes, since the decoder trusts it and a larger count runs into end
    // of input.
    MsgPackWriter w;
    w.map(entries);
    body(w);
    return w.take();
}

// Writes six pairs: symbol, position, operation, side, price and size. With seq and type a
// callback makes 8, and 9 when exchange is added, as in the counts below.
void depth_fields(MsgPackWriter& w) {
    w.key("symbol").str("AAPL").key("position").uint(3).key("operation").uint(1).key("side").str("bid");
    w.key("price").f64(150.25).key("size").uint(200);
}

// The Depth value that depth_fields encodes, with exchange left empty unless given; a message with
// no exchange key must decode to the empty default.
L2Message::Depth expected_depth(std::string exchange = "") {
    return {"AAPL", 3, 1, "bid", 150.25, 200, std::move(exchange)};
}

// One payload that must be refused.
struct Fails {
    const char* name;
    std::string bytes;
    // Matched with find, so the error only has to contain this fragment, not equal it.
    const char* error;  // a part of the error text
};

// Each fragment pins which check fires first, so reordering checks in the decoder shows up here.
// For example, a missing seq is reported even when the type is unknown and a later value is
// faulty.
TEST(DecodeEnvelope, RefusedPayloadsNameTheirCause) {
    const std::vector<Fails> cases = {
        {"empty payload", "", "end of input"},
        {"top-level array", MsgPackWriter().array(0).take(), "expected a map"},
        {"top-level text", MsgPackWriter().str("x").take(), "expected a map"},
        {"reserved byte at the top", "\xc1", "0xc1"},
        {"empty map", MsgPackWriter().map(0).take(), "missing field `seq`"},
        {"only seq", msg(1, [](auto& w) { w.key("seq").uint(1); }), "missing field `type`"},
        {"negative seq", msg(2, [](auto& w) { w.key("seq").sint(-1).key("type").str("depth"); }), "u64"},
        {"float seq", msg(2, [](auto& w) { w.key("seq").f64(1.0).key("type").str("depth"); }), "expected u64"},
        {"str seq", msg(2, [](auto& w) { w.key("seq").str("1").key("type").str("depth"); }), "string"},
        {"duplicate seq", msg(3, [](auto& w) { w.key("seq").uint(1).key("seq").uint(1).key("type").str("depth"); }),
         "duplicate field `seq`"},
        {"duplicate type",
         msg(3, [](auto& w) { w.key("seq").uint(1).key("type").str("luld").key("type").str("luld"); }),
         "duplicate field `type`"},
        {"type in other letter case", msg(2, [](auto& w) { w.key("seq").uint(1).key("type").str("Depth"); }),
         "unknown variant"},
        {"type index 7", msg(2, [](auto& w) { w.key("seq").uint(1).key("type").uint(7); }), "7"},
        {"type as int 8", msg(2, [](auto& w) { w.key("seq").uint(1).key("type").sint(0, W::W8); }), "invalid type"},
        {"missing seq reported before a faulty body",
         msg(2, [](auto& w) { w.key("type").str("nope").key("x").nil(); }), "missing field `seq`"},
        {"exchange nil", msg(9, [](auto& w) {
             // Exchange may be left out, but writing it as nil is refused rather than taken as
             // absent.
             w.key("seq").uint(1).key("type").str("depth");
             depth_fields(w);
             w.key("exchange").nil();
         }), "invalid type: nil"},
        {"missing symbol: key in other letter case is unknown", msg(8, [](auto& w) {
             // Keys are matched by exact case, so "Symbol" is an unknown key that is skipped, and
             // symbol counts as missing.
             w.key("seq").uint(1).key("type").str("depth").key("Symbol").str("AAPL");
             w.key("position").uint(3).key("operation").uint(1).key("side").str("bid");
             w.key("price").f64(1).key("size").uint(1);
         }), "missing field `symbol`"},
        {"luld indicator 5", msg(6, [](auto& w) {
             // The luld cases further down accept a string or nil indicator; an integer is refused
             // as an invalid type.
             w.key("seq").uint(1).key("type").str("luld").key("symbol").str("A").key("limit_up").f64(2);
             w.key("limit_down").f64(1).key("indicator").uint(5);
         }), "invalid type"},
        {"nil key", msg(3, [](auto& w) { w.key("seq").uint(1).key("type").str("luld").nil().uint(1); }), "nil"},
        {"negative key", msg(3, [](auto& w) { w.key("seq").uint(1).key("type").str("luld").sint(-1).uint(1); }),
         "integer `-1`"},
        {"float key", msg(3, [](auto& w) { w.key("seq").uint(1).key("type").str("luld").f64(1.5).uint(1); }),
         "floating point"},
        {"bool key", msg(3, [](auto& w) { w.key("seq").uint(1).key("type").str("luld").boolean(true).uint(1); }),
         "boolean"},
        {"uint 16 key", msg(3, [](auto& w) { w.key("seq").uint(1).key("type").str("luld").uint(0, W::W16).uint(1); }),
         "integer `0`"},
        {"array key", msg(2, [](auto& w) { w.key("seq").uint(1).array(0).uint(1); }), "map key"},
        {"snapshot without asks",
         msg(4, [](auto& w) { w.key("seq").uint(1).key("type").str("snapshot").key("symbol").str("A").key("bids").array(0); }),
         "missing field `asks`"},
        {"snapshot bids nil", msg(5, [](auto& w) {
             // A nil bids value is not read as an empty row list.
             w.key("seq").uint(1).key("type").str("snapshot").key("symbol").str("A").key("bids").nil().key("asks").array(0);
         }), "invalid type: nil"},
        {"row of 3", msg(5, [](auto& w) {
             // Rows of 4 or 5 elements decode in the accepted cases, so a 3-element row is refused
             // by its length.
             w.key("seq").uint(1).key("type").str("snapshot").key("symbol").str("A").key("bids").array(1);
             w.array(3).uint(0).str("bid").f64(1);
             w.key("asks").array(0);
         }), "invalid length 3"},
        {"row of 6", msg(5, [](auto& w) {
             // Six elements, one more than a five-field row can hold, so the length check refuses
             // it.
             w.key("seq").uint(1).key("type").str("snapshot").key("symbol").str("A").key("bids").array(1);
             w.array(6).uint(0).str("bid").f64(1).uint(1).str("X").nil();
             w.key("asks").array(0);
         }), "invalid length 6"},
        {"row that is a number", msg(5, [](auto& w) {
             // The single bid row is a bare integer, neither an array nor a map, and is refused as
             // a snapshot row.
             w.key("seq").uint(1).key("type").str("snapshot").key("symbol").str("A").key("bids").array(1).uint(5);
             w.key("asks").array(0);
         }), "snapshot row"},
        {"size as float", msg(8, [](auto& w) {
             // Price accepts integers elsewhere, but size must be an integer: a float is refused
             // even when it holds a whole number.
             w.key("seq").uint(1).key("type").str("depth").key("symbol").str("A").key("position").uint(0);
             w.key("operation").uint(0).key("side").str("bid").key("price").f64(1).key("size").f64(2.0);
         }), "expected i64"},
        {"position past i32", msg(8, [](auto& w) {
             // 2147483648 is one past the largest 32-bit signed value, so position overflows
             // although the value is a valid unsigned integer.
             w.key("seq").uint(1).key("type").str("depth").key("symbol").str("A").key("position").uint(2147483648u);
             w.key("operation").uint(0).key("side").str("bid").key("price").f64(1).key("size").uint(2);
         }), "expected i32"},
        {"size past i64", msg(8, [](auto& w) {
             // 9223372036854775808 is 2^63, one past the largest i64. It fits in a u64 yet still
             // overflows size.
             w.key("seq").uint(1).key("type").str("depth").key("symbol").str("A").key("position").uint(0);
             w.key("operation").uint(0).key("side").str("bid").key("price").f64(1).key("size").uint(9223372036854775808ull);
         }), "expected i64"},
        {"digits where a number is due", msg(8, [](auto& w) {
             // A string of digits is never converted to a number.
             w.key("seq").uint(1).key("type").str("depth").key("symbol").str("A").key("position").str("1");
             w.key("operation").uint(0).key("side").str("bid").key("price").f64(1).key("size").uint(2);
         }), "expected i32"},
        {"text that is not UTF-8", msg(4, [](auto& w) {
             // String values are checked for valid UTF-8, not passed through as raw bytes.
             w.key("seq").uint(1).key("type").str("depth_status").key("symbol").str("A").key("message").str("\xff\xfe");
         }), "not UTF-8"},
        {"bin that is not UTF-8", msg(4, [](auto& w) {
             // Bin values are accepted where text is due, as the bin keys case shows, and are held
             // to the same UTF-8 check.
             w.key("seq").uint(1).key("type").str("depth_status").key("symbol").bin("\xc0\x80").key("message").str("m");
         }), "not UTF-8"},
        {"reserved byte inside an ignored value",
         msg(3, [](auto& w) { w.key("seq").uint(1).key("type").str("luld").key("x").array(2).uint(1).raw("\xc1"); }),
         "0xc1"},
        {"map declaring a huge count", MsgPackWriter().map(0xffffffffu, W::W32).key("seq").uint(1).take(), "end of input"},
        {"ignored array declaring a huge count",
         msg(3, [](auto& w) { w.key("seq").uint(1).key("type").str("luld").key("x").array(0xffffffffu, W::W32); }),
         "end of input"},
        {"rows declaring a huge count", msg(5, [](auto& w) {
             // Asks is empty and bids declares a 32-bit count far beyond the payload; the decode
             // must stop with end of input once the bytes run out.
             w.key("seq").uint(1).key("type").str("snapshot").key("symbol").str("A").key("asks").array(0);
             w.key("bids").array(0xffffffffu, W::W32);
         }), "end of input"},
        {"str longer than the bytes left", MsgPackWriter().map(1).key("seq").raw("\xdb\x7f\xff\xff\xff").take(),
         "end of input"},
        {"truncated float", MsgPackWriter().map(1).key("seq").raw("\xcb\x00\x00").take(), "end of input"},
        // A field's failure is reported only after the whole map has been read.
        {"bad field, then the reserved byte", msg(4, [](auto& w) {
             // Symbol is an integer, a field error, but reading goes on and the later reserved
             // byte is what gets reported.
             w.key("seq").uint(1).key("type").str("depth_status").key("symbol").uint(5).key("x").raw("\xc1");
         }), "0xc1"},
        {"bad field, then a second type", msg(4, [](auto& w) {
             // The repeated type follows the bad symbol and still decides the error.
             w.key("type").str("depth_status").key("symbol").uint(5).key("type").str("luld").key("seq").uint(1);
         }), "duplicate field `type`"},
        {"bad field, seq missing", msg(2, [](auto& w) { w.key("type").str("depth_status").key("symbol").uint(5); }),
         "missing field `seq`"},
        {"first bad field wins", msg(4, [](auto& w) {
             // Two faulty fields, message nil and then symbol an integer; only the earlier one's
             // error is kept.
             w.key("seq").uint(1).key("type").str("depth_status").key("message").nil().key("symbol").uint(5);
         }), "invalid type: nil"},
        {"bad row, then truncated", msg(5, [](auto& w) {
             // The 3-element bid row is a field error, but asks declares two elements and supplies
             // one, so the truncation is reported.
             w.key("seq").uint(1).key("type").str("snapshot").key("bids").array(1).array(3).uint(0).str("b").uint(1);
             w.key("asks").array(2).uint(1);
         }), "end of input"},
        {"1023 levels inside an ignored value", msg(3, [](auto& w) {
             // 1023 nested arrays trip the limit even inside a skipped value, while 1022 decode in
             // the accepted cases.
             w.key("seq").uint(1).key("type").str("luld").key("x").nested_arrays(1023);
         }), "depth limit"},
    };
    // ASSERT stops at the first case that wrongly decodes, so error() is read only from refused
    // results.
    for (const auto& c : cases) {
        auto r = decode_l2_envelope(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
    }
}

// One accepted payload and the envelope it must equal.
struct Decodes {
    const char* name;
    std::string bytes;
    // Compared whole with ==, so every field, including default exchange and indicator, must
    // match.
    L2Envelope expected;
};

TEST(DecodeEnvelope, AcceptedFormsDecodeTheSameMessage) {
    // Most cases spell this same envelope differently: seq 42 and the AAPL depth update.
    const L2Envelope depth{42, {expected_depth()}};
    std::vector<Decodes> cases = {
        {"canonical", testing::depth_msg(42, "AAPL", 3, 1, "bid", 150.25, 200), depth},
        {"type last", msg(8, [](auto& w) { w.key("seq").uint(42); depth_fields(w); w.key("type").str("depth"); }), depth},
        {"seq last, type first", msg(8, [](auto& w) { w.key("type").str("depth"); depth_fields(w); w.key("seq").uint(42); }),
         depth},
        {"type as index 0", msg(8, [](auto& w) { w.key("seq").uint(42).key("type").uint(0); depth_fields(w); }), depth},
        {"bin keys and bin texts", msg(8, [](auto& w) {
             // Keys and text values, including the type name, may be bin instead of str.
             w.bin("seq").uint(42).bin("type").bin("depth").bin("symbol").bin("AAPL").key("position").uint(3);
             w.key("operation").uint(1).key("side").str("bid").key("price").f64(150.25).key("size").uint(200);
         }), depth},
        {"index keys select fields; past the end is ignored", msg(9, [](auto& w) {
             // Integer keys pick depth fields by position, 0 symbol through 5 size, whatever the
             // key's width. 7 is past depth's fields, so its value "x" is dropped; that gives 9
             // pairs.
             w.key("seq").uint(42).key("type").str("depth").uint(0).str("AAPL").uint(1, W::W8).uint(3);
             w.uint(2, W::W64).uint(1).uint(3).str("bid").uint(4).f64(150.25).uint(5).uint(200).uint(7).str("x");
         }), depth},
        {"integer price, float 32, other widths", msg(8, [](auto& w) {
             // Width and signedness are free: integers of any size, a float32 price, and a string
             // written with a 16-bit length all decode alike.
             w.key("seq").uint(42, W::W64).key("type").str("depth").key("symbol").str("AAPL", W::W16);
             w.key("position").sint(3, W::W64).key("operation").uint(1, W::W32).key("side").str("bid");
             w.key("price").f32(150.25f).key("size").sint(200, W::W16);
         }), depth},
        {"unknown keys with nested values and ext are skipped", msg(10, [](auto& w) {
             // Unknown keys are skipped whatever they hold: nested maps, nil, ext values and 1022
             // nested arrays. That is 10 pairs with seq, type and the six fields.
             w.key("seq").uint(42).key("type").str("depth");
             depth_fields(w);
             w.key("extra").map(1).key("k").array(2).nil().ext(1, "abc");
             w.key("more").nested_arrays(1022);
         }), depth},
        {"bytes after the map are not read", testing::depth_msg(42, "AAPL", 3, 1, "bid", 150.25, 200) + "\xc1\xc1", depth},
        {"exchange present", testing::depth_msg(42, "AAPL", 3, 1, "bid", 150.25, 200, "NSDQ"),
         {42, {expected_depth("NSDQ")}}},
        {"seq as int 64", msg(8, [](auto& w) { w.key("seq").sint(42, W::W64).key("type").str("depth"); depth_fields(w); }),
         depth},
        {"seq as uint 16", msg(8, [](auto& w) { w.key("seq").uint(42, W::W16).key("type").str("depth"); depth_fields(w); }),
         depth},
        {"trade", testing::trade_msg(7, "AAPL", "09:30:00.123", 5.25, 100, "Q"),
         {7, {L2Message::Trade{"AAPL", "09:30:00.123", 5.25, 100, "Q"}}}},
        {"rt_volume", testing::rt_volume_msg(8, "AAPL", 1e6, 150.5), {8, {L2Message::RtVolume{"AAPL", 1e6, 150.5}}}},
        {"contract_info", testing::contract_info_msg(9, "AAPL", "Apple Inc.", "Technology", "Computers"),
         {9, {L2Message::ContractInfo{"AAPL", "Apple Inc.", "Technology", "Computers"}}}},
        {"depth_status", testing::depth_status_msg(10, "AAPL", "halted"), {10, {L2Message::DepthStatus{"AAPL", "halted"}}}},
        {"luld without indicator", testing::luld_msg(11, "AAPL", 160, 140), {11, {L2Message::Luld{"AAPL", 160, 140, {}}}}},
        {"luld with nil indicator", msg(6, [](auto& w) {
             // A nil indicator decodes the same as an absent one, and integer limits are accepted
             // as prices.
             w.key("seq").uint(11).key("type").str("luld").key("symbol").str("AAPL").key("limit_up").uint(160);
             w.key("limit_down").uint(140).key("indicator").nil();
         }), {11, {L2Message::Luld{"AAPL", 160, 140, {}}}}},
        {"luld indicator", testing::luld_msg(11, "AAPL", 160, 140, "A"), {11, {L2Message::Luld{"AAPL", 160, 140, "A"}}}},
        // Each variant knows its own number of fields: an index at or past it is ignored.
        {"luld index keys past its four fields", msg(7, [](auto& w) {
             // Type index 6 selects luld. Index keys 4 and 5 are at or past luld's four fields, so
             // nil and "x" are ignored, and 0 supplies the symbol.
             w.key("seq").uint(11).key("type").uint(6).uint(4).nil().uint(5).str("x").uint(0).str("AAPL");
             w.key("limit_up").uint(160).key("limit_down").uint(140);
         }), {11, {L2Message::Luld{"AAPL", 160, 140, {}}}}},
        {"depth_status index key past its two fields, empty key", msg(6, [](auto& w) {
             // Index 2 is past depth_status's two fields. The empty string is a valid key that,
             // being unknown, is skipped with its value.
             w.key("seq").uint(10).key("type").str("depth_status").uint(2).uint(1).str("").uint(1);
             w.uint(0).str("AAPL").uint(1).str("halted");
         }), {10, {L2Message::DepthStatus{"AAPL", "halted"}}}},
        {"empty snapshot", testing::snapshot_msg(12, "AAPL", {}, {}), {12, {L2Message::Snapshot{"AAPL", {}, {}}}}},
        {"snapshot rows as arrays and maps in any key order", msg(5, [](auto& w) {
             // Rows may be 4-element arrays with no exchange, or maps keyed by name or index in
             // any order. Map key 5 is past a row's fields and its nil is ignored. The ask row's
             // side "bid" is kept as written.
             w.key("seq").uint(13).key("type").str("snapshot").key("symbol").str("AAPL").key("bids").array(2);
             w.array(4).uint(0).str("bid").f64(10).uint(100);
             w.map(4).key("size").uint(5).key("price").f64(9).key("side").str("bid").key("position").uint(1);
             w.key("asks").array(1).map(6).key("exchange").str("X").uint(0).uint(0).uint(1).str("bid").uint(2).f64(11);
             w.uint(3).uint(7).uint(5).nil();
         }), {13, {L2Message::Snapshot{"AAPL", {{0, "bid", 10, 100, ""}, {1, "bid", 9, 5, ""}},
                                       {{0, "bid", 11, 7, "X"}}}}}},
    };
    // A refusal prints its error text next to the case name.
    for (const auto& c : cases) {
        auto r = decode_l2_envelope(c.bytes);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        EXPECT_EQ(*r, c.expected) << c.name;
    }
}

// The book keeps no more rows per side: rows past them are checked but not kept.
TEST(DecodeEnvelope, SnapshotKeepsTheFirstRowsOfEachSideAndChecksTheRest) {
    // Row k gets position k, price 100 - k%50, size k+1, and "NSDQ" on odd k. With last_row_bad
    // the final bid row has only 3 elements.
    const auto snapshot = [](std::uint32_t bids, bool last_row_bad) {
        MsgPackWriter w;
        w.map(5).key("seq").uint(1).key("type").str("snapshot").key("symbol").str("A").key("bids").array(bids, W::W32);
        for (std::uint32_t k = 0; k < bids; ++k) {
            if (last_row_bad && k + 1 == bids) w.array(3).uint(k).str("bid").uint(1);
            else w.array(5).uint(k).str("bid").uint(100 - k % 50).uint(k + 1).str(k % 2 ? "NSDQ" : "");
        }
        // Two ask rows: a 4-element array, then a map mixing index keys (3 size 8, 2 price 102)
        // with named side and position.
        w.key("asks").array(2).array(4).uint(0).str("ask").uint(101).uint(7).map(4).uint(3).uint(8).uint(2).uint(102);
        w.key("side").str("ask").key("position").uint(1);
        return w.take();
    };
    // The expected last kept row has price 51, which holds only when n is a multiple of 50 so that
    // (n-1)%50 is 49; n-1 is then odd and gets "NSDQ".
    const auto n = static_cast<std::uint32_t>(kMaxRowsPerSide);
    // Five rows past the limit: the first n are kept and the other five are only counted by
    // skipped().
    auto r = decode_l2_envelope(snapshot(n + 5, false));
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto& s = std::get<L2Message::Snapshot>(r->body.value);
    ASSERT_EQ(s.bids.size(), kMaxRowsPerSide);
    EXPECT_EQ(s.bids.skipped(), 5u);
    EXPECT_EQ(s.bids.entry(0), (SnapshotEntry{0, "bid", 100, 1, ""}));
    EXPECT_EQ(s.bids.entry(n - 1), (SnapshotEntry{static_cast<std::int32_t>(n - 1), "bid", 51, n, "NSDQ"}));
    // A count of zero skipped rows also means the limit does not reach the two ask rows.
    EXPECT_EQ(s.asks, (SnapshotRows{{0, "ask", 101, 7, ""}, {1, "ask", 102, 8, ""}}));
    EXPECT_EQ(s.asks.skipped(), 0u);

    // Exactly n rows fill the side without anything being skipped.
    auto exact = decode_l2_envelope(snapshot(n, false));
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(std::get<L2Message::Snapshot>(exact->body.value).bids.skipped(), 0u);

    // The faulty row lies beyond the kept ones, yet the decode still fails, so dropped rows are
    // validated too.
    auto bad = decode_l2_envelope(snapshot(n + 5, true));
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message.find("invalid length 3"), std::string::npos) << bad.error().message;
}

// With "type" last every field is recorded before the variant is known: each kind still decodes.
TEST(DecodeEnvelope, EveryKindDecodesWithTypeLast) {
    // The same message is built with type last and in the helpers' order; both must decode equal.
    struct Case {
        const char* type;
        // Encoded pairs with no map header, spliced into the map with raw.
        std::string fields;  // the fields' entries
        // The number of pairs in fields; it must be exact or the spliced map is misread.
        std::uint32_t count;
        std::string canonical;
    };
    // Encodes body with no map header, so its pairs can be counted separately and spliced in.
    const auto f = [](const std::function<void(MsgPackWriter&)>& body) {
        MsgPackWriter w;
        body(w);
        return w.take();
    };
    // Each count matches its fields, for example 7 for depth: the six shared fields plus exchange.
    const std::vector<Case> cases = {
        {"depth", f([](auto& w) { depth_fields(w); w.key("exchange").str("X"); }), 7,
         testing::depth_msg(1, "AAPL", 3, 1, "bid", 150.25, 200, "X")},
        {"trade", f([](auto& w) { w.key("symbol").str("A").key("time").str("t").key("price").f64(1).key("size").uint(2); }), 4,
         testing::trade_msg(1, "A", "t", 1, 2)},
        {"rt_volume", f([](auto& w) { w.key("symbol").str("A").key("total_volume").f64(5).key("vwap").f64(6); }), 3,
         testing::rt_volume_msg(1, "A", 5, 6)},
        {"contract_info", f([](auto& w) {
             // All four contract_info fields, in their named form.
             w.key("symbol").str("A").key("long_name").str("L").key("industry").str("I").key("category").str("C");
         }), 4, testing::contract_info_msg(1, "A", "L", "I", "C")},
        {"snapshot", f([](auto& w) {
             // One 4-element bid row and an empty asks list; the canonical helper is given the
             // same row.
             w.key("symbol").str("A").key("bids").array(1).array(4).uint(0).str("bid").f64(1).uint(2);
             w.key("asks").array(0);
         }), 3, testing::snapshot_msg(1, "A", {{0, "bid", 1, 2, std::nullopt, true}}, {})},
        {"depth_status", f([](auto& w) { w.key("symbol").str("A").key("message").str("m"); }), 2,
         testing::depth_status_msg(1, "A", "m")},
        {"luld", f([](auto& w) {
             // The indicator is included so the optional field is also recorded before the variant
             // is known.
             w.key("symbol").str("A").key("limit_up").f64(2).key("limit_down").f64(1).key("indicator").str("i");
         }), 4, testing::luld_msg(1, "A", 2, 1, "i")},
    };
    // Both forms must decode, and to equal envelopes.
    for (const auto& c : cases) {
        MsgPackWriter w;
        // count + 2 covers seq and type. Type comes after every field, so the decoder must keep
        // the fields until it learns the variant.
        w.map(c.count + 2).key("seq").uint(1).raw(c.fields).key("type").str(c.type);
        auto last = decode_l2_envelope(w.take());
        auto canonical = decode_l2_envelope(c.canonical);
        ASSERT_TRUE(last.ok()) << c.type << ": " << last.error().message;
        ASSERT_TRUE(canonical.ok()) << c.type;
        // Comparing with the canonical decode, rather than a literal, ties each kind to its
        // helper's encoding.
        EXPECT_EQ(*last, *canonical) << c.type;
    }
}

// Only the exact lowercase "bid" counts as the bid side.
TEST(DecodeEnvelope, SideCheckIsExact) {
    EXPECT_TRUE(is_bid_side("bid"));
    // Other case, surrounding spaces, the plural, empty text and "ask" are each rejected; no
    // trimming or case folding happens.
    for (const char* s : {"Bid", "BID", " bid", "bid ", "bids", "", "ask"}) EXPECT_FALSE(is_bid_side(s)) << s;
}

}  // namespace
}  // namespace varnel::depthwatch
