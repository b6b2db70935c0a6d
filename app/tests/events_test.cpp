// Golden JSON of every interface event payload and the name, target and text each emitting
// operation hands to the shell.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>


#include "app/src/events.hpp"
#include "app/tests/log_sink.hpp"
#include "core/src/error.hpp"
#include "core/src/model/app_state.hpp"
#include "testing/src/fake_shell.hpp"

namespace varnel::app {
namespace {

using testing::EmittedEvent;
using testing::FakeShell;

// Builds one aggregated depth level from a price, a total size and per-exchange size pairs. The
// golden text below shows each pair serialized as a two-element array such as ["NSDQ",200].
AggregatedLevel level(double price, std::int64_t size, std::vector<std::pair<std::string, std::int64_t>> ex) {
    return AggregatedLevel{price, size, std::move(ex)};
}

// A short locate in the Quoted state, with a quote of 400 shares at 0.02 per share, so a total
// cost of 8.0. It is reused as the golden locate payload, as an emitter input, and as the base for
// the non-UTF-8 symbol case.
core::ShortLocateRequest quoted_request() {
    core::ShortLocateRequest r;
    r.id = "L1";
    r.symbol = "GME";
    r.requestedQuantity = 500;
    r.destination = "LOCATE1";
    r.status = core::ShortLocateStatus::Quoted;
    r.quote = core::ShortLocateQuote{400, 0.02, 8.0, "2026-12-16T15:00:00Z"};
    r.createdAt = "2026-12-16T14:59:00Z";
    return r;
}

// Payloads whose text is fixed exactly.
TEST(EventPayloads, GoldenJson) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Every field is set, so the golden text fixes the name, order and number formatting of each
    // key. For example, 1200.0 and 3.0 keep their decimal point.
    DepthUpdatePayload full;
    full.bids = {level(10.5, 300, {{"NSDQ", 200}, {"ARCA", 100}})};
    full.asks = {level(10.52, 100, {})};
    full.spread = 0.02;
    full.best_bid = 10.5;
    full.best_ask = 10.52;
    full.update_count = 7;
    full.pressure = 3.0;
    full.pressure_z = -1.25;
    full.cum100 = 0.5;
    full.cum20 = 0.25;
    full.cum5 = 1.0;
    full.upticks = 2;
    full.downticks = 1;
    full.total_volume = 1200.0;
    full.vwap = 10.51;
    DepthUpdatePayload one_sided;  // an empty bid side: best bid and spread null, keys kept
    one_sided.asks = {level(10.52, 100, {})};
    one_sided.best_ask = 10.52;
    // A NaN pressure_z must come out as JSON null. The other fields left at their defaults show
    // those defaults in the golden text: pressure is 1.0, and the counts and sums are 0.
    one_sided.pressure_z = nan;

    // name labels a failure, text is what payload_text produced, and golden is the exact string it
    // must equal.
    struct Case {
        const char* name;
        std::string text;
        const char* golden;
    };
    // The two L2 status cases show the optional-key rules. symbol and protocol are written as null
    // when absent. level and error are left out entirely when absent, and appear only when set.
    const std::vector<Case> cases = {
        {"connected", payload_text(BrokerConnectionPayload{true, "ACC-1", "dxTrade: Connected"}),
         R"({"connected":true,"account":"ACC-1","status":"dxTrade: Connected"})"},
        {"disconnected", payload_text(BrokerConnectionPayload{false, std::nullopt, "Disconnected"}),
         R"({"connected":false,"account":null,"status":"Disconnected"})"},
        {"depth", payload_text(full),
         R"({"bids":[{"price":10.5,"total_size":300,"exchanges":[["NSDQ",200],["ARCA",100]]}],)"
         R"("asks":[{"price":10.52,"total_size":100,"exchanges":[]}],"spread":0.02,"best_bid":10.5,)"
         R"("best_ask":10.52,"update_count":7,"pressure":3.0,"pressure_z":-1.25,"cum100":0.5,"cum20":0.25,)"
         R"("cum5":1.0,"upticks":2,"downticks":1,"total_volume":1200.0,"vwap":10.51})"},
        {"depth one-sided", payload_text(one_sided),
         R"({"bids":[],"asks":[{"price":10.52,"total_size":100,"exchanges":[]}],"spread":null,"best_bid":null,)"
         R"("best_ask":10.52,"update_count":0,"pressure":1.0,"pressure_z":null,"cum100":0.0,"cum20":0.0,)"
         R"("cum5":0.0,"upticks":0,"downticks":0,"total_volume":0.0,"vwap":0.0})"},
        {"trade", payload_text(TradeUpdatePayload{"09:30:00.125", 5.25, 200.0, "ARCA"}),
         R"({"time":"09:30:00.125","price":5.25,"size":200.0,"exchange":"ARCA"})"},
        {"l2 with level", payload_text(L2ConnectionStatusPayload{true, "AAPL", "ws", "l2", {}}),
         R"({"connected":true,"symbol":"AAPL","protocol":"ws","level":"l2"})"},
        {"l2 without level",
         payload_text(L2ConnectionStatusPayload{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
         R"({"connected":false,"symbol":null,"protocol":null})"},
        {"l2 with an error",
         payload_text(L2ConnectionStatusPayload{true, "AAPL", "ws", "l2", "Reconnecting in 5s: \"refused\""}),
         R"({"connected":true,"symbol":"AAPL","protocol":"ws","level":"l2","error":"Reconnecting in 5s: \"refused\""})"},
        {"luld status", payload_text(LuldConnectionStatusPayload{}), R"({"connected":true})"},
        {"luld", payload_text(LuldUpdatePayload{"AAPL", 110.0, 90.5, std::nullopt}),
         R"({"symbol":"AAPL","limit_up":110.0,"limit_down":90.5,"indicator":null})"},
        {"company", payload_text(CompanyInfoData{"Apple Inc.", "Technology", "Computers \"Hardware\""}),
         R"({"long_name":"Apple Inc.","industry":"Technology","category":"Computers \"Hardware\""})"},
        {"locate", payload_text(quoted_request()),
         R"({"id":"L1","symbol":"GME","requestedQuantity":500,"destination":"LOCATE1","status":"QUOTED",)"
         R"("quote":{"availableQuantity":400,"ratePerShare":0.02,"totalCost":8.0,"expiresAt":"2026-12-16T15:00:00Z"},)"
         R"("createdAt":"2026-12-16T14:59:00Z"})"},
    };
    // The comparison is on raw text, not parsed JSON, so key order, escaping of the embedded
    // quotes and float formatting all count.
    for (const auto& c : cases) EXPECT_EQ(c.text, c.golden) << c.name;
}

// The trading snapshot goes out under a single "state" key, with its own to_json_text unchanged.
// The locate destinations, although set on the state, are not part of it.
TEST(EventPayloads, StateUpdateWrapsTheSnapshotWithoutDestinations) {
    core::AppState st;
    st.short_locate_destinations = {"LOCATE1"};
    st.connected = true;
    st.status = "Connected";
    const std::string text = payload_text(TradingStatePayload{st});
    EXPECT_EQ(text, R"({"state":)" + st.to_json_text() + "}");
    // ordered_json keeps keys in text order, so the list below checks the snapshot's key order as
    // well as its key set.
    const auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j["state"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"current_account", "accounts", "metrics", "positions", "orders",
                                              "instruments", "prices", "connected", "status",
                                              "short_locate_requests"}));
    // The destination value must not appear anywhere in the text, not just under its own key.
    EXPECT_EQ(text.find("LOCATE1"), std::string::npos);
}

// Each operation: the event name as given, its target, and the payload text.
TEST(EventEmitters, NameTargetAndText) {
    // The fake shell records every emission in call order, along with its event name, payload text
    // and window target.
    auto shell = FakeShell::with_main_window();
    auto& app = *shell;
    core::AppState st;
    // A raw JSON object passed to emit_json_event. nlohmann::json keeps object keys sorted, so the
    // expected text lists connected, level, protocol, symbol rather than the order written here.
    const auto in_place = nlohmann::json{{"symbol", "AAPL"}, {"level", nullptr}, {"connected", false},
                                         {"protocol", nullptr}};
    (void)emit_broker_connection(app, "connection-status", {false, std::nullopt, "Disconnected"});
    (void)emit_state_update(app, "state-update", kMainWindow, TradingStatePayload{st});
    (void)emit_depth_update(app, "depth-update", kMainWindow, DepthUpdatePayload{});
    (void)emit_trades_batch(app, "trades-batch", {{"", 1.5, 100.0, ""}, {"t", 2.0, 1.0, "X"}});
    (void)emit_trade_update(app, "trade-update", kMainWindow, {"t", 2.0, 1.0, "X"});
    (void)emit_short_locate_update(app, "short-locate-update", quoted_request());
    (void)emit_short_locate_destinations(app, "short-locate-destinations", {});
    (void)emit_short_locate_destinations(app, "short-locate-destinations", {"A", "B"});
    (void)emit_l2_connection_status(app, "l2-connection-status", {true, "AAPL", "quic", "l1", {}});
    (void)emit_luld(app, "luld-connection-status", {});
    (void)emit_luld_update(app, "luld-update", {"AAPL", 1.0, 0.5, std::nullopt});
    (void)emit_company_info(app, "company-info", {"A", "B", "C"});
    (void)emit_text_event(app, "depth-status", "Maximum depth is 30 levels");
    (void)emit_json_event(app, "auto-reconnect", nlohmann::json::object());
    (void)emit_json_event(app, "depth-toggle", nlohmann::json{{"level", "l1"}});
    (void)emit_json_event(app, "l2-connection-status", in_place);
    (void)emit_unit_event(app, "hotkeys-updated");

    // An emission with no window target is recorded as nullopt. One sent to kMainWindow is
    // recorded as "main".
    const std::optional<std::string> all;
    const std::optional<std::string> main{"main"};
    // The entries match the emission calls one for one, in order. trades-batch is expected on
    // "main" even though its emitter takes no target. A text event carries a JSON-quoted string,
    // an empty object stays "{}", and a unit event carries "null".
    const std::vector<EmittedEvent> want = {
        {"connection-status", R"({"connected":false,"account":null,"status":"Disconnected"})", all},
        {"state-update", R"({"state":)" + st.to_json_text() + "}", main},
        {"depth-update", payload_text(DepthUpdatePayload{}), main},
        {"trades-batch",
         R"([{"time":"","price":1.5,"size":100.0,"exchange":""},{"time":"t","price":2.0,"size":1.0,"exchange":"X"}])",
         main},
        {"trade-update", R"({"time":"t","price":2.0,"size":1.0,"exchange":"X"})", main},
        {"short-locate-update", payload_text(quoted_request()), all},
        {"short-locate-destinations", "[]", all},
        {"short-locate-destinations", R"(["A","B"])", all},
        {"l2-connection-status", R"({"connected":true,"symbol":"AAPL","protocol":"quic","level":"l1"})", all},
        {"luld-connection-status", R"({"connected":true})", all},
        {"luld-update", R"({"symbol":"AAPL","limit_up":1.0,"limit_down":0.5,"indicator":null})", all},
        {"company-info", R"({"long_name":"A","industry":"B","category":"C"})", all},
        {"depth-status", R"("Maximum depth is 30 levels")", all},
        {"auto-reconnect", "{}", all},
        {"depth-toggle", R"({"level":"l1"})", all},
        {"l2-connection-status", R"({"connected":false,"level":null,"protocol":null,"symbol":"AAPL"})", all},
        {"hotkeys-updated", "null", all},
    };
    const auto got = shell->emitted();
    // The sizes are checked first, so the indexed loop never reads past either vector.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].event, want[i].event) << i;
        EXPECT_EQ(got[i].payload_json, want[i].payload_json) << want[i].event;
        EXPECT_EQ(got[i].target, want[i].target) << want[i].event;
    }
}

// r is U+FFFD in UTF-8. The cases show the rule: a truncated but otherwise valid prefix becomes
// one replacement, as with E2 82. Bytes that can never begin a valid sequence are replaced one for
// one, so the overlong C0 AF gives two, the surrogate ED A0 80 three, and F4 90 80 80 four.
TEST(EventEmitters, BytesThatAreNotUtf8GoOutAsReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // well-formed stays
        {"CAF\xC9", "CAF" + r},                                             // one Latin-1 byte
        {"\xC9\"}", r + "\"}"},                                             // the quote after it stays
        {"\xE2\x82", r},                                                     // a cut sequence: one
        {"\xE2\x82" "A", r + "A"},
        {"\xF0\x9F\x98", r},
        {"\x80\xBF", r + r},                                                 // stray continuations
        {"\xC0\xAF", r + r},                                                 // overlong
        {"\xED\xA0\x80", r + r + r},                                         // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},                                 // above U+10FFFF
        {"\xFF", r},
    };
    for (const auto& c : cases) EXPECT_EQ(core::replace_invalid_utf8(c.in), c.out) << c.in;

    // Captures the named logger's messages so the warnings raised by the emissions below can be
    // compared at the end.
    test::LogSink sink("varnel2::trading_cmds", 8, spdlog::level::debug);

    // A Latin-1 byte in a locate's symbol and in an order's reject text hides neither event.
    auto shell = FakeShell::with_main_window();
    core::ShortLocateRequest latin = quoted_request();
    latin.symbol = "CAF\xC9";
    core::AppState st;
    core::Order o;
    o.orderId = "7";
    // The text mixes an already valid U+FFFD (EF BF BD, kept unchanged) with three lone Latin-1 E9
    // bytes. The expected text "Pr"+r+"x r"+r+"fus"+r shows that only the invalid bytes are
    // replaced.
    o.rejectReason = "Pr\xEF\xBF\xBDx r\xE9" "fus\xE9";
    st.orders = {o};
    (void)emit_short_locate_update(*shell, "short-locate-update", latin);
    (void)emit_written_to(*shell, kMainWindow, "state-update", payload_text(TradingStatePayload{st}));
    (void)emit_text_event(*shell, "depth-status", "fine");
    const auto got = shell->emitted();
    // All three events are emitted; a repaired payload is sent, not dropped.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(got[0].payload_json)["symbol"], "CAF" + r);
    EXPECT_EQ(nlohmann::json::parse(got[1].payload_json)["state"]["orders"][0]["rejectReason"],
              "Pr" + r + "x r" + r + "fus" + r);
    EXPECT_EQ(got[1].target, std::optional<std::string>("main"));
    // Only the two events whose text needed repair log a warning, one each, naming the event. The
    // valid "fine" text logs nothing.
    std::vector<std::string> lines;
    for (const auto& m : sink->last_raw()) lines.emplace_back(m.payload.data(), m.payload.size());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Event short-locate-update carried bytes that are not UTF-8; sent with U+FFFD in their place",
                         "Event state-update carried bytes that are not UTF-8; sent with U+FFFD in their place"}));
}

TEST(EventEmitters, AFailedEmissionIsReturnedNotThrown) {
    auto shell = FakeShell::with_main_window();
    // Makes every emit on the fake shell fail with this message. The emitters must then report
    // false through their return value rather than throw, even for an empty batch.
    shell->fail("emit", "window gone");
    EXPECT_FALSE(emit_unit_event(*shell, "hotkeys-updated"));
    EXPECT_FALSE(emit_trades_batch(*shell, "trades-batch", {}));
}

}  // namespace
}  // namespace varnel::app
