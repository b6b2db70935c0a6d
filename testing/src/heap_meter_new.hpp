#pragma once
// Include in exactly one file of a program that reads testing/src/heap_meter.hpp: it replaces every
// form of operator new and delete (plain, array, no-throw, sized, aligned) with counting ones over
// malloc, so that every C++ allocation of the program, the no-throw ones some parsers use included,
// comes from one heap and is counted. Replacing all forms also keeps a sanitizer's own operators
// (which come as one set) out of the link.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "testing/src/heap_meter.hpp"

namespace varnel::testing::heap_meter {

namespace {
constinit Counters g_counters;

void* counted(void* p) noexcept {
    if (!p) return p;
    Counters& c = g_counters;
    c.allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t n = malloc_usable_size(p);
    const std::size_t now = c.live.fetch_add(n, std::memory_order_relaxed) + n;
    std::size_t peak = c.peak.load(std::memory_order_relaxed);
    while (now > peak && !c.peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}

void uncounted(void* p) noexcept {
    if (!p) return;
    g_counters.live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

void* plain(std::size_t n) noexcept { return counted(std::malloc(n ? n : 1)); }

void* aligned(std::size_t n, std::align_val_t a) noexcept {
    void* p = nullptr;
    std::size_t al = static_cast<std::size_t>(a);
    if (al < sizeof(void*)) al = sizeof(void*);
    if (posix_memalign(&p, al, n ? n : 1) != 0) return nullptr;
    return counted(p);
}
}  // namespace

Counters& counters() noexcept { return g_counters; }

}  // namespace varnel::testing::heap_meter

void* operator new(std::size_t n) {
    if (void* p = varnel::testing::heap_meter::plain(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = varnel::testing::heap_meter::plain(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return varnel::testing::heap_meter::plain(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return varnel::testing::heap_meter::plain(n); }
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = varnel::testing::heap_meter::aligned(n, a)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    if (void* p = varnel::testing::heap_meter::aligned(n, a)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return varnel::testing::heap_meter::aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return varnel::testing::heap_meter::aligned(n, a);
}

void operator delete(void* p) noexcept { varnel::testing::heap_meter::uncounted(p); }
void operator delete[](void* p) noexcept { varnel::testing::heap_meter::uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { varnel::testing::heap_meter::uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { varnel::testing::heap_meter::uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { varnel::testing::heap_meter::uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { varnel::testing::heap_meter::uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { varnel::testing::heap_meter::uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { varnel::testing::heap_meter::uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { varnel::testing::heap_meter::uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { varnel::testing::heap_meter::uncounted(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    varnel::testing::heap_meter::uncounted(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    varnel::testing::heap_meter::uncounted(p);
}
