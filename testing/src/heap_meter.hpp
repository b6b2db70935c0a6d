#pragma once
// Allocation counts and peak heap of a test, benchmark or fuzz program, read through its replaced
// operator new: the program includes testing/src/heap_meter_new.hpp in exactly one of its files
// (which defines the counters and every form of operator new and delete, the no-throw and aligned
// ones included); any file of it may then use the readers below.
//
//   const std::size_t grew = heap_meter::peak_growth([&] { decode(bytes); });  // bytes, at the worst moment
//   const std::size_t n = heap_meter::allocations_during([&] { decode(bytes); });
//
// Bytes are counted as the allocator sizes the blocks (malloc_usable_size), so small blocks count a
// little more than asked. The counters are process-wide: measure while no other thread allocates.
#include <atomic>
#include <cstddef>

namespace varnel::testing::heap_meter {

struct Counters {
    std::atomic<std::size_t> allocations{0};
    std::atomic<std::size_t> live{0};  // bytes held right now
    std::atomic<std::size_t> peak{0};  // the most `live` has been since the last reset
};

// Defined by heap_meter_new.hpp.
Counters& counters() noexcept;

inline std::size_t live_bytes() noexcept { return counters().live.load(std::memory_order_relaxed); }

// The most the heap held above its level at the start, at any moment while `fn` ran.
template <class F>
std::size_t peak_growth(F&& fn) {
    Counters& c = counters();
    const std::size_t base = c.live.load();
    c.peak.store(base);
    fn();
    const std::size_t peak = c.peak.load();
    return peak > base ? peak - base : 0;
}

template <class F>
std::size_t allocations_during(F&& fn) {
    Counters& c = counters();
    const std::size_t before = c.allocations.load();
    fn();
    return c.allocations.load() - before;
}

}  // namespace varnel::testing::heap_meter
