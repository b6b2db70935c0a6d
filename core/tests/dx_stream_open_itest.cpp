// Opening the push stream against the fake platform: the connector request, the handshake and its
// failures, and the two reading phases that fill the first trading state.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/tests/dx_stream_fixture.hpp"
#include "testing/src/test_ca.hpp"

namespace dxstream {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DxStreamRequest, UrlHostAndOriginFollowTheBaseUrl) {
    struct Case {
        std::string base, url_prefix, host;
    };
    const std::vector<Case> cases = {
        {"https://127.0.0.1:8443", "wss://127.0.0.1:8443/client/connector?", "127.0.0.1:8443"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/client/connector?", "127.0.0.1:8080"},
        {"https://trade.example.com/platform", "wss://trade.example.com/platform/client/connector?", "trade.example.com"},
        // The scheme is replaced exactly as written: capitals stay (and the handshake refuses them).
        {"HTTPS://trade.example.com", "HTTPS://trade.example.com/client/connector?", "trade.example.com"},
    };
    for (const auto& c : cases) {
        auto r = dx::connector_request(c.base, "JSESSIONID=abc");
        ASSERT_TRUE(r) << c.base;
        EXPECT_THAT(r->url, StartsWith(c.url_prefix)) << c.base;
        EXPECT_EQ(r->host, c.host) << c.base;
        EXPECT_EQ(r->origin, c.base);
        EXPECT_EQ(r->cookie, "JSESSIONID=abc");
        // Everything from "/client/connector" on, query included, must equal the target the fake
        // connector expects, so the query built here is the one the platform page sends.
        EXPECT_EQ(r->url.substr(r->url.find("/client/connector")), std::string(vt::kFakeConnectorTarget));
    }
    // A cookie holding CR LF would slip an extra header line into the upgrade request, so the
    // builder must refuse it and report a WebSocket-kind error whose text names the request build.
    auto bad = dx::connector_request("https://127.0.0.1:1", "a=b\r\nX-Injected: 1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), CoreError::Kind::WebSocket);
    EXPECT_THAT(bad.error().display(), StartsWith("WebSocket error: Failed to build WS request: "));
}

// Every test gets a fresh fake platform built from the shared opening options. connector() reaches
// its scripted connector endpoint, whose queued scripts and recorded upgrade heads the tests set
// and inspect.
class DxStreamOpen : public ::testing::Test {
protected:
    DxStreamOpen() : fake(open_fake_options()) {}
    vt::FakeDxTrade fake;
    vt::FakeConnector& connector() { return fake.connector(); }
};

// With the default opening script, one open must yield a connected state holding the accounts,
// metrics, positions, instruments, locate destinations, routes and settings the fake sends, plus
// the single tracking id it issued.
TEST_F(DxStreamOpen, OpeningFillsTheFirstStateFromThePlatformsSequence) {
    auto opened = dx::open_dxtrade_stream(fake.base_url(), "JSESSIONID=s1; DXTFID=f1", fast_setup());
    ASSERT_TRUE(opened) << opened.error().display();
    const AppState& s = opened->state;
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.status, "Connected");
    ASSERT_TRUE(s.current_account);
    EXPECT_EQ(s.current_account->id, "ACC-1");
    EXPECT_EQ(s.accounts.size(), 3u);
    EXPECT_TRUE(s.metrics.has_value());
    EXPECT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.instruments.size(), 2u);
    EXPECT_EQ(s.short_locate_destinations, (std::vector<std::string>{"LOCATE-A", "LOCATE-B"}));
    EXPECT_EQ(s.default_routes.at("ACC-1").at("STOCK"), "ROUTE-A");
    EXPECT_EQ(s.user_settings.at("ORDER_CONFIRMATION"), "false");
    ASSERT_EQ(connector().tracking_ids().size(), 1u);
    EXPECT_EQ(opened->tracking_id, connector().tracking_ids()[0]);
    EXPECT_TRUE(opened->stream.is_open());
    // The returned stream keeps the read timeout that was in force during the opening.
    EXPECT_EQ(opened->stream.read_timeout(), fast_timings().open_read_timeout);

    // The upgrade request is exactly the platform page's: these headers, this order, nothing else.
    EXPECT_THAT(connector().handshake_problems(), ::testing::IsEmpty());
    // upgrade_heads holds the raw head of each upgrade request the fake received, one per attempt.
    auto heads = connector().upgrade_heads();
    ASSERT_EQ(heads.size(), 1u);
    const std::string host = "127.0.0.1:" + std::to_string(fake.port());
    const std::string prefix = "GET " + std::string(vt::kFakeConnectorTarget) + " HTTP/1.1\r\nHost: " + host +
                               "\r\nCookie: JSESSIONID=s1; DXTFID=f1\r\nOrigin: " + fake.base_url() +
                               "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: ";
    EXPECT_THAT(heads[0], StartsWith(prefix));
    // 24 is the length of the Base64 text of the 16 random key bytes that RFC 6455 requires, and 4
    // is the key line's CR LF followed by the empty line's CR LF, so nothing can follow the key.
    EXPECT_EQ(heads[0].size(), prefix.size() + 24 + 4);  // the key, then the blank line
    EXPECT_THAT(heads[0], ::testing::Not(HasSubstr("User-Agent")));
}

// An empty cookie string still produces the header with an empty value, so every request keeps the
// same header set and order.
TEST_F(DxStreamOpen, EmptyCookieJarStillSendsTheCookieHeader) {
    auto opened = dx::open_dxtrade_stream(fake.base_url(), "", fast_setup());
    ASSERT_TRUE(opened) << opened.error().display();
    auto heads = connector().upgrade_heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_THAT(heads[0], HasSubstr("\r\nCookie: \r\n"));
    EXPECT_THAT(connector().handshake_problems(), ::testing::IsEmpty());
}

// This second fake runs without TLS, so its base URL is plain http on loopback, the one place
// plain ws is accepted.
TEST_F(DxStreamOpen, PlainWsOverLoopback) {
    vt::FakeDxTradeOptions o = open_fake_options();
    o.tls = false;
    vt::FakeDxTrade plain(o);
    auto opened = dx::open_dxtrade_stream(plain.base_url(), "", fast_setup());
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->state.current_account->id, "ACC-1");
    EXPECT_THAT(plain.connector().handshake_problems(), ::testing::IsEmpty());
}

// With ACCOUNTS withheld, nothing ends the first phase early, so the opening waits out
// first_phase_limit and then succeeds with no current account.
TEST_F(DxStreamOpen, WithoutAccountsTheOpeningEndsAfterTheFirstPhaseAndStillSucceeds) {
    ConnectorScript s;
    s.withhold_accounts = true;
    connector().script(s);
    // Timing the call is how the test shows the phase ran to its limit instead of ending at once.
    const auto start = std::chrono::steady_clock::now();
    auto opened = dx::open_dxtrade_stream(fake.base_url(), "", fast_setup());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->state.connected);
    EXPECT_EQ(opened->state.status, "Connected");
    EXPECT_FALSE(opened->state.current_account);
    EXPECT_TRUE(opened->state.accounts.empty());
    // Everything else of the opening was still applied.
    EXPECT_EQ(opened->state.instruments.size(), 2u);
    // The first phase ran to its limit (never forever).
    EXPECT_GE(took, fast_timings().first_phase_limit);
}

// An ACCOUNTS message whose availableAccounts is null does not count. Had it started the 150 ms
// second phase, the opening would have ended before the messages sent 300 ms later, leaving no
// current account and no LATE instrument.
TEST_F(DxStreamOpen, UndecodableAccountsDoNotStartTheSecondPhase) {
    auto t = fast_setup();
    t.timings.second_phase_length = 150ms;
    ConnectorScript s;
    s.opening = false;
    s.steps = {ConnectorStep::text(framed("ACCOUNTS", R"({"availableAccounts":null})")),
               ConnectorStep::pause(300ms),  // longer than the second phase would be
               ConnectorStep::text(framed("INSTRUMENTS", R"([{"id":7,"symbol":"LATE"}])")),
               ConnectorStep::text(framed("ACCOUNTS", accounts_body()))};
    connector().script(s);
    auto opened = dx::open_dxtrade_stream(fake.base_url(), "", t);
    ASSERT_TRUE(opened);
    // With opening false, the fake sends only the scripted steps, so the one instrument is LATE.
    EXPECT_EQ(opened->state.instruments.size(), 1u);
    ASSERT_TRUE(opened->state.current_account);
}

// ACCOUNTS and INSTRUMENTS arrive in one push, so the instruments after ACCOUNTS in the same batch
// are applied too. INSIDE lands during the second phase, and the hold keeps AFTER back until the
// opening has returned.
TEST_F(DxStreamOpen, TheWholeAccountsBatchIsAppliedAndTheSecondPhaseIsBounded) {
    auto t = fast_setup();
    // Long enough that INSIDE, sent 50 ms into it, lands inside on a slow machine too.
    t.timings.second_phase_length = 2s;
    ConnectorScript s;
    s.opening = false;
    s.steps = {ConnectorStep::push({vt::push_envelope("ACCOUNTS", accounts_body()),
                                    vt::push_envelope("INSTRUMENTS", R"([{"id":1,"symbol":"SAME"}])")}),
               ConnectorStep::pause(50ms),
               ConnectorStep::text(framed("INSTRUMENTS", R"([{"id":2,"symbol":"INSIDE"}])")),
               ConnectorStep::hold(),
               ConnectorStep::text(framed("INSTRUMENTS", R"([{"id":3,"symbol":"AFTER"}])"))};
    connector().script(s);
    auto opened = dx::open_dxtrade_stream(fake.base_url(), "", t);
    // Releasing only after the open returns means the opening cannot have read AFTER; it is left
    // for the caller's stream.
    connector().release_hold();
    ASSERT_TRUE(opened);
    std::vector<std::string> symbols;
    for (const auto& i : opened->state.instruments) symbols.push_back(i.symbol.value_or(""));
    EXPECT_EQ(symbols, (std::vector<std::string>{"SAME", "INSIDE"}));
    // What came after the opening waits in the stream for the reader.
    auto r = opened->stream.read();
    // AFTER is sent only after the release, so early reads may time out. Up to twenty retries give
    // it time to arrive.
    for (int i = 0; i < 20 && r.status == dx::ReadStatus::TimedOut; ++i) r = opened->stream.read();
    ASSERT_EQ(r.status, dx::ReadStatus::Text);
    EXPECT_THAT(std::string(r.text), HasSubstr("AFTER"));
}

// The tracking id comes from the atmosphere frames. In the first phase each one replaces the last,
// and in the second phase one is taken only when the first phase found none.
TEST_F(DxStreamOpen, TrackingIdRules) {
    const std::string id1 = "11111111-1111-4111-8111-111111111111";
    const std::string id2 = "22222222-2222-4222-8222-222222222222";
    const std::string id3 = "33333333-3333-4333-8333-333333333333";
    {
        // Two in the first phase: the later wins; one in the second phase does not replace it.
        ConnectorScript s;
        s.opening = false;
        s.steps = {ConnectorStep::text(vt::atmosphere_frame(id1 + "|60000|X|")),
                   ConnectorStep::text(vt::atmosphere_frame(id2 + "|60000|X|")),
                   ConnectorStep::text(framed("ACCOUNTS", accounts_body())),
                   ConnectorStep::text(vt::atmosphere_frame(id3 + "|60000|X|"))};
        connector().script(s);
        auto opened = dx::open_dxtrade_stream(fake.base_url(), "", fast_setup());
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->tracking_id, id2);
    }
    {
        // None in the first phase: the second phase's is taken.
        ConnectorScript s;
        s.opening = false;
        s.steps = {ConnectorStep::text(framed("ACCOUNTS", accounts_body())),
                   ConnectorStep::text(vt::atmosphere_frame(id3 + "|60000|X|"))};
        connector().script(s);
        auto opened = dx::open_dxtrade_stream(fake.base_url(), "", fast_setup());
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->tracking_id, id3);
    }
}

// Each fault follows one INSTRUMENTS message. The opening must still succeed, keep what it read
// before the fault, and hand back a stream that is already closed.
TEST_F(DxStreamOpen, ServerFaultsDuringTheOpeningEndItEarlyButNotTheConnect) {
    struct Case {
        const char* name;
        ConnectorStep fault;
    };
    const std::vector<Case> cases = {
        {"close", ConnectorStep::close()},
        {"drop", ConnectorStep::drop()},
        {"garbage", ConnectorStep::raw(std::string("\xff\xfe not a frame", 15))},
    };
    for (const auto& c : cases) {
        ConnectorScript s;
        s.opening = false;
        s.steps = {ConnectorStep::text(framed("INSTRUMENTS", R"([{"id":1,"symbol":"KEPT"}])")), c.fault};
        connector().script(s);
        const auto start = std::chrono::steady_clock::now();
        auto opened = dx::open_dxtrade_stream(fake.base_url(), "", fast_setup());
        ASSERT_TRUE(opened) << c.name;
        // Ended at the fault, long before the first phase's limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, fast_timings().first_phase_limit) << c.name;
        EXPECT_TRUE(opened->state.connected) << c.name;
        ASSERT_EQ(opened->state.instruments.size(), 1u) << c.name;
        EXPECT_EQ(opened->state.instruments[0].symbol, "KEPT") << c.name;
        EXPECT_FALSE(opened->stream.is_open()) << c.name;
        // On a closed stream, a read reports the end at once rather than waiting and returning
        // TimedOut.
        EXPECT_NE(opened->stream.read().status, dx::ReadStatus::TimedOut) << c.name;
    }
}

// Each case queues its scripts on the connector in order, one per upgrade attempt. Cases with no
// scripts must fail before any connection is made.
TEST_F(DxStreamOpen, HandshakeFailuresAreWebSocketErrors) {
    const std::string base = fake.base_url();
    const std::string other_origin = "https://localhost:" + std::to_string(fake.port()) + "/client/connector";
    struct Case {
        const char* name;
        std::vector<ConnectorScript> scripts;
        std::string base;
        std::string expected;
    };
    ConnectorScript refused;
    refused.status = 403;
    ConnectorScript hop;
    hop.status = 302;
    hop.location = "/client/connector?hop=1";
    ConnectorScript no_location;
    no_location.status = 302;
    ConnectorScript cross;
    cross.status = 302;
    cross.location = other_origin;
    ConnectorScript dropped;
    dropped.drop = true;
    ConnectorScript hang;
    hang.hang = true;
    const std::vector<Case> cases = {
        {"refused", {refused}, base, "Handshake refused: HTTP 403"},
        {"redirect without Location", {no_location}, base, "without a Location header"},
        {"redirect to another origin", {cross}, base, "refused redirect to another origin"},
        {"four redirects", {hop, hop, hop, hop}, base, "Too many redirects"},
        {"closed at once", {dropped}, base, "WebSocket handshake with 127.0.0.1"},
        {"never answers the upgrade", {hang}, base, "timed out"},
        {"capital scheme", {}, "HTTPS" + base.substr(5), "URL scheme not supported: HTTPS"},
        // Refused before anything is sent: the cookie must not cross the network in the clear.
        {"plain ws to a remote host", {}, "http://192.0.2.1:80", "plain ws:// is allowed only to loopback"},
    };
    for (const auto& c : cases) {
        for (const auto& s : c.scripts) connector().script(s);
        const auto start = std::chrono::steady_clock::now();
        auto opened = dx::open_dxtrade_stream(c.base, "", fast_setup());
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().kind(), CoreError::Kind::WebSocket) << c.name;
        EXPECT_THAT(opened.error().display(), StartsWith("WebSocket error: ")) << c.name;
        EXPECT_THAT(opened.error().display(), HasSubstr(c.expected)) << c.name;
        // The bound of twice the handshake timeout plus one second means even the hanging upgrade
        // must fail by timing out, not by waiting forever.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * fast_timings().handshake_timeout + 1s) << c.name;
    }
    // No case may reach a completed upgrade on the fake.
    EXPECT_EQ(connector().upgrades(), 0u);
}

// Two same-origin 307 hops are followed before the landing script accepts the upgrade. The
// landing's target check is off because it is reached at the redirected path with its query, not
// at the standard target.
TEST_F(DxStreamOpen, SameOriginRedirectsAreFollowedWithTheSameHeaders) {
    ConnectorScript hop;
    hop.status = 307;
    hop.location = fake.base_url() + "/client/connector?hop=1";
    ConnectorScript landing;
    landing.check_target = false;
    connector().script(hop);
    connector().script(hop);
    connector().script(landing);
    auto opened = dx::open_dxtrade_stream(fake.base_url(), "JSESSIONID=s1", fast_setup());
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->state.current_account->id, "ACC-1");
    auto heads = connector().upgrade_heads();
    ASSERT_EQ(heads.size(), 3u);
    // The third head requests the path and query from the Location header while keeping the same
    // Cookie and Origin lines as the first.
    EXPECT_THAT(heads[2], StartsWith("GET /client/connector?hop=1 HTTP/1.1\r\n"));
    EXPECT_THAT(heads[2], HasSubstr("\r\nCookie: JSESSIONID=s1\r\nOrigin: " + fake.base_url() + "\r\n"));
    EXPECT_THAT(connector().handshake_problems(), ::testing::IsEmpty());
}

TEST_F(DxStreamOpen, TlsIsVerified) {
    // A certificate for another name: refused although the test CA signed it.
    vt::FakeDxTradeOptions o = open_fake_options();
    auto id = vt::test_ca().issue({"platform.example"}, {});
    o.cert_pem = id.cert_pem;
    o.key_pem = id.key_pem;
    vt::FakeDxTrade wrong_name(o);
    auto opened = dx::open_dxtrade_stream(wrong_name.base_url(), "", fast_setup());
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error().display(), HasSubstr("TLS handshake"));

    // A CA that is not trusted: the system store does not know the test CA.
    auto setup = fast_setup();
    // With no extra CA given, only the system store is used, and it does not contain the test CA.
    setup.trusted_ca_pem.clear();
    auto untrusted = dx::open_dxtrade_stream(fake.base_url(), "", setup);
    ASSERT_FALSE(untrusted);
    EXPECT_THAT(untrusted.error().display(), HasSubstr("TLS handshake"));
    // Neither refused TLS attempt reached the upgrade.
    EXPECT_EQ(connector().upgrades(), 0u);
}

TEST(DxStreamBlackHole, ConnectAndHandshakeHaveTimeLimits) {
    // A listener that never accepts, its queue filled: further connects get no answer at all.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Port zero in the zeroed address makes bind pick a free port, which getsockname then reads
    // back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of zero, with accept never called, lets the queue fill after very few connects.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    // Non-blocking connects return at once, so four attempts fill the queue without stalling the
    // test.
    for (int i = 0; i < 4; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM, 0);
        ::fcntl(f, F_SETFL, O_NONBLOCK);
        (void)::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(f);
    }
    auto setup = fast_setup();
    // Both limits are cut to 300 ms so whichever step stalls fails quickly, well under the three
    // seconds asserted below.
    setup.timings.connect_timeout = 300ms;
    setup.timings.handshake_timeout = 300ms;
    const std::string base = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    const auto start = std::chrono::steady_clock::now();
    auto opened = dx::open_dxtrade_stream(base, "", setup);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), CoreError::Kind::WebSocket);
    // Either the TCP connect or (when the kernel still completed it) the TLS handshake timed out.
    EXPECT_THAT(opened.error().display(), HasSubstr("timed out"));
    EXPECT_LT(took, 3s);
    // The fillers stay open until the call has returned, so the queue stays full for the whole
    // attempt.
    for (int f : fillers) ::close(f);
    ::close(listener);
}

}  // namespace
}  // namespace dxstream
