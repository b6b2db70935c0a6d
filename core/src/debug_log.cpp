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
    // The digits are written directly: this runs for every line, and a format call costs more than
    // the rest of the line.
    char stamp[] = "[0000-00-00 00:00:00.000] ";
    auto put = [&stamp](std::size_t at, long value, int width) {
        for (int k = width - 1; k >= 0; --k) {
            stamp[at + static_cast<std::size_t>(k)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(1, (local.tm_year + 1900) % 10000, 4);
    put(6, local.tm_mon + 1, 2);
    put(9, local.tm_mday, 2);
    put(12, local.tm_hour, 2);
    put(15, local.tm_min, 2);
    put(18, local.tm_sec, 2);
    put(21, static_cast<long>(millis < 0 ? millis + 1000 : millis), 3);
    std::string line;
    line.reserve(message.size() + 32);
    line.append(stamp, sizeof stamp - 1);
    // Server text reaches these lines: control characters are escaped, so no text can end the line
    // early and write a forged one, or send terminal escapes. Tab stays.
    std::size_t run = 0;  // start of the printable run not yet appended
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto u = static_cast<unsigned char>(message[i]);
        if ((u >= 0x20 && u != 0x7f) || u == '\t') continue;
        line.append(message.substr(run, i - run));
        run = i + 1;
        if (u == '\n') {
            line += "\\n";
        } else if (u == '\r') {
            line += "\\r";
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            line += "\\u00";
            line += hex[u >> 4];
            line += hex[u & 15];
        }
    }
    line.append(message.substr(run));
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
