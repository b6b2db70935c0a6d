// The DXtrade reader from socket to consumer: the fake platform pushes pre-encoded QUOTE and ORDERS
// messages over TLS as fast as it can; the reader (socket thread and decode thread) sends their
// events over the broker streaming channel, which this thread drains like the event pump, and the
// clock runs from the first decoded event received to the last. Beside it, the same messages decoded
// alone on one thread (framing, envelope, typed body, events). Reader and decode-only runs take
// turns, and the best of each counts. Prints
//   ratio reader_vs_decode             reader messages per second / decode-only messages per second
//   metric reader_msgs_per_sec
//   metric decode_msgs_per_sec
//   metric reader_overhead_us_per_msg  what the reader adds to each message's decode, in microseconds
// Goal: the ratio at least 0.85.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/src/push_samples.hpp"
#include "core/src/dxtrade/stream.hpp"
#include "core/src/dxtrade/ws/events.hpp"
#include "core/src/dxtrade/ws/frames.hpp"
#include "testing/src/fake_dxtrade/fake_connector.hpp"
#include "testing/src/fake_dxtrade/fake_dxtrade.hpp"

namespace dx = varnel::core::dxtrade;
namespace vt = varnel::testing;
using varnel::core::BrokerEvent;
using Clock = std::chrono::steady_clock;

namespace {

std::string quotes_body(int n, int seed) {
    std::string body = "[";
    for (int i = 0; i < n; ++i) {
        if (i) body += ',';
        body += fmt::format(R"({{"symbol":"SYM{}","bid":{:.2f},"ask":{:.2f},"markPrice":{:.3f},"date":{}}})", i,
                            10.0 + i * 0.37 + seed * 0.01, 10.01 + i * 0.37 + seed * 0.01, 10.005 + i * 0.37,
                            1717171717000 + i + seed);
    }
    return body + "]";
}

std::string orders_body(int n) { return varnel::testing::orders_list_body(n, "ACC-1"); }

// One round of text messages as the connector sends them: mostly quotes, now and then the orders.
std::vector<std::string> round_of_messages() {
    std::vector<std::string> out;
    for (int i = 0; i < 9; ++i) out.push_back(vt::atmosphere_frame(vt::push_envelope("QUOTE", quotes_body(10, i))));
    out.push_back(vt::atmosphere_frame(vt::push_envelope("ORDERS", orders_body(20), "ACC-1")));
    return out;
}

std::size_t events_of(const std::vector<std::string>& round) {
    std::vector<BrokerEvent> events;
    for (const auto& m : round) {
        auto frames = dx::ws::parse_ws_frames(m);
        for (auto& msg : frames.messages) dx::ws::append_ws_message_events(std::move(msg), events);
    }
    return events.size();
}

double decode_rate(const std::vector<std::string>& round, std::size_t rounds) {
    std::vector<BrokerEvent> events;
    std::size_t sink = 0;
    const auto start = Clock::now();
    for (std::size_t r = 0; r < rounds; ++r) {
        for (const auto& m : round) {
            events.clear();
            auto frames = dx::ws::parse_ws_frames(m);
            for (auto& msg : frames.messages) dx::ws::append_ws_message_events(std::move(msg), events);
            sink += events.size();
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(sink);
    return static_cast<double>(rounds * round.size()) / secs;
}

double reader_rate(const std::vector<std::string>& round, std::size_t rounds, std::size_t events_per_round) {
    vt::FakeDxTradeOptions o;
    o.enforce_session = false;
    vt::FakeDxTrade fake(o);
    dx::DxTradeTimings t;
    t.open_read_timeout = std::chrono::milliseconds(100);
    t.second_phase_length = std::chrono::milliseconds(50);
    t.reader_read_timeout = std::chrono::milliseconds(1000);

    vt::ConnectorScript s;
    s.opening = false;
    s.steps = {vt::ConnectorStep::push(vt::push_envelope(
                   "ACCOUNTS", R"({"currentAccount":{"id":"ACC-1","paperMoney":true},"availableAccounts":[]})")),
               vt::ConnectorStep::pause(std::chrono::milliseconds(400)),  // past the opening
               vt::ConnectorStep::blast(round, rounds)};
    fake.connector().script(s);
    auto opened = dx::open_dxtrade_stream(fake.base_url(), "", dx::StreamSetup{t, vt::FakeDxTrade::ca_pem()});
    if (!opened) {
        std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
        return 0;
    }
    const std::size_t expected = rounds * events_per_round;
    dx::DxTradeReaderStarter starter(std::move(opened->stream), t);
    auto stream = starter();
    // Timed from the first event to the last: the burst's own pace, not the wait before it.
    std::size_t got = 0;
    Clock::time_point start{}, last{};
    while (got < expected) {
        auto r = stream.events.recv_blocking_for(std::chrono::seconds(5));
        if (!r) break;
        if (r->is<BrokerEvent::Heartbeat>()) {
            if (got == 0) continue;
            break;
        }
        if (got++ == 0) start = Clock::now();
        last = Clock::now();
    }
    { auto gone = std::move(stream.events); }
    stream.thread.join();
    if (got < 2) return 0;
    --got;  // the first event opened the clock
    const double secs = std::chrono::duration<double>(last - start).count();
    const double messages = static_cast<double>(got) / static_cast<double>(events_per_round) * round.size();
    return messages / secs;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);  // accepts the usual flags; the figures below are measured directly
    const auto round = round_of_messages();
    const std::size_t per_round = events_of(round);
    const std::size_t rounds = 3000;

    double best_decode = 0, best_reader = 0;
    for (int i = 0; i < 5; ++i) {
        best_decode = std::max(best_decode, decode_rate(round, rounds));
        best_reader = std::max(best_reader, reader_rate(round, rounds, per_round));
    }
    const bool measured = best_decode > 0 && best_reader > 0;
    std::printf("metric reader_msgs_per_sec %.0f\n", best_reader);
    std::printf("metric decode_msgs_per_sec %.0f\n", best_decode);
    std::printf("metric reader_overhead_us_per_msg %.3f\n",
                measured ? (1.0 / best_reader - 1.0 / best_decode) * 1e6 : 0.0);
    std::printf("ratio reader_vs_decode %.3f\n", measured ? best_reader / best_decode : 0.0);
    return 0;
}
