// Typed push messages to broker events, and the whole way from push text to events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/dxtrade/ws/events.hpp"
#include "core/src/dxtrade/ws/frames.hpp"
#include "core/src/dxtrade/ws/push_text.hpp"
#include "core/tests/dx_push_support.hpp"

namespace ws = varnel::core::dxtrade::ws;
namespace json = varnel::core::json;
using varnel::core::BrokerEvent;
using dxpush_test::LogCapture;
using M = ws::DxWsMessage;

namespace {

// Parses JSON for a test: a failed parse is reported as a test failure that names the text, and a
// default json::Value is returned so the test can go on instead of reading value() from an error.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::Value();
}

// Builds an envelope from the type, account and body texts, then runs it through parse_ws_message
// and ws_message_events. The account is JSON text, so the default "null" parses to a JSON null
// rather than to a string.
std::vector<BrokerEvent> events_of(std::string type, std::string_view body, std::string_view account = "null") {
    return ws::ws_message_events(ws::parse_ws_message(ws::WsEnvelope{std::move(type), parse(account), parse(body)}));
}

// Reduces events to their name() strings so that a whole sequence, order included, can be checked
// with one EXPECT_EQ.
std::vector<std::string> names(const std::vector<BrokerEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.name());
    return out;
}
using Names = std::vector<std::string>;

// Counts events per message kind. QUOTE gives one PriceUpdate per element, even when an element
// has only a symbol. SHORT_LOCATE_ORDER gives one ShortLocateUpdate per element. SUMMARY and the
// unknown NOPE give none. ORDERS, POSITIONS and INSTRUMENTS give exactly one event even for an
// empty list.
TEST(DxPushEvents, CountsPerMessage) {
    const struct {
        const char* type;
        const char* body;
        Names events;
    } cases[] = {
        {"QUOTE", R"([{"symbol":"A","bid":1},{"symbol":"B"},{"symbol":"C"}])", {"PriceUpdate", "PriceUpdate", "PriceUpdate"}},
        {"QUOTE", "[]", {}},
        {"TRADE", R"([{"symbol":"A","last":1}])", {"PriceUpdate"}},
        {"SUMMARY", R"([{"symbol":"A","dayHigh":1}])", {}},
        {"ORDERS", "[]", {"Orders"}},
        {"POSITIONS", "[]", {"Positions"}},
        {"INSTRUMENTS", "[]", {"Instruments"}},
        {"SHORT_LOCATE_DESTINATIONS", "{}", {"ShortLocateDestinations"}},
        {"SHORT_LOCATE_ORDER", "[]", {}},
        {"SHORT_LOCATE_ORDER", R"([{"orderId":1},{"orderId":2}])", {"ShortLocateUpdate", "ShortLocateUpdate"}},
        {"SHORT_LOCATE_STATUS", R"({"id":"X"})", {"ShortLocateUpdate"}},
        {"ACCOUNT_SWITCHED", "{}", {"AccountSwitched"}},
        {"ACCOUNT_METRICS", R"({"allMetrics":{}})", {"AccountMetrics"}},
        {"ZELT_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{}})", {"DefaultRoutes"}},
        {"USER_SETTINGS", R"({"settings":{}})", {"UserSettings"}},
        {"MESSAGE", R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"R"}},
                       {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"S"}}])",
         {"OrderRejection", "OrderRejection"}},
        {"NOPE", "{}", {}},
    };
    // Captures with the debug log off, so debug lines, such as the one for the unhandled NOPE
    // case, are kept out of the output.
    LogCapture quiet(false);
    for (const auto& c : cases) EXPECT_EQ(names(events_of(c.type, c.body)), c.events) << c.type << " " << c.body;
}

// The numeric id 1234567 arrives as the text "1234567", and a null id becomes the empty string
// rather than dropping the entry, so both listed accounts remain.
TEST(DxPushEvents, Accounts) {
    auto ev = events_of("ACCOUNTS", R"({"availableAccounts":[{"id":1234567,"paperMoney":true,"currency":"USD"},{"id":null}]})");
    ASSERT_EQ(ev.size(), 1u);
    auto* a = ev[0].get_if<BrokerEvent::Accounts>();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->current);  // never picked from the list
    ASSERT_EQ(a->available.size(), 2u);
    EXPECT_EQ(a->available[0].id, "1234567");
    EXPECT_EQ(a->available[0].paperMoney, true);
    EXPECT_EQ(a->available[0].currency, "USD");
    EXPECT_EQ(a->available[1].id, "");

    // A message that carries only currentAccount fills current and copies its id and accountCode.
    auto cur = events_of("ACCOUNTS", R"({"currentAccount":{"id":"A1","accountCode":"C"}})");
    auto* c = cur[0].get_if<BrokerEvent::Accounts>();
    ASSERT_TRUE(c && c->current);
    EXPECT_EQ(c->current->id, "A1");
    EXPECT_EQ(c->current->accountCode, "C");
}

// Checks that event fields are copied unchanged from the typed message, such as quote fields, the
// order list and the rejection fields.
TEST(DxPushEvents, PayloadsMovedUnchanged) {
    auto q = events_of("QUOTE", R"([{"symbol":"A","bid":1.5},{"symbol":"B","ask":2}])");
    EXPECT_EQ(q[0].get_if<BrokerEvent::PriceUpdate>()->quote.symbol, "A");
    EXPECT_EQ(q[1].get_if<BrokerEvent::PriceUpdate>()->quote.ask, 2.0);
    // The account is passed as JSON text, so the escaped quotes make it the string ACC. It ends up
    // in Orders::account_id, and the numeric orderId 5 becomes "5".
    auto o = events_of("ORDERS", R"([{"orderId":5}])", "\"ACC\"");
    auto* orders = o[0].get_if<BrokerEvent::Orders>();
    EXPECT_EQ(orders->account_id, "ACC");
    EXPECT_EQ(orders->orders.at(0).orderId, "5");
    // The rejection fields come from parametersTO: orderCode becomes code, rejectReason becomes
    // reason, and symbol is kept as it is.
    auto r = events_of("MESSAGE", R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",
                                       "rejectReason":"R","symbol":"S","orderCode":"C"}}])");
    auto* rej = r[0].get_if<BrokerEvent::OrderRejection>();
    EXPECT_EQ(rej->code, "C");
    EXPECT_EQ(rej->symbol, "S");
    EXPECT_EQ(rej->reason, "R");
    auto sw = events_of("ACCOUNT_SWITCHED", R"({"accountId":"A2"})");
    EXPECT_EQ(sw[0].get_if<BrokerEvent::AccountSwitched>()->account_id, "A2");
}

// Only books whose modelFilter is exactly "ORDER" become Depth events. COMPOSITE_REGIONAL, the
// lowercase "order" and "ORDER " with a trailing space are dropped. B has no bids or asks but
// still gives a Depth, so five books give two events.
TEST(DxPushEvents, LadderOnlyOrderBooks) {
    auto ev = events_of("LADDER", R"([
        {"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},
         "bids":[{"price":10.5,"size":300,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":200},{"exchangeCode":"ARCA","size":100}]},
                 {"price":10.6,"size":5}],
         "asks":[{"price":10.4,"size":1}]},
        {"orderBookSymbol":{"symbol":"A","modelFilter":"COMPOSITE_REGIONAL"},"bids":[{"price":1,"size":1}]},
        {"orderBookSymbol":{"symbol":"A","modelFilter":"order"}},
        {"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER "}},
        {"orderBookSymbol":{"symbol":"B","modelFilter":"ORDER"}}])");
    ASSERT_EQ(ev.size(), 2u);
    auto* d = ev[0].get_if<BrokerEvent::Depth>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->symbol, "A");
    ASSERT_EQ(d->bids.size(), 2u);  // neither merged nor sorted
    EXPECT_EQ(d->bids[0].price, 10.5);
    EXPECT_EQ(d->bids[1].price, 10.6);
    // Market maker entries stay in arrival order as pairs of exchange and size.
    EXPECT_EQ(d->bids[0].marketMakerTOs,
              (std::vector<varnel::core::LadderExchangeWire>{{"NSDQ", 200}, {"ARCA", 100}}));
    EXPECT_EQ(d->asks.size(), 1u);
    auto* empty = ev[1].get_if<BrokerEvent::Depth>();
    EXPECT_EQ(empty->symbol, "B");
    EXPECT_TRUE(empty->bids.empty() && empty->asks.empty());
}

// Gives one TimeAndSale per entry in each group's list, with the group's symbol. A gives two
// prints and B's empty list gives none, so there are two events in all.
TEST(DxPushEvents, OneTimeAndSalePerPrint) {
    auto ev = events_of("TIME_AND_SALE", R"([
        {"symbol":"A","list":[{"time":5,"exchangeCode":"Q","price":1.5,"size":100.5,"type":"T"},{"time":6,"price":2,"size":3}]},
        {"symbol":"B","list":[]}])");
    ASSERT_EQ(ev.size(), 2u);
    auto* a = ev[0].get_if<BrokerEvent::TimeAndSale>();
    EXPECT_EQ(a->symbol, "A");
    EXPECT_EQ(a->exchange, "Q");
    EXPECT_EQ(a->time, 5);
    EXPECT_EQ(a->price, 1.5);
    EXPECT_EQ(a->size, 100.5);
    // The second event is A's second print, not group B. It has no exchangeCode, so exchange is
    // empty.
    auto* b = ev[1].get_if<BrokerEvent::TimeAndSale>();
    EXPECT_EQ(b->symbol, "A");
    EXPECT_EQ(b->exchange, "");
}

// The body's JSON text is 304 characters (300 z plus the brackets and quotes), and the single
// Unhandled line keeps only its first 200.
TEST(DxPushEvents, UnhandledGivesOneCutLine) {
    const std::string long_text(300, 'z');
    // Captures with the debug log on, so the Unhandled line is recorded.
    LogCapture log;
    auto ev = ws::ws_message_events(M::Unhandled{"NOPE", parse("[\"" + long_text + "\"]")});
    EXPECT_TRUE(ev.empty());
    const std::string body = "[\"" + long_text + "\"]";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[ws] Unhandled message type=NOPE body=" + body.substr(0, 200)});
}

// The two framing cases that used to lose order and position updates, end to end.
TEST(DxPushEvents, FramedPayloadsLoseNothing) {
    // The bars inside the JSON strings would cut the payloads if parts were split at every '|'.
    // Only the length prefixes keep each payload whole.
    const std::string orders = R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":1,"rejectReason":"x|y"}]})";
    const std::string positions = R"({"type":"POSITIONS","accountId":"A1","body":[{"uid":"p|1","quantity":5}]})";
    // Frames a payload the way the connector does: its count_chars length, a '|', then the
    // payload.
    const auto framed = [](const std::string& p) { return std::to_string(ws::count_chars(p)) + "|" + p; };
    LogCapture quiet(false);
    // The three frames are joined with no separator, so only the prefixes can find where one
    // payload ends and the next begins.
    auto frames = ws::parse_ws_frames(framed(orders) + framed(positions) + framed(orders));
    std::vector<BrokerEvent> events;
    // Appends every message's events to one vector, which keeps the events in frame order.
    for (auto& m : frames.messages) ws::append_ws_message_events(std::move(m), events);
    ASSERT_EQ(names(events), (Names{"Orders", "Positions", "Orders"}));
    // The bar characters come through intact in the order's rejectReason and in the position's
    // uid.
    EXPECT_EQ(events[0].get_if<BrokerEvent::Orders>()->orders.at(0).rejectReason, "x|y");
    EXPECT_EQ(events[1].get_if<BrokerEvent::Positions>()->positions.at(0).uid, "p|1");
}

}  // namespace
