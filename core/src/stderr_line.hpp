#pragma once
// The core's always-on standard-error lines (the interface's "[JS]" lines, the DXtrade client's
// trace lines, the pump's "[stream]", the journal's "[order-logger]", the refresh's "[refresh]"):
// one writer for all of them. Each line goes out whole in one write under the same lock as the
// debug log's copies, so lines of different threads never interleave. Control characters other than
// line feed and tab (C0, DEL and C1) are written escaped as \u001b, so text from a page or a peer
// cannot send terminal escape sequences. Failures are ignored. Safe from any thread.
#include <string>
#include <string_view>

namespace varnel::core {

// Writes `line` (escaped as above) and a line feed.
void stderr_line(std::string_view line);

// Writes `text` as it is, whole, under the same lock (the debug log's already formed lines).
void write_stderr_whole(std::string_view text);

// `text` with control characters other than line feed and tab written as \u00XX.
std::string escape_control_characters(std::string_view text);

namespace detail {
// Test hook: while set, whole writes are appended there instead of standard error.
void set_stderr_capture_for_testing(std::string* capture);
}  // namespace detail

}  // namespace varnel::core
