// The local tunnel against the fake depth service's tunnel mode and its TCP echo backend.
//
// Goal lines:
// - "metric tunnel_rtt_p50_us" (at most 200) and "metric tunnel_rtt_p99_us" (at most 2000): 64-byte
//   ping-pong from a local TCP client through the tunnel to the echo backend and back.
// - "ratio tunnel_vs_quic_stream" (at least 0.8): bulk echo through the tunnel, MB/s, divided by the
//   same bytes echoed over one QUIC stream of our transport without the local TCP legs; best of three
//   of each.
// - "metric tunnel_mb_per_s": the tunnel's bulk rate.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include "depthwatch/src/quic_setup.hpp"
#include "depthwatch/src/tunnel_client.hpp"
#include "runtime/src/runtime.hpp"
#include "testing/src/fake_depth_quic/fake_depth_quic.hpp"

using namespace varnel;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBulk = 32u << 20;

double mb_per_s(std::size_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

// Writes kBulk bytes while reading the echo back; the time until the last byte is back.
Clock::duration tcp_bulk(tcp::socket& s) {
    std::vector<char> out(64 * 1024, 'x');
    auto t0 = Clock::now();
    std::thread writer([&] {
        for (std::size_t sent = 0; sent < kBulk; sent += out.size()) asio::write(s, asio::buffer(out));
    });
    std::vector<char> in(64 * 1024);
    for (std::size_t got = 0; got < kBulk;) got += s.read_some(asio::buffer(in));
    auto d = Clock::now() - t0;
    writer.join();
    return d;
}

asio::awaitable<Clock::duration> stream_bulk(const testing::FakeQuicDepth& fake) {
    using namespace asio::experimental::awaitable_operators;
    namespace qc = depthwatch::quic_client;
    auto target = co_await qc::resolve_quic_url(fake.url());
    auto ex = co_await asio::this_coro::executor;
    auto conn = qc::start_quic_connection(
        ex, *target, qc::quic_client_config(depthwatch::tunnel_client::kTunnelAlpn, *target, testing::test_ca().cert_pem()));
    co_await conn->handshake({});
    auto control = co_await qc::authenticate_control_stream(*conn, std::string("bench-key"), "auth failed: ", {});
    auto st = co_await conn->open_bidi({});
    depthwatch::quic::Stream s = std::move(st.value());
    co_await qc::quic_write_all(s, "{\"service\":\"ibkr\"}\n", {});
    co_await depthwatch::tunnel_client::read_line(s, {});
    auto t0 = Clock::now();
    auto writer = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> out(8192, 'x');
        for (std::size_t sent = 0; sent < kBulk; sent += out.size()) co_await s.write_all(out, {});
    };
    auto reader = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> in(8192);
        for (std::size_t got = 0; got < kBulk;) {
            auto n = co_await s.read_some(in, {});
            if (!n) break;
            got += *n;
        }
    };
    co_await (writer() && reader());
    co_return Clock::now() - t0;
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::off);
    runtime::Runtime rt;
    testing::FakeQuicDepthOptions fo;
    fo.alpns = {depthwatch::tunnel_client::kTunnelAlpn};
    fo.tunnel = true;
    testing::FakeQuicDepth fake(fo);

    auto [stop_tx, stop_rx] = runtime::Watch<bool>::create(false);
    depthwatch::tunnel_client::TunnelOptions to;
    to.extra_ca_pem = testing::test_ca().cert_pem();
    auto addr = rt.block_on(depthwatch::tunnel_client::start_tunnel(fake.url(), "bench-key", "ibkr", stop_rx, to)).value();
    if (!addr) {
        std::fprintf(stderr, "tunnel: %s\n", addr.error().c_str());
        return 1;
    }

    asio::io_context io;
    std::vector<double> us;
    {
        tcp::socket s(io);
        s.connect(*addr);
        std::string ping(64, 'p'), pong(64, '\0');
        for (int i = 0; i < 3000; ++i) {
            auto t0 = Clock::now();
            asio::write(s, asio::buffer(ping));
            asio::read(s, asio::buffer(pong));
            if (i >= 200) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    std::sort(us.begin(), us.end());
    // Best of three of each, taken in turns.
    double tunnel_rate = 0, stream_rate = 0;
    for (int round = 0; round < 3; ++round) {
        tcp::socket s(io);
        s.connect(*addr);
        tunnel_rate = std::max(tunnel_rate, mb_per_s(kBulk, tcp_bulk(s)));
        stream_rate = std::max(stream_rate, mb_per_s(kBulk, rt.block_on(stream_bulk(fake)).value()));
    }
    stop_tx.send(true);

    std::printf("metric tunnel_rtt_p50_us %.1f\n", us[us.size() / 2]);
    std::printf("metric tunnel_rtt_p99_us %.1f\n", us[us.size() * 99 / 100]);
    std::printf("ratio tunnel_vs_quic_stream %.3f\n", stream_rate > 0 ? tunnel_rate / stream_rate : 0.0);
    std::printf("metric tunnel_mb_per_s %.1f\n", tunnel_rate);
    return 0;
}
