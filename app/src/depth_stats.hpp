#pragma once
// Short-term order-flow figures over the recent depth snapshots of the active symbol: pressure and
// its z-score, running imbalance sums over 5, 20 and 100 snapshots, and recent best-bid moves.
// All storage is reserved at creation so that steady-state updates do not allocate.
//
// One analyzer lives in SharedState::l2_stats; the depth forwarding task and the broker event pump
// both call update() under that part's lock, and the feed starts and depth commands reset() it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/src/model/rows.hpp"

namespace varnel::app {

inline constexpr std::size_t PRESSURE_WINDOW = 20;
inline constexpr std::size_t Z_MIN_SAMPLES = 5;
inline constexpr double MIN_STDDEV = 1e-9;
inline constexpr std::size_t IMBALANCE_SHORT = 5;
inline constexpr std::size_t IMBALANCE_MID = 20;
inline constexpr std::size_t IMBALANCE_LONG = 100;
inline constexpr std::size_t TICK_WINDOW = 20;
inline constexpr double TICK_THRESHOLD = 1e-5;

// A first-in first-out queue over storage fixed at creation: an element is appended before the
// oldest is dropped, so the room is one element over the window's limit.
template <class T>
class RingQueue {
public:
    explicit RingQueue(std::size_t capacity) : buf_(capacity) {}

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    std::size_t capacity() const noexcept { return buf_.size(); }
    // Oldest first.
    const T& operator[](std::size_t i) const { return buf_[(head_ + i) % buf_.size()]; }

    // Appends; when full, the oldest element gives way (the callers never let that happen).
    void push_back(T v) {
        if (count_ == buf_.size()) pop_front();
        buf_[(head_ + count_) % buf_.size()] = v;
        ++count_;
    }
    T pop_front() {
        T v = buf_[head_];
        head_ = (head_ + 1) % buf_.size();
        --count_;
        return v;
    }
    void clear() noexcept { head_ = count_ = 0; }

private:
    std::vector<T> buf_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// A window of values with a running sum that is never recomputed from the values.
struct RollingSum {
    explicit RollingSum(std::size_t window) : values(window + 1) {}

    RingQueue<double> values;
    double sum = 0.0;

    // Appends `value` and adds it to the sum; past `length` values the oldest leaves the window
    // and is subtracted. The sum carries the rounding of every step since the last reset.
    void push(double value, std::size_t length);
};

struct DepthStats {
    double pressure = 1.0;
    std::optional<double> pressure_z;
    double cum100 = 0.0;
    double cum20 = 0.0;
    double cum5 = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
};

struct DepthAnalyzer {
    DepthAnalyzer()
        : pressure_history(PRESSURE_WINDOW + 1),
          imbalance5(IMBALANCE_SHORT),
          imbalance20(IMBALANCE_MID),
          imbalance100(IMBALANCE_LONG),
          tick_history(TICK_WINDOW + 1) {}

    // One snapshot: the aggregated rows exactly as shown (only their total sizes count) and the
    // book's raw best bid, absent when it has none. Sums of sizes wrap at 64 bits.
    DepthStats update(std::span<const core::AggregatedLevel> bids, std::span<const core::AggregatedLevel> asks,
                      std::optional<double> best_bid);
    // Back to the state of a new analyzer, keeping the storage.
    void reset() noexcept;

    std::optional<double> last_best_bid;
    RingQueue<double> pressure_history;
    RollingSum imbalance5;
    RollingSum imbalance20;
    RollingSum imbalance100;
    RingQueue<std::int8_t> tick_history;  // +1 up, -1 down
};

}  // namespace varnel::app
