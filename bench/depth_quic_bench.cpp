// The QUIC depth feed end to end on loopback, against the fake depth service's QUIC half.
//
// Goal lines:
// - "ratio quic_feed_vs_decode" (at least 0.08): depth updates per second delivered on depth_rx while
//   the fake blasts pre-encoded depth datagrams (packed several to a packet), divided by the updates per
//   second of decoding the same envelopes alone.
// - "metric quic_feed_updates_per_s": the delivered rate itself.
// - "metric quic_datagram_drops": datagrams of the blast that never reached depth_rx (QUIC datagrams
//   are not retransmitted; the client's queue drops its oldest when full).
// - "metric quic_reconnect_ms" (at most 25): the fake closes the connection; the median time until the
//   next session's first record, with the reconnect pause at 0.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "depthwatch/src/dispatch.hpp"
#include "depthwatch/src/message.hpp"
#include "depthwatch/src/quic_client.hpp"
#include "runtime/src/runtime.hpp"
#include "testing/src/fake_depth_quic/fake_depth_quic.hpp"
#include "testing/src/msgpack_writer.hpp"

using namespace varnel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::vector<std::uint8_t>> envelopes(std::size_t n) {
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string m = testing::depth_msg(i + 1, "AAPL", static_cast<std::int32_t>(i % 10), 1, i % 2 ? "ask" : "bid",
                                           187.25 + static_cast<double>(i % 10) * 0.01, 100 + static_cast<std::int64_t>(i % 7),
                                           "NSDQ");
        out.emplace_back(m.begin(), m.end());
    }
    return out;
}

double decode_rate(const std::vector<std::vector<std::uint8_t>>& all) {
    std::size_t updates = 0;
    auto t0 = Clock::now();
    for (int round = 0; round < 5; ++round) {
        for (const auto& e : all) {
            auto env = depthwatch::decode_l2_envelope(std::span<const std::uint8_t>(e));
            if (env) ++updates;
        }
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(updates) / s;
}

struct Feed {
    runtime::WatchSender<bool> stop;
    depthwatch::L2FeedHandle handle;
};

Feed start(runtime::Runtime& rt, const testing::FakeQuicDepth& fake, std::chrono::milliseconds pause) {
    auto [tx, rx] = runtime::Watch<bool>::create(false);
    depthwatch::QuicFeedOptions o;
    o.timings.reconnect_pause = pause;
    o.extra_ca_pem = testing::test_ca().cert_pem();
    o.executor = rt.executor();
    auto h = depthwatch::quic_client::spawn_quic_feed(fake.url(), "AAPL", std::string("bench-key"), false, false,
                                                      std::move(rx), o);
    return Feed{std::move(tx), std::move(h)};
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::off);
    runtime::Runtime rt;

    const auto all = envelopes(200'000);
    const double decode = decode_rate(all);

    double feed_rate = 0;
    std::size_t drops = 0;
    {
        testing::FakeQuicDepth fake;
        Feed f = start(rt, fake, 3s);
        if (!fake.wait_lines(0, 2)) {
            std::fprintf(stderr, "feed did not subscribe\n");
            return 1;
        }
        auto t0 = Clock::now();
        std::thread blaster([&] { fake.send_datagrams(0, all); });
        std::size_t got = 0;
        Clock::time_point last = t0;
        for (;;) {
            auto r = f.handle.depth_rx.recv_blocking_for(300ms);
            if (!r.ok()) break;
            ++got;
            last = Clock::now();
            if (got == all.size()) break;
        }
        blaster.join();
        double s = std::chrono::duration<double>(last - t0).count();
        feed_rate = s > 0 ? static_cast<double>(got) / s : 0;
        drops = all.size() - got;
        f.stop.send(true);
    }

    std::vector<double> ms;
    {
        testing::FakeQuicDepth fake;
        Feed f = start(rt, fake, 0ms);
        if (fake.wait_lines(0, 2)) {
            for (std::size_t conn = 0; conn < 20; ++conn) {
                auto t0 = Clock::now();
                fake.close(conn, 1, "bench");
                // The next session is subscribed once its second line is in; its first record follows.
                if (!fake.wait_lines(conn + 1, 2)) break;
                fake.send_datagram(conn + 1, all[conn]);
                if (!f.handle.depth_rx.recv_blocking_for(10s).ok()) break;
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        }
        f.stop.send(true);
    }
    std::sort(ms.begin(), ms.end());
    const double reconnect = ms.empty() ? -1 : ms[ms.size() / 2];

    std::printf("ratio quic_feed_vs_decode %.4f\n", decode > 0 ? feed_rate / decode : 0.0);
    std::printf("metric quic_feed_updates_per_s %.0f\n", feed_rate);
    std::printf("metric quic_datagram_drops %zu\n", drops);
    std::printf("metric quic_reconnect_ms %.2f\n", reconnect);
    return 0;
}
