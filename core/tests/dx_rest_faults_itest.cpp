// Bad replies and broken connections: each gives a clear error, nothing half-done counts as success,
// and the client still serves the next call. Secrets never reach a log or an error text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/src/debug_log.hpp"
#include "core/src/model/records.hpp"
#include "core/tests/dx_rest_fixture.hpp"

namespace dxrest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Starts from the trusting transport and tightens it for the fault cases.
dx::TransportOptions quick_transport() {
    dx::TransportOptions t = trusting_transport();
    // Long enough for the TLS login and every good call on a slow, busy machine; the slow replies below
    // would take far longer, so only they reach it.
    t.request_timeout = std::chrono::milliseconds(5000);
    // The body limit is 256 KiB, so the 1 MiB reply of spaces in the "huge" case is refused while
    // it is being received.
    t.max_body_bytes = 256 * 1024;
    return t;
}

class DxRestFaults : public DxRest {};

// In each case the next request to the instrument path gets a bad reply. The scripted reply serves
// that single call only, so the check that follows gets the fake's usual reply and shows the
// client still works.
TEST_F(DxRestFaults, BadRepliesFailClearlyAndTheClientStaysUsable) {
    auto client = connect("ACC-1", std::nullopt, quick_transport());
    ASSERT_TRUE(client);
    const std::string info_json = R"({"symbol":"AAPL","precision":2})";
    // Builds the normal instrument reply and lets the caller damage it, for example by cutting it
    // short, corrupting its gzip data or delaying it.
    auto reply = [](auto f) {
        vt::FakeReply r = vt::FakeReply::json(R"({"symbol":"AAPL","precision":2})");
        f(r);
        return r;
    };
    struct Case {
        const char* name;
        vt::FakeReply reply;
        std::string error;
    } cases[] = {
        {"not json", vt::FakeReply::json("symbol=AAPL"), "IO error: Failed to read JSON: "},
        {"html", vt::FakeReply::html("<!DOCTYPE html><html></html>"), "IO error: Failed to read JSON: "},
        {"truncated", reply([](auto& r) { r.truncate_after = 10; }), "HTTP error: "},
        {"corrupt gzip", reply([](auto& r) { r.corrupt_gzip = true; }), "HTTP error: "},
        {"huge", vt::FakeReply::json(std::string(1 << 20, ' ')), "HTTP error: "},
        {"slow head", reply([](auto& r) { r.delay = std::chrono::milliseconds(120'000); }), "HTTP error: "},
        {"slow body", reply([](auto& r) { r.body_delay = std::chrono::milliseconds(120'000); }), "IO error: "},
        {"truncated json", vt::FakeReply::json(R"({"symbol":"AAP)"), "IO error: Failed to read JSON: "},
        {"deep nesting", vt::FakeReply::json(std::string(5000, '[') + std::string(5000, ']')),
         "IO error: Failed to read JSON: recursion limit exceeded"},
    };
    for (auto& c : cases) {
        fake.script("GET", "/api/instruments/info", c.reply);
        auto r = client->instrument_info("AAPL");
        ASSERT_FALSE(r) << c.name;
        EXPECT_THAT(r.error().display(), StartsWith(c.error)) << c.name;
        // Whatever the reply, the error text stays under 5,000 characters.
        EXPECT_LT(r.error().display().size(), 5000u) << c.name;
        // The next call works.
        auto ok = client->instrument_info("AAPL");
        ASSERT_TRUE(ok) << c.name << ": " << ok.error().display();
        EXPECT_EQ(ok->symbol, "AAPL");
    }
    // A read whose reused connection died before any reply goes out again on a fresh one.
    fake.clear_requests();
    // The fake closes the connection without replying. The read goes out again on a fresh
    // connection and succeeds, so two requests are recorded.
    fake.script("GET", "/api/instruments/info", reply([](auto& r) { r.close_without_reply = true; }));
    ASSERT_TRUE(client->instrument_info("AAPL"));
    EXPECT_EQ(fake.requests().size(), 2u);
    // A gzip reply is decoded.
    fake.script("GET", "/api/instruments/info", reply([](auto& r) { r.gzip = true; }));
    auto gz = client->instrument_info("AAPL");
    ASSERT_TRUE(gz) << gz.error().display();
    EXPECT_EQ(gz->precision, 2);
}

// Placing an order is not repeated: when the connection dies without a reply, the call fails, says
// it was not sent again, and only one order request reaches the fake.
TEST_F(DxRestFaults, AnOrderWhoseReplyIsLostIsReportedNotResent) {
    auto client = connect();
    ASSERT_TRUE(client);
    // Warm the connection so the order goes out on a reused one.
    ASSERT_TRUE(client->cancel_order("ACC-1", "warm"));
    vt::FakeReply drop;
    drop.close_without_reply = true;
    fake.script("POST", "/api/orders/single", drop);
    fake.clear_requests();
    ::testing::internal::CaptureStderr();
    // Standard error is captured here only to keep the client's output out of the test log.
    auto r = client->place_order("AAPL", "BUY", "MARKET", 5, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().display(), HasSubstr("not sent again"));
    EXPECT_EQ(fake.requests_to("/api/orders/single").size(), 1u);

    // An order whose reply is cut short is a failure, not an accepted order.
    vt::FakeReply cut = vt::FakeReply::json(R"({"status":"ACCEPTED","orderId":"123456"})");
    // Only 5 bytes of the accepted-order body arrive, so the client cannot read an order id, and
    // the call must fail rather than report success.
    cut.truncate_after = 5;
    fake.script("POST", "/api/orders/single", cut);
    ::testing::internal::CaptureStderr();
    auto t = client->place_order("AAPL", "BUY", "MARKET", 5, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(t);

    ::testing::internal::CaptureStderr();
    // The fake's usual order reply serves this third order, showing that the client recovers after
    // both faults.
    auto next = client->place_order("AAPL", "BUY", "MARKET", 5, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(next);
}

// A large failing body is cut in the error text, and a marker ending in "more bytes]" stands in
// for the rest.
TEST_F(DxRestFaults, BodiesInErrorTextsAreCut) {
    auto client = connect();
    ASSERT_TRUE(client);
    fake.script("DELETE", "/api/orders/cancel", vt::FakeReply::html(std::string(200000, 'E'), 500));
    auto r = client->cancel_order("ACC-1", "c");
    ASSERT_FALSE(r);
    EXPECT_LT(r.error().display().size(), 5000u);
    EXPECT_THAT(r.error().display(), HasSubstr("more bytes]"));

    // A failed login with a padded reply of about 100 KB is also kept under 5,000 characters.
    fake.script("POST", "/api/auth/login", vt::FakeReply::json(R"({"loginInfoTO":{"successful":false,"pad":")" +
                                                                std::string(100000, 'p') + "\"}}"));
    auto s = dx::login(config_for(fake), trusting_transport());
    ASSERT_FALSE(s);
    EXPECT_LT(s.error().display().size(), 5000u);
}

// Sends orders, subscriptions, history, short locates, a failing accept and a failed login, with
// debug logging on. Both the debug file and standard error are then searched for the password, the
// session id and part of a cookie value.
TEST_F(DxRestFaults, PasswordAndCookieValuesNeverReachAnyLog) {
    // The directory is named after the process id, so runs at the same time use separate
    // directories.
    auto dir = std::filesystem::temp_directory_path() / ("dxrest-secrets-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "debug.log";
    varnel::core::set_debug_log(file.string(), true);

    ::testing::internal::CaptureStderr();
    auto client = connect("ACC-1", std::string("SMART"));
    ASSERT_TRUE(client);
    std::vector<std::string_view> sym{"AAPL"};
    (void)client->place_order("AAPL", "BUY", "LIMIT", 1, 10.0, std::nullopt, "DAY", std::nullopt, std::nullopt);
    (void)client->subscribe_quotes(sym);
    (void)client->subscribe_depth(sym, {});
    (void)client->request_order_history(1, 2);
    (void)client->short_locate_issue("AAPL", 100, "D");
    fake.script("POST", "/api/shortlocate/accept", vt::FakeReply::json("{}", 500));
    (void)client->short_locate_accept("1");
    fake.script("POST", "/api/auth/login", vt::FakeReply::json(R"({"loginInfoTO":{"successful":false}})"));
    (void)dx::login(config_for(fake), trusting_transport());
    std::string err = ::testing::internal::GetCapturedStderr();
    varnel::core::set_debug_log("", false);

    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string log = ss.str();
    // These checks confirm the file really holds the client's lines, so the absence checks below
    // are not passing on an empty log.
    EXPECT_THAT(log, HasSubstr("[sls]"));
    EXPECT_THAT(log, HasSubstr("[quotes]"));
    const std::string session = fake.session_id();
    const std::string jar = client->cookie_header_now();
    ASSERT_FALSE(session.empty());
    for (const std::string& text : {err, log}) {
        EXPECT_THAT(text, Not(HasSubstr(fake.options().password)));
        EXPECT_THAT(text, Not(HasSubstr(session)));
        // Takes the first ten characters after the first '=' in the cookie header. If there is no
        // '=', npos + 1 wraps to 0 and the first ten characters of the header are used.
        for (auto part : {jar.substr(jar.find('=') + 1, 10)}) EXPECT_THAT(text, Not(HasSubstr(part)));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dxrest
