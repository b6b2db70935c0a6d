// The depth book and statistics records as the application starts with them.
#include <gtest/gtest.h>

#include "app/src/depth_book.hpp"
#include "app/src/depth_stats.hpp"

namespace varnel::app {
namespace {

TEST(RingQueue, KeepsOrderAcrossTheWrapWithoutGrowing) {
    RingQueue<int> q(3);
    for (int i = 1; i <= 3; ++i) q.push_back(i);
    EXPECT_EQ(q.pop_front(), 1);
    q.push_back(4);  // wraps
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0], 2);
    EXPECT_EQ(q[1], 3);
    EXPECT_EQ(q[2], 4);
    q.push_back(5);  // full: the oldest gives way
    EXPECT_EQ(q[0], 3);
    EXPECT_EQ(q[2], 5);
    EXPECT_EQ(q.capacity(), 3u);
    q.clear();
    EXPECT_TRUE(q.empty());
}

TEST(DepthRecords, NewRecordsAreEmpty) {
    const auto before = std::chrono::steady_clock::now();
    DepthBook book("AAPL");
    EXPECT_EQ(book.symbol, "AAPL");
    EXPECT_GE(book.last_update, before);
    EXPECT_EQ(book.update_count, 0u);
    EXPECT_TRUE(book.bids.empty() && book.asks.empty());

    DepthAnalyzer a;
    EXPECT_FALSE(a.last_best_bid.has_value());
    // One element of room over each window's limit.
    EXPECT_EQ(a.pressure_history.capacity(), 21u);
    EXPECT_EQ(a.imbalance5.values.capacity(), 6u);
    EXPECT_EQ(a.imbalance20.values.capacity(), 21u);
    EXPECT_EQ(a.imbalance100.values.capacity(), 101u);
    EXPECT_EQ(a.tick_history.capacity(), 21u);
    EXPECT_EQ(a.imbalance5.sum + a.imbalance20.sum + a.imbalance100.sum, 0.0);
}

}  // namespace
}  // namespace varnel::app
