#pragma once
// Include in exactly one file of a program: replaces operator new and delete so that every heap block
// is counted by its usable size (testing/src/heap_peak.hpp reads the counts). The array and
// no-throw forms go through these; aligned forms are not counted.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "testing/src/heap_peak.hpp"

namespace varnel::testing::heap::detail {
inline const bool g_switched_on = (g_counting.store(true), true);
inline void* counted(std::size_t n) noexcept {
    void* p = std::malloc(n ? n : 1);
    if (p) note_alloc(malloc_usable_size(p));
    return p;
}
inline void uncounted(void* p) noexcept {
    if (!p) return;
    note_free(malloc_usable_size(p));
    std::free(p);
}
}  // namespace varnel::testing::heap::detail

void* operator new(std::size_t n) {
    if (void* p = varnel::testing::heap::detail::counted(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return varnel::testing::heap::detail::counted(n); }
void operator delete(void* p) noexcept { varnel::testing::heap::detail::uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { varnel::testing::heap::detail::uncounted(p); }
