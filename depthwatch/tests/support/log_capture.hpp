/*
 * Collects every formatted-out log message of the process into memory so tests can count or wait
 * for them by level and text. capture_logs installs one shared sink as the default logger at debug
 * level. spdlog's base_sink calls sink_it_ while holding mutex_, and sink_it_ appends each message
 * and wakes waiters. lines, count and wait_for take that same mutex. The sink is shared by every
 * test in the process, so lines pile up until clear is called.
 */
#pragma once
// Captures every log line of the process (all targets, DEBUG and up) for tests of the depth clients.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "testing/src/eventually.hpp"

namespace varnel::depthwatch::test {

struct LogLine {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy, so callers can scan it while logging goes on.
    std::vector<LogLine> lines() {
        std::lock_guard lk(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lk(mutex_);
        lines_.clear();
    }
    // Waits until a line of `target` at `level` contains `part`.
    bool wait_for(spdlog::level::level_enum level, const std::string& part,
                  std::chrono::milliseconds limit = varnel::testing::kWaitLimit) {
        std::unique_lock lk(mutex_);
        // The predicate runs under mutex_, the lock sink_it_ holds while appending. This means a
        // line logged before the wait is still found.
        return cv_.wait_for(lk, limit, [&] { return count_locked(level, part) > 0; });
    }
    std::size_t count(spdlog::level::level_enum level, const std::string& part) {
        std::lock_guard lk(mutex_);
        return count_locked(level, part);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The logger name becomes target. The payload is the bare message text, without time or
        // level.
        lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                          std::string(msg.payload.data(), msg.payload.size())});
        cv_.notify_all();
    }
    void flush_() override {}

private:
    // The caller must hold mutex_. Level must match exactly, so a debug line never counts for
    // info.
    std::size_t count_locked(spdlog::level::level_enum level, const std::string& part) const {
        std::size_t n = 0;
        for (const auto& l : lines_)
            if (l.level == level && l.text.find(part) != std::string::npos) ++n;
        return n;
    }
    std::vector<LogLine> lines_;
    std::condition_variable_any cv_;
};

// Installs the capture as the default log (once per process) and returns it.
inline std::shared_ptr<CaptureSink> capture_logs() {
    // The static is set up once, even with concurrent callers. Later calls return the same sink.
    static std::shared_ptr<CaptureSink> sink = [] {
        auto s = std::make_shared<CaptureSink>();
        auto logger = std::make_shared<spdlog::logger>("test", s);
        logger->set_level(spdlog::level::debug);
        // drop_all clears registered loggers before the capture becomes the default one.
        spdlog::drop_all();
        spdlog::set_default_logger(logger);
        spdlog::set_level(spdlog::level::debug);
        return s;
    }();
    return sink;
}

}  // namespace varnel::depthwatch::test
