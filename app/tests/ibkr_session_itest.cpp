// An IBKR session through connect_broker against the fake TWS/Gateway, with the real IBKR connect:
// a placed order comes back in "state-update", a cancel answers what TWS said, disconnect ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/src/broker_session.hpp"
#include "app/src/dispatcher.hpp"
#include "app/src/runtime_access.hpp"
#include "app/src/shared_state.hpp"
#include "core/src/ibkr/reads.hpp"
#include "core/tests/support/config_env.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_shell.hpp"
#include "testing/src/fake_tws/fake_tws.hpp"

namespace varnel::app {
namespace {

using namespace std::chrono_literals;
namespace vt = varnel::testing;

struct Gateway {
    testing_support::TempHome home;
    vt::FakeTws tws;
    std::shared_ptr<vt::FakeOrders> desk;
    std::shared_ptr<vt::FakeShell> shell = vt::FakeShell::with_main_window();
    shell::Dispatcher dispatcher = make_dispatcher(command_executor);
    std::shared_ptr<SharedState> state;
    SessionHooks previous;

    Gateway() {
        core::set_ibkr_line_sink([](std::string_view) {});
        vt::install_broker(tws, {});
        desk = vt::install_orders(tws);
        Varnel2Config cfg = Varnel2Config::defaults();
        cfg.broker.broker_type = core::BrokerType::Ibkr;
        cfg.broker.gateway_address = tws.address();
        cfg.broker.client_id = 40;
        cfg.account.id = "DU1234567";
        state = setup_app(shell, std::move(cfg));
        SessionHooks h = SessionHooks::defaults();  // the real IBKR connect
        h.timings = {50ms, 5s, 2s};
        previous = set_session_hooks(std::move(h));
    }
    ~Gateway() {
        (void)call("disconnect_broker");
        set_session_hooks(std::move(previous));
        core::set_ibkr_line_sink(nullptr);
    }

    std::string call(const std::string& command, const std::string& args = "{}") {
        auto fi = vt::make_invoke(command, args);
        dispatcher(shell, std::move(fi.invoke));
        auto a = fi.responder->wait(30s);
        EXPECT_TRUE(a.has_value()) << command;
        return a ? (a->ok ? "ok:" : "err:") + a->text : "<none>";
    }
    bool state_has(const std::string& needle) const {
        return varnel::testing::eventually([&] {
            for (auto& e : shell->emitted())
                if (e.event == "state-update" && e.payload_json.find(needle) != std::string::npos) return true;
            return false;
        });
    }
};

TEST(IbkrSessionEndToEnd, PlaceCancelAndDisconnect) {
    Gateway g;
    ASSERT_EQ(g.call("connect_broker"), "ok:null");
    const std::string placed =
        g.call("place_order", R"({"symbol":"XYZ","side":"BUY","orderType":"LIMIT","quantity":5,"price":9.5,"tif":"DAY"})");
    ASSERT_EQ(placed, "ok:\"Order 1 submitted\"");
    EXPECT_TRUE(g.state_has(R"("orderChainId":"1")"));
    EXPECT_TRUE(g.state_has(R"("status":"WORKING")"));

    EXPECT_EQ(g.call("cancel_order", R"({"orderChainId":"1"})"), "ok:\"Order 1 cancelled\"");
    EXPECT_TRUE(g.state_has(R"("status":"CANCELLED")"));
    // A second cancel is refused by TWS, and says so. TWS's 202 for the first cancel follows the status
    // that answered it; until the client has read past it, a new cancel of the same order would take it
    // for its own answer. Frames are read in order, so an order placed now and seen in the state means
    // the 202 is behind us.
    ASSERT_EQ(g.call("place_order", R"({"symbol":"XYZ","side":"BUY","orderType":"LIMIT","quantity":1,"price":9,"tif":"DAY"})"),
              "ok:\"Order 2 submitted\"");
    EXPECT_TRUE(g.state_has(R"("orderChainId":"2")"));
    const std::string again = g.call("cancel_order", R"({"orderChainId":"1"})");
    EXPECT_TRUE(again.starts_with("err:config error: Failed to cancel order: TWS error 161")) << again;

    EXPECT_EQ(g.call("disconnect_broker"), "ok:null");
    EXPECT_TRUE(g.tws.wait_ended(1));
}

}  // namespace
}  // namespace varnel::app
