/*
 * Finds or makes one named logger per target, cloned from the default logger so it writes through
 * its sinks at its level, and builds the retry line a waiting feed shows with the secret masked.
 */
#include "depthwatch/src/log.hpp"

#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>


namespace varnel::depthwatch {

namespace {
std::mutex g_targets_mu;
}  // namespace

std::shared_ptr<spdlog::logger> log_target(std::string_view target) {
    // The lock makes lookup and registration one step for callers of this function.
    std::lock_guard lk(g_targets_mu);
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = spdlog::default_logger()->clone(name);
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        // Registered meanwhile by another part of the program: use that one.
        if (auto existing = spdlog::get(name)) return existing;
    }
    return logger;
}

std::string retry_trouble(std::chrono::milliseconds pause, std::string_view failure, std::string_view secret) {
    const auto ms = pause.count();
    // For example, 5000 ms gives "5s" and 1500 ms gives "1500ms".
    const std::string in = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
    std::string masked;
    return fmt::format("Reconnecting in {}: {}", in, runtime::mask_secret(failure, secret, masked));
}

}  // namespace varnel::depthwatch
