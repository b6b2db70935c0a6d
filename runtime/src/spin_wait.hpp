#pragma once
// A short poll before a thread goes to sleep. A futex sleep and the wake that ends it cost each side
// a system call (several microseconds in a virtual machine), more than the wait itself when items
// follow one another closely; a waiter that is still polling is woken by a plain store.
#include <chrono>
#include <optional>

namespace varnel::runtime::detail {

void cpu_relax() noexcept;

// How long an idle thread polls before it sleeps.
inline constexpr std::chrono::microseconds kSpinWindow{50};

// Polls `ready` until it answers true (then true), or until kSpinWindow has passed or `cap` has
// come, whichever is sooner (then false). The clock is read every 16 turns only: in a virtual machine a
// read is not cheap.
template <class Ready>
bool spin_until_ready(Ready&& ready, std::optional<std::chrono::steady_clock::time_point> cap = std::nullopt) {
    if (ready()) return true;
    auto until = std::chrono::steady_clock::now() + kSpinWindow;
    if (cap && *cap < until) until = *cap;
    for (unsigned n = 1;; ++n) {
        cpu_relax();
        if (ready()) return true;
        if (n % 16 == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
}

}  // namespace varnel::runtime::detail
