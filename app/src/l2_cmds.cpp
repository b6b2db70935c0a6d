#include "app/src/l2_cmds.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "app/src/events.hpp"
#include "app/src/shared_state.hpp"
#include "runtime/src/runtime.hpp"

namespace varnel::app {

namespace asio = boost::asio;

// The feed sources are not wired into this build yet: these commands answer as with no feed.
CommandTask connect_l1(AppPtr, StatePtr, std::string) { co_return not_connected(); }
CommandTask connect_l2(AppPtr, StatePtr, std::string, std::uint64_t) { co_return not_connected(); }
CommandTask set_l2_depth(AppPtr, StatePtr, std::uint64_t) { co_return not_connected(); }
CommandTask toggle_depth_off(AppPtr, StatePtr) { co_return not_connected(); }
CommandTask toggle_depth_on(AppPtr, StatePtr) { co_return not_connected(); }
CommandTask connect_symbol(AppPtr, StatePtr, std::string) { co_return not_connected(); }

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

asio::awaitable<void> signal_and_drop(Locked<std::optional<runtime::WatchSender<bool>>>& part) {
    std::optional<runtime::WatchSender<bool>> tx = co_await take_part(part);
    if (tx && tx->receiver_count() > 0) tx->send(true);
}

}  // namespace

asio::awaitable<void> spawn_l2_forwarders(AppPtr app, StatePtr state, std::string symbol, std::string protocol,
                                          ShutdownRx shutdown_rx, FeedRx<depthwatch::DepthEvent> depth_rx,
                                          FeedRx<depthwatch::TradeUpdatePayload> trade_rx,
                                          FeedRx<depthwatch::VolumeUpdate> volume_rx,
                                          FeedRx<depthwatch::CompanyInfoData> contract_info_rx,
                                          FeedRx<std::string> status_rx, FeedRx<depthwatch::LuldBands> luld_rx,
                                          ForwarderOptions options) {
    co_await write_part(state->l2_connected, true);
    (void)emit_l2_connection_status(*app, "l2-connection-status",
                                    L2ConnectionStatusPayload{true, symbol, protocol, std::string("l2")});

    const auto ex = co_await asio::this_coro::executor;
    runtime::TaskHandle<void> depth =
        runtime::spawn(ex, forward_depth_updates(app, state, std::move(depth_rx), shutdown_rx, options.tick));
    co_await put_handle(state->depth_task, std::move(depth));
    runtime::TaskHandle<void> trades = runtime::spawn(ex, forward_trades_batch(app, std::move(trade_rx), shutdown_rx, options.tick));
    co_await put_handle(state->trades_task, std::move(trades));
    runtime::TaskHandle<void> volume = runtime::spawn(ex, track_rt_volume(state, std::move(volume_rx), shutdown_rx));
    co_await put_handle(state->rt_volume_task, std::move(volume));
    runtime::TaskHandle<void> company = runtime::spawn(ex, forward_company_info(app, std::move(contract_info_rx), shutdown_rx));
    co_await put_handle(state->company_info_task, std::move(company));
    runtime::TaskHandle<void> status = runtime::spawn(ex, forward_depth_status(app, std::move(status_rx), shutdown_rx));
    co_await put_handle(state->depth_status_task, std::move(status));

    // The LULD task's own signal; a sender still there is dropped without sending true.
    auto [forwarders_tx, forwarders_rx] = runtime::Watch<bool>::create(false);
    co_await write_part(state->forwarders_shutdown_tx, std::move(forwarders_tx));
    runtime::TaskHandle<void> luld =
        runtime::spawn(ex, forward_luld_updates(app, symbol, state, std::move(luld_rx), std::move(forwarders_rx)));
    co_await put_handle(state->luld_task, std::move(luld));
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
    // 2. A service feed sees its depth-command channel close.
    auto depth_cmd_tx = co_await take_part(state->depth_cmd_tx);
    depth_cmd_tx.reset();
    // 3. Everything that watches the feed's signal stops.
    co_await signal_and_drop(state->feed_shutdown_tx);
    // 4. The five forwarders on the feed's signal.
    co_await abort_and_join(state->depth_task);
    co_await abort_and_join(state->trades_task);
    co_await abort_and_join(state->rt_volume_task);
    co_await abort_and_join(state->company_info_task);
    co_await abort_and_join(state->depth_status_task);
    // 5. The LULD forwarder on its own signal; aborted, it cannot clear its flag itself.
    co_await signal_and_drop(state->forwarders_shutdown_tx);
    co_await abort_and_join(state->luld_task);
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
                                    L2ConnectionStatusPayload{false, std::move(symbol), {}, {}});
    co_return answer_null();
}

}  // namespace varnel::app
