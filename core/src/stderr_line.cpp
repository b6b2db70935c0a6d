/*
 * Escapes control characters out of text and writes it to standard error under one process-wide
 * lock, or appends it to a capture string while one is set. stderr_line escapes the line, adds the
 * line feed and hands it to write_stderr_whole, which writes the whole text and loops on partial
 * writes.
 */
#include "core/src/stderr_line.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <unistd.h>

namespace varnel::core {

namespace {

std::mutex g_stderr_lock;
std::string* g_capture = nullptr;  // guarded by g_stderr_lock

void append_escape(std::string& out, unsigned cp) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    out += buf;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
            append_escape(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F: 8-bit controls, CSI among them.
            append_escape(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

void write_stderr_whole(std::string_view text) {
    std::lock_guard lock(g_stderr_lock);
    if (g_capture) {
        g_capture->append(text);
        return;
    }
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        // A write interrupted by a signal is retried; any other error, or a write of zero bytes,
        // drops the rest silently.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void stderr_line(std::string_view line) {
    std::string out = escape_control_characters(line);
    out.push_back('\n');
    write_stderr_whole(out);
}

namespace detail {
void set_stderr_capture_for_testing(std::string* capture) {
    std::lock_guard lock(g_stderr_lock);
    g_capture = capture;
}
}  // namespace detail

}  // namespace varnel::core
