// Once warm, the depth book, its aggregation and the statistics allocate nothing per row or tick.
// Counted through the global allocator, which every container here goes through.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "app/src/depth_book.hpp"
#include "app/src/depth_stats.hpp"

namespace {
// Relaxed ordering is enough because only the count is read, with no other memory ordered against
// it.
std::atomic<long> g_allocations{0};
}

// Replacing the global operator new also covers the default array form, which forwards here. A
// zero-size request becomes 1 because malloc(0) may return null, which would otherwise throw.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both deletes free with std::free to match the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace varnel::app {
namespace {

TEST(DepthAllocations, SteadyRowsAndTicksAllocateNothing) {
    static const char* const codes[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE"};
    // A fixed seed makes the row sequence, and so the largest ladder reached, the same on every
    // run.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pct(0, 99), pos(0, 29), code(0, 6), size(1, 100), side(0, 1), jitter(-2, 2);
    DepthBook book("AAPL");
    LevelAggregator bid_levels, ask_levels;
    std::vector<AggregatedLevel> bids, asks;
    DepthAnalyzer stats;
    std::uint32_t checksum = 0;
    auto run = [&](int rows) {
        for (int i = 1; i <= rows; ++i) {
            const int p = pct(rng);
            // The operation mix is 60 percent updates (p 0 to 59), 25 percent inserts (60 to 84)
            // and 15 percent deletes (85 to 99).
            const auto op = p < 60 ? BookOperation::Update : p < 85 ? BookOperation::Insert : BookOperation::Delete;
            const auto s = side(rng) ? BookSide::Ask : BookSide::Bid;
            const int at = pos(rng);
            // For example, at 10 with a jitter of -2 gives a level of 0.08, a bid at 99.92 and an
            // ask at 100.09.
            const double level = (at + jitter(rng)) * 0.01;
            book.apply_row(s, op, at, codes[code(rng)], s == BookSide::Bid ? 100.0 - level : 100.01 + level,
                           size(rng) * 100);
            if (i % 1000 == 0) {
                bid_levels.aggregate(book.bids, 30, true, bids);
                const auto bb = book.best_bid();
                // Asks are filtered against the best bid, or 0.0 when there is no bid.
                ask_levels.aggregate(book.asks, 30, false, asks, bb.value_or(0.0));
                // The checksum keeps the statistics result in use.
                checksum += stats.update(bids, asks, bb).upticks;
            }
        }
    };
    // Warm-up grows every buffer to its peak; the second run must then allocate zero times.
    run(400'000);  // long enough to have met the largest ladder of this mix
    const long before = g_allocations.load();
    run(200'000);
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_GT(book.update_count, 0u);
    (void)checksum;
}

}  // namespace
}  // namespace varnel::app
