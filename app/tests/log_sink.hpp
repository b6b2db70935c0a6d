#pragma once
// What one log target writes, as a test sees it: a ring of the target's last lines, hooked onto the
// target for the life of the object (the target's level lowered to `level` meanwhile) and unhooked
// after. Use one at a time per target.
//
//   LogSink log("varnel2::trading_cmds", 8);
//   ... ;  log->last_raw()   // the lines, each with its level and payload
#include <cstddef>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/src/console_log.hpp"

namespace varnel::app::test {

class LogSink {
public:
    explicit LogSink(std::string_view target, std::size_t lines = 16,
                     spdlog::level::level_enum level = spdlog::level::info)
        : logger_(log_target(target)),
          ring_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(lines)),
          was_(logger_->level()) {
        logger_->sinks().push_back(ring_);
        if (level < was_) logger_->set_level(level);
    }
    ~LogSink() {
        logger_->sinks().pop_back();
        logger_->set_level(was_);
    }
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    spdlog::sinks::ringbuffer_sink_mt* operator->() const { return ring_.get(); }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_;
    spdlog::level::level_enum was_;
};

}  // namespace varnel::app::test
