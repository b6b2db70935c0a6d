#pragma once
// The application's copy of the active symbol's Level-2 ladder: one row per side and position, as
// the depth feed last reported it. Positions are keys, not indexes: rows are never renumbered, and
// ordering by price happens only when the ladder is aggregated for the interface.
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace varnel::app {

struct BookLevel {
    std::string exchange;  // exchange or market-maker code; may be empty
    double price = 0.0;
    std::int64_t size = 0;  // never 0 in the book
};

// Rows are grouped by their price rounded to four decimal places.
inline constexpr double PRICE_KEY_SCALE = 10000.0;

struct DepthBook {
    // An empty book for the symbol, updated "now".
    explicit DepthBook(std::string symbol)
        : symbol(std::move(symbol)), last_update(std::chrono::steady_clock::now()) {}

    std::string symbol;
    std::chrono::steady_clock::time_point last_update;
    std::unordered_map<std::int32_t, BookLevel> bids;
    std::unordered_map<std::int32_t, BookLevel> asks;
    std::uint64_t update_count = 0;
};

}  // namespace varnel::app
