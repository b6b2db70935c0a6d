#pragma once
// Heap bytes in use, their high-water mark and the number of allocations, as counted by the replaced
// operator new and delete of testing/src/counting_new.hpp, which one file of a program includes. For
// memory bounds in tests, benchmarks and fuzz targets; in a program that does not count, counting() is
// false and every figure stays 0. The counts are process-wide: measure while no other thread allocates.
//
//   const std::size_t grew = heap::peak_growth([&] { decode(bytes); });  // bytes, at the worst moment
//   const std::size_t n = heap::allocations_during([&] { decode(bytes); });
#include <atomic>
#include <cstddef>

namespace varnel::testing::heap {

inline std::atomic<std::size_t> g_in_use{0};
inline std::atomic<std::size_t> g_peak{0};
inline std::atomic<std::size_t> g_allocations{0};
inline std::atomic<bool> g_counting{false};

inline bool counting() noexcept { return g_counting.load(); }
inline std::size_t in_use() noexcept { return g_in_use.load(); }
inline std::size_t peak() noexcept { return g_peak.load(); }
inline std::size_t allocations() noexcept { return g_allocations.load(); }
// Starts a new high-water mark at what is in use now.
inline void reset_peak() noexcept { g_peak.store(g_in_use.load()); }

inline void note_alloc(std::size_t n) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t now = g_in_use.fetch_add(n, std::memory_order_relaxed) + n;
    std::size_t p = g_peak.load(std::memory_order_relaxed);
    while (now > p && !g_peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
    }
}
inline void note_free(std::size_t n) noexcept { g_in_use.fetch_sub(n, std::memory_order_relaxed); }

// The most the heap held above its level at the start, at any moment while `fn` ran.
template <class F>
std::size_t peak_growth(F&& fn) {
    const std::size_t base = in_use();
    reset_peak();
    fn();
    const std::size_t top = peak();
    return top > base ? top - base : 0;
}

// How many blocks were allocated while `fn` ran.
template <class F>
std::size_t allocations_during(F&& fn) {
    const std::size_t before = allocations();
    fn();
    return allocations() - before;
}

}  // namespace varnel::testing::heap
