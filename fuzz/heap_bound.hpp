#pragma once
// The memory rule every fuzz target checks: one input may make the heap grow by at most eight times
// its size plus a small constant, so that memory follows the bytes a peer sends and not the counts
// they declare. Include in exactly one file of a target (it brings the counting operator new).
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "testing/src/counting_new.hpp"

namespace varnel::fuzz {

inline constexpr std::size_t kHeapPerInputByte = 8;

// Runs `fn` and aborts, naming the figures, when the heap grew past the bound meanwhile.
template <class F>
void within_heap_bound(std::size_t input_size, std::size_t slack, F&& fn) {
    const std::size_t grew = testing::heap::peak_growth(static_cast<F&&>(fn));
    const std::size_t bound = kHeapPerInputByte * input_size + slack;
    if (grew > bound) {
        std::fprintf(stderr, "heap bound: a %zu-byte input made the heap grow by %zu bytes (bound %zu)\n", input_size,
                     grew, bound);
        std::abort();
    }
}

}  // namespace varnel::fuzz
