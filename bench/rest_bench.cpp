// DXtrade REST latency against the loopback fake platform over HTTPS: place_order (pre-check then
// order) and cancel_order, 1,000 calls each, and the TCP connections the fake accepted meanwhile
// (connections must be reused, not opened per call).
// Goal lines: "metric place_order_p50_us" (under 1,000 beyond the fake's own time),
// "metric place_order_p99_us", "metric place_order_connections" (no new connection per call),
// and "metric cancel_order_p50_us", "metric cancel_order_p99_us".
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/src/dxtrade/auth.hpp"
#include "core/src/dxtrade/client.hpp"
#include "testing/src/fake_dxtrade/fake_connector.hpp"
#include "testing/src/fake_dxtrade/fake_dxtrade.hpp"

namespace {

namespace dx = varnel::core::dxtrade;
namespace vt = varnel::testing;

// Logs into the fake once; any login failure aborts, so no benchmark ever times calls on a client
// that did not log in.
struct Session {
    vt::FakeDxTrade fake;
    std::shared_ptr<dx::DxTradeClient> client;

    Session() {
        fake.connector().set_follow_orders(false);
        varnel::core::BrokerConfig cfg;
        cfg.base_url = fake.base_url();
        cfg.username = fake.options().username;
        cfg.password = fake.options().password;
        dx::TransportOptions t;
        t.trusted_ca_pem = vt::FakeDxTrade::ca_pem();
        auto s = dx::login(cfg, t);
        if (!s) {
            std::fprintf(stderr, "login failed: %s\n", s.error().display().c_str());
            std::abort();
        }
        dx::DxTradeClient::Parts p;
        p.base_url = s->base_url;
        p.csrf_token = s->csrf_token;
        p.tracking_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
        p.order_route = "SMART";
        p.agent = s->agent;
        // The client receives the login's base URL, token, agent and cookie jar, plus a fixed
        // tracking id, route and account.
        p.jar = std::move(s->jar);
        p.current_account = "ACC-1";
        client = std::make_shared<dx::DxTradeClient>(std::move(p));
    }

    // The same order every call; only whether the call reported success is returned.
    bool place() const {
        return client->place_order("AAPL", "BUY", "LIMIT", 100, 187.25, std::nullopt, "DAY", std::nullopt,
                                   std::string_view("1001"))
            .ok();
    }
    // Cancels the same account and chain id on every call.
    bool cancel() const { return client->cancel_order("ACC-1", "chain-42").ok(); }
};

// The order lines go to standard error on every call; keep them out of the measurement's output.
struct QuietStderr {
    int saved = -1;
    // Flushing first sends any text already buffered to the real stderr; the dup keeps the
    // original descriptor so the destructor can put it back.
    QuietStderr() {
        std::fflush(stderr);
        saved = ::dup(2);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(null);
    }
    // Flushing before restoring sends text buffered while quiet to /dev/null, not to the restored
    // stream.
    ~QuietStderr() {
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
    }
};

// Takes v by copy so the caller's samples stay in call order. The index is p*(n-1) rounded: for
// 1,000 samples p=0.99 gives 989.01+0.5, index 989, and p=0.5 gives index 500.
double percentile_us(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Each call is timed alone in microseconds; the first failed call aborts, so every sample is of a
// successful call.
template <class F>
std::vector<double> time_calls(int n, F&& f) {
    std::vector<double> us;
    us.reserve(n);
    for (int i = 0; i < n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (!f()) {
            std::fprintf(stderr, "call failed\n");
            std::abort();
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    return us;
}

// Only place order output is silenced here; BM_CancelOrder runs with stderr as it is.
void BM_PlaceOrder(benchmark::State& state) {
    Session s;
    QuietStderr quiet;
    for (auto _ : state) benchmark::DoNotOptimize(s.place());
}
BENCHMARK(BM_PlaceOrder)->Unit(benchmark::kMicrosecond);

void BM_CancelOrder(benchmark::State& state) {
    Session s;
    for (auto _ : state) benchmark::DoNotOptimize(s.cancel());
}
BENCHMARK(BM_CancelOrder)->Unit(benchmark::kMicrosecond);

// Twenty untimed orders go first so login-time work is not sampled; the connection count is taken
// across all 2,000 timed calls, so 0 means every call used an existing connection.
void print_goals() {
    Session s;
    std::vector<double> place, cancel;
    std::uint64_t connections = 0;
    {
        QuietStderr quiet;
        for (int i = 0; i < 20; ++i) (void)s.place();  // warm the connection and the session cache
        const auto before = s.fake.connections_accepted();
        place = time_calls(1000, [&] { return s.place(); });
        cancel = time_calls(1000, [&] { return s.cancel(); });
        connections = s.fake.connections_accepted() - before;
    }
    std::printf("metric place_order_p50_us %.1f\n", percentile_us(place, 0.50));
    std::printf("metric place_order_p99_us %.1f\n", percentile_us(place, 0.99));
    std::printf("metric place_order_connections %llu\n", static_cast<unsigned long long>(connections));
    std::printf("metric cancel_order_p50_us %.1f\n", percentile_us(cancel, 0.50));
    std::printf("metric cancel_order_p99_us %.1f\n", percentile_us(cancel, 0.99));
}

}  // namespace

// The Google Benchmark runs come first; print_goals then opens its own session for the goal lines.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_goals();
    return 0;
}
