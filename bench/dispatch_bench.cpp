// The command dispatcher's cost per invoke, without the page and the bridge.
//
// Goal lines:
// - "metric dispatch_overhead_us" (under 20): the median time from handing an invoke to the
//   dispatcher until its answer arrives, for place_order with no broker (seven arguments decoded
//   inside its task on the runtime, the real handler run up to its "Not connected", the answer
//   delivered to the waiting thread).
// - "metric place_order_cmd_us" (under 40): the same for place_order against a broker that answers
//   at once, with a trading state of 500 orders, 50 positions and 1,000 instruments, so the look-ups,
//   the order check and the hop to the blocking pool and back all count.
// Also measured: the synchronous get_version, and the dispatcher call alone for a task command (what
// the shell's event loop pays).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "app/src/dispatcher.hpp"
#include "app/src/runtime_access.hpp"
#include "app/src/shared_state.hpp"
#include "testing/src/fake_broker.hpp"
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

// A session: a broker that answers at once and a full trading state. The symbol ordered sits at the
// end of the lists, so the look-ups walk them.
core::AppState busy_state() {
    core::AppState st;
    st.current_account = core::Account{"ACC-1", {}, {}, {}, {}, {}};
    for (int i = 0; i < 1000; ++i) {
        core::Instrument inst;
        inst.id = std::to_string(1000 + i);
        inst.symbol = i == 999 ? "AAPL" : "SYM" + std::to_string(i);
        inst.description = "Instrument " + std::to_string(i);
        st.instruments.push_back(std::move(inst));
    }
    for (int i = 0; i < 50; ++i) {
        core::Position p;
        p.symbol = i == 49 ? "AAPL" : "SYM" + std::to_string(i);
        p.quantity = 100.0;
        p.positionKey = core::PositionKey{std::to_string(1000 + i), "P" + std::to_string(i)};
        st.positions.push_back(std::move(p));
    }
    for (int i = 0; i < 500; ++i) {
        core::Order o;
        o.orderId = std::to_string(i);
        o.orderChainId = "chain-" + std::to_string(i);
        o.instrument = "SYM" + std::to_string(i % 50);
        o.side = "BUY";
        o.type = "LIMIT";
        o.status = "WORKING";
        o.quantity = 100.0;
        o.limitPrice = 10.0 + i;
        st.orders.push_back(std::move(o));
    }
    return st;
}

Setup& session_setup() {
    static Setup* s = [] {
        auto* out = new Setup();
        auto state = out->shell->state<app::SharedState>();
        auto broker = std::make_shared<testing::FakeBroker>();
        broker->keep_call_log(false);
        *state->broker.lock_blocking() = broker;
        *state->trading_state.lock_blocking() = busy_state();
        return out;
    }();
    return *s;
}

void BM_TaskCommandRoundTrip(benchmark::State& st) {
    auto& s = setup();
    for (auto _ : st) s.round_trip("place_order", kPlaceOrderArgs);
}
BENCHMARK(BM_TaskCommandRoundTrip)->UseRealTime();

void BM_PlaceOrderWithBroker(benchmark::State& st) {
    auto& s = session_setup();
    for (auto _ : st) s.round_trip("place_order", kPlaceOrderArgs);
}
BENCHMARK(BM_PlaceOrderWithBroker)->UseRealTime();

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

// The runtime's own hop, for comparison: a bare function posted to a worker, answered the same way.
void bare_hop() {
    auto responder = std::make_shared<FlagResponder>();
    boost::asio::post(app::command_executor(), [responder] { responder->resolve("null"); });
    responder->wait();
}

void BM_BareRuntimeHop(benchmark::State& st) {
    for (auto _ : st) bare_hop();
}
BENCHMARK(BM_BareRuntimeHop)->UseRealTime();

// Median of many single runs of f, in microseconds, after a warm-up.
template <class F>
double median_us(F&& f) {
    for (int i = 0; i < 500; ++i) f();
    std::vector<double> us;
    us.reserve(5000);
    for (int i = 0; i < 5000; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    app::keep_tls_state_at_exit();  // the app runtime is abandoned at exit, as in the program
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto& s = setup();
    const double round_trip = median_us([&] { s.round_trip("place_order", kPlaceOrderArgs); });
    const double hop = median_us(bare_hop);
    auto& session = session_setup();
    const double with_broker = median_us([&] { session.round_trip("place_order", kPlaceOrderArgs); });
    std::printf("invoke round trip %.2f us (median), of which the runtime's thread hop %.2f us\n", round_trip, hop);
    std::printf("metric dispatch_overhead_us %.2f\n", round_trip);
    std::printf("metric place_order_cmd_us %.2f\n", with_broker);
    std::fflush(stdout);
    return 0;
}
