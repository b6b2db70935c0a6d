// Push envelopes to typed messages: dispatch, account-side, market-data and short-locate bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/src/dxtrade/ws/message.hpp"
#include "core/tests/dx_push_support.hpp"

namespace ws = varnel::core::dxtrade::ws;
namespace json = varnel::core::json;
using varnel::core::ShortLocateStatus;
using dxpush_test::kind_of;
using dxpush_test::LogCapture;
using M = ws::DxWsMessage;
using Lines = std::vector<std::string>;

namespace {

// A text that is not valid JSON fails the test through EXPECT_TRUE and yields a default
// json::Value, so the test keeps running.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::Value();
}

// Wraps type, account and body in one envelope. The default account text "null" gives an envelope
// with a null account.
M decode(std::string type, std::string_view body, std::string_view account = "null") {
    return ws::parse_ws_message(ws::WsEnvelope{std::move(type), parse(account), parse(body)});
}

// The message and every line logged (debug log and standard error) while decoding it.
std::pair<M, Lines> decode_logged(std::string type, std::string_view body, std::string_view account = "null") {
    // Lines are collected only while log is alive, so it must be created before the decode.
    LogCapture log;
    M m = decode(std::move(type), body, account);
    return {std::move(m), log.lines()};
}

// kind is the decoded variant's name, or "Unhandled:" followed by the envelope type. log lists
// every expected line, in order.
struct Case {
    const char* type;
    std::string body;
    std::string kind;
    Lines log;
};

TEST(DxPushDecode, DispatchAndFailureLines) {
    // Types are matched exactly, so "orders", "ACCOUNTS " and "" fall to Unhandled silently. A
    // body that fails to decode also gives Unhandled with a "Failed to parse" line. ORDERS,
    // POSITIONS and the short-locate types log the raw body first, even when decoding then fails.
    // ACCOUNT_SWITCHED with a number or an array still decodes but logs an empty id.
    // ACCOUNT_METRICS with null or missing allMetrics is silently Unhandled, while a wrong type
    // logs. A MESSAGE whose rejection has an empty reason stays Unhandled.
    const std::vector<Case> cases = {
        {"orders", "[]", "Unhandled:orders", {}},
        {"ACCOUNTS ", "{}", "Unhandled:ACCOUNTS ", {}},
        {"", "{}", "Unhandled:", {}},
        {"ACCOUNTS", "{}", "Accounts", {}},
        {"ACCOUNTS", R"({"availableAccounts":null})", "Unhandled:ACCOUNTS",
         {"[ws] Failed to parse ACCOUNTS body: invalid type: unit value, expected a sequence"}},
        {"ACCOUNT_SWITCHED", R"({"accountId":12345})", "AccountSwitched", {"[ws] ACCOUNT_SWITCHED to "}},
        {"ACCOUNT_SWITCHED", R"({"accountId":"A7"})", "AccountSwitched", {"[ws] ACCOUNT_SWITCHED to A7"}},
        {"ACCOUNT_SWITCHED", "[1]", "AccountSwitched", {"[ws] ACCOUNT_SWITCHED to "}},
        {"ACCOUNT_METRICS", R"({"allMetrics":null})", "Unhandled:ACCOUNT_METRICS", {}},
        {"ACCOUNT_METRICS", "{}", "Unhandled:ACCOUNT_METRICS", {}},
        {"ACCOUNT_METRICS", R"({"allMetrics":{"equity":1}})", "AccountMetrics", {}},
        {"ACCOUNT_METRICS", R"({"allMetrics":7})", "Unhandled:ACCOUNT_METRICS",
         {"[ws] Failed to parse ACCOUNT_METRICS body: invalid type: integer `7`, expected struct AccountMetrics"}},
        {"ORDERS", R"({"a":1})", "Unhandled:ORDERS",
         {"[ws] ORDERS raw body: {\"a\":1}", "[ws] Failed to parse ORDERS body: invalid type: map, expected a sequence"}},
        {"ORDERS", "[]", "Orders", {"[ws] ORDERS raw body: []"}},
        {"POSITIONS", R"([{"quantity":"5"}])", "Unhandled:POSITIONS",
         {"[ws] POSITIONS raw body: [{\"quantity\":\"5\"}]",
          "[ws] Failed to parse POSITIONS body: invalid type: string \"5\", expected f64"}},
        {"INSTRUMENTS", R"([{"symbol":5}])", "Unhandled:INSTRUMENTS",
         {"[ws] Failed to parse INSTRUMENTS body: invalid type: integer `5`, expected a string"}},
        {"INSTRUMENTS", "[]", "Instruments", {}},
        {"ZELT_DEFAULT_BROKERAGE_ROUTING", "{}", "Unhandled:ZELT_DEFAULT_BROKERAGE_ROUTING",
         {"[ws] Failed to parse ZELT_DEFAULT_BROKERAGE_ROUTING: missing field `defaultRoutes`"}},
        {"ZELT_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A\"1":{"STOCK":"R\\1"}}})", "DefaultRoutes",
         {R"([ws] DEFAULT_ROUTES: {"A\"1": {"STOCK": "R\\1"}})"}},
        {"USER_SETTINGS", R"({"settings":{"a":1}})", "Unhandled:USER_SETTINGS",
         {"[ws] Failed to parse USER_SETTINGS: invalid type: integer `1`, expected a string"}},
        {"USER_SETTINGS", R"({"settings":{}})", "UserSettings", {"[ws] USER_SETTINGS: 0 keys"}},
        {"MESSAGE", "{}", "Unhandled:MESSAGE", {}},
        {"MESSAGE", R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":""}}])",
         "Unhandled:MESSAGE", {}},
        {"QUOTE", R"({"symbol":"A"})", "Unhandled:QUOTE",
         {"[ws] Failed to parse QUOTE body: invalid type: map, expected a sequence"}},
        {"QUOTE", "[]", "Quote", {}},
        {"TRADE", R"([{"volume":1.5}])", "Unhandled:TRADE",
         {"[ws] Failed to parse TRADE body: invalid type: floating point `1.5`, expected i64"}},
        {"SUMMARY", R"([{"dayHigh":"NaN","prevDayClose":"12.5"}])", "Summary", {}},
        {"SUMMARY", R"([{"dayHigh":"abc"}])", "Unhandled:SUMMARY", {"[ws] Failed to parse SUMMARY body: invalid float literal"}},
        {"LADDER", "[]", "Ladder", {}},
        {"LADDER", R"([{"bids":[]}])", "Unhandled:LADDER",
         {"[ws] Failed to parse LADDER body: missing field `orderBookSymbol`"}},
        {"TIME_AND_SALE", R"([{"list":[]}])", "Unhandled:TIME_AND_SALE",
         {"[ws] Failed to parse TIME_AND_SALE body: missing field `symbol`"}},
        {"SHORT_LOCATE_DESTINATIONS", "{}", "ShortLocateDestinations", {}},
        {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":null})", "Unhandled:SHORT_LOCATE_DESTINATIONS",
         {"[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: invalid type: unit value, expected a sequence"}},
        {"SHORT_LOCATE_ORDER", "[]", "ShortLocateOrders", {"[ws] SHORT_LOCATE_ORDER raw body: []"}},
        {"SHORT_LOCATE_ORDER", R"([{"orderId":1},{"symbol":"A"}])", "Unhandled:SHORT_LOCATE_ORDER",
         {R"([ws] SHORT_LOCATE_ORDER raw body: [{"orderId":1},{"symbol":"A"}])",
          "[ws] Failed to parse SHORT_LOCATE_ORDER body: missing field `orderId`"}},
        {"SHORT_LOCATE_QUOTE", R"({"symbol":"A"})", "Unhandled:SHORT_LOCATE_QUOTE",
         {R"([ws] SHORT_LOCATE_QUOTE raw body: {"symbol":"A"})",
          "[ws] Failed to convert SHORT_LOCATE_QUOTE body to ShortLocateRequest"}},
        {"SHORT_LOCATE_STATUS", R"({"id":5})", "Unhandled:SHORT_LOCATE_STATUS",
         {R"([ws] SHORT_LOCATE_STATUS raw body: {"id":5})",
          "[ws] Failed to parse SHORT_LOCATE_STATUS body: invalid type: integer `5`, expected a string"}},
        {"SHORT_LOCATE_REQUEST", R"({"requestId":"R1"})", "ShortLocateUpdate",
         {R"([ws] SHORT_LOCATE_REQUEST raw body: {"requestId":"R1"})"}},
        {"SHORT_LOCATE_UPDATE", R"({"id":"L1"})", "ShortLocateUpdate", {R"([ws] SHORT_LOCATE_UPDATE raw body: {"id":"L1"})"}},
    };
    for (const auto& c : cases) {
        // Each case decodes under its own capture, and the whole line list is compared, so an
        // extra or missing line fails the case.
        auto [m, log] = decode_logged(c.type, c.body);
        EXPECT_EQ(kind_of(m), c.kind) << c.type << " " << c.body;
        EXPECT_EQ(log, c.log) << c.type << " " << c.body;
    }
}

TEST(DxPushDecode, UnhandledKeepsTheBodyAsReceived) {
    // The second entry lacks orderId, so decoding fails. The object with a repeated key "k" is
    // compared with the parse of the same text, not with the raw string.
    const std::string body = R"([{"orderId":1},{"symbol":"A","x":{"k":1,"k":2}}])";
    M m = decode("SHORT_LOCATE_ORDER", body);
    auto* u = m.get_if<M::Unhandled>();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->type, "SHORT_LOCATE_ORDER");
    EXPECT_EQ(u->body, parse(body));
}

TEST(DxPushDecode, AccountsAsRead) {
    // Ids stay JSON values, one numeric and one string.
    M m = decode("ACCOUNTS", R"({"availableAccounts":[{"id":1},{"id":"B"}]})");
    auto* a = m.get_if<M::Accounts>();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->current);  // nothing picked from the list in its place
    ASSERT_EQ(a->available.size(), 2u);
    EXPECT_EQ(a->available[1].id, json::Value("B"));
}

TEST(DxPushDecode, MetricsCarryTheEnvelopeAccountId) {
    // The envelope account is the JSON number 987, and it comes back as the text "987".
    M m = decode("ACCOUNT_METRICS", R"({"allMetrics":{"equity":1500.5}})", "987");
    auto* a = m.get_if<M::AccountMetrics>();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->account_id, "987");
    EXPECT_EQ(a->metrics.equity, 1500.5);
}

TEST(DxPushDecode, OrderGapsFilled) {
    // Order 1 has no account and gets the envelope's 987, and its negative quantity gives SELL.
    // Order 2's zero quantity gives BUY. Its instrument is AAPL out of MSFT and AAPL. timeInForce
    // fills tif, and createdTime 0 becomes the epoch issueTime. Order 3 keeps every field it
    // states: tif GTC wins over timeInForce, and side BUY stands despite the negative quantity.
    // Its lastFillTime of 86400000 ms becomes the next day's transactionTime, ahead of
    // modifiedTime.
    M m = decode("ORDERS",
                 R"([{"orderId":1,"quantity":-100},
                     {"orderId":2,"quantity":0,"instruments":{"MSFT":{},"AAPL":{}},"timeInForce":"DAY","createdTime":0},
                     {"orderId":3,"side":"BUY","quantity":-5,"account":"OWN","instrument":"X","tif":"GTC",
                      "timeInForce":"DAY","lastFillTime":86400000,"modifiedTime":1000,"issueTime":"keep"},
                     {"orderId":4,"instruments":{},"modifiedTime":1000},
                     {"orderId":5,"quantity":"NaN"}])",
                 "987");
    auto* o = m.get_if<M::Orders>();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->account_id, "987");
    ASSERT_EQ(o->orders.size(), 5u);
    const auto& a = o->orders[0];
    EXPECT_EQ(a.account, "987");
    EXPECT_EQ(a.side, "SELL");
    EXPECT_FALSE(a.instrument);
    EXPECT_FALSE(a.tif);
    EXPECT_FALSE(a.issueTime);
    EXPECT_FALSE(a.transactionTime);
    const auto& b = o->orders[1];
    EXPECT_EQ(b.side, "BUY");
    EXPECT_EQ(b.instrument, "AAPL");
    EXPECT_EQ(b.tif, "DAY");
    EXPECT_EQ(b.issueTime, "1970-01-01T00:00:00Z");
    const auto& c = o->orders[2];
    EXPECT_EQ(c.account, "OWN");
    EXPECT_EQ(c.side, "BUY");
    EXPECT_EQ(c.instrument, "X");
    EXPECT_EQ(c.tif, "GTC");
    EXPECT_EQ(c.issueTime, "keep");
    EXPECT_EQ(c.transactionTime, "1970-01-02T00:00:00Z");
    // Order 4 has an empty instruments map, so no instrument. Its modifiedTime of 1000 ms gives a
    // transactionTime one second past the epoch.
    EXPECT_FALSE(o->orders[3].instrument);
    EXPECT_EQ(o->orders[3].transactionTime, "1970-01-01T00:00:01Z");
    EXPECT_FALSE(o->orders[4].quantity);  // amounts are lenient: a text is absent
    // With no quantity there is nothing to derive a side from.
    EXPECT_FALSE(o->orders[4].side);

    // A null envelope account leaves the order's account empty.
    M none = decode("ORDERS", R"([{"orderId":1}])");
    EXPECT_FALSE(none.get_if<M::Orders>()->orders[0].account);  // no accountId in the envelope
}

TEST(DxPushDecode, PositionsExactlyAsRead) {
    // The envelope account is the JSON string "A", giving the text A.
    M m = decode("POSITIONS", R"([{"uid":"p1","quantity":5,"positionKey":{"instrumentId":77,"positionCode":"C"}}])", "\"A\"");
    auto* p = m.get_if<M::Positions>();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->account_id, "A");
    ASSERT_EQ(p->positions.size(), 1u);
    EXPECT_EQ(p->positions[0].quantity, 5.0);
    // Unlike orders, positions get no symbol and no accountId filled from the envelope. The
    // numeric instrumentId 77 becomes the text "77".
    EXPECT_FALSE(p->positions[0].symbol);
    EXPECT_FALSE(p->positions[0].accountId);
    EXPECT_EQ(p->positions[0].positionKey->instrumentId, "77");
}

TEST(DxPushDecode, Rejections) {
    // Only TRADE_LOG entries that have parametersTO with orderStatus REJECTED count. Other
    // categories, a missing parametersTO, FILLED and the bare 7 are skipped.
    auto [m, log] = decode_logged("MESSAGE", R"([
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"No funds",
                                                       "symbol":"AAPL","orderKey":5,"orderCode":"OC1"}},
        {"messageCategory":"OTHER","parametersTO":{"orderStatus":"REJECTED","rejectReason":"x"}},
        {"messageCategory":"TRADE_LOG"},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"FILLED","rejectReason":"x"}},
        7,
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"Halted","orderKey":"K2"}}])");
    auto* r = m.get_if<M::OrderRejections>();
    ASSERT_TRUE(r);
    // orderCode OC1 is taken over orderKey 5. Without an orderCode the orderKey K2 is used. A
    // missing symbol becomes "".
    EXPECT_EQ(r->rejections, (std::vector<ws::OrderRejection>{{"OC1", "AAPL", "No funds"}, {"K2", "", "Halted"}}));
    // Each rejection logs one line.
    EXPECT_EQ(log, (Lines{"[ws] ORDER REJECTED: symbol=AAPL reason=No funds", "[ws] ORDER REJECTED: symbol= reason=Halted"}));

    // Written to standard error even with the debug log off.
    LogCapture off(false);
    (void)decode("MESSAGE", R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"R"}}])");
    EXPECT_EQ(off.lines(), Lines{"[ws] ORDER REJECTED: symbol= reason=R"});
}

TEST(DxPushDecode, RoutesAndSettings) {
    // A2 has an empty route map but is still kept, giving two accounts.
    M r = decode("ZELT_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A1":{"STOCK":"R1","OPTION":"R2"},"A2":{}}})");
    auto* d = r.get_if<M::DefaultRoutes>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->routes.size(), 2u);
    EXPECT_EQ(d->routes.at("A1").at("OPTION"), "R2");
    M s = decode("USER_SETTINGS", R"({"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"R1"}})");
    EXPECT_EQ(s.get_if<M::UserSettings>()->settings.at("DEFAULT_ORDER_ROUTE_A1 STOCK"), "R1");
}

TEST(DxPushDecode, QuotesAndTrades) {
    // The entry with no symbol is dropped, so three of four remain, and the two AAPL entries stay
    // separate. Here markPrice fills the fourth PriceQuote field and date the fifth.
    M q = decode("QUOTE", R"([{"symbol":"AAPL","bid":1.5,"ask":1.6,"markPrice":1.55,"date":42},
                              {"bid":9},{"symbol":"MSFT"},{"symbol":"AAPL","ask":2}])");
    auto* quotes = q.get_if<M::Quote>();
    ASSERT_TRUE(quotes);
    ASSERT_EQ(quotes->quotes.size(), 3u);
    EXPECT_EQ(quotes->quotes[0], (varnel::core::PriceQuote{"AAPL", 1.5, 1.6, 1.55, 42, std::nullopt}));
    EXPECT_EQ(quotes->quotes[1], (varnel::core::PriceQuote{"MSFT", {}, {}, {}, {}, {}}));
    EXPECT_EQ(quotes->quotes[2].ask, 2.0);

    // For trades, last fills the fourth field, time the fifth and volume the sixth. quantity and
    // lastDirection are not kept, and the entry with no symbol is dropped.
    M t = decode("TRADE", R"([{"symbol":"AAPL","last":10.0,"volume":500,"quantity":3,"time":5,"lastDirection":1},{"last":1}])");
    auto* trades = t.get_if<M::Trade>();
    ASSERT_TRUE(trades);
    ASSERT_EQ(trades->quotes.size(), 1u);
    EXPECT_EQ(trades->quotes[0], (varnel::core::PriceQuote{"AAPL", {}, {}, 10.0, 5, 500}));

    // A SUMMARY body decodes but yields no quotes.
    M s = decode("SUMMARY", R"([{"symbol":"AAPL","dayHigh":12}])");
    EXPECT_TRUE(s.get_if<M::Summary>()->quotes.empty());
}

TEST(DxPushDecode, LadderKeepsEveryModel) {
    // Two books for the same symbol with different modelFilter values are both kept. Missing bids
    // or asks decode as empty.
    M m = decode("LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"COMPOSITE_REGIONAL"}},
                               {"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"asks":[{"price":1,"size":2}]}])");
    auto* l = m.get_if<M::Ladder>();
    ASSERT_TRUE(l);
    ASSERT_EQ(l->books.size(), 2u);
    EXPECT_TRUE(l->books[0].bids.empty());
    EXPECT_EQ(l->books[1].asks.size(), 1u);
    // A TIME_AND_SALE group with no list still counts as a group, with an empty list.
    M t = decode("TIME_AND_SALE", R"([{"symbol":"A"}])");
    ASSERT_EQ(t.get_if<M::TimeAndSale>()->groups.size(), 1u);
    EXPECT_TRUE(t.get_if<M::TimeAndSale>()->groups[0].list.empty());
}

// ---- short locates -------------------------------------------------------------------------------

TEST(DxPushDecode, StatusTables) {
    // States are matched exactly and case-sensitively. Both LOCATE_OFFER_ACCEPTED and
    // LOCATE_FILLED give Accepted. Unlisted states such as DECLINED and FILLED, the empty string
    // and lower case all give Pending.
    const std::pair<const char*, ShortLocateStatus> states[] = {
        {"PRICE_INQUIRED", ShortLocateStatus::Pending},       {"LOCATE_OFFER_RECEIVED", ShortLocateStatus::Quoted},
        {"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted}, {"LOCATE_FILLED", ShortLocateStatus::Accepted},
        {"REJECTED", ShortLocateStatus::Failed},               {"EXPIRED", ShortLocateStatus::Expired},
        {"DECLINED", ShortLocateStatus::Pending},              {"FILLED", ShortLocateStatus::Pending},
        {"QUOTED", ShortLocateStatus::Pending},                {"", ShortLocateStatus::Pending},
        {"locate_filled", ShortLocateStatus::Pending}};
    for (auto [s, want] : states) EXPECT_EQ(ws::order_state_to_status(s), want) << s;

    // Status words are matched case-sensitively, with several words per status. DECLINED here
    // gives Declined, unlike the order-state table. Lower case, empty and absent words give
    // Pending.
    const std::pair<const char*, ShortLocateStatus> words[] = {
        {"PENDING", ShortLocateStatus::Pending},     {"SUBMITTED", ShortLocateStatus::Pending},
        {"PROCESSING", ShortLocateStatus::Pending},  {"QUOTED", ShortLocateStatus::Quoted},
        {"OFFER", ShortLocateStatus::Quoted},        {"AVAILABLE", ShortLocateStatus::Quoted},
        {"ACCEPTED", ShortLocateStatus::Accepted},   {"FILLED", ShortLocateStatus::Accepted},
        {"CONFIRMED", ShortLocateStatus::Accepted},  {"DECLINED", ShortLocateStatus::Declined},
        {"REJECTED_BY_USER", ShortLocateStatus::Declined}, {"EXPIRED", ShortLocateStatus::Expired},
        {"TIMEOUT", ShortLocateStatus::Expired},     {"FAILED", ShortLocateStatus::Failed},
        {"REJECTED", ShortLocateStatus::Failed},     {"ERROR", ShortLocateStatus::Failed},
        {"quoted", ShortLocateStatus::Pending},      {"", ShortLocateStatus::Pending}};
    for (auto [w, want] : words) EXPECT_EQ(ws::status_word_to_status(std::string_view(w)), want) << w;
    EXPECT_EQ(ws::status_word_to_status(std::nullopt), ShortLocateStatus::Pending);
}

TEST(DxPushDecode, LocateTimeText) {
    // Milliseconds since the epoch become UTC text to the second: 999 ms still reads as the epoch
    // second.
    EXPECT_EQ(ws::locate_time_text(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(ws::locate_time_text(999), "1970-01-01T00:00:00Z");
    // -1000 is one second before the epoch, while -1500 gives empty text.
    EXPECT_EQ(ws::locate_time_text(-1000), "1969-12-31T23:59:59Z");
    EXPECT_EQ(ws::locate_time_text(-1500), "");
    // 253402300799000 ms is the last second of year 9999. Both int64 extremes give empty text.
    EXPECT_EQ(ws::locate_time_text(253402300799000), "9999-12-31T23:59:59Z");
    EXPECT_EQ(ws::locate_time_text(INT64_MAX), "");
    EXPECT_EQ(ws::locate_time_text(INT64_MIN), "");
}

bool is_recent_time_text(const std::string& t) {
    // The current UTC time, same format: compare with a text made now (the seconds may tick over).
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // The text has 20 characters, as in "1970-01-01T00:00:00Z", and must equal the current second
    // or one of the two before it.
    return t.size() == 20 && (t == ws::locate_time_text(ms) || t == ws::locate_time_text(ms - 1000) ||
                              t == ws::locate_time_text(ms - 2000));
}

TEST(DxPushDecode, LocateOrders) {
    // Entry -7: its id becomes "-7". offerQuantity 0 means no quote. createdTime 999 gives the
    // epoch second, and LOCATE_FILLED gives Accepted. Entry 8 has no createdTime, so createdAt is
    // the current time. Its quote is offerQuantity, offerPrice and totalPrice, and expiresIn 0
    // leaves expiresAt empty.
    M m = decode("SHORT_LOCATE_ORDER", R"([
        {"orderId":-7,"offerQuantity":0,"offerPrice":1.5,"totalPrice":150,"createdTime":999,"state":"LOCATE_FILLED"},
        {"orderId":8,"symbol":"AAPL","provider":"P1","requestedQuantity":100,"offerQuantity":100,"offerPrice":0.02,
         "totalPrice":2.0,"expiresIn":0,"state":"PRICE_INQUIRED","accountId":"A","filledQuantity":3},
        {"orderId":9,"offerQuantity":5,"expiresIn":86400000,"createdTime":0}])");
    auto* o = m.get_if<M::ShortLocateOrders>();
    ASSERT_TRUE(o);
    ASSERT_EQ(o->requests.size(), 3u);
    const auto& a = o->requests[0];
    EXPECT_EQ(a.id, "-7");
    EXPECT_FALSE(a.quote);
    EXPECT_EQ(a.createdAt, "1970-01-01T00:00:00Z");
    EXPECT_EQ(a.status, ShortLocateStatus::Accepted);
    const auto& b = o->requests[1];
    EXPECT_EQ(b.id, "8");
    EXPECT_EQ(b.symbol, "AAPL");
    EXPECT_EQ(b.destination, "P1");
    EXPECT_EQ(b.requestedQuantity, 100);
    EXPECT_EQ(b.status, ShortLocateStatus::Pending);
    EXPECT_EQ(b.quote, (varnel::core::ShortLocateQuote{100, 0.02, 2.0, ""}));
    EXPECT_TRUE(is_recent_time_text(b.createdAt)) << b.createdAt;
    // Entry 9's expiresIn of 86400000 gives 1970-01-02T00:00:00Z. Its createdTime 0 gives the
    // current time rather than the epoch.
    EXPECT_EQ(o->requests[2].quote->expiresAt, "1970-01-02T00:00:00Z");
    EXPECT_TRUE(is_recent_time_text(o->requests[2].createdAt));
}

TEST(DxPushDecode, LocateUpdates) {
    // Decodes one body and returns its request, or an empty request after a failed expectation
    // when the variant is not ShortLocateUpdate.
    const auto one = [](std::string_view body, const char* type = "SHORT_LOCATE_UPDATE") {
        M m = decode(type, body);
        auto* u = m.get_if<M::ShortLocateUpdate>();
        EXPECT_TRUE(u) << body;
        return u ? u->request : varnel::core::ShortLocateRequest{};
    };
    // requestId stands in for a missing id, and quantity gives requestedQuantity. With rate 0.02
    // the quote totals 200 × 0.02 = 4.0. No status gives Pending, and no createdTime gives the
    // current time.
    auto a = one(R"({"requestId":"R1","quantity":200,"rate":0.02})");
    EXPECT_EQ(a.id, "R1");
    EXPECT_EQ(a.requestedQuantity, 200);
    EXPECT_EQ(a.status, ShortLocateStatus::Pending);
    EXPECT_EQ(a.quote, (varnel::core::ShortLocateQuote{200, 0.02, 4.0, ""}));
    EXPECT_TRUE(is_recent_time_text(a.createdAt));

    // id wins over requestId, requestedQuantity over quantity, and ratePerShare over rate.
    // availableQuantity 3 is the quote quantity. totalCost 7.5 is kept as given rather than 3 × 1.
    // The expiresAt text wins over expirationTime. createdTime -1500 gives empty text, as in
    // locate_time_text.
    auto b = one(R"({"id":"I","requestId":"R","requestedQuantity":5,"quantity":9,"ratePerShare":1,"rate":2,
                     "availableQuantity":3,"totalCost":7.5,"expiresAt":"soon","expirationTime":0,"createdTime":-1500,
                     "status":"QUOTED","symbol":"S","destination":"D","message":"m"})");
    EXPECT_EQ(b.id, "I");
    EXPECT_EQ(b.requestedQuantity, 5);
    EXPECT_EQ(b.symbol, "S");
    EXPECT_EQ(b.destination, "D");
    EXPECT_EQ(b.status, ShortLocateStatus::Quoted);
    EXPECT_EQ(b.quote, (varnel::core::ShortLocateQuote{3, 1.0, 7.5, "soon"}));
    EXPECT_EQ(b.createdAt, "");

    // Without a rate there is no quote, even with a totalCost.
    EXPECT_FALSE(one(R"({"id":"X","totalCost":5,"expiresAt":"soon"})").quote);
    // Here expirationTime 0 gives the epoch text, unlike the zero expiresIn of a locate order.
    EXPECT_EQ(one(R"({"id":"X","rate":1,"expirationTime":0})").quote->expiresAt, "1970-01-01T00:00:00Z");
    EXPECT_EQ(one(R"({"id":"X","status":"REJECTED_BY_USER"})").status, ShortLocateStatus::Declined);
    EXPECT_EQ(one(R"({"id":"X","status":"REJECTED"})").status, ShortLocateStatus::Failed);
    EXPECT_EQ(one(R"({"id":"X","status":"quoted"})").status, ShortLocateStatus::Pending);
    // Here createdTime 0 gives the epoch text, unlike a locate order's zero createdTime.
    EXPECT_EQ(one(R"({"id":"X","createdTime":0})").createdAt, "1970-01-01T00:00:00Z");
    EXPECT_EQ(one(R"(["X"])").id, "X");  // array form

    // SHORT_LOCATE_QUOTE and SHORT_LOCATE_STATUS decode the same body into equal requests.
    const std::string body = R"({"id":"Q","status":"QUOTED","availableQuantity":10,"ratePerShare":0.5,"createdTime":5000})";
    EXPECT_EQ(one(body, "SHORT_LOCATE_QUOTE"), one(body, "SHORT_LOCATE_STATUS"));
}

}  // namespace
