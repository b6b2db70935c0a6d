// Symbol changes of a running depth-service feed through the command path, on loopback against the
// fake depth service's WebSocket endpoint (TLS), with the fake key store.
//
// Goal lines:
// - "metric l2_restart_p50_us" (at most 2,000) and "metric l2_restart_p99_us" (at most 10,000): the
//   time from handing connect_l2 to the dispatcher until its answer, over 1,000 changes between two
//   symbols (each stops the feed, its forwarders and its client, and starts them for the other).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/src/dispatcher.hpp"
#include "app/src/l2_cmds.hpp"
#include "app/src/runtime_access.hpp"
#include "app/src/shared_state.hpp"
#include "depthwatch/src/ws_client.hpp"
#include "testing/src/fake_depth/fake_depth_ws.hpp"
#include "testing/src/fake_secret_store.hpp"
#include "testing/src/fake_shell.hpp"
#include "testing/src/test_ca.hpp"

using namespace varnel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRestarts = 1000;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

}  // namespace

int main() {
    app::keep_tls_state_at_exit();  // the app runtime is abandoned at exit, as in the program
    spdlog::set_level(spdlog::level::warn);
    auto store = std::make_shared<testing::FakeSecretStore>();
    store->put("varnel2-l2", "api-key", "bench-key");
    core::set_secret_backend(store);

    testing::FakeDepthWs service(true);
    app::FeedSources sources;
    sources.spawn_ws_feed = [](std::string url, std::string symbol, std::optional<std::string> key, bool luld,
                               bool l1, depthwatch::ShutdownRx stop) {
        depthwatch::WsFeedOptions o;
        o.extra_ca_pem = testing::test_ca().cert_pem();
        return depthwatch::spawn_ws_feed(std::move(url), std::move(symbol), std::move(key), luld, l1, std::move(stop),
                                         o);
    };
    app::set_feed_sources(sources);

    app::Varnel2Config config = app::Varnel2Config::defaults();
    config.l2.protocol = "ws";
    config.l2.remote = service.url();
    auto shell = testing::FakeShell::with_main_window();
    shell::Dispatcher dispatch = app::make_dispatcher(app::command_executor);
    auto state = app::setup_app(shell, std::move(config));

    auto call = [&](const std::string& cmd, const std::string& args) {
        auto fi = testing::make_invoke(cmd, args);
        dispatch(shell, std::move(fi.invoke));
        auto a = fi.responder->wait(30s);
        if (a && !a->ok) std::fprintf(stderr, "%s: %s\n", cmd.c_str(), a->text.c_str());
        return a && a->ok;
    };
    const std::string args[2] = {R"({"symbol":"AAPL","depth":10})", R"({"symbol":"MSFT","depth":10})"};
    if (!call("connect_l2", args[1]) || !service.recorder().wait_texts(0, 1, 30s)) {
        std::fprintf(stderr, "the first start failed\n");
        return 1;
    }

    std::vector<double> us;
    us.reserve(kRestarts);
    for (int i = 0; i < kRestarts; ++i) {
        const auto t0 = Clock::now();
        if (!call("connect_l2", args[i % 2])) {
            std::fprintf(stderr, "restart %d failed\n", i);
            return 1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (i % 64 == 0) shell->clear_records();
    }
    (void)call("disconnect_l2", "{}");

    std::printf("metric l2_restart_p50_us %.1f\n", percentile(us, 0.50));
    std::printf("metric l2_restart_p99_us %.1f\n", percentile(us, 0.99));
    return 0;
}
