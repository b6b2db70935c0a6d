/*
 * Turns each depth snapshot into order-flow figures and keeps the history they need in fixed-size
 * ring queues. update totals both sides' shown sizes and derives pressure and imbalance from them.
 * It feeds the pressure window and the three imbalance sums, then records best-bid moves. reset
 * empties every queue and sum.
 */
#include "app/src/depth_stats.hpp"

#include <cmath>

namespace varnel::app {

void RollingSum::push(double value, std::size_t length) {
    values.push_back(value);
    sum += value;
    // For a moment the window holds length + 1 values, which is why RollingSum's queue is one
    // larger than its window.
    if (values.size() > length) sum -= values.pop_front();
}

namespace {

std::uint64_t total_size(std::span<const core::AggregatedLevel> rows) noexcept {
    std::uint64_t total = 0;
    for (const auto& r : rows) total += static_cast<std::uint64_t>(r.total_size);
    return total;
}

}  // namespace

DepthStats DepthAnalyzer::update(std::span<const core::AggregatedLevel> bids,
                                 std::span<const core::AggregatedLevel> asks, std::optional<double> best_bid) {
    // Sizes come from the feed and may sit near the 64-bit limits: sums and differences wrap.
    const std::uint64_t ub = total_size(bids);
    const std::uint64_t ua = total_size(asks);
    const auto b = static_cast<std::int64_t>(ub);
    const auto a = static_cast<std::int64_t>(ua);

    DepthStats out;
    // Example: bids totalling 300 and asks totalling 200 give 1.5. An empty ask side, or one whose
    // wrapped sum casts to a negative number, gives 1.0.
    out.pressure = a > 0 ? static_cast<double>(b) / static_cast<double>(a) : 1.0;

    pressure_history.push_back(out.pressure);
    if (pressure_history.size() > PRESSURE_WINDOW) pressure_history.pop_front();
    const std::size_t n = pressure_history.size();
    if (n >= Z_MIN_SAMPLES) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += pressure_history[i];
        const double mean = sum / static_cast<double>(n);
        double sq = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = pressure_history[i] - mean;
            sq += d * d;
        }
        // This is the population deviation over the window. When the history is flat enough that
        // it falls to MIN_STDDEV or below, the z-score is 0 rather than a division by almost
        // nothing.
        const double dev = std::sqrt(sq / static_cast<double>(n));
        out.pressure_z = dev > MIN_STDDEV ? (out.pressure - mean) / dev : 0.0;
    }

    const auto both = static_cast<std::int64_t>(ub + ua);
    // Example: 300 against 200 gives (300 - 200) / 500 = 0.2. A snapshot with no size on either
    // side adds nothing to the imbalance sums.
    if (both > 0) {
        const auto diff = static_cast<std::int64_t>(ub - ua);
        const double imbalance = static_cast<double>(diff) / static_cast<double>(both);
        imbalance5.push(imbalance, IMBALANCE_SHORT);
        imbalance20.push(imbalance, IMBALANCE_MID);
        imbalance100.push(imbalance, IMBALANCE_LONG);
    }

    if (best_bid) {
        // A bid that moves by no more than the threshold records nothing, so tick_history holds
        // the last 20 moves, not the last 20 snapshots.
        if (last_best_bid && *best_bid > *last_best_bid + TICK_THRESHOLD) {
            tick_history.push_back(1);
        } else if (last_best_bid && *best_bid < *last_best_bid - TICK_THRESHOLD) {
            tick_history.push_back(-1);
        }
        if (tick_history.size() > TICK_WINDOW) tick_history.pop_front();
        last_best_bid = best_bid;
    }

    out.cum100 = imbalance100.sum;
    out.cum20 = imbalance20.sum;
    out.cum5 = imbalance5.sum;
    for (std::size_t i = 0; i < tick_history.size(); ++i) {
        if (tick_history[i] > 0) ++out.upticks;
        else if (tick_history[i] < 0) ++out.downticks;
    }
    return out;
}

void DepthAnalyzer::reset() noexcept {
    last_best_bid.reset();
    pressure_history.clear();
    for (RollingSum* r : {&imbalance5, &imbalance20, &imbalance100}) {
        r->values.clear();
        r->sum = 0.0;
    }
    tick_history.clear();
}

}  // namespace varnel::app
