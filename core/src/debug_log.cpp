#include "core/src/debug_log.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/src/config/file_io.hpp"
#include "core/src/error.hpp"
#include "core/src/stderr_line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnel::core {
namespace {

std::shared_mutex g_path_lock;
std::optional<std::string> g_path;  // guarded by g_path_lock
std::atomic<bool> g_enabled{false};
// Serialises the two writes of a line so that lines from different threads never interleave, also
// when the kernel takes a long line in several pieces.
std::mutex g_write_lock;

// Writes the whole buffer, retrying interrupted and partial writes. False on error or no progress.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;  // "failed to write whole buffer"
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::string format_debug_line(std::string_view message) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&secs, &local);
    char stamp[40];
    size_t len = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line;
    line.reserve(message.size() + 32);
    line += '[';
    line.append(stamp, len);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(millis < 0 ? millis + 1000 : millis));
    line += ms;
    line += "] ";
    // Server text reaches these lines: control characters are escaped, so no text can end the line
    // early and write a forged one, or send terminal escapes. Tab stays.
    for (char c : message) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 0x20 && u != 0x7f) || c == '\t') {
            line += c;
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(u));
            line += esc;
        }
    }
    line += '\n';
    return line;
}

void set_debug_log(std::string path, bool enabled) {
    const std::filesystem::path p(path);
    if (p.has_parent_path()) (void)create_private_directories(p.parent_path());  // failure ignored
    {
        std::unique_lock lock(g_path_lock);
        g_path = std::move(path);
    }
    g_enabled.store(enabled);
}

void log_debug_line(std::string_view message) {
    if (!g_enabled.load(std::memory_order_relaxed)) return;
    write_debug_log_line(message);
}

void write_debug_log_line(std::string_view message) {
    const std::string line = format_debug_line(message);
    std::shared_lock path_lock(g_path_lock);
    std::lock_guard write_lock(g_write_lock);
    write_stderr_whole(line);
    if (!g_path || g_path->empty()) return;
    // Never through a symbolic link planted at the path, and only into a regular file: a FIFO or a
    // device there must neither block the writer nor receive the log.
    const int fd = ::open(g_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)write_all(fd, line);
    ::close(fd);
}

std::string debug_log_path() {
    std::shared_lock lock(g_path_lock);
    return g_path.value_or(std::string());
}

bool debug_log_enabled() noexcept { return g_enabled.load(); }

bool toggle_debug_log_enabled() noexcept {
    // One read-modify-write: concurrent toggles never lose a flip.
    bool old = g_enabled.load();
    while (!g_enabled.compare_exchange_weak(old, !old)) {
    }
    return old;
}

bool core_debug_enabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("VARNEL_DEBUG");
        return v != nullptr && is_valid_utf8(v);
    }();
    return enabled;
}

}  // namespace varnel::core
