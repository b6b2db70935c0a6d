// The direct feed's market-depth task against the client it reads from: the fake TWS streams 1,000,000
// depth rows (half with a market maker) in large writes. Once a consumer thread drains them straight
// from a market-depth subscription of the client; once the depth task reads the same kind of
// subscription, converts every row and sends it on the feed's depth channel, which a consumer thread
// drains. Prints
//   ratio ibkr_depth_feed_vs_client   DepthEvents per second through the task / items per second
//                                     drained from the client
// Goal: at least 0.8.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "depthwatch/src/ibkr_streams.hpp"
#include "runtime/src/runtime.hpp"
#include "testing/src/fake_tws/fake_tws.hpp"
#include "twsapi/src/client.hpp"
#include "twsapi/src/wire.hpp"

namespace tws = varnel::twsapi;
namespace dw = varnel::depthwatch;
namespace frames = varnel::testing::tws_frames;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRows = 1'000'000;

std::string encode_rows(int req_id) {
    std::string out;
    out.reserve(kRows * 48);
    for (std::size_t i = 0; i < kRows; ++i) {
        const int pos = static_cast<int>(i % 10);
        if (i % 2 == 0) {
            out += frames::market_depth(req_id, pos, 1, 1, 100.0 + pos * 0.01, 100 + pos);
        } else {
            out += frames::market_depth_l2(req_id, pos, "ARCA", 1, 0, 100.5 + pos * 0.01, 200);
        }
    }
    return out;
}

// Writes the rows in large chunks, as a busy gateway sends them.
std::thread stream(varnel::testing::FakeTws& fake, const std::string& bytes) {
    return std::thread([&fake, &bytes] {
        const std::size_t chunk = 1u << 20;
        for (std::size_t off = 0; off < bytes.size(); off += chunk) fake.send(std::string_view(bytes).substr(off, chunk));
    });
}

tws::ConnectOptions options(const varnel::testing::FakeTws& fake) {
    tws::ConnectOptions o;
    o.address = fake.address();
    o.client_id = 1100;
    o.queue_capacity = kRows * 2;  // the measurement, not the consumer, decides the pace
    o.queue_bytes = std::size_t{1} << 40;
    return o;
}

double client_rate() {
    varnel::testing::FakeTws fake;
    auto c = tws::Client::connect(options(fake));
    if (!c) return 0;
    auto sub = (*c)->market_depth(tws::Contract::stock("AAPL"), 10, true);
    if (!sub) return 0;
    const std::string bytes = encode_rows(sub->request_id());
    const auto start = Clock::now();
    std::thread writer = stream(fake, bytes);
    std::size_t got = 0;
    while (got < kRows) {
        auto item = sub->next();
        if (!item) break;
        got += std::holds_alternative<tws::DepthRow>(*item);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    return got == kRows ? static_cast<double>(kRows) / secs : 0;
}

double task_rate() {
    varnel::testing::FakeTws fake;
    auto c = tws::Client::connect(options(fake));
    if (!c) return 0;
    varnel::runtime::Runtime rt(varnel::runtime::RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = dw::depth_channel(dw::kDepthCapacity);
    auto task = dw::spawn_ibkr_depth_task(rt.executor(), tws::Contract::stock("AAPL"), "AAPL", *c,
                                          std::make_shared<std::atomic<bool>>(true), std::move(tx), 10);
    auto req = fake.wait_request(10);
    if (!req) return 0;
    const std::string bytes = encode_rows(std::stoi(req->fields[tws::field_at(tws::kReqMktDepth, "req_id")]));
    const auto start = Clock::now();
    std::thread writer = stream(fake, bytes);
    std::size_t got = 0;
    while (got < kRows) {
        if (!rx.recv_blocking()) break;
        ++got;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    rx = {};
    (void)task.join_blocking_for(std::chrono::seconds(10));
    return got == kRows ? static_cast<double>(kRows) / secs : 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);  // accepts the usual flags; the figures below are measured directly
    double best_client = 0, best_task = 0;
    for (int i = 0; i < 3; ++i) {
        best_client = std::max(best_client, client_rate());
        best_task = std::max(best_task, task_rate());
    }
    std::printf("client drain: %.0f rows/s; through the depth task: %.0f events/s\n", best_client, best_task);
    std::printf("ratio ibkr_depth_feed_vs_client %.3f\n", best_client > 0 ? best_task / best_client : 0.0);
    return 0;
}
