// Our QUIC transport against the fake depth service's QUIC half: verified handshakes (and the ways
// they must fail), control lines both ways, datagrams, many unidirectional streams, closes.
#include "depthwatch/src/quic/connection.hpp"
#include "runtime/src/runtime.hpp"
#include "testing/src/fake_depth_quic/fake_depth_quic.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace varnel::depthwatch::quic {
namespace {

using testing::FakeQuicDepth;
using testing::FakeQuicDepthOptions;
using namespace std::chrono_literals;

asio::ip::udp::endpoint target_of(const FakeQuicDepth& fake, const char* addr = "127.0.0.1") {
    return {asio::ip::make_address(addr), fake.port()};
}

ClientTls trusted(std::string name = "127.0.0.1", std::string alpn = "quorvane-l2") {
    return ClientTls{std::move(alpn), std::move(name), varnel::testing::test_ca().cert_pem()};
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct QuicTransport : ::testing::Test {
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};

    QuicResult<void> handshake_with(const FakeQuicDepth& fake, const ClientTls& tls, const char* addr = "127.0.0.1") {
        auto r = rt.block_on([&]() -> asio::awaitable<QuicResult<void>> {
            auto c = connect(rt.executor(), target_of(fake, addr), tls);
            if (!c) co_return Err{c.error()};
            co_return co_await c->handshake(Wait::within(10s));
        }());
        return std::move(r.value());
    }
};

TEST_F(QuicTransport, VerifiedHandshakeByIpAndNameAndOverIpv6) {
    FakeQuicDepth v4;
    EXPECT_TRUE(handshake_with(v4, trusted("127.0.0.1")));
    EXPECT_TRUE(handshake_with(v4, trusted("localhost")));
    FakeQuicDepthOptions o6;
    o6.ipv6 = true;
    FakeQuicDepth v6(o6);
    EXPECT_TRUE(handshake_with(v6, trusted("::1"), "::1"));
}

TEST_F(QuicTransport, HandshakeFailsForWrongNameUntrustedExpiredOrWrongAlpn) {
    FakeQuicDepth good;
    FakeQuicDepthOptions expired_opts;
    expired_opts.identity = varnel::testing::expired_loopback_identity();
    FakeQuicDepth expired(expired_opts);
    FakeQuicDepthOptions other_alpn;
    other_alpn.alpns = {"quorvane-tunnel"};
    FakeQuicDepth tunnel_only(other_alpn);
    struct Case {
        const char* what;
        FakeQuicDepth* fake;
        ClientTls tls;
    } cases[] = {
        {"wrong name", &good, trusted("svc.example")},
        {"untrusted", &good, ClientTls{"quorvane-l2", "127.0.0.1", ""}},
        {"expired", &expired, trusted()},
        {"wrong ALPN", &tunnel_only, trusted()},
    };
    for (auto& c : cases) {
        auto r = handshake_with(*c.fake, c.tls);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, ErrorKind::Connection) << c.what;
        EXPECT_FALSE(r.error().message.empty()) << c.what;
    }
}

TEST_F(QuicTransport, LinesDatagramsManyStreamsAndPeerClose) {
    FakeQuicDepth fake;
    auto conn_r = connect(rt.executor(), target_of(fake), trusted());
    ASSERT_TRUE(conn_r);
    Connection conn = std::move(conn_r.value());
    auto reply = rt.block_on([&]() -> asio::awaitable<std::string> {
        if (!co_await conn.handshake(Wait::within(10s))) co_return "no handshake";
        auto s = co_await conn.open_bidi(Wait::within(10s));
        if (!s) co_return s.error().message;
        Stream control = std::move(s.value());
        auto line = bytes("{\"action\":\"auth\",\"api_key\":\"k1\"}\n");
        if (!co_await control.write_all(line, Wait::within(10s))) co_return "write failed";
        std::string got;
        std::uint8_t b[64];
        while (got.find('\n') == std::string::npos) {
            auto n = co_await control.read_some(b, Wait::within(10s));
            if (!n) co_return n.error().message;
            got.append(reinterpret_cast<char*>(b), *n);
        }
        co_return got;
    }());
    EXPECT_EQ(reply.value(), "{\"status\":\"ok\"}\n");
    ASSERT_TRUE(fake.wait_lines(0, 1)) << fake.connection_count() << " " << fake.lines(0).size() << fake.lines(1).size();
    EXPECT_EQ(fake.keys(), std::vector<std::string>{"k1"});

    // More streams than the peer may have open at once: each closed one makes room for the next.
    const int streams = 150;
    for (int i = 0; i < streams; ++i) ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(bytes("x")))) << i;
    ASSERT_TRUE(fake.send_datagram(0, bytes("dgram")));
    auto got = rt.block_on([&]() -> asio::awaitable<std::pair<int, std::string>> {
        int n = 0;
        std::string dg;
        auto ev = conn.events();
        while (n < streams || dg.empty()) {
            ev.get_and_update();
            if (auto d = conn.try_recv_datagram()) dg.assign(d->begin(), d->end());
            while (auto s = conn.try_accept_uni()) {
                std::uint8_t f[5];
                if (co_await s->read_exact(f, Wait::within(10s))) ++n;
            }
            if (n < streams || dg.empty()) co_await ev.changed();
        }
        co_return std::pair{n, dg};
    }());
    EXPECT_EQ(got.value().first, streams);
    EXPECT_EQ(got.value().second, "dgram");

    fake.close(0, 42, "bye");
    auto closed = rt.block_on([&]() -> asio::awaitable<std::optional<QuicError>> {
        auto r = co_await conn.recv_datagram(Wait::within(10s));
        co_return r ? std::nullopt : std::optional<QuicError>(r.error());
    }());
    ASSERT_TRUE(closed.value());
    EXPECT_EQ(closed.value()->kind, ErrorKind::Connection);
    auto ci = conn.close_info();
    ASSERT_TRUE(ci);
    EXPECT_TRUE(ci->by_peer) << closed.value()->message;
    EXPECT_EQ(ci->code, 42u);
    EXPECT_EQ(ci->reason, "bye");
}

TEST_F(QuicTransport, OurCloseReachesThePeerWithCodeAndReason) {
    FakeQuicDepth fake;
    auto conn_r = connect(rt.executor(), target_of(fake), trusted());
    ASSERT_TRUE(conn_r);
    Connection conn = std::move(conn_r.value());
    Stream control;
    auto ok = rt.block_on([&]() -> asio::awaitable<bool> {
        if (!co_await conn.handshake(Wait::within(10s))) co_return false;
        auto s = co_await conn.open_bidi(Wait::within(10s));
        if (!s) co_return false;
        control = std::move(s.value());
        co_return bool(co_await control.write_all(bytes("hello\n"), Wait::within(10s)));
    }());
    ASSERT_TRUE(ok.value());
    ASSERT_TRUE(fake.wait_lines(0, 1));
    conn.close(0, "shutdown");
    ASSERT_TRUE(fake.wait_closed(0));
    auto c = fake.close_of(0);
    EXPECT_TRUE(c->by_peer);
    EXPECT_TRUE(c->application);
    EXPECT_EQ(c->code, 0u);
    EXPECT_EQ(c->reason, "shutdown");
}

TEST_F(QuicTransport, SilentPeerEndsByIdleTimeOutAndKeepAliveHoldsAQuietOne) {
    FakeQuicDepthOptions o;
    o.idle_timeout = 300ms;
    FakeQuicDepth fake(o);
    auto conn_r = connect(rt.executor(), target_of(fake), trusted());
    ASSERT_TRUE(conn_r);
    Connection conn = std::move(conn_r.value());
    ASSERT_TRUE(rt.block_on(conn.handshake(Wait::within(10s))).value());
    // Quiet but alive for several idle periods: keep-alive holds the connection.
    auto quiet = rt.block_on(conn.recv_datagram(Wait::within(1200ms)));
    ASSERT_FALSE(quiet.value());
    EXPECT_EQ(quiet.value().error().kind, ErrorKind::TimedOut);
    // Dead: the idle time-out ends it.
    fake.set_drop_all(true);
    auto dead = rt.block_on(conn.recv_datagram(Wait::within(10s)));
    ASSERT_FALSE(dead.value());
    EXPECT_EQ(dead.value().error().kind, ErrorKind::Connection);
}

}  // namespace
}  // namespace varnel::depthwatch::quic
