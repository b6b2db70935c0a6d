// Start-up of the real program against its floor, under Xvfb when no display is set:
//   metric startup_first_command_ms  — the varnel2 executable (a benchmark build, started with
//                                      VARNEL_SHELL_SELFTEST=first-command) from fork to the page's
//                                      first command reaching the dispatcher; median of several starts
//   ratio startup_vs_webkit_floor    — that median over the median of webkit_floor (a window, a web
//                                      view, a custom-scheme page posting one message to a native
//                                      handler), started the same way, interleaved in the same run
// Both start with the same fresh HOME and XDG folders, so no file of the user's is read or touched.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/display.hpp"
#include "testing/src/child_process.hpp"

namespace {

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One start: run it, read its output until it ends; the milliseconds from just before the start to
// the "first-command <ns>" it printed, or none (its output then goes to standard error).
std::optional<double> time_one_start(const char* exe) {
    const std::int64_t started = monotonic_ns();
    varnel::testing::ChildProcess child(exe, {}, {});
    const int status = child.wait(std::chrono::seconds(60));
    const std::string& out = child.output();
    const auto pos = out.find("first-command ");
    if (pos == std::string::npos) {
        std::fprintf(stderr, "%s: no first command (exit %d):\n%s\n", exe, status, out.c_str());
        return std::nullopt;
    }
    const long long at = std::atoll(out.c_str() + pos + 14);
    return static_cast<double>(at - started) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    varnel::bench::reexec_with_display(argc, argv);
    if (!std::getenv("DISPLAY")) return 0;

    char tmpl[] = "/tmp/varnel2-startup-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string home = tmpl;
    for (const char* dir : {"/config", "/data", "/cache", "/state"}) std::filesystem::create_directories(home + dir);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    unsetenv("APPDATA");
    unsetenv("VARNEL_DEBUG");
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    setenv("NO_COLOR", "1", 1);
    setenv("VARNEL_SHELL_SELFTEST", "first-command", 1);

    // The first start of each fills its data and cache folders, as a user's first start does; the
    // measured starts are the ones after, taken in turn (each going first every other time) so that
    // both see the same machine.
    constexpr int kRuns = 25;
    std::vector<double> program, floor;
    bool failed = !time_one_start(VARNEL2_EXE) || !time_one_start(WEBKIT_FLOOR_EXE);
    for (int i = 0; i < kRuns && !failed; ++i) {
        std::optional<double> p, f;
        if (i % 2 == 0) {
            p = time_one_start(VARNEL2_EXE);
            f = time_one_start(WEBKIT_FLOOR_EXE);
        } else {
            f = time_one_start(WEBKIT_FLOOR_EXE);
            p = time_one_start(VARNEL2_EXE);
        }
        failed = !p || !f;
        if (p) program.push_back(*p);
        if (f) floor.push_back(*f);
    }
    std::filesystem::remove_all(home);
    if (failed) return 1;

    const double program_ms = median(program);
    const double floor_ms = median(floor);
    std::printf("startup: varnel2 %.1f ms, webkit floor %.1f ms (medians of %d starts each)\n", program_ms, floor_ms,
                kRuns);
    std::printf("metric startup_first_command_ms %.1f\n", program_ms);
    std::printf("ratio startup_vs_webkit_floor %.3f\n", program_ms / floor_ms);
    return 0;
}
