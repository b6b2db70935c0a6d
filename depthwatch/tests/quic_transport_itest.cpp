// Our QUIC transport against the fake depth service's QUIC half: verified handshakes (and the ways
// they must fail), control lines both ways, datagrams, many unidirectional streams, closes.
#include "depthwatch/src/quic/connection.hpp"
#include "depthwatch/tests/support/silence.hpp"
#include "runtime/src/runtime.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_depth_quic/fake_depth_quic.hpp"
#include "testing/src/udp_delay_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace varnel::depthwatch::quic {
namespace {

using testing::FakeQuicDepth;
using testing::FakeQuicDepthOptions;
using testing::UniEnd;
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

    // More streams than the peer may have open at once: each one read and released makes room for the
    // next, so the peer pushes while they are read.
    const int streams = 150;
    std::thread pusher([&] {
        for (int i = 0; i < streams; ++i) ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(bytes("x")))) << i;
        ASSERT_TRUE(fake.send_datagram(0, bytes("dgram")));
    });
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
    pusher.join();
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

// An authenticated connection to the fake at `target` (its first control line in), so the fake may push.
Connection connect_and_auth(QuicTransport& t, const asio::ip::udp::endpoint& target, TransportOptions options = {},
                            std::string alpn = "quorvane-l2") {
    auto conn_r = connect(t.rt.executor(), target, trusted("127.0.0.1", std::move(alpn)), options);
    EXPECT_TRUE(conn_r);
    if (!conn_r) return {};
    Connection conn = std::move(conn_r.value());
    auto ok = t.rt.block_on([&]() -> asio::awaitable<bool> {
        if (!co_await conn.handshake(Wait::within(10s))) co_return false;
        auto s = co_await conn.open_bidi(Wait::within(10s));
        if (!s) co_return false;
        Stream control = std::move(s.value());
        if (!co_await control.write_all(bytes("{\"action\":\"auth\",\"api_key\":\"k\"}\n"), Wait::within(10s)))
            co_return false;
        std::uint8_t b[64];
        co_return bool(co_await control.read_some(b, Wait::within(10s)));  // the reply: the peer is ready
    }());
    EXPECT_TRUE(ok.value());
    return conn;
}

std::vector<std::uint8_t> numbered(std::uint32_t i, std::size_t size) {
    std::vector<std::uint8_t> d(size, static_cast<std::uint8_t>(i));
    std::memcpy(d.data(), &i, sizeof i);
    return d;
}

std::uint32_t number_of(const std::vector<std::uint8_t>& d) {
    std::uint32_t i = 0;
    if (d.size() >= sizeof i) std::memcpy(&i, d.data(), sizeof i);
    return i;
}

// The next stream the peer opens, waited for up to 10 s.
std::optional<Stream> accept_uni_within(QuicTransport& t, Connection& conn) {
    auto r = t.rt.block_on([&]() -> asio::awaitable<std::optional<Stream>> {
        auto ev = conn.events();
        for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
            ev.get_and_update();
            if (auto s = conn.try_accept_uni()) co_return std::move(*s);
            (void)co_await ev.changed_for(until - Clock::now());
        }
        co_return std::nullopt;
    }());
    return std::move(r.value());
}

// The streams the peer opens, held: until more than `n` came, or `n` came and finished and a while
// passed in which no more did.
std::vector<Stream> hold_streams(QuicTransport& t, Connection& conn, std::size_t n) {
    auto r = t.rt.block_on([&]() -> asio::awaitable<std::vector<Stream>> {
        std::vector<Stream> streams;
        auto ev = conn.events();
        std::optional<Clock::time_point> quiet_until;
        for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
            ev.get_and_update();
            while (auto s = conn.try_accept_uni()) streams.push_back(std::move(*s));
            if (streams.size() > n) break;
            const bool all_done = streams.size() == n && std::all_of(streams.begin(), streams.end(), [](const Stream& s) {
                                      return !s.received().more;
                                  });
            if (all_done && !quiet_until) quiet_until = Clock::now() + 300ms;
            if (quiet_until && Clock::now() >= *quiet_until) break;
            (void)co_await ev.changed_for(50ms);
        }
        co_return streams;
    }());
    return std::move(r.value());
}

// Streams the owner holds count against what the peer may open even once they have finished: an
// owner that keeps frames for later bounds what the peer can make it keep. Letting one go makes room.
TEST_F(QuicTransport, FinishedStreamsHeldByTheOwnerKeepThePeerWithinItsStreamCount) {
    FakeQuicDepth fake;
    TransportOptions o;
    o.max_incoming_streams = 3;
    Connection conn = connect_and_auth(*this, target_of(fake), o);
    ASSERT_TRUE(conn.valid());
    std::thread pusher([&] {
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(bytes("x")))) << i;
    });
    auto held = hold_streams(*this, conn, 3);
    ASSERT_EQ(held.size(), 3u);
    held.front().release();
    EXPECT_TRUE(accept_uni_within(*this, conn));
    pusher.join();
}

// A stream let go makes room for one more once: the reset the peer answers our request to stop
// sending with gives none again.
TEST_F(QuicTransport, AStreamResetAfterItsReleaseMakesRoomOnce) {
    FakeQuicDepth fake;
    TransportOptions o;
    o.max_incoming_streams = 3;
    Connection conn = connect_and_auth(*this, target_of(fake), o);
    ASSERT_TRUE(conn.valid());
    ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame_header(50), UniEnd::Stall));
    auto first = accept_uni_within(*this, conn);
    ASSERT_TRUE(first);
    first->release();  // the peer stops sending with a reset: the stream is stalled on its side
    std::thread pusher([&] {
        for (int i = 0; i < 4; ++i) {
            if (!fake.send_uni(0, FakeQuicDepth::frame(bytes("x")))) return;  // no room for the fourth
        }
    });
    // Three more may be open at once; a fourth would need room a second time.
    auto held = hold_streams(*this, conn, 3);
    EXPECT_EQ(held.size(), 3u);
    held.clear();  // room for the pusher's last one
    pusher.join();
}

TEST_F(QuicTransport, BurstOfDatagramsArrivesWholeAndInOrder) {
    // More than a socket's default queue in one go: the peer sends it in runs of packets per call, and
    // every datagram comes out of the runs as it went in.
    FakeQuicDepth fake;
    Connection conn = connect_and_auth(*this, target_of(fake));
    ASSERT_TRUE(conn.valid());
    const std::uint32_t n = 4000;
    std::vector<std::vector<std::uint8_t>> all;
    for (std::uint32_t i = 0; i < n; ++i) all.push_back(numbered(i, 150 + i % 50));
    ASSERT_EQ(fake.send_datagrams(0, all), n);
    auto got = rt.block_on([&]() -> asio::awaitable<std::vector<std::uint32_t>> {
        std::vector<std::uint32_t> order;
        while (order.size() < n) {
            auto d = co_await conn.recv_datagram(Wait::within(10s));
            if (!d) break;
            EXPECT_EQ(d.value(), all[number_of(d.value()) % n]);
            order.push_back(number_of(d.value()));
        }
        co_return order;
    }());
    ASSERT_EQ(got.value().size(), n) << "datagrams lost";
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(got.value()[i], i);
    EXPECT_EQ(conn.datagram_drops(), 0u);
}

TEST_F(QuicTransport, DatagramsBeyondTheQueueBoundDropTheOldestCountedAndKeepOrder) {
    FakeQuicDepth fake;
    TransportOptions o;
    o.datagram_queue_bytes = 10'000;
    Connection conn = connect_and_auth(*this, target_of(fake), o);
    ASSERT_TRUE(conn.valid());
    std::vector<std::vector<std::uint8_t>> all;
    for (std::uint32_t i = 0; i < 100; ++i) all.push_back(numbered(i, 1000));
    ASSERT_EQ(fake.send_datagrams(0, all), all.size());
    // Nobody reads meanwhile: the driver queues them, keeping the newest 10,000 bytes.
    auto counted = rt.block_on([&]() -> asio::awaitable<bool> {
        auto ev = conn.events();
        for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
            ev.get_and_update();
            if (conn.datagram_drops() >= 90) co_return true;
            (void)co_await ev.changed_for(deadline - Clock::now());
        }
        co_return false;
    }());
    ASSERT_TRUE(counted.value()) << "drops counted: " << conn.datagram_drops();
    EXPECT_EQ(conn.datagram_drops(), 90u);
    std::vector<std::uint8_t> d;
    std::vector<std::uint32_t> kept;
    while (conn.try_recv_datagram(d)) kept.push_back(number_of(d));
    std::vector<std::uint32_t> newest;
    for (std::uint32_t i = 90; i < 100; ++i) newest.push_back(i);
    EXPECT_EQ(kept, newest);
}

TEST_F(QuicTransport, BulkBothWaysBeyondEveryWindowArrivesIntact) {
    // Through the fake's tunnel mode and its echo backend: more than a stream's receive window and its
    // send bound, written in pieces that straddle the send blocks, read in odd-sized pieces.
    FakeQuicDepthOptions fo;
    fo.alpns = {"quorvane-tunnel"};
    fo.tunnel = true;
    FakeQuicDepth fake(fo);
    Connection conn = connect_and_auth(*this, target_of(fake), {}, "quorvane-tunnel");
    ASSERT_TRUE(conn.valid());
    const std::size_t total = 5u << 20;
    auto pattern = [](std::size_t i) { return static_cast<std::uint8_t>((i * 7 + i / 4093) & 0xff); };
    auto echoed = rt.block_on([&]() -> asio::awaitable<std::string> {
        using namespace asio::experimental::awaitable_operators;
        auto st = co_await conn.open_bidi(Wait::within(10s));
        if (!st) co_return "open: " + st.error().message;
        Stream s = std::move(st.value());
        if (!co_await s.write_all(bytes("{\"service\":\"ibkr\"}\n"), Wait::within(10s))) co_return "request";
        std::string reply;
        for (std::uint8_t b = 0; b != '\n';) {
            if (!co_await s.read_exact(std::span<std::uint8_t>(&b, 1), Wait::within(10s))) co_return "reply";
            reply.push_back(static_cast<char>(b));
        }
        auto writer = [&]() -> asio::awaitable<std::string> {
            std::vector<std::uint8_t> piece(100'003);
            for (std::size_t at = 0; at < total;) {
                const std::size_t n = std::min(piece.size(), total - at);
                for (std::size_t k = 0; k < n; ++k) piece[k] = pattern(at + k);
                if (!co_await s.write_all(std::span<const std::uint8_t>(piece.data(), n), Wait::within(30s)))
                    co_return "write";
                at += n;
            }
            (void)s.finish();
            co_return "";
        };
        auto reader = [&]() -> asio::awaitable<std::string> {
            std::vector<std::uint8_t> in(7'001);
            std::size_t at = 0;
            for (;;) {
                auto n = co_await s.read_some(in, Wait::within(30s));
                if (!n) {
                    if (n.error().kind != ErrorKind::Finished) co_return "read: " + n.error().message;
                    break;
                }
                for (std::size_t k = 0; k < *n; ++k) {
                    if (in[k] != pattern(at + k)) co_return "byte " + std::to_string(at + k) + " differs";
                }
                at += *n;
            }
            co_return at == total ? "" : "got " + std::to_string(at) + " bytes";
        };
        auto [w, r] = co_await (writer() && reader());
        co_return w + r;
    }());
    EXPECT_EQ(echoed.value(), "");
}

// The handshake, then a bidirectional stream into `control` carrying `line`.
asio::awaitable<bool> open_control(Connection& conn, Stream& control, const std::string& line) {
    if (!co_await conn.handshake(Wait::within(10s))) co_return false;
    auto s = co_await conn.open_bidi(Wait::within(10s));
    if (!s) co_return false;
    control = std::move(s.value());
    co_return bool(co_await control.write_all(bytes(line), Wait::within(10s)));
}

// The peer stops reading a stream of ours: the next write, even one that would fit at once, and one
// already waiting for room (its bytes sent, never to be acknowledged), end with the reason. A stream
// we reset ourselves says so.
TEST_F(QuicTransport, WritesEndWhenThePeerStopsReadingAndOurOwnResetIsToldApart) {
    enum class Step { PeerStops, PeerStopsUnderAWaitingWrite, WeReset };
    const struct Case {
        const char* what;
        Step step;
        std::size_t bytes;  // the write's; the send bound is 1000
        ErrorKind kind;
        const char* message;
    } cases[] = {
        {"next write", Step::PeerStops, 10, ErrorKind::Reset, "stream stopped by peer"},
        {"waiting write", Step::PeerStopsUnderAWaitingWrite, 2000, ErrorKind::Reset, "stream stopped by peer"},
        {"our reset", Step::WeReset, 10, ErrorKind::Local, "stream reset locally"},
    };
    for (const Case& c : cases) {
        FakeQuicDepth fake;
        TransportOptions o;
        o.stream_send_buffer = 1000;
        auto conn_r = connect(rt.executor(), target_of(fake), trusted(), o);
        ASSERT_TRUE(conn_r) << c.what;
        Connection conn = std::move(conn_r.value());
        Stream control;
        auto ready = rt.block_on([&]() -> asio::awaitable<bool> {
            const std::string auth = "{\"action\":\"auth\",\"api_key\":\"k\"}\n";
            if (!co_await open_control(conn, control, auth)) co_return false;
            std::uint8_t b[64];
            co_return bool(co_await control.read_some(b, Wait::within(10s)));
        }());
        ASSERT_TRUE(ready.value()) << c.what;

        const std::vector<std::uint8_t> data(c.bytes, 'x');
        std::atomic<int> attempts{0};  // the Wait's stop test runs before each attempt to write
        auto write = [&]() -> asio::awaitable<QuicResult<void>> {
            // A write that nothing wakes ends Stopped at the limit, before its last attempt.
            const auto limit = Clock::now() + varnel::testing::kWaitLimit;
            Wait w{limit, [&attempts, limit] {
                       ++attempts;
                       return Clock::now() >= limit;
                   }};
            co_return co_await control.write_all(data, std::move(w));
        };
        QuicResult<void> r;
        switch (c.step) {
            case Step::PeerStops:
                ASSERT_TRUE(fake.stop_reading_control(0)) << c.what;
                r = rt.block_on(write()).value();
                break;
            case Step::PeerStopsUnderAWaitingWrite: {
                // Nothing of ours reaches the peer from here: the first 1000 bytes fill the bound and
                // the write waits for an acknowledgement that cannot come.
                fake.set_drop_all(true);
                auto writer = rt.spawn(write());
                // The third attempt is the first after the write began to wait for events.
                const bool waiting = varnel::testing::eventually([&] { return attempts >= 3; });
                const bool stopped = waiting && fake.stop_reading_control(0, /*await_reset=*/false);
                if (!stopped) conn.close(0, "");  // the writer must end before its state goes
                r = writer.join_blocking().value();
                ASSERT_TRUE(waiting && stopped) << c.what;
                break;
            }
            case Step::WeReset:
                control.reset(5);
                r = rt.block_on(write()).value();
                break;
        }
        EXPECT_FALSE(r) << c.what << ": the write was taken";
        if (r) continue;
        EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().message;
        EXPECT_EQ(r.error().message, c.message) << c.what;
    }
}

TEST_F(QuicTransport, OurCloseReachesThePeerWithCodeAndReason) {
    FakeQuicDepth fake;
    auto conn_r = connect(rt.executor(), target_of(fake), trusted());
    ASSERT_TRUE(conn_r);
    Connection conn = std::move(conn_r.value());
    Stream control;
    auto ok = rt.block_on([&]() -> asio::awaitable<bool> {
        const std::string hello = "hello\n";
        co_return co_await open_control(conn, control, hello);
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

// Both sides with a short idle time-out, through a path that can fall silent both ways. A quiet but
// live peer keeps the connection for two time-outs (keep-alive); a silent one is noticed by the
// time-out counted from its last packet, not a third later when our keep-alive PING would restart the
// library's own idle timer. Both roles: the fake service's side ends by the same rule.
TEST_F(QuicTransport, SilentPeerEndsByIdleTimeOutFromItsLastPacketAndKeepAliveHoldsAQuietOne) {
    constexpr auto kIdle = test::kSilentIdle;
    FakeQuicDepthOptions fo;
    fo.idle_timeout = kIdle;
    FakeQuicDepth fake(fo);
    varnel::testing::UdpDelayRelay path(fake.port(), 0, 0ms);
    TransportOptions o;
    o.idle_timeout = kIdle;
    Connection conn = connect_and_auth(*this, {asio::ip::make_address("127.0.0.1"), path.port()}, o);
    ASSERT_TRUE(conn.valid());

    // Quiet but alive: keep-alive holds it.
    auto quiet = rt.block_on(conn.recv_datagram(Wait::within(2 * kIdle)));
    ASSERT_FALSE(quiet.value());
    EXPECT_EQ(quiet.value().error().kind, ErrorKind::TimedOut);

    // The peer's last packet, then nothing more either way.
    ASSERT_TRUE(fake.send_datagram(0, bytes("last")));
    ASSERT_TRUE(rt.block_on(conn.recv_datagram(Wait::within(10s))).value());
    path.drop_all(true);
    const auto silent_from = Clock::now();
    auto dead = rt.block_on(conn.recv_datagram(Wait::within(varnel::testing::kWaitLimit)));
    const auto ours = Clock::now() - silent_from;
    ASSERT_TRUE(fake.wait_closed(0));
    const auto theirs = Clock::now() - silent_from;
    ASSERT_FALSE(dead.value());
    EXPECT_EQ(dead.value().error().message, "connection lost: timed out");
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // Not before the time-out either (a sixth below it: the test thread may notice the silence late).
    EXPECT_GE(ours, kIdle * 5 / 6) << ms(ours) << " ms";
    // The library alone: 4/3 of the time-out.
    EXPECT_LT(ours, test::kSilentBound) << ms(ours) << " ms";
    EXPECT_LT(theirs, test::kSilentBound) << ms(theirs) << " ms";
}

}  // namespace
}  // namespace varnel::depthwatch::quic
