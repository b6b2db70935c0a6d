// The TWS/Gateway reader from socket to subscriptions: the fake writes 2,000,000 pre-encoded market
// depth and tick-by-tick frames in large writes; the client's reader thread decodes and routes them
// into a depth and a trades subscription, which one consumer thread drains. Beside it, the same bytes
// framed, decoded and routed from memory on one thread. Prints
//   ratio tws_reader_vs_decode        socket frames per second / in-memory frames per second
//   metric tws_decode_msgs_per_sec    in-memory frames per second
// Goals: the ratio at least 0.8, the decode rate at least 5,000,000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "testing/src/fake_tws/fake_tws.hpp"
#include "twsapi/src/client.hpp"

namespace tws = varnel::twsapi;
namespace frames = varnel::testing::tws_frames;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFrames = 2'000'000;

struct Feed {
    varnel::testing::FakeTws fake;
    tws::ClientPtr client;
};

std::string encode_all(int depth_id, int trade_id) {
    std::string out;
    out.reserve(kFrames * 48);
    for (std::size_t i = 0; i < kFrames; ++i) {
        const int pos = static_cast<int>(i % 10);
        switch (i % 4) {
            case 0: out += frames::market_depth(depth_id, pos, 1, 1, 100.0 + pos * 0.01, 100 + pos); break;
            case 1: out += frames::market_depth_l2(depth_id, pos, "ARCA", 1, 0, 100.5 + pos * 0.01, 200); break;
            default:
                out += frames::tick_by_tick_last(trade_id, 2, 1700000000 + static_cast<std::int64_t>(i), 100.25, 10, 0,
                                                 "NYSE");
        }
    }
    return out;
}

// Every fresh connection numbers its requests alike, so the frames are encoded once.
const std::string& encoded(int depth_id, int trade_id) {
    static const int first_depth = depth_id, first_trade = trade_id;
    static const std::string bytes = encode_all(depth_id, trade_id);
    if (depth_id != first_depth || trade_id != first_trade) std::abort();
    return bytes;
}

// Drains both subscriptions until `want` data items came; returns how many.
std::size_t drain(tws::Subscription<tws::DepthRow>& d, tws::Subscription<tws::TradeTick>& t, std::size_t want,
                  bool wait) {
    using S = tws::Subscription<tws::DepthRow>::State;
    std::size_t got = 0;
    while (got < want) {
        auto a = d.try_next();
        auto b = t.try_next();
        got += a.state == S::Got;
        got += b.state == tws::Subscription<tws::TradeTick>::State::Got;
        if (a.state == S::End && b.state == tws::Subscription<tws::TradeTick>::State::End) break;
        if (a.state != S::Got && b.state != tws::Subscription<tws::TradeTick>::State::Got) {
            if (!wait) break;
            std::this_thread::yield();
        }
    }
    return got;
}

tws::ConnectOptions options(const varnel::testing::FakeTws& fake) {
    tws::ConnectOptions o;
    o.address = fake.address();
    o.client_id = 1;
    o.queue_capacity = 1u << 21;
    o.queue_bytes = std::size_t{1} << 40;
    return o;
}

double socket_rate() {
    varnel::testing::FakeTws fake;
    auto c = tws::Client::connect(options(fake));
    if (!c) {
        std::fprintf(stderr, "connect failed: %s\n", c.error().text().c_str());
        return 0;
    }
    auto d = (*c)->market_depth(tws::Contract::stock("AAPL"), 10, true);
    auto t = (*c)->tick_by_tick_trades(tws::Contract::stock("AAPL"));
    const std::string& bytes = encoded(d->request_id(), t->request_id());
    const auto start = Clock::now();
    std::thread writer([&] {
        // Large writes, as a busy gateway sends them.
        const std::size_t chunk = 1u << 20;
        for (std::size_t off = 0; off < bytes.size(); off += chunk)
            fake.send(std::string_view(bytes).substr(off, chunk));
    });
    const std::size_t got = drain(*d, *t, kFrames, true);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    return got == kFrames ? static_cast<double>(kFrames) / secs : 0;
}

double memory_rate() {
    varnel::testing::FakeTws fake;
    auto c = tws::Client::connect(options(fake));
    if (!c) return 0;
    auto d = (*c)->market_depth(tws::Contract::stock("AAPL"), 10, true);
    auto t = (*c)->tick_by_tick_trades(tws::Contract::stock("AAPL"));
    const std::string& bytes = encoded(d->request_id(), t->request_id());
    const auto start = Clock::now();
    tws::FrameReader reader(tws::kDefaultMaxFrame);
    std::size_t got = 0, routed = 0;
    const std::size_t chunk = 1u << 20;
    for (std::size_t off = 0; off < bytes.size(); off += chunk) {
        reader.append(std::string_view(bytes).substr(off, chunk));
        while (auto p = reader.next()) {
            if (!*p) break;
            (*c)->route_payload_for_bench(**p);
            if ((++routed & 1023) == 0) {
                (*c)->flush_for_bench();
                got += drain(*d, *t, SIZE_MAX, false);
            }
        }
    }
    (*c)->flush_for_bench();
    got += drain(*d, *t, kFrames - got, false);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return got == kFrames ? static_cast<double>(kFrames) / secs : 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);  // accepts the usual flags; the figures below are measured directly
    double best_socket = 0, best_memory = 0;
    for (int i = 0; i < 3; ++i) {
        best_memory = std::max(best_memory, memory_rate());
        best_socket = std::max(best_socket, socket_rate());
    }
    std::printf("metric tws_reader_msgs_per_sec %.0f\n", best_socket);
    std::printf("metric tws_decode_msgs_per_sec %.0f\n", best_memory);
    std::printf("ratio tws_reader_vs_decode %.3f\n", best_memory > 0 ? best_socket / best_memory : 0.0);
    return 0;
}
