#pragma once
// Heap bytes in use and their high-water mark, as counted by the replaced operator new and delete of
// testing/src/counting_new.hpp, which one file of a program includes. For memory bounds in tests and
// benchmarks; in a program that does not count, counting() is false and every figure stays 0.
#include <atomic>
#include <cstddef>

namespace varnel::testing::heap {

inline std::atomic<std::size_t> g_in_use{0};
inline std::atomic<std::size_t> g_peak{0};
inline std::atomic<bool> g_counting{false};

inline bool counting() noexcept { return g_counting.load(); }
inline std::size_t in_use() noexcept { return g_in_use.load(); }
inline std::size_t peak() noexcept { return g_peak.load(); }
// Starts a new high-water mark at what is in use now.
inline void reset_peak() noexcept { g_peak.store(g_in_use.load()); }

inline void note_alloc(std::size_t n) noexcept {
    const std::size_t now = g_in_use.fetch_add(n, std::memory_order_relaxed) + n;
    std::size_t p = g_peak.load(std::memory_order_relaxed);
    while (now > p && !g_peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
    }
}
inline void note_free(std::size_t n) noexcept { g_in_use.fetch_sub(n, std::memory_order_relaxed); }

}  // namespace varnel::testing::heap
