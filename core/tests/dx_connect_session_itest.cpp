// A whole DXtrade session against the fake platform over TLS: the connect, the first state, the
// reader delivering what follows REST calls, account switching with and without a new stream.
#include <functional>

#include "core/src/debug_log.hpp"
#include "core/tests/dx_stream_fixture.hpp"

namespace dxstream {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The next event of type T that satisfies `pred`; others are skipped.
template <class T>
std::optional<T> wait_for(varnel::core::BrokerEventReceiver& rx, const std::function<bool(const T&)>& pred,
                          std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto e = next_event(rx, 200ms);
        if (!e) continue;
        if (auto* p = e->get_if<T>(); p && pred(*p)) return std::move(*p);
    }
    return std::nullopt;
}

AccountConfig account(std::optional<std::string> id, bool allow_live = false) {
    AccountConfig a;
    a.id = std::move(id);
    a.allow_live = allow_live;
    return a;
}

class DxConnectSession : public ::testing::Test {
protected:
    vt::FakeDxTrade fake;
    vt::FakeConnector& connector() { return fake.connector(); }
};

TEST_F(DxConnectSession, ConnectThenEveryPushReachesTheChannel) {
    ::testing::internal::CaptureStderr();
    auto conn = dx::dxtrade_connect(config_for(fake), account("ACC-1"), fast_connect());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(conn) << conn.error().display();

    // The first state.
    const AppState& s = conn->state;
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.status, "Connected");
    ASSERT_TRUE(s.current_account);
    EXPECT_EQ(s.current_account->id, "ACC-1");
    EXPECT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.instruments.size(), 2u);

    // The account stage: one switch request, no new stream since the account was already current.
    auto switches = fake.requests_to("/api/accounts/switch");
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].query_value("accountId"), "ACC-1");
    EXPECT_EQ(connector().upgrades(), 1u);
    EXPECT_THAT(err, HasSubstr("[connect] Account switch: target=ACC-1, current=Some(\"ACC-1\"), needs_new_ws=false\n"));
    EXPECT_THAT(err, HasSubstr("[connect] Pre-drain short locate: 2 destinations, 0 requests\n"));
    EXPECT_THAT(err, HasSubstr("[connect] Final short locate: 2 destinations, 0 requests\n"));
    EXPECT_THAT(err, Not(HasSubstr("before new WS")));

    // The default route: the routing map had one, the user settings did not. The fake reads it on its own thread.
    connector().wait_until([&] { return !connector().received_texts().empty(); }, std::chrono::seconds(5));
    EXPECT_THAT(connector().received_texts(),
                ::testing::ElementsAre(R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_ACC-1 STOCK":"ROUTE-A"}},"type":"SAVE_USER_SETTINGS"})"));
    EXPECT_EQ(connector().user_settings().at("DEFAULT_ORDER_ROUTE_ACC-1 STOCK"), "ROUTE-A");
    EXPECT_TRUE(fake.requests_to("/api/users/settings").empty());

    // Cookie names, never their values.
    EXPECT_THAT(err, HasSubstr("[connect] Final cookie keys: ["));
    EXPECT_THAT(err, HasSubstr("\"JSESSIONID\""));
    EXPECT_THAT(err, Not(HasSubstr(fake.session_id())));
    EXPECT_THAT(err, Not(HasSubstr(fake.options().password)));

    // The client.
    ASSERT_TRUE(conn->client);
    EXPECT_EQ(conn->broker.get(), conn->client.get());
    EXPECT_EQ(conn->client->order_route(), "ROUTE-A");
    EXPECT_EQ(conn->client->current_account(), "ACC-1");
    EXPECT_EQ(conn->client->tracking_id(), connector().tracking_ids().at(0));

    // The reader: what the platform pushed after the connect waited in the stream (the echo of the
    // settings), and what follows REST calls arrives as events.
    auto stream = conn->start_reader();
    auto settings = wait_for<BrokerEvent::UserSettings>(stream.events, [](const auto& e) {
        return e.settings.contains("DEFAULT_ORDER_ROUTE_ACC-1 STOCK");
    });
    ASSERT_TRUE(settings);

    auto placed = conn->broker->place_order("AAPL", "BUY", "LIMIT", 100, 187.5, std::nullopt, "DAY", std::nullopt, "1001");
    ASSERT_TRUE(placed) << placed.error().display();
    auto orders = wait_for<BrokerEvent::Orders>(stream.events, [](const auto& e) { return !e.orders.empty(); });
    ASSERT_TRUE(orders);
    EXPECT_EQ(orders->account_id, "ACC-1");
    ASSERT_EQ(orders->orders.size(), 1u);
    EXPECT_EQ(orders->orders[0].instrument, "AAPL");
    EXPECT_EQ(orders->orders[0].status, "WORKING");
    EXPECT_EQ(orders->orders[0].side, "BUY");
    // The order went out with the route and the account the connect settled on.
    auto sent = fake.requests_to("/api/orders/single");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_THAT(sent[0].body, HasSubstr(R"("accountId":"ACC-1","additionalParameters":{"DXBRO_ROUTING":"ROUTE-A"})"));

    const std::string chain = *orders->orders[0].orderChainId;
    ASSERT_TRUE(conn->broker->cancel_order("ACC-1", chain));
    auto cancelled = wait_for<BrokerEvent::Orders>(stream.events, [](const auto& e) {
        return !e.orders.empty() && e.orders[0].status == "CANCELED";
    });
    EXPECT_TRUE(cancelled);

    // Switching while connected: the platform's reaction arrives over the same stream.
    ASSERT_TRUE(conn->broker->switch_account("ACC-2"));
    EXPECT_EQ(conn->client->current_account(), "ACC-2");
    auto switched = wait_for<BrokerEvent::AccountSwitched>(stream.events, [](const auto&) { return true; });
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->account_id, "ACC-2");
    auto accounts = wait_for<BrokerEvent::Accounts>(stream.events, [](const auto&) { return true; });
    ASSERT_TRUE(accounts);
    ASSERT_TRUE(accounts->current);
    EXPECT_EQ(accounts->current->id, "ACC-2");

    // A refused switch is a failure and changes nothing.
    fake.script("POST", "/api/accounts/switch", vt::FakeReply::json(R"({"error":"FORBIDDEN"})", 403));
    ::testing::internal::CaptureStderr();
    auto refused = conn->broker->switch_account("ACC-1");
    const std::string refused_err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Http);
    EXPECT_THAT(refused.error().display(), HasSubstr("HTTP 403 from "));
    EXPECT_THAT(refused_err, HasSubstr("[auth] switch_account got 403 for account ACC-1: "));
    EXPECT_EQ(conn->client->current_account(), "ACC-2");

    // The session ends from our side: the reader closes the stream with a Close frame.
    { auto gone = std::move(stream.events); }
    stream.thread.join();
    EXPECT_TRUE(connector().wait_until([&] { return connector().received_closes() == 1; }, 2s));
}

TEST_F(DxConnectSession, ChangingAccountOpensANewStreamAndKeepsTheShortLocates) {
    connector().set_short_locate_orders({
        R"({"orderId":1,"accountId":"ACC-1","state":"PENDING","symbol":"GME","requestedQuantity":100})",
        R"({"orderId":2,"accountId":"ACC-1","state":"PENDING","symbol":"AMC","requestedQuantity":200})",
        R"({"orderId":3,"accountId":"ACC-1","state":"PENDING","symbol":"BB","requestedQuantity":300})",
    });
    // After the switch the platform's new stream brings its own destinations and no locates.
    fake.on_request([&](const vt::RecordedRequest& r) {
        if (r.path != "/api/accounts/switch") return;
        connector().set_short_locate_orders({});
        connector().set_short_locate_destinations({"LOCATE-C"});
    });
    varnel::core::set_debug_log("", true);
    ::testing::internal::CaptureStderr();
    auto conn = dx::dxtrade_connect(config_for(fake), account("ACC-2"), fast_connect());
    const std::string err = ::testing::internal::GetCapturedStderr();
    varnel::core::set_debug_log("", false);
    ASSERT_TRUE(conn) << conn.error().display();

    EXPECT_EQ(connector().upgrades(), 2u);
    EXPECT_GE(connector().received_closes(), 1u);  // the old stream was closed properly
    EXPECT_EQ(conn->state.current_account->id, "ACC-2");
    EXPECT_EQ(conn->state.short_locate_destinations, (std::vector<std::string>{"LOCATE-C"}));
    ASSERT_EQ(conn->state.short_locate_requests.size(), 3u);
    EXPECT_EQ(conn->state.short_locate_requests[0].symbol, "GME");
    EXPECT_EQ(conn->client->tracking_id(), connector().tracking_ids().at(1));
    EXPECT_EQ(conn->client->current_account(), "ACC-2");
    EXPECT_EQ(conn->client->order_route(), "ROUTE-B");

    EXPECT_THAT(err, HasSubstr("[connect] Account switch: target=ACC-2, current=Some(\"ACC-1\"), needs_new_ws=true\n"));
    EXPECT_THAT(err, HasSubstr("[connect] Saved 2 destinations and 3 locates before new WS\n"));
    EXPECT_THAT(err, HasSubstr("[connect] New WS handshake: 1 destinations, 0 requests\n"));
    EXPECT_THAT(err, HasSubstr("[connect] Merging 3 saved short locate requests from pre-switch WS\n"));
    EXPECT_THAT(err, Not(HasSubstr("saved short locate destinations")));
    EXPECT_THAT(err, HasSubstr("[connect] Final short locate: 1 destinations, 3 requests\n"));
    EXPECT_THAT(err, HasSubstr("[connect] default_stock_route=Some(\"ROUTE-B\") user_has_stock_route=false"));
    EXPECT_THAT(err, HasSubstr("[ws] Writing user settings: {\"body\":{\"settings\":{\"DEFAULT_ORDER_ROUTE_ACC-2 STOCK\":\"ROUTE-B\"}},\"type\":\"SAVE_USER_SETTINGS\"}"));

    // The settings message went over the new stream; the reader gets what follows on it.
    auto stream = conn->start_reader();
    auto settings = wait_for<BrokerEvent::UserSettings>(stream.events, [](const auto& e) {
        return e.settings.contains("DEFAULT_ORDER_ROUTE_ACC-2 STOCK");
    });
    EXPECT_TRUE(settings);
    { auto gone = std::move(stream.events); }
    stream.thread.join();
}

TEST_F(DxConnectSession, AStreamThatDiesAfterTheConnectEndsTheReaderAtOnce) {
    ConnectorScript s;
    s.steps = {ConnectorStep::pause(50ms), ConnectorStep::drop()};
    connector().script(s);
    auto conn = dx::dxtrade_connect(config_for(fake), account("ACC-1"), fast_connect());
    ASSERT_TRUE(conn) << conn.error().display();
    // The settings message could not go over the dead stream: the REST form went instead.
    EXPECT_EQ(fake.requests_to("/api/users/settings").size(), 1u);
    ::testing::internal::CaptureStderr();
    auto stream = conn->start_reader();
    bool ended = false;
    (void)drain(stream.events, 5s, &ended);
    stream.thread.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_THAT(err, HasSubstr("[ws] Stream error (closing): "));
}

}  // namespace
}  // namespace dxstream
