#include "app/src/l2_tasks.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include "app/src/console_log.hpp"
#include "app/src/depth_book.hpp"
#include "app/src/events.hpp"
#include "app/src/shared_state.hpp"
#include "depthwatch/src/log.hpp"
#include "depthwatch/src/message.hpp"

namespace varnel::app {

// A snapshot carries no more rows per side than the book keeps.
static_assert(depthwatch::kMaxRowsPerSide == MAX_BOOK_ROWS_PER_SIDE);

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using depthwatch::DepthEvent;
using depthwatch::LuldBands;
using depthwatch::VolumeUpdate;
using runtime::RecvError;

namespace {

constexpr std::string_view kTarget = "varnel2::l2_tasks";

enum class Signal { None, Stop, Go };

// What the shutdown signal says now; a new value is marked seen. The sender gone counts as a stop.
Signal poll_shutdown(ShutdownRx& rx) {
    if (rx.has_changed()) return rx.get_and_update() ? Signal::Stop : Signal::Go;
    if (rx.is_closed()) return Signal::Stop;
    return Signal::None;
}

bool shutdown_pending(const ShutdownRx& rx) { return rx.has_changed() || rx.is_closed(); }

// A periodic schedule from the task's start: the first tick is due at once, and a late tick is
// followed by the next mark of the schedule, never by a burst of the missed ones.
class Ticker {
public:
    explicit Ticker(Clock::duration period)
        : period_(period > Clock::duration::zero() ? period : Clock::duration(1)), start_(Clock::now()),
          next_(start_) {}
    bool due(Clock::time_point now) const noexcept { return now >= next_; }
    void fired(Clock::time_point now) noexcept { next_ = start_ + ((now - start_) / period_ + 1) * period_; }
    Clock::time_point next() const noexcept { return next_; }

private:
    Clock::duration period_;
    Clock::time_point start_;
    Clock::time_point next_;
};

asio::awaitable<void> sleep_until(asio::steady_timer& timer, Clock::time_point at) {
    timer.expires_at(at);
    co_await timer.async_wait(asio::use_awaitable);
}

// Builds the ladder snapshot and emits it, unless the feed is in trouble: the page was told the book
// is gone. Whether it was emitted. Locks one part at a time: depth_rows, depth_book, l2_stats,
// total_volume, vwap.
asio::awaitable<bool> emit_depth_snapshot(shell::AppHandle& app, SharedState& state, LevelAggregator& bid_levels,
                                          LevelAggregator& ask_levels, DepthUpdatePayload& payload) {
    if (state.feed_screen.troubled()) co_return false;  // nor do the statistics take a snapshot nobody sees
    std::size_t rows;
    {
        auto g = co_await state.depth_rows.lock();
        rows = static_cast<std::size_t>(*g);
    }
    std::optional<double> raw_best_bid;
    {
        auto book = co_await state.depth_book.lock();
        bid_levels.aggregate(book->bids, rows, true, payload.bids);
        raw_best_bid = book->best_bid();
        // Asks at or below a positive best bid are left out before the cut.
        ask_levels.aggregate(book->asks, rows, false, payload.asks, raw_best_bid.value_or(0.0));
        payload.best_bid = raw_best_bid;
        payload.best_ask = book->best_ask();
        payload.spread.reset();
        if (payload.best_bid && payload.best_ask) payload.spread = *payload.best_ask - *payload.best_bid;
        payload.update_count = book->update_count;
    }
    DepthStats stats;
    {
        auto g = co_await state.l2_stats.lock();
        stats = g->update(payload.bids, payload.asks, raw_best_bid);
    }
    payload.pressure = stats.pressure;
    payload.pressure_z = stats.pressure_z;
    payload.cum100 = stats.cum100;
    payload.cum20 = stats.cum20;
    payload.cum5 = stats.cum5;
    payload.upticks = stats.upticks;
    payload.downticks = stats.downticks;
    payload.total_volume = co_await read_part(state.total_volume);
    payload.vwap = co_await read_part(state.vwap);
    co_return state.feed_screen.unless_troubled(
        [&] { (void)emit_depth_update(app, "depth-update", kMainWindow, payload); });
}

// One row into the book; a Clear (the feed lost the connection that sent the rows before it) replaces
// the book with an empty one. True for a Clear.
bool apply_depth_event(DepthBook& book, const DepthEvent& ev) {
    if (ev.operation != depthwatch::DepthOperation::Clear) {
        book.apply(ev);
        return false;
    }
    std::string symbol = std::move(book.symbol);
    book = DepthBook(std::move(symbol));
    return true;
}

// The one-channel shape of four tasks: shutdown first, then the next record, handled by `on_item`.
// Returns true when the shutdown signal ended the loop, false when the channel did.
template <class T, class OnItem>
asio::awaitable<bool> drain_until_stop(FeedRx<T>& rx, ShutdownRx& shutdown_rx, OnItem on_item) {
    for (;;) {
        switch (poll_shutdown(shutdown_rx)) {
            case Signal::Stop: co_return true;
            case Signal::Go: continue;
            case Signal::None: break;
        }
        auto item = rx.try_recv();
        if (item.ok()) {
            co_await on_item(std::move(item.value()));
            continue;
        }
        if (item.error() == RecvError::Closed) co_return false;
        co_await (shutdown_rx.ready() || rx.ready());
    }
}

}  // namespace

asio::awaitable<void> forward_depth_updates(AppPtr app, StatePtr state, FeedRx<DepthEvent> depth_rx,
                                            ShutdownRx shutdown_rx, Clock::duration tick, TroubleRx trouble_rx) {
    const auto log = log_target(kTarget);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Ticker ticker(tick);
    LevelAggregator bid_levels;
    LevelAggregator ask_levels;
    DepthUpdatePayload payload;  // its row lists keep their storage from tick to tick
    bool changed = false;
    bool warned_full = false;

    for (;;) {
        switch (poll_shutdown(shutdown_rx)) {
            case Signal::Stop:
                log->info("L2 depth background task shutting down");
                co_return;
            case Signal::Go: continue;
            case Signal::None: break;
        }

        auto first = depth_rx.try_recv();
        if (first.ok()) {
            // A run of ready rows under one lock of the book, bounded so that a due tick still comes.
            std::optional<std::pair<std::string, std::uint64_t>> full;
            bool cleared = false;
            {
                auto book = co_await state->depth_book.lock();
                std::uint64_t dropped_before = book->dropped_rows;
                const auto take = [&](const DepthEvent& ev) {
                    if (!apply_depth_event(*book, ev)) return;
                    cleared = true;
                    dropped_before = 0;
                };
                take(first.value());
                for (std::size_t n = 1; n < FORWARD_BATCH && !shutdown_pending(shutdown_rx); ++n) {
                    auto more = depth_rx.try_recv();
                    if (!more.ok()) break;
                    take(more.value());
                }
                if (book->dropped_rows != dropped_before && !warned_full) full.emplace(book->symbol, book->dropped_rows);
            }
            if (cleared) {
                // The statistics of the void book go with it, as when a command replaces the book.
                auto g = co_await state->l2_stats.lock();
                g->reset();
            }
            changed = true;
            if (full) {
                warned_full = true;
                log->warn("Depth book for {} holds {} rows on one side; rows at new positions are dropped",
                          full->first, MAX_BOOK_ROWS_PER_SIDE);
            }
            if (!ticker.due(Clock::now())) continue;
        } else if (first.error() == RecvError::Closed) {
            log->info("L2 depth stream ended");
            co_await write_part(state->l2_connected, false);
            std::optional<std::string> symbol = co_await read_part(state->l2_symbol);
            L2ConnectionStatusPayload ended{false, std::move(symbol), {}, {}, {}};
            if (trouble_rx.valid()) ended.error = trouble_rx.get();
            (void)emit_l2_connection_status(*app, "l2-connection-status", ended);
            co_return;
        }

        const auto now = Clock::now();
        if (ticker.due(now)) {
            ticker.fired(now);
            // The dirty flag is taken on every tick, so one forced redraw covers any number of sets.
            const bool dirty = state->depth_dirty.exchange(false);
            // A ladder held back by the feed's trouble is owed: it goes out at the first tick after.
            if (dirty || changed) {
                changed = !co_await emit_depth_snapshot(*app, *state, bid_levels, ask_levels, payload);
            }
            continue;
        }
        co_await (shutdown_rx.ready() || depth_rx.ready() || sleep_until(timer, ticker.next()));
    }
}

asio::awaitable<void> forward_trades_batch(AppPtr app, FeedRx<depthwatch::TradeUpdatePayload> trade_rx,
                                           ShutdownRx shutdown_rx, Clock::duration tick) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Ticker ticker(tick);
    std::vector<TradeUpdatePayload> pending;
    pending.reserve(64);
    const auto flush = [&] {
        (void)emit_trades_batch(*app, "trades-batch", pending);
        pending.clear();  // keeps its storage
    };

    for (;;) {
        switch (poll_shutdown(shutdown_rx)) {
            case Signal::Stop: co_return;  // pending prints are dropped
            case Signal::Go: continue;
            case Signal::None: break;
        }

        auto first = trade_rx.try_recv();
        if (first.ok()) {
            auto take = [&](depthwatch::TradeUpdatePayload&& t) {
                pending.push_back(TradeUpdatePayload{std::move(t.time), t.price, static_cast<double>(t.size),
                                                     std::move(t.exchange)});
                if (pending.size() >= TRADE_BATCH_LIMIT) flush();
            };
            take(std::move(first.value()));
            for (std::size_t n = 1; n < TRADE_BATCH_LIMIT && !shutdown_pending(shutdown_rx); ++n) {
                auto more = trade_rx.try_recv();
                if (!more.ok()) break;
                take(std::move(more.value()));
            }
            if (!ticker.due(Clock::now())) continue;
        } else if (first.error() == RecvError::Closed) {
            co_return;  // pending prints are dropped
        }

        const auto now = Clock::now();
        if (ticker.due(now)) {
            ticker.fired(now);
            if (!pending.empty()) flush();
            continue;
        }
        co_await (shutdown_rx.ready() || trade_rx.ready() || sleep_until(timer, ticker.next()));
    }
}

asio::awaitable<void> track_rt_volume(StatePtr state, FeedRx<VolumeUpdate> volume_rx, ShutdownRx shutdown_rx) {
    co_await drain_until_stop(volume_rx, shutdown_rx, [&](VolumeUpdate v) -> asio::awaitable<void> {
        // 0 stands for "not reported"; negative and NaN values are not figures either.
        if (v.total_volume > 0.0) co_await write_part(state->total_volume, v.total_volume);
        if (v.vwap > 0.0) co_await write_part(state->vwap, v.vwap);
    });
}

asio::awaitable<void> forward_company_info(AppPtr app, FeedRx<depthwatch::CompanyInfoData> contract_info_rx,
                                           ShutdownRx shutdown_rx) {
    co_await drain_until_stop(contract_info_rx, shutdown_rx, [&](depthwatch::CompanyInfoData info) -> asio::awaitable<void> {
        (void)emit_company_info(*app, "company-info",
                                app::CompanyInfoData{std::move(info.long_name), std::move(info.industry),
                                                     std::move(info.category)});
        co_return;
    });
}

asio::awaitable<void> forward_luld_updates(AppPtr app, std::string symbol, StatePtr state, FeedRx<LuldBands> luld_rx,
                                           ShutdownRx shutdown_rx) {
    bool enabled;
    {
        auto config = co_await state->config.lock();
        enabled = config->l2.luld_enabled;
    }
    if (enabled) {
        co_await write_part(state->luld_connected, true);
        (void)emit_luld(*app, "luld-connection-status", LuldConnectionStatusPayload{true});
    }
    LuldUpdatePayload update{symbol, 0.0, 0.0, std::nullopt};
    co_await drain_until_stop(luld_rx, shutdown_rx, [&](LuldBands bands) -> asio::awaitable<void> {
        update.limit_up = bands.limit_up;
        update.limit_down = bands.limit_down;
        (void)emit_luld_update(*app, "luld-update", update);
        co_return;
    });
    co_await write_part(state->luld_connected, false);
    (void)emit_luld(*app, "luld-connection-status", LuldConnectionStatusPayload{false});
}

asio::awaitable<void> forward_feed_trouble(AppPtr app, StatePtr state, std::string symbol, std::string protocol,
                                           TroubleRx trouble_rx, ShutdownRx shutdown_rx) {
    depthwatch::FeedTrouble shown;  // the start's announcement carried none
    for (;;) {
        switch (poll_shutdown(shutdown_rx)) {
            case Signal::Stop: co_return;
            case Signal::Go: continue;
            case Signal::None: break;
        }
        if (trouble_rx.has_changed()) {
            depthwatch::FeedTrouble now = trouble_rx.get_and_update();
            if (now == shown) continue;
            shown = std::move(now);
            state->feed_screen.set_trouble(shown.has_value(), [&](const std::string& level) {
                (void)emit_l2_connection_status(*app, "l2-connection-status",
                                                L2ConnectionStatusPayload{true, symbol, protocol, level, shown});
            });
            continue;
        }
        if (trouble_rx.is_closed()) co_await shutdown_rx.ready();
        else co_await (shutdown_rx.ready() || trouble_rx.ready());
    }
}

asio::awaitable<void> forward_depth_status(AppPtr app, StatePtr state, FeedRx<std::string> status_rx,
                                           ShutdownRx shutdown_rx) {
    // The service's texts are cleaned as its log lines are: the key the feed was started with masked.
    const std::optional<std::string> key = state->l2_api_key.get().key;
    const std::string_view secret = key ? std::string_view(*key) : std::string_view();
    co_await drain_until_stop(status_rx, shutdown_rx, [&](std::string text) -> asio::awaitable<void> {
        (void)emit_text_event(*app, "depth-status", depthwatch::log_text(text, secret));
        co_return;
    });
}

}  // namespace varnel::app
