#pragma once
// Start of the direct TWS/Gateway feed of one symbol (log target "depthwatch::ibkr").
//
//   auto feed = co_await start_ibkr_feed(symbol, config, shutdown_rx, level1_only);
//   if (!feed) report(feed.error().text());      // the connect's failure, unchanged
//   state.ibkr_client = feed->client;            // receivers go to the forwarders
//
// Called from a coroutine on the runtime; the only wait is the connect. Once connected it starts, in
// this order, the market-depth task (unless Level-1 only: the depth channel is then closed from the
// start), the trades task, the RT Volume task, the contract-details task and the release watcher, all
// detached. The stream tasks end when their receivers are dropped; the watcher lets go of its client
// reference when the shutdown signal turns true (or its sender goes). The connection closes once every
// holder of the client has let go.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "depthwatch/src/config.hpp"
#include "depthwatch/src/feed.hpp"
#include "depthwatch/src/ibkr.hpp"
#include "depthwatch/src/ibkr_streams.hpp"

namespace varnel::depthwatch {

struct IbkrFeedHandle {
    FeedReceiver<DepthEvent> depth_rx;
    FeedReceiver<TradeUpdatePayload> trade_rx;
    FeedReceiver<VolumeUpdate> volume_rx;
    FeedReceiver<CompanyInfoData> contract_info_rx;  // one item, or closed without one
    IbkrClient client;
    // True while the depth subscription is up (always true with Level-1 only); false once it failed
    // or ended, and after the release.
    std::shared_ptr<std::atomic<bool>> connected;
};

// `tunnel`: what the local tunnel the connection runs through says of the connections it ended
// (connect_ibkr).
boost::asio::awaitable<twsapi::TwsResult<IbkrFeedHandle>> start_ibkr_feed(
    std::string symbol, const DepthClientConfig& config, ShutdownRx shutdown_rx, bool level1_only,
    IbkrFeedTimings timings = {}, std::shared_ptr<TunnelEndings> tunnel = nullptr);

// Starts a market-depth task of `rows` rows on an open client and returns its depth receiver; never
// fails and never waits (a dead connection shows later, in the task, which then ends and closes the
// channel). `connected` is the flag the task keeps; a fresh one when none is given.
boost::asio::awaitable<FeedReceiver<DepthEvent>> subscribe_market_depth(
    const IbkrClient& client, const std::string& symbol, std::uint32_t rows, IbkrFeedTimings timings = {},
    std::shared_ptr<std::atomic<bool>> connected = nullptr);

}  // namespace varnel::depthwatch
