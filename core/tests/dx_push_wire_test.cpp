// DXtrade wire records: kinds, presence, array form and the exact error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/src/dxtrade/ws/wire.hpp"

namespace ws = varnel::core::dxtrade::ws;
namespace json = varnel::core::json;

namespace {

// Parses JSON text for a test. If the text does not parse, the failure is recorded against the
// test together with the text, and an empty Value is returned so that the test goes on to its own
// checks.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::Value();
}

// "" when the body reads, else the reader's message.
std::string fmt_key(int i) { return "\"k" + std::to_string(i) + "\""; }

// Reads one body of record type R in ReadMode::Value. It returns an empty string when the read
// succeeds, and otherwise the exact error message, so that ErrorCase can compare both outcomes
// with a single string.
template <class R>
std::string error_of(std::string_view text) {
    auto r = R::read(parse(text), json::ReadMode::Value);
    return r ? std::string() : r.error().message;
}
// Same as error_of, but for bodies that are a list of R records, read through read_list_body.
template <class R>
std::string list_error_of(std::string_view text) {
    auto r = ws::read_list_body<R>(parse(text));
    return r ? std::string() : r.error().message;
}

// One row of the rules table. The read member holds either error_of or list_error_of, so single
// records and lists share one loop.
struct ErrorCase {
    const char* name;
    std::function<std::string(std::string_view)> read;
    std::string text;
    std::string error;  // "" = reads
};

// Each named record type is bound once below, and every row pairs a reader with its input text and
// the expected message.
TEST(DxPushWire, ReadingRulesTable) {
    using namespace ws;
    // A function template instantiation decays to a plain function pointer here, which the
    // std::function in ErrorCase can then hold.
    const auto acc = error_of<DxTradeAccount>;
    const auto accs = error_of<AccountsBody>;
    const auto met = error_of<AccountMetricsBody>;
    const auto routes = error_of<DefaultRoutesBody>;
    const auto settings = error_of<UserSettingsBody>;
    const auto quotes = list_error_of<QuoteWire>;
    const auto trades = list_error_of<TradeWire>;
    const auto summaries = list_error_of<SummaryWire>;
    const auto ladder = list_error_of<LadderBookWire>;
    const auto tas = list_error_of<TimeAndSaleSymbolWire>;
    const auto dest = error_of<ShortLocateDestinationsBody>;
    const auto lorders = list_error_of<ShortLocateOrderWire>;
    const auto lupdate = error_of<ShortLocateUpdateBody>;
    // The rows pin down several rules. A record may arrive as an object or as a positional array,
    // and an array that is too short or too long gives a length error naming the struct. Unknown
    // keys are skipped however deeply they nest. Integer fields refuse floats such as 100.0, and
    // 2^63 is refused as out of range. 2^64 is no longer an integer at all and is reported as the
    // float 1.8446744073709552e19. Summary prices also accept the text "NaN".
    const std::vector<ErrorCase> cases = {
        {"account id only", acc, R"({"id":123})", ""},
        {"account empty array", acc, "[]", "invalid length 0, expected struct DxTradeAccount with 6 elements"},
        {"account without id", acc, R"({"accountCode":"X"})", "missing field `id`"},
        {"account null id kept", acc, R"({"id":null})", ""},
        {"paperMoney as text", acc, R"({"id":1,"paperMoney":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {"tradeAssetTypes with a number", acc, R"({"id":1,"tradeAssetTypes":["STOCK",5]})",
         "invalid type: integer `5`, expected a string"},
        {"account of seven elements", acc, "[1,null,null,null,null,null,null]",
         "invalid length 7, expected fewer elements in array"},
        {"account a string", acc, R"("x")", "invalid type: string \"x\", expected struct DxTradeAccount"},
        {"accounts empty", accs, "{}", ""},
        {"accounts list null", accs, R"({"availableAccounts":null})", "invalid type: unit value, expected a sequence"},
        {"accounts empty array", accs, "[]", "invalid length 0, expected struct AccountsBody with 2 elements"},
        {"accounts array of null", accs, "[null]", ""},
        {"accounts one bad element", accs, R"({"availableAccounts":[{"id":1},{"x":1}]})", "missing field `id`"},
        {"metrics empty", met, "{}", ""},
        {"metrics null", met, R"({"allMetrics":null})", ""},
        {"metrics a string", met, R"({"allMetrics":"x"})", "invalid type: string \"x\", expected struct AccountMetrics"},
        {"metrics figure as text", met, R"({"allMetrics":{"equity":"1"}})", "invalid type: string \"1\", expected f64"},
        {"routes one account", routes, R"({"defaultRoutes":{"A1":{"STOCK":"R1"}}})", ""},
        {"routes value a string", routes, R"({"defaultRoutes":{"A1":"R1"}})", "invalid type: string \"R1\", expected a map"},
        {"routes route a number", routes, R"({"defaultRoutes":{"A1":{"STOCK":1}}})", "invalid type: integer `1`, expected a string"},
        {"routes missing", routes, "{}", "missing field `defaultRoutes`"},
        {"routes empty array", routes, "[]", "invalid length 0, expected struct DefaultRoutesBody with 1 element"},
        {"settings number", settings, R"({"settings":{"a":"x","b":2}})", "invalid type: integer `2`, expected a string"},
        {"settings null value", settings, R"({"settings":{"a":null}})", "invalid type: unit value, expected a string"},
        {"settings missing", settings, "{}", "missing field `settings`"},
        {"settings empty", settings, R"({"settings":{}})", ""},
        {"settings empty array", settings, "[]", "invalid length 0, expected struct UserSettingsBody with 1 element"},
        {"unknown deep key ignored", settings, R"({"x":[[[[{"a":[1,{"b":null}]}]]]],"settings":{}})", ""},
        {"quote bid as text", quotes, R"([{"symbol":"A","bid":"1.25"}])", "invalid type: string \"1.25\", expected f64"},
        {"quote bid NaN text", quotes, R"([{"symbol":"A","bid":"NaN"}])", "invalid type: string \"NaN\", expected f64"},
        {"quote body object", quotes, R"({"symbol":"A"})", "invalid type: map, expected a sequence"},
        {"quote empty list", quotes, "[]", ""},
        {"quote empty element", quotes, "[{},[]]", "invalid length 0, expected struct QuoteWire with at least one element"},
        {"quote empty object element", quotes, "[{},{}]", ""},
        {"quote date a float", quotes, R"([{"date":1.0}])", "invalid type: floating point `1.0`, expected i64"},
        {"quote six elements", quotes, "[[null,null,null,null,null,null]]", "invalid length 6, expected fewer elements in array"},
        {"trade volume float", trades, R"([{"volume":100.0}])", "invalid type: floating point `100.0`, expected i64"},
        {"trade volume int", trades, R"([{"volume":100}])", ""},
        {"trade volume above i64", trades, R"([{"volume":9223372036854775808}])",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"trade volume beyond u64", trades, R"([{"volume":18446744073709551616}])",
         "invalid type: floating point `1.8446744073709552e19`, expected i64"},
        {"summary NaN texts", summaries, R"([{"dayHigh":"NaN","dayLow":"nan","prevDayClose":"12.5"}])", ""},
        {"summary abc", summaries, R"([{"dayHigh":"abc"}])", "invalid float literal"},
        {"summary empty text", summaries, R"([{"dayHigh":""}])", "cannot parse float from empty string"},
        {"summary blank before digits", summaries, R"([{"dayHigh":" 12.5"}])", "invalid float literal"},
        {"summary true", summaries, R"([{"dayHigh":true}])",
         "invalid type: boolean `true`, expected a float or the string \"NaN\""},
        {"summary openInterest text", summaries, R"([{"openInterest":"5"}])", "invalid type: string \"5\", expected i64"},
        {"ladder without symbol", ladder, R"([{"bids":[]}])", "missing field `orderBookSymbol`"},
        {"ladder bids null", ladder, R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":null}])",
         "invalid type: unit value, expected a sequence"},
        {"ladder no sides", ladder, R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"}}])", ""},
        {"ladder symbol without model", ladder, R"([{"orderBookSymbol":{"symbol":"A"}}])", "missing field `modelFilter`"},
        {"ladder symbol array of one", ladder, R"([{"orderBookSymbol":["A"]}])",
         "invalid length 1, expected struct LadderSymbolWire with 2 elements"},
        {"ladder empty book array", ladder, "[[]]", "invalid length 0, expected struct LadderBookWire with 3 elements"},
        {"level size with fraction", ladder,
         R"([{"orderBookSymbol":["A","ORDER"],"bids":[{"price":1,"size":100.0}]}])",
         "invalid type: floating point `100.0`, expected i64"},
        {"level without size", ladder, R"([{"orderBookSymbol":["A","ORDER"],"bids":[{"price":1}]}])", "missing field `size`"},
        {"level array of price only", ladder, R"([{"orderBookSymbol":["A","ORDER"],"bids":[[1]]}])",
         "invalid length 1, expected struct LadderLevelWire with 3 elements"},
        {"participant without code", ladder,
         R"([{"orderBookSymbol":["A","ORDER"],"asks":[{"price":1,"size":1,"marketMakerTOs":[{"size":1}]}]}])",
         "missing field `exchangeCode`"},
        {"participant empty array", ladder,
         R"([{"orderBookSymbol":["A","ORDER"],"asks":[[1,1,[[]]]]}])",
         "invalid length 0, expected struct LadderExchangeWire with 2 elements"},
        {"tas symbol only", tas, R"([{"symbol":"A"}])", ""},
        {"tas without symbol", tas, R"([{"list":[]}])", "missing field `symbol`"},
        {"tas empty group array", tas, "[[]]", "invalid length 0, expected struct TimeAndSaleSymbolWire with 2 elements"},
        {"print of time alone", tas, R"([{"symbol":"A","list":[[5]]}])",
         "invalid length 2, expected struct TimeAndSaleEntryWire with 5 elements"},
        {"print of three elements", tas, R"([{"symbol":"A","list":[[5,"Q",1.5]]}])",
         "invalid length 3, expected struct TimeAndSaleEntryWire with 5 elements"},
        {"print size 100.5", tas, R"([{"symbol":"A","list":[{"time":5,"price":1,"size":100.5}]}])", ""},
        {"print without price", tas, R"([{"symbol":"A","list":[{"time":5,"size":1}]}])", "missing field `price`"},
        {"destinations empty", dest, "{}", ""},
        {"destinations null", dest, R"({"destinationCodes":null})", "invalid type: unit value, expected a sequence"},
        {"destinations number", dest, R"({"destinationCodes":["A",1]})", "invalid type: integer `1`, expected a string"},
        {"locate order id only", lorders, R"([{"orderId":7}])", ""},
        {"locate order id text", lorders, R"([{"orderId":"7"}])", "invalid type: string \"7\", expected i64"},
        {"locate order account number", lorders, R"([{"orderId":7,"accountId":123}])",
         "invalid type: integer `123`, expected a string"},
        {"locate order null price", lorders, R"([{"orderId":7,"offerPrice":null}])", "invalid type: unit value, expected f64"},
        {"locate order without id", lorders, R"([{"symbol":"A"}])", "missing field `orderId`"},
        {"locate order empty array", lorders, "[[]]", "invalid length 0, expected struct ShortLocateOrderWire with 15 elements"},
        {"locate update empty", lupdate, "{}", ""},
        {"locate update empty array", lupdate, "[]",
         "invalid length 0, expected struct ShortLocateUpdateBody with at least one element"},
        {"locate update id number", lupdate, R"({"id":5})", "invalid type: integer `5`, expected a string"},
        {"locate update a string", lupdate, R"("x")", "invalid type: string \"x\", expected struct ShortLocateUpdateBody"},
    };
    // The row's name is streamed on a mismatch, so a failure points at the exact case.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.name;
}

// Inside a record body a repeated key is not an error and the later value replaces the earlier
// one. The envelope behaves differently: it rejects a duplicate field.
TEST(DxPushWire, RepeatedKeyInABodyTakesTheLastValue) {
    auto r = ws::DxTradeAccount::read(parse(R"({"id":1,"currency":"EUR","currency":"USD"})"), json::ReadMode::Value);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->currency, "USD");
}

// The current account comes as an object and the second available account as a positional array of
// six elements. Those elements are, in order, id, accountCode, paperMoney, cashType,
// tradeAssetTypes and currency, so the null in the fifth place leaves tradeAssetTypes unset.
TEST(DxPushWire, AccountFieldsAsRead) {
    auto r = ws::AccountsBody::read(
        parse(R"({"currentAccount":{"id":"A1","paperMoney":true,"tradeAssetTypes":["STOCK"]},
                  "availableAccounts":[{"id":123},["A2","C2",false,"MARGIN",null,"USD"]]})"),
        json::ReadMode::Value);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->currentAccount);
    // id is kept as a raw JSON value, so the text "A1" and the number 123 both read and keep their
    // own JSON type.
    EXPECT_EQ(r->currentAccount->id, json::Value("A1"));
    EXPECT_EQ(r->currentAccount->paperMoney, true);
    EXPECT_EQ(r->currentAccount->tradeAssetTypes, (std::vector<std::string>{"STOCK"}));
    ASSERT_EQ(r->availableAccounts.size(), 2u);
    EXPECT_EQ(r->availableAccounts[0].id, json::Value(123));
    // A field that is absent from the object form stays unset and is not filled with a default.
    EXPECT_FALSE(r->availableAccounts[0].accountCode);
    EXPECT_EQ(r->availableAccounts[1].accountCode, "C2");
    EXPECT_EQ(r->availableAccounts[1].paperMoney, false);
    EXPECT_EQ(r->availableAccounts[1].cashType, "MARGIN");
    EXPECT_FALSE(r->availableAccounts[1].tradeAssetTypes);
    EXPECT_EQ(r->availableAccounts[1].currency, "USD");
}

// The helper takes a pointer, so a null pointer stands for a field that is absent. The lambda
// wraps the parsed value in a unique_ptr, and that unique_ptr lives until the end of the full
// expression, which covers the call.
TEST(DxPushWire, NanTolerantNumber) {
    const auto read = [](std::string_view text) { return ws::read_nan_tolerant_number(&*std::make_unique<json::Value>(parse(text))); };
    EXPECT_EQ(ws::read_nan_tolerant_number<varnel::core::json::Value>(nullptr).value(), std::nullopt);
    EXPECT_EQ(read("null").value(), std::nullopt);
    EXPECT_EQ(read(R"("NaN")").value(), std::nullopt);
    EXPECT_EQ(read(R"("nan")").value(), std::nullopt);
    EXPECT_EQ(read("3").value(), 3.0);
    EXPECT_EQ(read(R"("12.5")").value(), 12.5);
    EXPECT_EQ(read(R"("-1e3")").value(), -1000.0);
    EXPECT_EQ(read(R"("+.5")").value(), 0.5);
    EXPECT_EQ(read(R"("5.")").value(), 5.0);
    // Out-of-range text does not fail: 1e400 overflows to HUGE_VAL and 1e-400 underflows to 0.0.
    EXPECT_EQ(read(R"("1e400")").value(), HUGE_VAL);
    EXPECT_EQ(read(R"("1e-400")").value(), 0.0);
    EXPECT_TRUE(std::isnan(*read(R"("NAN")").value()));
    EXPECT_EQ(read(R"("inf")").value(), HUGE_VAL);
    EXPECT_EQ(read(R"("-Infinity")").value(), -HUGE_VAL);
    // Decimal commas, hex, a bare exponent or sign, trailing blanks, partial words and repeated
    // points or signs all give the same message.
    for (const char* bad : {R"("12,5")", R"("0x1A")", R"("1e")", R"(".")", R"("+")", R"("12.5 ")", R"("infinit")",
                            R"("1.2.3")", R"("--1")"})
        EXPECT_EQ(read(bad).error().message, "invalid float literal") << bad;
    EXPECT_EQ(read(R"("")").error().message, "cannot parse float from empty string");
    // Any JSON type other than null, a number or a string is refused, and the message names the
    // type that was found.
    EXPECT_EQ(read("[1]").error().message, "invalid type: sequence, expected a float or the string \"NaN\"");
}

// Both sides mix the object and array forms. The ask level [10.6,100] has only two of its three
// positions and still reads, while a one-element level fails in the rules table.
TEST(DxPushWire, LadderAndPrintsAsRead) {
    auto r = ws::read_list_body<ws::LadderBookWire>(parse(
        R"([{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},
             "bids":[{"price":10.5,"size":300,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":200},{"exchangeCode":"ARCA"}]}],
             "asks":[[10.6,100]]}])"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    const auto& b = (*r)[0];
    EXPECT_EQ(b.orderBookSymbol, (ws::LadderSymbolWire{"AAPL", "ORDER"}));
    ASSERT_EQ(b.bids.size(), 1u);
    EXPECT_EQ(b.bids[0].price, 10.5);
    EXPECT_EQ(b.bids[0].size, 300);
    EXPECT_EQ(b.bids[0].marketMakerTOs,
              (std::vector<varnel::core::LadderExchangeWire>{{"NSDQ", 200}, {"ARCA", 0}}));
    ASSERT_EQ(b.asks.size(), 1u);
    EXPECT_EQ(b.asks[0].price, 10.6);
    EXPECT_TRUE(b.asks[0].marketMakerTOs.empty());

    // The second print is a four-element array, enough for TimeAndSaleEntryWire, where two or
    // three elements fail. Its null exchange code and its missing fifth element both end up as
    // nullopt.
    auto t = ws::read_list_body<ws::TimeAndSaleSymbolWire>(
        parse(R"([{"symbol":"A","list":[{"time":5,"exchangeCode":"Q","price":1.5,"size":100,"type":"T"},[6,null,2,3]]}])"));
    ASSERT_TRUE(t.ok()) << t.error().message;
    // Print sizes are doubles, so the integer 100 compares as 100.0, and the rules table shows a
    // size of 100.5 reading as well.
    EXPECT_EQ((*t)[0].list, (std::vector<ws::TimeAndSaleEntryWire>{{5, "Q", 1.5, 100.0, "T"},
                                                                   {6, std::nullopt, 2.0, 3.0, std::nullopt}}));
}

// An envelope may omit accountId and body, and both are then null values.
TEST(DxPushWire, EnvelopeFromText) {
    auto e = ws::WsEnvelope::from_json_text(R"({"type":"ACCOUNTS"})");
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->type, "ACCOUNTS");
    EXPECT_TRUE(e->accountId.is_null());
    EXPECT_TRUE(e->body.is_null());

    // The array form is positional: type, accountId, body. The body is kept as an unread JSON
    // value, and dump returns it unchanged.
    auto a = ws::WsEnvelope::from_json_text(R"(["ORDERS",12,[1]])");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->accountId, json::Value(12));
    EXPECT_EQ(a->body.dump(), "[1]");

    // to_string appends the parse position to the message. Here column 2 is just past the closing
    // bracket of the empty array.
    EXPECT_EQ(ws::WsEnvelope::from_json_text("[]").error().to_string(),
              "invalid length 0, expected struct WsEnvelope with 3 elements at line 1 column 2");
    // A fourth element after the three envelope positions is reported as trailing characters, not
    // as a length error.
    EXPECT_EQ(ws::WsEnvelope::from_json_text(R"(["A",1,2,3])").error().message, "trailing characters");
    EXPECT_EQ(ws::WsEnvelope::from_json_text(R"({"type":1})").error().message,
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(ws::WsEnvelope::from_json_text("{\"type\":\"A\",\n\"type\":\"B\"}").error().to_string(),
              "duplicate field `type` at line 2 column 6");
    // A repeated key inside the body is the body's business, not the envelope's.
    EXPECT_TRUE(ws::WsEnvelope::from_json_text(R"({"type":"A","body":{"k":1,"k":2}})").ok());
}

// hits returns the number of suggestions. It returns 99 when parsing fails, a count that no case
// expects, so a parse failure also fails the comparison.
TEST(DxPushWire, SearchReply) {
    const auto hits = [](std::string_view text) {
        auto r = ws::MultiAssetSuggestResponse::from_json_text(text);
        EXPECT_TRUE(r.ok()) << text;
        return r.ok() ? r->root.suggests.size() : 99u;
    };
    EXPECT_EQ(hits("{}"), 0u);
    EXPECT_EQ(hits(R"({"root":{}})"), 0u);
    // Keys are matched with their exact case, so "Root" is an unknown key and is skipped, and root
    // keeps its empty default.
    EXPECT_EQ(hits(R"({"Root":{"suggests":[{"name":"A"}]}})"), 0u);
    // The [null] element is an array form of a suggestion and counts as a record, which gives 2
    // hits.
    EXPECT_EQ(hits(R"({"root":{"suggests":[{"id":5,"name":"AAPL","tickSize":0.01},[null]]}})"), 2u);
    // An empty array is no record.
    EXPECT_FALSE(ws::MultiAssetSuggestResponse::from_json_text(R"({"root":{"suggests":[[]]}})").ok());
    auto r = ws::MultiAssetSuggestResponse::from_json_text(R"({"root":{"suggests":[{"id":null}]}})");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->root.suggests[0].id);
    auto bad = ws::MultiAssetSuggestResponse::from_json_text("{\"root\":{\"suggests\":[\n{\"tickSize\":\"0.01\"}]}}");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "invalid type: string \"0.01\", expected f64 at line 2 column 18");
}

}  // namespace

namespace {

// For maps, a repeated key replaces the whole earlier value. Values that are replaced are never
// type-checked.
TEST(DxPushWire, MapsTakeTheLastOfARepeatedKey) {
    // The superseded value is not even read: only the last one counts.
    auto r = ws::UserSettingsBody::read(parse(R"({"settings":{"a":1,"b":"x","a":"y"}})"), json::ReadMode::Value);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->settings.size(), 2u);
    EXPECT_EQ(r->settings.at("a"), "y");
    // The second "A" object replaces the first one entirely, so "A" holds two routes and "S" is
    // "2".
    auto routes = ws::DefaultRoutesBody::read(parse(R"({"defaultRoutes":{"A":{"S":"1"},"A":{"S":"2","O":"3"}}})"),
                                              json::ReadMode::Value);
    ASSERT_TRUE(routes.ok());
    EXPECT_EQ(routes->defaultRoutes.at("A").size(), 2u);
    EXPECT_EQ(routes->defaultRoutes.at("A").at("S"), "2");
    // Many members, every one repeated: one pass.
    std::string big = R"({"settings":{)";
    // fmt_key(i) yields the quoted key "k<i>". Each key appears twice, first with "v" and then
    // with "w", which makes 80,000 members in total that reduce to 40,000 entries.
    for (int i = 0; i < 40000; ++i) big += (i ? "," : "") + fmt_key(i) + R"(:"v",)" + fmt_key(i) + R"(:"w")";
    big += "}}";
    auto many = ws::UserSettingsBody::read(parse(big), json::ReadMode::Value);
    ASSERT_TRUE(many.ok());
    EXPECT_EQ(many->settings.size(), 40000u);
    // k123 keeps the later value "w".
    EXPECT_EQ(many->settings.at("k123"), "w");
}

}  // namespace
