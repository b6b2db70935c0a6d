// The stages of the connect one by one: the live-account guard (on the account orders will carry),
// a refused account switch, the default stock route with its REST fallback, and connects that fail.
#include "core/src/debug_log.hpp"
#include "core/tests/dx_stream_fixture.hpp"

namespace dxstream {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Builds an AccountConfig from an optional id. allow_live defaults to false, so a test gets the
// refusing guard unless it passes true.
AccountConfig account(std::optional<std::string> id, bool allow_live = false) {
    AccountConfig a;
    a.id = std::move(id);
    a.allow_live = allow_live;
    return a;
}

// Each test gets its own FakeDxTrade. Tests script its connector and REST replies first, then call
// connect().
class DxConnectStages : public ::testing::Test {
protected:
    vt::FakeDxTrade fake;
    vt::FakeConnector& connector() { return fake.connector(); }

    // Stderr capture is started and ended around the single dxtrade_connect call, so log lines can
    // be checked. The captured text goes to err only when a pointer is passed; otherwise it is
    // dropped.
    varnel::core::CoreResult<dx::DxTradeConnection> connect(AccountConfig a, std::string* err = nullptr) {
        ::testing::internal::CaptureStderr();
        auto r = dx::dxtrade_connect(config_for(fake), a, fast_connect());
        std::string text = ::testing::internal::GetCapturedStderr();
        if (err) *err = std::move(text);
        return r;
    }
};

// Runs the guard on an AppState built by hand, so no fake server is involved.
TEST(DxGuard, ChecksTheAccountOrdersWillCarry) {
    AppState s;
    varnel::core::Account paper, live, odd;
    paper.id = "PAPER";
    paper.paperMoney = true;
    live.id = "LIVE";
    live.paperMoney = false;
    odd.id = "ODD";
    s.accounts = {paper, live, odd};
    // The platform's current account is the paper one, so the cases below show that the guard
    // judges the order account, not the current one.
    s.current_account = s.accounts[0];
    // Each case gives the account orders would carry, whether the guard passes, and the display
    // text expected when it refuses.
    struct Case {
        std::optional<std::string> order_account;
        bool passes;
        std::string display;
    };
    // ODD is listed but has no paperMoney, so it reports None. GHOST is not listed at all and also
    // reports None. An absent id is shown as "unknown".
    const std::vector<Case> cases = {
        {"PAPER", true, ""},
        // The platform shows a paper account, but orders would go to the live one: refused.
        {"LIVE", false, "live account guard: account LIVE is not a paper account (paperMoney=Some(false)). Set allow_live = true to trade on live accounts."},
        {"ODD", false, "live account guard: account ODD is not a paper account (paperMoney=None). Set allow_live = true to trade on live accounts."},
        {"GHOST", false, "live account guard: account GHOST is not a paper account (paperMoney=None). Set allow_live = true to trade on live accounts."},
        {std::nullopt, false, "live account guard: account unknown is not a paper account (paperMoney=None). Set allow_live = true to trade on live accounts."},
    };
    for (const auto& c : cases) {
        auto r = dx::live_account_guard(s, c.order_account);
        // An absent order account is labelled "none" in the failure message only.
        EXPECT_EQ(static_cast<bool>(r), c.passes) << c.order_account.value_or("none");
        if (!r) {
            EXPECT_EQ(r.error().kind(), CoreError::Kind::LiveAccountGuard);
            EXPECT_EQ(r.error().display(), c.display);
        }
    }
    // The account orders carry: the configured one first, else the platform's current one.
    EXPECT_EQ(dx::order_account(s, account("LIVE")), "LIVE");
    // With no configured id, order_account falls back to s.current_account, which is PAPER here.
    EXPECT_EQ(dx::order_account(s, account(std::nullopt)), "PAPER");
}

TEST_F(DxConnectStages, LiveAccountsAreRefusedUnlessAllowed) {
    // ACC-1 is paper and current. LIVE-1 has paperMoney false. NOPM has no paperMoney value.
    connector().set_accounts({{"ACC-1", true}, {"LIVE-1", false}, {"NOPM", std::nullopt}}, "ACC-1");
    struct Case {
        std::string id;
        std::string paper;
    };
    // Each case pairs an account with the paperMoney text its refusal must show: false prints as
    // Some(false), and an unset value as None.
    for (const Case& c : {Case{"LIVE-1", "Some(false)"}, Case{"NOPM", "None"}}) {
        // The accounts and the current ACC-1 are set again before every connect, so each attempt
        // starts from the same fake state.
        connector().set_accounts({{"ACC-1", true}, {"LIVE-1", false}, {"NOPM", std::nullopt}}, "ACC-1");
        auto refused = connect(account(c.id));
        ASSERT_FALSE(refused) << c.id;
        EXPECT_EQ(refused.error().kind(), CoreError::Kind::LiveAccountGuard) << c.id;
        EXPECT_EQ(refused.error().display(), "live account guard: account " + c.id +
                                                 " is not a paper account (paperMoney=" + c.paper +
                                                 "). Set allow_live = true to trade on live accounts.");
        connector().set_accounts({{"ACC-1", true}, {"LIVE-1", false}, {"NOPM", std::nullopt}}, "ACC-1");
        // The same account with allow_live true connects, and both the state and the client end up
        // on it.
        auto allowed = connect(account(c.id, true));
        // The streamed message is only evaluated when the assertion fails, so error() is read only
        // on a failed connect.
        ASSERT_TRUE(allowed) << c.id << ": " << allowed.error().display();
        EXPECT_EQ(allowed->state.current_account->id, c.id);
        EXPECT_EQ(allowed->client->current_account(), c.id);
    }
}

TEST_F(DxConnectStages, TheGuardCannotBeBypassedByAPlatformThatStaysOnAPaperAccount) {
    // The platform acknowledges the switch but keeps its paper account current; orders would still
    // carry the configured live account.
    connector().set_follow_switches(false);
    // The guard still refuses. The error carries the configured LIVE-1 and its paperMoney false,
    // not the paper account the platform kept.
    auto refused = connect(account("LIVE-1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::LiveAccountGuard);
    EXPECT_EQ(refused.error().message(), "LIVE-1");
    EXPECT_EQ(refused.error().paper_money(), std::optional<bool>(false));
}

TEST_F(DxConnectStages, ARefusedSwitchFailsTheConnect) {
    // The account-switch POST is answered with 403, so the switch to ACC-2 is refused.
    fake.script("POST", "/api/accounts/switch", vt::FakeReply::json(R"({"error":"FORBIDDEN"})", 403));
    std::string err;
    auto r = connect(account("ACC-2"), &err);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Http);
    // The caller gets an Http error, while stderr gets the auth line with the account and the
    // reply body.
    EXPECT_THAT(r.error().display(), HasSubstr("HTTP 403 from "));
    EXPECT_THAT(err, HasSubstr("[auth] switch_account got 403 for account ACC-2: {\"error\":\"FORBIDDEN\"}\n"));
    // Nothing after the refusal: no settings, no second stream.
    EXPECT_THAT(connector().received_texts(), IsEmpty());
    // Exactly one stream upgrade: only the first stream was opened.
    EXPECT_EQ(connector().upgrades(), 1u);
}

TEST_F(DxConnectStages, NoAccountAnywhere) {
    ConnectorScript s;
    // The connector sends no account list. With no configured id either, there is no account to
    // trade on.
    s.withhold_accounts = true;
    connector().set_default_script(s);
    std::string err;
    auto refused = connect(account(std::nullopt), &err);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "live account guard: account unknown is not a paper account (paperMoney=None). Set allow_live = true to trade on live accounts.");
    // No target: no switch request and no account stage.
    EXPECT_TRUE(fake.requests_to("/api/accounts/switch").empty());
    EXPECT_THAT(err, Not(HasSubstr("[connect] Account switch")));

    // With allow_live the same connect succeeds but has no current account and no order route. No
    // settings message is sent and still no switch is posted.
    auto allowed = connect(account(std::nullopt, true));
    ASSERT_TRUE(allowed) << allowed.error().display();
    EXPECT_FALSE(allowed->client->current_account());
    EXPECT_FALSE(allowed->client->order_route());
    EXPECT_THAT(connector().received_texts(), IsEmpty());
    EXPECT_TRUE(fake.requests_to("/api/accounts/switch").empty());
}

TEST_F(DxConnectStages, NoAccountConfiguredTradesOnThePlatformsCurrentOne) {
    std::string err;
    // The configured id is absent, so the platform's current ACC-1 is used.
    auto conn = connect(account(std::nullopt), &err);
    ASSERT_TRUE(conn) << conn.error().display();
    auto switches = fake.requests_to("/api/accounts/switch");
    // One switch is still posted, carrying accountId=ACC-1. It reports needs_new_ws=false and
    // keeps the single stream.
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].query_value("accountId"), "ACC-1");
    EXPECT_THAT(err, HasSubstr("needs_new_ws=false"));
    EXPECT_EQ(connector().upgrades(), 1u);
    EXPECT_EQ(conn->client->current_account(), "ACC-1");
}

TEST_F(DxConnectStages, DefaultStockRoute) {
    using Map = std::map<std::string, std::map<std::string, std::string>>;
    // routes maps account to asset class to route. settings are the user settings the fake holds.
    // message_route is the route the settings message must carry, or none when no message may be
    // sent. client_route is what the client reports.
    struct Case {
        const char* name;
        Map routes;
        std::map<std::string, std::string> settings;
        std::optional<std::string> message_route;  // none: no settings message
        std::optional<std::string> client_route;
    };
    // Traces: ACC-1 has STOCK=ROUTE-A in the map and the settings lack the key, so ROUTE-A is
    // sent. With no route for ACC-1, SMART is sent. When settings already hold the key, nothing is
    // sent, and the client takes the map's route if there is one, else none.
    const std::vector<Case> cases = {
        {"map has one, settings lack it", {{"ACC-1", {{"STOCK", "ROUTE-A"}}}}, {}, "ROUTE-A", "ROUTE-A"},
        {"neither has one", {}, {}, "SMART", "SMART"},
        {"another account's route is not ours", {{"ACC-2", {{"STOCK", "ROUTE-B"}}}}, {}, "SMART", "SMART"},
        {"settings have one, map has none", {}, {{"DEFAULT_ORDER_ROUTE_ACC-1 STOCK", "MINE"}}, std::nullopt, std::nullopt},
        {"both have one", {{"ACC-1", {{"STOCK", "ROUTE-A"}}}}, {{"DEFAULT_ORDER_ROUTE_ACC-1 STOCK", "MINE"}}, std::nullopt,
         "ROUTE-A"},
    };
    for (const auto& c : cases) {
        // A fresh fake per case, so received texts and route maps do not carry over between cases.
        vt::FakeDxTrade f;
        f.connector().set_default_routes(c.routes);
        f.connector().set_user_settings(c.settings);
        ::testing::internal::CaptureStderr();
        auto conn = dx::dxtrade_connect(config_for(f), account("ACC-1"), fast_connect());
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(conn) << c.name << ": " << conn.error().display();
        if (c.message_route) {
            // The settings message is written before the connect returns but read by the fake's own thread.
            f.connector().wait_until([&] { return !f.connector().received_texts().empty(); },
                                     std::chrono::seconds(5));
            EXPECT_THAT(f.connector().received_texts(),
                        ::testing::ElementsAre(dx::settings_message("DEFAULT_ORDER_ROUTE_ACC-1 STOCK", *c.message_route)))
                << c.name;
        } else {
            EXPECT_THAT(f.connector().received_texts(), IsEmpty()) << c.name;
        }
        EXPECT_EQ(conn->client->order_route(), c.client_route) << c.name;
        // While the stream works, no case touches the REST settings endpoint.
        EXPECT_TRUE(f.requests_to("/api/users/settings").empty()) << c.name;
    }
}

TEST_F(DxConnectStages, SettingsGoOverRestWhenTheStreamCannotTakeThem) {
    ConnectorScript s;
    // The stream closes, so the settings write over it fails and the connect falls back to a PUT
    // on /api/users/settings.
    s.steps = {ConnectorStep::close()};
    connector().set_default_script(s);
    // The reply is a JSON string of 5002 characters. The log keeps its first 200: the opening
    // quote plus 199 x's, then a newline.
    const std::string long_body(5000, 'x');
    fake.script("PUT", "/api/users/settings", vt::FakeReply::json("\"" + long_body + "\""));
    // The debug log is on for this one connect and switched off right after.
    varnel::core::set_debug_log("", true);
    std::string err;
    auto conn = connect(account("ACC-1"), &err);
    varnel::core::set_debug_log("", false);
    ASSERT_TRUE(conn) << conn.error().display();
    EXPECT_EQ(conn->client->order_route(), "ROUTE-A");

    auto puts = fake.requests_to("/api/users/settings");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body, R"({"settings":{"DEFAULT_ORDER_ROUTE_ACC-1 STOCK":"ROUTE-A"}})");
    EXPECT_EQ(puts[0].header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(puts[0].header("X-CSRF-Token"), fake.options().csrf_token);
    EXPECT_THAT(puts[0].header("Cookie").value_or(""), HasSubstr("JSESSIONID=" + fake.session_id()));
    // The three in this order.
    std::vector<std::string> names;
    for (const auto& [k, v] : puts[0].headers)
        if (k == "Content-Type" || k == "X-CSRF-Token" || k == "Cookie") names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-CSRF-Token", "Cookie"}));

    EXPECT_THAT(err, HasSubstr("[connect] WS settings write failed: WebSocket error: "));
    EXPECT_THAT(err, HasSubstr("[connect] userSettings REST response: \"" + long_body.substr(0, 199) + "\n"));

    // A failing REST call is only a warning.
    vt::FakeDxTrade f;
    f.connector().set_default_script(s);
    f.script_always("PUT", "/api/users/settings", vt::FakeReply::json("{}", 500));
    ::testing::internal::CaptureStderr();
    auto still = dx::dxtrade_connect(config_for(f), account("ACC-1"), fast_connect());
    const std::string warn = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(still) << still.error().display();
    EXPECT_THAT(warn, HasSubstr("[connect] WARNING: Could not set default stock route via REST: "));
    EXPECT_EQ(f.requests_to("/api/users/settings").size(), 1u);
}

TEST_F(DxConnectStages, FailedConnectsSayWhy) {
    {
        auto cfg = config_for(fake);
        // A wrong password fails at login, before any stream upgrade.
        cfg.password = "wrong";
        auto r = dx::dxtrade_connect(cfg, account("ACC-1"), fast_connect());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Login);
        EXPECT_EQ(connector().upgrades(), 0u);
    }
    {
        ConnectorScript refused;
        // The stream upgrade is refused with 503. The result is a WebSocket error, and no switch
        // is posted because no stream came up.
        refused.status = 503;
        connector().script(refused);
        auto r = connect(account("ACC-1"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CoreError::Kind::WebSocket);
        EXPECT_THAT(r.error().display(), HasSubstr("HTTP 503"));
        EXPECT_TRUE(fake.requests_to("/api/accounts/switch").empty());
    }
    {
        ConnectorScript hang;
        // The handshake never completes. With handshake_timeout at 300ms the connect fails quickly
        // with "timed out".
        hang.hang = true;
        connector().script(hang);
        auto opts = fast_connect();
        opts.timings.handshake_timeout = 300ms;
        auto r = dx::dxtrade_connect(config_for(fake), account("ACC-1"), opts);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CoreError::Kind::WebSocket);
        EXPECT_THAT(r.error().display(), HasSubstr("timed out"));
    }
    {
        // The replacement stream after an account change fails: the connect fails with it.
        ConnectorScript refused;
        refused.status = 500;
        // Two scripts are given to the connector: a default one, then the 500 refusal.
        connector().script(ConnectorScript{});
        connector().script(refused);
        auto r = connect(account("ACC-2"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CoreError::Kind::WebSocket);
        EXPECT_THAT(r.error().display(), HasSubstr("HTTP 500"));
    }
}

}  // namespace
}  // namespace dxstream
