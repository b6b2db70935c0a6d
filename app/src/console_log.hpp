#pragma once
// The process's console log: one structured log on standard output, INFO and above, each line with
// a time stamp, the level, the target (the module that writes it) and the message.
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace varnel::app {

// Colour unless NO_COLOR is set to a non-empty value that is valid text. `no_color` is the
// variable's value, or null when unset.
bool console_colour_wanted(const char* no_color) noexcept;

// Installs the log as the process's default ("varnel2"). False when it cannot be installed.
bool install_console_log(bool colour);

// The logger of one target, e.g. "varnel2::trading_cmds"; it writes through the console log's sink.
std::shared_ptr<spdlog::logger> log_target(std::string_view target);

}  // namespace varnel::app
