// The depth feed's data path. Decoding a canonical depth message (about 95 bytes) and a snapshot of
// 2 x 30 rows, beside building nlohmann's MessagePack document of the same bytes; the WebSocket feed
// end to end (the fake depth service blasting pre-encoded frames, this thread draining depth rows);
// and a TLS reconnect with no pause. Prints
//   ratio depth_decode_vs_msgpack_dom      (at most 0.15)
//   ratio snapshot_decode_vs_msgpack_dom   (at most 0.1)
//   metric depth_decode_ns                 (at most 250)
//   metric depth_decode_allocs             (0)
//   metric snapshot_decode_allocs          (at most 4: per side its rows and its texts)
//   ratio ws_feed_vs_decode                (feed rows per second / decode-only rows per second, at least 0.1)
//   metric ws_reconnect_ms                 (drop to the next connection's first record, at most 25)
//   metric depth_heap_per_message_byte     (the most the decoder holds per payload byte over the largest
//                                           allowed snapshots, unknown keys and nesting; at most 8)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "depthwatch/src/message.hpp"
#include "depthwatch/src/ws_client.hpp"
#include "runtime/src/runtime.hpp"
#include "testing/src/fake_depth/fake_depth_ws.hpp"
#include "testing/src/counting_new.hpp"
#include "testing/src/msgpack_writer.hpp"

namespace dw = varnel::depthwatch;
namespace vt = varnel::testing;
using Clock = std::chrono::steady_clock;

namespace heap = varnel::testing::heap;

namespace {

template <class F>
double best_ns_per_call(F&& f, int calls) {
    double best = 1e300;
    for (int round = 0; round < 7; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) f();
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls);
    }
    return best;
}

std::size_t allocs_of(const std::string& bytes) {
    return heap::allocations_during([&] {
        auto r = dw::decode_l2_envelope(bytes);
        if (!r.ok()) std::abort();
    });
}

// The most the decoder holds while decoding `bytes`, per payload byte (the decoded message included).
double heap_per_byte(const std::string& bytes) {
    const std::size_t grew = heap::peak_growth([&] { (void)dw::decode_l2_envelope(bytes); });
    return static_cast<double>(grew) / static_cast<double>(bytes.size());
}

using W = vt::MsgPackWriter::Width;

// A snapshot with `rows` rows per side, each in the shortest form [position, side, 0, 0].
std::string short_row_snapshot(std::size_t rows, std::string_view side) {
    vt::MsgPackWriter w;
    w.map(5).key("seq").uint(1).key("type").str("snapshot").key("symbol").str("AAPL");
    for (const char* list : {"bids", "asks"}) {
        w.key(list).array(static_cast<std::uint32_t>(rows), W::W32);
        for (std::size_t k = 0; k < rows; ++k) w.array(4).uint(k % 128).str(side).uint(0).uint(0);
    }
    return w.take();
}

// A full snapshot in the widest canonical form: maps with their five names, 64-bit forms, 15-byte codes.
std::string widest_snapshot() {
    vt::MsgPackWriter w;
    w.map(5).key("seq").uint(1).key("type").str("snapshot").key("symbol").str("AAPL");
    for (const char* list : {"bids", "asks"}) {
        w.key(list).array(static_cast<std::uint32_t>(dw::kMaxRowsPerSide), W::W32);
        for (std::size_t k = 0; k < dw::kMaxRowsPerSide; ++k) {
            w.map(5).key("position").sint(static_cast<std::int64_t>(k), W::W64).key("side").str(list[0] == 'b' ? "bid" : "ask");
            w.key("price").f64(187.25).key("size").sint(100, W::W64).key("exchange").str("EXCHANGE-CODE15");
        }
    }
    return w.take();
}

// A message of about `size` bytes whose entries are 2-byte keys no variant reads, "type" last.
std::string unknown_keys(std::size_t size) {
    const std::size_t n = size / 2;
    vt::MsgPackWriter w;
    w.map(static_cast<std::uint32_t>(n + 5), W::W32).key("seq").uint(1);
    for (std::size_t k = 0; k < n; ++k) w.str("").nil();
    w.key("symbol").str("AAPL").key("limit_up").f64(2).key("limit_down").f64(1).key("type").str("luld");
    return w.take();
}

std::string deepest_nesting() {
    vt::MsgPackWriter w;
    w.map(6).key("seq").uint(1).key("type").str("luld").key("x").nested_arrays(1022);
    w.key("symbol").str("AAPL").key("limit_up").f64(2).key("limit_down").f64(1);
    return w.take();
}

volatile std::size_t g_sink = 0;

double decode_ns(const std::string& bytes, int calls) {
    return best_ns_per_call(
        [&] {
            auto r = dw::decode_l2_envelope(bytes);
            g_sink = g_sink + r.ok();
        },
        calls);
}

double dom_ns(const std::string& bytes, int calls) {
    return best_ns_per_call(
        [&] {
            auto j = nlohmann::json::from_msgpack(bytes);
            g_sink = g_sink + j.size();
        },
        calls);
}

dw::WsFeedOptions options(varnel::runtime::Runtime& rt) {
    dw::WsFeedOptions o;
    o.executor = rt.executor();
    o.extra_ca_pem = vt::test_ca().cert_pem();
    o.timings.reconnect_pause = std::chrono::milliseconds(0);
    return o;
}

// Depth rows per second through the feed: the fake blasts `rounds` x the messages; this thread drains.
double feed_rows_per_sec(varnel::runtime::Runtime& rt, const std::vector<std::string>& msgs, std::size_t rounds) {
    vt::FakeDepthWs fake(false);
    vt::DepthScript sc;
    sc.steps = {vt::DepthStep::await_texts(1), vt::DepthStep::blast(msgs, rounds)};
    fake.recorder().queue_script(sc);
    auto [stop_tx, stop_rx] = varnel::runtime::Watch<bool>::create(false);
    dw::L2FeedHandle h = dw::spawn_ws_feed(fake.url(), "AAPL", std::nullopt, false, false, std::move(stop_rx), options(rt));
    const std::size_t total = msgs.size() * rounds;
    // The consumer is a task on the runtime, as the application's forwarding tasks are.
    auto rx = std::make_shared<dw::FeedReceiver<dw::DepthEvent>>(std::move(h.depth_rx));
    auto consumer = rt.spawn([rx, total]() -> boost::asio::awaitable<double> {
        auto first = co_await rx->recv();
        if (!first) co_return 0.0;
        const auto start = Clock::now();
        for (std::size_t k = 1; k < total; ++k) {
            auto r = rx->try_recv();
            if (r.ok()) continue;
            if (!co_await rx->recv()) co_return 0.0;
        }
        co_return std::chrono::duration<double>(Clock::now() - start).count();
    });
    auto joined = consumer.join_blocking();
    if (!joined.ok() || *joined <= 0.0) std::abort();
    const double secs = *joined;
    stop_tx.send(true);
    return static_cast<double>(total - 1) / secs;
}

// Median time from one record to the next when the service drops the connection right after each.
double reconnect_ms(varnel::runtime::Runtime& rt, int drops) {
    vt::FakeDepthWs fake(true);
    for (int k = 0; k < drops; ++k) {
        vt::DepthScript sc;
        sc.steps = {vt::DepthStep::binary(vt::depth_msg(k + 1, "AAPL", k, 0, "bid", 1, 1)), vt::DepthStep::drop()};
        fake.recorder().queue_script(sc);
    }
    vt::DepthScript last;
    last.steps = {vt::DepthStep::binary(vt::depth_msg(1, "AAPL", drops, 0, "bid", 1, 1))};
    fake.recorder().set_default_script(last);
    auto [stop_tx, stop_rx] = varnel::runtime::Watch<bool>::create(false);
    dw::L2FeedHandle h = dw::spawn_ws_feed(fake.url(), "AAPL", std::nullopt, false, false, std::move(stop_rx), options(rt));
    if (!h.depth_rx.recv_blocking()) std::abort();
    auto prev = Clock::now();
    std::vector<double> gaps;
    for (int k = 0; k < drops; ++k) {
        if (!h.depth_rx.recv_blocking()) std::abort();
        const auto now = Clock::now();
        gaps.push_back(std::chrono::duration<double, std::milli>(now - prev).count());
        prev = now;
    }
    stop_tx.send(true);
    std::sort(gaps.begin(), gaps.end());
    return gaps[gaps.size() / 2];
}

}  // namespace

int main() {
    // The feed's log lines are not what is measured.
    spdlog::set_level(spdlog::level::err);

    const std::string depth = vt::depth_msg(123456, "AAPL", 3, 1, "bid", 187.25, 1200, "NSDQ");
    const std::string snapshot = vt::sample_snapshot(123457, 30);
    std::printf("depth message %zu bytes, snapshot %zu bytes\n", depth.size(), snapshot.size());

    const double d_ns = decode_ns(depth, 200000);
    const double d_dom = dom_ns(depth, 50000);
    const double s_ns = decode_ns(snapshot, 20000);
    const double s_dom = dom_ns(snapshot, 5000);
    const std::size_t d_allocs = allocs_of(depth);
    const std::size_t s_allocs = allocs_of(snapshot);

    // Memory per message byte at the largest allowed sizes: the hostile shapes of each kind.
    struct Shape {
        const char* name;
        std::string bytes;
    };
    const std::size_t limit = dw::kWsReadMessageMax;
    const Shape shapes[] = {
        {"full snapshot, shortest rows", short_row_snapshot(dw::kMaxRowsPerSide, "")},
        {"full snapshot, shortest rows with a side", short_row_snapshot(dw::kMaxRowsPerSide, "bid")},
        {"full snapshot, widest rows", widest_snapshot()},
        {"snapshot at the message limit", short_row_snapshot((limit - 64) / 10, "")},
        {"unknown keys at the message limit", unknown_keys(limit - 128)},
        {"deepest nesting", deepest_nesting()},
    };
    double worst_heap = 0;
    for (const auto& sh : shapes) {
        if (sh.bytes.size() > limit) std::abort();
        const double r = heap_per_byte(sh.bytes);
        std::printf("heap per byte %.2f: %s (%zu bytes)\n", r, sh.name, sh.bytes.size());
        worst_heap = std::max(worst_heap, r);
    }

    varnel::runtime::Runtime rt(varnel::runtime::RuntimeOptions{.worker_threads = 2});
    std::vector<std::string> msgs;
    for (int k = 0; k < 100; ++k)
        msgs.push_back(vt::depth_msg(static_cast<std::uint64_t>(k + 1), "AAPL", k % 50, k % 3, k % 2 ? "bid" : "ask",
                                     187.0 + 0.01 * k, 100 + k, "NSDQ"));
    const double feed = feed_rows_per_sec(rt, msgs, 2000);
    const double decode_only = 1e9 / decode_ns(msgs[7], 100000);
    const double reconnect = reconnect_ms(rt, 21);

    std::printf("metric depth_decode_ns %.1f\n", d_ns);
    std::printf("metric depth_msgpack_dom_ns %.1f\n", d_dom);
    std::printf("ratio depth_decode_vs_msgpack_dom %.3f\n", d_ns / d_dom);
    std::printf("metric snapshot_decode_ns %.1f\n", s_ns);
    std::printf("ratio snapshot_decode_vs_msgpack_dom %.3f\n", s_ns / s_dom);
    std::printf("metric depth_decode_allocs %zu\n", d_allocs);
    std::printf("metric snapshot_decode_allocs %zu\n", s_allocs);
    std::printf("metric ws_feed_rows_per_sec %.0f\n", feed);
    std::printf("ratio ws_feed_vs_decode %.3f\n", feed / decode_only);
    std::printf("metric ws_reconnect_ms %.2f\n", reconnect);
    std::printf("metric depth_heap_per_message_byte %.2f\n", worst_heap);
    return 0;
}
