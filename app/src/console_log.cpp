/*
 * Sets up the process's console logger and hands out per-target loggers that share its sink.
 * install_console_log builds a coloured or plain stdout logger and makes it the spdlog default.
 * log_target returns the registered logger of a name, or clones the current default under that
 * name. Both take one mutex, so a target is never cloned while the default is being swapped.
 */
#include "app/src/console_log.hpp"

#include <cstring>
#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/src/error.hpp"

namespace varnel::app {

namespace {
std::mutex g_targets_mu;
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%f%z %^%5l%$ %n: %v";
}  // namespace

bool console_colour_wanted(const char* no_color) noexcept {
    if (!no_color || !*no_color) return true;
    return !core::is_valid_utf8(std::string_view(no_color, std::strlen(no_color)));
}

bool install_console_log(bool colour) {
    try {
        auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                                 : spdlog::color_mode::never);
        auto logger = std::make_shared<spdlog::logger>("varnel2", std::move(sink));
        logger->set_pattern(kPattern);
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);
        std::lock_guard lk(g_targets_mu);
        // Dropping every registered target makes later log_target calls clone the new default;
        // loggers already handed out keep the old sink.
        spdlog::drop_all();
        spdlog::set_default_logger(std::move(logger));
        spdlog::set_level(spdlog::level::info);
        return true;
    } catch (const spdlog::spdlog_ex&) {
        return false;
    }
}

std::shared_ptr<spdlog::logger> log_target(std::string_view target) {
    std::lock_guard lk(g_targets_mu);
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = spdlog::default_logger()->clone(name);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace varnel::app
