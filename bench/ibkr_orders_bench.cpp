// An IBKR order's road back: place_order against the fake TWS/Gateway, which answers at once with
// the open order and its status, until the Orders event is on the broker channel.
// Prints
//   ratio ibkr_order_event_vs_roundtrip   median time from the call to the Orders event ÷ median bare
//                                         managed-accounts round trip, same run (goal at most 2)
//   metric ibkr_order_event_p50_us        median time from the call to the Orders event
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/src/ibkr/broker.hpp"
#include "core/src/ibkr/reads.hpp"
#include "testing/src/fake_tws/fake_tws.hpp"

namespace core = varnel::core;
using Clock = std::chrono::steady_clock;

namespace {
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);  // accepts the usual flags; the figures below are measured directly
    core::set_ibkr_line_sink([](std::string_view) {});
    varnel::testing::FakeTws fake;
    varnel::testing::install_broker(fake, {});
    auto desk = varnel::testing::install_orders(fake);

    core::BrokerConfig bc;
    bc.gateway_address = fake.address();
    bc.client_id = 1;
    auto r = core::IbkrBroker::connect(bc, core::AccountConfig{});
    if (!r) {
        std::fprintf(stderr, "connect failed: %s\n", r.error().message().c_str());
        return 1;
    }
    auto broker = r->broker;
    auto stream = r->starter->start();
    auto client = broker->client();

    constexpr int kRounds = 2000;
    std::vector<double> order_us, roundtrip_us;
    order_us.reserve(kRounds);
    roundtrip_us.reserve(kRounds);
    for (int i = 0; i < kRounds; ++i) {
        auto start = Clock::now();
        auto accounts = (*client)->request_managed_accounts(std::chrono::seconds(5));
        roundtrip_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!accounts) return 1;

        start = Clock::now();
        auto placed = broker->place_order("XYZ", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt,
                                          std::nullopt);
        if (!placed) {
            std::fprintf(stderr, "place failed: %s\n", placed.error().message().c_str());
            return 1;
        }
        // The open order's event; the status's event follows and is taken before the next round.
        for (;;) {
            auto ev = stream.events.recv_blocking_for(std::chrono::seconds(5));
            if (!ev) {
                std::fprintf(stderr, "no Orders event\n");
                return 1;
            }
            if (ev.value().get_if<core::BrokerEvent::Orders>()) break;
        }
        order_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        for (;;) {
            auto ev = stream.events.recv_blocking_for(std::chrono::seconds(5));
            if (!ev) return 1;
            if (ev.value().get_if<core::BrokerEvent::Orders>()) break;
        }
    }
    broker->disconnect();
    const double order = median(order_us), roundtrip = median(roundtrip_us);
    std::printf("metric ibkr_order_event_p50_us %.1f\n", order);
    std::printf("metric ibkr_managed_accounts_roundtrip_p50_us %.1f\n", roundtrip);
    std::printf("ratio ibkr_order_event_vs_roundtrip %.3f\n", order / roundtrip);
    return 0;
}
