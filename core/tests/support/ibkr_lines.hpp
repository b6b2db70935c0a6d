#pragma once
// Captures the "[ibkr]" standard-error lines for the life of the object (one at a time per process).
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/src/ibkr/reads.hpp"

namespace varnel::core::test {

class IbkrLines {
public:
    IbkrLines() {
        set_ibkr_line_sink([this](std::string_view l) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(l);
        });
    }
    ~IbkrLines() { set_ibkr_line_sink(nullptr); }
    IbkrLines(const IbkrLines&) = delete;
    IbkrLines& operator=(const IbkrLines&) = delete;

    std::vector<std::string> get() const {
        std::lock_guard lk(mu_);
        return lines_;
    }
    bool has(std::string_view l) const {
        std::lock_guard lk(mu_);
        for (const auto& x : lines_)
            if (x == l) return true;
        return false;
    }
    // Waits up to about five seconds for the line.
    bool wait(std::string_view l) const {
        for (int i = 0; i < 5000 && !has(l); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return has(l);
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace varnel::core::test
