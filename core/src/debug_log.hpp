#pragma once
// The process-wide debug log: time-stamped lines to standard error and, when a path is set, appended
// to a file. Routine lines go through the gated writer and appear only while the switch is on.
#include <string>
#include <string_view>

namespace varnel::core {

// Stores the file path (creating its missing parent folders) and sets the switch. The path is kept
// whatever `enabled` is. An empty path sends lines to standard error only.
void set_debug_log(std::string path, bool enabled);

// Writes the line only while the switch is on.
void log_debug_line(std::string_view message);

// Always writes "[%Y-%m-%d %H:%M:%S.mmm] message\n": one write to standard error and one append to the
// file (created with mode 0600; never followed through a symbolic link, written only when it is a
// regular file). Each line reaches both places whole, even when many threads write. Failures are
// ignored.
void write_debug_log_line(std::string_view message);

// The current file path; empty when none is set.
std::string debug_log_path();

// The run-time switch.
bool debug_log_enabled() noexcept;
// Flips the switch in one atomic step and returns the value it had before.
bool toggle_debug_log_enabled() noexcept;

// Whether the trading state's "[state]" lines are on: VARNEL_DEBUG present at the first call (any
// value, the empty one included). Fixed after the first call.
bool core_debug_enabled();

// "[<local time>] <message>\n" for the given message, with the current local time. Control
// characters of the message other than tab are escaped (\n, \r, \u001b), so a line is always one line.
std::string format_debug_line(std::string_view message);

}  // namespace varnel::core
