// Trading state: snapshot writing and applying broker events.
//
// State: 500 orders, 50 positions, 1,000 instruments, 200 prices, 50 short locates. Baseline, measured
// in the same run: nlohmann-json's dump() of the equivalent document (built beforehand, not timed).
// Goal lines: "ratio snapshot_vs_dump" (at most 1.5), "metric apply_quote_ns" (under 1,000),
// "metric apply_mix_ns" and "ratio apply_mix_vs_dump" for a realistic mix of events.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/model/app_state.hpp"

using namespace varnel::core;
using BE = BrokerEvent;

namespace {

// Builds order i deterministically: odd i gives a LIMIT BUY and even i a MARKET SELL, every fifth
// order (i % 5 == 0) is FILLED and final with its 100 filled, and the instrument cycles through
// SYM0 to SYM199; for example, i = 5 gives a FILLED LIMIT BUY on SYM5 at 10.30.
Order make_order(int i) {
    Order o;
    o.account = "ACC-1";
    o.orderId = std::to_string(100000 + i);
    o.orderCode = "OC" + std::to_string(i);
    o.version = i % 7;
    o.clientOrderId = "client-" + std::to_string(i);
    o.actionCode = "NEW";
    o.legCount = 1;
    o.type = i % 2 ? "LIMIT" : "MARKET";
    o.instrument = "SYM" + std::to_string(i % 200);
    o.status = i % 5 ? "WORKING" : "FILLED";
    o.finalStatus = i % 5 == 0;
    o.side = i % 2 ? "BUY" : "SELL";
    o.tif = "DAY";
    OrderLeg leg;
    leg.instrument = o.instrument;
    leg.positionEffect = "OPENING";
    leg.price = 10.25 + i * 0.01;
    leg.legRatio = 1;
    leg.quantity = 100;
    leg.filledQuantity = i % 5 ? 0 : 100;
    leg.remainingQuantity = i % 5 ? 100 : 0;
    leg.averagePrice = 10.31;
    o.legs = std::vector<OrderLeg>{leg};
    o.issueTime = "2024-03-01T14:30:00Z";
    o.transactionTime = "2024-03-01T14:30:01Z";
    o.orderChainId = std::to_string(900000 + i);
    o.quantity = 100;
    o.limitPrice = 10.25 + i * 0.01;
    o.averagePrice = 10.31;
    // The order's filled and remaining quantities are copied from its single leg, so the two
    // always agree.
    o.filledQuantity = leg.filledQuantity;
    o.remainingQuantity = leg.remainingQuantity;
    o.timeInForce = "DAY";
    return o;
}

// Odd i gives a long position and even i a short one, sized 100 * (i + 1): i = 0 gives -100 and i
// = 3 gives 400. The key's first part, 5000 + i, matches the id that make_instrument gives
// instrument i.
Position make_position(int i) {
    Position p;
    p.uid = "pos-" + std::to_string(i);
    p.accountId = "ACC-1";
    p.positionKey = PositionKey{std::to_string(5000 + i), "PC" + std::to_string(i)};
    p.quantity = (i % 2 ? 1 : -1) * 100.0 * (i + 1);
    p.cost = 1234.5 + i;
    p.costBasis = 12.345 + i;
    p.openCost = 1234.5 + i;
    p.marginRate = 0.25;
    p.time = 1709303400000 + i;
    p.modifiedTime = 1709303400000 + i;
    p.userLogin = "trader";
    p.symbol = "SYM" + std::to_string(i);
    return p;
}

// Instrument i has id 5000 + i and symbol SYMi, so positions and quotes with the same i refer to
// it; EASY_TO_BORROW is "false" only when i is a multiple of 3.
Instrument make_instrument(int i) {
    Instrument in;
    in.id = std::to_string(5000 + i);
    in.symbol = "SYM" + std::to_string(i);
    in.description = "Instrument number " + std::to_string(i) + " Inc.";
    in.type = "STOCK";
    in.subtype = "COMMON";
    in.currency = "USD";
    in.currencyPrecision = 2;
    in.precision = 2;
    in.pipsSize = 0.01;
    in.quantityIncrement = 1;
    in.quantityPrecision = 0;
    in.priceIncrement = 0.01;
    in.lotSize = 1;
    in.multiplier = 1;
    in.open = true;
    in.tradingHours = "09:30-16:00";
    in.additionalFields = OrderedTextMap{{"EASY_TO_BORROW", i % 3 ? "true" : "false"}, {"EXCHANGE", "NASDAQ"}};
    return in;
}

// Quote i is for SYMi, with its prices raised by 0.01 per step of i, so indexes 0 to 199 name
// instruments that make_state has loaded.
PriceQuote make_quote(int i) {
    return PriceQuote{"SYM" + std::to_string(i), 10.0 + i * 0.01, 10.02 + i * 0.01, 10.01 + i * 0.01,
                      1709303400000 + i, 1000000 + i};
}

AccountMetrics make_metrics(int i) {
    AccountMetrics m;
    m.availableFunds = 100000.5 + i;
    m.openPl = -123.25;
    m.equity = 250000.75 + i;
    m.initialMargin = 5000;
    m.maintenanceMargin = 4000;
    m.netLiquidation = 250000.75;
    m.cashWithoutLoan = 90000;
    m.stockBuyingPower = 400000;
    m.settledFunds = 80000;
    m.dayClosedPl = 321.5;
    m.dayNetPl = 198.25;
    m.dayOpenPl = -123.25;
    return m;
}

// Fills the state only through apply_event, in this order: two accounts with ACC-1 selected, 1,000
// instruments, then positions and orders for ACC-1, 200 quotes, 50 quoted locates and metrics. The
// instruments therefore exist before the positions and orders that name them.
AppState make_state() {
    AppState s;
    s.apply_event(BE::Accounts{{Account{"ACC-1", "A1", true, "CASH", std::vector<std::string>{"STOCK"}, "USD"},
                                Account{"ACC-2", "A2", false, "MARGIN", std::nullopt, "USD"}},
                               Account{"ACC-1", "A1", true, "CASH", std::vector<std::string>{"STOCK"}, "USD"}});
    std::vector<Instrument> ins;
    for (int i = 0; i < 1000; ++i) ins.push_back(make_instrument(i));
    s.apply_event(BE::Instruments{std::move(ins)});
    std::vector<Position> ps;
    for (int i = 0; i < 50; ++i) ps.push_back(make_position(i));
    s.apply_event(BE::Positions{"ACC-1", std::move(ps)});
    std::vector<Order> os;
    for (int i = 0; i < 500; ++i) os.push_back(make_order(i));
    s.apply_event(BE::Orders{"ACC-1", std::move(os)});
    for (int i = 0; i < 200; ++i) s.apply_event(BE::PriceUpdate{make_quote(i)});
    for (int i = 0; i < 50; ++i) {
        ShortLocateRequest r{"LOC-" + std::to_string(i), "SYM" + std::to_string(i), 100, "LOCATE",
                             ShortLocateStatus::Quoted, ShortLocateQuote{100, 0.015, 1.5, "2024-03-01T15:00:00Z"},
                             "2024-03-01T14:59:00Z"};
        s.apply_event(BE::ShortLocateUpdate{std::move(r)});
    }
    s.apply_event(BE::AccountMetrics{make_metrics(0), "ACC-1"});
    s.connected = true;
    s.status = "Connected";
    return s;
}

// The realistic mix, per 100 events: 90 quotes, 6 metrics, 2 position lists, 2 order lists.
struct Mix {
    std::vector<PriceQuote> quotes;
    std::vector<Position> positions;
    std::vector<Order> orders;
    AccountMetrics metrics = make_metrics(1);
    // Builds every source object once, so event() only copies prebuilt data and building an event
    // costs no formatting.
    Mix() {
        for (int i = 0; i < 200; ++i) quotes.push_back(make_quote(i));
        for (int i = 0; i < 50; ++i) positions.push_back(make_position(i));
        for (int i = 0; i < 500; ++i) orders.push_back(make_order(i));
    }
    BrokerEvent event(int n) const {
        // k selects the kind within each run of 100: 0 to 89 give a quote, 90 to 95 metrics, 96
        // and 97 positions, and 98 and 99 orders. For example, n = 197 gives k = 97, a position
        // list.
        int k = n % 100;
        if (k < 90) {
            // The quote index is n % 200, so two consecutive batches of 100 cover all 200 quotes;
            // n = 250 gives quote 50.
            PriceQuote q = quotes[static_cast<std::size_t>(n) % quotes.size()];
            q.ask.reset();  // a partial update, as the stream sends them
            return BE::PriceUpdate{std::move(q)};
        }
        if (k < 96) return BE::AccountMetrics{metrics, "ACC-1"};
        if (k < 98) return BE::Positions{"ACC-1", positions};
        return BE::Orders{"ACC-1", orders};
    }
    // The same event's content as an nlohmann document, for the baseline.
    nlohmann::json document(int n) const {
        // Uses the same thresholds on k as event(), so the baseline dumps the same kind of content
        // in the same proportions.
        int k = n % 100;
        if (k < 90) return quotes[static_cast<std::size_t>(n) % quotes.size()].to_json_value();
        if (k < 96) return metrics.to_json_value();
        nlohmann::json a = nlohmann::json::array();
        if (k < 98)
            for (const auto& p : positions) a.push_back(p.to_json_value());
        else
            for (const auto& o : orders) a.push_back(o.to_json_value());
        return a;
    }
};

// out is cleared rather than recreated, so its capacity is kept and later iterations measure
// writing, not growing the buffer.
void BM_SnapshotWrite(benchmark::State& st) {
    AppState s = make_state();
    std::string out;
    for (auto _ : st) {
        out.clear();
        json::JsonWriter w(out);
        s.write_json(w);
        benchmark::DoNotOptimize(out.data());
    }
    // The state never changes inside the loop, so every iteration writes the same size and the
    // last size times the iteration count gives the total bytes.
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * out.size()));
}
BENCHMARK(BM_SnapshotWrite);

void BM_SnapshotBaselineDump(benchmark::State& st) {
    // The nlohmann document is built once before the loop, so only dump() is timed.
    nlohmann::json doc = make_state().to_json_value();
    for (auto _ : st) {
        std::string out = doc.dump();
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_SnapshotBaselineDump);

// make_state already applied these 200 quotes, so each call here replaces the price of a symbol
// that is already present.
void BM_ApplyQuote(benchmark::State& st) {
    AppState s = make_state();
    std::vector<PriceQuote> quotes;
    for (int i = 0; i < 200; ++i) quotes.push_back(make_quote(i));
    std::size_t n = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(s.apply_event(BE::PriceUpdate{quotes[n++ % quotes.size()]}));
    }
}
BENCHMARK(BM_ApplyQuote);

void BM_ApplyMetrics(benchmark::State& st) {
    AppState s = make_state();
    AccountMetrics m = make_metrics(2);
    for (auto _ : st) benchmark::DoNotOptimize(s.apply_event(BE::AccountMetrics{m, "ACC-1"}));
}
BENCHMARK(BM_ApplyMetrics);

void BM_ApplyPositions50(benchmark::State& st) {
    AppState s = make_state();
    std::vector<Position> ps;
    for (int i = 0; i < 50; ++i) {
        ps.push_back(make_position(i));
        // With the symbol cleared, every apply must fill it in from the instruments instead of
        // taking it from the input.
        ps.back().symbol.reset();  // filled from the instruments
    }
    for (auto _ : st) benchmark::DoNotOptimize(s.apply_event(BE::Positions{"ACC-1", ps}));
}
BENCHMARK(BM_ApplyPositions50);

void BM_ApplyOrders500(benchmark::State& st) {
    AppState s = make_state();
    std::vector<Order> os;
    for (int i = 0; i < 500; ++i) os.push_back(make_order(i));
    for (auto _ : st) benchmark::DoNotOptimize(s.apply_event(BE::Orders{"ACC-1", os}));
}
BENCHMARK(BM_ApplyOrders500);

void BM_ApplyInstrumentUpsert(benchmark::State& st) {
    AppState s = make_state();
    // Instrument 999 is already among the 1,000 that make_state loads, so each iteration updates
    // an existing entry.
    std::vector<Instrument> one{make_instrument(999)};
    for (auto _ : st) benchmark::DoNotOptimize(s.apply_event(BE::Instruments{one}));
}
BENCHMARK(BM_ApplyInstrumentUpsert);

void BM_ApplyMix(benchmark::State& st) {
    AppState s = make_state();
    Mix mix;
    int n = 0;
    std::vector<BrokerEvent> batch;
    for (auto _ : st) {
        // The events are built untimed: only applying them is measured.
        if (batch.empty()) {
            // Timing is paused while the next 100 events are built. The batch is reversed so that
            // back() yields them in the order of n, and pop_back() takes one per iteration without
            // shifting the rest.
            st.PauseTiming();
            for (int i = 0; i < 100; ++i) batch.push_back(mix.event(n++));
            std::reverse(batch.begin(), batch.end());
            st.ResumeTiming();
        }
        benchmark::DoNotOptimize(s.apply_event(std::move(batch.back())));
        batch.pop_back();
    }
}
BENCHMARK(BM_ApplyMix);

// Best per-call time in nanoseconds over several rounds of about 20 ms each.
template <class F>
double best_ns(F&& f) {
    using clock = std::chrono::steady_clock;
    // Runs seven rounds. Each round calls f until at least 20 ms have passed, so every round makes
    // at least one call, and the round's average is its elapsed time divided by its calls. The
    // smallest average over the rounds is returned; for example, 40,000 calls in 20.4 ms give 510
    // ns.
    double best = 1e300;
    for (int round = 0; round < 7; ++round) {
        long calls = 0;
        auto start = clock::now();
        auto now = start;
        do {
            f();
            ++calls;
            now = clock::now();
        } while (now - start < std::chrono::milliseconds(20));
        best = std::min(best, std::chrono::duration<double, std::nano>(now - start).count() / calls);
    }
    return best;
}

void print_goals() {
    // The same state serves every measurement here. The snapshot is timed first, before the quote
    // and mix applies change the state.
    AppState s = make_state();
    nlohmann::json doc = s.to_json_value();
    std::string out;
    double snapshot = best_ns([&] {
        out.clear();
        json::JsonWriter w(out);
        s.write_json(w);
        benchmark::DoNotOptimize(out.data());
    });
    double dump = best_ns([&] {
        std::string d = doc.dump();
        benchmark::DoNotOptimize(d.data());
    });

    std::vector<PriceQuote> quotes;
    for (int i = 0; i < 200; ++i) quotes.push_back(make_quote(i));
    std::size_t qn = 0;
    // qn % 200 cycles through the quotes that make_state already holds, as BM_ApplyQuote does.
    double quote = best_ns([&] { benchmark::DoNotOptimize(s.apply_event(BE::PriceUpdate{quotes[qn++ % 200]})); });

    Mix mix;
    std::vector<nlohmann::json> docs;
    for (int i = 0; i < 100; ++i) docs.push_back(mix.document(i));
    // Best per-event time of applying batches of 100 events built beforehand, untimed.
    double mix_apply = 1e300;
    {
        using clock = std::chrono::steady_clock;
        int n = 0;
        std::vector<BrokerEvent> batch;
        for (int round = 0; round < 7; ++round) {
            // spent adds up only the time spent applying, so a round lasts until 20 ms of applying
            // has been measured, however long building the batches takes.
            clock::duration spent{};
            long applied = 0;
            while (spent < std::chrono::milliseconds(20)) {
                batch.clear();
                // n starts at 0 and grows by 100 per batch, so every batch is exactly one full
                // cycle of the mix (90 quotes, 6 metrics, 2 position lists, 2 order lists).
                for (int i = 0; i < 100; ++i) batch.push_back(mix.event(n++));
                const auto start = clock::now();
                for (auto& e : batch) benchmark::DoNotOptimize(s.apply_event(std::move(e)));
                spent += clock::now() - start;
                applied += 100;
            }
            // The result is nanoseconds per event, the lowest over the seven rounds.
            mix_apply = std::min(mix_apply, std::chrono::duration<double, std::nano>(spent).count() / applied);
        }
    }
    // Each call dumps the 100 documents of one mix cycle, so dividing by 100 gives a per-event
    // baseline comparable with mix_apply.
    double mix_dump = best_ns([&] {
        for (const auto& d : docs) {
            std::string t = d.dump();
            benchmark::DoNotOptimize(t.data());
        }
    }) / 100;

    std::printf("metric snapshot_write_us %.1f\n", snapshot / 1000);
    std::printf("metric snapshot_baseline_dump_us %.1f\n", dump / 1000);
    // Per the goal line above, this ratio is meant to stay at most 1.5.
    std::printf("ratio snapshot_vs_dump %.3f\n", snapshot / dump);
    std::printf("metric apply_quote_ns %.1f\n", quote);
    std::printf("metric apply_mix_ns %.1f\n", mix_apply);
    std::printf("metric apply_mix_baseline_dump_ns %.1f\n", mix_dump);
    std::printf("ratio apply_mix_vs_dump %.3f\n", mix_apply / mix_dump);
}

}  // namespace

// The registered Google Benchmark cases run first. print_goals then takes its own measurements
// with best_ns and prints the goal lines after them.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Exits with status 1 when an argument is not a benchmark flag.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_goals();
    return 0;
}
