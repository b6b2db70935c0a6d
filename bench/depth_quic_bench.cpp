// The QUIC depth feed end to end on loopback, against the fake depth service's QUIC half.
//
// Goal lines:
// - "ratio quic_feed_vs_decode" (at least 0.3): depth updates per second delivered on depth_rx while
//   the fake sends pre-encoded depth datagrams as fast as its connection lets it (packed several to a
//   packet), divided by the updates per second of decoding the same envelopes alone; five floods, each
//   after a decoding pass, the best of each.
// - "metric quic_feed_updates_per_s": that delivered rate.
// - "metric quic_datagram_drops" (0): the fake sends 100,000 depth datagrams a second, evenly, for
//   5 s on a fresh connection; datagrams it sent that never reached depth_rx (QUIC datagrams are not
//   resent; a full socket or a full client queue loses them). Counted once the flow has stopped.
// - "metric quic_reconnect_ms" (at most 25): the fake closes the connection; the median time until the
//   next session's first record, with the reconnect pause at 0.
// Also printed, to tell where drops happen: the host's UDP receive-buffer overflows during the steady
// run (/proc/net/snmp, so other programs' drops count too).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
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

constexpr std::size_t kFlood = 200'000;
constexpr int kFloods = 5;
constexpr std::size_t kSteadyRate = 100'000;  // datagrams per second
constexpr auto kSteadyFor = 5s;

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

// Updates per second of one pass decoding the envelopes alone.
double decode_rate(std::span<const std::vector<std::uint8_t>> all) {
    std::size_t updates = 0;
    auto t0 = Clock::now();
    for (const auto& e : all) {
        auto env = depthwatch::decode_l2_envelope(std::span<const std::uint8_t>(e));
        if (env) ++updates;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(updates) / s;
}

// The host's count of UDP datagrams dropped for a full receive buffer.
long long udp_rcvbuf_errors() {
    std::ifstream in("/proc/net/snmp");
    std::string header, values;
    while (std::getline(in, header) && std::getline(in, values)) {
        if (header.rfind("Udp:", 0) != 0) continue;
        std::istringstream h(header), v(values);
        std::string name, value;
        while (h >> name && v >> value) {
            if (name == "RcvbufErrors") return std::stoll(value);
        }
    }
    return -1;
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

// Receives until `want` records arrived or none came for `quiet`; the count and the last arrival. Takes
// what is buffered without waiting, and reads the clock only when the channel has run dry (then the
// last record came just now) or at the end.
std::pair<std::size_t, Clock::time_point> drain(depthwatch::L2FeedHandle& h, std::size_t want, Clock::duration quiet) {
    std::size_t got = 0;
    Clock::time_point last = Clock::now();
    while (got < want) {
        if (h.depth_rx.try_recv().ok()) {
            ++got;
            continue;
        }
        last = Clock::now();
        if (!h.depth_rx.recv_blocking_for(quiet).ok()) return {got, last};
        ++got;
    }
    return {got, Clock::now()};
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::off);
    runtime::Runtime rt;

    const auto all = envelopes(kSteadyRate * static_cast<std::size_t>(kSteadyFor / 1s));
    const std::span<const std::vector<std::uint8_t>> flood(all.data(), kFlood);

    // Throughput: floods on one connection, each after a pass of decoding alone, so that both figures
    // meet the same moments of a busy machine; the best of each.
    double feed_rate = 0, decode = 0;
    std::size_t flood_lost = 0;
    {
        testing::FakeQuicDepth fake;
        Feed f = start(rt, fake, 3s);
        if (!fake.wait_lines(0, 2)) {
            std::fprintf(stderr, "feed did not subscribe\n");
            return 1;
        }
        for (int round = 0; round < kFloods; ++round) {
            decode = std::max(decode, decode_rate(flood));
            auto t0 = Clock::now();
            std::thread blaster([&] {
                // In slices, so the fake's connection sends while the rest is still being queued.
                for (std::size_t at = 0; at < flood.size(); at += 512)
                    fake.send_datagrams(0, flood.subspan(at, std::min<std::size_t>(512, flood.size() - at)));
            });
            auto [got, last] = drain(f.handle, flood.size(), 500ms);
            blaster.join();
            double s = std::chrono::duration<double>(last - t0).count();
            if (s > 0) feed_rate = std::max(feed_rate, static_cast<double>(got) / s);
            flood_lost += flood.size() - got;
        }
        f.stop.send(true);
    }

    // Steady flow: 100,000 a second, each millisecond's share sent on time (a late tick sends what is
    // due), on a fresh connection.
    std::size_t sent = 0, delivered = 0;
    long long rcvbuf_drops = 0;
    {
        testing::FakeQuicDepth fake;
        Feed f = start(rt, fake, 3s);
        if (!fake.wait_lines(0, 2)) {
            std::fprintf(stderr, "feed did not subscribe\n");
            return 1;
        }
        const long long rcvbuf_before = udp_rcvbuf_errors();
        std::thread sender([&] {
            const auto t0 = Clock::now();
            for (auto tick = t0; sent < all.size();) {
                tick += 1ms;
                std::this_thread::sleep_until(tick);
                const auto due = std::min<std::size_t>(
                    all.size(), static_cast<std::size_t>(std::chrono::duration<double>(Clock::now() - t0).count() *
                                                         static_cast<double>(kSteadyRate)));
                if (due <= sent) continue;
                sent += fake.send_datagrams(0, std::span(all).subspan(sent, due - sent));
                if (sent < due) break;  // the connection is gone: what was not taken was not sent
            }
        });
        delivered = drain(f.handle, all.size(), 2s).first;
        sender.join();
        rcvbuf_drops = udp_rcvbuf_errors() - rcvbuf_before;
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

    std::printf("steady run: %zu datagrams sent in %lld s, %zu delivered; host UDP receive-buffer drops meanwhile: %lld\n",
                sent, static_cast<long long>(kSteadyFor / 1s), delivered, rcvbuf_drops);
    std::printf("flood runs: %zu of %zu datagrams lost (no goal: a flood outruns any reader)\n", flood_lost, static_cast<std::size_t>(kFloods) * kFlood);
    std::printf("ratio quic_feed_vs_decode %.4f\n", decode > 0 ? feed_rate / decode : 0.0);
    std::printf("metric quic_feed_updates_per_s %.0f\n", feed_rate);
    std::printf("metric quic_datagram_drops %zu\n", sent - delivered);
    std::printf("metric quic_reconnect_ms %.2f\n", reconnect);
    return 0;
}
