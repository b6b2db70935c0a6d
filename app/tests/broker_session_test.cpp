// The broker session through the real dispatcher: connect, the pump, the journal, the refresh,
// disconnect and the account switch, with a scripted broker, a fake stream and injected connects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/src/broker_session.hpp"
#include "app/src/dispatcher.hpp"
#include "app/src/runtime_access.hpp"
#include "app/src/shared_state.hpp"
#include "core/src/stderr_line.hpp"
#include "core/tests/support/config_env.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_broker.hpp"
#include "testing/src/fake_shell.hpp"
#include "testing/src/fake_stream.hpp"

namespace varnel::app {
namespace {

using namespace std::chrono_literals;
using testing::EmittedEvent;
using testing::FakeBroker;
using testing::FakeShell;
using testing::FakeStream;
using Op = FakeBroker::Op;

// Builds one order version, with the chain id made as "chain-" plus the order id so that two
// versions of the same id share a chain. Callers choose only the id, version and status.
// Instrument, side, type, quantity 10 and limit 187.25 are always the same.
core::Order order(std::string id, std::int64_t version, std::string status) {
    core::Order o;
    o.orderId = std::move(id);
    o.orderChainId = "chain-" + *o.orderId;
    o.version = version;
    o.instrument = "AAPL";
    o.side = "BUY";
    o.type = "LIMIT";
    o.status = std::move(status);
    o.quantity = 10.0;
    o.limitPrice = 187.25;
    return o;
}

// Builds a locate request with the given id. The connect state carries L1, and the pump test
// pushes L2 as a stream update, so the two stay apart.
core::ShortLocateRequest locate(std::string id) {
    core::ShortLocateRequest r;
    r.id = std::move(id);
    r.symbol = "GME";
    r.requestedQuantity = 100;
    r.destination = "LOC";
    r.createdAt = "2026-12-16T15:00:00Z";
    return r;
}

// The state each injected connect hands back. PAPER-1 comes first with its third field true and
// LIVE-1 with it false, and the current account is the paper one, which is why connection-status
// payloads name PAPER-1. The single locate and destination are what connect announces as
// short-locate-update and short-locate-destinations.
core::AppState connect_state() {
    core::AppState st;
    core::Account paper{"PAPER-1", {}, true, {}, {}, {}};
    core::Account live{"LIVE-1", {}, false, {}, {}, {}};
    st.accounts = {paper, live};
    st.current_account = paper;
    st.connected = true;
    st.status = "Connected";
    st.short_locate_requests = {locate("L1")};
    st.short_locate_destinations = {"LOC"};
    return st;
}

// Runs the real app through setup_app and a fake shell, with session hooks swapped so that
// connects, the tunnel, the API key and the config folder all come from this struct's fields. A
// test changes connect_error, api_key, tunnel_error, first or stream between calls to steer the
// next connect.
struct Session {
    testing_support::TempHome home;
    // The journal folder under the temporary config home. A test puts a plain file here so that
    // journal setup fails.
    std::filesystem::path dir = home.config_home() / "quorvane" / "varnel2";
    std::shared_ptr<FakeShell> shell = FakeShell::with_main_window();
    // Members are built in declaration order, so home exists before dir reads it, and shell exists
    // before the dispatcher and setup_app use it.
    shell::Dispatcher dispatcher = make_dispatcher(command_executor);
    std::shared_ptr<SharedState> state;
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>("ibkr");
    FakeStream stream;
    core::AppState first = connect_state();
    // When set, the injected connect fails with this error, but only after it has recorded the
    // config in connects.
    std::optional<core::CoreError> connect_error;
    std::optional<std::string> api_key;
    std::optional<std::string> tunnel_error;
    // Every config the connect hook was given, appended under mu, so the count shows how many
    // connects got past the earlier checks.
    std::vector<core::Config> connects;
    std::mutex mu;
    SessionHooks previous;

    // Default timings are {20ms, 5s, 2s}. The test for an earlier session's pump passes {10s, 1ms,
    // 1s}, where its comment says the pump waits long for its stream and disconnect gives up on it
    // at once.
    explicit Session(Varnel2Config cfg = Varnel2Config::defaults(), SessionTimings timings = {20ms, 5s, 2s}) {
        state = setup_app(shell, std::move(cfg));
        SessionHooks h = SessionHooks::defaults();
        // One hook serves both broker types, so a test that switches broker_type to Ibkr still
        // lands here. Each successful call returns the current first state, the shared broker and
        // a starter from the current stream, which is why tests replace stream before connecting
        // again.
        h.connect_dxtrade = h.connect_ibkr = [this](const core::Config& c) -> core::CoreResult<BrokerSession> {
            std::lock_guard lk(mu);
            connects.push_back(c);
            if (connect_error) return Err{*connect_error};
            return BrokerSession{first, broker, stream.starter()};
        };
        h.start_tunnel = [this](std::string, std::string key, std::string service, runtime::WatchReceiver<bool>)
            -> boost::asio::awaitable<Result<std::string, std::string>> {
            if (tunnel_error) co_return Err{*tunnel_error};
            co_return std::string("127.0.0.1:5555 ") + key + " " + service;
        };
        // Returns whatever api_key holds at call time. With nullopt the Ibkr tunnel path refuses
        // before it calls the tunnel or connect hooks.
        h.load_api_key = [this] { return api_key; };
        h.config_dir = [this]() -> std::optional<std::filesystem::path> { return dir; };
        h.timings = timings;
        // set_session_hooks hands back the hooks it replaced. They are kept so the destructor can
        // put them back.
        previous = set_session_hooks(std::move(h));
    }
    ~Session() {
        (void)call("disconnect_broker");
        set_session_hooks(std::move(previous));
    }

    std::string call(const std::string& command, const std::string& args = "{}") {
        auto fi = testing::make_invoke(command, args);
        dispatcher(shell, std::move(fi.invoke));
        auto a = fi.responder->wait(30s);
        EXPECT_TRUE(a.has_value()) << command;
        return a ? (a->ok ? "ok:" : "err:") + a->text : "<none>";
    }

    // Filters everything the shell recorded by event name. clear_records empties that record, so
    // counts after it start from zero.
    std::vector<EmittedEvent> events(const std::string& name) const {
        std::vector<EmittedEvent> out;
        for (auto& e : shell->emitted())
            if (e.event == name) out.push_back(e);
        return out;
    }
    // Waits until `n` events of the name were emitted (the pump emits from its own thread).
    bool wait_events(const std::string& name, std::size_t n) const { return shell->wait_events(name, n); }
    // Both read the shared cells once under their locks and do not wait for a change, so a test
    // checks them only after something it has waited for.
    bool connected() { return *state->broker_connected.lock_blocking(); }
    bool has_broker() { return state->broker.lock_blocking()->has_value(); }
};

TEST(Connect, PublishesTheSessionAnnouncesItRefreshesAndStartsThePump) {
    Session s;
    s.broker->answer_orders({order("1", 1, "WORKING")});
    // One successful connect answers with a null value and does several things before it answers:
    // it publishes the broker, announces itself, refreshes and starts the stream.
    EXPECT_EQ(s.call("connect_broker"), "ok:null");
    EXPECT_TRUE(s.connected());
    const auto status = s.events("connection-status");
    ASSERT_EQ(status.size(), 1u);
    // The status text is prefixed "dxTrade:" because the default config's broker type is DXtrade.
    // The Ibkr test sees "IBKR:" instead.
    EXPECT_EQ(status[0].payload_json, R"({"connected":true,"account":"PAPER-1","status":"dxTrade: Connected"})");
    EXPECT_EQ(s.events("short-locate-update").size(), 1u);
    EXPECT_EQ(s.events("short-locate-destinations").at(0).payload_json, R"(["LOC"])");
    // The connect's own state, then the refresh's (with the broker's order) to the main window.
    const auto updates = s.events("state-update");
    // Exactly two state updates arrive: the connect's own state, then the state after the refresh,
    // which by then holds the order the broker answered.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].target, std::optional<std::string>("main"));
    EXPECT_NE(updates[1].payload_json.find(R"("orderId":"1")"), std::string::npos);
    // The refresh asked for positions, orders and the history of the New York day, off the workers.
    const auto history = s.broker->calls(Op::request_order_history);
    ASSERT_EQ(history.size(), 1u);
    // The two history arguments are millisecond bounds. to must be later than from, and the span
    // may be at most 25 hours, the longest New York day across a clock change.
    const auto from = std::stoll(history[0].args[0]), to = std::stoll(history[0].args[1]);
    EXPECT_GT(to, from);
    EXPECT_LE(to - from, 25 * 3600 * 1000LL);
    // Every recorded broker call ran off the runtime workers, including positions, orders and
    // history.
    for (const auto& c : s.broker->calls()) EXPECT_FALSE(c.on_runtime_worker);
    ASSERT_TRUE(s.stream.wait_started());

    // A second connect is refused before the connect hook is reached, so connects still holds
    // exactly one config.
    EXPECT_EQ(s.call("connect_broker"), "err:Already connected");
    EXPECT_EQ(s.connects.size(), 1u);
}

TEST(Connect, AFailedConnectPublishesNothing) {
    Session s;
    s.connect_error = core::CoreError::login("bad password");
    // The error is "Connection failed: " followed by the core error's own text. The shell stays
    // silent and nothing is stored.
    EXPECT_EQ(s.call("connect_broker"), "err:Connection failed: login failed: bad password");
    EXPECT_TRUE(s.shell->emitted().empty());
    EXPECT_FALSE(s.has_broker());
    EXPECT_FALSE(s.state->trading_state.lock_blocking()->has_value());

    // A journal that cannot be set up: the new broker is told to disconnect, nothing is stored.
    s.connect_error.reset();
    // The parent folder is created and then a file is written where the journal folder should go,
    // so the journal's folder creation fails after the broker has already connected.
    std::filesystem::create_directories(s.dir.parent_path());
    testing_support::write_file(s.dir, "a file where the folder should be");
    const std::string answer = s.call("connect_broker");
    EXPECT_TRUE(answer.starts_with("err:Failed to start order logger: Failed to create DB directory: ")) << answer;
    EXPECT_TRUE(s.shell->emitted().empty());
    EXPECT_FALSE(s.has_broker());
    EXPECT_FALSE(s.connected());
    // The broker that had just connected gets exactly one disconnect, so no half-started session
    // is left behind.
    ASSERT_EQ(s.broker->calls(Op::disconnect).size(), 1u);
    EXPECT_FALSE(s.broker->calls(Op::disconnect)[0].on_runtime_worker);  // on the blocking pool
    // The stream's starter was dropped without being called, so the pump never started.
    EXPECT_TRUE(s.stream.receiver_gone());  // the starter was dropped uncalled
}

TEST(Connect, TheBrokerTunnelIsUsedForIbkrOnly) {
    Varnel2Config cfg = Varnel2Config::defaults();
    cfg.l2.broker_tunnel = true;
    {
        // The default broker type is DXtrade, which ignores broker_tunnel, so no API key is asked
        // for and no gateway address is set.
        Session s(cfg);  // DXtrade: no tunnel, no key needed
        EXPECT_EQ(s.call("connect_broker"), "ok:null");
        EXPECT_FALSE(s.connects.at(0).broker.gateway_address.has_value());
    }
    cfg.broker.broker_type = core::BrokerType::Ibkr;
    Session s(cfg);
    // With the tunnel on and no API key, the command is refused before either the tunnel hook or
    // the connect hook runs.
    EXPECT_EQ(s.call("connect_broker"), "err:API key required for broker tunnel");
    s.api_key = "k";
    s.tunnel_error = "no route";
    EXPECT_EQ(s.call("connect_broker"), "err:Broker tunnel failed: no route");
    // Both failures stopped before the connect hook, so no config was recorded.
    EXPECT_TRUE(s.connects.empty());
    s.tunnel_error.reset();
    s.connect_error = core::CoreError::config("gateway down");
    EXPECT_EQ(s.call("connect_broker"), "err:Connection failed: config error: gateway down");
    // After the tunnel came up but the connect failed, no tunnel shutdown sender is kept.
    EXPECT_FALSE(s.state->broker_tunnel_shutdown_tx.lock_blocking()->has_value());
    s.connect_error.reset();
    EXPECT_EQ(s.call("connect_broker"), "ok:null");
    // The tunnel's returned text becomes the gateway address handed to connect.
    EXPECT_EQ(s.connects.back().broker.gateway_address, std::optional<std::string>("127.0.0.1:5555 k ibkr"));
    EXPECT_EQ(s.events("connection-status").at(0).payload_json,
              R"({"connected":true,"account":"PAPER-1","status":"IBKR: Connected"})");
    // A successful tunnelled connect keeps the shutdown sender for a later disconnect.
    EXPECT_TRUE(s.state->broker_tunnel_shutdown_tx.lock_blocking()->has_value());
}

TEST(Pump, CarriesEventsIntoStateJournalAndMarketData) {
    Session s;
    ASSERT_EQ(s.call("connect_broker"), "ok:null");
    ASSERT_TRUE(s.stream.wait_started());
    *s.state->l2_symbol.lock_blocking() = "AAPL";
    s.shell->clear_records();

    core::PriceQuote q;
    q.symbol = "AAPL";
    q.volume = 1200;
    core::BrokerEvent::Depth ladder{"AAPL", {{10.5, 300, {{"NSDQ", 300}}}}, {{10.52, 100, {}}}};
    ASSERT_TRUE(s.stream.push(core::BrokerEvent::Orders{"PAPER-1", {order("7", 1, "WORKING"), order("7", 2, "FILLED")}}));
    ASSERT_TRUE(s.stream.push(core::BrokerEvent::PriceUpdate{q}));
    ASSERT_TRUE(s.stream.push(ladder));
    // The symbol compare is exact, so lowercase "aapl" produces no second depth-update. The
    // assertion below expects exactly one.
    ASSERT_TRUE(s.stream.push(core::BrokerEvent::Depth{"aapl", {}, {}}));  // another symbol: exact compare
    // 14:30:00.125 UTC on a January day is 09:30:00.125 in New York.
    ASSERT_TRUE(s.stream.push(core::BrokerEvent::TimeAndSale{"AAPL", "ARCA", 1768487400125, 10.5, 200.0}));
    ASSERT_TRUE(s.stream.push(core::BrokerEvent::ShortLocateUpdate{locate("L2")}));
    ASSERT_TRUE(s.stream.push(core::BrokerEvent::Heartbeat{}));
    ASSERT_TRUE(s.wait_events("short-locate-update", 1));
    // The locate's own state update may follow its locate event: wait for the third.
    ASSERT_TRUE(s.wait_events("state-update", 3)) << s.events("state-update").size() << " state updates";

    ASSERT_EQ(s.events("depth-update").size(), 1u);
    const auto depth = nlohmann::json::parse(s.events("depth-update")[0].payload_json);
    EXPECT_EQ(depth["best_bid"], 10.5);
    // total_volume comes from the earlier price quote's volume of 1200, not from the ladder.
    EXPECT_EQ(depth["total_volume"], 1200.0);
    EXPECT_EQ(depth["update_count"], 0);
    EXPECT_EQ(depth["bids"][0]["exchanges"], nlohmann::json::parse(R"([["NSDQ",300]])"));
    ASSERT_EQ(s.events("trade-update").size(), 1u);
    EXPECT_EQ(s.events("trade-update")[0].payload_json,
              R"({"time":"09:30:00.125","price":10.5,"size":200.0,"exchange":"ARCA"})");
    // A single print of 200 at 10.5 gives 10.5 × 200 / 200 = 10.5.
    EXPECT_EQ(*s.state->vwap.lock_blocking(), 10.5);
    // Orders, prices and the locate change the state; depth, prints and heartbeats do not.
    EXPECT_EQ(s.events("state-update").size(), 3u);

    // The journal holds both versions, newest first.
    std::string listed;
    // Polls get_session_orders because the journal can lag behind the pump. It stops once version
    // 1 appears beside version 2.
    EXPECT_TRUE(testing::eventually([&] {
        listed = s.call("get_session_orders");
        return listed.find(R"("version":1)") != std::string::npos;
    })) << listed;
    // substr(3) removes the "ok:" prefix that call adds before the JSON.
    const auto rows = nlohmann::json::parse(listed.substr(3));
    ASSERT_EQ(rows.size(), 2u) << listed;
    // Both rows carry order id 7, so this checks the id of the first row only.
    EXPECT_EQ(rows[0]["orderId"], "7");
}

TEST(Pump, StopsQuietlyOnDisconnectAndReportsAnUnexpectedEnd) {
    // Runs once with auto_reconnect off and once with it on. The two runs differ only in the
    // status text and in whether an auto-reconnect event is sent.
    for (bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect);
        Varnel2Config cfg = Varnel2Config::defaults();
        cfg.ui.auto_reconnect = reconnect;
        Session s(cfg);
        ASSERT_EQ(s.call("connect_broker"), "ok:null");
        ASSERT_TRUE(s.stream.wait_started());
        s.shell->clear_records();
        // Closing the stream from the broker side is an unexpected end, unlike disconnect_broker
        // below.
        s.stream.close();
        ASSERT_TRUE(s.wait_events("connection-status", 1));
        EXPECT_EQ(s.events("connection-status")[0].payload_json,
                  reconnect ? "{\"connected\":false,\"account\":null,\"status\":\"Disconnected \xE2\x80\x94 reconnecting...\"}"
                            : R"x({"connected":false,"account":null,"status":"Disconnected (server closed connection)"})x");
        if (reconnect) {
            ASSERT_TRUE(s.wait_events("auto-reconnect", 1));
            EXPECT_EQ(s.events("auto-reconnect")[0].payload_json, "{}");
        }
        EXPECT_EQ(s.events("auto-reconnect").size(), reconnect ? 1u : 0u);
        EXPECT_FALSE(s.has_broker());
        EXPECT_FALSE(s.connected());
        // The session is dropped but the last trading state stays for the window to show.
        EXPECT_TRUE(s.state->trading_state.lock_blocking()->has_value());  // the last state stays
    }

    Session s;
    ASSERT_EQ(s.call("connect_broker"), "ok:null");
    ASSERT_TRUE(s.stream.wait_started());
    s.shell->clear_records();
    // A user disconnect reports plain "Disconnected", closes the stream's receiver and disconnects
    // the broker once.
    EXPECT_EQ(s.call("disconnect_broker"), "ok:null");
    EXPECT_EQ(s.events("connection-status").at(0).payload_json,
              R"({"connected":false,"account":null,"status":"Disconnected"})");
    EXPECT_TRUE(s.stream.receiver_gone());
    EXPECT_EQ(s.broker->calls(Op::disconnect).size(), 1u);
    // An event after the stop is neither applied nor announced.
    EXPECT_FALSE(s.stream.push(core::BrokerEvent::Orders{"PAPER-1", {order("9", 1, "WORKING")}}));
    EXPECT_EQ(s.events("state-update").size(), 0u);
    EXPECT_EQ(s.events("connection-status").size(), 1u);
}

TEST(Pump, AFailureEndsTheSessionVisiblyAndTwoInARowStopTheReconnect) {
    Varnel2Config cfg = Varnel2Config::defaults();
    cfg.ui.auto_reconnect = true;
    Session s(cfg);
    const std::string reconnecting = "{\"connected\":false,\"account\":null,\"status\":\"Disconnected \xE2\x80\x94 reconnecting...\"}";
    // Each session's first order list makes the state emission throw inside the pump.
    auto failing_session = [&](std::size_t nth) {
        // Each session needs a fresh stream, because the connect hook takes its starter from
        // whatever stream holds at that moment.
        s.stream = FakeStream();
        ASSERT_EQ(s.call("connect_broker"), "ok:null") << nth;
        ASSERT_TRUE(s.stream.wait_started());
        // From here the next state-update emission throws, so the pushed order list fails inside
        // the pump.
        s.shell->throw_on_emit("state-update", "emit blew up");
        ASSERT_TRUE(s.stream.push(core::BrokerEvent::Orders{"PAPER-1", {order("7", 1, "WORKING")}}));
        // Each session adds two statuses, the connect's and the pump's, so after session n there
        // are 2×n.
        ASSERT_TRUE(s.wait_events("connection-status", 2 * nth)) << nth;  // connect's, then the pump's
        s.shell->clear_failures();
        EXPECT_FALSE(s.connected());
        EXPECT_FALSE(s.has_broker());
    };

    failing_session(1);
    EXPECT_EQ(s.events("connection-status").back().payload_json, reconnecting);
    ASSERT_TRUE(s.wait_events("auto-reconnect", 1));
    // The failed session no longer counts as connected, so the reconnect is accepted rather than
    // refused as already connected.
    failing_session(2);  // the interface's reconnect is not refused with "Already connected"
    EXPECT_EQ(s.events("connection-status").back().payload_json,
              R"x({"connected":false,"account":null,"status":"Disconnected (event processing failed twice in a row; auto-reconnect stopped)"})x");
    // The second failure in a row sends no auto-reconnect, so only the first one's event exists.
    EXPECT_EQ(s.events("auto-reconnect").size(), 1u);

    // A session whose pump ends otherwise starts the count again.
    s.stream = FakeStream();
    ASSERT_EQ(s.call("connect_broker"), "ok:null");
    ASSERT_TRUE(s.stream.wait_started());
    // A plain close is an end other than a failure. It resets the count and sends a second
    // auto-reconnect.
    s.stream.close();
    ASSERT_TRUE(s.wait_events("auto-reconnect", 2));
    EXPECT_EQ(s.events("connection-status").back().payload_json, reconnecting);
}

// Only failures with nothing healthy between them count as in a row: a session that applies an event,
// or a user disconnect, starts the count again.
TEST(Pump, AHealthySessionOrAUserDisconnectBetweenTwoFailuresKeepsTheReconnect) {
    const std::string reconnecting = "{\"connected\":false,\"account\":null,\"status\":\"Disconnected \xE2\x80\x94 reconnecting...\"}";
    for (bool user_disconnects : {false, true}) {
        SCOPED_TRACE(user_disconnects);
        Varnel2Config cfg = Varnel2Config::defaults();
        cfg.ui.auto_reconnect = true;
        Session s(cfg);
        auto connect = [&] {
            s.stream = FakeStream();
            ASSERT_EQ(s.call("connect_broker"), "ok:null");
            ASSERT_TRUE(s.stream.wait_started());
        };
        // The event's state emission throws inside the pump; the pump's report is the last status.
        auto fail = [&] {
            // Counts the statuses so far so that the wait below waits for this failure's report,
            // not an earlier one.
            const std::size_t before = s.events("connection-status").size();
            s.shell->throw_on_emit("state-update", "emit blew up");
            ASSERT_TRUE(s.stream.push(core::BrokerEvent::Orders{"PAPER-1", {order("7", 1, "WORKING")}}));
            ASSERT_TRUE(s.wait_events("connection-status", before + 1));
            s.shell->clear_failures();
            EXPECT_FALSE(s.connected());
        };
        connect();
        fail();
        ASSERT_TRUE(s.wait_events("auto-reconnect", 1));
        connect();
        // Either a user disconnect followed by a fresh connect, or a healthy event, comes between
        // the two failures. Both should reset the count.
        if (user_disconnects) {
            ASSERT_EQ(s.call("disconnect_broker"), "ok:null");
            connect();
        } else {
            // A healthy session: its event is applied and announced.
            const std::size_t states = s.events("state-update").size();
            ASSERT_TRUE(s.stream.push(core::BrokerEvent::Orders{"PAPER-1", {order("8", 1, "WORKING")}}));
            ASSERT_TRUE(s.wait_events("state-update", states + 1));
        }
        fail();
        EXPECT_EQ(s.events("connection-status").back().payload_json, reconnecting);
        // The count was reset, so this second failure still asks for a reconnect.
        EXPECT_TRUE(s.wait_events("auto-reconnect", 2));
    }
}

TEST(Pump, AnEarlierSessionsPumpNeverTouchesALaterSession) {
    // The pump of session A waits long for its stream; disconnect gives up on it at once.
    Session s(Varnel2Config::defaults(), SessionTimings{10s, 1ms, 1s});
    ASSERT_EQ(s.call("connect_broker"), "ok:null");
    ASSERT_TRUE(s.stream.wait_started());
    // The copy keeps reaching A's stream after s.stream is replaced for session B.
    FakeStream session_a = s.stream;
    ASSERT_EQ(s.call("disconnect_broker"), "ok:null");
    s.stream = FakeStream();
    ASSERT_EQ(s.call("connect_broker"), "ok:null");  // session B
    s.shell->clear_records();
    // A's stream now delivers an event and then ends: A's pump must neither apply nor report.
    (void)session_a.push(core::BrokerEvent::Orders{"PAPER-1", {order("A", 1, "WORKING")}});
    session_a.close();
    // Waits until A's pump has dropped its receiver, so any effect it could have had has already
    // happened.
    EXPECT_TRUE(testing::eventually([&] { return session_a.receiver_gone(); }));
    EXPECT_TRUE(s.connected());
    EXPECT_TRUE(s.has_broker());
    EXPECT_TRUE(s.events("connection-status").empty());
    EXPECT_TRUE(s.events("state-update").empty());
    // Session B's pump still works.
    ASSERT_TRUE(s.stream.wait_started());
    ASSERT_TRUE(s.stream.push(core::BrokerEvent::Orders{"PAPER-1", {order("B", 1, "WORKING")}}));
    ASSERT_TRUE(s.wait_events("state-update", 1));
}

TEST(Refresh, KeepsStreamOnlyListsAndFailedListsAndAnswersWithoutASession) {
    Session s;
    // Without a session, refresh answers with a null value and emits nothing. get_trading_state
    // reports null for the account and the state.
    EXPECT_EQ(s.call("refresh"), "ok:null");
    EXPECT_TRUE(s.shell->emitted().empty());
    EXPECT_EQ(s.call("get_trading_state"), R"(ok:{"account":null,"connected":false,"state":null})");

    s.first.positions = {core::Position{}};
    s.first.positions[0].symbol = "AAPL";
    s.first.positions[0].quantity = 5.0;
    // Positions fail and orders answer empty, so the refresh mixes a failed list with a successful
    // one.
    s.broker->fail(Op::get_positions, core::CoreError::http("down"));
    s.broker->answer_orders({});
    std::string err;
    // Captures standard error around the connect so the refresh's failure line can be checked.
    // Capture is turned off again at once.
    core::detail::set_stderr_capture_for_testing(&err);
    ASSERT_EQ(s.call("connect_broker"), "ok:null");
    core::detail::set_stderr_capture_for_testing(nullptr);
    EXPECT_NE(err.find("[refresh] get_positions failed: HTTP error: down\n"), std::string::npos) << err;
    auto st = nlohmann::json::parse(s.call("get_trading_state").substr(3));
    EXPECT_EQ(st["connected"], true);
    EXPECT_EQ(st["account"], "PAPER-1");
    // The failed positions list keeps the connect's one AAPL position.
    EXPECT_EQ(st["state"]["positions"].size(), 1u);  // a failed list stays as it was
    // The orders list that did answer replaces the old one, even though it is empty.
    EXPECT_EQ(st["state"]["orders"].size(), 0u);
}

TEST(SwitchAccount, GuardBrokerAndRefresh) {
    Session s;
    // Before any connect, even PAPER-1 is refused with the live-account message.
    EXPECT_EQ(s.call("switch_account", R"({"accountId":"PAPER-1"})"),
              "err:Blocked: PAPER-1 is a live account (enable Allow Live Accounts in config)");
    ASSERT_EQ(s.call("connect_broker"), "ok:null");
    s.shell->clear_records();
    // Ids are matched exactly: a different case and an unknown id are refused with the same
    // live-account message as LIVE-1.
    for (const char* id : {"LIVE-1", "paper-1", "NOPE"})
        EXPECT_EQ(s.call("switch_account", std::string(R"({"accountId":")") + id + "\"}"),
                  std::string("err:Blocked: ") + id + " is a live account (enable Allow Live Accounts in config)");
    EXPECT_EQ(s.call("switch_account", R"({"accountId":"PAPER-1"})"), "ok:null");
    EXPECT_EQ(s.events("connection-status").at(0).payload_json,
              R"({"connected":true,"account":"PAPER-1","status":"dxTrade: Connected"})");
    // The switch sends one connection status and one state update from its refresh.
    EXPECT_EQ(s.events("state-update").size(), 1u);
    s.broker->fail(Op::switch_account, core::CoreError::http("refused"));
    s.shell->clear_records();
    EXPECT_EQ(s.call("switch_account", R"({"accountId":"PAPER-1"})"), "err:Switch failed: HTTP error: refused");
    EXPECT_TRUE(s.shell->emitted().empty());
    // Two switch calls reached the broker, the success and the refusal. The blocked ids never
    // reached it.
    EXPECT_EQ(s.broker->calls(Op::switch_account).size(), 2u);
}

}  // namespace
}  // namespace varnel::app
