// From a hotkey to the platform: the real executable drives its page with X key events (its remote
// self-test) while this program plays the DXtrade platform on loopback, and measures
//   metric hotkey_to_platform_ms — the X key event of Shift+! to the order request reaching the
//                                  platform, pre-check included (median of 50 presses after a warm-up;
//                                  both ends on the system's monotonic clock)
// It runs itself inside a private D-Bus session with an unlocked keyring and an X server (Xvfb), with
// a temporary home, so the user's own configuration and keyring are never touched.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/src/app_config.hpp"
#include "bench/display.hpp"
#include "core/src/config/credentials.hpp"
#include "testing/src/child_process.hpp"
#include "testing/src/fake_dxtrade/fake_connector.hpp"
#include "testing/src/fake_dxtrade/fake_dxtrade.hpp"
#include "testing/src/remote_window.hpp"

namespace {

namespace fs = std::filesystem;
namespace vt = varnel::testing;
using namespace std::chrono_literals;

constexpr int kWarmUp = 5;
constexpr int kPresses = 50;

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double measure(const fs::path& home) {
    vt::FakeDxTradeOptions options;
    options.tls = false;
    vt::FakeDxTrade fake(options);
    fake.connector().set_accounts({{"PAPER-1", true}}, "PAPER-1");
    fake.connector().set_follow_orders(false);  // every press the same work for the platform
    std::mutex mu;
    std::vector<std::int64_t> arrivals;
    fake.on_request([&](const vt::RecordedRequest& r) {
        if (r.method != "POST" || r.path != "/api/orders/single") return;
        const auto now = monotonic_ns();
        std::lock_guard lock(mu);
        arrivals.push_back(now);
    });
    const auto arrived = [&] {
        std::lock_guard lock(mu);
        return arrivals.size();
    };

    varnel::app::Varnel2Config cfg = varnel::app::Varnel2Config::defaults();
    cfg.broker.base_url = fake.base_url();
    cfg.account.id = "PAPER-1";
    const fs::path dir = home / "config" / "quorvane" / "varnel2";
    fs::create_directories(dir);
    auto text = varnel::app::serialize_app_config(cfg);
    if (!text.ok()) return -1;
    std::ofstream(dir / "config.toml") << text.value();
    using varnel::core::credential_entry;
    using varnel::core::kCredentialService;
    if (!credential_entry(kCredentialService, "username")->set_password(fake.options().username).ok() ||
        !credential_entry(kCredentialService, "password")->set_password(fake.options().password).ok()) {
        std::fprintf(stderr, "no Secret Service: hotkey measurement skipped\n");
        return -1;
    }

    // The remembered symbol takes effect at the next start.
    const std::vector<std::string> env{"VARNEL_SHELL_SELFTEST=remote", "NO_COLOR=1"};
    {
        vt::ChildProcess first(VARNEL2_EXE, {}, env);
        vt::RemoteWindow w(first);
        try {
            if (!w.ready(60s)) throw std::runtime_error("the window did not come up");
            w.until("window.__VARNEL_UI__", "the page's store");
            w.js("localStorage.setItem('varnel2-last-symbol', 'AAPL'); return true;");
            w.call({{"op", "close"}});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "first start: %s\n%s\n", e.what(), first.output().c_str());
        }
        first.wait(30s);
    }

    vt::ChildProcess child(VARNEL2_EXE, {}, env);
    vt::RemoteWindow w(child);
    std::vector<double> samples;
    try {
        if (!w.ready(60s)) throw std::runtime_error("the window did not come up");
        w.until("window.__VARNEL_UI__?.store.l2Symbol.value === 'AAPL'", "the remembered symbol");
        w.keys({"space"});
        w.until("!document.querySelector('.hotkey-splash')", "the hotkey sheet to go");
        w.keys({"c"});
        w.until("document.querySelector('.toolbar .status')?.textContent === 'dxTrade: Connected'", "connected");
        fake.connector().push(vt::push_envelope("QUOTE", R"([{"symbol":"AAPL","bid":10.0,"ask":10.05}])", "PAPER-1"));
        w.until("window.__VARNEL_UI__.store.tradingState.value?.prices?.AAPL?.bid === 10", "the quote");
        for (int i = 0; i < kWarmUp + kPresses; ++i) {
            const std::int64_t pressed = w.keys({"Shift_L", "1"});
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (arrived() < static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(200us);
            if (arrived() < static_cast<std::size_t>(i + 1)) throw std::runtime_error("an order did not arrive");
            std::int64_t at = 0;
            {
                std::lock_guard lock(mu);
                at = arrivals[static_cast<std::size_t>(i)];
            }
            if (i >= kWarmUp) samples.push_back(static_cast<double>(at - pressed) / 1e6);
            // The order's answer reaches the page before the next press.
            w.js("await new Promise((r) => setTimeout(r, 20)); return true;");
        }
        w.call({{"op", "close"}});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hotkey measurement failed: %s\n%s\n", e.what(), child.output().c_str());
    }
    child.wait(30s);
    return samples.size() == static_cast<std::size_t>(kPresses) ? median(samples) : -1;
}

}  // namespace

int main(int, char** argv) {
    varnel::bench::reexec_in_session(argv, "bench-order");
    const char* home = std::getenv("VARNEL_BENCH_SESSION");
    if (!home || !std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) return 0;
    const double p50 = measure(home);
    fs::remove_all(home);
    if (p50 < 0) return 1;
    std::printf("metric hotkey_to_platform_ms %.2f\n", p50);
    return 0;
}
