/*
 * Brings up one symbol's direct feed. It connects first, then creates each channel and hands its
 * sender, with a reference to the shared client, to a detached task. The caller gets the
 * receivers, another client reference and the shared depth flag. The trades task and the RT Volume
 * task both send prints into the one trade channel.
 */
#include "depthwatch/src/ibkr_feed.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "depthwatch/src/ibkr_client.hpp"
#include "depthwatch/src/ibkr_convert.hpp"
#include "depthwatch/src/log.hpp"

namespace varnel::depthwatch {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return log_target("depthwatch::ibkr"); }

runtime::TaskHandle<void> spawn_ibkr_release_watcher(const asio::any_io_executor& ex, std::string symbol,
                                                     ShutdownRx shutdown_rx,
                                                     std::shared_ptr<std::atomic<bool>> connected, IbkrClient client) {
    return runtime::spawn(ex, watch_ibkr_release(std::move(symbol), std::move(shutdown_rx), std::move(connected),
                                                 std::move(client)));
}

}  // namespace

asio::awaitable<FeedReceiver<DepthEvent>> subscribe_market_depth(const IbkrClient& client, const std::string& symbol,
                                                                 std::uint32_t rows, IbkrFeedTimings timings,
                                                                 std::shared_ptr<std::atomic<bool>> connected) {
    // Callers that don't watch the flag still give the task one to write.
    if (!connected) connected = std::make_shared<std::atomic<bool>>(true);
    auto contract = twsapi::Contract::stock(symbol);
    auto [depth_tx, depth_rx] = depth_channel(kDepthCapacity);
    log()->info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
    const auto ex = co_await asio::this_coro::executor;
    // The task owns the sender and a client reference; only the receiver comes back.
    spawn_ibkr_depth_task(ex, std::move(contract), symbol, client, std::move(connected), std::move(depth_tx), rows,
                          timings)
        .detach();
    co_return std::move(depth_rx);
}

asio::awaitable<twsapi::TwsResult<IbkrFeedHandle>> start_ibkr_feed(std::string symbol, const DepthClientConfig& config,
                                                                   ShutdownRx shutdown_rx, bool level1_only,
                                                                   IbkrFeedTimings timings,
                                                                   std::shared_ptr<TunnelEndings> tunnel) {
    // A negative configured row count becomes 0.
    const std::uint32_t rows = depth_rows_from_config(config.ibkr_depth_rows);
    auto connect = co_await connect_ibkr(config, timings.connect_timeout, std::move(tunnel));
    // On a failed connect nothing is spawned and the error goes back unchanged.
    if (!connect) co_return Err{std::move(connect).error()};
    IbkrClient client = std::move(connect.value());
    const auto ex = co_await asio::this_coro::executor;
    auto connected = std::make_shared<std::atomic<bool>>(true);

    FeedReceiver<DepthEvent> depth_rx;
    if (level1_only) {
        // The pair's sender dies with the temporary, so the receiver reads as closed.
        depth_rx = std::move(depth_channel(1).second);  // its only sender is gone: closed from the start
    } else {
        depth_rx = co_await subscribe_market_depth(client, symbol, rows, timings, connected);
    }

    auto [trade_tx, trade_rx] = trade_channel();
    log()->info("Subscribing to tick-by-tick trades for {}", symbol);
    // Copied, not moved: the RT Volume task below needs its own sender for its prints.
    spawn_ibkr_trades_task(ex, twsapi::Contract::stock(symbol), symbol, trade_tx, client, timings).detach();

    auto [volume_tx, volume_rx] = volume_channel();
    log()->info("Subscribing to RT Volume for {}", symbol);
    // The trade channel closes only after both this task and the trades task have dropped their
    // senders.
    spawn_ibkr_rt_volume_task(ex, twsapi::Contract::stock(symbol), symbol, std::move(volume_tx), std::move(trade_tx),
                              client, timings)
        .detach();

    auto [info_tx, info_rx] = contract_info_channel();
    spawn_ibkr_contract_details_task(ex, symbol, client, std::move(info_tx)).detach();

    // Holds a client reference until shutdown, so the connection outlives a dropped handle until
    // then.
    spawn_ibkr_release_watcher(ex, symbol, std::move(shutdown_rx), connected, client).detach();

    co_return IbkrFeedHandle{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx), std::move(info_rx),
                             std::move(client), std::move(connected)};
}

}  // namespace varnel::depthwatch
