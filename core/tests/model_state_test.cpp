/*
 * Tests for AppState: the JSON snapshot it writes, its account queries, and how apply_event folds
 * each BrokerEvent into the state. The helpers in the anonymous namespace build minimal accounts,
 * positions, orders and instruments. with_current seeds a state through an Accounts event, so that
 * later events find a current account. Most apply tests also check the bool that apply_event
 * returns: it comes back false for events that only touch parts hidden from the snapshot, and for
 * lists that are held or dropped. The trace tests capture "[state]" lines through a TraceCapture
 * whose lifetime bounds the capture.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/model/app_state.hpp"

using namespace varnel::core;
using BE = BrokerEvent;

namespace {

// Only the id varies; the third field is always true and every other field is left default.
Account account(std::string id) { return Account{std::move(id), {}, true, {}, {}, {}}; }

Position position(std::optional<std::string> symbol, std::optional<std::string> instrument_id, double qty = 1) {
    Position p;
    p.symbol = std::move(symbol);
    // With no instrument id the position gets no positionKey at all, so no instrument lookup can
    // fill its symbol.
    if (instrument_id) p.positionKey = PositionKey{std::move(instrument_id), std::nullopt};
    p.quantity = qty;
    return p;
}

Order order(std::string id, std::string symbol = "AAPL", std::string status = "WORKING") {
    Order o;
    o.orderId = id;
    // The code is derived from the id, so order("C2") carries "code-C2", which is what the
    // rejection test matches on.
    o.orderCode = "code-" + id;
    o.instrument = std::move(symbol);
    o.status = std::move(status);
    return o;
}

Instrument instrument(std::optional<std::string> id, std::optional<std::string> symbol, std::string desc = "") {
    Instrument i;
    i.id = std::move(id);
    i.symbol = std::move(symbol);
    // An empty desc leaves description unset rather than set to an empty string.
    if (!desc.empty()) i.description = desc;
    return i;
}

AccountMetrics metrics_with_equity(double e) {
    AccountMetrics m;
    m.equity = e;
    return m;
}

// Captures "[state]" lines for one test.
struct TraceCapture {
    // Receives every traced line, each ending in a newline; it must outlive all traced calls made
    // while the object lives.
    std::string lines;
    explicit TraceCapture(bool on) { detail::set_state_trace_for_testing(on, &lines); }
    // Resets the hook with nullopt and a null buffer, so capturing lasts exactly as long as this
    // object.
    ~TraceCapture() { detail::set_state_trace_for_testing(std::nullopt, nullptr); }
};

AppState with_current(std::string id, std::vector<std::string> others = {}) {
    AppState s;
    std::vector<Account> all{account(id)};
    for (auto& o : others) all.push_back(account(o));
    // The Accounts event carries the full list and the current account; this alone is enough to
    // make id current.
    s.apply_event(BE::Accounts{all, account(id)});
    return s;
}

}  // namespace

TEST(AppStateSnapshot, NewStateAndHiddenParts) {
    AppState s;
    // The exact text of a fresh state: null for the absent account and metrics, empty lists and
    // maps, and the "Disconnected" status.
    const char* empty =
        R"({"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],"instruments":[],)"
        R"("prices":{},"connected":false,"status":"Disconnected","short_locate_requests":[]})";
    EXPECT_EQ(s.to_json_text(), empty);
    // None of these five fields is in the snapshot, so the text must stay byte-identical after
    // they are set.
    s.short_locate_destinations = {"LOC"};
    s.metrics_cache["A"] = metrics_with_equity(1);
    s.pending_orders["A"] = {order("1")};
    s.user_settings["k"] = "v";
    s.default_routes["A"]["STOCK"] = "R";
    EXPECT_EQ(s.to_json_text(), empty);

    nlohmann::json v = s.to_json_value();
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    // nlohmann::json keeps object keys sorted by default, so the value iterates alphabetically
    // even though the text writes current_account first.
    EXPECT_EQ(keys, (std::vector<std::string>{"accounts", "connected", "current_account", "instruments", "metrics",
                                              "orders", "positions", "prices", "short_locate_requests", "status"}));
    // Parsing the text must give the same value, whatever order the keys were written in.
    EXPECT_EQ(nlohmann::json::parse(s.to_json_text()), v);
}

TEST(AppStateSnapshot, FullStateTextAndValueAgree) {
    AppState s = with_current("A1");
    s.apply_event(BE::Instruments{{instrument("7", "AAPL")}});
    // This position has no symbol, only instrument id 7; the snapshot later shows "AAPL", filled
    // from the instrument applied just before.
    s.apply_event(BE::Positions{"A1", {position(std::nullopt, "7", 100)}});
    s.apply_event(BE::Orders{"A1", {order("1")}});
    s.apply_event(BE::AccountMetrics{metrics_with_equity(5000), "A1"});
    // The fields run symbol, bid, ask, last, timestamp, volume, as the expected text below shows;
    // absent ones serialise as null.
    s.apply_event(BE::PriceUpdate{PriceQuote{"AAPL", 1.5, 1.6, std::nullopt, 5, std::nullopt}});
    s.apply_event(BE::ShortLocateUpdate{ShortLocateRequest{"L1", "GME", 10, "D", ShortLocateStatus::Quoted, {}, ""}});
    s.connected = true;
    s.status = "Connected";
    const std::string text = s.to_json_text();
    EXPECT_NE(text.find(R"("prices":{"AAPL":{"symbol":"AAPL","bid":1.5,"ask":1.6,"last":null,"timestamp":5,"volume":null}})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("connected":true,"status":"Connected","short_locate_requests":[{"id":"L1")"),
              std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(text), s.to_json_value());
    EXPECT_EQ(s.to_json_value()["positions"][0]["symbol"], "AAPL");
}

TEST(AppStateQueries, CurrentAccountAndDefaultRoute) {
    AppState s;
    // With no current account, any id counts as current, the empty one included.
    EXPECT_TRUE(s.is_current_account(""));
    EXPECT_TRUE(s.is_current_account("X"));
    // The route check reads the setting "DEFAULT_ORDER_ROUTE_<current id> STOCK"; with no current
    // account even a matching key is ignored.
    s.user_settings["DEFAULT_ORDER_ROUTE_A1 STOCK"] = "R";
    EXPECT_FALSE(s.has_default_stock_route());
    s = with_current("A1");
    EXPECT_FALSE(s.has_default_stock_route());
    // A route for OPTION does not count as a stock route.
    s.user_settings["DEFAULT_ORDER_ROUTE_A1 OPTION"] = "R";
    EXPECT_FALSE(s.has_default_stock_route());
    s.user_settings["DEFAULT_ORDER_ROUTE_A1 STOCK"] = "R";
    EXPECT_TRUE(s.has_default_stock_route());
    EXPECT_FALSE(s.is_current_account(""));
    // Once an account is current, the match is exact and case-sensitive.
    EXPECT_FALSE(s.is_current_account("a1"));
    EXPECT_TRUE(s.is_current_account("A1"));
    auto id = s.current_account_id();
    s.current_account->id = "changed";
    // current_account_id returned a copy, so the later change to current_account does not reach
    // id.
    EXPECT_EQ(id, "A1");
}

TEST(AppStateApply, HeldBackListsWaitForTheirAccount) {
    AppState s;
    s.apply_event(BE::Instruments{{instrument("7", "AAPL")}});
    // No account is current and "A" is not yet known, so the list is held in pending_positions and
    // false is returned.
    EXPECT_FALSE(s.apply_event(BE::Positions{"A", {position(std::nullopt, "7", 1)}}));
    // A second held list for the same account replaces the first one, so quantity 2 wins below.
    EXPECT_FALSE(s.apply_event(BE::Positions{"A", {position(std::nullopt, "7", 2), position(std::nullopt, "9")}}));
    EXPECT_FALSE(s.apply_event(BE::Orders{"A", {order("1")}}));
    EXPECT_TRUE(s.positions.empty());
    EXPECT_TRUE(s.orders.empty());
    // The symbol is filled when the held list is applied, not when it arrives, so instrument 9
    // sent now still fills "MSFT".
    s.apply_event(BE::Instruments{{instrument("9", "MSFT")}});  // known when the list is finally applied
    // Making A current applies both held lists and empties the pending maps.
    EXPECT_TRUE(s.apply_event(BE::Accounts{{account("A")}, account("A")}));
    ASSERT_EQ(s.positions.size(), 2u);
    EXPECT_EQ(s.positions[0].quantity, 2.0);
    EXPECT_EQ(s.positions[0].symbol, "AAPL");
    EXPECT_EQ(s.positions[1].symbol, "MSFT");
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_TRUE(s.pending_positions.empty());
    EXPECT_TRUE(s.pending_orders.empty());
}

TEST(AppStateApply, AHeldListNeverOverwritesAFresherOne) {
    // Held while no account was current; the account then becomes current by a switch and gets a
    // fresh list directly. A later Accounts event must not bring the old list back.
    AppState s;
    // Both accounts are known, but none is current.
    s.apply_event(BE::Accounts{{account("A"), account("B")}, std::nullopt});
    s.apply_event(BE::Positions{"A", {position("OLD", std::nullopt)}});
    s.apply_event(BE::Orders{"A", {order("old")}});
    // The switch succeeds, but it does not apply the held lists.
    EXPECT_TRUE(s.apply_event(BE::AccountSwitched{"A"}));
    EXPECT_EQ(s.pending_positions.size(), 1u);  // kept until a list for A is applied directly
    EXPECT_EQ(s.pending_orders.size(), 1u);
    // A list for the now-current account applies directly and outranks the held one.
    s.apply_event(BE::Positions{"A", {position("NEW", std::nullopt)}});
    s.apply_event(BE::Orders{"A", {order("new")}});
    // This Accounts event would otherwise apply the held lists; the test requires that "NEW" and
    // "new" survive it.
    s.apply_event(BE::Accounts{{account("A"), account("B")}, account("A")});
    EXPECT_EQ(s.positions.at(0).symbol, "NEW");
    EXPECT_EQ(s.orders.at(0).orderId, "new");

    // Lists sent before the switch show once the Accounts event that follows it arrives.
    AppState u;
    u.apply_event(BE::Accounts{{account("A"), account("B")}, std::nullopt});
    u.apply_event(BE::Positions{"A", {position("HELD", std::nullopt)}});
    u.apply_event(BE::Orders{"A", {order("held")}});
    EXPECT_TRUE(u.apply_event(BE::AccountSwitched{"A"}));
    // Here nothing fresher arrived after the switch, so the Accounts event applies the held lists
    // and clears them.
    EXPECT_TRUE(u.apply_event(BE::Accounts{{account("A"), account("B")}, account("A")}));
    EXPECT_EQ(u.positions.at(0).symbol, "HELD");
    EXPECT_EQ(u.orders.at(0).orderId, "held");
    EXPECT_TRUE(u.pending_orders.empty());

    // A held list that nothing fresher replaced still applies when its account becomes current.
    AppState t;
    // The account is not known yet, so this list is held until B becomes current.
    t.apply_event(BE::Positions{"B", {position("HELD", std::nullopt)}});
    t.apply_event(BE::Accounts{{account("B")}, account("B")});
    EXPECT_EQ(t.positions.at(0).symbol, "HELD");
}

TEST(AppStateApply, OrdersAndPositionsForOtherAccountsAreDropped) {
    AppState s = with_current("A", {"B"});
    s.apply_event(BE::Orders{"A", {order("a1")}});
    // A list for a known but non-current account is neither applied nor held.
    EXPECT_FALSE(s.apply_event(BE::Orders{"B", {order("b1")}}));
    // When an account is current, an empty account id is dropped as well.
    EXPECT_FALSE(s.apply_event(BE::Orders{"", {order("x")}}));
    EXPECT_FALSE(s.apply_event(BE::Positions{"B", {position("B", std::nullopt)}}));
    EXPECT_EQ(s.orders.at(0).orderId, "a1");
    EXPECT_TRUE(s.positions.empty());
    EXPECT_TRUE(s.pending_orders.empty());
    // An empty list is a full replacement, not a no-op, and it returns true.
    EXPECT_TRUE(s.apply_event(BE::Orders{"A", {}}));  // a complete, empty list replaces
    EXPECT_TRUE(s.orders.empty());

    AppState none;
    // With no current account, a list for the empty id applies at once instead of being held.
    EXPECT_TRUE(none.apply_event(BE::Orders{"", {order("1")}}));
    EXPECT_EQ(none.orders.size(), 1u);
    EXPECT_TRUE(none.pending_orders.empty());
}

TEST(AppStateApply, MetricsAreCachedPerAccount) {
    AppState s = with_current("A", {"B"});
    EXPECT_TRUE(s.apply_event(BE::AccountMetrics{metrics_with_equity(1), "A"}));
    // Metrics for the non-current B are only cached, so the shown metrics stay at 1 and false is
    // returned.
    EXPECT_FALSE(s.apply_event(BE::AccountMetrics{metrics_with_equity(2), "B"}));
    EXPECT_EQ(s.metrics->equity, 1.0);
    // Metrics with an empty account id are not even cached.
    EXPECT_FALSE(s.apply_event(BE::AccountMetrics{metrics_with_equity(3), ""}));
    EXPECT_EQ(s.metrics_cache.count(""), 0u);
    // The switch loads B's cached metrics, equity 2.
    EXPECT_TRUE(s.apply_event(BE::AccountSwitched{"B"}));
    EXPECT_EQ(s.metrics->equity, 2.0);
    // Making A current again through an Accounts event reloads A's cached equity 1.
    EXPECT_TRUE(s.apply_event(BE::Accounts{{account("A"), account("B")}, account("A")}));
    EXPECT_EQ(s.metrics->equity, 1.0);

    AppState none;
    // With no current account, metrics for any id are shown and also cached under that id.
    EXPECT_TRUE(none.apply_event(BE::AccountMetrics{metrics_with_equity(9), "Z"}));
    EXPECT_EQ(none.metrics->equity, 9.0);
    EXPECT_EQ(none.metrics_cache.at("Z").equity, 9.0);
}

TEST(AppStateApply, AccountsAndSwitches) {
    AppState s = with_current("A", {"B"});
    s.apply_event(BE::Positions{"A", {position("P", std::nullopt)}});
    s.apply_event(BE::Orders{"A", {order("1")}});
    s.apply_event(BE::AccountMetrics{metrics_with_equity(1), "A"});
    // Same account again: nothing is cleared.
    EXPECT_TRUE(s.apply_event(BE::Accounts{{account("A"), account("B")}, account("A")}));
    EXPECT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_TRUE(s.metrics);
    // A switch to an unknown account changes nothing.
    EXPECT_FALSE(s.apply_event(BE::AccountSwitched{"Z"}));
    EXPECT_EQ(s.current_account_id(), "A");
    EXPECT_EQ(s.positions.size(), 1u);
    // A switch to itself keeps lists and re-reads the metrics from the cache.
    EXPECT_TRUE(s.apply_event(BE::AccountSwitched{"A"}));
    EXPECT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.metrics->equity, 1.0);
    // A switch elsewhere empties lists; B has no metrics yet.
    EXPECT_TRUE(s.apply_event(BE::AccountSwitched{"B"}));
    EXPECT_TRUE(s.positions.empty());
    EXPECT_TRUE(s.orders.empty());
    EXPECT_FALSE(s.metrics);
    // No current account any more.
    s.apply_event(BE::Orders{"B", {order("2")}});
    // An Accounts event with no current account clears orders and metrics, and replaces the
    // account list with the one sent.
    EXPECT_TRUE(s.apply_event(BE::Accounts{{account("A")}, std::nullopt}));
    EXPECT_FALSE(s.current_account);
    EXPECT_TRUE(s.orders.empty());
    EXPECT_FALSE(s.metrics);
    EXPECT_EQ(s.accounts.size(), 1u);
}

TEST(AppStateApply, SymbolFillUsesInstrumentsKnownAtThatMoment) {
    AppState s = with_current("A");
    s.apply_event(BE::Instruments{{instrument("1", std::nullopt), instrument("7", "AAPL")}});
    // The four cases are an unknown instrument id, an instrument with no symbol, a symbol already
    // present, and a position with no key at all.
    s.apply_event(BE::Positions{"A", {position(std::nullopt, "404"), position(std::nullopt, "1"),
                                      position("KEEP", "7"), position(std::nullopt, std::nullopt)}});
    EXPECT_FALSE(s.positions[0].symbol);
    EXPECT_FALSE(s.positions[1].symbol);  // the instrument itself has no symbol
    EXPECT_EQ(s.positions[2].symbol, "KEEP");
    // Instruments that arrive later do not reach positions that were already applied.
    s.apply_event(BE::Instruments{{instrument("404", "LATE")}});
    EXPECT_FALSE(s.positions[0].symbol);  // only the next list is filled
    s.apply_event(BE::Positions{"A", {position(std::nullopt, "404")}});
    EXPECT_EQ(s.positions[0].symbol, "LATE");
}

TEST(AppStateApply, InstrumentsUpsertBySymbolInFirstArrivalOrder) {
    AppState s;
    // Even an empty Instruments event returns true.
    EXPECT_TRUE(s.apply_event(BE::Instruments{}));
    // "3" shares AAPL with "1" and replaces it in place at index 0; "n1" has no symbol. That
    // leaves AAPL, MSFT and the symbol-less entry, three in all.
    s.apply_event(BE::Instruments{{instrument("1", "AAPL", "first"), instrument("2", "MSFT"),
                                   instrument("3", "AAPL", "second"), instrument("n1", std::nullopt)}});
    ASSERT_EQ(s.instruments.size(), 3u);
    EXPECT_EQ(s.instruments[0].description, "second");
    EXPECT_EQ(s.instruments[0].id, "3");
    // "n2" replaces "n1" at index 2 and TSLA is appended, giving four entries.
    s.apply_event(BE::Instruments{{instrument("n2", std::nullopt), instrument("4", "TSLA")}});
    ASSERT_EQ(s.instruments.size(), 4u);
    EXPECT_EQ(s.instruments[2].id, "n2");  // absent symbols count as one symbol
    EXPECT_EQ(s.instruments[3].symbol, "TSLA");
    EXPECT_EQ(s.find_instrument_by_symbol("MSFT")->id, "2");
    // The id index follows replacements: "1" is gone, "3" took its place.
    EXPECT_EQ(s.find_instrument_by_id("1"), nullptr);
    EXPECT_EQ(s.find_instrument_by_id("3")->symbol, "AAPL");
    // Appends made directly are noticed.
    s.instruments.push_back(instrument("5", "DIRECT"));
    EXPECT_EQ(s.find_instrument_by_symbol("DIRECT")->id, "5");
    // "6" shares DIRECT with the pushed "5", so it replaces it; the size stays 5 and id lookup
    // moves to "6".
    s.apply_event(BE::Instruments{{instrument("6", "DIRECT")}});
    EXPECT_EQ(s.instruments.size(), 5u);
    EXPECT_EQ(s.find_instrument_by_id("6")->symbol, "DIRECT");
    // A copy carries a working index.
    AppState copy = s;
    // In the copy, "7" replaces MSFT at index 1 instead of appending, which shows the copied index
    // points into the copy's own list.
    copy.apply_event(BE::Instruments{{instrument("7", "MSFT")}});
    EXPECT_EQ(copy.instruments.size(), 5u);
    EXPECT_EQ(copy.find_instrument_by_symbol("MSFT")->id, "7");
}

TEST(AppStateApply, PricesMergePresentFields) {
    AppState s;
    EXPECT_TRUE(s.apply_event(BE::PriceUpdate{PriceQuote{"X", 1, 2, 3, 10, 100}}));
    // Bid, ask and timestamp are absent here, so they keep 1, 2 and 10; last moves from 3 to 4 and
    // volume from 100 to 200.
    EXPECT_TRUE(s.apply_event(BE::PriceUpdate{PriceQuote{"X", {}, {}, 4, {}, 200}}));
    const PriceQuote& q = s.prices.at("X");
    EXPECT_EQ(q.bid, 1.0);
    EXPECT_EQ(q.ask, 2.0);
    EXPECT_EQ(q.last, 4.0);
    EXPECT_EQ(q.timestamp, 10);
    EXPECT_EQ(q.volume, 200);
}

TEST(AppStateApply, ShortLocatesRejectionsAndSettings) {
    AppState s = with_current("A");
    // Destinations are stored but hidden from the snapshot, hence false.
    EXPECT_FALSE(s.apply_event(BE::ShortLocateDestinations{{"D1", "D2"}}));
    EXPECT_EQ(s.short_locate_destinations.size(), 2u);
    ShortLocateRequest r{"L1", "GME", 10, "D1", ShortLocateStatus::Pending, {}, ""};
    EXPECT_TRUE(s.apply_event(BE::ShortLocateUpdate{r}));
    r.status = ShortLocateStatus::Quoted;
    // The same id updates the request in place; the new id "L2" below is appended.
    EXPECT_TRUE(s.apply_event(BE::ShortLocateUpdate{r}));
    r.id = "L2";
    s.apply_event(BE::ShortLocateUpdate{r});
    ASSERT_EQ(s.short_locate_requests.size(), 2u);
    EXPECT_EQ(s.short_locate_requests[0].status, ShortLocateStatus::Quoted);
    // The list replaced or appended to directly: updates still land on their own id, once.
    s.short_locate_requests = {s.short_locate_requests[1]};
    s.short_locate_requests.push_back(ShortLocateRequest{"L3", "AMC", 5, "D1", ShortLocateStatus::Pending, {}, ""});
    for (const char* id : {"L3", "L2", "L1"}) {
        r.id = id;
        r.status = ShortLocateStatus::Accepted;
        s.apply_event(BE::ShortLocateUpdate{r});
    }
    ASSERT_EQ(s.short_locate_requests.size(), 3u);
    EXPECT_EQ(s.short_locate_requests[0].id, "L2");
    EXPECT_EQ(s.short_locate_requests[1].id, "L3");
    EXPECT_EQ(s.short_locate_requests[2].id, "L1");
    for (const auto& x : s.short_locate_requests) EXPECT_EQ(x.status, ShortLocateStatus::Accepted);

    Order by_id = order("C1", "AAPL", "FILLED");
    // The code no longer matches "code-C1", so this order can only be found by its orderId.
    by_id.orderCode = "other";
    // The indexes are 0 for "1" XYZ REJECTED, 1 for "2" XYZ WORKING, 2 for C1 FILLED and 3 for C2
    // ABC REJECTED.
    s.apply_event(BE::Orders{"A", {order("1", "XYZ", "REJECTED"), order("2", "XYZ", "WORKING"), by_id,
                                   order("C2", "ABC", "REJECTED")}});
    // With an empty code the match is by symbol; only the REJECTED XYZ order takes the reason, and
    // the WORKING one does not.
    EXPECT_TRUE(s.apply_event(BE::OrderRejection{"", "XYZ", "no shares"}));
    EXPECT_EQ(s.orders[0].rejectReason, "no shares");
    EXPECT_FALSE(s.orders[1].rejectReason);
    // By symbol alone, an order that already has its reason keeps it.
    EXPECT_FALSE(s.apply_event(BE::OrderRejection{"", "XYZ", "a later one"}));
    EXPECT_EQ(s.orders[0].rejectReason, "no shares");
    // A match by orderId works even on a FILLED order.
    EXPECT_TRUE(s.apply_event(BE::OrderRejection{"C1", "", "by id"}));
    EXPECT_EQ(s.orders[2].rejectReason, "by id");
    EXPECT_TRUE(s.apply_event(BE::OrderRejection{"code-C2", "", "by code"}));
    EXPECT_EQ(s.orders[3].rejectReason, "by code");
    // Neither code nor symbol matches, so nothing changes and false is returned.
    EXPECT_FALSE(s.apply_event(BE::OrderRejection{"nope", "NONE", "x"}));

    DefaultRoutesMap routes;
    routes["A"]["STOCK"] = "R1";
    // Routes and settings are stored but hidden from the snapshot, so both events return false.
    EXPECT_FALSE(s.apply_event(BE::DefaultRoutes{routes}));
    EXPECT_EQ(s.default_routes.at("A").at("STOCK"), "R1");
    UserSettingsMap settings{{"DEFAULT_ORDER_ROUTE_A STOCK", "R1"}};
    EXPECT_FALSE(s.apply_event(BE::UserSettings{settings}));
    EXPECT_TRUE(s.has_default_stock_route());
    const std::string before = s.to_json_text();
    // Depth, time-and-sale and heartbeat events return false and leave the snapshot text
    // unchanged.
    EXPECT_FALSE(s.apply_event(BE::Depth{"X", {LadderLevelWire{1, 2, {}}}, {}}));
    EXPECT_FALSE(s.apply_event(BE::TimeAndSale{"X", "", 1, 2, 3}));
    EXPECT_FALSE(s.apply_event(BE::Heartbeat{}));
    EXPECT_EQ(s.to_json_text(), before);
}

TEST(AppStateTrace, LinesAndTheirForms) {
    TraceCapture cap(true);
    AppState s;
    // Optionals trace as Some(...) or None, strings are quoted with inner quotes
    // backslash-escaped, and whole doubles print with ".0" (100 as 100.0).
    s.apply_event(BE::Accounts{{account("A"), account("B")}, account("A")});
    s.apply_event(BE::AccountMetrics{metrics_with_equity(100), "A"});
    // An unknown switch target gives two lines: the attempt and the not-found notice.
    s.apply_event(BE::AccountSwitched{"Z"});
    s.apply_event(BE::PriceUpdate{PriceQuote{"X", 1.5, {}, 100, {}, {}}});
    Instrument in = instrument("1", "Q\"S");
    // The trace keeps this map's insertion order, K before E, rather than sorting it.
    in.additionalFields = OrderedTextMap{{"K", "v"}, {"E", "x"}};
    s.apply_event(BE::Instruments{{in, instrument("2", std::nullopt)}});
    s.apply_event(BE::ShortLocateDestinations{{"D1", "D2"}});
    s.apply_event(BE::ShortLocateUpdate{ShortLocateRequest{"L", "S", 1, "D", ShortLocateStatus::Expired, {}, ""}});
    s.apply_event(BE::OrderRejection{"c", "s", "r"});
    s.apply_event(BE::UserSettings{{{"a", "b"}}});
    DefaultRoutesMap routes;
    routes["A"]["STOCK"] = "R";
    s.apply_event(BE::DefaultRoutes{routes});
    EXPECT_EQ(cap.lines,
              "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2\n"
              "[state] Account changed \xE2\x80\x94 metrics_cached=false\n"
              "[state] ACCOUNT_METRICS accountId=A current=Some(\"A\") matches=true\n"
              "[state] Metrics values: equity=Some(100.0) bp=None openPl=None dayRpl=None\n"
              "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=Z\n"
              "[state] ACCOUNT_SWITCHED: account Z not found in accounts list\n"
              "[state] PRICE_UPDATE symbol=X bid=Some(1.5) ask=None last=Some(100.0)\n"
              "[state] INSTRUMENT sym=Some(\"Q\\\"S\") additionalFields=Some({\"K\": \"v\", \"E\": \"x\"})\n"
              "[state] INSTRUMENT sym=None additionalFields=None\n"
              "[state] SHORT_LOCATE_DESTINATIONS: [\"D1\", \"D2\"]\n"
              "[state] SHORT_LOCATE_UPDATE: id=L symbol=S status=Expired\n"
              "[state] ORDER_REJECTION: code=c symbol=s reason=r\n"
              "[state] USER_SETTINGS: 1 keys\n"
              "[state] DEFAULT_ROUTES: {\"A\": {\"STOCK\": \"R\"}}\n");
}

// With tracing off nothing is written, and apply_event returns the same answers as with it on.
TEST(AppStateTrace, OffMeansSilentAndTheSameAnswers) {
    TraceCapture cap(false);
    AppState s;
    EXPECT_TRUE(s.apply_event(BE::Accounts{{account("A")}, account("A")}));
    EXPECT_TRUE(s.apply_event(BE::AccountSwitched{"A"}));
    EXPECT_TRUE(s.apply_event(BE::PriceUpdate{PriceQuote{"X", 1, {}, {}, {}, {}}}));
    EXPECT_EQ(cap.lines, "");
}
