// The broker session commands (connect_broker, disconnect_broker, switch_account), the state query,
// the refresh and the journal query.
#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/src/app_config.hpp"
#include "app/src/broker_session.hpp"
#include "app/src/console_log.hpp"
#include "app/src/events.hpp"
#include "app/src/order_journal.hpp"
#include "app/src/trading_cmds.hpp"
#include "app/src/trading_frame.hpp"
#include "core/src/config/credentials.hpp"
#include "core/src/dxtrade/connect.hpp"
#include "core/src/ibkr/broker.hpp"
#include "core/src/json/error.hpp"
#include "core/src/stderr_line.hpp"
#include "depthwatch/src/tunnel_client.hpp"

namespace varnel::app {

namespace {

// Guards the process-wide hooks slot, so replacing the hooks and copying them out never overlap.
std::mutex g_hooks_mu;
// Filled with the default hooks on first use.
SessionHooks& hooks_slot() {
    static SessionHooks hooks = SessionHooks::defaults();
    return hooks;
}

// Any broker type other than IBKR is labelled dxTrade.
std::string broker_label(const Varnel2Config& c) {
    return c.broker.broker_type == core::BrokerType::Ibkr ? "IBKR" : "dxTrade";
}

// Builds log text only: the items are joined by ", " inside brackets, each quoted by
// append_debug_quoted. An empty list gives "[]".
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        core::json::append_debug_quoted(out, items[i]);
    }
    return out + "]";
}

// The tunnel a connect started, signalled down unless the session that uses it is published.
class TunnelGuard {
public:
    TunnelGuard() = default;
    TunnelGuard(const TunnelGuard&) = delete;
    TunnelGuard& operator=(const TunnelGuard&) = delete;
    // Every early return from a connect after hold() lands here and signals the tunnel to stop.
    ~TunnelGuard() {
        if (tx_) tx_->send(true);
    }
    void hold(runtime::WatchSender<bool> tx) { tx_.emplace(std::move(tx)); }
    // Hands the sender on and leaves the guard empty, so the destructor then sends nothing.
    std::optional<runtime::WatchSender<bool>> release() { return std::exchange(tx_, std::nullopt); }

private:
    std::optional<runtime::WatchSender<bool>> tx_;
};

struct RefreshResult {
    std::optional<std::vector<core::Position>> positions;
    std::optional<std::vector<core::Order>> orders;
};

// Runs on the blocking pool. The three calls are independent: a failed call is logged and the
// others still run, so a result may hold positions without orders or the other way round.
RefreshResult broker_refresh(const core::Broker& broker) {
    RefreshResult out;
    // A broker that delivers these only through its stream answers empty lists that say nothing.
    const bool from_stream = broker.positions_and_orders_from_stream();
    auto positions = broker.get_positions();
    if (!positions) core::stderr_line("[refresh] get_positions failed: " + positions.error().display());
    else if (!from_stream) out.positions = std::move(positions).value();
    auto orders = broker.get_orders();
    if (!orders) core::stderr_line("[refresh] get_orders failed: " + orders.error().display());
    else if (!from_stream) out.orders = std::move(orders).value();
    // The order-history window is taken from the current time in milliseconds. Only a failure of
    // the request is used here; its success value is not kept.
    const auto [from, to] = history_window(std::chrono::time_point_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now()));
    if (auto h = broker.request_order_history(from, to); !h)
        core::stderr_line("[refresh] request_order_history failed: " + h.error().display());
    return out;
}

// Like every broker call, the disconnect blocks (for IBKR it joins the TWS reader thread): it runs on
// the blocking pool, and the last reference to the broker goes there too.
boost::asio::awaitable<void> disconnect_on_pool(core::BrokerPtr broker) {
    auto job = [broker = std::move(broker)]() mutable {
        broker->disconnect();
        broker.reset();
    };
    (void)co_await runtime::run_blocking(std::move(job));
}

// The full trading state goes to the main window only, and a failed emit is ignored.
void emit_state(shell::AppHandle& app, const core::AppState& st) {
    (void)emit_state_update(app, "state-update", kMainWindow, TradingStatePayload{st});
}

}  // namespace

// Each connect hook turns its broker's own connect result into the common BrokerSession of state,
// broker and stream starter.
SessionHooks SessionHooks::defaults() {
    SessionHooks h;
    h.connect_dxtrade = [](const core::Config& cfg) -> core::CoreResult<BrokerSession> {
        auto c = core::dxtrade::dxtrade_connect(cfg.broker, cfg.account);
        if (!c) return Err{std::move(c).error()};
        auto& v = c.value();
        return BrokerSession{std::move(v.state), std::move(v.broker), std::move(v.start_reader)};
    };
    h.connect_ibkr = [](const core::Config& cfg) -> core::CoreResult<BrokerSession> {
        auto c = core::IbkrBroker::connect(cfg.broker, cfg.account);
        if (!c) return Err{std::move(c).error()};
        auto& v = c.value();
        // The lambda owns the IBKR starter, and it is mutable so that start() can be called on the
        // owned starter.
        core::BrokerStreamStarter start = [starter = std::move(v.starter)]() mutable { return starter->start(); };
        return BrokerSession{std::move(v.state), std::move(v.broker), std::move(start)};
    };
    // A started tunnel answers its local endpoint as "address:port", which becomes the gateway
    // address of the IBKR connect.
    h.start_tunnel = [](std::string quic_url, std::string api_key, std::string service,
                        runtime::WatchReceiver<bool> shutdown) -> boost::asio::awaitable<Result<std::string, std::string>> {
        auto addr = co_await depthwatch::tunnel_client::start_tunnel(quic_url, api_key, service, std::move(shutdown));
        if (!addr) co_return Err{std::move(addr).error()};
        co_return addr->address().to_string() + ":" + std::to_string(addr->port());
    };
    h.load_api_key = [] { return core::load_l2_api_key(); };
    h.config_dir = [] { return app_config_dir(); };
    return h;
}

// The previous hooks are handed back, so the caller can put them back when done.
SessionHooks set_session_hooks(SessionHooks hooks) {
    std::lock_guard lk(g_hooks_mu);
    return std::exchange(hooks_slot(), std::move(hooks));
}

// A copy is returned; each command takes one copy at its start, so hooks replaced mid-command do
// not affect it.
SessionHooks session_hooks() {
    std::lock_guard lk(g_hooks_mu);
    return hooks_slot();
}

// ---- connect -----------------------------------------------------------------------------------

CommandTask connect_broker(AppPtr app, StatePtr state) {
    const SessionHooks hooks = session_hooks();
    const auto log = log_target(kTradingTarget);
    // The guard lives until the coroutine ends, covering every step below, including the refresh
    // and the pump start.
    auto one_at_a_time = co_await state->session_lock.lock();
    {
        // A second connect while connected fails at once, before any tunnel or configuration work.
        auto up = co_await state->broker_connected.lock();
        if (*up) co_return Err{std::string("Already connected")};
    }

    // 1-2. The tunnel (IBKR with the tunnel on only) and the connect's configuration.
    TunnelGuard tunnel;
    // Only the broker, account, hotkey and theme settings are copied into the connect's
    // configuration.
    core::Config cfg;
    std::string label;
    {
        auto c = co_await state->config.lock();
        cfg.broker = c->broker;
        cfg.account = c->account;
        cfg.hotkeys = c->hotkeys;
        cfg.theme = c->theme;
        label = broker_label(*c);
        // The tunnel is used only when it is switched on and the broker is IBKR; dxTrade always
        // connects directly.
        if (c->l2.broker_tunnel && c->broker.broker_type == core::BrokerType::Ibkr) {
            auto read_key = hooks.load_api_key;
            // The key store is read on the blocking pool; a failed read and a missing key give the
            // same error.
            auto key = co_await runtime::run_blocking(std::move(read_key));
            if (!key || !key.value()) co_return Err{std::string("API key required for broker tunnel")};
            // The watch starts at false; the tunnel keeps the receiver, and sending true through
            // the sender tells it to shut down.
            auto [tx, rx] = runtime::Watch<bool>::create(false);
            auto started = co_await hooks.start_tunnel(c->l2.tunnel_quic_url, *key.value(), "ibkr", std::move(rx));
            if (!started) co_return Err{"Broker tunnel failed: " + started.error()};
            log->info("Broker tunnel started on {} -> {}", started.value(), c->l2.tunnel_quic_url);
            tunnel.hold(std::move(tx));
            // The IBKR connect below goes to the tunnel's local endpoint instead of the configured
            // gateway.
            cfg.broker.gateway_address = started.value();
        }
    }

    // 3. The connect itself.
    auto connector = cfg.broker.broker_type == core::BrokerType::Ibkr ? hooks.connect_ibkr : hooks.connect_dxtrade;
    // The connect blocks, so it runs on the pool with its own copy of the configuration.
    auto connect_job = [connector = std::move(connector), cfg = std::move(cfg)] { return connector(cfg); };
    auto joined = co_await runtime::run_blocking(std::move(connect_job));
    // Two layers can fail: the pool job itself, or the broker's connect inside it.
    if (!joined) co_return Err{fmt::format("Task join error: {}", joined.error().what())};
    if (!joined.value()) co_return Err{"Connection failed: " + joined.value().error().display()};
    BrokerSession session = std::move(joined.value()).value();

    // The journal is set up before anything is published, so a connect stores all or nothing.
    auto dir = hooks.config_dir ? hooks.config_dir() : std::nullopt;
    // Nothing is published yet, so the new broker is disconnected here and the tunnel guard stops
    // the tunnel on return.
    if (!dir) {
        co_await disconnect_on_pool(std::move(session.broker));
        co_return Err{std::string("Failed to determine DB path")};
    }
    // The journal file sits in the configuration directory, the same path get_session_orders
    // reads.
    auto open_job = [path = *dir / kJournalFile] { return start_order_journal(path); };
    auto journal = co_await runtime::run_blocking(std::move(open_job));
    if (!journal || !journal.value()) {
        // The failure text comes from whichever layer failed: the opener's error, or the pool
        // job's exception.
        std::string why = journal ? journal.value().error() : std::string(journal.error().what());
        co_await disconnect_on_pool(std::move(session.broker));
        co_return Err{"Failed to start order logger: " + why};
    }

    // 4-7, 15. Publish the session.
    const std::uint64_t id = state->broker_session.fetch_add(1) + 1;
    *co_await state->broker.lock() = session.broker;
    *co_await state->trading_state.lock() = session.state;
    *co_await state->broker_connected.lock() = true;
    *co_await state->stop_stream.lock() = false;
    // Only a connect that started a tunnel stores its sender; with it moved out, the guard no
    // longer stops the tunnel.
    if (auto tx = tunnel.release()) *co_await state->broker_tunnel_shutdown_tx.lock() = std::move(*tx);
    *co_await state->order_logger_tx.lock() = std::move(journal.value()).value();

    // 9-13. Announce it.
    const core::AppState& st = session.state;
    (void)emit_broker_connection(*app, "connection-status", {true, st.current_account_id(), label + ": Connected"});
    // The session's own state copy is announced, not a reread of the shared one.
    emit_state(*app, st);
    log->info("Post-connect short locate state: {} destinations, {} requests", st.short_locate_destinations.size(),
              st.short_locate_requests.size());
    // Destinations are logged only when there are some; the counts above are always logged.
    if (!st.short_locate_destinations.empty())
        log->info("Short locate destinations: {}", quoted_list(st.short_locate_destinations));
    // Each open locate request goes out as its own update event.
    for (const auto& r : st.short_locate_requests) (void)emit_short_locate_update(*app, "short-locate-update", r);
    if (!st.short_locate_destinations.empty())
        (void)emit_short_locate_destinations(*app, "short-locate-destinations", st.short_locate_destinations);

    // 16-18. The post-connect refresh, then the pump.
    co_await refresh_state(app, state);
    // The refresh has finished before the pump starts. The pump gets the session id broker_session
    // now holds (for example 1 after the first publish, from 0), so it stops acting once a later
    // session is published.
    auto pump = runtime::spawn_blocking(
        [app, state, start = std::move(session.start_stream), id]() mutable {
            broker_event_pump(std::move(app), std::move(state), std::move(start), id);
        });
    *co_await state->stream_task.lock() = std::move(pump);
    // The handle is stored in stream_task, where disconnect_broker waits for it.
    co_return answer_null();
}

// ---- disconnect --------------------------------------------------------------------------------

CommandTask disconnect_broker(AppPtr app, StatePtr state) {
    // The hooks copy supplies the bounded wait for the pump below.
    const SessionHooks hooks = session_hooks();
    // Disconnecting without a session still runs each step: every slot that is empty is skipped,
    // and "Disconnected" is still announced.
    auto one_at_a_time = co_await state->session_lock.lock();
    *co_await state->stop_stream.lock() = true;
    *co_await state->broker_connected.lock() = false;
    // The user ended the session: failures before it no longer count as in a row.
    state->pump_failures.store(0);
    core::BrokerPtr broker;
    {
        // Only a copy of the broker pointer is taken; the lock is released before the blocking
        // disconnect.
        auto g = co_await state->broker.lock();
        if (*g) broker = **g;
    }
    if (broker) co_await disconnect_on_pool(std::move(broker));
    *co_await state->broker.lock() = std::nullopt;
    {
        // The handle is moved out and the slot emptied while stream_task is held, so no other
        // waiter finds it.
        auto g = co_await state->stream_task.lock();
        if (*g) {
            auto handle = std::move(**g);
            g->reset();
            // Past the bound the pump is left to end at its next look at the stop flag.
            (void)co_await handle.join_for(hooks.timings.disconnect_wait);
        }
    }
    {
        auto g = co_await state->order_logger_tx.lock();
        if (*g) {
            (void)(*g)->try_send(JournalShutdown{});
            g->reset();
        }
    }
    {
        auto g = co_await state->broker_tunnel_shutdown_tx.lock();
        if (*g) {
            (*g)->send(true);
            g->reset();
        }
    }
    (void)emit_broker_connection(*app, "connection-status", {false, std::nullopt, "Disconnected"});
    co_return answer_null();
}

// ---- account switch ----------------------------------------------------------------------------

CommandTask switch_account(AppPtr app, StatePtr state, std::string account_id) {
    // Held for the whole switch, so it never overlaps a connect or disconnect.
    auto one_at_a_time = co_await state->session_lock.lock();
    {
        auto c = co_await state->config.lock();
        // With live accounts disallowed, the target must be an account in the trading state marked
        // as paper; an unknown id or no state at all counts as live and is blocked.
        if (!c->account.allow_live) {
            auto st = co_await state->trading_state.lock();
            bool paper = false;
            if (*st) {
                for (const auto& a : (*st)->accounts) {
                    if (a.id == account_id) {
                        // Only a paperMoney equal to true counts as paper.
                        paper = a.paperMoney == true;
                        break;
                    }
                }
            }
            if (!paper)
                co_return Err{"Blocked: " + account_id + " is a live account (enable Allow Live Accounts in config)"};
        }
    }
    auto call = [id = account_id](const core::Broker& b) { return b.switch_account(id); };
    auto switched = co_await call_broker(*state, std::move(call));
    if (!switched) co_return Err{std::move(switched).error()};
    // A join failure and a broker refusal are reported apart; only the refusal carries "Switch
    // failed".
    if (!switched.value()) co_return Err{"Switch failed: " + switched.value().error().display()};
    std::string label;
    {
        // The configuration is locked again only for the label, after the broker call has
        // returned.
        auto c = co_await state->config.lock();
        label = broker_label(*c);
    }
    (void)emit_broker_connection(*app, "connection-status", {true, account_id, label + ": Connected"});
    co_await refresh_state(app, state);
    co_return answer_null();
}

// ---- state query and refresh -------------------------------------------------------------------

CommandTask get_trading_state(StatePtr state) {
    // The connected flag is read under its own lock and released before trading_state is taken.
    bool connected;
    {
        auto g = co_await state->broker_connected.lock();
        connected = *g;
    }
    nlohmann::json out = nlohmann::json::object();
    {
        auto st = co_await state->trading_state.lock();
        const auto account = *st ? (*st)->current_account_id() : std::nullopt;
        // Without a trading state, both account and state are null.
        out["account"] = account ? nlohmann::json(*account) : nlohmann::json(nullptr);
        out["state"] = *st ? (*st)->to_json_value() : nlohmann::json(nullptr);
    }
    out["connected"] = connected;
    // The answer is compact JSON, and invalid UTF-8 in any string is replaced rather than
    // throwing.
    co_return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<void> refresh_state(AppPtr app, StatePtr state) {
    auto broker = co_await clone_broker(*state);
    // Without a broker the refresh does nothing, not even a state emit.
    if (!broker) co_return;
    auto job = [b = std::move(broker).value()] { return broker_refresh(*b); };
    auto joined = co_await runtime::run_blocking(std::move(job));
    if (!joined) {
        core::stderr_line("[refresh] task join error: " + joined.error().what());
        co_return;
    }
    RefreshResult r = std::move(joined).value();
    // State is only touched when the broker delivered lists, which it does not for stream-fed
    // brokers.
    if (r.positions || r.orders) {
        std::string account;
        {
            auto st = co_await state->trading_state.lock();
            // A state with no current account applies the lists under an empty account id.
            if (*st) account = (*st)->current_account_id().value_or(std::string());
        }
        auto st = co_await state->trading_state.lock();
        if (*st) {
            if (r.positions) (*st)->apply_event(core::BrokerEvent::Positions{account, std::move(*r.positions)});
            if (r.orders) {
                {
                    // Orders are journalled before they are applied, with order_logger_tx taken
                    // under trading_state as the lock order allows.
                    auto tx = co_await state->order_logger_tx.lock();
                    if (*tx) journal_orders(**tx, account, *r.orders);
                }
                (*st)->apply_event(core::BrokerEvent::Orders{account, std::move(*r.orders)});
            }
        }
    }
    std::string text;
    {
        auto st = co_await state->trading_state.lock();
        if (!*st) co_return;
        // The payload is built under the lock, and the emit happens after the lock is released.
        text = payload_text(TradingStatePayload{**st});
    }
    (void)emit_written_to(*app, kMainWindow, "state-update", std::move(text));
}

CommandTask refresh(AppPtr app, StatePtr state) {
    // The refresh command always answers null; refresh failures are only logged.
    co_await refresh_state(std::move(app), std::move(state));
    co_return answer_null();
}

CommandTask get_session_orders() {
    // The whole job runs on the pool, including taking the hooks and computing the journal path.
    auto job = []() -> Result<std::string, std::string> {
        const SessionHooks hooks = session_hooks();
        auto dir = hooks.config_dir ? hooks.config_dir() : std::nullopt;
        if (!dir) return Err{std::string("Could not determine DB path")};
        return session_orders_json(*dir / kJournalFile,
                                   std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    };
    auto joined = co_await runtime::run_blocking(std::move(job));
    if (!joined) co_return Err{fmt::format("Task join error: {}", joined.error().what())};
    co_return std::move(joined).value();
}

// It is not a coroutine, so lock_blocking takes the sender out; later senders find the slot empty.
void drain_journal_at_exit(SharedState& state) {
    std::optional<JournalSender> tx;
    {
        auto g = state.order_logger_tx.lock_blocking();
        tx = std::exchange(*g, std::nullopt);
    }
    if (!tx) return;
    (void)tx->try_send(JournalShutdown{});
    // This copy of the sender is dropped before the bounded wait of timings.exit_drain.
    tx.reset();
    (void)wait_for_journal_writers(session_hooks().timings.exit_drain);
}

}  // namespace varnel::app
