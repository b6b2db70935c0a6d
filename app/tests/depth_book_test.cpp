// The depth book's row changes and the aggregation of a side into price rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/src/depth_book.hpp"

namespace varnel::app {
namespace {

using Pairs = std::vector<std::pair<std::string, std::int64_t>>;
constexpr auto kMax = std::numeric_limits<std::size_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

BookRows rows_of(std::vector<BookLevel> levels) {
    BookRows r;
    std::int32_t pos = 0;
    for (auto& l : levels) r.emplace(pos++, std::move(l));
    return r;
}

std::vector<double> prices(const std::vector<AggregatedLevel>& levels) {
    std::vector<double> out;
    for (const auto& l : levels) out.push_back(l.price);
    return out;
}

TEST(DepthBook, RowChangesKeepPositionsAndCountEveryEvent) {
    DepthBook book("AAPL");
    const auto created = book.last_update;
    book.apply_row(BookSide::Bid, BookOperation::Insert, 0, "NSDQ", 10.0, 100);
    book.apply_row(BookSide::Bid, BookOperation::Insert, 1, "ARCA", 9.99, 200);
    book.apply_row(BookSide::Ask, BookOperation::Insert, 5, "", 10.02, 300);  // gaps are normal
    // An insert at an occupied position replaces that row; the next position stays where it was.
    book.apply_row(BookSide::Bid, BookOperation::Insert, 0, "EDGX", 10.01, 50);
    ASSERT_EQ(book.bids.size(), 2u);
    EXPECT_EQ(book.bids.at(0).exchange, "EDGX");
    EXPECT_EQ(book.bids.at(1).price, 9.99);
    EXPECT_EQ(book.asks.at(5).exchange, "");

    // An update with size 0 removes only its own row.
    book.apply_row(BookSide::Bid, BookOperation::Update, 0, "EDGX", 10.01, 0);
    EXPECT_FALSE(book.bids.contains(0));
    EXPECT_TRUE(book.bids.contains(1));

    // A delete of an empty position changes no row but still counts.
    const auto before = book.update_count;
    book.apply_row(BookSide::Ask, BookOperation::Delete, 9, "", 0.0, 0);
    EXPECT_EQ(book.update_count, before + 1);
    EXPECT_EQ(book.asks.size(), 1u);
    EXPECT_EQ(book.update_count, 6u);
    EXPECT_GE(book.last_update, created);

    // A negative size is stored like any other.
    book.apply_row(BookSide::Bid, BookOperation::Update, 2, "X", 9.98, -5);
    EXPECT_EQ(book.bids.at(2).size, -5);

    auto removed = book.remove_level(BookSide::Bid, 1);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->exchange, "ARCA");
    EXPECT_FALSE(book.remove_level(BookSide::Bid, 1));
}

TEST(DepthBook, BestPricesComeFromRawRowsAndSkipNaN) {
    DepthBook book("X");
    EXPECT_FALSE(book.best_bid() || book.best_ask());
    book.apply_row(BookSide::Bid, BookOperation::Insert, 0, "", kNaN, 1);
    EXPECT_FALSE(book.best_bid());
    book.apply_row(BookSide::Bid, BookOperation::Insert, 1, "", 10.00001, 1);
    book.apply_row(BookSide::Bid, BookOperation::Insert, 2, "", 10.00004, 1);
    book.apply_row(BookSide::Ask, BookOperation::Insert, 0, "", 10.2, 1);
    book.apply_row(BookSide::Ask, BookOperation::Insert, 1, "", 10.1, 1);
    EXPECT_EQ(book.best_bid(), 10.00004);  // no rounding
    EXPECT_EQ(book.best_ask(), 10.1);
}

// A peer picks the positions: past the cap, inserts at new positions are dropped and counted,
// while rows already stored still change.
TEST(DepthBook, SideKeepsAtMostTheCapOfRows) {
    DepthBook book("X");
    for (std::int32_t p = 0; p < static_cast<std::int32_t>(MAX_BOOK_ROWS_PER_SIDE); ++p)
        ASSERT_TRUE(book.apply_row(BookSide::Bid, BookOperation::Insert, p * 7, "", 1.0, 1));
    EXPECT_FALSE(book.apply_row(BookSide::Bid, BookOperation::Insert, -1, "", 1.0, 1));
    EXPECT_FALSE(book.apply_row(BookSide::Bid, BookOperation::Update, 1'000'000, "", 1.0, 1));
    EXPECT_TRUE(book.apply_row(BookSide::Bid, BookOperation::Update, 7, "", 2.0, 3));
    EXPECT_TRUE(book.apply_row(BookSide::Ask, BookOperation::Insert, -1, "", 1.0, 1));
    EXPECT_EQ(book.bids.size(), MAX_BOOK_ROWS_PER_SIDE);
    EXPECT_EQ(book.bids.at(7).size, 3);
    EXPECT_EQ(book.dropped_rows, 2u);
    EXPECT_EQ(book.update_count, MAX_BOOK_ROWS_PER_SIDE + 4);
    // Room again after a delete.
    book.apply_row(BookSide::Bid, BookOperation::Delete, 0, "", 0, 0);
    EXPECT_TRUE(book.apply_row(BookSide::Bid, BookOperation::Insert, -1, "", 1.0, 1));
}

TEST(PriceKey, RoundsHalfAwayAndSaturates) {
    struct Case {
        double price;
        std::int64_t key;
    } cases[] = {
        {10.00001, 100000}, {10.00004, 100000}, {10.0001, 100001}, {0.00005, 1}, {-0.00005, -1},
        {kNaN, 0}, {kInf, kI64Max}, {-kInf, kI64Min}, {1e300, kI64Max}, {-1e300, kI64Min},
    };
    for (const auto& c : cases) EXPECT_EQ(price_key(c.price), c.key) << c.price;
}

TEST(AggregateLevels, GroupsSortsAndCuts) {
    // Two exchanges within one key: one row, largest size first, one of the raw prices.
    auto one = aggregate_levels(rows_of({{"NSDQ", 10.00001, 100}, {"ARCA", 10.00004, 300}}), kMax, true);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].total_size, 400);
    EXPECT_EQ(one[0].exchanges, (Pairs{{"ARCA", 300}, {"NSDQ", 100}}));
    EXPECT_TRUE(one[0].price == 10.00001 || one[0].price == 10.00004);

    EXPECT_EQ(aggregate_levels(rows_of({{"", 10.0001, 1}, {"", 10.0002, 1}}), kMax, true).size(), 2u);

    const auto side = rows_of({{"A", 9.98, 1}, {"B", 10.00, 2}, {"C", 9.99, 3}});
    EXPECT_EQ(prices(aggregate_levels(side, kMax, true)), (std::vector<double>{10.00, 9.99, 9.98}));
    EXPECT_EQ(prices(aggregate_levels(side, kMax, false)), (std::vector<double>{9.98, 9.99, 10.00}));
    EXPECT_EQ(prices(aggregate_levels(side, 2, true)), (std::vector<double>{10.00, 9.99}));
    EXPECT_TRUE(aggregate_levels(side, 0, true).empty());
    EXPECT_TRUE(aggregate_levels(BookRows{}, kMax, true).empty());

    // A negative size lowers the total; an empty code gives an empty pair name.
    auto neg = aggregate_levels(rows_of({{"", 5.0, 10}, {"Q", 5.0, -4}}), kMax, true);
    EXPECT_EQ(neg[0].total_size, 6);
    EXPECT_EQ(neg[0].exchanges, (Pairs{{"", 10}, {"Q", -4}}));
}

TEST(AggregateLevels, EqualSizesKeepWalkOrder) {
    BookRows side = rows_of({{"A", 5.0, 7}, {"B", 5.0, 7}, {"C", 5.0, 7}, {"D", 5.0, 9}});
    std::vector<std::string> walk;
    for (const auto& [pos, row] : side) walk.push_back(row.exchange);
    walk.erase(std::find(walk.begin(), walk.end(), "D"));
    auto levels = aggregate_levels(side, kMax, true);
    ASSERT_EQ(levels[0].exchanges.size(), 4u);
    EXPECT_EQ(levels[0].exchanges[0].first, "D");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(levels[0].exchanges[i + 1].first, walk[i]);
}

// NaN prices must not break the sort: they come last on either side, and sizes near the 64-bit
// limits wrap instead of overflowing.
TEST(AggregateLevels, HostileRowsGiveATotalOrderAndWrappingSums) {
    std::vector<BookLevel> levels;
    for (int i = 0; i < 40; ++i) levels.push_back({"", i % 3 == 0 ? kNaN : 100.0 + i, 1});
    levels.push_back({"", kInf, 1});
    levels.push_back({"", -kInf, 1});
    const BookRows side = rows_of(levels);
    for (bool desc : {true, false}) {
        auto out = aggregate_levels(side, kMax, desc);
        ASSERT_FALSE(out.empty());
        EXPECT_TRUE(std::isnan(out.back().price));
        for (std::size_t i = 0; i + 2 < out.size(); ++i)
            EXPECT_TRUE(desc ? out[i].price > out[i + 1].price : out[i].price < out[i + 1].price);
        EXPECT_EQ(out.front().price, desc ? kInf : -kInf);
    }

    auto big = aggregate_levels(rows_of({{"A", 1.0, kI64Max}, {"B", 1.0, 1}, {"C", 2.0, kI64Min}, {"D", 2.0, -1}}),
                                kMax, true);
    ASSERT_EQ(big.size(), 2u);
    EXPECT_EQ(big[0].total_size, kI64Max);  // 2.0: min + -1 wraps to max
    EXPECT_EQ(big[1].total_size, kI64Min);  // 1.0: max + 1 wraps to min
}

TEST(LevelAggregator, ReusesItsOutputAndFiltersBeforeTheCut) {
    // 15 ask groups, 2 at or below the best bid of 10.01, row count 10: the 10 lowest of the 13 above.
    std::vector<BookLevel> asks;
    for (int i = 0; i < 15; ++i) asks.push_back({"X", 10.00 + 0.01 * i, 1});
    LevelAggregator agg;
    std::vector<AggregatedLevel> out;
    agg.aggregate(rows_of(asks), 10, false, out, 10.01);
    ASSERT_EQ(out.size(), 10u);
    EXPECT_NEAR(out.front().price, 10.02, 1e-9);
    EXPECT_NEAR(out.back().price, 10.11, 1e-9);

    // A second call over fewer rows overwrites the earlier output completely.
    agg.aggregate(rows_of({{"Y", 3.0, 2}}), 10, false, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].exchanges, (Pairs{{"Y", 2}}));
    EXPECT_EQ(out[0].total_size, 2);
    // No filter when the best bid is not above 0.
    agg.aggregate(rows_of({{"Y", 3.0, 2}}), 10, false, out, -1.0);
    EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace varnel::app
