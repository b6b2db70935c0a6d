// The depth book, its aggregation and statistics, and the depth forwarding task.
//
// Goal lines:
//   "ratio depth_book_vs_map" (at most 0.5): a recorded mix of 1,000,000 rows (60% update, 25% insert,
//     15% delete, 30 positions a side, 7 exchange codes) with one tick per 1,000 rows (both sides
//     aggregated at 30 rows, the ask filter, the statistics, the "depth-update" JSON), against the
//     same work on std::map sides with a naive tick (std::map grouping, std::sort, nlohmann dump).
//   "metric depth_forward_rows_per_sec" (at least 1,000,000): rows from a producer thread through the
//     bounded depth channel and forward_depth_updates into the book.
//   "metric depth_updates_per_sec" (9 to 11): "depth-update" events while 100,000 rows/s flow for 3 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/src/depth_book.hpp"
#include "app/src/depth_stats.hpp"
#include "app/src/events.hpp"
#include "app/src/l2_tasks.hpp"
#include "app/src/shared_state.hpp"
#include "depthwatch/src/feed.hpp"
#include "runtime/src/runtime.hpp"
#include "testing/src/fake_shell.hpp"

namespace {

using namespace varnel;
using namespace varnel::app;
using depthwatch::DepthEvent;
using depthwatch::DepthOperation;
using depthwatch::DepthSide;
using Clock = std::chrono::steady_clock;

// Rows kept per side, both when ticks aggregate the book and in the depth_rows setting that
// forward() gives the task.
constexpr std::size_t kRows = 30;
// A tick runs after each full thousand rows applied, so a 1,000,000-row mix gets 1,000 ticks and a
// trailing part under 1,000 gets none.
constexpr int kRowsPerTick = 1000;

std::vector<DepthEvent> recorded_mix(std::size_t n, unsigned seed = 42) {
    static const char* const codes[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE"};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pct(0, 99), pos(0, 29), code(0, 6), size(1, 100), side(0, 1), jitter(-2, 2);
    std::vector<DepthEvent> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int p = pct(rng);
        const auto op = p < 60 ? DepthOperation::Update : p < 85 ? DepthOperation::Insert : DepthOperation::Delete;
        const auto s = side(rng) ? DepthSide::Ask : DepthSide::Bid;
        const int at = pos(rng);
        const double level = (at + jitter(rng)) * 0.01;
        const double price = s == DepthSide::Bid ? 100.00 - level : 100.01 + level;
        out.push_back(DepthEvent{codes[code(rng)], price, size(rng) * 100, at, s, op});
    }
    return out;
}

// Our path: the book, the reused aggregation buffers, the analyzer and the payload writer.
struct OurPath {
    DepthBook book{"BENCH"};
    LevelAggregator bid_levels, ask_levels;
    DepthAnalyzer stats;
    DepthUpdatePayload payload;
    std::size_t bytes = 0;

    // Bids are aggregated first because best_bid feeds the ask aggregation (0.0 when there are no
    // bids). The payload is reused between ticks, so spread is reset before it is set again. The
    // statistics take the aggregated levels, not the raw rows. The text length is added to bytes
    // so the output stays in use.
    void tick() {
        bid_levels.aggregate(book.bids, kRows, true, payload.bids);
        const auto bb = book.best_bid();
        ask_levels.aggregate(book.asks, kRows, false, payload.asks, bb.value_or(0.0));
        payload.best_bid = bb;
        payload.best_ask = book.best_ask();
        payload.spread.reset();
        if (payload.best_bid && payload.best_ask) payload.spread = *payload.best_ask - *payload.best_bid;
        payload.update_count = book.update_count;
        const DepthStats s = stats.update(payload.bids, payload.asks, bb);
        payload.pressure = s.pressure;
        payload.pressure_z = s.pressure_z;
        payload.cum100 = s.cum100;
        payload.cum20 = s.cum20;
        payload.cum5 = s.cum5;
        payload.upticks = s.upticks;
        payload.downticks = s.downticks;
        bytes += payload_text(payload).size();
    }
    void run(const std::vector<DepthEvent>& mix) {
        for (std::size_t i = 0; i < mix.size(); ++i) {
            book.apply(mix[i]);
            if ((i + 1) % kRowsPerTick == 0) tick();
        }
    }
};

// The baseline: ordered maps, a map for grouping, std::sort and a generic JSON document.
struct MapPath {
    std::map<std::int32_t, BookLevel> bids, asks;
    DepthAnalyzer stats;
    std::uint64_t update_count = 0;
    std::size_t bytes = 0;

    // Rows are keyed by position alone, so Insert and Update both overwrite the slot. Delete, or a
    // size of 0, erases it, and erasing an absent position does nothing. update_count still counts
    // every row, including those no-op deletes.
    void apply(const DepthEvent& e) {
        auto& side = e.side == DepthSide::Bid ? bids : asks;
        if (e.operation == DepthOperation::Delete || e.size == 0) {
            side.erase(e.position);
        } else {
            side[e.position] = BookLevel{e.exchange, e.price, e.size};
        }
        ++update_count;
    }
    // Rows whose price_key matches merge into one level, whose price comes from the first row met
    // in position order. The stable sort keeps position order among exchanges of equal size.
    // Levels come out descending when desc is set, ascending otherwise.
    static std::vector<AggregatedLevel> aggregate(const std::map<std::int32_t, BookLevel>& side, bool desc) {
        std::map<std::int64_t, AggregatedLevel> groups;
        for (const auto& [pos, row] : side) {
            auto [it, fresh] = groups.try_emplace(price_key(row.price));
            if (fresh) it->second.price = row.price;
            it->second.total_size += row.size;
            it->second.exchanges.emplace_back(row.exchange, row.size);
        }
        std::vector<AggregatedLevel> out;
        for (auto& [key, level] : groups) {
            std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
            out.push_back(std::move(level));
        }
        std::stable_sort(out.begin(), out.end(),
                         [desc](const auto& a, const auto& b) { return desc ? a.price > b.price : a.price < b.price; });
        return out;
    }
    static nlohmann::ordered_json levels_json(const std::vector<AggregatedLevel>& levels) {
        auto arr = nlohmann::ordered_json::array();
        for (const auto& l : levels) {
            auto ex = nlohmann::ordered_json::array();
            for (const auto& [code, size] : l.exchanges) ex.push_back({code, size});
            arr.push_back({{"price", l.price}, {"total_size", l.total_size}, {"exchanges", std::move(ex)}});
        }
        return arr;
    }
    // Best bid and best ask are scanned from the raw rows, not the aggregated levels. Asks at or
    // below a positive best bid are removed before the cut to kRows, so the 30 kept all sit above
    // it. total_volume and vwap are written as fixed 0.0 so the document carries those fields too.
    void tick() {
        auto b = aggregate(bids, true);
        if (b.size() > kRows) b.resize(kRows);
        std::optional<double> bb, ba;
        for (const auto& [pos, row] : bids) bb = bb ? std::max(*bb, row.price) : row.price;
        for (const auto& [pos, row] : asks) ba = ba ? std::min(*ba, row.price) : row.price;
        auto a = aggregate(asks, false);
        if (bb && *bb > 0)
            a.erase(std::remove_if(a.begin(), a.end(), [&](const auto& l) { return l.price <= *bb; }), a.end());
        if (a.size() > kRows) a.resize(kRows);
        const DepthStats s = stats.update(b, a, bb);
        nlohmann::ordered_json doc;
        doc["bids"] = levels_json(b);
        doc["asks"] = levels_json(a);
        doc["spread"] = bb && ba ? nlohmann::ordered_json(*ba - *bb) : nlohmann::ordered_json(nullptr);
        doc["best_bid"] = bb ? nlohmann::ordered_json(*bb) : nlohmann::ordered_json(nullptr);
        doc["best_ask"] = ba ? nlohmann::ordered_json(*ba) : nlohmann::ordered_json(nullptr);
        doc["update_count"] = update_count;
        doc["pressure"] = s.pressure;
        doc["pressure_z"] = s.pressure_z ? nlohmann::ordered_json(*s.pressure_z) : nlohmann::ordered_json(nullptr);
        doc["cum100"] = s.cum100;
        doc["cum20"] = s.cum20;
        doc["cum5"] = s.cum5;
        doc["upticks"] = s.upticks;
        doc["downticks"] = s.downticks;
        doc["total_volume"] = 0.0;
        doc["vwap"] = 0.0;
        bytes += doc.dump().size();
    }
    void run(const std::vector<DepthEvent>& mix) {
        for (std::size_t i = 0; i < mix.size(); ++i) {
            apply(mix[i]);
            if ((i + 1) % kRowsPerTick == 0) tick();
        }
    }
};

// Each round builds a fresh Path, so no book or analyzer state carries over between rounds. The
// fastest round wins, and bytes is passed through DoNotOptimize so the work cannot be dropped.
template <class Path>
double best_seconds(const std::vector<DepthEvent>& mix, int rounds) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        Path path;
        const auto start = Clock::now();
        path.run(mix);
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(path.bytes);
        best = std::min(best, s);
    }
    return best;
}

void BM_BookApply(benchmark::State& st) {
    const auto mix = recorded_mix(100'000);
    DepthBook book("BENCH");
    std::size_t i = 0;
    // The index wraps modulo 100,000, so the book keeps changing for as long as the benchmark
    // iterates.
    for (auto _ : st) book.apply(mix[i++ % mix.size()]);
}
BENCHMARK(BM_BookApply);

void BM_Tick(benchmark::State& st) {
    OurPath path;
    // Prefilling runs 10,000 rows and so 10 ticks. After that, each iteration ticks an unchanged
    // book while the analyzer's state still advances.
    path.run(recorded_mix(10'000));
    for (auto _ : st) path.tick();
}
BENCHMARK(BM_Tick);

// Rows through the real channel and task: `rows_per_sec` 0 sends as fast as the channel takes them,
// otherwise paced in 1 ms steps for `seconds`. Returns {rows per second, depth-updates per second}.
std::pair<double, double> forward(const std::vector<DepthEvent>& mix, double rows_per_sec, double seconds) {
    // depth_rows is set before the task is spawned so its first tick already uses 30 rows. Nothing
    // here sends on stx, so the stop watch stays false.
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2});
    auto shell = testing::FakeShell::with_main_window();
    auto state = std::make_shared<SharedState>(Varnel2Config::defaults());
    *state->depth_rows.lock_blocking() = kRows;
    auto [stx, srx] = runtime::Watch<bool>::create(false);
    auto [tx, rx] = depthwatch::depth_channel(depthwatch::kDepthCapacity);
    const auto start = Clock::now();
    auto task = rt.spawn(forward_depth_updates(shell, state, std::move(rx), srx));
    std::size_t sent = 0;
    // The sender moves into the producer, so it is released when the producer's callable goes
    // away, which lets the task's channel end.
    std::thread producer([&, tx = std::move(tx)]() mutable {
        if (rows_per_sec <= 0) {
            for (const auto& ev : mix) (void)tx.send_blocking(ev);
            sent = mix.size();
            return;
        }
        // The rate is truncated per millisecond: 100,000 rows/s gives 100 rows per step, and 3 s
        // gives 3,000 steps, so 300,000 rows. Steps are absolute times, so a late wake-up sends
        // its batch at once instead of shifting later steps. sent wraps around the mix.
        const auto per_ms = static_cast<std::size_t>(rows_per_sec / 1000);
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        for (auto next = start; next < end; next += std::chrono::milliseconds(1)) {
            std::this_thread::sleep_until(next);
            for (std::size_t k = 0; k < per_ms; ++k) (void)tx.send_blocking(mix[sent++ % mix.size()]);
        }
    });
    producer.join();
    (void)task.join_blocking();  // ends with the channel, once every row is in the book
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t updates = 0;
    for (const auto& e : shell->emitted()) updates += e.event == "depth-update";
    // Flat out, updates are divided by the elapsed time. Paced, they are divided by the nominal
    // seconds, so 30 events in a 3 s run give 10. Rows per second always uses elapsed time, which
    // includes draining the channel after the producer stops.
    const double span = rows_per_sec <= 0 ? elapsed : seconds;
    return {static_cast<double>(sent) / elapsed, static_cast<double>(updates) / span};
}

void print_goals() {
    const auto mix = recorded_mix(1'000'000);
    const double ours = best_seconds<OurPath>(mix, 3);
    const double baseline = best_seconds<MapPath>(mix, 3);
    // The flat-out run uses its own 2,000,000-row mix from seed 7. The paced run reuses the
    // 1,000,000-row mix from the book comparison.
    const auto flat_out = forward(recorded_mix(2'000'000, 7), 0, 0);
    const auto paced = forward(mix, 100'000, 3.0);
    std::printf("metric depth_book_mix_ms %.1f\n", ours * 1000);
    std::printf("metric depth_book_map_baseline_ms %.1f\n", baseline * 1000);
    std::printf("ratio depth_book_vs_map %.3f\n", ours / baseline);
    std::printf("metric depth_forward_rows_per_sec %.0f\n", flat_out.first);
    std::printf("metric depth_updates_per_sec %.2f\n", paced.second);
}

}  // namespace

// Google Benchmark's registered cases run first, then the goal lines are printed. Unrecognized
// arguments end the program with 1 before any measurement.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_goals();
    return 0;
}
