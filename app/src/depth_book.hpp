#pragma once
// The application's copy of the active symbol's Level-2 ladder: one row per side and position, as
// the depth feed last reported it. Positions are keys, not indexes: rows are never renumbered, and
// ordering by price happens only when the ladder is aggregated for the interface.
//
// The book has no lock of its own: it lives in SharedState::depth_book and every call below runs
// under that part's lock. The depth forwarding task is its only writer between replacements; the
// feed starts and the depth commands replace it whole.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/model/rows.hpp"

namespace varnel::app {

using core::AggregatedLevel;

struct BookLevel {
    std::string exchange;  // exchange or market-maker code; may be empty
    double price = 0.0;
    std::int64_t size = 0;  // never 0 in the book
};

// Rows are grouped by their price rounded to four decimal places.
inline constexpr double PRICE_KEY_SCALE = 10000.0;

// Positions are chosen by the peer: a side keeps at most this many rows, and an insert at a new
// position beyond it is dropped (and counted) rather than letting a feed grow the book without end.
inline constexpr std::size_t MAX_BOOK_ROWS_PER_SIDE = 10'000;

enum class BookSide { Bid, Ask };
enum class BookOperation { Insert, Update, Delete };

// price x PRICE_KEY_SCALE rounded half away from zero, saturated to the 64-bit range; NaN gives 0.
std::int64_t price_key(double price) noexcept;

// Price order used for the ladder: a total order (NaN prices after every number), so sorting never
// meets an inconsistent comparison.
inline bool price_before(double a, double b, bool descending) noexcept {
    const bool a_nan = a != a;
    const bool b_nan = b != b;
    if (a_nan || b_nan) return !a_nan && b_nan;
    return descending ? a > b : a < b;
}

using BookRows = std::unordered_map<std::int32_t, BookLevel>;

struct DepthBook {
    // An empty book for the symbol, updated "now".
    explicit DepthBook(std::string symbol)
        : symbol(std::move(symbol)), last_update(std::chrono::steady_clock::now()) {}

    std::string symbol;
    std::chrono::steady_clock::time_point last_update;
    BookRows bids;
    BookRows asks;
    std::uint64_t update_count = 0;
    // Inserts at new positions dropped because their side was full.
    std::uint64_t dropped_rows = 0;

    // Applies one change of one row: an insert or update with a non-zero size stores the row at the
    // position (replacing what was there); a delete, or any change with size 0, removes it. Every
    // call counts as an update. Returns false when the row was dropped because its side is full.
    bool apply_row(BookSide side, BookOperation op, std::int32_t position, std::string_view exchange,
                   double price, std::int64_t size);

    // Any feed record with the fields exchange, price, size, position, side and operation.
    template <class Event>
    bool apply(const Event& e) {
        return apply_row(e.side == decltype(e.side)::Bid ? BookSide::Bid : BookSide::Ask,
                         e.operation == decltype(e.operation)::Delete   ? BookOperation::Delete
                         : e.operation == decltype(e.operation)::Insert ? BookOperation::Insert
                                                                        : BookOperation::Update,
                         e.position, e.exchange, e.price, e.size);
    }

    // Removes and returns the row stored at the position; none when there is none.
    std::optional<BookLevel> remove_level(BookSide side, std::int32_t position);

    // Highest bid price / lowest ask price of the raw rows; rows whose price is not a number are
    // passed over. None when no row has a price.
    std::optional<double> best_bid() const noexcept;
    std::optional<double> best_ask() const noexcept;

    BookRows& rows(BookSide side) noexcept { return side == BookSide::Bid ? bids : asks; }

private:
    // Nodes of deleted rows, kept for the next insert so that a ladder that churns through its
    // positions allocates nothing once warm.
    static constexpr std::size_t kSpareNodes = 64;
    std::vector<BookRows::node_type> spare_;
};

// Storage reused by aggregate_levels from one call to the next, so that a tick allocates nothing
// once the ladder has reached its working size.
class LevelAggregator {
public:
    LevelAggregator() {
        entries_.reserve(kTypicalRows);
        groups_.reserve(kTypicalRows);
        order_.reserve(kTypicalRows);
        spare_.reserve(kTypicalRows);
    }

    // The side's rows grouped by price key, best price first (highest when `descending`), at most
    // `max_rows` groups, into `out`. Each group shows the price of its first row in walk order, the
    // wrapping sum of its sizes and one (exchange, size) pair per row, largest size first (equal
    // sizes keep walk order). With `keep_above` greater than 0, groups priced at or below it are
    // left out before the cut (the ask side above the best bid). `out` keeps its elements' storage
    // between calls.
    void aggregate(const BookRows& rows, std::size_t max_rows, bool descending, std::vector<AggregatedLevel>& out,
                   double keep_above = 0.0);

private:
    static constexpr std::size_t kTypicalRows = 64;
    struct Entry {
        std::int64_t key;
        std::uint32_t walk;  // place in walk order
        const BookLevel* row;
    };
    struct Group {
        double price;
        std::uint64_t total;  // wrapping
        std::uint32_t first;  // into entries_, after sorting by key
        std::uint32_t count;
    };
    std::vector<Entry> entries_;
    std::vector<Group> groups_;
    std::vector<std::uint32_t> order_;
    std::vector<AggregatedLevel> spare_;  // rows cut from `out`, with their storage
};

// The same for one call, with fresh storage.
std::vector<AggregatedLevel> aggregate_levels(const BookRows& rows, std::size_t max_rows, bool descending);

}  // namespace varnel::app
