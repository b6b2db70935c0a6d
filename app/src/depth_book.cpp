/*
 * Keeps the raw Level-2 rows of one symbol and turns them into the price-ordered ladder the
 * interface shows. apply_row edits a side's position-keyed map and reuses the nodes of deleted
 * rows for later inserts. LevelAggregator walks a side, groups rows by price_key and orders the
 * groups best first. It writes at most a given count of them into a caller-owned vector whose
 * element storage it recycles between calls.
 */
#include "app/src/depth_book.hpp"

#include <algorithm>
#include <cmath>

namespace varnel::app {

std::int64_t price_key(double price) noexcept {
    // Example: 10.00001 and 10.00004 scale to about 100000.1 and 100000.4, both round to key
    // 100000, and so share one ladder row.
    const double r = std::round(price * PRICE_KEY_SCALE);  // halves away from zero
    // NaN is the only value unequal to itself; every NaN price gets key 0.
    if (r != r) return 0;
    // 2^63 is the first double above the 64-bit range; -2^63 is still inside it.
    if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

bool DepthBook::apply_row(BookSide side, BookOperation op, std::int32_t position, std::string_view exchange,
                          double price, std::int64_t size) {
    last_update = std::chrono::steady_clock::now();
    ++update_count;
    BookRows& book_side = rows(side);
    // A delete for a position that holds no row is still counted and reported as applied.
    if (op == BookOperation::Delete || size == 0) {
        auto node = book_side.extract(position);
        // The pool is capped, so a burst of deletes cannot keep an unbounded number of nodes
        // alive.
        if (node && spare_.size() < kSpareNodes) spare_.push_back(std::move(node));
        return true;
    }
    auto it = book_side.find(position);
    if (it == book_side.end()) {
        // Only new positions count against the cap; an update to a stored position always goes
        // through.
        if (book_side.size() >= MAX_BOOK_ROWS_PER_SIDE) {
            ++dropped_rows;
            return false;
        }
        if (spare_.empty()) {
            it = book_side.try_emplace(position).first;
        } else {
            BookRows::node_type node = std::move(spare_.back());
            spare_.pop_back();
            // A reused node still holds the old row's string and allocation; only its key is
            // rewritten before it goes back into the map.
            node.key() = position;
            it = book_side.insert(std::move(node)).position;
        }
    }
    it->second.exchange.assign(exchange);
    it->second.price = price;
    it->second.size = size;
    return true;
}

std::optional<BookLevel> DepthBook::remove_level(BookSide side, std::int32_t position) {
    BookRows& book_side = rows(side);
    auto it = book_side.find(position);
    if (it == book_side.end()) return std::nullopt;
    std::optional<BookLevel> out(std::move(it->second));
    book_side.erase(it);
    return out;
}

namespace {

std::optional<double> best_of(const BookRows& rows, bool highest) noexcept {
    std::optional<double> best;
    for (const auto& [pos, row] : rows) {
        if (row.price != row.price) continue;
        if (!best || (highest ? row.price > *best : row.price < *best)) best = row.price;
    }
    return best;
}

}  // namespace

std::optional<double> DepthBook::best_bid() const noexcept { return best_of(bids, true); }
std::optional<double> DepthBook::best_ask() const noexcept { return best_of(asks, false); }

void LevelAggregator::aggregate(const BookRows& rows, std::size_t max_rows, bool descending,
                                std::vector<AggregatedLevel>& out, double keep_above) {
    // The scratch vectors are cleared, not freed, so their capacity carries over from the last
    // call.
    entries_.clear();
    groups_.clear();
    order_.clear();
    std::uint32_t walk = 0;
    // walk records each row's place in the map's iteration order, the only order the rows have
    // before sorting.
    for (const auto& [pos, row] : rows) entries_.push_back(Entry{price_key(row.price), walk++, &row});

    // Rows of one key side by side, each key's rows in walk order.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : a.walk < b.walk;
    });
    for (std::uint32_t i = 0; i < entries_.size();) {
        std::uint32_t j = i;
        std::uint64_t total = 0;
        for (; j < entries_.size() && entries_[j].key == entries_[i].key; ++j)
            total += static_cast<std::uint64_t>(entries_[j].row->size);
        const double price = entries_[i].row->price;
        // A keep_above of 0, a negative number or NaN disables the filter. With the filter on, a
        // NaN-priced group is dropped because the comparison fails. Example: keep_above 10.00
        // drops a group at 10.00 and keeps one at 10.01.
        if (!(keep_above > 0.0) || price > keep_above) groups_.push_back(Group{price, total, i, j - i});
        i = j;
    }

    // Best price first; the walk place of a group's first row breaks ties, as a stable sort would.
    order_.resize(groups_.size());
    for (std::uint32_t g = 0; g < order_.size(); ++g) order_[g] = g;
    std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
        const Group& ga = groups_[a];
        const Group& gb = groups_[b];
        if (price_before(ga.price, gb.price, descending)) return true;
        if (price_before(gb.price, ga.price, descending)) return false;
        return entries_[ga.first].walk < entries_[gb.first].walk;
    });

    const std::size_t n = std::min(max_rows, order_.size());
    if (out.capacity() < kTypicalRows) out.reserve(kTypicalRows);
    // Missing slots first take a previously cut element, with its storage, before a new one is
    // made.
    while (out.size() < n) {
        if (spare_.empty()) {
            out.emplace_back();
        } else {
            out.push_back(std::move(spare_.back()));
            spare_.pop_back();
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        const Group& g = groups_[order_[k]];
        auto first = entries_.begin() + g.first;
        auto last = first + g.count;
        std::sort(first, last, [](const Entry& a, const Entry& b) {
            return a.row->size != b.row->size ? a.row->size > b.row->size : a.walk < b.walk;
        });
        AggregatedLevel& level = out[k];
        level.price = g.price;
        level.total_size = static_cast<std::int64_t>(g.total);
        if (level.exchanges.size() > g.count) level.exchanges.resize(g.count);
        // A little room over the usual group size, so that rows handed from one price to another
        // between ticks seldom need more.
        level.exchanges.reserve(std::max<std::size_t>(g.count, 8));
        std::size_t p = 0;
        for (auto it = first; it != last; ++it, ++p) {
            if (p == level.exchanges.size()) level.exchanges.emplace_back();
            level.exchanges[p].first.assign(it->row->exchange);
            level.exchanges[p].second = it->row->size;
        }
    }
    // Slots past n move to the spare pool, so a later call with more groups gets them back.
    while (out.size() > n) {
        spare_.push_back(std::move(out.back()));
        out.pop_back();
    }
}

std::vector<AggregatedLevel> aggregate_levels(const BookRows& rows, std::size_t max_rows, bool descending) {
    LevelAggregator agg;
    std::vector<AggregatedLevel> out;
    agg.aggregate(rows, max_rows, descending, out);
    return out;
}

}  // namespace varnel::app
