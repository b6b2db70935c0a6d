// The broker session's hot paths.
//
// Goal lines:
// - "ratio pump_vs_direct" (at most 1.3): time per event through the broker event pump (channel,
//   locks, journal hand-over, payloads and snapshot written, emitted to a shell that drops them) over
//   the same events applied directly with apply_event plus the snapshot or payload text each needs. A
//   mix of quotes, ladders, prints and small order lists on a state of 500 orders and 1,000
//   instruments.
// - "ratio journal_vs_bare_insert" (at most 1.3): the journal writer's time per row over a bare SQLite
//   loop inserting the same rows (JSON written beforehand, one transaction per 500-row list, the same
//   pragmas and table).
// - "metric session_orders_1m_ms" (under 25): get_session_orders' work with 500 of today's rows in a
//   file of 1,000,000 rows (built once and kept next to this program).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "app/src/broker_session.hpp"
#include "app/src/depth_stats.hpp"
#include "app/src/events.hpp"
#include "app/src/ny_time.hpp"
#include "app/src/order_journal.hpp"
#include "app/src/shared_state.hpp"
#include "core/src/stderr_line.hpp"
#include "testing/src/fake_broker.hpp"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

// A shell that drops every event, as a closed window would.
class DropShell final : public shell::AppHandle {
public:
    // Every call succeeds with a default result and does nothing; window_exists reports every
    // window as present.
    shell::ShellResult emit(std::string_view, std::string) override { return {}; }
    shell::ShellResult emit_to(std::string_view, std::string_view, std::string) override { return {}; }
    bool window_exists(std::string_view) override { return true; }
    shell::ShellResult create_window(const shell::WindowSpec&) override { return {}; }
    shell::ShellResult show(std::string_view) override { return {}; }
    shell::ShellResult hide(std::string_view) override { return {}; }
    shell::ShellResult focus(std::string_view) override { return {}; }
    shell::ShellResult set_always_on_top(std::string_view, bool) override { return {}; }
    shell::ShellResult close(std::string_view) override { return {}; }
    void on_window_event(std::string_view, std::function<void(shell::WindowEvent&)>) override {}
    void exit(int) override {}
};

// Order fields depend only on i and version: i=1234 gives instrument SYM234, side BUY (odd i),
// limit 22.34, and id and chain id "1234".
core::Order order(int i, int version) {
    core::Order o;
    o.account = "ACC-1";
    o.orderId = std::to_string(i);
    o.orderCode = "OC-" + std::to_string(i);
    o.version = version;
    o.type = "LIMIT";
    o.instrument = "SYM" + std::to_string(i % 1000);
    o.status = "WORKING";
    o.finalStatus = false;
    o.side = i % 2 ? "BUY" : "SELL";
    o.tif = "DAY";
    o.orderChainId = std::to_string(i);
    o.quantity = 100.0;
    o.limitPrice = 10.0 + i * 0.01;
    o.filledQuantity = 0.0;
    o.remainingQuantity = 100.0;
    o.issueTime = "2026-12-16T14:30:00.000Z";
    o.transactionTime = "2026-12-16T14:30:00.000Z";
    return o;
}

// 1,000 instruments with ids "1000" to "1999", the first named AAPL, and 500 working orders with
// ids 0 to 499 at version 1.
core::AppState busy_state() {
    core::AppState st;
    st.current_account = core::Account{"ACC-1", {}, true, {}, {}, {}};
    st.accounts = {*st.current_account};
    for (int i = 0; i < 1000; ++i) {
        core::Instrument inst;
        inst.id = std::to_string(1000 + i);
        inst.symbol = i == 0 ? "AAPL" : "SYM" + std::to_string(i);
        inst.description = "Instrument " + std::to_string(i);
        inst.type = "STOCK";
        inst.currency = "USD";
        st.instruments.push_back(std::move(inst));
    }
    for (int i = 0; i < 500; ++i) st.orders.push_back(order(i, 1));
    st.connected = true;
    st.status = "Connected";
    return st;
}

// One round of the mix: quotes, ladders, prints and a small order list.
std::vector<core::BrokerEvent> event_mix(int round) {
    // 17 events per round: 4 quotes, 4 ten-level AAPL ladders, 8 prints and one 3-order list,
    // whose first order is version 2 of order round.
    std::vector<core::BrokerEvent> out;
    for (int k = 0; k < 4; ++k) {
        core::PriceQuote q;
        q.symbol = k == 0 ? "AAPL" : "SYM" + std::to_string(k);
        q.bid = 187.0 + round * 0.01;
        q.ask = q.bid.value() + 0.01;
        q.volume = 1000 + round;
        out.emplace_back(core::BrokerEvent::PriceUpdate{q});
    }
    for (int k = 0; k < 4; ++k) {
        core::BrokerEvent::Depth d{"AAPL", {}, {}};
        for (int l = 0; l < 10; ++l) {
            // round % 3 moves the bids by up to two cents, so ladders from consecutive rounds
            // differ.
            d.bids.push_back({187.0 - l * 0.01 + (round % 3) * 0.01, 100 + l, {{"NSDQ", 60 + l}, {"ARCA", 40}}});
            d.asks.push_back({187.01 + l * 0.01, 100 + l, {{"NSDQ", 50}, {"EDGX", 50 + l}}});
        }
        out.emplace_back(std::move(d));
    }
    for (int k = 0; k < 8; ++k)
        out.emplace_back(core::BrokerEvent::TimeAndSale{"AAPL", "ARCA", 1765895400000 + round * 10 + k, 187.0, 100.0});
    out.emplace_back(core::BrokerEvent::Orders{"ACC-1", {order(round, 2), order(round + 1, 1), order(round + 2, 1)}});
    return out;
}

// The same work without the pump: apply, and the snapshot or payload text each event needs.
double direct_us_per_event(const std::vector<core::BrokerEvent>& events) {
    // A new state each run, so no earlier run's changes carry over into this one's timing.
    core::AppState st = busy_state();
    app::DepthAnalyzer stats;
    double notional = 0, volume = 0;
    std::size_t sink = 0;
    const auto t0 = Clock::now();
    for (const auto& ev : events) {
        if (auto* d = ev.get_if<core::BrokerEvent::Depth>()) {
            app::DepthUpdatePayload p;
            for (const auto& l : d->bids) p.bids.push_back({l.price, l.size, {}});
            for (const auto& l : d->asks) p.asks.push_back({l.price, l.size, {}});
            for (std::size_t i = 0; i < d->bids.size(); ++i)
                for (const auto& m : d->bids[i].marketMakerTOs) p.bids[i].exchanges.emplace_back(m.exchangeCode, m.size);
            for (std::size_t i = 0; i < d->asks.size(); ++i)
                for (const auto& m : d->asks[i].marketMakerTOs) p.asks[i].exchanges.emplace_back(m.exchangeCode, m.size);
            // front() needs at least one level; every ladder from event_mix has ten.
            p.best_bid = d->bids.front().price;
            p.best_ask = d->asks.front().price;
            const auto s = stats.update(p.bids, p.asks, p.best_bid);
            p.pressure = s.pressure;
            sink += app::payload_text(p).size();
        } else if (auto* t = ev.get_if<core::BrokerEvent::TimeAndSale>()) {
            notional += t->price * t->size;
            volume += t->size;
            sink += app::payload_text(core::TradeUpdatePayload{app::new_york_time_text(t->time), t->price, t->size,
                                                               t->exchange})
                        .size();
        }
        // apply_event gets a copy because the same events are reused in every run; the state
        // snapshot text is built only when it returns true.
        if (st.apply_event(core::BrokerEvent(ev))) sink += app::payload_text(app::TradingStatePayload{st}).size();
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    // Using sink keeps the payload work from being removed as dead code; it prints only if no text
    // was made.
    if (sink == 0) std::puts("");
    return us / static_cast<double>(events.size());
}

// The app state is set up with the dropping shell, then replaced by the busy state with AAPL as
// the ladder symbol, before any event flows.
double pump_us_per_event(const std::vector<core::BrokerEvent>& events) {
    auto shell = std::make_shared<DropShell>();
    auto state = app::setup_app(shell, app::Varnel2Config::defaults());
    *state->trading_state.lock_blocking() = busy_state();
    *state->l2_symbol.lock_blocking() = "AAPL";
    // The journal hand-over: a receiver that takes the lists and drops them.
    auto [jtx, jrx] = runtime::Channel<app::JournalMessage>::unbounded();
    *state->order_logger_tx.lock_blocking() = std::move(jtx);
    std::thread journal([rx = std::move(jrx)]() mutable {
        while (auto m = rx.recv_blocking())
            if (std::holds_alternative<app::JournalShutdown>(*m)) break;
    });
    // fetch_add returns the old count, so +1 is the value now stored, e.g. 0 becomes 1; the pump
    // is given that session number.
    const std::uint64_t session = state->broker_session.fetch_add(1) + 1;

    // All events are queued before the clock starts, so the timed span is the pump draining them;
    // closing the sender lets the pump's stream end after the last one.
    auto channel = core::make_broker_event_channel();
    {
        auto tx = std::move(channel.first);  // dropped here: the stream ends after the last event
        for (const auto& ev : events) (void)tx.send_blocking(core::BrokerEvent(ev));
    }
    core::BrokerStreamStarter start([rx = std::move(channel.second)]() mutable {
        return core::BrokerStream{std::move(rx), core::FeedThread()};
    });
    std::string quiet;
    core::detail::set_stderr_capture_for_testing(&quiet);
    const auto t0 = Clock::now();
    app::broker_event_pump(shell, state, std::move(start), session);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    core::detail::set_stderr_capture_for_testing(nullptr);
    {
        // The shutdown goes through whatever sender the state holds, so the draining thread ends
        // its loop; joining it stops it outliving this run.
        auto g = state->order_logger_tx.lock_blocking();
        (void)(*g)->try_send(app::JournalShutdown{});
    }
    journal.join();
    return us / static_cast<double>(events.size());
}

// The executable's directory, read from /proc/self/exe; the current directory if that link cannot
// be read.
std::filesystem::path here() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

// Ids run on from offset: 20 lists of 500 from 0 give ids 0 to 9,999, list 3 holding 1,500 to
// 1,999.
std::vector<std::vector<core::Order>> journal_lists(int lists, int per_list, int offset) {
    std::vector<std::vector<core::Order>> out(static_cast<std::size_t>(lists));
    for (int l = 0; l < lists; ++l)
        for (int i = 0; i < per_list; ++i) out[l].push_back(order(offset + l * per_list + i, 1));
    return out;
}

// The clock covers queuing all lists and waiting for the writer to finish after the shutdown, so
// every row is written before it stops; 20 lists of 500 give 10,000 rows.
double writer_us_per_row(const std::filesystem::path& path, const std::vector<std::vector<core::Order>>& lists) {
    std::string quiet;
    core::detail::set_stderr_capture_for_testing(&quiet);
    auto tx = app::start_order_journal(path);
    const auto t0 = Clock::now();
    std::size_t rows = 0;
    for (const auto& l : lists) {
        app::journal_orders(*tx, "ACC-1", l);
        rows += l.size();
    }
    (void)tx->try_send(app::JournalShutdown{});
    (void)app::wait_for_journal_writers(std::chrono::minutes(5));
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    core::detail::set_stderr_capture_for_testing(nullptr);
    return us / static_cast<double>(rows);
}

// SQLITE_STATIC means the text must live until the step; the orders in lists outlive each row's
// step.
void bind_opt(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v) sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
    else sqlite3_bind_null(s, i);
}

// Each row is bound field by field, with one BEGIN IMMEDIATE and COMMIT per list, so 20 lists make
// 20 transactions; the JSON is built before the clock starts.
double bare_us_per_row(const std::filesystem::path& path, const std::vector<std::vector<core::Order>>& lists) {
    // The table comes from the journal's own set-up, so both sides insert into the same schema.
    {
        std::string quiet;
        core::detail::set_stderr_capture_for_testing(&quiet);
        auto tx = app::start_order_journal(path);
        (void)tx->try_send(app::JournalShutdown{});
        (void)app::wait_for_journal_writers(std::chrono::seconds(10));
        core::detail::set_stderr_capture_for_testing(nullptr);
    }
    std::vector<std::vector<std::string>> raw;
    for (const auto& l : lists) {
        raw.emplace_back();
        for (const auto& o : l) raw.back().push_back(o.to_json_text());
    }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, side, "
                       "order_type, status, final_status, quantity, limit_price, average_price, filled_quantity, tif, "
                       "issue_time, transaction_time, raw_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                       "?12, ?13, ?14, ?15, ?16, ?17)",
                       -1, &s, nullptr);
    const auto t0 = Clock::now();
    std::size_t rows = 0;
    for (std::size_t l = 0; l < lists.size(); ++l) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (std::size_t i = 0; i < lists[l].size(); ++i) {
            const auto& o = lists[l][i];
            sqlite3_bind_text(s, 1, "ACC-1", 5, SQLITE_STATIC);
            bind_opt(s, 2, o.orderId);
            bind_opt(s, 3, o.orderChainId);
            // These fields are dereferenced directly; order() always sets them.
            sqlite3_bind_int64(s, 4, *o.version);
            bind_opt(s, 5, o.instrument);
            bind_opt(s, 6, o.side);
            bind_opt(s, 7, o.type);
            bind_opt(s, 8, o.status);
            sqlite3_bind_int(s, 9, *o.finalStatus ? 1 : 0);
            sqlite3_bind_double(s, 10, *o.quantity);
            sqlite3_bind_double(s, 11, *o.limitPrice);
            sqlite3_bind_null(s, 12);
            sqlite3_bind_double(s, 13, *o.filledQuantity);
            bind_opt(s, 14, o.tif);
            bind_opt(s, 15, o.issueTime);
            bind_opt(s, 16, o.transactionTime);
            sqlite3_bind_text(s, 17, raw[l][i].data(), static_cast<int>(raw[l][i].size()), SQLITE_STATIC);
            sqlite3_step(s);
            // Reset readies the statement for the next row; every parameter is bound again before
            // the next step.
            sqlite3_reset(s);
            ++rows;
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    sqlite3_finalize(s);
    sqlite3_close(db);
    return us / static_cast<double>(rows);
}

// A million rows of earlier days, and 500 whose time is set to now at every run.
std::filesystem::path million_row_file() {
    // Kept beside the executable, so the million rows are rebuilt only when the count is not
    // exactly 1,000,000.
    const auto path = here() / "session_orders_1m.db";
    std::string quiet;
    core::detail::set_stderr_capture_for_testing(&quiet);
    auto tx = app::start_order_journal(path);  // creates the table and index when new
    (void)tx->try_send(app::JournalShutdown{});
    (void)app::wait_for_journal_writers(std::chrono::seconds(10));
    core::detail::set_stderr_capture_for_testing(nullptr);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM orders", -1, &count, nullptr);
    sqlite3_step(count);
    const auto have = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    if (have != 1'000'000) {
        // The delete and the BEGIN go in one exec, so all million inserts share one transaction
        // ended by the COMMIT below.
        sqlite3_exec(db, "DELETE FROM orders; BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO orders (logged_at, order_id, version, raw_json) VALUES (?1, ?2, 1, ?3)", -1,
                           &ins, nullptr);
        const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
        for (int i = 0; i < 1'000'000; ++i) {
            // Spread over the last 400 days, oldest first, well before today.
            const std::string at = app::utc_sql_text(now_ms - 2 * 86'400'000LL - (1'000'000LL - i) * 34'560LL);
            const std::string raw = order(i, 1).to_json_text();
            const std::string id = std::to_string(i);
            // SQLITE_TRANSIENT because at, id and raw are rebuilt on each pass.
            sqlite3_bind_text(ins, 1, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 3, raw.data(), static_cast<int>(raw.size()), SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // The first 500 rows belong to today.
    const std::string now_text = app::utc_sql_text(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count());
    sqlite3_stmt* up = nullptr;
    // Runs on every call, so the 500 lowest ids carry today's time however long ago the file was
    // built.
    sqlite3_prepare_v2(db, "UPDATE orders SET logged_at = ?1 WHERE id IN (SELECT id FROM orders ORDER BY id LIMIT 500)",
                       -1, &up, nullptr);
    sqlite3_bind_text(up, 1, now_text.data(), static_cast<int>(now_text.size()), SQLITE_STATIC);
    sqlite3_step(up);
    sqlite3_finalize(up);
    // The truncating checkpoint moves all changes from the write-ahead log into the file and
    // empties the log before it is closed.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path;
}

// The least disturbed of several runs: on a shared machine other load only ever adds time.
template <class F>
double best_of(int runs, F f) {
    // The first call seeds the minimum, so runs must be at least 1.
    double best = f();
    for (int i = 1; i < runs; ++i) best = std::min(best, f());
    return best;
}

}  // namespace

// 60 rounds of 17 events give 1,020 events; one pump run comes first and its result is discarded.
int main() {
    std::vector<core::BrokerEvent> events;
    for (int r = 0; r < 60; ++r)
        for (auto& e : event_mix(r)) events.push_back(std::move(e));
    (void)pump_us_per_event(events);  // warm-up
    const double direct = best_of(9, [&] { return direct_us_per_event(events); });
    const double pumped = best_of(9, [&] { return pump_us_per_event(events); });
    std::printf("pump %.2f us/event, direct %.2f us/event\n", pumped, direct);
    std::printf("ratio pump_vs_direct %.3f\n", pumped / direct);

    // One directory per process id; the shared run counter gives every run its own file, w0 to w4
    // then b5 to b9, so each starts empty.
    const auto dir = std::filesystem::temp_directory_path() / ("varnel2-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int run = 0;
    const double writer = best_of(5, [&] {
        const auto lists = journal_lists(20, 500, 0);
        return writer_us_per_row(dir / ("w" + std::to_string(run++) + ".db"), lists);
    });
    const double bare = best_of(5, [&] {
        const auto lists = journal_lists(20, 500, 0);
        return bare_us_per_row(dir / ("b" + std::to_string(run++) + ".db"), lists);
    });
    std::filesystem::remove_all(dir);
    std::printf("journal writer %.2f us/row, bare insert %.2f us/row\n", writer, bare);
    std::printf("ratio journal_vs_bare_insert %.3f\n", writer / bare);

    const auto big = million_row_file();
    const double listing = best_of(7, [&] {
        const auto t0 = Clock::now();
        // A result under 1,000 in size, or an error, is reported but its time still counts.
        auto r = app::session_orders_json(big, std::chrono::time_point_cast<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now()));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r || r.value().size() < 1000) std::printf("unexpected listing: %s\n", r ? "short" : r.error().c_str());
        return ms;
    });
    std::printf("metric session_orders_1m_ms %.2f\n", listing);
    return 0;
}
