// From the depth service's socket to the ladder in the real window. The real executable (a benchmark
// build, in its remote self-test mode) runs in a private session under Xvfb with a fresh home, its
// depth source set to the fake depth service's WebSocket in this process. The fake writes one depth
// update every millisecond, each putting a marker price on the best bid; a MutationObserver on the
// ladder (installed through the self-test, so present in test and benchmark builds only) reports the
// best bid cell's new text through the bridge, and the program prints the moment that report arrives,
// on its monotonic clock. The fake stamps each write on the same clock (CLOCK_MONOTONIC).
//
// What the figures hold. The depth task sends the ladder on its 100 ms tick, so of 1,000 updates a
// second about ten are ever drawn: the newest at each tick. And the page draws depth in its next
// display frame (60 a second), so each drawn update also waits for that frame.
//   metric tick_to_screen_p50_ms / _p99_ms    each drawn marker, from the fake's write of it to its
//                                             report: socket, decode, book, the tick's snapshot and
//                                             JSON, the shell's delivery, the display-frame wait, the
//                                             redraw and the report's way back (a feed's last
//                                             write is left out: nothing newer follows it, so it
//                                             waits for the next tick like an undrawn update)
//   metric tick_to_screen_every_update_p50_ms / _p99_ms
//                                             every update, from its write until the ladder shows it
//                                             or a newer one: the above plus the wait for the next
//                                             tick (at most 100 ms)
//   ratio tick_to_screen_vs_floor             drawn-marker p50 over that of screen_floor (a bare
//                                             socket read, one idle hop, one script call setting a
//                                             cell to the newest value, the same report), fed the
//                                             same 1,000 a second
//   ratio tick_to_screen_vs_frame_floor       the same over screen_floor setting the cell in its next
//                                             display frame, fed about ten a second at random moments,
//                                             as the ticks reach the page
// The tick is six display frames long, so one feed start keeps one phase between ticks and frames;
// each round restarts the feed (a new phase) and the figures pool the rounds, floors run in between.
// Each round's line splits the drawn markers' time: to the shell (the program prints when the core
// hands "depth-update" over: socket, decode, book, the rest of the tick, snapshot, JSON), to the page
// (the shell's hop and script call, the page's listener, its report back), the display-frame wait and
// the redraw (both on the page's own clock, whole milliseconds).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/src/app_config.hpp"
#include "bench/display.hpp"
#include "testing/src/child_process.hpp"
#include "testing/src/fake_depth/fake_depth_ws.hpp"
#include "testing/src/msgpack_writer.hpp"
#include "testing/src/program_home.hpp"
#include "testing/src/remote_window.hpp"

namespace {

namespace fs = std::filesystem;
namespace vt = varnel::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kRounds = 5;
constexpr std::size_t kProgramUpdates = 8'000;  // 8 s at 1,000 a second
constexpr std::size_t kWarmUp = 1'000;          // the first second of each feed is not counted
constexpr std::size_t kFloorUpdates = 3'000;
constexpr std::size_t kFrameFloorUpdates = 40;  // about 4 s
constexpr auto kPeriod = 1ms;
constexpr int kMarkers = 10'000;  // distinct marker prices 100.00 .. 199.99
constexpr const char* kSymbol = "AAPL";

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double marker_price(std::size_t i) { return 100.0 + static_cast<double>(i % kMarkers) / 100.0; }

// The marker a displayed text stands for (its index modulo kMarkers), or none.
std::optional<int> marker_of(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return std::nullopt;
    const long k = std::lround(v * 100.0) - 10'000;
    if (k < 0 || k >= kMarkers) return std::nullopt;
    return static_cast<int>(k);
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(at == 0 ? 0 : at - 1, v.size() - 1)];
}

void append(std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); }

// One report: a drawn text (with the page's own account of its part, from the program), the arrival
// of a "depth-update" in the page, or the core handing one to the shell.
struct Mark {
    enum class Kind { Drawn, Arrived, Emitted };
    Kind kind;
    std::int64_t at;
    std::string text;
    double wait_ms = -1;    // in the page: from the event to its display-frame callback
    double redraw_ms = -1;  // and from there to the DOM
};

struct Latencies {
    std::vector<double> drawn;         // ms, per drawn marker
    std::vector<double> every_update;  // ms, per written update, until it or a newer one is drawn
    std::vector<double> to_shell;      // ms, per drawn marker, from its write to its event's emission
    std::vector<double> to_page;       // ms, from that emission to the event's arrival report
    std::vector<double> wait, redraw;  // ms, the page's parts

    void add(const Latencies& o) {
        append(drawn, o.drawn);
        append(every_update, o.every_update);
        append(to_shell, o.to_shell);
        append(to_page, o.to_page);
        append(wait, o.wait);
        append(redraw, o.redraw);
    }
};

// Matches drawn texts to writes: each text is the newest write of its marker before it was seen.
// `cool_down` writes at the end are not counted as drawn markers either: the program's last write has
// no newer one after it, so the depth task sends it only at its next tick, up to 100 ms later, and its
// time would hold that tick wait, which the drawn markers leave to `every_update`.
Latencies match(const std::vector<std::int64_t>& sent, const std::vector<Mark>& marks, std::size_t warm_up,
                std::size_t cool_down = 0) {
    Latencies out;
    std::vector<std::pair<std::int64_t, std::size_t>> shown;  // (seen at, write index), in time order
    std::int64_t emitted = 0, arrived = 0;
    for (const auto& m : marks) {
        if (m.kind == Mark::Kind::Emitted) {
            emitted = m.at;
            continue;
        }
        if (m.kind == Mark::Kind::Arrived) {
            arrived = m.at;
            continue;
        }
        const auto k = marker_of(m.text);
        if (!k) continue;
        std::optional<std::size_t> index;
        for (std::size_t i = static_cast<std::size_t>(*k); i < sent.size(); i += kMarkers)
            if (sent[i] != 0 && sent[i] <= m.at) index = i;
        if (!index) continue;
        shown.emplace_back(m.at, *index);
        if (*index < warm_up || *index + cool_down >= sent.size()) continue;
        out.drawn.push_back(static_cast<double>(m.at - sent[*index]) / 1e6);
        if (emitted > sent[*index] && arrived > emitted) {
            out.to_shell.push_back(static_cast<double>(emitted - sent[*index]) / 1e6);
            out.to_page.push_back(static_cast<double>(arrived - emitted) / 1e6);
        }
        if (m.wait_ms >= 0) out.wait.push_back(m.wait_ms);
        if (m.redraw_ms >= 0) out.redraw.push_back(m.redraw_ms);
    }
    std::size_t next = 0;
    for (std::size_t i = warm_up; i < sent.size(); ++i) {
        while (next < shown.size() && shown[next].second < i) ++next;
        if (next == shown.size()) break;  // written after the last drawing seen
        out.every_update.push_back(static_cast<double>(shown[next].first - sent[i]) / 1e6);
    }
    return out;
}

// ---------------------------------------------------------------- the program

// Depth messages of one run: a book of 10 bid and 10 ask levels of three venues each, then one update
// a millisecond moving the best bid (position 0) to the next marker price.
std::vector<std::string> program_messages(std::size_t n) {
    std::vector<vt::WireRow> bids, asks;
    const char* venues[] = {"Q", "N", "P"};
    for (int p = 1; p < 30; ++p)
        bids.push_back({p, "bid", 99.99 - (p / 3) * 0.01, 100 * (1 + p % 7), std::string(venues[p % 3]), false});
    for (int p = 0; p < 30; ++p)
        asks.push_back({p, "ask", 300.00 + (p / 3) * 0.01, 100 * (1 + p % 5), std::string(venues[p % 3]), false});
    std::vector<std::string> out;
    out.reserve(n + 1);
    out.push_back(vt::snapshot_msg(1, kSymbol, bids, asks));
    for (std::size_t i = 0; i < n; ++i) out.push_back(vt::depth_msg(i + 2, kSymbol, 0, 1, "bid", marker_price(i), 100, "Q"));
    return out;
}

// Reports the text of the ladder's first bid price cell whenever it changes, and each "depth-update"
// as it reaches the page. The page's own clock (whole milliseconds here) splits its part into the
// wait for the display frame and the redraw.
constexpr const char* kObserver = R"JS(
const panel = document.querySelector('.l2-panel');
if (!panel) throw new Error('no ladder in the page');
let last = '';
let arrived = 0;
let frame = 0;
await b.listen('depth-update', () => {
  arrived = performance.now();
  b.invoke('selftest_mark', { arrived: true });
});
const store = window.__VARNEL_UI__.store;
const flush = store._flushDepth;
store._flushDepth = function () {
  frame = performance.now();
  flush.call(store);
};
new MutationObserver(() => {
  const cell = panel.querySelector('.book tbody tr .bid-price');
  const text = cell ? cell.textContent : '';
  if (!text || text === last) return;
  last = text;
  b.invoke('selftest_mark', { m: text, wait_ms: frame - arrived, redraw_ms: performance.now() - frame });
}).observe(panel, { subtree: true, childList: true, characterData: true });
return true;
)JS";

class Program {
public:
    Program(vt::ProgramHome& home, vt::FakeDepthWs& fake) : fake_(fake) {
        varnel::app::Varnel2Config cfg = varnel::app::Varnel2Config::defaults();
        cfg.l2.protocol = "ws";
        cfg.l2.remote = fake.url();
        const fs::path dir = home.home() / "config" / "quorvane" / "varnel2";
        fs::create_directories(dir);
        auto text = varnel::app::serialize_app_config(cfg);
        if (!text.ok()) throw std::runtime_error("cannot write the configuration");
        std::ofstream(dir / "config.toml") << text.value();
        auto env = home.env("remote");
        env.push_back("VARNEL_SHELL_SELFTEST_EMITS=depth-update");
        child_.emplace(VARNEL2_EXE, std::vector<std::string>{}, env);
        window_.emplace(*child_);
        if (!window_->ready(60s)) throw std::runtime_error("the window did not come up");
        window_->until("window.__VARNEL_UI__", "the page's store");
        window_->dismiss_hotkey_sheet();
    }
    ~Program() {
        try {
            if (window_) window_->call({{"op", "close"}});
        } catch (const std::exception&) {
        }
        if (child_) child_->wait(30s);
    }
    std::string output() const { return child_ ? child_->output() : std::string(); }

    // One run: the symbol is (re)connected, so the feed opens a new connection that plays the run.
    Latencies run(std::size_t updates) {
        // Shared with the fake's thread, which may outlive a failed run.
        struct Sent {
            std::vector<std::int64_t> at;
            std::atomic<std::size_t> written{0};
        };
        auto sent = std::make_shared<Sent>();
        sent->at.assign(updates, 0);
        vt::DepthScript script;
        auto messages = program_messages(updates);
        script.steps = {vt::DepthStep::await_texts(1), vt::DepthStep::binary(messages.front())};
        messages.erase(messages.begin());
        script.steps.push_back(vt::DepthStep::paced(std::move(messages), kPeriod, [sent](std::size_t i, std::int64_t at) {
            sent->at[i] = at;
            sent->written.store(i + 1, std::memory_order_release);
        }));
        fake_.recorder().queue_script(std::move(script));
        window_->js("await window.__VARNEL_UI__.commands.connectSymbol('" + std::string(kSymbol) + "'); return true;");
        window_->until("document.querySelector('.l2-panel .book')", "the ladder");
        if (!observing_) {
            window_->js(kObserver);
            observing_ = true;
        }
        std::vector<Mark> marks;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(updates) + 30s;
        std::optional<std::chrono::steady_clock::time_point> all_written;
        while (std::chrono::steady_clock::now() < end) {
            if (!all_written && sent->written.load(std::memory_order_acquire) == updates)
                all_written = std::chrono::steady_clock::now();
            if (all_written && std::chrono::steady_clock::now() - *all_written > 500ms) break;
            auto line = child_->read_line(100ms);
            if (!line) continue;
            if (line->starts_with("selftest-emit ")) {
                marks.push_back({Mark::Kind::Emitted, std::atoll(line->c_str() + 14), {}});
                continue;
            }
            if (!line->starts_with("selftest-mark ")) continue;
            const std::int64_t at = std::atoll(line->c_str() + 14);
            const auto json = Json::parse(line->substr(line->find(' ', 14) + 1), nullptr, false);
            if (!json.is_object()) continue;
            if (json.contains("arrived")) marks.push_back({Mark::Kind::Arrived, at, {}});
            else if (json.contains("m") && json["m"].is_string())
                marks.push_back({Mark::Kind::Drawn, at, json["m"], json.value("wait_ms", -1.0), json.value("redraw_ms", -1.0)});
        }
        if (!all_written) throw std::runtime_error("the fake did not write every update");
        return match(sent->at, marks, kWarmUp, 1);
    }

private:
    vt::FakeDepthWs& fake_;
    std::optional<vt::ChildProcess> child_;
    std::optional<vt::RemoteWindow> window_;
    bool observing_ = false;
};

// ---------------------------------------------------------------- the floor

// The floor fed `updates` markers, one every `gap()` apart on a fixed schedule from the first.
template <class Gap>
Latencies run_floor(const char* mode, std::size_t updates, Gap gap) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no loopback listener for the floor");
    vt::ChildProcess floor(SCREEN_FLOOR_EXE, {std::to_string(ntohs(addr.sin_port)), mode}, {});
    pollfd pfd{listener, POLLIN, 0};
    if (poll(&pfd, 1, 30'000) != 1) throw std::runtime_error("the floor did not connect:\n" + floor.output());
    const int sock = accept(listener, nullptr, nullptr);
    close(listener);
    const int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (;;) {
        auto line = floor.read_line(30s);
        if (!line) throw std::runtime_error("the floor's page did not load:\n" + floor.output());
        if (*line == "floor-ready") break;
    }

    std::vector<std::int64_t> sent(updates, 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::int64_t next = monotonic_ns();
        for (std::size_t i = 0; i < updates; ++i) {
            const timespec at{static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            char text[32];
            const int n = std::snprintf(text, sizeof text, "%.2f\n", marker_price(i));
            sent[i] = monotonic_ns();
            if (write(sock, text, static_cast<std::size_t>(n)) != n) break;
            next += gap();
        }
        done = true;
    });
    std::vector<Mark> marks;
    marks.reserve(updates);
    std::optional<std::chrono::steady_clock::time_point> finished;
    for (;;) {
        if (!finished && done) finished = std::chrono::steady_clock::now();
        if (finished && std::chrono::steady_clock::now() - *finished > 300ms) break;
        auto line = floor.read_line(100ms);
        if (!line || !line->starts_with("mark ")) continue;
        const auto space = line->find(' ', 5);
        if (space == std::string::npos) continue;
        marks.push_back({Mark::Kind::Drawn, std::atoll(line->c_str() + 5), line->substr(space + 1)});
    }
    writer.join();
    shutdown(sock, SHUT_RDWR);
    close(sock);
    floor.wait(10s);
    return match(sent, marks, updates / 10);
}

}  // namespace

int main(int, char** argv) {
    varnel::bench::reexec_in_session(argv, "bench-screen");
    const char* session = std::getenv("VARNEL_BENCH_SESSION");
    if (!session || !std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) return 0;
    Latencies program, floor, frame_floor;
    try {
        vt::ProgramHome home("bench-screen-home");
        vt::FakeDepthWs fake(false);
        Program p(home, fake);
        std::mt19937_64 rng(std::random_device{}());
        std::uniform_int_distribution<std::int64_t> around_tick(50'000'000, 150'000'000);
        (void)p.run(kWarmUp * 3);  // a first feed warms up the program's page and engine
        for (int r = 0; r < kRounds; ++r) {
            const Latencies a = p.run(kProgramUpdates);
            const Latencies f = run_floor("dom", kFloorUpdates, [] { return std::int64_t{1'000'000}; });
            const Latencies g = run_floor("frame", kFrameFloorUpdates, [&] { return around_tick(rng); });
            std::printf(
                "round %d: drawn p50 %.2f ms, p99 %.2f ms (%zu; to the shell %.2f, to the page %.2f, frame wait %.0f, "
                "redraw %.0f); "
                "every update p50 %.1f ms, p99 %.1f ms; floor p50 %.2f ms, p99 %.2f ms (%zu); frame floor p50 "
                "%.2f ms, p99 %.2f ms (%zu)\n",
                r, percentile(a.drawn, 0.5), percentile(a.drawn, 0.99), a.drawn.size(), percentile(a.to_shell, 0.5),
                percentile(a.to_page, 0.5),
                percentile(a.wait, 0.5), percentile(a.redraw, 0.5), percentile(a.every_update, 0.5),
                percentile(a.every_update, 0.99), percentile(f.drawn, 0.5), percentile(f.drawn, 0.99), f.drawn.size(),
                percentile(g.drawn, 0.5), percentile(g.drawn, 0.99), g.drawn.size());
            std::fflush(stdout);
            if (a.drawn.empty() || f.drawn.empty() || g.drawn.empty()) throw std::runtime_error("a run drew nothing");
            program.add(a);
            floor.add(f);
            frame_floor.add(g);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tick to screen: %s\n", e.what());
        fs::remove_all(session);
        return 1;
    }
    fs::remove_all(session);
    const double p50 = percentile(program.drawn, 0.5);
    const double floor_p50 = percentile(floor.drawn, 0.5);
    const double frame_p50 = percentile(frame_floor.drawn, 0.5);
    std::printf("tick to screen over %d rounds: drawn p50 %.2f ms, p99 %.2f ms (%zu markers; to the shell p50 %.2f ms, "
                "to the page p50 %.2f ms, frame wait p50 %.0f ms, redraw p50 %.0f ms); floor p50 %.2f ms; frame floor "
                "p50 %.2f ms, p99 %.2f ms\n",
                kRounds, p50, percentile(program.drawn, 0.99), program.drawn.size(), percentile(program.to_shell, 0.5),
                percentile(program.to_page, 0.5),
                percentile(program.wait, 0.5), percentile(program.redraw, 0.5), floor_p50, frame_p50,
                percentile(frame_floor.drawn, 0.99));
    std::printf("metric tick_to_screen_p50_ms %.2f\n", p50);
    std::printf("metric tick_to_screen_p99_ms %.2f\n", percentile(program.drawn, 0.99));
    std::printf("metric tick_to_screen_every_update_p50_ms %.1f\n", percentile(program.every_update, 0.5));
    std::printf("metric tick_to_screen_every_update_p99_ms %.1f\n", percentile(program.every_update, 0.99));
    std::printf("ratio tick_to_screen_vs_floor %.2f\n", p50 / floor_p50);
    std::printf("ratio tick_to_screen_vs_frame_floor %.2f\n", p50 / frame_p50);
    return 0;
}
