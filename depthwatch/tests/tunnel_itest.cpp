// The local tunnel end to end: local TCP clients through one shared, authenticated QUIC connection to
// the fake depth service's tunnel mode and its echo backend; refusals, lost connections, foreign users
// and the shutdown signal.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <netinet/tcp.h>
#include <unistd.h>

#include <future>

#include "depthwatch/src/tunnel_client.hpp"
#include "depthwatch/tests/support/hostile_text.hpp"
#include "depthwatch/tests/support/log_capture.hpp"
#include "depthwatch/tests/support/silence.hpp"
#include "runtime/src/runtime.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_depth_quic/fake_depth_quic.hpp"
#include "testing/src/udp_delay_relay.hpp"

namespace varnel::depthwatch::tunnel_client {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using testing::FakeQuicDepth;
using testing::FakeQuicDepthOptions;
using testing::TunnelReply;
using L = spdlog::level::level_enum;

const std::string kKey = "SENTINEL-tunnel-key";

// A local client of the tunnel, with blocking reads and writes.
struct Client {
    boost::asio::io_context io;
    tcp::socket s{io};
    explicit Client(const tcp::endpoint& ep) { s.connect(ep); }
    void send(const std::string& b) { boost::asio::write(s, boost::asio::buffer(b)); }
    std::string read(std::size_t n) {
        std::string out(n, '\0');
        boost::asio::read(s, boost::asio::buffer(out));
        return out;
    }
    // Everything until the tunnel's end of stream (or a reset).
    std::string rest() {
        std::string out;
        char buf[4096];
        for (;;) {
            boost::system::error_code ec;
            std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
            out.append(buf, n);
            if (ec) return out;
        }
    }
    void half_close() { s.shutdown(tcp::socket::shutdown_send); }
};

FakeQuicDepthOptions tunnel_fake(TunnelReply reply = TunnelReply::Connected) {
    FakeQuicDepthOptions o;
    o.alpns = {kTunnelAlpn};
    o.tunnel = true;
    o.tunnel_reply = reply;
    return o;
}

class Tunnel : public ::testing::Test {
protected:
    void SetUp() override {
        logs = test::capture_logs();
        logs->clear();
    }
    void TearDown() override {
        for (const auto& l : logs->lines()) EXPECT_EQ(l.text.find("SENTINEL"), std::string::npos) << l.text;
    }

    tcp::endpoint start(const std::string& url, TunnelOptions o = {}) {
        auto [tx, rx] = runtime::Watch<bool>::create(false);
        stop_tx = std::move(tx);
        if (o.extra_ca_pem.empty()) o.extra_ca_pem = testing::test_ca().cert_pem();
        auto r = rt.block_on(start_tunnel(url, kKey, "ibkr", std::move(rx), o)).value();
        EXPECT_TRUE(r);
        return r ? *r : tcp::endpoint{};
    }

    bool wait(L level, const std::string& part) { return logs->wait_for(level, part); }

    std::shared_ptr<test::CaptureSink> logs;
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
    runtime::WatchSender<bool> stop_tx;
};

TEST_F(Tunnel, ClientsShareOneConnectionAndRelayBothWays) {
    FakeQuicDepth fake(tunnel_fake());
    auto addr = start(fake.url());
    EXPECT_EQ(addr.address().to_string(), "127.0.0.1");
    EXPECT_NE(addr.port(), 0);
    EXPECT_EQ(logs->count(L::info, "Tunnel listener bound on 127.0.0.1:" + std::to_string(addr.port())), 1u);

    Client a(addr), b(addr);
    a.send("early bytes");  // before the service has answered: they follow the request line
    EXPECT_EQ(a.read(11), "early bytes");
    b.send("ping");
    EXPECT_EQ(b.read(4), "ping");
    EXPECT_EQ(fake.connection_count(), 1u);
    EXPECT_EQ(logs->count(L::info, "Tunnel authenticated with " + fake.url()), 1u);
    EXPECT_EQ(logs->count(L::info, "reconnecting"), 0u);
    EXPECT_EQ(fake.service_requests(), (std::vector<std::string>{"{\"service\":\"ibkr\"}", "{\"service\":\"ibkr\"}"}));
    EXPECT_EQ(logs->count(L::debug, "(service: ibkr)"), 2u);

    // Half-close: the service sees the end, its remaining bytes and its own end still arrive.
    a.half_close();
    EXPECT_EQ(a.rest(), "");
    ASSERT_TRUE(wait(L::debug, "(tcp->quic: Ok(11), quic->tcp: Ok(11))"));

    stop_tx.send(true);
    ASSERT_TRUE(wait(L::info, "Tunnel accept loop shutting down"));
    ASSERT_TRUE(fake.wait_closed(0));
    EXPECT_EQ(fake.close_of(0)->reason, "shutdown");
    EXPECT_EQ(fake.close_of(0)->code, 0u);
    EXPECT_EQ(b.rest(), "");  // the relay on the closed connection ends
    boost::asio::io_context io;
    tcp::socket late(io);
    boost::system::error_code ec;
    late.connect(addr, ec);
    EXPECT_TRUE(ec);  // the listener is gone
}

TEST_F(Tunnel, ReplyWithDataInTheSameWrite) {
    FakeQuicDepth fake(tunnel_fake(TunnelReply::ConnectedWithData));
    Client c(start(fake.url()));
    EXPECT_EQ(c.read(5), "hello");
    c.send("x");
    EXPECT_EQ(c.read(1), "x");
    stop_tx.send(true);
}

// The service stops reading a relay's stream: what the local client sends next ends that direction
// with the reason instead of vanishing, and the relay ends once the service's side has.
TEST_F(Tunnel, ServiceThatStopsReadingEndsTheRelayWithTheReason) {
    FakeQuicDepth fake(tunnel_fake());
    Client c(start(fake.url()));
    c.send("1");
    EXPECT_EQ(c.read(1), "1");
    ASSERT_TRUE(fake.stop_reading_tunnel(0));
    c.send("2");
    ASSERT_TRUE(wait(L::debug, "(tcp->quic: Err(stream stopped by peer), quic->tcp: Ok(1))"));
    EXPECT_EQ(c.rest(), "");
    EXPECT_EQ(fake.backend_bytes(), 1u);
    stop_tx.send(true);
}

TEST_F(Tunnel, RefusalsCloseTheClientWithoutDataAndTheNextClientTriesAgain) {
    FakeQuicDepth fake(tunnel_fake(TunnelReply::Disconnected));
    TunnelOptions o;
    o.endings = std::make_shared<TunnelEndings>();
    auto addr = start(fake.url(), o);
    struct Case {
        TunnelReply reply;
        const char* warn;
    } cases[] = {
        {TunnelReply::Disconnected, "Tunnel handshake failed: {\"status\":\"disconnected\"}"},
        {TunnelReply::Refused, "Tunnel handshake failed: {\"error\":\"unknown service\"}"},
    };
    for (auto& c : cases) {
        fake.set_tunnel_reply(c.reply);
        Client cl(addr);
        EXPECT_EQ(cl.rest(), "");
        // Kept for this client by the time it saw the end.
        EXPECT_EQ(o.endings->take(cl.s.local_endpoint()), "Tunnel to ibkr failed: " + std::string(c.warn));
        EXPECT_TRUE(wait(L::warn, c.warn)) << c.warn;
    }
    fake.set_tunnel_reply(TunnelReply::Connected);
    Client ok(addr);
    ok.send("abc");
    EXPECT_EQ(ok.read(3), "abc");
    EXPECT_EQ(fake.connection_count(), 1u);  // the slot kept its connection through the refusals
    stop_tx.send(true);
}

TEST_F(Tunnel, AuthRefusedUnreachableAndLostConnections) {
    {
        FakeQuicDepthOptions o = tunnel_fake();
        o.auth = testing::QuicAuthReply::OkFalse;
        FakeQuicDepth fake(o);
        Client c(start(fake.url()));
        EXPECT_EQ(c.rest(), "");
        EXPECT_TRUE(wait(L::warn, "ended: Tunnel auth failed: {\"ok\":false}"));
        stop_tx.send(true);
    }
    {
        std::string url;
        {
            FakeQuicDepth gone(tunnel_fake());
            url = gone.url();
        }
        TunnelOptions o;
        o.idle_timeout = 200ms;
        Client c(start(url, o));
        EXPECT_EQ(c.rest(), "");
        EXPECT_TRUE(wait(L::warn, "Tunnel session from 127.0.0.1:"));
        stop_tx.send(true);
    }
    {
        FakeQuicDepth fake(tunnel_fake());
        auto addr = start(fake.url());
        {
            Client c(addr);
            c.send("1");
            EXPECT_EQ(c.read(1), "1");
        }
        fake.close(0, 3, "restart");
        ASSERT_TRUE(fake.wait_closed(0));
        // The tunnel learns of the close a moment later: a client before that may be turned away.
        ASSERT_TRUE(varnel::testing::eventually([&] {
            Client c(addr);
            boost::system::error_code ec;
            boost::asio::write(c.s, boost::asio::buffer(std::string("2")), ec);
            char b = 0;
            if (!ec) boost::asio::read(c.s, boost::asio::buffer(&b, 1), ec);
            return !ec && b == '2';
        }));
        EXPECT_EQ(logs->count(L::info, "Tunnel QUIC connection lost, reconnecting..."), 1u);
        EXPECT_EQ(fake.connection_count(), 2u);
        stop_tx.send(true);
    }
}

// The service falls silent under a relay (nothing comes through the path either way): the local
// client's connection ends, with the reason kept for it, within the idle time-out of the service's
// last packet, not a third later (when our keep-alive would restart the library's idle timer).
TEST_F(Tunnel, SilentServiceEndsTheRelayWithinTheIdleTimeOut) {
    constexpr auto kIdle = test::kSilentIdle;
    FakeQuicDepthOptions fo = tunnel_fake();
    fo.idle_timeout = kIdle;
    FakeQuicDepth fake(fo);
    testing::UdpDelayRelay path(fake.port(), 0, 0ms);
    TunnelOptions o;
    o.idle_timeout = kIdle;
    o.endings = std::make_shared<TunnelEndings>();
    Client c(start(path.quic_url(), o));
    c.send("1");
    EXPECT_EQ(c.read(1), "1");
    path.drop_all(true);
    const auto silent_from = std::chrono::steady_clock::now();
    EXPECT_EQ(c.rest(), "");
    const auto lost_after = std::chrono::steady_clock::now() - silent_from;
    EXPECT_LT(lost_after, test::kSilentBound)
        << std::chrono::duration_cast<std::chrono::milliseconds>(lost_after).count() << " ms";
    EXPECT_EQ(o.endings->take(c.s.local_endpoint()), "Tunnel connection lost: connection lost: timed out");
    stop_tx.send(true);
}

// The service closes the shared connection under a relay with a hostile reason: the relay's closing
// line and the reason kept for the client (which the user is shown) carry it cleaned, masked and cut.
TEST_F(Tunnel, HostileCloseReasonIsCleanedInTheRelayLineAndTheKeptReason) {
    std::size_t n = 0;
    for (const auto& c : test::hostile_texts(kKey)) {
        FakeQuicDepth fake(tunnel_fake());
        std::size_t from = 0;
        TunnelOptions o;
        o.endings = std::make_shared<TunnelEndings>();
        std::optional<std::string> kept;
        {
            Client cl(start(fake.url(), o));
            cl.send("1");
            EXPECT_EQ(cl.read(1), "1") << c.what;
            from = logs->lines().size();
            fake.close(0, 3, c.text);
            EXPECT_EQ(cl.rest(), "") << c.what;
            kept = o.endings->take(cl.s.local_endpoint());
        }
        ASSERT_TRUE(varnel::testing::eventually([&] { return logs->count(L::debug, "Tunnel closed: ") == n + 1; }))
            << c.what;
        ++n;
        EXPECT_EQ(logs->count(L::debug, "quic->tcp: Err(closed by peer: application code 3 ("), n) << c.what;
        const auto lines = logs->lines();
        for (std::size_t k = from; k < lines.size(); ++k) {
            if (lines[k].text.find("closed by peer") == std::string::npos) continue;
            EXPECT_TRUE(test::fit_for_a_line(lines[k].text, kKey)) << c.what;
        }
        ASSERT_TRUE(kept.has_value()) << c.what;
        EXPECT_TRUE(kept->starts_with("Tunnel connection lost: closed by peer: application code 3 (")) << *kept;
        EXPECT_TRUE(test::fit_for_a_line(*kept, kKey)) << c.what;
        stop_tx.send(true);
    }
}

// The connect line is written before the endpoint and TLS set-up: a connect that fails while setting
// those up (here a trust root that does not parse) still shows where it went.
TEST_F(Tunnel, ConnectLineComesBeforeTheSetUp) {
    FakeQuicDepth fake(tunnel_fake());
    TunnelOptions o;
    o.extra_ca_pem = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
    Client c(start(fake.url(), o));
    EXPECT_EQ(c.rest(), "");
    ASSERT_TRUE(wait(L::warn, "Tunnel session from 127.0.0.1:"));
    const std::string where = fake.url().substr(std::string("quic://").size());
    EXPECT_EQ(logs->count(L::info, "Tunnel connecting to " + fake.url() + " (" + where + ")"), 1u);
    EXPECT_EQ(logs->count(L::info, "Tunnel QUIC connected"), 0u);
    EXPECT_EQ(fake.connection_count(), 0u);
    stop_tx.send(true);
}

TEST_F(Tunnel, ForeignUserIsRefused) {
    FakeQuicDepth fake(tunnel_fake());
    TunnelOptions o;
    o.expected_uid = ::getuid() + 1;
    Client c(start(fake.url(), o));
    EXPECT_EQ(c.rest(), "");
    EXPECT_TRUE(wait(L::warn, "Tunnel refused connection from 127.0.0.1:"));
    EXPECT_EQ(fake.connection_count(), 0u);
    stop_tx.send(true);
}

// A client that writes and closes before its socket is looked up leaves no open, established socket
// behind (the kernel may still list it, closing or in time-wait, under its own uid or under 0): it is
// refused and its bytes reach nobody, whatever uid the lookup reports.
TEST_F(Tunnel, PeerThatWritesAndClosesAtOnceIsRefused) {
    FakeQuicDepth fake(tunnel_fake());
    struct Case {
        const char* name;
        std::uint32_t states;  // what the lookup asks the kernel for
        uid_t uid;             // what it then reports, and what the tunnel expects
    } cases[] = {
        {"established sockets asked, our uid", 1u << TCP_ESTABLISHED, ::getuid()},
        {"every state asked, our uid", ~0u, ::getuid()},
        {"every state asked, uid 0", ~0u, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        std::promise<void> closed;
        std::shared_future<void> closed_f = closed.get_future().share();
        TunnelOptions o;
        o.expected_uid = c.uid;
        o.peer_lookup = [c, closed_f](const tcp::endpoint& peer, const tcp::endpoint& local) -> std::optional<PeerSocket> {
            if (closed_f.wait_for(30s) != std::future_status::ready) return std::nullopt;  // the test fails below
            auto found = kernel_peer_socket(peer, local, c.states);
            if (found) found->uid = c.uid;
            return found;
        };
        auto addr = start(fake.url(), o);
        {
            Client cl(addr);
            cl.send("bytes for the gateway");
        }
        closed.set_value();
        EXPECT_TRUE(wait(L::warn, "Tunnel refused connection from 127.0.0.1:"));
        stop_tx.send(true);
        EXPECT_TRUE(wait(L::info, "Tunnel accept loop shutting down"));
    }
    EXPECT_EQ(fake.connection_count(), 0u);
    EXPECT_TRUE(fake.service_requests().empty());
    EXPECT_EQ(fake.backend_bytes(), 0u);
}

TEST_F(Tunnel, StreamLimitMakesTheThirdClientWait) {
    FakeQuicDepthOptions fo = tunnel_fake();
    fo.max_streams = 3;  // the control stream and two clients
    FakeQuicDepth fake(fo);
    auto addr = start(fake.url());
    auto first = std::make_unique<Client>(addr);
    Client second(addr);
    first->send("a");
    EXPECT_EQ(first->read(1), "a");
    second.send("b");
    EXPECT_EQ(second.read(1), "b");
    Client third(addr);
    third.send("c");
    first->half_close();
    EXPECT_EQ(first->rest(), "");
    first.reset();
    EXPECT_EQ(third.read(1), "c");
    stop_tx.send(true);
}

TEST_F(Tunnel, ShutdownBeforeAnyClientAndDuringAConnect) {
    FakeQuicDepth fake(tunnel_fake());
    {
        auto addr = start(fake.url());
        stop_tx.send(false);  // no reason to stop
        stop_tx = {};         // the owner gone: as good as true
        ASSERT_TRUE(wait(L::info, "Tunnel accept loop shutting down"));
        ASSERT_TRUE(varnel::testing::eventually([&] {
            boost::asio::io_context io;
            tcp::socket late(io);
            boost::system::error_code ec;
            late.connect(addr, ec);
            return bool(ec);
        }));
        EXPECT_EQ(fake.connection_count(), 0u);
    }
    logs->clear();
    {
        // The service swallows every packet: the session holds the slot through its connect; the
        // shutdown waits for it, and the client is closed without data.
        fake.set_drop_all(true);
        TunnelOptions o;
        o.idle_timeout = 300ms;
        Client c(start(fake.url(), o));
        ASSERT_TRUE(varnel::testing::eventually([&] { return fake.dropped_packets() > 0; }));
        stop_tx.send(true);
        EXPECT_EQ(c.rest(), "");
        ASSERT_TRUE(wait(L::info, "Tunnel accept loop shutting down"));
        ASSERT_TRUE(wait(L::warn, "Tunnel session from 127.0.0.1:"));
    }
}

TEST_F(Tunnel, PeerUidLookupFindsOurOwnSocket) {
    boost::asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acc.local_endpoint());
    tcp::socket server = acc.accept();
    auto found = kernel_peer_socket(server.remote_endpoint(), server.local_endpoint(), 1u << TCP_ESTABLISHED);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uid, ::getuid());
    EXPECT_EQ(found->state, TCP_ESTABLISHED);
    EXPECT_NE(found->inode, 0u);
    EXPECT_FALSE(kernel_peer_socket(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1), server.local_endpoint(),
                                    1u << TCP_ESTABLISHED));
}

}  // namespace
}  // namespace varnel::depthwatch::tunnel_client
