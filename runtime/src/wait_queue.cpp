#include "runtime/src/wait_queue.hpp"

#include "runtime/src/spin_wait.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace varnel::runtime::detail {

namespace {

// Sleeps while `word` holds `expected`, at most until `deadline` (CLOCK_MONOTONIC, which is what
// steady_clock reads). Returns on a wake, a signal, a changed word or the deadline alike.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::optional<Clock::time_point> deadline) noexcept {
    auto* addr = reinterpret_cast<std::uint32_t*>(&word);
    if (!deadline) {
        syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
        return;
    }
    const auto since = deadline->time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec at{};
    at.tv_sec = static_cast<time_t>(secs.count());
    at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
    syscall(SYS_futex, addr, FUTEX_WAIT_BITSET_PRIVATE, expected, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_one(std::atomic<std::uint32_t>& word) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void OneShotEvent::set() noexcept {
    if (state_.exchange(kSet, std::memory_order_acq_rel) == kSleeping) futex_wake_one(state_);
}

bool OneShotEvent::wait(std::optional<Clock::time_point> deadline) noexcept {
    // Still idle while polling, so a set() that comes meanwhile makes no system call on either side.
    if (spin_until_ready([this] { return state_.load(std::memory_order_acquire) == kSet; }, deadline)) return true;
    std::uint32_t s = state_.load(std::memory_order_acquire);
    while (s != kSet) {
        if (s == kIdle && !state_.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel)) continue;
        if (deadline && Clock::now() >= *deadline) return false;
        futex_wait(state_, kSleeping, deadline);
        s = state_.load(std::memory_order_acquire);
    }
    return true;
}

}  // namespace varnel::runtime::detail
