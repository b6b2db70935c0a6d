#pragma once
// Market-data commands: Level-1 and Level-2 feeds for a symbol, depth rows and depth on/off, and the
// start and stop of a feed's forwarding tasks.
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/src/command.hpp"
#include "app/src/l2_tasks.hpp"

namespace varnel::app {

CommandTask connect_l1(AppPtr app, StatePtr state, std::string symbol);
CommandTask connect_l2(AppPtr app, StatePtr state, std::string symbol, std::uint64_t depth);
// Stops the feed (under SharedState::l2_connect_lock, so a start cannot interleave with it) and
// announces "l2-connection-status" with connected false and the active symbol. Answers null.
CommandTask disconnect_l2(AppPtr app, StatePtr state);
CommandTask set_l2_depth(AppPtr app, StatePtr state, std::uint64_t depth);
CommandTask toggle_depth_off(AppPtr app, StatePtr state);
CommandTask toggle_depth_on(AppPtr app, StatePtr state);
CommandTask connect_symbol(AppPtr app, StatePtr state, std::string symbol);

struct ForwarderOptions {
    std::chrono::steady_clock::duration tick = DEPTH_TICK;  // depth redraw and trade batch period
};

// Marks the feed connected, announces it ("l2-connection-status": connected, symbol, protocol, "l2")
// and starts the six forwarding tasks on the current runtime, each handle in its SharedState slot (a
// handle still there is detached, not aborted). The LULD task watches a signal of its own, whose
// sender goes to SharedState::forwarders_shutdown_tx; the other five watch copies of `shutdown_rx`.
// Runs on the runtime, normally under SharedState::l2_connect_lock; locks one part at a time.
boost::asio::awaitable<void> spawn_l2_forwarders(AppPtr app, StatePtr state, std::string symbol, std::string protocol,
                                                 ShutdownRx shutdown_rx, FeedRx<depthwatch::DepthEvent> depth_rx,
                                                 FeedRx<depthwatch::TradeUpdatePayload> trade_rx,
                                                 FeedRx<depthwatch::VolumeUpdate> volume_rx,
                                                 FeedRx<depthwatch::CompanyInfoData> contract_info_rx,
                                                 FeedRx<std::string> status_rx, FeedRx<depthwatch::LuldBands> luld_rx,
                                                 ForwarderOptions options = {});

// Ends the running market-data feed, whatever its source: the broker drops its depth and
// time-and-sales subscriptions for the active symbol (when a broker session is connected), the
// depth-command sender and both shutdown senders are dropped after true was sent, the six forwarding
// tasks are aborted and awaited, the direct TWS/Gateway client is let go, the feed flags are cleared
// and the volume figures zeroed. Leaves the symbol, the book and the statistics as they are. Cannot
// fail; a second stop only repeats the unsubscribe. The caller holds SharedState::l2_connect_lock.
boost::asio::awaitable<void> stop_l2_feed(StatePtr state);

}  // namespace varnel::app
