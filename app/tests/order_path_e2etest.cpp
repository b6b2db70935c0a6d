// The path a trader's hotkey takes, end to end: the real executable (a test build) in a real window
// under Xvfb, with a temporary home, its configuration pointing at the fake DXtrade platform in this
// process (plain HTTP on loopback) and its login in the session's Secret Service. The program's
// self-test runs in its remote mode: this test sends it X key presses, clicks and page scripts one at a
// time and plays the platform in between. Every wait is bounded; the child is killed at its limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "app/src/app_config.hpp"
#include "core/src/config/credentials.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/child_process.hpp"
#include "testing/src/program_home.hpp"
#include "testing/src/fake_dxtrade/fake_connector.hpp"
#include "testing/src/fake_dxtrade/fake_dxtrade.hpp"
#include "testing/src/remote_window.hpp"

namespace {

namespace fs = std::filesystem;
namespace vt = varnel::testing;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The same account id is used in the configuration, the fake's account list and every push
// envelope, and it also appears in the position literal below.
constexpr const char* kAccount = "PAPER-1";

using vt::eventually;

// Parses with exceptions off, so a body that is not JSON becomes a discarded value instead of
// throwing.
std::vector<Json> bodies(const vt::FakeDxTrade& fake, std::string_view path) {
    std::vector<Json> out;
    for (const auto& r : fake.requests_to(path)) out.push_back(Json::parse(r.body, nullptr, false));
    return out;
}

// Opens read-only and returns nothing while the file or table is missing, so eventually can poll
// it. Columns are joined with '|', with NULL shown as empty.
std::vector<std::string> journal_rows(const fs::path& db) {
    std::vector<std::string> rows;
    sqlite3* h = nullptr;
    // The handle is closed even when opening fails, since SQLite can allocate one anyway.
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT * FROM orders", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const auto* t = sqlite3_column_text(st, i);
                row += std::string(i ? "|" : "") + (t ? reinterpret_cast<const char*>(t) : "");
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return rows;
}

class OrderPath : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef VARNEL2_EXE
        GTEST_SKIP() << "the executable is not part of this build";
#else
        // Both the X display and the D-Bus session, which the Secret Service needs, come from the
        // test script.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test provides Xvfb)";
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the D-Bus session scripts/test provides";
        home_.emplace("e2e");
        ASSERT_FALSE(home_->home().empty());
#endif
    }
    void TearDown() override { home_.reset(); }

    fs::path config_dir() const { return home_->home() / "config" / "quorvane" / "varnel2"; }

    // Points the program at the fake over its base URL and turns auto_reconnect on, which the drop
    // step at the end depends on. The login goes into the Secret Service under kCredentialService.
    void configure(const vt::FakeDxTrade& fake) {
        varnel::app::Varnel2Config cfg = varnel::app::Varnel2Config::defaults();
        cfg.broker.base_url = fake.base_url();
        cfg.account.id = kAccount;
        cfg.ui.auto_reconnect = true;
        fs::create_directories(config_dir());
        auto text = varnel::app::serialize_app_config(cfg);
        ASSERT_TRUE(text.ok());
        std::ofstream(config_dir() / "config.toml") << text.value();
        using varnel::core::credential_entry;
        using varnel::core::kCredentialService;
        ASSERT_TRUE(credential_entry(kCredentialService, "username")->set_password(fake.options().username).ok());
        ASSERT_TRUE(credential_entry(kCredentialService, "password")->set_password(fake.options().password).ok());
    }

    std::unique_ptr<vt::ChildProcess> start() {
        // The "remote" environment starts the program's self-test in remote mode, so the
        // RemoteWindow below can drive it.
        const std::vector<std::string> env = home_->env("remote");
#ifdef VARNEL2_EXE
        return std::make_unique<vt::ChildProcess>(VARNEL2_EXE, std::vector<std::string>{}, env);
#else
        return nullptr;
#endif
    }

    std::optional<vt::ProgramHome> home_;
};

std::string quote(double bid, double ask) {
    return vt::push_envelope("QUOTE", Json::array({{{"symbol", "AAPL"}, {"bid", bid}, {"ask", ask}}}).dump(), kAccount);
}

TEST_F(OrderPath, HotkeysPlaceCancelAndCloseThroughTheRealWindow) {
    vt::FakeDxTradeOptions options;
    options.tls = false;
    vt::FakeDxTrade fake(options);
    fake.connector().set_accounts({{kAccount, true}}, kAccount);
    configure(fake);
    // ASSERTs inside configure return only from configure, so a fatal failure there has to stop
    // the test here.
    if (HasFatalFailure()) return;

    // The symbol is the remembered last one: a first run stores it in the page's local storage, the
    // second takes it up when its page loads.
    {
        // The first run only stores the symbol in local storage and must exit with 0 before the
        // second run can read it.
        auto first = start();
        ASSERT_TRUE(first && first->running());
        vt::RemoteWindow w{*first};
        try {
            ASSERT_TRUE(w.ready(60s)) << first->output();
            w.until("window.__VARNEL_UI__", "the page's store");
            w.js("localStorage.setItem('varnel2-last-symbol', 'AAPL'); return true;");
            w.call({{"op", "close"}});
        } catch (const std::exception& e) {
            // Any exception from the window helpers is turned into a failure carrying the
            // program's output, and the child is still waited for.
            ADD_FAILURE() << e.what() << "\n" << first->output();
        }
        ASSERT_EQ(first->wait(30s), 0) << first->output();
    }

    auto child = start();
    ASSERT_TRUE(child && child->running());
    vt::RemoteWindow w{*child};
    const auto diagnose = [&] { return "\n--- program output ---\n" + child->output(); };
    try {
        ASSERT_TRUE(w.ready(60s)) << diagnose();
        // With a third expression, until returns that expression's value once the condition holds.
        EXPECT_EQ(w.until("window.__VARNEL_UI__?.store.l2Symbol.value", "the remembered symbol",
                          "window.__VARNEL_UI__.store.l2Symbol.value"),
                  "AAPL");
        // A capture-phase listener records every keydown, so held-key repeats can be counted
        // below.
        w.js("window.__keys = []; window.addEventListener('keydown', (e) => window.__keys.push({ key: e.key, repeat: e.repeat, "
             "trusted: e.isTrusted }), { capture: true }); return true;");
        // Space dismisses the hotkey sheet; later keys would not be tested until it is gone.
        w.keys({"space"});
        w.until("!document.querySelector('.hotkey-splash')", "the hotkey sheet to go");

        // 1. c connects.
        w.keys({"c"});
        EXPECT_EQ(w.until("document.querySelector('.toolbar .status')?.textContent === 'dxTrade: Connected'", "connected",
                          "document.querySelector('.toolbar .status').textContent"),
                  "dxTrade: Connected");
        ASSERT_EQ(fake.requests_to("/api/auth/login").size(), 1u);

        // 2. A quote.
        fake.connector().push(quote(10.00, 10.05));
        // The order's limit of 10.00 equals this bid, so the quote must be in the page's state
        // before the key press.
        w.until("window.__VARNEL_UI__.store.tradingState.value?.prices?.AAPL?.bid === 10", "the quote");

        // 3 and 4. Shift+! held down: one order, BUY 1 LIMIT 10.00 DAY on the symbol's instrument.
        w.keys({"Shift_L", "1"}, 700);
        ASSERT_TRUE(eventually([&] { return fake.requests_to("/api/orders/single").size() >= 1; })) << diagnose();
        const Json keys = w.js("return window.__keys;");
        const auto orders = bodies(fake, "/api/orders/single");
        ASSERT_EQ(orders.size(), 1u);
        const Json& buy = orders[0];
        EXPECT_EQ(buy["orderSide"], "BUY") << buy;
        EXPECT_EQ(buy["orderType"], "LIMIT") << buy;
        EXPECT_EQ(buy["quantity"], 1) << buy;
        EXPECT_EQ(buy["limitPrice"], 10.0) << buy;
        EXPECT_EQ(buy.value("tif", buy.value("timeInForce", Json())), "DAY") << buy;
        // The instrument id 1001 comes from the fake, and the position push below uses the same
        // id.
        EXPECT_EQ(buy["legs"][0]["instrumentId"], 1001) << buy;
        EXPECT_EQ(buy["legs"][0]["symbol"], "AAPL") << buy;
        EXPECT_EQ(fake.requests_to("/api/prospectiveMetrics/orders/single").size(), 1u);
        std::size_t repeats = 0;
        for (const auto& k : keys)
            if (k.value("key", "") == "!" && k.value("repeat", false)) ++repeats;
        std::printf("held key: %zu repeated key events in the page\n", repeats);

        // 5. The platform pushes the order back; o shows it with Cancel; a click cancels it.
        w.until("(window.__VARNEL_UI__.store.tradingState.value?.orders ?? []).some((o) => o.instrument === 'AAPL')",
                "the pushed order");
        w.keys({"o"});
        w.until("document.querySelector('.orders-panel .cancel-btn')", "the Cancel button");
        w.click(".orders-panel .cancel-btn");
        ASSERT_TRUE(eventually([&] { return fake.requests_to("/api/orders/cancel").size() == 1; })) << diagnose();

        // 6. A long position pushed; Shift+X closes all of it at the bid.
        fake.connector().push(vt::push_envelope(
            "POSITIONS",
            R"([{"uid":"pos-9","accountId":"PAPER-1","positionKey":{"instrumentId":"1001","positionCode":"AAPL-9"},"quantity":100,"cost":1000.0,"time":1717171717000}])",
            kAccount));
        w.until("(window.__VARNEL_UI__.store.tradingState.value?.positions ?? []).some((p) => p.symbol === 'AAPL' && p.quantity === 100)",
                "the position");
        // Closes the whole 100-share long: a SELL whose quantity is sent signed, as -100, with the
        // limit at the 10.00 bid.
        w.keys({"Shift_L", "x"});
        ASSERT_TRUE(eventually([&] { return fake.requests_to("/api/orders/single").size() == 2; })) << diagnose();
        const Json close = bodies(fake, "/api/orders/single")[1];
        EXPECT_EQ(close["orderSide"], "SELL") << close;
        EXPECT_EQ(close["quantity"], -100) << close;  // the platform's signed quantity
        EXPECT_EQ(close["limitPrice"], 10.0) << close;
        EXPECT_EQ(close["legs"][0]["positionEffect"], "CLOSING") << close;

        // Waiting for this push first makes `before` include the closing order.
        w.until("(window.__VARNEL_UI__.store.tradingState.value?.orders ?? []).some((o) => o.side === 'SELL')",
                "the pushed closing order");

        // Refused: the core's text in the status bar, nothing else changes.
        const Json before = w.js("return (window.__VARNEL_UI__.store.tradingState.value?.orders ?? []).length;");
        vt::FakeReply refused;
        refused.status = 422;
        refused.content_type = "text/plain";
        refused.body = "Order refused: market closed";
        // The fake now answers order posts with 422 and plain text; the third post must change no
        // orders and keep the connection.
        fake.script("POST", "/api/orders/single", refused);
        w.keys({"Shift_L", "1"});
        const Json shown = w.until("document.querySelector('.status-bar .order-error')", "the refusal",
                                   "document.querySelector('.status-bar .order-error').textContent");
        std::printf("refusal shown: %s\n", shown.dump().c_str());
        EXPECT_NE(shown.get<std::string>().find("422"), std::string::npos) << shown;
        EXPECT_EQ(fake.requests_to("/api/orders/single").size(), 3u);
        EXPECT_EQ(w.js("return (window.__VARNEL_UI__.store.tradingState.value?.orders ?? []).length;"), before);
        EXPECT_EQ(w.js("return document.querySelector('.toolbar .status').textContent;"), "dxTrade: Connected");

        const fs::path shot = home_->artifacts() / "e2e-order.png";
        w.call({{"op", "shot"}, {"path", shot.string()}});
        // More than 1000 bytes rules out an empty or broken screenshot.
        EXPECT_GT(fs::file_size(shot), 1000u);

        // 7. The journal holds the orders.
        std::vector<std::string> rows;
        // The journal is written by the program in the background, so it is polled for at least
        // the buy and the close.
        EXPECT_TRUE(eventually([&] {
            rows = journal_rows(config_dir() / "orders.db");
            return rows.size() >= 2;
        })) << rows.size();
        for (const auto& r : rows) std::printf("journal: %s\n", r.c_str());

        // Drop, with the panel open: the interface says so and exactly one login follows.
        w.js("return await window.__VARNEL__.invoke('open_detached_panel', { alwaysOnTop: false });");
        // With auto_reconnect on, dropping every connection shows the reconnecting text and leads
        // to exactly one more login, two in all.
        fake.connector().drop_all();
        w.until("document.querySelector('.toolbar .status')?.textContent === 'Disconnected \u2014 reconnecting...'",
                "the reconnecting status");
        w.until("document.querySelector('.toolbar .status')?.textContent === 'dxTrade: Connected'", "the reconnect");
        EXPECT_EQ(fake.requests_to("/api/auth/login").size(), 2u);

        w.call({{"op", "close"}});
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << diagnose();
    }
    // The counts are checked again after exit, which shows shutdown adds no login or order.
    const int code = child->wait(30s);
    EXPECT_EQ(code, 0) << diagnose();
    EXPECT_EQ(fake.requests_to("/api/auth/login").size(), 2u) << diagnose();
    EXPECT_EQ(fake.requests_to("/api/orders/single").size(), 3u) << diagnose();
}

}  // namespace
