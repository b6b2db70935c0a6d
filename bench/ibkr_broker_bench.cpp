// The IBKR broker's reads: the fake holds 1,000 open orders with their statuses and 500 positions.
// Prints
//   ratio ibkr_open_orders_vs_decode   the open-orders fetch from the fake ÷ decoding and converting
//                                      the same frames from memory (time per call; goal at most 1.5)
//   metric ibkr_connect_ms             the whole IbkrBroker::connect (goal under 50)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/src/ibkr/broker.hpp"
#include "core/src/ibkr/reads.hpp"
#include "testing/src/fake_tws/fake_tws.hpp"
#include "twsapi/src/wire.hpp"

namespace core = varnel::core;
namespace tws = varnel::twsapi;
namespace frames = varnel::testing::tws_frames;
using Clock = std::chrono::steady_clock;

namespace {

// Fills the fake with 2,000 order frames: for each order id from 1 to 1000, a status frame
// followed by its open-order frame. Symbols and con_ids repeat every 50 orders, so order 51 gets
// SYM0 and con_id 1000, the same as order 1. The 500 positions get con_ids 2000 to 2499.
varnel::testing::FakeBrokerData sample_data() {
    varnel::testing::FakeBrokerData d;
    d.accounts = {"DU1"};
    for (int i = 0; i < 1000; ++i) {
        d.order_frames.push_back(frames::order_status(i + 1, "Submitted", 0, 100, 0));
        frames::OpenOrderSpec o;
        o.order_id = i + 1;
        o.symbol = "SYM" + std::to_string(i % 50);
        o.con_id = 1000 + i % 50;
        o.quantity = 100;
        o.lmt_price = "12.5";
        o.account = "DU1";
        d.order_frames.push_back(frames::open_order(o));
    }
    for (int i = 0; i < 500; ++i)
        d.position_frames.push_back(frames::position("DU1", 2000 + i, std::string("P").append(std::to_string(i)), 10 + i, 20));
    d.summary = {{"DU1", "NetLiquidation", "100000", "USD"}, {"DU1", "AvailableFunds", "50000", "USD"}};
    return d;
}

double decode_seconds(const std::vector<std::string>& order_frames) {
    const auto start = Clock::now();
    core::IbkrOrderPairing pairing;
    tws::Frame f;
    for (const auto& frame : order_frames) {
        (void)f.assign(std::string_view(frame).substr(4));
        // A first field of "3" goes to the status decoder and every other frame goes to the
        // open-order decoder. A frame that fails to decode adds nothing to the pairing.
        if (f[0] == "3") {
            if (auto s = tws::decode_order_status(f)) pairing.add(tws::OrderItem(std::move(*s)));
        } else if (auto o = tws::decode_open_order(f)) {
            pairing.add(tws::OrderItem(std::move(*o)));
        }
    }
    // The paired result goes through DoNotOptimize, so the decoding and pairing stay part of the
    // timed work.
    auto orders = pairing.take();
    benchmark::DoNotOptimize(orders);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);  // accepts the usual flags; the figures below are measured directly
    // Lines given to the IBKR line sink are dropped during the whole run.
    core::set_ibkr_line_sink([](std::string_view) {});
    auto data = sample_data();
    varnel::testing::FakeTws fake;
    varnel::testing::install_broker(fake, data);

    core::BrokerConfig bc;
    bc.gateway_address = fake.address();
    bc.client_id = 1;
    double best_connect = 1e9;
    std::shared_ptr<const core::IbkrBroker> broker;
    // Times five whole connects and keeps the fastest. Each connect replaces the broker, so the
    // reads below use the broker from the fifth connect.
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        auto r = core::IbkrBroker::connect(bc, core::AccountConfig{});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!r) {
            std::fprintf(stderr, "connect failed: %s\n", r.error().message().c_str());
            return 1;
        }
        best_connect = std::min(best_connect, ms);
        broker = r->broker;
    }
    auto client = broker->client();
    double best_fetch = 1e9, best_decode = 1e9;
    // Each of the twenty rounds times one fetch from the fake and one decode from memory, keeping
    // the minimum of each. The ratio therefore compares best against best, not against the same
    // round.
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        auto orders = core::ibkr_fetch_open_orders(**client);
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        // A fetch that returns anything other than all 1000 orders ends the run with status 1 and
        // prints no figures.
        if (orders.value.size() != 1000) {
            std::fprintf(stderr, "fetched %zu orders\n", orders.value.size());
            return 1;
        }
        best_fetch = std::min(best_fetch, secs);
        best_decode = std::min(best_decode, decode_seconds(data.order_frames));
    }
    std::printf("metric ibkr_open_orders_fetch_ms %.3f\n", best_fetch * 1e3);
    std::printf("metric ibkr_open_orders_decode_ms %.3f\n", best_decode * 1e3);
    // For example, a best fetch of 3 ms and a best decode of 2 ms prints 1.500, which is exactly
    // at the goal.
    std::printf("ratio ibkr_open_orders_vs_decode %.3f\n", best_fetch / best_decode);
    std::printf("metric ibkr_connect_ms %.3f\n", best_connect);
    return 0;
}
