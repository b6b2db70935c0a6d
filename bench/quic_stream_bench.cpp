// Bulk bytes over one stream of our QUIC transport against the same bytes over TLS on TCP, both on
// loopback in this process, both verified TLS 1.3 with AES-128-GCM, both ends of each in this program.
// A client asks with one byte; the server answers with kBulk bytes and the end of the stream; the time
// runs from the request to the last byte read. Best of three of each, taken in turns.
//
// Goal lines:
// - "ratio quic_stream_vs_tls_tcp" (at least 0.1): the QUIC stream's MB/s over TLS-on-TCP's.
// - "metric quic_stream_mb_per_s", "metric tls_tcp_mb_per_s": the two rates.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include "depthwatch/src/quic/connection.hpp"
#include "runtime/src/runtime.hpp"
#include "testing/src/test_ca.hpp"

using namespace varnel;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace quic = varnel::depthwatch::quic;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// 64 << 20 is 67,108,864 bytes per transfer and 64 << 10 is 65,536 bytes per write or read, so
// each server sends 1,024 full chunks; because kBulk is a whole multiple of kChunk, both send
// loops stop exactly at kBulk, and both clients check for exactly that count.
constexpr std::size_t kBulk = 64u << 20;
constexpr std::size_t kChunk = 64u << 10;
// The QUIC server and client must both name this protocol, or the QUIC handshake cannot agree on
// one.
constexpr const char* kAlpn = "bulk";

// Rate in MiB per second: bytes divided by 2^20, then by seconds, so 64 MiB in 0.5 s gives 128.0;
// main calls it only with a duration above zero.
double mb_per_s(std::size_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

// ---- QUIC -----------------------------------------------------------------------------------------

// Serves every connection: on each new bidirectional stream, one request byte, then kBulk bytes.
class QuicBulkServer {
public:
    // The work guard keeps io_.run() from returning while no connection is yet open; the endpoint
    // binds port 0 so the system picks a free port, which port() reads back.
    QuicBulkServer() : work_(io_.get_executor()) {
        quic::ServerEndpoint::Options o;
        const auto& id = testing::loopback_identity();
        o.tls = quic::ServerTls{{kAlpn}, id.cert_pem, id.key_pem};
        auto ep = quic::ServerEndpoint::start(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, std::move(o),
                                              [this](quic::Connection c) {
                                                  // The connection moves into a shared_ptr that serve
                                                  // holds, so it stays alive for the whole coroutine
                                                  // after the accept callback returns.
                                                  auto conn = std::make_shared<quic::Connection>(std::move(c));
                                                  asio::co_spawn(io_, serve(conn), asio::detached);
                                              });
        endpoint_ = std::move(ep.value());
        thread_ = std::thread([this] { io_.run(); });
    }
    // Order matters: stopping the endpoint ends new connections, releasing the guard lets run()
    // finish, and the stop is posted so it runs on the server's own thread before join.
    ~QuicBulkServer() {
        endpoint_->stop();
        work_.reset();
        asio::post(io_, [this] { io_.stop(); });
        thread_.join();
    }
    std::uint16_t port() const { return endpoint_->local_endpoint().port(); }

private:
    // Serves streams on one connection until accept_bidi fails; a stream whose request byte cannot
    // be read is skipped, a failed write stops sending, and finish() is still called so the client
    // sees the stream end.
    static asio::awaitable<void> serve(std::shared_ptr<quic::Connection> conn) {
        std::vector<std::uint8_t> out(kChunk, 'q');
        for (;;) {
            auto st = co_await conn->accept_bidi({});
            if (!st) co_return;
            quic::Stream s = std::move(st.value());
            std::uint8_t req = 0;
            if (!co_await s.read_exact(std::span<std::uint8_t>(&req, 1), {})) continue;
            for (std::size_t sent = 0; sent < kBulk; sent += out.size()) {
                if (!co_await s.write_all(out, {})) break;
            }
            (void)s.finish();
        }
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::shared_ptr<quic::ServerEndpoint> endpoint_;
    std::thread thread_;
};

// Returns zero on any failure so main skips that round; the clock covers only the request write
// and the reads, not connect, handshake or stream opening.
Clock::duration quic_once(runtime::Runtime& rt, std::uint16_t port) {
    auto r = rt.block_on([&]() -> asio::awaitable<Clock::duration> {
        quic::ClientTls tls{kAlpn, "127.0.0.1", testing::test_ca().cert_pem()};
        auto c = quic::connect(rt.executor(), {asio::ip::make_address("127.0.0.1"), port}, tls);
        if (!c) co_return Clock::duration::zero();
        quic::Connection conn = std::move(c.value());
        if (!co_await conn.handshake(quic::Wait::within(10s))) co_return Clock::duration::zero();
        auto st = co_await conn.open_bidi(quic::Wait::within(10s));
        if (!st) co_return Clock::duration::zero();
        quic::Stream s = std::move(st.value());
        const std::uint8_t req = 'r';
        const auto t0 = Clock::now();
        if (!co_await s.write_all(std::span<const std::uint8_t>(&req, 1), {})) co_return Clock::duration::zero();
        std::vector<std::uint8_t> in(kChunk);
        std::size_t got = 0;
        for (;;) {
            // Each read waits at most 10 s; the loop ends when read_some yields no value, which
            // covers the stream's end as well as a failure, so the byte count alone decides
            // whether the transfer counts.
            auto n = co_await s.read_some(in, quic::Wait::within(10s));
            if (!n) break;
            got += *n;
        }
        const auto d = Clock::now() - t0;
        // Closed after the clock stops, so teardown is not part of the measured time.
        conn.close(0, "done");
        co_return got == kBulk ? d : Clock::duration::zero();
    }());
    return r.value();
}

// ---- TLS on TCP -----------------------------------------------------------------------------------

void only_aes128gcm(asio::ssl::context& ctx) {
    // Both client and server contexts get this, so a handshake can only settle on TLS 1.3 with
    // TLS_AES_128_GCM_SHA256.
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx.native_handle(), "TLS_AES_128_GCM_SHA256");
}

// One connection per round: one request byte, then kBulk bytes, then the close.
class TlsBulkServer {
public:
    // The acceptor binds loopback port 0 in the initializer, and the certificate, key and cipher
    // limits are set before the serving thread starts using ctx_.
    TlsBulkServer() : ctx_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        const auto& id = testing::loopback_identity();
        ctx_.use_certificate_chain(asio::buffer(id.cert_pem));
        ctx_.use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
        only_aes128gcm(ctx_);
        thread_ = std::thread([this] { run(); });
    }
    // stopping_ must be set before the dummy connect: run() checks it right after accept returns
    // and exits instead of serving.
    ~TlsBulkServer() {
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);  // wakes the accept
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    // Blocking and serial, one connection per loop; a fresh ssl stream each time, because a stream
    // is not reused after shutdown; a failed handshake or request read goes back to accept.
    void run() {
        std::vector<char> out(kChunk, 't');
        while (!stopping_) {
            asio::ssl::stream<tcp::socket> s(io_, ctx_);
            boost::system::error_code ec;
            acceptor_.accept(s.next_layer(), ec);
            if (ec || stopping_) return;
            s.handshake(asio::ssl::stream_base::server, ec);
            if (ec) continue;
            char req = 0;
            asio::read(s, asio::buffer(&req, 1), ec);
            if (ec) continue;
            // Stops at the first write error; sent grows by 65,536 per write up to kBulk.
            for (std::size_t sent = 0; sent < kBulk && !ec; sent += out.size()) asio::write(s, asio::buffer(out), ec);
            s.shutdown(ec);
        }
    }

    asio::io_context io_;
    asio::ssl::context ctx_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

Clock::duration tls_once(std::uint16_t port) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    const std::string ca = testing::test_ca().cert_pem();
    ctx.add_certificate_authority(asio::buffer(ca));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    only_aes128gcm(ctx);
    asio::ssl::stream<tcp::socket> s(io, ctx);
    s.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    boost::system::error_code ec;
    s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) s.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return Clock::duration::zero();
    const char req = 'r';
    const auto t0 = Clock::now();
    asio::write(s, asio::buffer(&req, 1), ec);
    std::vector<char> in(kChunk);
    std::size_t got = 0;
    while (!ec && got < kBulk) got += s.read_some(asio::buffer(in), ec);
    const auto d = Clock::now() - t0;
    // A read error before kBulk bytes leaves got short, which returns zero.
    return got == kBulk ? d : Clock::duration::zero();
}

}  // namespace

// Both servers run for all three rounds; each round runs QUIC then TLS, and each side keeps its
// highest rate among transfers that completed.
int main() {
    spdlog::set_level(spdlog::level::off);
    runtime::Runtime rt;
    QuicBulkServer quic_server;
    TlsBulkServer tls_server;

    double quic_best = 0, tls_best = 0;
    for (int round = 0; round < 3; ++round) {
        if (auto d = quic_once(rt, quic_server.port()); d > Clock::duration::zero())
            quic_best = std::max(quic_best, mb_per_s(kBulk, d));
        if (auto d = tls_once(tls_server.port()); d > Clock::duration::zero())
            tls_best = std::max(tls_best, mb_per_s(kBulk, d));
    }
    // If either side never completed a transfer no goal lines are printed and the exit code is 1.
    if (quic_best == 0 || tls_best == 0) {
        std::fprintf(stderr, "a transfer failed (quic %.1f MB/s, tls %.1f MB/s)\n", quic_best, tls_best);
        return 1;
    }
    // E.g. QUIC at 300.0 MB/s and TLS at 1200.0 MB/s prints 0.250.
    std::printf("ratio quic_stream_vs_tls_tcp %.3f\n", quic_best / tls_best);
    std::printf("metric quic_stream_mb_per_s %.1f\n", quic_best);
    std::printf("metric tls_tcp_mb_per_s %.1f\n", tls_best);
    return 0;
}
