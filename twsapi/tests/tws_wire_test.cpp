// The message table, framing and strict field readers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "testing/src/comma_locale.hpp"
#include "testing/src/fake_tws/fake_tws.hpp"
#include "testing/src/fake_tws/tws_heap.hpp"
#include "twsapi/src/client.hpp"
#include "twsapi/src/messages.hpp"
#include "twsapi/src/wire.hpp"

using namespace varnel::twsapi;
namespace frames = varnel::testing::tws_frames;

namespace {

// Splits one whole frame produced by an encoder.
std::vector<std::string> fields_of(const std::string& frame) {
    FrameReader r(1 << 20);
    r.append(frame);
    auto p = r.next();
    EXPECT_TRUE(p.ok() && p->has_value());
    auto f = Frame::split(**p);
    EXPECT_TRUE(f.ok());
    std::vector<std::string> out;
    for (std::size_t i = 0; f.ok() && i < f->size(); ++i) out.emplace_back((*f)[i]);
    return out;
}

Frame frame_of(const std::string& payload_holder) {
    auto f = Frame::split(payload_holder);
    EXPECT_TRUE(f.ok());
    return std::move(f.value());
}

}  // namespace

TEST(TwsWire, EncodesInTableOrderWithFixedVersions) {
    auto f = encode(kCancelMktDepth, {{"is_smart_depth", true}, {"req_id", 42}});
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(fields_of(*f), (std::vector<std::string>{"11", "1", "42", "1"}));
    // Unnamed fields: empty text, zero number.
    auto g = encode(kReqContractData, {{"req_id", 7}, {"symbol", "AAPL"}});
    ASSERT_TRUE(g.ok());
    auto v = fields_of(*g);
    ASSERT_EQ(v.size(), kReqContractData.fields.size() + 1);
    EXPECT_EQ(v[field_index(kReqContractData, "version")], "8");
    EXPECT_EQ(v[field_index(kReqContractData, "symbol")], "AAPL");
    EXPECT_EQ(v[field_index(kReqContractData, "strike")], "0");
    EXPECT_EQ(v[field_index(kReqContractData, "exchange")], "");
}

TEST(TwsWire, RefusesNulBytesAndUnknownNames) {
    auto f = encode(kReqMktDepth, {{"symbol", std::string_view("AA\0PL", 5)}});
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_NE(f.error().text().find("symbol"), std::string::npos);
    auto g = encode(kReqMktDepth, {{"no_such_field", 1}});
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().kind(), ErrorKind::InvalidArgument);
}

TEST(TwsWire, FrameReaderCutsFramesAndChecksTheCapFirst) {
    FrameReader r(64);
    const std::string a = frames::next_valid_id(5), b = frames::managed_accounts("DU1,DU2");
    const std::string both = a + b;
    // Byte by byte: nothing until a frame is whole.
    int got = 0;
    for (char c : both) {
        r.append(std::string_view(&c, 1));
        while (true) {
            auto p = r.next();
            ASSERT_TRUE(p.ok());
            if (!*p) break;
            ++got;
        }
    }
    EXPECT_EQ(got, 2);
    // A read that finishes a frame and carries the next one whole, into a buffer that had room for
    // the rest of the first frame only: both come out.
    {
        FrameReader split(64);
        split.append(a + a.substr(0, 5));
        auto first = split.next();
        ASSERT_TRUE(first.ok() && first->has_value());
        split.append(a.substr(5) + b);
        for (const std::string& want : {a, b}) {
            auto p = split.next();
            ASSERT_TRUE(p.ok() && p->has_value());
            EXPECT_EQ(**p, want.substr(4));
        }
    }
    // A length over the cap fails before the body exists; so does zero. 0xFFFFFFFF does not overflow.
    for (std::uint32_t n : {65u, 0xFFFFFFFFu, 0u}) {
        FrameReader big(64);
        big.append(frames::length_prefix(n));
        auto p = big.next();
        ASSERT_FALSE(p.ok()) << n;
        EXPECT_EQ(p.error().kind(), n == 0 ? ErrorKind::Protocol : ErrorKind::FrameTooLarge);
    }
}

TEST(TwsWire, FramesAreBoundedAndALargeOneGivesItsBufferBack) {
    // As many fields as allowed are split; one more is refused before its offsets exist.
    const std::string most(kMaxFrameFields, '\0'), over(kMaxFrameFields + 1, '\0');
    auto ok = Frame::split(most);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), kMaxFrameFields);
    auto bad = Frame::split(over);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::Protocol);
    EXPECT_NE(bad.error().text().find("16384 fields"), std::string::npos) << bad.error().text();

    // The client's limit: 1 MiB is read whole, one byte more is refused.
    FrameReader r(kDefaultMaxFrame);
    r.append({});  // nothing to do, also on a fresh reader
    EXPECT_EQ(r.buffered(), 0u);
    r.append(frames::nul_frame(kMaxFrameBytes));
    auto p = r.next();
    ASSERT_TRUE(p.ok() && p->has_value());
    EXPECT_EQ((*p)->size(), kMaxFrameBytes);
    // A peer that declares the largest frame and sends a little of it costs what it sent, not what
    // it declared; the frame still comes out whole when the rest follows in pieces.
    {
        FrameReader slow(kDefaultMaxFrame);
        const std::string whole = frames::nul_frame(kMaxFrameBytes);
        slow.append(std::string_view(whole).substr(0, 100));
        EXPECT_LE(slow.capacity(), 1024u);
        for (std::size_t at = 100; at < whole.size(); at += 4096) {
            slow.append(std::string_view(whole).substr(at, 4096));
            EXPECT_LE(slow.capacity(), 2 * slow.buffered() + 4096) << at;
        }
        auto q = slow.next();
        ASSERT_TRUE(q.ok() && q->has_value());
        EXPECT_EQ(**q, std::string_view(whole).substr(4));
    }
    // The next small frame finds the buffer back at its own size.
    const std::string small = frames::next_valid_id(5);
    r.append(small);
    EXPECT_LE(r.capacity(), 2 * small.size());
    ASSERT_TRUE(r.next().ok());
    r.append(frames::length_prefix(static_cast<std::uint32_t>(kMaxFrameBytes + 1)));
    auto big = r.next();
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().kind(), ErrorKind::FrameTooLarge);
}

TEST(TwsWire, StrictNumbers) {
    struct Case {
        const char* text;
        bool ok;
        bool present;
        double value;
    };
    // IB's four unset markers read as unset; the strict reader still takes "" as 0.
    const Case cases[] = {
        {"1.25", true, true, 1.25},    {"", true, false, 0},          {"-3", true, true, -3},
        {"2147483647", true, false, 0}, {"9223372036854775807", true, false, 0},
        {"2147483646", true, true, 2147483646}, {"1.7976931348623157e+308", true, false, 0},
        {"abc", false, false, 0},      {"1.5x", false, false, 0},     {"NaN", true, false, 0},
        {"nan", true, false, 0},       {"Infinity", true, false, 0},  {"-inf", true, false, 0},
        {"1.7976931348623157E308", true, false, 0},  {"1e999", true, false, 0},
        {"101.25", true, true, 101.25}, {"0.1", true, true, 0.1},     {"5.", true, true, 5},
        {".5", true, true, 0.5},       {"-", false, false, 0},        {"1.2.3", false, false, 0},
        {"1234567890.1234567", true, true, 1234567890.1234567},  {"2.5e3", true, true, 2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_optional_double(c.text, "price");
        ASSERT_EQ(r.ok(), c.ok);
        if (!c.ok) {
            EXPECT_NE(r.error().text().find("price"), std::string::npos);
            continue;
        }
        EXPECT_EQ(r->has_value(), c.present);
        if (c.present) {
            EXPECT_EQ(**r, c.value);
        }
        EXPECT_EQ(parse_double(c.text, "price").ok(), c.present || c.text == std::string_view());
    }
    EXPECT_FALSE(parse_int("12a", "id").ok());
    EXPECT_FALSE(parse_int("-", "id").ok());
    EXPECT_EQ(*parse_int("-42", "id"), -42);
    EXPECT_EQ(*parse_int("9223372036854775807", "id"), INT64_MAX);
    EXPECT_FALSE(parse_int("99999999999999999999", "id").ok());
    EXPECT_EQ(*parse_int("", "id"), 0);
}

// What a standard text-to-double conversion takes, the same with the process in a comma-decimal locale.
TEST(TwsWire, PlainNumbersReadTheSameInEveryLocale) {
    struct Case {
        const char* text;
        std::optional<double> want;  // nullopt: not a number
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"100000.25", 100000.25}, {"-2e3", -2000.0}, {"+1.5", 1.5},   {"5.", 5.0},       {".5", 0.5},
        {"1,234", {}},            {"1.234,5", {}},   {" 1", {}},      {"1 ", {}},        {"", {}},
        {"+", {}},                {"+-1", {}},       {"++1", {}},     {"0x10", {}},      {"1e", {}},
        {"INF", inf},             {"-Infinity", -inf}, {"1e999", inf}, {"-1e999", -inf}, {"1e-999", 0.0},
        {"nan(1)", {}},           {"12a", {}},
    };
    varnel::testing::ScopedCommaLocale de;
    ASSERT_TRUE(de.ok()) << de.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_plain_double(c.text), c.want);
    }
    for (const char* word : {"nan", "NaN", "+nan"}) {
        auto v = parse_plain_double(word);
        EXPECT_TRUE(v && std::isnan(*v)) << word;
    }
}

// Each size, quantity and price that TWS may leave unset, in frames laid out as the published
// layouts have them, with each of IB's four markers: absent, or 0 where every record has a value.
TEST(TwsWire, UnsetMarkersReadAsUnsetInEveryField) {
    for (const char* unset : {"", "2147483647", "9223372036854775807", "1.7976931348623157E308"}) {
        SCOPED_TRACE(std::string("marker \"") + unset + "\"");
        auto frame = [](const std::string& bytes) { return std::string(bytes.substr(4)); };
        auto decode = [](const std::string& payload, auto fn) { return fn(frame_of(payload)); };

        const auto px = frame(*encode(kTickPrice, {{"req_id", 9}, {"tick_type", 4}, {"price", unset}, {"size", unset}}));
        auto tp = decode(px, decode_market_tick);
        ASSERT_TRUE(tp.ok()) << tp.error().text();
        EXPECT_FALSE(tp->price);
        EXPECT_FALSE(tp->size);
        const auto sz = frame(*encode(kTickSize, {{"req_id", 9}, {"tick_type", 8}, {"size", unset}}));
        auto ts = decode(sz, decode_market_tick);
        ASSERT_TRUE(ts.ok());
        EXPECT_FALSE(ts->size);

        auto v = fields_of(frames::tick_by_tick_last(9, 2, 1700000000, 10.5, 1, 0, "ARCA"));
        v[kTickByTick.fields.size() + field_at(kTickByTickLast, "size")] = unset;
        const auto tbt = frame(frames::raw(v));
        auto tt = decode(tbt, decode_trade_tick);
        ASSERT_TRUE(tt.ok()) << tt.error().text();
        EXPECT_FALSE(tt->size);

        const auto depth = frame(*encode(kMarketDepth, {{"req_id", 9}, {"side", 1}, {"price", 10.5}, {"size", unset}}));
        auto d = decode(depth, decode_market_depth);
        ASSERT_TRUE(d.ok()) << d.error().text();
        EXPECT_EQ(d->size, 0.0);
        const auto l2 = frame(*encode(kMarketDepthL2, {{"req_id", 9}, {"market_maker", "ARCA"}, {"price", 10.5}, {"size", unset}}));
        auto d2 = decode(l2, decode_market_depth_l2);
        ASSERT_TRUE(d2.ok());
        EXPECT_EQ(d2->size, 0.0);

        const auto st = frame(*encode(kOrderStatus, {{"order_id", 3}, {"status", "Submitted"}, {"filled", unset},
                                                     {"remaining", unset}}));
        auto os = decode(st, decode_order_status);
        ASSERT_TRUE(os.ok()) << os.error().text();
        EXPECT_FALSE(os->filled);
        EXPECT_FALSE(os->remaining);

        frames::OpenOrderSpec o;
        o.order_id = 3;
        o.symbol = "XYZ";
        o.lmt_price = unset;
        auto ov = fields_of(frames::open_order(o));
        ov[field_index(kOpenOrder, "aux_price")] = unset;
        const auto oo_payload = frame(frames::raw(ov));
        auto oo = decode(oo_payload, decode_open_order);
        ASSERT_TRUE(oo.ok()) << oo.error().text();
        EXPECT_FALSE(oo->lmt_price);
        EXPECT_FALSE(oo->aux_price);

        const auto pos = frame(*encode(kPositionData, {{"account", "DU1"}, {"con_id", 42}, {"symbol", "XYZ"},
                                                       {"position", unset}, {"avg_cost", unset}}));
        auto p = decode(pos, decode_position);
        ASSERT_TRUE(p.ok()) << p.error().text();
        EXPECT_FALSE(p->position);
        EXPECT_FALSE(p->avg_cost);
    }
    // Real figures next to them are kept.
    auto st = decode_order_status(frame_of(frames::order_status(3, "Filled", 0, 0, 0).substr(4)));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->filled, 0.0);
    EXPECT_EQ(st->remaining, 0.0);
}

TEST(TwsWire, DecodesWhatTheFakeBuilds) {
    std::string p1 = frames::market_depth_l2(9, 3, "NSDQ ", 1, 1, 10.5, 300).substr(4);
    auto d = decode_market_depth_l2(frame_of(p1));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->position, 3);
    EXPECT_EQ(d->market_maker, "NSDQ ");
    EXPECT_EQ(d->operation, 1);
    EXPECT_EQ(d->side, 1);
    EXPECT_EQ(d->price, 10.5);
    EXPECT_EQ(d->size, 300);
    EXPECT_TRUE(d->smart_depth);

    std::string p2 = frames::tick_by_tick_last(9, 2, 1700000000, 101.25, 50, 2, "ARCA", "T").substr(4);
    auto t = decode_trade_tick(frame_of(p2));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->time, 1700000000);
    EXPECT_EQ(t->price, 101.25);
    EXPECT_EQ(t->exchange, "ARCA");
    EXPECT_EQ(t->special_conditions, "T");

    std::string p3 = frames::contract_data(9, {"AAPL", "APPLE INC", "Technology", "Computers", 265598,
                                               {{"ISIN", "US0378331005"}}})
                         .substr(4);
    auto c = decode_contract_details(frame_of(p3));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->long_name, "APPLE INC");
    EXPECT_EQ(c->industry, "Technology");
    EXPECT_EQ(c->category, "Computers");
    EXPECT_EQ(c->contract.con_id, 265598);
    ASSERT_EQ(c->sec_ids.size(), 1u);
    EXPECT_EQ(c->stock_type, "COMMON");
}

TEST(TwsWire, HostileMessagesFailClearly) {
    // A depth row with a NaN or unset price, a truncated row, a non-numeric position.
    const std::vector<std::vector<std::string>> bad = {
        {"12", "1", "9", "0", "0", "1", "NaN", "100"},
        {"12", "1", "9", "0", "0", "1", "1.7976931348623157E308", "100"},
        {"12", "1", "9", "0", "0"},
        {"12", "1", "9", "x", "0", "1", "1.0", "100"},
    };
    for (const auto& f : bad) {
        std::string payload = frames::raw(f).substr(4);
        auto r = decode_market_depth(frame_of(payload));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    }
    // A sec-id count larger than the fields left allocates nothing and fails.
    auto v = fields_of(frames::contract_data(9, {"AAPL", "A", "B", "C", 1, {}}));
    v[field_index(kContractData, "sec_id_list_count")] = "2000000000";
    std::string p = frames::raw(v).substr(4);
    auto r = decode_contract_details(frame_of(p));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("sec_id_list_count"), std::string::npos);
}

TEST(TwsWire, OpenOrderCountsAreBoundedByTheFieldsLeft) {
    frames::OpenOrderSpec o;
    o.order_id = 3;
    o.symbol = "XYZ";
    o.combo_legs = 1;
    o.status = "Submitted";
    auto v = fields_of(frames::open_order(o));
    std::string ok_payload = frames::raw(v).substr(4);
    auto good = decode_open_order(frame_of(ok_payload));
    ASSERT_TRUE(good.ok()) << good.error().text();
    EXPECT_EQ(good->status, "Submitted");
    EXPECT_FALSE(good->lmt_price);  // the unset marker
    // The combo-legs count sits right after the fixed head and the mid part.
    const std::size_t at = kOpenOrder.fields.size() + kOpenOrderMid.fields.size();
    ASSERT_EQ(v[at], "1");
    v[at] = "1000000000";
    std::string bad_payload = frames::raw(v).substr(4);
    auto bad = decode_open_order(frame_of(bad_payload));
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().text().find("combo_legs_count"), std::string::npos);
    // Cut before the status: a clear error, not a read past the end.
    v.resize(at + 8);
    std::string cut_payload = frames::raw(v).substr(4);
    EXPECT_FALSE(decode_open_order(frame_of(cut_payload)).ok());
}
