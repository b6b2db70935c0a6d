// The broker event pump: the one consumer of a session's broker stream. It runs on one blocking-pool
// thread for the whole session and reaches the shared state by blocking on each lock, one at a time
// (the three average-price parts nested in their order). No lock is held while it emits.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/src/broker_session.hpp"
#include "app/src/console_log.hpp"
#include "app/src/events.hpp"
#include "app/src/ny_time.hpp"
#include "app/src/order_journal.hpp"
#include "app/src/shared_state.hpp"
#include "app/src/trading_frame.hpp"
#include "core/src/json/error.hpp"
#include "core/src/stderr_line.hpp"

namespace varnel::app {

namespace {

// Failed sessions in a row after which the pump no longer asks the interface to reconnect.
constexpr int kPumpFailuresBeforeNoReconnect = 2;

class Pump {
public:
    Pump(AppPtr app, StatePtr state, std::uint64_t session)
        : app_(std::move(app)), state_(std::move(state)), session_(session), log_(log_target(kTradingTarget)) {}

    // True while the session this pump serves is the current one and nobody asked it to stop.
    bool mine() const { return state_->broker_session.load() == session_; }
    bool stop_requested() const { return !mine() || *state_->stop_stream.lock_blocking(); }

    void handle(core::BrokerEvent& ev) {
        if (auto* o = ev.get_if<core::BrokerEvent::Orders>()) {
            auto tx = state_->order_logger_tx.lock_blocking();
            if (*tx && mine()) journal_orders(**tx, o->account_id, o->orders);
        } else if (auto* u = ev.get_if<core::BrokerEvent::ShortLocateUpdate>()) {
            const auto& r = u->request;
            log_->info("[stream] ShortLocateUpdate: id={} symbol={} status={}", r.id, r.symbol,
                       core::short_locate_status_name(r.status));
            (void)emit_short_locate_update(*app_, "short-locate-update", r);
        } else if (auto* d = ev.get_if<core::BrokerEvent::ShortLocateDestinations>()) {
            std::string shown = "[";
            for (std::size_t i = 0; i < d->destinations.size(); ++i) {
                if (i) shown += ", ";
                core::json::append_debug_quoted(shown, d->destinations[i]);
            }
            shown += "]";
            log_->info("[stream] ShortLocateDestinations: {}", shown);
            (void)emit_short_locate_destinations(*app_, "short-locate-destinations", d->destinations);
        } else if (auto* p = ev.get_if<core::BrokerEvent::PriceUpdate>()) {
            if (p->quote.volume && is_active(p->quote.symbol))
                *state_->total_volume.lock_blocking() = static_cast<double>(*p->quote.volume);
        } else if (auto* l = ev.get_if<core::BrokerEvent::Depth>()) {
            if (is_active(l->symbol)) depth(*l);
        } else if (auto* t = ev.get_if<core::BrokerEvent::TimeAndSale>()) {
            if (is_active(t->symbol)) trade(*t);
        }
        apply(std::move(ev));
        // A session that applies events is healthy: an earlier failure no longer counts as one in a row.
        if (!healthy_) {
            healthy_ = true;
            if (mine()) state_->pump_failures.store(0);
        }
    }

    // The end of the stream: silent when asked for, otherwise the session is cleared and reported,
    // but only while it is still this pump's session. `failure` is what broke the pump, when it broke:
    // the session ends the same way, but two failed sessions in a row (with no healthy session or user
    // disconnect between them) stop the automatic reconnect, which would only meet the same fault again.
    void end(const std::optional<std::string>& failure) {
        if (stop_requested()) return;
        if (!failure) core::stderr_line("[stream] Unexpected broker disconnect \xE2\x80\x94 notifying frontend");
        {
            auto up = state_->broker_connected.lock_blocking();
            auto broker = state_->broker.lock_blocking();
            if (!mine()) return;
            *up = false;
            *broker = std::nullopt;
        }
        const int failures = failure ? state_->pump_failures.fetch_add(1) + 1 : 0;
        if (!failure) state_->pump_failures.store(0);
        const bool auto_reconnect = state_->config.lock_blocking()->ui.auto_reconnect;
        const bool reconnect = auto_reconnect && failures < kPumpFailuresBeforeNoReconnect;
        std::string status;
        if (reconnect) status = "Disconnected \xE2\x80\x94 reconnecting...";
        else if (!failure) status = "Disconnected (server closed connection)";
        else if (auto_reconnect) status = "Disconnected (event processing failed twice in a row; auto-reconnect stopped)";
        else status = "Disconnected (event processing failed)";
        (void)emit_broker_connection(*app_, "connection-status", {false, std::nullopt, std::move(status)});
        if (reconnect) (void)emit_json_event(*app_, "auto-reconnect", nlohmann::json::object());
    }

private:
    bool is_active(const std::string& symbol) const {
        auto g = state_->l2_symbol.lock_blocking();
        return *g && **g == symbol;
    }

    static std::vector<AggregatedLevel> rows(const std::vector<core::LadderLevelWire>& levels) {
        std::vector<AggregatedLevel> out;
        out.reserve(levels.size());
        for (const auto& l : levels) {
            AggregatedLevel row{l.price, l.size, {}};
            row.exchanges.reserve(l.marketMakerTOs.size());
            for (const auto& m : l.marketMakerTOs) row.exchanges.emplace_back(m.exchangeCode, m.size);
            out.push_back(std::move(row));
        }
        return out;
    }

    void depth(const core::BrokerEvent::Depth& d) {
        DepthUpdatePayload p;
        if (!d.bids.empty()) p.best_bid = d.bids.front().price;
        if (!d.asks.empty()) p.best_ask = d.asks.front().price;
        if (p.best_bid && p.best_ask) p.spread = *p.best_ask - *p.best_bid;
        p.bids = rows(d.bids);
        p.asks = rows(d.asks);
        const DepthStats stats = state_->l2_stats.lock_blocking()->update(p.bids, p.asks, p.best_bid);
        p.total_volume = *state_->total_volume.lock_blocking();
        p.vwap = *state_->vwap.lock_blocking();
        p.pressure = stats.pressure;
        p.pressure_z = stats.pressure_z;
        p.cum100 = stats.cum100;
        p.cum20 = stats.cum20;
        p.cum5 = stats.cum5;
        p.upticks = stats.upticks;
        p.downticks = stats.downticks;
        (void)emit_depth_update(*app_, "depth-update", kMainWindow, p);
    }

    void trade(const core::BrokerEvent::TimeAndSale& t) {
        {
            auto notional = state_->vwap_notional.lock_blocking();
            *notional += t.price * t.size;
            auto volume = state_->vwap_volume.lock_blocking();
            *volume += t.size;
            if (*volume > 0.0) *state_->vwap.lock_blocking() = *notional / *volume;
        }
        (void)emit_trade_update(*app_, "trade-update", kMainWindow,
                                TradeUpdatePayload{new_york_time_text(t.time), t.price, t.size, t.exchange});
    }

    void apply(core::BrokerEvent&& ev) {
        // The snapshot is written under the lock and sent after its release.
        std::string snapshot;
        {
            auto st = state_->trading_state.lock_blocking();
            if (!*st || !mine()) return;
            if (!(*st)->apply_event(std::move(ev))) return;
            snapshot = payload_text(TradingStatePayload{**st});
        }
        (void)emit_written_to(*app_, kMainWindow, "state-update", std::move(snapshot));
    }

    AppPtr app_;
    StatePtr state_;
    std::uint64_t session_;
    std::shared_ptr<spdlog::logger> log_;
    bool healthy_ = false;  // an event of this session was applied without a failure
};

}  // namespace

void broker_event_pump(AppPtr app, StatePtr state, core::BrokerStreamStarter start, std::uint64_t session) {
    const auto receive = session_hooks().timings.receive;
    Pump pump(std::move(app), std::move(state), session);
    std::optional<core::BrokerStream> stream;
    try {
        stream.emplace(start());
    } catch (const std::exception&) {
        // A stream that cannot start ends the session like a closed one.
    }
    // Whatever an event throws while it is applied or emitted ends the session here, visibly, instead
    // of ending this job with the session still marked connected.
    std::optional<std::string> failure;
    try {
        while (stream) {
            auto r = stream->events.recv_blocking_for(receive);
            if (!r) {
                if (r.error() == runtime::RecvError::TimedOut) {
                    if (pump.stop_requested()) break;
                    continue;
                }
                core::stderr_line("[stream] Broker streaming channel disconnected (server closed connection)");
                break;
            }
            if (pump.stop_requested()) break;
            pump.handle(r.value());
        }
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if (failure) log_target(kTradingTarget)->error("[stream] Broker event pump failed: {}", *failure);
    stream.reset();
    try {
        pump.end(failure);
    } catch (const std::exception& e) {
        // The session is cleared before anything is emitted; only the report was lost.
        log_target(kTradingTarget)->error("[stream] Reporting the end of the broker session failed: {}", e.what());
    }
}

}  // namespace varnel::app
