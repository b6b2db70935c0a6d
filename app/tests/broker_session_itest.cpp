// A whole session against the fake DXtrade platform over TLS, in a private configuration folder:
// connect, an order placed and pushed back, its journal row, the session's orders, disconnect; and a
// platform that drops the stream, with automatic reconnection on and off.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "app/src/broker_session.hpp"
#include "app/src/dispatcher.hpp"
#include "app/src/order_journal.hpp"
#include "app/src/runtime_access.hpp"
#include "app/src/shared_state.hpp"
#include "core/tests/dx_stream_fixture.hpp"
#include "core/tests/support/config_env.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_shell.hpp"

namespace varnel::app {
namespace {

using namespace std::chrono_literals;
namespace vt = varnel::testing;

// Builds a fresh app for each test against a fake DXtrade platform in a temporary home. Members
// are destroyed in reverse order, so the destructor body still runs while the fake and the shell
// are alive.
struct Platform {
    testing_support::TempHome home;
    vt::FakeDxTrade fake;
    std::shared_ptr<vt::FakeShell> shell = vt::FakeShell::with_main_window();
    shell::Dispatcher dispatcher = make_dispatcher(command_executor);
    std::shared_ptr<SharedState> state;
    // The hooks in force before this fixture, put back on destruction so that other tests see them
    // again.
    SessionHooks previous;

    explicit Platform(bool auto_reconnect = false) {
        Varnel2Config cfg = Varnel2Config::defaults();
        cfg.broker = dxstream::config_for(fake);
        cfg.account.id = "ACC-1";
        cfg.ui.auto_reconnect = auto_reconnect;
        // setup_app gets the fake shell and a configuration that points at the fake, with account
        // ACC-1.
        state = setup_app(shell, std::move(cfg));
        // The fake offers one locate destination, which the connect test expects to see pushed as
        // an event.
        fake.connector().set_short_locate_destinations({"LOCATE-A"});
        SessionHooks h = SessionHooks::defaults();
        // Connects with the fast-connect options and repackages the connection's state, broker and
        // reader starter as a session.
        h.connect_dxtrade = [](const core::Config& c) -> core::CoreResult<BrokerSession> {
            auto conn = core::dxtrade::dxtrade_connect(c.broker, c.account, dxstream::fast_connect());
            if (!conn) return Err{std::move(conn).error()};
            return BrokerSession{std::move(conn->state), std::move(conn->broker), std::move(conn->start_reader)};
        };
        h.timings = {50ms, 5s, 2s};
        previous = set_session_hooks(std::move(h));
    }
    // Disconnects, waits up to 10 s for the fake to see every connection closed, then restores the
    // previous hooks.
    ~Platform() {
        (void)call("disconnect_broker");
        // The reader thread ends on its own once it finds the pump gone; it is not left running
        // past the test (the fake going away under it would end it mid-read).
        (void)fake.connector().wait_until([&] { return fake.connector().open_connections() == 0; }, 10s);
        set_session_hooks(std::move(previous));
    }

    std::string call(const std::string& command, const std::string& args = "{}") {
        auto fi = vt::make_invoke(command, args);
        dispatcher(shell, std::move(fi.invoke));
        auto a = fi.responder->wait(30s);
        EXPECT_TRUE(a.has_value()) << command;
        return a ? (a->ok ? "ok:" : "err:") + a->text : "<none>";
    }
    std::vector<vt::EmittedEvent> events(const std::string& name) const {
        std::vector<vt::EmittedEvent> out;
        for (auto& e : shell->emitted())
            if (e.event == name) out.push_back(e);
        return out;
    }
    template <class Pred>
    bool eventually(Pred pred) const {
        return vt::eventually(pred);
    }
};

TEST(BrokerSessionEndToEnd, ConnectOrderJournalAndDisconnect) {
    Platform p;
    ASSERT_EQ(p.call("connect_broker"), "ok:null");
    ASSERT_EQ(p.events("connection-status").size(), 1u);
    EXPECT_EQ(p.events("connection-status")[0].payload_json,
              R"({"connected":true,"account":"ACC-1","status":"dxTrade: Connected"})");
    EXPECT_GE(p.events("state-update").size(), 2u);  // the connect's state and the refresh's
    // The destinations event arrives after the connect answer, so the test polls for it.
    ASSERT_TRUE(p.eventually([&] { return !p.events("short-locate-destinations").empty(); }));
    EXPECT_EQ(p.events("short-locate-destinations")[0].payload_json, R"(["LOCATE-A"])");

    // Cleared so that the searches below see only events that follow the order.
    p.shell->clear_records();
    const std::string placed = p.call(
        "place_order",
        R"({"symbol":"AAPL","side":"BUY","orderType":"LIMIT","quantity":5,"price":187.25,"tif":"DAY"})");
    ASSERT_TRUE(placed.starts_with("ok:")) << placed;
    // The platform pushes the order back; the pump puts it in the state and the journal.
    ASSERT_TRUE(p.eventually([&] {
        for (const auto& e : p.events("state-update"))
            if (e.payload_json.find(R"("instrument":"AAPL")") != std::string::npos) return true;
        return false;
    }));
    std::string listed;
    // The journal row appears asynchronously, so the listing is requested again until it names
    // AAPL.
    ASSERT_TRUE(p.eventually([&] {
        listed = p.call("get_session_orders");
        return listed.find("AAPL") != std::string::npos;
    })) << listed;
    // substr(3) strips the "ok:" prefix before the JSON array is parsed.
    const auto rows = nlohmann::json::parse(listed.substr(3));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "WORKING");

    p.shell->clear_records();
    EXPECT_EQ(p.call("disconnect_broker"), "ok:null");
    EXPECT_EQ(p.events("connection-status").at(0).payload_json,
              R"({"connected":false,"account":null,"status":"Disconnected"})");
    // Disconnect leaves no stream task, and the journal writers must finish within 5 s.
    EXPECT_FALSE(p.state->stream_task.lock_blocking()->has_value());
    EXPECT_TRUE(wait_for_journal_writers(5s));
    EXPECT_TRUE(p.fake.connector().wait_until([&] { return p.fake.connector().open_connections() == 0; }, 10s));
}

TEST(BrokerSessionEndToEnd, ADroppedStreamIsReported) {
    // Each pass builds its own Platform, so events and hooks never carry over between the two
    // settings.
    for (bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect);
        Platform p(reconnect);
        vt::ConnectorScript drop;
        // The fake's script pauses 100 ms, then drops the connection.
        drop.steps = {vt::ConnectorStep::pause(100ms), vt::ConnectorStep::drop()};
        p.fake.connector().script(drop);
        ASSERT_EQ(p.call("connect_broker"), "ok:null");
        // The first status is the connect's, and the second is the one that reports the drop.
        ASSERT_TRUE(p.eventually([&] { return p.events("connection-status").size() >= 2; }));
        const std::string status = p.events("connection-status")[1].payload_json;
        EXPECT_EQ(status, reconnect
                              ? "{\"connected\":false,\"account\":null,\"status\":\"Disconnected \xE2\x80\x94 reconnecting...\"}"
                              : R"x({"connected":false,"account":null,"status":"Disconnected (server closed connection)"})x");
        // With reconnect on, the test waits for exactly one auto-reconnect event. With it off, the
        // count is checked at once to be zero.
        if (reconnect) {
            ASSERT_TRUE(p.eventually([&] { return p.events("auto-reconnect").size() == 1; }));
        }
        EXPECT_EQ(p.events("auto-reconnect").size(), reconnect ? 1u : 0u);
        // After the drop the broker slot is empty, and connect_broker then succeeds again.
        EXPECT_FALSE(p.state->broker.lock_blocking()->has_value());
        // The interface's reconnect works.
        EXPECT_EQ(p.call("connect_broker"), "ok:null");
    }
}

}  // namespace
}  // namespace varnel::app
