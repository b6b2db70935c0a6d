// Depth statistics over a sequence of snapshots: pressure and its z-score, imbalance windows and
// best-bid moves.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "app/src/depth_stats.hpp"

namespace varnel::app {
namespace {

using Levels = std::vector<core::AggregatedLevel>;

// Each level sits at price 1.0 with no exchanges, so only its total size varies.
Levels sizes(std::vector<std::int64_t> totals) {
    Levels out;
    for (auto t : totals) out.push_back({1.0, t, {}});
    return out;
}

// For the first row, 300 + 100 = 400 of bids against 100 of asks gives a pressure of 4.0 and an
// imbalance of (400 - 100) / (400 + 100) = 0.6. In the last row, max + 1 wraps to -2^63.
TEST(DepthAnalyzer, PressureAndImbalanceTable) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> bids, asks;
        double pressure;
        // nullopt means the update pushes nothing into the windows, which is checked through the
        // size of imbalance5.
        std::optional<double> imbalance;  // none: nothing pushed
    } cases[] = {
        {"bids over asks", {300, 100}, {100}, 4.0, 0.6},
        {"asks empty", {10}, {}, 1.0, 1.0},
        {"bids empty", {}, {10}, 0.0, -1.0},
        {"both empty", {}, {}, 1.0, std::nullopt},
        {"sizes wrap", {std::numeric_limits<std::int64_t>::max(), 1}, {1}, std::ldexp(-1.0, 63), std::nullopt},
    };
    for (const auto& c : cases) {
        DepthAnalyzer a;
        auto s = a.update(sizes(c.bids), sizes(c.asks), std::nullopt);
        EXPECT_EQ(s.pressure, c.pressure) << c.name;
        EXPECT_FALSE(s.pressure_z) << c.name;
        // With one value pushed, every cumulative sum equals it; with none, they stay 0.0.
        EXPECT_EQ(s.cum5, c.imbalance.value_or(0.0)) << c.name;
        EXPECT_EQ(s.cum20, s.cum5) << c.name;
        EXPECT_EQ(s.cum100, s.cum5) << c.name;
        EXPECT_EQ(a.imbalance5.values.size(), c.imbalance ? 1u : 0u) << c.name;
        EXPECT_EQ(s.upticks + s.downticks, 0u) << c.name;
    }
}

// The pressures are 1, 2, 1, 2 and 4, with a mean of 2 and squared deviations summing to 6. That
// gives 6 / 5 = 1.2, and a z-score of (4 - 2) / sqrt(1.2), about 1.83.
TEST(DepthAnalyzer, ZScoreNeedsFiveValuesAndUsesThePopulationDeviation) {
    DepthAnalyzer a;
    const std::int64_t bid_sizes[] = {100, 200, 100, 200, 400};
    std::vector<double> p;
    for (int i = 0; i < 5; ++i) {
        auto s = a.update(sizes({bid_sizes[i]}), sizes({100}), std::nullopt);
        p.push_back(s.pressure);
        // The first four updates have too little history, so no z-score is given.
        if (i < 4) {
            EXPECT_FALSE(s.pressure_z) << i;
            continue;
        }
        double mean = 0, sq = 0;
        for (double v : p) mean += v;
        mean /= 5;
        for (double v : p) sq += (v - mean) * (v - mean);
        ASSERT_TRUE(s.pressure_z);
        EXPECT_DOUBLE_EQ(*s.pressure_z, (4.0 - mean) / std::sqrt(sq / 5));
    }
    // Identical pressures: deviation 0 gives a present 0.0.
    DepthAnalyzer flat;
    DepthStats s;
    for (int i = 0; i < 6; ++i) s = flat.update(sizes({5}), sizes({5}), std::nullopt);
    // A zero deviation gives a present 0.0, not an absent value.
    EXPECT_EQ(s.pressure_z, 0.0);
    EXPECT_EQ(flat.pressure_history.size(), 6u);
    for (int i = 0; i < 30; ++i) flat.update(sizes({5}), sizes({5}), std::nullopt);
    // After 36 updates the history holds only PRESSURE_WINDOW values, the oldest giving way.
    EXPECT_EQ(flat.pressure_history.size(), PRESSURE_WINDOW);
}

TEST(DepthAnalyzer, RollingSumsAreRunningValues) {
    DepthAnalyzer a;
    // Imbalances alternate 0.5 and -0.5 with one 1.0 first: windows slide one by one.
    std::vector<double> pushed;
    DepthStats s;
    for (int i = 0; i < 101; ++i) {
        const bool first = i == 0;
        // Per the table, bids with no asks give 1.0. Odd i (3 against 1) gives (3 - 1) / 4 = 0.5;
        // even i gives -0.5.
        s = first ? a.update(sizes({1}), {}, std::nullopt)
                  : a.update(sizes({i % 2 ? 3 : 1}), sizes({i % 2 ? 1 : 3}), std::nullopt);
        pushed.push_back(first ? 1.0 : (i % 2 ? 0.5 : -0.5));
        // After 100 pushes nothing has slid out yet, so cum100 is the plain sum: 1.0 + 50 × 0.5 -
        // 49 × 0.5 = 1.5.
        if (i == 99) {
            double running = 0;
            for (double v : pushed) running += v;
            EXPECT_DOUBLE_EQ(s.cum100, running);
        }
    }
    // The 101st push dropped the first value (1.0) from the 100-window; the 5-window holds the
    // last five: -0.5 +0.5 -0.5 +0.5 -0.5 (i = 96..100).
    EXPECT_DOUBLE_EQ(s.cum100, 0.0);
    EXPECT_DOUBLE_EQ(s.cum5, -0.5);
    EXPECT_EQ(a.imbalance100.values.size(), 100u);
    // An empty snapshot pushes nothing: the sums repeat.
    auto again = a.update({}, {}, std::nullopt);
    EXPECT_EQ(again.cum5, s.cum5);
    EXPECT_EQ(again.cum100, s.cum100);

    // With a limit of 2, the third push drops 1.0, leaving 2.0 + 4.0 = 6.0.
    RollingSum r(2);
    r.push(1.0, 2);
    r.push(2.0, 2);
    r.push(4.0, 2);
    EXPECT_EQ(r.sum, 6.0);
    EXPECT_EQ(r.values.size(), 2u);
}

TEST(DepthAnalyzer, BestBidMovesTable) {
    struct Case {
        const char* name;
        std::vector<std::optional<double>> bids;
        std::uint32_t up, down;
    } cases[] = {
        {"tiny rise is no move", {10.0, 10.000005}, 0, 0},
        {"rise of a cent", {10.0, 10.01}, 1, 0},
        {"fall", {10.0, 9.9}, 0, 1},
        {"creeping never moves", {10.0, 10.000005, 10.00001, 10.000015, 10.00002}, 0, 0},
        {"absent keeps last seen", {10.0, std::nullopt, 10.01, std::nullopt, 9.0}, 1, 1},
        {"first has nothing to compare", {10.0}, 0, 0},
    };
    for (const auto& c : cases) {
        DepthAnalyzer a;
        DepthStats s;
        for (auto b : c.bids) s = a.update(sizes({1}), sizes({1}), b);
        EXPECT_EQ(s.upticks, c.up) << c.name;
        EXPECT_EQ(s.downticks, c.down) << c.name;
    }
    DepthAnalyzer a;
    DepthStats s;
    // Empty levels still record best-bid moves. Twenty-two rising bids make 21 rises, yet upticks
    // reports 20, so the count is bounded rather than a lifetime total.
    for (int i = 0; i <= 21; ++i) s = a.update({}, {}, 10.0 + i);
    EXPECT_EQ(s.upticks, 20u);
    EXPECT_EQ(s.downticks, 0u);
}

TEST(DepthAnalyzer, ResetGivesAFreshAnalyzer) {
    DepthAnalyzer a;
    for (int i = 0; i < 30; ++i) a.update(sizes({i + 1}), sizes({3}), 10.0 + i);
    a.reset();
    // Bid 50.0 after 39.0 would be an uptick unless reset also forgot the last best bid.
    auto s = a.update(sizes({3}), sizes({1}), 50.0);
    DepthAnalyzer fresh;
    auto f = fresh.update(sizes({3}), sizes({1}), 50.0);
    EXPECT_EQ(s.pressure, f.pressure);
    EXPECT_EQ(s.pressure_z, f.pressure_z);
    // 0.5 = (3 - 1) / (3 + 1) shows that the windows were emptied before this single push.
    EXPECT_EQ(s.cum5, 0.5);
    EXPECT_EQ(s.cum100, f.cum100);
    EXPECT_EQ(s.upticks + s.downticks, 0u);
    // Reset keeps the buffer's capacity instead of shrinking or regrowing it.
    EXPECT_EQ(a.pressure_history.capacity(), PRESSURE_WINDOW + 1);
}

}  // namespace
}  // namespace varnel::app
