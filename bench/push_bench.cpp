// Push-stream decoding: one text message of the DXtrade connector all the way to broker events
// (framing, envelope, typed body, events), beside nlohmann-json's plain parse of the same JSON and
// simdjson's DOM parse of it. Goals: the whole decode at most 2x the plain parse and at most 4x the
// fast parse. Prints, per message kind,
//   ratio push_decode_<kind>_vs_parse   decode time / parse time
//   ratio push_decode_<kind>_vs_simdjson  decode time / fast parse time
//   metric push_decode_<kind>_ns        time per message (decode), likewise push_parse_<kind>_ns
//   metric push_decode_<kind>_allocs    heap allocations per message (decode)
//   metric push_parse_<kind>_allocs     heap allocations per message (plain parse)
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "testing/src/push_samples.hpp"
#include "core/src/debug_log.hpp"
#include "core/src/dxtrade/ws/events.hpp"
#include "core/src/dxtrade/ws/frames.hpp"
#include "core/src/dxtrade/ws/push_text.hpp"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The fast parser allocates with the no-throw form: it must come from the same heap as the rest.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
// Not inlined: seen inline beside a library's own new, the pairing of the two looks mismatched to the compiler.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ws = varnel::core::dxtrade::ws;

namespace {

std::string envelope(std::string_view type, std::string_view body) {
    return fmt::format(R"({{"type":"{}","accountId":"1234567","body":{}}})", type, body);
}

std::string ladder_body() {
    static const char* mms[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEXG", "MEMX"};
    std::string body = "[";
    for (int book = 0; book < 2; ++book) {
        if (book) body += ',';
        body += fmt::format(R"({{"orderBookSymbol":{{"symbol":"AAPL","modelFilter":"{}"}},)",
                            book ? "COMPOSITE_REGIONAL" : "ORDER");
        for (const char* side : {"bids", "asks"}) {
            body += fmt::format(R"("{}":[)", side);
            for (int lvl = 0; lvl < 50; ++lvl) {
                if (lvl) body += ',';
                const double price = side[0] == 'b' ? 187.25 - lvl * 0.01 : 187.26 + lvl * 0.01;
                body += fmt::format(R"({{"price":{:.2f},"size":{},"marketMakerTOs":[)", price, 100 * (lvl % 7 + 1));
                for (int m = 0; m < 3; ++m) {
                    if (m) body += ',';
                    body += fmt::format(R"({{"exchangeCode":"{}","size":{}}})", mms[(lvl + m) % 6], 100 * (m + 1));
                }
                body += "]}";
            }
            body += side[0] == 'b' ? "]," : "]";
        }
        body += "}";
    }
    return body + "]";
}

std::string quotes_body() {
    std::string body = "[";
    for (int i = 0; i < 100; ++i) {
        if (i) body += ',';
        body += fmt::format(R"({{"symbol":"SYM{}","bid":{:.2f},"ask":{:.2f},"markPrice":{:.3f},"date":{}}})", i,
                            10.0 + i * 0.37, 10.01 + i * 0.37, 10.005 + i * 0.37, 1717171717000 + i);
    }
    return body + "]";
}

std::string tas_body() {
    static const char* ex[] = {"Q", "P", "Z", "K", "V"};
    std::string body = "[";
    for (int g = 0; g < 5; ++g) {
        if (g) body += ',';
        body += fmt::format(R"({{"symbol":"SYM{}","list":[)", g);
        for (int i = 0; i < 100; ++i) {
            if (i) body += ',';
            body += fmt::format(R"({{"time":{},"exchangeCode":"{}","price":{:.2f},"size":{},"type":"TRADE"}})",
                                1717171717000 + i * 13, ex[i % 5], 187.25 + (i % 9) * 0.01, 100 * (i % 4 + 1));
        }
        body += "]}";
    }
    return body + "]";
}

std::string orders_body() { return varnel::testing::orders_list_body(200, "1234567"); }

struct Sample {
    std::string name;
    std::string json;    // the envelope
    std::string framed;  // as the connector sends it
    std::size_t events;  // expected per message
};

std::vector<Sample>& samples() {
    static std::vector<Sample> s = [] {
        std::vector<Sample> v;
        const auto add = [&v](std::string name, std::string type, std::string body, std::size_t events) {
            std::string json = envelope(type, body);
            std::string framed = std::to_string(ws::count_chars(json)) + "|" + json;
            v.push_back({std::move(name), std::move(json), std::move(framed), events});
        };
        add("ladder", "LADDER", ladder_body(), 1);
        add("quotes", "QUOTE", quotes_body(), 100);
        add("tas", "TIME_AND_SALE", tas_body(), 500);
        add("orders", "ORDERS", orders_body(), 1);
        return v;
    }();
    return s;
}

std::size_t decode(const std::string& text, std::vector<varnel::core::BrokerEvent>& events) {
    events.clear();
    auto frames = ws::parse_ws_frames(text);
    for (auto& m : frames.messages) ws::append_ws_message_events(std::move(m), events);
    return events.size();
}

void BM_Decode(benchmark::State& state, const Sample* s) {
    std::vector<varnel::core::BrokerEvent> events;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode(s->framed, events));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// The fast parser's floor: a DOM parse of the same bytes, the parser and its buffers reused as a
// long-lived decoder would.
void BM_Simdjson(benchmark::State& state, const Sample* s) {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(s->json);
    for (auto _ : state) {
        auto doc = parser.parse(padded);
        if (doc.error()) state.SkipWithError("simdjson refused the sample");
        benchmark::DoNotOptimize(doc);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Parse(benchmark::State& state, const Sample* s) {
    for (auto _ : state) {
        auto j = nlohmann::json::parse(s->json);
        benchmark::DoNotOptimize(j);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

class Collector : public benchmark::ConsoleReporter {
public:
    // No colours: their escape codes would run into the goal lines that follow.
    Collector() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                // The best of the repetitions: other work on the machine only ever adds time.
                const std::string name = r.run_name.function_name;
                const double t = r.GetAdjustedRealTime();  // in the run's time unit (ns)
                auto [it, fresh] = ns.emplace(name, t);
                if (!fresh && t < it->second) it->second = t;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

long allocations_of(const auto& fn) {
    const long before = g_allocations.load();
    fn();
    return g_allocations.load() - before;
}

}  // namespace

int main(int argc, char** argv) {
    varnel::core::set_debug_log("", false);
    for (const Sample& s : samples()) {
        std::vector<varnel::core::BrokerEvent> events;
        if (decode(s.framed, events) != s.events) {
            std::fprintf(stderr, "push_bench: %s decoded to %zu events, expected %zu\n", s.name.c_str(), events.size(),
                         s.events);
            return 1;
        }
    }
    // Rounds of all three, so that a busy spell of the machine weighs on each alike; the best of the
    // rounds counts.
    for (int round = 0; round < 5; ++round) {
        for (const Sample& s : samples()) {
            benchmark::RegisterBenchmark(("push_decode/" + s.name).c_str(), BM_Decode, &s);
            benchmark::RegisterBenchmark(("nlohmann_parse/" + s.name).c_str(), BM_Parse, &s);
            benchmark::RegisterBenchmark(("simdjson_parse/" + s.name).c_str(), BM_Simdjson, &s);
        }
    }
    benchmark::Initialize(&argc, argv);
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const Sample& s : samples()) {
        const auto d = reporter.ns.find("push_decode/" + s.name);
        const auto p = reporter.ns.find("nlohmann_parse/" + s.name);
        if (d == reporter.ns.end() || p == reporter.ns.end() || p->second <= 0) continue;
        std::vector<varnel::core::BrokerEvent> events;
        events.reserve(s.events);
        (void)decode(s.framed, events);  // warm
        const long decode_allocs = allocations_of([&] { (void)decode(s.framed, events); });
        const long parse_allocs = allocations_of([&] { benchmark::DoNotOptimize(nlohmann::json::parse(s.json)); });
        std::printf("ratio push_decode_%s_vs_parse %.3f\n", s.name.c_str(), d->second / p->second);
        std::printf("metric push_decode_%s_ns %.0f\n", s.name.c_str(), d->second);
        std::printf("metric push_parse_%s_ns %.0f\n", s.name.c_str(), p->second);
        std::printf("metric push_decode_%s_allocs %ld\n", s.name.c_str(), decode_allocs);
        std::printf("metric push_parse_%s_allocs %ld\n", s.name.c_str(), parse_allocs);
        if (const auto f = reporter.ns.find("simdjson_parse/" + s.name); f != reporter.ns.end() && f->second > 0) {
            std::printf("ratio push_decode_%s_vs_simdjson %.3f\n", s.name.c_str(), d->second / f->second);
            std::printf("metric push_simdjson_%s_ns %.0f\n", s.name.c_str(), f->second);
        }
    }
    return 0;
}
