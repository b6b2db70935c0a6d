#pragma once
// Include in exactly one file of a program: replaces every form of operator new and delete (plain,
// array, no-throw, sized, aligned) so that every heap block is counted by its usable size
// (testing/src/heap_peak.hpp reads the counts). All forms, so that nothing bypasses the count: a
// sanitizer's runtime brings its own array and aligned forms, and some parsers allocate with the
// no-throw one.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "testing/src/heap_peak.hpp"

namespace varnel::testing::heap::detail {
inline const bool g_switched_on = (g_counting.store(true), true);
inline void* note(void* p) noexcept {
    if (p) note_alloc(malloc_usable_size(p));
    return p;
}
inline void* counted(std::size_t n) noexcept { return note(std::malloc(n ? n : 1)); }
inline void* counted_aligned(std::size_t n, std::align_val_t a) noexcept {
    std::size_t al = static_cast<std::size_t>(a);
    if (al < sizeof(void*)) al = sizeof(void*);
    void* p = nullptr;
    return posix_memalign(&p, al, n ? n : 1) == 0 ? note(p) : nullptr;
}
inline void uncounted(void* p) noexcept {
    if (!p) return;
    note_free(malloc_usable_size(p));
    std::free(p);
}
inline void* or_throw(void* p) {
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace varnel::testing::heap::detail

namespace counting_new = varnel::testing::heap::detail;

void* operator new(std::size_t n) { return counting_new::or_throw(counting_new::counted(n)); }
void* operator new[](std::size_t n) { return counting_new::or_throw(counting_new::counted(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counting_new::counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counting_new::counted(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counting_new::or_throw(counting_new::counted_aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counting_new::or_throw(counting_new::counted_aligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counting_new::counted_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counting_new::counted_aligned(n, a);
}
void operator delete(void* p) noexcept { counting_new::uncounted(p); }
void operator delete[](void* p) noexcept { counting_new::uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { counting_new::uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { counting_new::uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counting_new::uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counting_new::uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { counting_new::uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counting_new::uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counting_new::uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counting_new::uncounted(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counting_new::uncounted(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counting_new::uncounted(p); }
