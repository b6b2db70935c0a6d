#pragma once
// Helpers for the runtime's tests: waiting for a condition that another thread brings about, without
// fixed sleeps.
#include <chrono>
#include <thread>

namespace varnel::runtime::test {

// Polls `pred` until it holds; false after `limit` (a generous guard against hangs, not a timing goal).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace varnel::runtime::test
