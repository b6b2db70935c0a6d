#pragma once
// Waiting in tests for something another thread does: check the condition often and give up only after
// a generous limit, so a slow, busy machine (CI on two loaded cores) never fails a test that would pass,
// while a real fault still ends the wait. Prefer a test double's own wait (a condition variable) where
// it has one; this is for conditions only a query can see.
#include <chrono>
#include <thread>

namespace varnel::testing {

inline constexpr std::chrono::milliseconds kWaitLimit{30'000};

template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = kWaitLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

}  // namespace varnel::testing
