#include "app/src/l2_cmds.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "app/src/app_config.hpp"
#include "app/src/console_log.hpp"
#include "app/src/events.hpp"
#include "app/src/shared_state.hpp"
#include "core/src/config/credentials.hpp"
#include "core/src/trading/symbol_text.hpp"
#include "depthwatch/src/ibkr_client.hpp"
#include "depthwatch/src/quic_client.hpp"
#include "depthwatch/src/tunnel_client.hpp"
#include "depthwatch/src/ws_client.hpp"
#include "runtime/src/runtime.hpp"

namespace varnel::app {

namespace asio = boost::asio;

namespace {

using TaskSlot = Locked<std::optional<runtime::TaskHandle<void>>>;

// A handle still in the slot is dropped, which lets its task run on detached.
asio::awaitable<void> put_handle(TaskSlot& slot, runtime::TaskHandle<void> handle) {
    co_await write_part(slot, std::move(handle));
}

// Takes the handle out, aborts the task and waits for its end while the slot stays locked; the
// task's outcome (normal end, cancellation or failure) is of no interest.
asio::awaitable<void> abort_and_join(TaskSlot& slot) {
    auto g = co_await slot.lock();
    if (std::optional<runtime::TaskHandle<void>> handle = std::exchange(*g, std::nullopt)) {
        handle->abort();
        (void)co_await handle->join();
    }
}

void signal_and_drop(std::optional<runtime::WatchSender<bool>>& tx) {
    if (tx && tx->receiver_count() > 0) tx->send(true);
    tx.reset();
}

}  // namespace

namespace {

// Both levels announce themselves, then start the same tasks; only Level 2 has a depth task.
asio::awaitable<void> spawn_forwarders(AppPtr app, StatePtr state, std::string symbol, std::string protocol,
                                       std::string level, ShutdownRx shutdown_rx,
                                       std::optional<FeedRx<depthwatch::DepthEvent>> depth_rx,
                                       FeedRx<depthwatch::TradeUpdatePayload> trade_rx,
                                       FeedRx<depthwatch::VolumeUpdate> volume_rx,
                                       FeedRx<depthwatch::CompanyInfoData> contract_info_rx,
                                       FeedRx<std::string> status_rx, FeedRx<depthwatch::LuldBands> luld_rx,
                                       TroubleRx trouble_rx, ForwarderOptions options) {
    co_await write_part(state->l2_connected, true);
    state->feed_screen.start(level, [&] {
        (void)emit_l2_connection_status(*app, "l2-connection-status",
                                        L2ConnectionStatusPayload{true, symbol, protocol, level, {}});
    });

    const auto ex = co_await asio::this_coro::executor;
    if (depth_rx) {
        runtime::TaskHandle<void> depth = runtime::spawn(
            ex, forward_depth_updates(app, state, std::move(*depth_rx), shutdown_rx, options.tick, trouble_rx));
        co_await put_handle(state->depth_task, std::move(depth));
    }
    runtime::TaskHandle<void> trades =
        runtime::spawn(ex, forward_trades_batch(app, std::move(trade_rx), shutdown_rx, options.tick));
    co_await put_handle(state->trades_task, std::move(trades));
    runtime::TaskHandle<void> volume = runtime::spawn(ex, track_rt_volume(state, std::move(volume_rx), shutdown_rx));
    co_await put_handle(state->rt_volume_task, std::move(volume));
    runtime::TaskHandle<void> company =
        runtime::spawn(ex, forward_company_info(app, std::move(contract_info_rx), shutdown_rx));
    co_await put_handle(state->company_info_task, std::move(company));
    runtime::TaskHandle<void> status =
        runtime::spawn(ex, forward_depth_status(app, state, std::move(status_rx), shutdown_rx));
    co_await put_handle(state->depth_status_task, std::move(status));

    // The LULD task's own signal; a sender still there is dropped without sending true.
    auto [forwarders_tx, forwarders_rx] = runtime::Watch<bool>::create(false);
    co_await write_part(state->forwarders_shutdown_tx, std::move(forwarders_tx));
    runtime::TaskHandle<void> luld =
        runtime::spawn(ex, forward_luld_updates(app, symbol, state, std::move(luld_rx), std::move(forwarders_rx)));
    co_await put_handle(state->luld_task, std::move(luld));
    runtime::TaskHandle<void> trouble = runtime::spawn(
        ex, forward_feed_trouble(app, state, symbol, protocol, std::move(trouble_rx), shutdown_rx));
    co_await put_handle(state->feed_trouble_task, std::move(trouble));
}

}  // namespace

asio::awaitable<void> spawn_l2_forwarders(AppPtr app, StatePtr state, std::string symbol, std::string protocol,
                                          ShutdownRx shutdown_rx, FeedRx<depthwatch::DepthEvent> depth_rx,
                                          FeedRx<depthwatch::TradeUpdatePayload> trade_rx,
                                          FeedRx<depthwatch::VolumeUpdate> volume_rx,
                                          FeedRx<depthwatch::CompanyInfoData> contract_info_rx,
                                          FeedRx<std::string> status_rx, FeedRx<depthwatch::LuldBands> luld_rx,
                                          TroubleRx trouble_rx, ForwarderOptions options) {
    std::optional<FeedRx<depthwatch::DepthEvent>> depth(std::move(depth_rx));
    std::string level = "l2";
    co_await spawn_forwarders(std::move(app), std::move(state), std::move(symbol), std::move(protocol),
                              std::move(level), std::move(shutdown_rx), std::move(depth), std::move(trade_rx),
                              std::move(volume_rx), std::move(contract_info_rx), std::move(status_rx),
                              std::move(luld_rx), std::move(trouble_rx), options);
}

asio::awaitable<void> stop_l2_feed(StatePtr state) {
    // 1. The broker drops the symbol's depth and time and sales. The symbol is copied and its lock
    //    released before the blocking calls, so the broker event pump is not held up meanwhile.
    const std::optional<std::string> symbol = co_await read_part(state->l2_symbol);
    if (symbol) {
        const bool connected = co_await read_part(state->broker_connected);
        std::optional<core::BrokerPtr> broker;
        if (connected) broker = co_await read_part(state->broker);
        if (broker && *broker) {
            auto unsubscribe = [b = std::move(*broker), sym = *symbol] {
                const std::array<std::string_view, 1> one{sym};
                (void)b->subscribe_depth({}, one);
                (void)b->subscribe_time_and_sales({}, one);
            };
            runtime::TaskHandle<void> call = runtime::spawn_blocking(std::move(unsubscribe));
            (void)co_await call.join();
        }
    }
    // 2.-5. The command channel's close, both stop signals (the feed's, then the LULD forwarder's) and
    //    the aborts of the six forwarders go out as one burst, and only then are the forwarders waited
    //    for, all at once: they stop side by side, not one after the other. The handles leave their
    //    slots before the waits; every writer of a slot holds l2_connect_lock, as the stop's callers do.
    auto depth_cmd_tx = co_await take_part(state->depth_cmd_tx);
    auto feed_tx = co_await take_part(state->feed_shutdown_tx);
    auto luld_tx = co_await take_part(state->forwarders_shutdown_tx);
    TaskSlot* const slots[7] = {&state->depth_task,        &state->trades_task,       &state->rt_volume_task,
                               &state->company_info_task, &state->depth_status_task, &state->feed_trouble_task,
                               &state->luld_task};
    std::array<std::optional<runtime::TaskHandle<void>>, 7> forwarders;
    for (std::size_t i = 0; i < forwarders.size(); ++i) {
        auto g = co_await slots[i]->lock();
        forwarders[i] = std::exchange(*g, std::nullopt);
    }
    {
        const runtime::BatchedWakeups batch;
        depth_cmd_tx.reset();
        signal_and_drop(feed_tx);
        signal_and_drop(luld_tx);
        for (auto& task : forwarders)
            if (task) task->abort();
    }
    // Outcomes (a normal end, the cancellation or a failure) are of no interest.
    for (auto& task : forwarders)
        if (task) (void)co_await task->join();
    co_await write_part(state->luld_connected, false);
    // 6.-8.
    // The client is released outside the lock: the last reference may close its connection.
    auto ibkr_client = co_await take_part(state->ibkr_client);
    ibkr_client.reset();
    co_await write_part(state->l2_connected, false);
    co_await write_part(state->total_volume, 0.0);
    co_await write_part(state->vwap, 0.0);
    co_await write_part(state->vwap_notional, 0.0);
    co_await write_part(state->vwap_volume, 0.0);
}

CommandTask disconnect_l2(AppPtr app, StatePtr state) {
    {
        // A start racing this stop would otherwise leave its feed announced as connected.
        auto connect = co_await state->l2_connect_lock.lock();
        co_await stop_l2_feed(state);
    }
    std::optional<std::string> symbol = co_await read_part(state->l2_symbol);
    (void)emit_l2_connection_status(*app, "l2-connection-status",
                                    L2ConnectionStatusPayload{false, std::move(symbol), {}, {}, {}});
    co_return answer_null();
}

// ---- the market-data source start and the market-data commands ----------------------------------

namespace {

using namespace asio::experimental::awaitable_operators;
using depthwatch::DepthEvent;

constexpr std::string_view kTarget = "varnel2::l2_cmds";
// connect_symbol's line belongs to the settings commands, where the interface's symbol entry lives.
constexpr std::string_view kSymbolTarget = "varnel2::config_cmds";
constexpr std::string_view kEmptySymbol = "Symbol cannot be empty";
constexpr std::uint64_t kMinDepthRows = 10;
constexpr std::uint64_t kMaxDepthRows = 30;
constexpr std::string_view kMaxDepthText = "Maximum depth is 30 levels";

using StartResult = Result<void, std::string>;

template <class To>
To saturate(std::uint64_t n) noexcept {
    constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<To>::max());
    return static_cast<To>(std::min(n, top));
}

// ---- the sources seam ----

depthwatch::L2FeedHandle real_ws_feed(std::string url, std::string symbol, std::optional<std::string> key, bool luld,
                                      bool level1_only, ShutdownRx shutdown_rx) {
    return depthwatch::spawn_ws_feed(std::move(url), std::move(symbol), std::move(key), luld, level1_only,
                                     std::move(shutdown_rx));
}

asio::awaitable<Result<asio::ip::tcp::endpoint, std::string>> real_tunnel(
    std::string quic_url, std::string api_key, std::string service, ShutdownRx shutdown_rx,
    std::shared_ptr<depthwatch::TunnelEndings> endings) {
    depthwatch::tunnel_client::TunnelOptions options;
    options.endings = std::move(endings);
    co_return co_await depthwatch::tunnel_client::start_tunnel(quic_url, api_key, service, std::move(shutdown_rx),
                                                               std::move(options));
}

asio::awaitable<Result<depthwatch::IbkrFeedHandle, std::string>> real_ibkr_feed(
    std::string symbol, depthwatch::DepthClientConfig config, ShutdownRx shutdown_rx, bool level1_only,
    std::shared_ptr<depthwatch::TunnelEndings> tunnel) {
    auto feed = co_await depthwatch::start_ibkr_feed(std::move(symbol), config, std::move(shutdown_rx), level1_only,
                                                     {}, std::move(tunnel));
    if (!feed) co_return Err{feed.error().text()};
    co_return std::move(feed).value();
}

asio::awaitable<FeedRx<DepthEvent>> real_subscribe_depth(depthwatch::IbkrClient client, std::string symbol,
                                                         std::uint32_t rows) {
    co_return co_await depthwatch::subscribe_market_depth(client, symbol, rows);
}

depthwatch::L2FeedHandle real_quic_feed(std::string url, std::string symbol, std::optional<std::string> key,
                                        bool luld, bool level1_only, ShutdownRx shutdown_rx) {
    return depthwatch::quic_client::spawn_quic_feed(std::move(url), std::move(symbol), std::move(key), luld,
                                                    level1_only, std::move(shutdown_rx));
}

FeedSources filled(FeedSources s) {
    FeedSources d = default_feed_sources();
    if (!s.spawn_ws_feed) s.spawn_ws_feed = std::move(d.spawn_ws_feed);
    if (!s.spawn_quic_feed) s.spawn_quic_feed = std::move(d.spawn_quic_feed);
    if (!s.start_tunnel) s.start_tunnel = std::move(d.start_tunnel);
    if (!s.start_ibkr_feed) s.start_ibkr_feed = std::move(d.start_ibkr_feed);
    if (!s.subscribe_market_depth) s.subscribe_market_depth = std::move(d.subscribe_market_depth);
    if (!s.load_api_key) s.load_api_key = std::move(d.load_api_key);
    return s;
}

std::mutex g_sources_mu;
std::optional<FeedSources> g_sources;

// A copy for one start: a start keeps its own, so an install meanwhile cannot pull a client from
// under a wait.
FeedSources current_sources() {
    std::lock_guard lk(g_sources_mu);
    if (!g_sources) g_sources = default_feed_sources();
    return *g_sources;
}

// ---- helpers ----

// A blocking call on the blocking pool, waited for without holding up a worker; nullopt when the
// task failed.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_blocking_pool(F f) {
    auto joined = co_await runtime::spawn_blocking(std::move(f)).join();
    if (!joined) co_return std::nullopt;
    co_return std::move(joined).value();
}

// The broker, when a session is connected: a second reference, taken with both locks released at once.
asio::awaitable<std::optional<core::BrokerPtr>> connected_broker(SharedState& state) {
    if (!co_await read_part(state.broker_connected)) co_return std::nullopt;
    std::optional<core::BrokerPtr> broker = co_await read_part(state.broker);
    if (broker && !*broker) broker.reset();
    co_return broker;
}

// What the market-data code asks of a broker; made on the blocking pool, its outcome of no interest
// to any caller.
enum class BrokerAsk { Feed, QuotesOnly, DepthOn, DepthOff };

void ask_broker(const core::Broker& broker, BrokerAsk ask, const std::string& symbol);

// Runs the ask on the blocking pool when a session is connected. No part is locked while the broker
// works.
asio::awaitable<void> with_broker(SharedState& state, BrokerAsk ask, std::string symbol) {
    std::optional<core::BrokerPtr> broker = co_await connected_broker(state);
    if (!broker) co_return;
    auto task = runtime::spawn_blocking([b = std::move(*broker), ask, symbol] { ask_broker(*b, ask, symbol); });
    (void)co_await task.join();
}

// One broker call whose outcome nobody acts on: an error and a throw alike are dropped.
template <class F>
void attempt(F f) noexcept {
    try {
        (void)f();
    } catch (...) {
    }
}

// The broker path's three subscriptions, each made whatever became of the one before.
void broker_depth_task(const core::Broker& broker, const std::string& symbol) {
    const std::array<std::string_view, 1> one{symbol};
    attempt([&] { return broker.subscribe_depth(one, {}); });
    attempt([&] { return broker.subscribe_time_and_sales(one, {}); });
    attempt([&] { return broker.subscribe_quotes(one); });
}

void ask_broker(const core::Broker& broker, BrokerAsk ask, const std::string& symbol) {
    const std::array<std::string_view, 1> one{symbol};
    switch (ask) {
        case BrokerAsk::Feed: broker_depth_task(broker, symbol); break;
        case BrokerAsk::QuotesOnly: (void)broker.subscribe_quotes(one); break;
        case BrokerAsk::DepthOn: (void)broker.subscribe_depth(one, {}); break;
        case BrokerAsk::DepthOff: (void)broker.subscribe_depth({}, one); break;
    }
}

// Arguments of class type go to coroutines as named objects, never as temporaries: this compiler
// destroys a temporary argument of a coroutine twice.
asio::awaitable<void> fresh_ladder(SharedState& state, const std::string& symbol) {
    DepthBook book(symbol);
    co_await write_part(state.depth_book, std::move(book));
    auto g = co_await state.l2_stats.lock();
    g->reset();
}

// Stop-first order of a watch receiver: true once the signal says stop or its sender is gone.
bool stop_seen(ShutdownRx& rx) {
    for (;;) {
        if (rx.has_changed()) {
            if (rx.get_and_update()) return true;
            continue;
        }
        return rx.is_closed();
    }
}

// Stands between a depth-service feed and the depth forwarder. While the forwarder runs, rows pass
// through; once depth is turned off (the forwarder and its receiver gone), rows are taken and dropped,
// since a service client treats a closed depth channel as a lost connection and would redial at every
// row. Without `to` (a Level-1 feed, which the service may still send depth) every row is dropped.
// Ends with the feed's stop signal or the feed's own end (which then ends the forwarder's input).
asio::awaitable<void> relay_depth(FeedRx<DepthEvent> from, std::optional<depthwatch::FeedSender<DepthEvent>> to,
                                  ShutdownRx shutdown_rx) {
    bool passing = to.has_value();
    for (;;) {
        if (stop_seen(shutdown_rx)) co_return;
        auto item = from.try_recv();
        if (item.ok()) {
            if (!passing) continue;
            auto sent = to->try_send(std::move(item.value()));
            if (!sent && sent.error().reason == runtime::SendFailure::Full) {
                sent = co_await to->send(std::move(*sent.error().item));
            }
            if (!sent) {
                passing = false;
                to.reset();
            }
            continue;
        }
        if (item.error() == runtime::RecvError::Closed) co_return;
        co_await (shutdown_rx.ready() || from.ready());
    }
}

struct SourceSettings {
    std::string market_data_source;
    std::string remote;
    std::string protocol;
    std::string quic_url;
    std::string tunnel_quic_url;
    std::string tunnel_ibkr_host;
    bool luld_enabled = false;
};

asio::awaitable<SourceSettings> read_source_settings(SharedState& state) {
    auto cfg = co_await state.config.lock();
    const L2Config& l2 = cfg->l2;
    co_return SourceSettings{l2.market_data_source, l2.remote,          l2.protocol,    l2.quic_url,
                             l2.tunnel_quic_url,    l2.tunnel_ibkr_host, l2.luld_enabled};
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

enum class Level { L1, L2 };

// The start proper; the caller holds SharedState::l2_connect_lock.
asio::awaitable<StartResult> start_feed_held(AppPtr app, StatePtr state, std::string symbol, Level level) {
    const bool l1 = level == Level::L1;
    const std::string_view tag = l1 ? "L1" : "L2";
    const auto log = log_target(kTarget);
    const FeedSources sources = current_sources();

    co_await stop_l2_feed(state);
    state->depth_dirty.store(false);
    co_await fresh_ladder(*state, symbol);
    std::optional<std::string> active(symbol);
    co_await write_part(state->l2_symbol, std::move(active));
    const SourceSettings set = co_await read_source_settings(*state);

    if (set.market_data_source == "broker") {
        log->info("{}: using broker depth + T&S for {}", tag, symbol);
        co_await write_part(state->l2_connected, true);
        co_await with_broker(*state, BrokerAsk::Feed, symbol);
        // The broker's own feed is a Level-2 feed whichever command started it.
        state->feed_screen.start("l2", [&] {
            (void)emit_l2_connection_status(*app, "l2-connection-status",
                                            L2ConnectionStatusPayload{true, symbol, std::string("broker"),
                                                                      std::string("l2"), {}});
        });
        co_return StartResult{};
    }

    // The key comes from the credential store, which may block (a locked keyring prompting): it is read
    // on the blocking pool with no part locked, the configuration included, unless an earlier start
    // read it already.
    ApiKeyCache::Snapshot cached = state->l2_api_key.get();
    std::optional<std::string> api_key = std::move(cached.key);
    if (!api_key) {
        if (auto key = co_await on_blocking_pool(sources.load_api_key)) api_key = std::move(*key);
        if (api_key) state->l2_api_key.keep(*api_key, cached.generation);
    }

    auto [shutdown_tx, shutdown_rx] = runtime::Watch<bool>::create(false);
    std::optional<runtime::WatchSender<bool>> stored(std::move(shutdown_tx));
    co_await write_part(state->feed_shutdown_tx, std::move(stored));
    // A failed start takes its signal back at once: whatever it started (the tunnel's listener above
    // all) must not outlive the failure.
    std::string failure;
    auto fail = [state, &failure]() -> asio::awaitable<StartResult> {
        std::optional<runtime::WatchSender<bool>> tx = co_await take_part(state->feed_shutdown_tx);
        if (tx) tx->send(true);
        co_return Err{std::move(failure)};
    };

    if (set.protocol == "quic-tunnel") {
        const std::string key = api_key.value_or(std::string());
        if (key.empty()) {
            failure = "API key is required for quic-tunnel mode";
            co_return co_await fail();
        }
        if (set.tunnel_ibkr_host.empty()) {
            failure = "Tunnel IBKR Host is required for quic-tunnel mode";
            co_return co_await fail();
        }
        const std::string service = "ibkr";
        // The feed's status follows its own connection alone. Other programs of the user may use the
        // tunnel too: their sessions' ends are kept with the rest, by client address, and the feed
        // asks only for its own socket's.
        auto endings = std::make_shared<depthwatch::TunnelEndings>();
        auto local = co_await sources.start_tunnel(set.tunnel_quic_url, key, service, shutdown_rx, endings);
        if (!local) {
            failure = fmt::format("Failed to start tunnel: {}", local.error());
            co_return co_await fail();
        }
        log->info("{}: tunnel started on {} -> {} -> {}", tag, endpoint_text(local.value()), set.tunnel_quic_url,
                  set.tunnel_ibkr_host);

        depthwatch::DepthClientConfig config = depthwatch::DepthClientConfig::defaults();
        config.ibkr_host = local.value().address().to_string();
        config.ibkr_port = local.value().port();
        if (!l1) config.ibkr_depth_rows = saturate<std::int32_t>(co_await read_part(state->depth_rows));

        auto feed = co_await sources.start_ibkr_feed(symbol, config, shutdown_rx, l1, endings);
        if (!feed) {
            failure = fmt::format("{} via tunnel failed: {}", l1 ? "IBKR L1 connect" : "IBKR connect", feed.error());
            co_return co_await fail();
        }
        depthwatch::IbkrFeedHandle& h = feed.value();
        auto [trouble_tx, trouble_rx] = runtime::Watch<depthwatch::FeedTrouble>::create(std::nullopt);
        depthwatch::report_ibkr_connection_loss(h.client, std::move(trouble_tx), std::move(endings));
        co_await write_part(state->ibkr_client, h.client);
        // Tunnel feeds carry no status texts and no bands: both forwarders see their channel end.
        auto [status_tx, status_rx] = depthwatch::status_channel(1);
        auto [luld_tx, luld_rx] = depthwatch::luld_channel(1);
        if (l1) {
            co_await spawn_l1_forwarders(app, state, symbol, set.protocol, std::move(shutdown_rx),
                                         std::move(h.trade_rx), std::move(h.volume_rx), std::move(h.contract_info_rx),
                                         std::move(status_rx), std::move(luld_rx), std::move(trouble_rx));
        } else {
            co_await spawn_l2_forwarders(app, state, symbol, set.protocol, std::move(shutdown_rx),
                                         std::move(h.depth_rx), std::move(h.trade_rx), std::move(h.volume_rx),
                                         std::move(h.contract_info_rx), std::move(status_rx), std::move(luld_rx),
                                         std::move(trouble_rx));
        }
        co_return StartResult{};
    }

    depthwatch::L2FeedHandle h;
    if (set.protocol == "quic") {
        log->info("{}: connecting via QUIC to {} for {}", tag, set.quic_url, symbol);
        h = sources.spawn_quic_feed(set.quic_url, symbol, api_key, set.luld_enabled, l1, shutdown_rx);
    } else {
        log->info("{}: connecting via WS to {} for {}", tag, set.remote, symbol);
        h = sources.spawn_ws_feed(set.remote, symbol, api_key, set.luld_enabled, l1, shutdown_rx);
    }
    if (l1) {
        // A Level-1 feed keeps its depth channel open and drained: a closed one would end the client.
        std::optional<depthwatch::FeedSender<DepthEvent>> nowhere;
        runtime::spawn(co_await asio::this_coro::executor,
                       relay_depth(std::move(h.depth_rx), std::move(nowhere), shutdown_rx));
        co_await spawn_l1_forwarders(app, state, symbol, set.protocol, std::move(shutdown_rx), std::move(h.trade_rx),
                                     std::move(h.volume_rx), std::move(h.contract_info_rx), std::move(h.status_rx),
                                     std::move(h.luld_rx), std::move(h.trouble_rx));
        co_return StartResult{};
    }
    std::optional<runtime::ChannelSender<DepthCommand>> cmd_tx(std::move(h.depth_cmd_tx));
    co_await write_part(state->depth_cmd_tx, std::move(cmd_tx));
    auto [relay_tx, relay_rx] = depthwatch::depth_channel(depthwatch::kDepthCapacity);
    std::optional<depthwatch::FeedSender<DepthEvent>> to_forwarder(std::move(relay_tx));
    runtime::spawn(co_await asio::this_coro::executor,
                   relay_depth(std::move(h.depth_rx), std::move(to_forwarder), shutdown_rx));
    co_await spawn_l2_forwarders(app, state, symbol, set.protocol, std::move(shutdown_rx), std::move(relay_rx),
                                 std::move(h.trade_rx), std::move(h.volume_rx), std::move(h.contract_info_rx),
                                 std::move(h.status_rx), std::move(h.luld_rx), std::move(h.trouble_rx));
    co_return StartResult{};
}

// start_l2_for_symbol for a caller that holds SharedState::l2_connect_lock already.
asio::awaitable<StartResult> start_for_symbol_held(AppPtr app, StatePtr state, std::string typed) {
    std::string symbol = core::normalize_symbol(typed);
    if (symbol.empty()) co_return Err{std::string(kEmptySymbol)};
    {
        // Read and raise in one section, so that a depth change meanwhile is not written over.
        auto rows = co_await state->depth_rows.lock();
        *rows = std::max(*rows, kMinDepthRows);
    }
    co_return co_await start_feed_held(std::move(app), std::move(state), std::move(symbol), Level::L2);
}

CommandResult command_answer(StartResult r) {
    if (!r) return Err{std::move(r).error()};
    return answer_null();
}

}  // namespace

FeedSources default_feed_sources() {
    FeedSources s;
    s.spawn_ws_feed = real_ws_feed;
    s.spawn_quic_feed = real_quic_feed;
    s.start_tunnel = real_tunnel;
    s.start_ibkr_feed = real_ibkr_feed;
    s.subscribe_market_depth = real_subscribe_depth;
    s.load_api_key = [] { return core::load_l2_api_key(); };
    return s;
}

FeedSources set_feed_sources(FeedSources sources) {
    FeedSources next = filled(std::move(sources));
    std::lock_guard lk(g_sources_mu);
    std::optional<FeedSources> prev = std::exchange(g_sources, std::move(next));
    return prev ? std::move(*prev) : default_feed_sources();
}

asio::awaitable<StartResult> start_l2_for_symbol(AppPtr app, StatePtr state, std::string symbol) {
    if (core::normalize_symbol(symbol).empty()) co_return Err{std::string(kEmptySymbol)};
    auto connect = co_await state->l2_connect_lock.lock();
    co_return co_await start_for_symbol_held(std::move(app), std::move(state), std::move(symbol));
}

asio::awaitable<StartResult> start_l2_feed(AppPtr app, StatePtr state, std::string symbol) {
    auto connect = co_await state->l2_connect_lock.lock();
    co_return co_await start_feed_held(std::move(app), std::move(state), std::move(symbol), Level::L2);
}

asio::awaitable<StartResult> start_l1_feed(AppPtr app, StatePtr state, std::string symbol) {
    auto connect = co_await state->l2_connect_lock.lock();
    co_return co_await start_feed_held(std::move(app), std::move(state), std::move(symbol), Level::L1);
}

asio::awaitable<void> spawn_l1_forwarders(AppPtr app, StatePtr state, std::string symbol, std::string protocol,
                                          ShutdownRx shutdown_rx, FeedRx<depthwatch::TradeUpdatePayload> trade_rx,
                                          FeedRx<depthwatch::VolumeUpdate> volume_rx,
                                          FeedRx<depthwatch::CompanyInfoData> contract_info_rx,
                                          FeedRx<std::string> status_rx, FeedRx<depthwatch::LuldBands> luld_rx,
                                          TroubleRx trouble_rx, ForwarderOptions options) {
    std::optional<FeedRx<depthwatch::DepthEvent>> no_depth;
    std::string level = "l1";
    co_await spawn_forwarders(std::move(app), std::move(state), std::move(symbol), std::move(protocol),
                              std::move(level), std::move(shutdown_rx), std::move(no_depth), std::move(trade_rx),
                              std::move(volume_rx), std::move(contract_info_rx), std::move(status_rx),
                              std::move(luld_rx), std::move(trouble_rx), options);
}

// ---- commands ----

CommandTask connect_symbol(AppPtr app, StatePtr state, std::string typed) {
    std::string symbol = core::normalize_symbol(typed);
    if (symbol.empty()) co_return Err{std::string(kEmptySymbol)};
    co_await write_part(state->vwap, 0.0);
    co_await write_part(state->vwap_notional, 0.0);
    co_await write_part(state->vwap_volume, 0.0);
    co_await write_part(state->total_volume, 0.0);

    StartResult started = co_await start_l2_for_symbol(app, state, symbol);
    if (!started) {
        log_target(kSymbolTarget)
            ->warn("L2 connection failed for {}: {} \u2014 continuing with broker only", symbol, started.error());
        std::optional<std::string> active(symbol);
        co_await write_part(state->l2_symbol, std::move(active));
        co_await write_part(state->l2_connected, false);
        (void)emit_json_event(*app, "l2-connection-status",
                              nlohmann::json{{"connected", false},
                                             {"symbol", symbol},
                                             {"protocol", nullptr},
                                             {"level", nullptr}});
    }
    co_await with_broker(*state, BrokerAsk::QuotesOnly, symbol);
    co_return answer_null();
}

CommandTask connect_l1(AppPtr app, StatePtr state, std::string typed) {
    std::string symbol = core::normalize_symbol(typed);
    if (symbol.empty()) co_return Err{std::string(kEmptySymbol)};
    co_return command_answer(co_await start_l1_feed(std::move(app), std::move(state), std::move(symbol)));
}

CommandTask connect_l2(AppPtr app, StatePtr state, std::string typed, std::uint64_t depth) {
    std::string symbol = core::normalize_symbol(typed);
    if (symbol.empty()) co_return Err{std::string(kEmptySymbol)};
    co_await write_part(state->depth_rows, std::max(depth, kMinDepthRows));
    co_return command_answer(co_await start_l2_feed(std::move(app), std::move(state), std::move(symbol)));
}

CommandTask set_l2_depth(AppPtr app, StatePtr state, std::uint64_t depth) {
    const auto log = log_target(kTarget);
    if (depth > kMaxDepthRows) {
        (void)emit_text_event(*app, "depth-status", kMaxDepthText);
        co_return Err{std::string(kMaxDepthText)};
    }
    const std::uint64_t rows = std::max(depth, kMinDepthRows);
    co_await write_part(state->depth_rows, rows);
    state->depth_dirty.store(true);

    // The sender is copied out and its part released before the send: a send that waited for room
    // would hold up the feed stop, which takes this part. A full or closed channel restarts the feed
    // below, so the new count still applies.
    bool told_feed = false;
    if (std::optional<runtime::ChannelSender<DepthCommand>> tx = co_await read_part(state->depth_cmd_tx)) {
        auto sent = tx->try_send(saturate<DepthCommand>(rows));
        if (sent) told_feed = true;
        else log->info("Failed to send depth command (not connected?): {}", runtime::to_string(sent.error().reason));
    }

    {
        auto cfg = co_await state->config.lock();
        cfg->l2.depth = rows;
        const Varnel2Config copy = *cfg;
        auto save = [&copy] { return save_app_config(copy); };
        auto saved = co_await on_blocking_pool(save);
        if (!saved) log->warn("Could not save the depth setting: the save did not run");
        else if (!*saved) log->warn("Could not save the depth setting: {}", saved->error());
    }
    if (told_feed) co_return answer_null();

    std::optional<std::string> symbol = co_await read_part(state->l2_symbol);
    const bool connected = co_await read_part(state->l2_connected);
    if (!symbol || !connected) co_return answer_null();
    log->info("Reconnecting L2 for {} with new depth {}", *symbol, rows);
    co_return command_answer(co_await start_l2_feed(std::move(app), std::move(state), std::move(*symbol)));
}

// Both toggles hold the connect lock for their whole run: a start in between could otherwise leave
// the old feed's client paired with the new feed's signal and slots.
CommandTask toggle_depth_off(AppPtr app, StatePtr state) {
    auto connect = co_await state->l2_connect_lock.lock();
    const std::optional<std::string> symbol = co_await read_part(state->l2_symbol);
    const SourceSettings set = co_await read_source_settings(*state);
    if (set.market_data_source == "broker" && symbol) {
        co_await with_broker(*state, BrokerAsk::DepthOff, *symbol);
    }
    co_await abort_and_join(state->depth_task);
    if (symbol) {
        DepthBook book(*symbol);
        co_await write_part(state->depth_book, std::move(book));
    }
    {
        auto g = co_await state->l2_stats.lock();
        g->reset();
    }
    state->depth_dirty.store(true);
    if (symbol) log_target(kTarget)->info("Depth toggled OFF for Some(\"{}\")", *symbol);
    else log_target(kTarget)->info("Depth toggled OFF for None");
    state->feed_screen.set_level("l1", [&] { (void)emit_json_event(*app, "depth-toggle", nlohmann::json{{"level", "l1"}}); });
    co_return answer_null();
}

CommandTask toggle_depth_on(AppPtr app, StatePtr state) {
    const auto log = log_target(kTarget);
    auto connect = co_await state->l2_connect_lock.lock();
    const std::optional<std::string> symbol = co_await read_part(state->l2_symbol);
    if (!symbol) co_return Err{std::string("No active symbol")};
    const SourceSettings set = co_await read_source_settings(*state);

    if (set.market_data_source == "broker") {
        co_await with_broker(*state, BrokerAsk::DepthOn, *symbol);
    } else if (depthwatch::IbkrClient client = co_await read_part(state->ibkr_client)) {
        const FeedSources sources = current_sources();
        const auto rows = saturate<std::uint32_t>(co_await read_part(state->depth_rows));
        FeedRx<DepthEvent> depth_rx = co_await sources.subscribe_market_depth(client, *symbol, rows);
        std::optional<ShutdownRx> shutdown_rx;
        {
            auto tx = co_await state->feed_shutdown_tx.lock();
            if (*tx) shutdown_rx = (*tx)->subscribe();
        }
        if (!shutdown_rx) co_return Err{std::string("No active shutdown channel")};
        runtime::TaskHandle<void> task = runtime::spawn(
            co_await asio::this_coro::executor, forward_depth_updates(app, state, std::move(depth_rx), *shutdown_rx));
        co_await put_handle(state->depth_task, std::move(task));
    } else {
        log->info("No direct IBKR client \u2014 reconnecting L2 for depth toggle on");
        StartResult restarted = co_await start_for_symbol_held(app, state, *symbol);
        if (!restarted) co_return Err{std::move(restarted).error()};
    }
    co_await fresh_ladder(*state, *symbol);
    state->depth_dirty.store(true);
    log->info("Depth toggled ON for {}", *symbol);
    state->feed_screen.set_level("l2", [&] { (void)emit_json_event(*app, "depth-toggle", nlohmann::json{{"level", "l2"}}); });
    co_return answer_null();
}


}  // namespace varnel::app
