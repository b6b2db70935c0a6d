// Drawing costs of the views in the program's own engine: the real executable (a benchmark build, in
// its remote self-test mode) in a private session under Xvfb with a fresh home, running the same
// page-side workloads as the Chromium benchmark (bench/ui/views_workload.js) with each event handed
// to the page's bridge entry as the shell hands it (JSON text):
//   metric webkit_ladder_frame_p95_ms  — each frame that draws a depth payload (30 levels a side, 3
//                                        venues each, exchange breakdown on), from its frame callback
//                                        through the DOM update and layout, while 512-trade batches
//                                        arrive
//   metric webkit_orders_update_p95_ms — a "state-update" of 500 orders with one changed, until the
//                                        orders and positions views are drawn and laid out
// The page's clock counts whole milliseconds in this engine, so the figures step by 1 ms. Beside them,
// the processor time the web process spent per frame or update over the whole run (from /proc), which
// a loaded machine stretches less than the wall-clock figures.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/display.hpp"
#include "testing/src/child_process.hpp"
#include "testing/src/program_home.hpp"
#include "testing/src/remote_window.hpp"

namespace {

namespace fs = std::filesystem;
namespace vt = varnel::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kFrames = 300;
constexpr int kUpdates = 200;

double p95(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(v.size())))];
}

double p50(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Processor time, in milliseconds, of the processes of `group` whose name begins with `name`.
double cpu_ms(pid_t group, std::string_view name) {
    double ticks = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (!std::string_view(stat).substr(open + 1, close - open - 1).starts_with(name)) continue;
        // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long ppid = 0, pgrp = 0, skip = 0;
        unsigned long long utime = 0, stime = 0;
        fields >> state >> ppid >> pgrp;
        for (int i = 0; i < 8; ++i) fields >> skip;
        fields >> utime >> stime;
        if (pgrp == group) ticks += static_cast<double>(utime + stime);
    }
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<double> numbers(const Json& list) {
    std::vector<double> out;
    if (list.is_array())
        for (const auto& x : list)
            if (x.is_number()) out.push_back(x.get<double>());
    return out;
}

}  // namespace

int main(int, char** argv) {
    varnel::bench::reexec_in_session(argv, "bench-views");
    const char* session = std::getenv("VARNEL_BENCH_SESSION");
    if (!session || !std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) return 0;
    std::ifstream in(VIEWS_WORKLOAD_JS);
    const std::string workload{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    int status = 0;
    try {
        if (workload.empty()) throw std::runtime_error("cannot read " + std::string(VIEWS_WORKLOAD_JS));
        vt::ProgramHome home("bench-views-home");
        vt::ChildProcess child(VARNEL2_EXE, {}, home.env("remote"));
        vt::RemoteWindow w(child);
        try {
            if (!w.ready(60s)) throw std::runtime_error("the window did not come up");
            w.until("window.__VARNEL_UI__", "the page's store");
            w.dismiss_hotkey_sheet();
            w.keys({"o"});
            const std::string emit = "(e, p) => b.__emit(e, JSON.stringify(p))";
            w.js("const emit = " + emit +
                 ";"
                 "emit('connection-status', { connected: true, account: 'A', status: 'dxTrade: Connected' });"
                 "emit('l2-connection-status', { connected: true, symbol: 'ABC', protocol: 'quic', level: 'l2' });"
                 "return true;");
            const auto run = [&](const std::string& call) {
                return w.call({{"op", "js"}, {"window", "main"}, {"body", workload + "\nreturn await " + call + ";"}},
                              300s);
            };
            const auto web_cpu = [&] { return cpu_ms(child.pid(), "WebKitWebProces"); };
            double cpu0 = web_cpu();
            const Json ladder = run("ladderFrames(" + std::to_string(kFrames) + ", " + emit + ")");
            const double ladder_cpu = (web_cpu() - cpu0) / kFrames;
            const auto frames = numbers(ladder.value("times", Json()));
            const int rows = ladder.value("rows", 0);
            if (frames.size() != static_cast<std::size_t>(kFrames) || rows < 60)
                throw std::runtime_error("the ladder drew " + std::to_string(rows) + " rows in " +
                                         std::to_string(frames.size()) + " frames");
            cpu0 = web_cpu();
            const Json orders = run("ordersUpdates(" + std::to_string(kUpdates) + ", " + emit + ")");
            const double orders_cpu = (web_cpu() - cpu0) / kUpdates;
            const auto updates = numbers(orders.value("times", Json()));
            if (orders.value("counted", std::string()) != "500")
                throw std::runtime_error("the orders view counts " + orders.value("counted", std::string("?")));
            std::printf("webkit ladder frame: p50 %.1f ms, p95 %.1f ms over %zu frames, %d rows; web process %.1f ms "
                        "of processor time per frame (with its trades)\n",
                        p50(frames), p95(frames), frames.size(), rows, ladder_cpu);
            std::printf("webkit orders update: p50 %.1f ms, p95 %.1f ms over %zu updates; web process %.1f ms of "
                        "processor time per update\n",
                        p50(updates), p95(updates), updates.size(), orders_cpu);
            std::printf("metric webkit_ladder_frame_p95_ms %.1f\n", p95(frames));
            std::printf("metric webkit_orders_update_p95_ms %.1f\n", p95(updates));
            w.call({{"op", "close"}});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "webkit views: %s\n%s\n", e.what(), child.output().c_str());
            status = 1;
        }
        child.wait(30s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "webkit views: %s\n", e.what());
        status = 1;
    }
    fs::remove_all(session);
    return status;
}
