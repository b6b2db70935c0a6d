// The command dispatcher's cost per invoke, without the page and the bridge.
//
// Goal line: "metric dispatch_overhead_us" (under 20): the median time from handing an invoke to the
// dispatcher until its answer arrives, for place_order (seven arguments decoded inside its task on
// the runtime, the handler run, the answer delivered to the waiting thread). Also measured: the
// synchronous get_version, and the dispatcher call alone for a task command (what the shell's event
// loop pays).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/src/dispatcher.hpp"
#include "app/src/runtime_access.hpp"
#include "app/src/shared_state.hpp"
#include "testing/src/fake_shell.hpp"

using namespace varnel;

namespace {

// The waiting side spins briefly before it sleeps, so that its own wake-up (which the real shell's
// event loop pays differently) is not counted as the dispatcher's cost.
class FlagResponder : public shell::Responder {
public:
    void resolve(std::string) override { done(); }
    void reject(std::string) override { done(); }
    void wait() {
        for (int i = 0; i < 20000; ++i) {
            if (done_.load(std::memory_order_acquire)) return;
            __builtin_ia32_pause();
        }
        done_.wait(false, std::memory_order_acquire);
    }

private:
    void done() {
        done_.store(true, std::memory_order_release);
        done_.notify_one();
    }
    std::atomic<bool> done_{false};
};

const char* kPlaceOrderArgs =
    R"({"symbol":"AAPL","side":"BUY","orderType":"LIMIT","quantity":100,"price":187.25,"stopPrice":null,"tif":"DAY"})";

struct Setup {
    std::shared_ptr<testing::FakeShell> shell = testing::FakeShell::with_main_window();
    shell::Dispatcher dispatcher = app::make_dispatcher(app::command_executor);
    Setup() { app::setup_app(shell, app::Varnel2Config::defaults()); }

    void round_trip(const char* command, const char* args) {
        auto responder = std::make_shared<FlagResponder>();
        dispatcher(shell, shell::Invoke{command, args, "main", responder});
        responder->wait();
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_TaskCommandRoundTrip(benchmark::State& st) {
    auto& s = setup();
    for (auto _ : st) s.round_trip("place_order", kPlaceOrderArgs);
}
BENCHMARK(BM_TaskCommandRoundTrip)->UseRealTime();

void BM_SyncCommand(benchmark::State& st) {
    auto& s = setup();
    for (auto _ : st) s.round_trip("get_version", "{}");
}
BENCHMARK(BM_SyncCommand);

void BM_DispatcherCallOnly(benchmark::State& st) {
    auto& s = setup();
    std::vector<std::shared_ptr<FlagResponder>> pending;
    pending.reserve(1 << 16);
    for (auto _ : st) {
        auto responder = std::make_shared<FlagResponder>();
        s.dispatcher(s.shell, shell::Invoke{"place_order", kPlaceOrderArgs, "main", responder});
        pending.push_back(std::move(responder));
        if (pending.size() == pending.capacity()) {
            st.PauseTiming();
            for (auto& r : pending) r->wait();
            pending.clear();
            st.ResumeTiming();
        }
    }
    for (auto& r : pending) r->wait();
}
BENCHMARK(BM_DispatcherCallOnly);

void BM_DecodePlaceOrder(benchmark::State& st) {
    const auto& info = app::command_info(app::Command::place_order);
    for (auto _ : st) benchmark::DoNotOptimize(app::decode_args(info, kPlaceOrderArgs));
}
BENCHMARK(BM_DecodePlaceOrder);

// Median of many single round trips, after a warm-up.
double median_round_trip_us() {
    auto& s = setup();
    for (int i = 0; i < 500; ++i) s.round_trip("place_order", kPlaceOrderArgs);
    std::vector<double> us;
    us.reserve(5000);
    for (int i = 0; i < 5000; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        s.round_trip("place_order", kPlaceOrderArgs);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("metric dispatch_overhead_us %.2f\n", median_round_trip_us());
    std::fflush(stdout);
    return 0;
}
