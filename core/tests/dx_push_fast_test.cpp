// The fast way through push decoding (the fast parser's document read by the same record readers)
// against the strict way: wherever the fast way gives a message it is the strict way's message, and
// it gives none wherever the strict way would fail or log.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "core/src/dxtrade/ws/frames.hpp"
#include "core/src/dxtrade/ws/message.hpp"
#include "core/tests/dx_push_support.hpp"
#include "testing/src/push_samples.hpp"

namespace ws = varnel::core::dxtrade::ws;
using M = ws::DxWsMessage;

namespace {

// Runs the strict way as the reference: the envelope is read from the JSON text, nullopt is
// returned if the envelope is refused, and otherwise the envelope goes to parse_ws_message.
std::optional<M> strict(std::string_view part) {
    auto env = ws::WsEnvelope::from_json_text(part);
    if (!env) return std::nullopt;
    return ws::parse_ws_message(std::move(env).value());
}

// Compares two messages. If they hold different variant alternatives, the result is false.
// Otherwise only the payload fields of the kinds the fast way gives are compared, and any other
// kind counts as a mismatch, so a fast message of another kind fails the test.
bool same(const M& a, const M& b) {
    if (a.v.index() != b.v.index()) return false;
    return std::visit(
        [&b](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // Cannot be null: the index check above proves b holds the same alternative T.
            const T& y = *b.get_if<T>();
            if constexpr (std::is_same_v<T, M::Quote> || std::is_same_v<T, M::Trade>) return x.quotes == y.quotes;
            else if constexpr (std::is_same_v<T, M::Summary>) return x.quotes == y.quotes;
            else if constexpr (std::is_same_v<T, M::Ladder>) return x.books == y.books;
            else if constexpr (std::is_same_v<T, M::TimeAndSale>) return x.groups == y.groups;
            else if constexpr (std::is_same_v<T, M::Orders>) return x.account_id == y.account_id && x.orders == y.orders;
            else return false;  // the fast way gives no other kind
        },
        a.v);
}

// Builds a strict envelope text. The type is pasted without escaping and the account is raw JSON
// text, by default the string "A1", so a test can pass a number, null or an oversized value.
std::string envelope(std::string_view type, std::string_view body, std::string_view account = "\"A1\"") {
    return "{\"type\":\"" + std::string(type) + "\",\"accountId\":" + std::string(account) + ",\"body\":" +
           std::string(body) + "}";
}

// One input text, and whether the fast way must give a message for it.
struct Case {
    std::string text;
    bool fast;  // the fast way must give a message
};

// Each true row must decode the fast way to exactly the strict message. Rows include array-form
// records, an array-form envelope, nulls, repeated keys the readers ignore, surrounding
// whitespace, negative zero and an underflowing 1e-400. Each false row must make the fast way step
// aside: a wrong body shape, a wrong field type, a repeated read key, a row of the wrong length,
// an integer beyond 2^63-1, a fractional date, invalid text escapes or bytes, trailing text, a
// byte order mark, a duplicate type, a missing body, deep nesting, and the ACCOUNTS and POSITIONS
// kinds.
std::vector<Case> cases() {
    // Mixes object and array forms for both the market maker entries and the book symbol, so both
    // record readers are exercised on the fast document.
    const std::string ladder =
        R"([{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},"bids":[{"price":187.25,"size":300,)"
        R"("marketMakerTOs":[{"exchangeCode":"NSDQ","size":100},["ARCA",200]]}],"asks":[]},)"
        R"({"orderBookSymbol":["AAPL","COMPOSITE_REGIONAL"],"bids":[],"asks":[{"price":1e2,"size":1}]}])";
    // Mixes object prints, a print without exchangeCode and an array-form print that ends in a
    // null.
    const std::string tas =
        R"([{"symbol":"AAPL","list":[{"time":1717171717000,"exchangeCode":"Q","price":187.25,"size":100,)"
        R"("type":"TRADE"},{"time":1,"price":1,"size":2.5},[2,"P",3,4,null]]}])";
    return {
        // Busy kinds as the platform sends them.
        {envelope("QUOTE", R"([{"symbol":"AAPL","bid":187.25,"ask":187.26,"markPrice":187.255,"date":1717171717000}])"),
         true},
        {envelope("QUOTE", R"([{"symbol":null,"bid":1},{"bid":null,"ask":2,"x":{"y":[1,2]},"x":3,"symbol":"B"}])"), true},
        {envelope("QUOTE", R"([["C",1,2,3,4],["D"]])"), true},
        {envelope("TRADE", R"([{"symbol":"A","last":1.5,"volume":10,"quantity":1,"time":5,"lastDirection":-1}])"), true},
        {envelope("SUMMARY", R"([{"symbol":"A","dayHigh":"NaN","dayLow":"1.5e1","prevDayClose":null}])"), true},
        {envelope("LADDER", ladder), true},
        {envelope("TIME_AND_SALE", tas), true},
        {envelope("ORDERS", varnel::testing::orders_list_body(3, "A1")), true},
        {envelope("ORDERS", R"([{"orderId":1.50,"orderChainId":"x","instruments":{"B":{"n":[1.5,-0.0]},"A":2,"A":3},)"
                            R"("quantity":"NaN","legs":null,"createdTime":0,"lastFillTime":-1}])",
                  "12345"),
         true},
        {envelope("ORDERS", R"([{"legs":[["AAPL","OPENING",1,1,100,0,100,null]],"modifiedTime":253402300800000}])",
                  "1.5"),
         true},
        {envelope("ORDERS", "[]", "null"), true},
        {R"({"body":[],"type":"ORDERS"})", true},
        {R"(["QUOTE",null,[{"symbol":"\u00e9\ud83d\ude00\/"}]])", true},
        {" \n" + envelope("QUOTE", "[]") + "\t ", true},
        {envelope("QUOTE", R"([{"symbol":"A","date":-0,"bid":-0.0,"ask":1e-400}])"), true},

        // The strict way decides: refused bodies and envelopes, repeated keys, numbers beyond the
        // fast parser, and kinds the fast way leaves alone.
        {envelope("QUOTE", R"({"symbol":"A"})"), false},
        {envelope("QUOTE", R"([{"symbol":5}])"), false},
        {envelope("QUOTE", R"([{"symbol":"A","bid":1,"bid":2}])"), false},
        {envelope("QUOTE", R"([["A",1,2,3,4,5]])"), false},
        {envelope("QUOTE", R"([[]])"), false},
        {envelope("QUOTE", R"([{"date":9223372036854775808}])"), false},
        {envelope("QUOTE", R"([{"date":1.5}])"), false},
        {envelope("QUOTE", R"([{"symbol":"\ud800"}])"), false},
        {envelope("QUOTE", "[{\"symbol\":\"a\x01\"}]"), false},
        {envelope("QUOTE", "[{\"symbol\":\"\xff\"}]"), false},
        {envelope("QUOTE", "[]") + " x", false},
        {"\xEF\xBB\xBF" + envelope("QUOTE", "[]"), false},
        {envelope("QUOTE", "[]").insert(1, "\"type\":\"QUOTE\","), false},
        {R"({"type":5,"body":[]})", false},
        {R"({"type":"QUOTE"})", false},
        {envelope("QUOTE", "[" + std::string(70, '[') + std::string(70, ']') + "]"), false},
        {envelope("ORDERS", "[]", "123456789012345678901234"), false},
        {envelope("ORDERS", R"([{"orderId":1e400}])"), false},
        {envelope("ORDERS", R"([{"version":"1"}])"), false},
        {envelope("ORDERS", R"([{"legs":[{"instrument":1}]}])"), false},
        {envelope("LADDER", R"([{"orderBookSymbol":{"symbol":"A"},"bids":[],"asks":[]}])"), false},
        {envelope("LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[{"price":1,"size":1,"marketMakerTOs":null}]}])"),
         false},
        {envelope("TIME_AND_SALE", R"([{"symbol":"A","list":[{"time":1,"size":1}]}])"), false},
        {envelope("ACCOUNTS", "{}"), false},
        {envelope("POSITIONS", "[]"), false},
        {"[]", false},
        {"", false},
    };
}

// When the fast way gives a message, the strict way must also give one, of the same kind and with
// an equal payload. When the fast way gives none, the strict result is not checked here.
TEST(DxPushFast, GivesTheStrictMessageOrNone) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.text);
        const std::optional<M> fast = ws::detail::fast_ws_message(c.text);
        const std::optional<M> slow = strict(c.text);
        EXPECT_EQ(fast.has_value(), c.fast);
        if (!fast) continue;
        ASSERT_TRUE(slow.has_value());
        EXPECT_EQ(dxpush_test::kind_of(*fast), dxpush_test::kind_of(*slow));
        EXPECT_TRUE(same(*fast, *slow));
    }
}

// Before the capture, the fast way gives a message for this text.
TEST(DxPushFast, StepsAsideWhileTheDebugLogIsOn) {
    const std::string text = envelope("QUOTE", R"([{"symbol":"A"}])");
    ASSERT_TRUE(ws::detail::fast_ws_message(text));
    dxpush_test::LogCapture log;
    EXPECT_FALSE(ws::detail::fast_ws_message(text));
    // The whole frame still decodes, the strict way, with its debug line.
    const ws::WsFrames frames = ws::parse_ws_frames("5|hello|" + text);
    ASSERT_EQ(frames.messages.size(), 1u);
    EXPECT_EQ(dxpush_test::kind_of(frames.messages[0]), "Quote");
    const auto lines = log.lines();
    // The Got message line shows the account id as JSON, so the string A1 keeps its quotes.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[ws] Got message type=QUOTE accountId=\"A1\""), lines.end());
}

}  // namespace
