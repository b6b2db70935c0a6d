// The browser-style session against the fake platform: page load, CSRF token, login, cookies, header
// sets, TLS verification, plain-URL refusal and redirects that keep the session to its own origin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <atomic>

#include "core/tests/dx_rest_fixture.hpp"
#include "testing/src/test_ca.hpp"

namespace dxrest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Lists a recorded request's header names in the order they arrived, minus Host, User-Agent and
// Content-Length. What is left is the header set the session itself sends, so the tests can
// compare its exact order whether or not the request had a body.
std::vector<std::string> after_agent_headers(const vt::RecordedRequest& r) {
    // Host and User-Agent come first from the HTTP client; what follows is the set we send.
    std::vector<std::string> out;
    // Names are compared exactly and case-sensitively; every other header keeps its recorded
    // position, duplicates included.
    for (const auto& [k, v] : r.headers)
        if (k != "Host" && k != "User-Agent" && k != "Content-Length") out.push_back(k);
    return out;
}

// The scraper looks for name="csrf" and takes the next content="..." after it, even from a later
// tag. That is why the second case yields "second". A content before the name, a missing closing
// quote, or an upper-case name gives "". Entities such as &amp; stay undecoded.
TEST(DxRestPure, CsrfTokenIsScrapedExactly) {
    struct Case {
        const char* page;
        const char* token;
    } cases[] = {
        {R"(<meta name="csrf" content="abc-123">)", "abc-123"},
        {R"(<meta content="first" name="csrf"><meta name="x" content="second">)", "second"},
        {R"(<meta content="only" name="csrf">)", ""},
        {R"(<meta name="csrf" content="unterminated)", ""},
        {R"(<meta name="CSRF" content="x">)", ""},
        {R"(<p>nothing</p>)", ""},
        {R"(<meta name="csrf" content="a&amp;b">)", "a&amp;b"},
    };
    // The page is streamed into the failure message so a failing case can be told apart from the
    // others.
    for (const auto& c : cases) EXPECT_EQ(dx::scrape_csrf_token(c.page), c.token) << c.page;
}

// Merge rules shown here: the name and value are trimmed, and the value keeps everything after the
// first '=' (so "a=b=c"). Attributes after ';' are ignored. Entries without a '=' before any ';'
// ("Secure", "flag; x=y") add nothing. A later duplicate overwrites an earlier one. An expired
// cookie stays in the jar with an empty value rather than being removed. That leaves 3 entries:
// sid, dup and gone.
TEST(DxRestPure, SetCookieMergeRules) {
    dx::CookieJar jar;
    dx::merge_set_cookies(jar, std::vector<std::string>{
                                   "  sid  =  a=b=c  ; Path=/; HttpOnly",
                                   "Secure",
                                   "flag; x=y",
                                   "dup=1",
                                   "dup=2",
                                   "gone=; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
                               });
    EXPECT_EQ(jar.cookies.size(), 3u);
    EXPECT_EQ(jar.cookies.at("sid"), "a=b=c");
    EXPECT_EQ(jar.cookies.at("dup"), "2");
    EXPECT_EQ(jar.cookies.at("gone"), "");
    // An empty jar gives an empty Cookie value, and a single cookie gives "name=value" with no
    // separator.
    EXPECT_EQ(dx::cookie_header(dx::CookieJar{}), "");
    dx::CookieJar one;
    one.cookies["a"] = "1";
    EXPECT_EQ(dx::cookie_header(one), "a=1");
    // The debug form lists names only, never values. An empty header still yields one empty name,
    // and a part without '=' ("c") is listed whole.
    EXPECT_EQ(dx::cookie_names_debug(""), R"([""])");
    EXPECT_EQ(dx::cookie_names_debug("a=1; b=2=3; c"), R"(["a", "b", "c"])");
}

TEST(DxRestPure, UrlRules) {
    EXPECT_EQ(dx::trim_base_url("https://h.example///"), "https://h.example");
    // Letters, digits and ~._- pass through. A space becomes %20 rather than '+', and é becomes
    // its two UTF-8 bytes in upper-case hex.
    EXPECT_EQ(dx::encode_query_component("A b&c=d#e/é~._-"), "A%20b%26c%3Dd%23e%2F%C3%A9~._-");
    EXPECT_FALSE(dx::check_url_allowed("https://trade.example.com"));
    EXPECT_FALSE(dx::check_url_allowed("http://127.0.0.1:8080"));
    EXPECT_FALSE(dx::check_url_allowed("http://127.9.8.7"));
    EXPECT_FALSE(dx::check_url_allowed("http://[::1]:99/x"));
    EXPECT_FALSE(dx::check_url_allowed("http://LOCALHOST/"));
    EXPECT_TRUE(dx::check_url_allowed("http://trade.example.com"));
    EXPECT_TRUE(dx::check_url_allowed("http://127.0.0.1.evil.example/"));
    EXPECT_TRUE(dx::check_url_allowed("http://user@127.0.0.1@evil.example/"));
    EXPECT_TRUE(dx::check_url_allowed("ftp://127.0.0.1/"));
    EXPECT_TRUE(dx::check_url_allowed("trade.example.com"));
    // The count is in UTF-8 characters, not bytes: 3 characters here are 1+2+3 = 6 bytes, and 'b'
    // is cut.
    EXPECT_EQ(dx::first_chars("aé€b", 3), "aé€");
    // Keeps the first 4 bytes and reports the rest: 10 - 4 = 6 more bytes.
    EXPECT_EQ(dx::cut_for_log(std::string(10, 'x'), 4), "xxxx...[6 more bytes]");
}

// Keys come out in alphabetical order (password before username), whatever the argument order.
// Quotes and backslashes are escaped as JSON requires.
TEST(DxRestPure, LoginBodyIsSortedAndEscaped) {
    EXPECT_EQ(dx::login_body("u", "p"), R"({"password":"p","username":"u"})");
    EXPECT_EQ(dx::login_body("a\"b", "c\\d"), R"({"password":"c\\d","username":"a\"b"})");
}

// Gives the session tests their own suite name while reusing the DxRest fixture's fake platform,
// config_for, trusting_transport and connect.
class DxRestSession : public DxRest {};

TEST_F(DxRestSession, LoginLoadsThePageThenPostsWithItsCookiesAndHeaders) {
    auto cfg = config_for(fake);
    // The extra slashes check that login trims base_url: the session's base_url must equal the
    // fake's without them.
    cfg.base_url += "//";
    auto s = dx::login(cfg, trusting_transport());
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->base_url, fake.base_url());
    EXPECT_EQ(s->csrf_token, fake.options().csrf_token);
    EXPECT_EQ(s->jar.cookies.at("JSESSIONID"), fake.session_id());
    // Only the presence of DXTFID is checked; its value is whatever the fake set.
    EXPECT_TRUE(s->jar.cookies.count("DXTFID"));

    // Login makes exactly two requests: the page GET, then the login POST.
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto& page = reqs[0];
    EXPECT_EQ(page.method, "GET");
    EXPECT_EQ(page.target, "/");
    EXPECT_EQ(page.header("User-Agent"), std::string(dx::HttpAgent::kUserAgent));
    // The page load uses the navigation header set in this fixed order. Because the jar starts
    // empty, no Cookie header goes out with it.
    EXPECT_EQ(after_agent_headers(page),
              (std::vector<std::string>{"Accept", "Accept-Language", "Accept-Encoding", "Sec-CH-UA", "Sec-CH-UA-Mobile",
                                        "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site",
                                        "Sec-Fetch-User", "Upgrade-Insecure-Requests"}));
    EXPECT_FALSE(page.header("Cookie"));
    EXPECT_EQ(page.header("Sec-CH-UA"), R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")");
    EXPECT_EQ(page.header("Sec-CH-UA-Platform"), "\"Linux\"");

    const auto& login = reqs[1];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.target, "/api/auth/login");
    EXPECT_EQ(login.body, R"({"password":")" + fake.options().password + R"(","username":")" +
                              fake.options().username + R"("})");
    // The login POST swaps to the XHR-style set with Origin, Referer and Cookie, but carries no
    // X-CSRF-Token even though the token was scraped just before.
    EXPECT_EQ(after_agent_headers(login),
              (std::vector<std::string>{"Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
                                        "X-Requested-With", "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform",
                                        "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Origin", "Referer",
                                        "Cookie"}));
    EXPECT_EQ(login.header("Origin"), fake.base_url());
    EXPECT_EQ(login.header("Referer"), fake.base_url() + "/");
    EXPECT_EQ(login.header("Content-Type"), "application/json; charset=UTF-8");
    // The page's cookie rides along with the login.
    EXPECT_THAT(*login.header("Cookie"), HasSubstr("DXTFID=" + s->jar.cookies.at("DXTFID")));
}

// connect() logs in first, yet only the cancel is recorded, so the list holds just the API call's
// headers.
TEST_F(DxRestSession, XhrHeadersCarryTheSessionInOrder) {
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->cancel_order("ACC-1", "chain-1"));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Authenticated API calls add X-CSRF-Token and X-Atmosphere-tracking-id between
    // X-Requested-With and Sec-CH-UA; the rest matches the login set.
    EXPECT_EQ(after_agent_headers(reqs[0]),
              (std::vector<std::string>{"Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
                                        "X-Requested-With", "X-CSRF-Token", "X-Atmosphere-tracking-id", "Sec-CH-UA",
                                        "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                                        "Sec-Fetch-Site", "Origin", "Referer", "Cookie"}));
    EXPECT_EQ(reqs[0].header("X-Atmosphere-tracking-id"), kTrackingId);
    EXPECT_EQ(reqs[0].header("X-CSRF-Token"), fake.options().csrf_token);
    EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip, deflate, br, zstd");
}

// A client built from bare Parts has no token, tracking id or cookies. Its headers are still sent
// with empty values rather than left out, and the fake, enforcing its session, answers 401.
TEST_F(DxRestSession, EmptyTokenTrackingIdAndJarAreStillSent) {
    dx::DxTradeClient::Parts p;
    p.base_url = fake.base_url() + "/";
    p.agent = std::make_shared<dx::HttpAgent>(trusting_transport());
    dx::DxTradeClient client(std::move(p));
    EXPECT_EQ(client.base_url(), fake.base_url());
    auto r = client.cancel_order("A", "B");
    ASSERT_FALSE(r);
    // HTTP failures read "HTTP error: HTTP <status> from <full URL>", followed by the reply body
    // when there is one.
    EXPECT_THAT(r.error().display(), HasSubstr("HTTP error: HTTP 401 from " + fake.base_url() + "/api/orders/cancel"));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("X-CSRF-Token"), "");
    EXPECT_EQ(reqs[0].header("X-Atmosphere-tracking-id"), "");
    EXPECT_EQ(reqs[0].header("Cookie"), "");
}

// Each case scripts the login POST's reply. Only a boolean true counts as success; the string
// "true" fails. A refusal quotes the reply pretty-printed with two-space indents. An HTML reply
// fails as unreadable JSON, and a non-2xx status reports status, URL and body. StartsWith leaves
// room for parser detail after the JSON error.
TEST_F(DxRestSession, LoginFailuresAreClear) {
    struct Case {
        const char* name;
        vt::FakeReply reply;
        const char* expect;
    } cases[] = {
        {"refused", vt::FakeReply::json(R"({"loginInfoTO":{"successful":false}})"),
         "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": false\n  }\n}"},
        {"text true", vt::FakeReply::json(R"({"loginInfoTO":{"successful":"true"}})"),
         "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": \"true\"\n  }\n}"},
        {"html", vt::FakeReply::html("<html>maintenance</html>"), "IO error: Failed to read JSON: "},
        {"status", vt::FakeReply::json(R"({"error":"bad credentials"})", 401),
         "HTTP error: HTTP 401 from {base}/api/auth/login: {\"error\":\"bad credentials\"}"},
        {"empty object", vt::FakeReply::json("{}"), "login failed: Login failed: {}"},
    };
    for (auto& c : cases) {
        fake.script("POST", "/api/auth/login", c.reply);
        auto s = dx::login(config_for(fake), trusting_transport());
        ASSERT_FALSE(s) << c.name;
        std::string expect = c.expect;
        // "{base}" is 6 characters long and stands in for the fake's base URL, which changes with
        // each run's port.
        if (auto pos = expect.find("{base}"); pos != std::string::npos) expect.replace(pos, 6, fake.base_url());
        EXPECT_THAT(s.error().display(), ::testing::StartsWith(expect)) << c.name;
    }
    // A failed page load stops the login before the POST; the error names the bare base URL and
    // quotes the body.
    fake.script("GET", "/", vt::FakeReply::html("down", 503));
    auto s = dx::login(config_for(fake), trusting_transport());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "HTTP error: HTTP 503 from " + fake.base_url() + ": down");
}

// With the password cleared, the loader is asked once. With both username and password set (the
// second login), it is not asked at all. A loader error is passed through unchanged, and no
// request is made.
TEST_F(DxRestSession, CredentialsComeFromTheStoreUnlessBothOverridesAreSet) {
    auto cfg = config_for(fake);
    cfg.password.reset();
    int loads = 0;
    auto loader = [&]() -> varnel::core::CoreResult<varnel::core::Credentials> {
        ++loads;
        return varnel::core::Credentials{fake.options().username, fake.options().password};
    };
    ASSERT_TRUE(dx::login(cfg, trusting_transport(), loader));
    EXPECT_EQ(loads, 1);
    ASSERT_TRUE(dx::login(config_for(fake), trusting_transport(), loader));
    EXPECT_EQ(loads, 1);
    auto failing = []() -> varnel::core::CoreResult<varnel::core::Credentials> {
        return varnel::Err{CoreError::config("Failed to load password from keyring: locked")};
    };
    // Clearing first makes the emptiness check below cover only the failing attempt.
    fake.clear_requests();
    auto s = dx::login(cfg, trusting_transport(), failing);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "config error: Failed to load password from keyring: locked");
    EXPECT_TRUE(fake.requests().empty());
}

TEST(DxRestTls, PlainHttpOnlyToLoopbackAndNothingSentOtherwise) {
    int loads = 0;
    auto loader = [&]() -> varnel::core::CoreResult<varnel::core::Credentials> {
        ++loads;
        return varnel::core::Credentials{"u", "p"};
    };
    BrokerConfig cfg;
    cfg.base_url = "http://trade.example.com/";
    auto s = dx::login(cfg, {}, loader);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(),
              "config error: Invalid base_url: plain http:// is only allowed to loopback hosts (use https://): "
              "http://trade.example.com");
    EXPECT_EQ(loads, 0);

    // Plain HTTP to a loopback fake works.
    vt::FakeDxTradeOptions o;
    // With TLS off, the fake serves plain http on loopback, which is allowed; default transport
    // options suffice since no certificate is involved.
    o.tls = false;
    vt::FakeDxTrade plain(o);
    EXPECT_TRUE(dx::login(config_for(plain), {}));

    // And the agent refuses a non-loopback plain URL at every request, not only at login.
    dx::HttpAgent agent;
    // A default HttpAgent still applies the plain-URL rule to each request it sends, independent
    // of login.
    auto r = agent.send({"GET", "http://192.0.2.1/x", nullptr, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().description, HasSubstr("plain http:// is only allowed to loopback hosts"));
}

// The handshake fails before any HTTP exchange, so each refusal here leaves the fake's request log
// empty and is reported as an Http-kind error.
TEST(DxRestTls, CertificatesAndHostNamesAreVerified) {
    vt::FakeDxTrade fake;
    // Not trusted: the system store does not know the test CA.
    auto untrusted = dx::login(config_for(fake), dx::TransportOptions{});
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind(), CoreError::Kind::Http);
    EXPECT_TRUE(fake.requests().empty());

    // Trusted CA, but the certificate names another host.
    auto other = vt::test_ca().issue({"other.example"}, {"192.0.2.7"});
    vt::FakeDxTradeOptions o;
    o.cert_pem = other.cert_pem;
    o.key_pem = other.key_pem;
    vt::FakeDxTrade wrong_name(o);
    auto r = dx::login(config_for(wrong_name), trusting_transport());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Http);
    EXPECT_TRUE(wrong_name.requests().empty());

    // A CA other than the one that signed the server's certificate.
    vt::TestCa stranger;
    // Trust is replaced by a freshly made, unrelated CA, so the fake's certificate no longer
    // chains to anything trusted.
    dx::TransportOptions t = trusting_transport();
    t.trusted_ca_pem = stranger.cert_pem();
    EXPECT_FALSE(dx::login(config_for(fake), t));

    // localhost matches the loopback certificate as well.
    auto cfg = config_for(fake);
    // Reaching the same fake by the name localhost succeeds, so its certificate covers that name
    // as well as the loopback address.
    cfg.base_url = "https://localhost:" + std::to_string(fake.port());
    EXPECT_TRUE(dx::login(cfg, trusting_transport()));
}

// The 302 from the page carries a cookie. The session keeps it, and the token comes from the page
// at the end of the redirect.
TEST_F(DxRestSession, LoginFollowsSameOriginRedirectsWithTheirCookies) {
    vt::FakeReply moved;
    moved.status = 302;
    moved.redirect_to = "/home?x=1";
    moved.headers.emplace_back("Set-Cookie", "hop=from-redirect; Path=/");
    fake.script("GET", "/", moved);
    fake.script("GET", "/home", vt::FakeReply::html(R"(<meta name="csrf" content="tok-after-hop">)"));
    auto s = dx::login(config_for(fake), trusting_transport());
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->csrf_token, "tok-after-hop");
    EXPECT_EQ(s->jar.cookies.at("hop"), "from-redirect");

    // Too many hops fail with the client's text.
    vt::FakeReply loop;
    loop.status = 302;
    loop.redirect_to = "/";
    // script_always makes every GET / redirect to itself, so the client's redirect limit is
    // reached and its error text surfaces.
    fake.script_always("GET", "/", loop);
    auto tm = dx::login(config_for(fake), trusting_transport());
    ASSERT_FALSE(tm);
    EXPECT_THAT(tm.error().display(), HasSubstr("redirects"));
}

TEST_F(DxRestSession, RedirectsNeverCarryTheSessionToAnotherOrigin) {
    vt::FakeDxTradeOptions o;
    // The other origin answers without a session, so any request it gets would succeed if the
    // client sent it.
    o.enforce_session = false;
    vt::FakeDxTrade elsewhere(o);
    auto client = connect();
    ASSERT_TRUE(client);

    // An API call follows no redirect at all.
    vt::FakeReply away;
    away.status = 302;
    away.redirect_to = elsewhere.base_url() + "/landing";
    fake.script("DELETE", "/api/orders/cancel", away);
    auto r = client->cancel_order("ACC-1", "C1");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().display(), HasSubstr("redirect to " + elsewhere.base_url() + "/landing not followed"));
    EXPECT_TRUE(elsewhere.requests().empty());

    // A login page redirected to another site fails the login: its cookies and token never enter the
    // session, and the password is never sent.
    fake.clear_requests();
    fake.script("GET", "/", away);
    vt::FakeReply planted = vt::FakeReply::html(R"(<meta name="csrf" content="planted-token">)");
    planted.headers.emplace_back("Set-Cookie", "JSESSIONID=planted; Path=/");
    elsewhere.script("GET", "/landing", planted);
    auto foreign = dx::login(config_for(fake), trusting_transport());
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind(), CoreError::Kind::Login);
    EXPECT_THAT(foreign.error().display(), HasSubstr("Login page redirected to another origin"));
    EXPECT_TRUE(fake.requests_to("/api/auth/login").empty());
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_FALSE(elsewhere.requests()[0].header("Cookie"));

    // A POST redirected with 307 would carry its body: refused, nothing reaches the other origin.
    elsewhere.clear_requests();
    // 307 keeps the method and body, so following it would send the password off-origin; it is
    // refused before any request leaves.
    vt::FakeReply keep_body;
    keep_body.status = 307;
    keep_body.redirect_to = elsewhere.base_url() + "/api/auth/login";
    fake.script("POST", "/api/auth/login", keep_body);
    auto s = dx::login(config_for(fake), trusting_transport());
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().display(), HasSubstr("never forwarded to another origin"));
    EXPECT_TRUE(elsewhere.requests().empty());

    // A 302 after the login POST becomes a GET without the body and the cookies, and even a
    // "successful" answer from there is no login.
    keep_body.status = 302;
    fake.script("POST", "/api/auth/login", keep_body);
    elsewhere.script("GET", "/api/auth/login", vt::FakeReply::json(R"({"loginInfoTO":{"successful":true}})"));
    auto s2 = dx::login(config_for(fake), trusting_transport());
    ASSERT_FALSE(s2);
    EXPECT_THAT(s2.error().display(), HasSubstr("Login request redirected to another origin"));
    auto there = elsewhere.requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].method, "GET");
    EXPECT_EQ(there[0].body, "");
    EXPECT_FALSE(there[0].header("Cookie"));
    EXPECT_THAT(there[0].target, Not(HasSubstr(fake.options().password)));

    // Off-origin plain http is refused like any other plain URL.
    vt::FakeReply downgrade;
    downgrade.status = 302;
    downgrade.redirect_to = "http://192.0.2.1/x";
    fake.script("GET", "/", downgrade);
    auto d = dx::login(config_for(fake), trusting_transport());
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().display(), HasSubstr("plain http:// is only allowed to loopback hosts"));
}

// A value taken from a reply can never add a header of its own.
TEST_F(DxRestSession, HeaderValuesWithControlCharactersAreRefused) {
    // CR LF, a bare LF, \x01 and DEL are each rejected when the scraped token is about to go into
    // a header. The login POST is never sent.
    for (const char* token : {"tok\r\nX-Evil: 1", "tok\nX", "tok\x01", "tok\x7f"}) {
        fake.set_page(std::string(R"(<meta name="csrf" content=")") + token + "\">");
        fake.clear_requests();
        auto s = dx::login(config_for(fake), trusting_transport());
        ASSERT_FALSE(s) << token;
        EXPECT_THAT(s.error().display(), HasSubstr("X-CSRF-Token value holds a control character"));
        EXPECT_TRUE(fake.requests_to("/api/auth/login").empty());
    }
    // Restores a clean token so the connect() below can log in.
    fake.set_page(R"(<meta name="csrf" content="7f3c9a2e-csrf-token">)");

    // A cookie value from a reply that holds one: the call fails before anything is sent.
    auto client = connect();
    ASSERT_TRUE(client);
    vt::FakeReply evil = vt::FakeReply::json(R"({"status":"OK"})");
    // The literal is split after \x01 because a hex escape would otherwise absorb the following
    // 'b' as part of its value.
    evil.headers.emplace_back("Set-Cookie", "sneak=a\x01" "b; Path=/");
    // The reply to this call plants a cookie holding a control character in the session's jar.
    fake.script("POST", "/api/shortlocate/accept", evil);
    ::testing::internal::CaptureStderr();
    (void)client->short_locate_accept("L1");
    (void)::testing::internal::GetCapturedStderr();
    // The result and stderr of the planting call are discarded; only the jar change matters for
    // the next call.
    fake.clear_requests();
    // The next call builds its Cookie header from the tainted jar and fails before anything is
    // sent.
    auto r = client->cancel_order("ACC-1", "C1");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().display(), HasSubstr("Cookie value holds a control character"));
    EXPECT_TRUE(fake.requests().empty());
}

// A successful switch stores the new account and merges the reply's cookie into the jar. It sends
// the id as a query parameter with '&' encoded as %26 and an empty body, and its header set
// carries no tracking id.
TEST_F(DxRestSession, SwitchAccountMovesLaterCallsToTheNewAccount) {
    auto client = connect();
    ASSERT_TRUE(client);
    vt::FakeReply ok = vt::FakeReply::json("");
    ok.headers.emplace_back("Set-Cookie", "ACCT=second; Path=/");
    fake.script("POST", "/api/accounts/switch", ok);
    ASSERT_TRUE(client->switch_account("ACC&2"));
    EXPECT_EQ(client->current_account(), "ACC&2");
    EXPECT_THAT(client->cookie_header_now(), HasSubstr("ACCT=second"));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/api/accounts/switch?accountId=ACC%262");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(after_agent_headers(reqs[0]),
              (std::vector<std::string>{"Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
                                        "X-Requested-With", "X-CSRF-Token", "Sec-CH-UA", "Sec-CH-UA-Mobile",
                                        "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site",
                                        "Origin", "Referer", "Cookie"}));
    // Later calls put the switched-to account id into their bodies.
    ASSERT_TRUE(client->close_position("P", "AAPL"));
    EXPECT_THAT(fake.requests().back().body, HasSubstr(R"("accountId":"ACC&2")"));

    // A refusal is reported and fails: the client keeps trading on the account it had.
    fake.script("POST", "/api/accounts/switch", vt::FakeReply::json(R"({"error":"forbidden"})", 403));
    ::testing::internal::CaptureStderr();
    auto refused = client->switch_account("LIVE-9");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "HTTP error: HTTP 403 from " + fake.base_url() +
                                             "/api/accounts/switch?accountId=LIVE-9: {\"error\":\"forbidden\"}");
    EXPECT_THAT(err, HasSubstr("[auth] switch_account got 403 for account LIVE-9: {\"error\":\"forbidden\"}\n"));
    EXPECT_EQ(client->current_account(), "ACC&2");
}

// The switch holds no lock across its request: a cancel on another thread goes out and comes back
// while the switch still waits for its reply.
TEST_F(DxRestSession, SwitchAccountNeverHoldsUpOtherCalls) {
    auto client = connect();
    ASSERT_TRUE(client);
    vt::FakeReply slow = vt::FakeReply::json("");
    // The 1500 ms delay keeps the switch pending while the cancel runs on this thread.
    slow.delay = std::chrono::milliseconds(1500);
    slow.headers.emplace_back("Set-Cookie", "ACCT=second; Path=/");
    fake.script("POST", "/api/accounts/switch", slow);
    std::atomic<bool> switched{false};
    std::thread t([&] {
        EXPECT_TRUE(client->switch_account("ACC-2"));
        switched = true;
    });
    // Waiting until the switch request is recorded ensures the cancel really overlaps it.
    ASSERT_TRUE(fake.wait_for_requests(1, std::chrono::seconds(10)));
    ASSERT_TRUE(client->cancel_order("ACC-1", "C1"));
    // The switch has not finished yet, so the cancel completed without waiting on it.
    EXPECT_FALSE(switched.load());
    t.join();
    EXPECT_THAT(client->cookie_header_now(), HasSubstr("ACCT=second"));
    // The switch's cookie is merged in, not swapped for the jar: the login's JSESSIONID survives
    // it.
    EXPECT_THAT(client->cookie_header_now(), HasSubstr("JSESSIONID="));
}

// While connected, a switch to an account not known as a paper account is refused unless live
// trading is allowed, as at the connect; nothing is sent for it.
TEST_F(DxRestSession, RuntimeSwitchAppliesTheLiveAccountGuard) {
    // The live-account guard is built from an already logged-in session's parts, so any request it
    // failed to block would be accepted by the fake.
    auto s = dx::login(config_for(fake), trusting_transport());
    ASSERT_TRUE(s);
    auto account = [](std::string id, std::optional<bool> paper) {
        varnel::core::Account a;
        a.id = std::move(id);
        a.paperMoney = paper;
        return a;
    };
    dx::DxTradeClient::Parts p;
    p.base_url = s->base_url;
    p.csrf_token = s->csrf_token;
    p.tracking_id = kTrackingId;
    p.agent = s->agent;
    p.jar = s->jar;
    p.current_account = "PAPER-1";
    // Only accounts with paperMoney true pass. False, unknown (nullopt) and ids not in the list
    // are refused as LiveAccountGuard, with the flag shown as Some(...) or None.
    p.accounts = {account("PAPER-1", true), account("PAPER-2", true), account("LIVE-1", false), account("ODD-1", std::nullopt)};
    // p is passed without std::move so it can be reused below with allow_live set.
    auto guarded = std::make_shared<dx::DxTradeClient>(p);
    fake.clear_requests();
    struct Case {
        const char* id;
        const char* error;
    } refused[] = {
        {"LIVE-1", "account LIVE-1 is not a paper account (paperMoney=Some(false))"},
        {"ODD-1", "account ODD-1 is not a paper account (paperMoney=None)"},
        {"NEW-1", "account NEW-1 is not a paper account (paperMoney=None)"},
    };
    for (const auto& c : refused) {
        auto r = guarded->switch_account(c.id);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::LiveAccountGuard);
        EXPECT_THAT(r.error().display(), HasSubstr(c.error));
    }
    // The guard refuses before any request goes out, and the current account stays as it was.
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(guarded->current_account(), "PAPER-1");
    ASSERT_TRUE(guarded->switch_account("PAPER-2"));
    EXPECT_EQ(guarded->current_account(), "PAPER-2");

    // With allow_live set, the same live account is accepted.
    p.allow_live = true;
    auto live = std::make_shared<dx::DxTradeClient>(p);
    ASSERT_TRUE(live->switch_account("LIVE-1"));
    EXPECT_EQ(live->current_account(), "LIVE-1");
}

TEST_F(DxRestSession, ConnectionsAreReusedAcrossCallsAndThreads) {
    auto client = connect();
    ASSERT_TRUE(client);
    // Counts connections from here on, so the login's own connection is excluded.
    const auto before = fake.connections_accepted();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client->cancel_order("ACC-1", "C" + std::to_string(i)));
    // Twenty sequential calls open no new connection.
    EXPECT_EQ(fake.connections_accepted(), before);  // the login's connection carries them all

    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                if (client->cancel_order("ACC-1", "T")) ++ok;
        });
    for (auto& t : threads) t.join();
    // Four threads make 10 calls each, 40 in all. They may open at most one extra connection per
    // thread.
    EXPECT_EQ(ok.load(), 40);
    EXPECT_LE(fake.connections_accepted(), before + 4);
}

}  // namespace
}  // namespace dxrest
