#pragma once
// The forwarding tasks of a running market-data feed: each drains one of the feed's channels and
// turns its records into interface events or shared-state values, until its shutdown signal turns
// true (or loses its sender), its channel ends, or the feed stop aborts it.
//
// Each task waits on its sources with a fixed preference (shutdown, then the channel, then the tick)
// and never takes an item it does not handle: the wait itself consumes nothing, so no record is lost
// when another source wins. A steady flow does not starve the tick: a due tick is taken after at most
// FORWARD_BATCH depth rows or TRADE_BATCH_LIMIT prints. Every task runs on the runtime's workers, holds at most one SharedState part
// at a time (never a task-handle slot, which the stop holds while it waits for the task) and ignores
// the shell's answer to its emissions.
#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/src/command.hpp"
#include "depthwatch/src/feed.hpp"

namespace varnel::app {

// The period of the ladder redraw and of the trade batches; the first tick falls at once and missed
// ticks are skipped. Tests pass a shorter period.
inline constexpr std::chrono::milliseconds DEPTH_TICK{100};
// Prints pending that are sent at once, without waiting for the tick.
inline constexpr std::size_t TRADE_BATCH_LIMIT = 512;
// Depth rows taken from a busy channel before a due tick gets its turn.
inline constexpr std::size_t FORWARD_BATCH = 256;

using depthwatch::ShutdownRx;
template <class T>
using FeedRx = depthwatch::FeedReceiver<T>;

using depthwatch::TroubleRx;
using depthwatch::TroubleTx;

// Applies depth rows to SharedState::depth_book; on each tick after a change (or with
// SharedState::depth_dirty set) emits "depth-update" to the main window with both sides aggregated,
// the statistics and the volume figures, unless the feed is in trouble (SharedState::feed_screen):
// a ladder held back so goes out at the first tick after the trouble has cleared. A Clear row (the
// feed lost its connection) replaces the book with an empty one and resets the statistics. When the
// channel ends it clears SharedState::l2_connected and emits
// "l2-connection-status" (connected false, the active symbol, and the feed's trouble as `error` when
// `trouble_rx` holds one: a feed that lost its source says why it ended).
boost::asio::awaitable<void> forward_depth_updates(AppPtr app, StatePtr state, FeedRx<depthwatch::DepthEvent> depth_rx,
                                                   ShutdownRx shutdown_rx,
                                                   std::chrono::steady_clock::duration tick = DEPTH_TICK,
                                                   TroubleRx trouble_rx = {});

// Shows the running feed's trouble: each time it differs from what was shown last, emits
// "l2-connection-status" as the start announced the feed (connected, `symbol`, `protocol`, and the
// level in effect now) with the trouble as `error`, or without `error` once it has cleared, through
// SharedState::feed_screen. Ends with its shutdown signal (a trouble signal whose senders are gone
// leaves it waiting for that).
boost::asio::awaitable<void> forward_feed_trouble(AppPtr app, StatePtr state, std::string symbol,
                                                  std::string protocol, TroubleRx trouble_rx, ShutdownRx shutdown_rx);

// Batches prints into "trades-batch" to the main window: on each tick when any are pending, and at
// once when TRADE_BATCH_LIMIT are. Pending prints are dropped when the task ends.
boost::asio::awaitable<void> forward_trades_batch(AppPtr app, FeedRx<depthwatch::TradeUpdatePayload> trade_rx,
                                                  ShutdownRx shutdown_rx,
                                                  std::chrono::steady_clock::duration tick = DEPTH_TICK);

// Stores each positive total volume and VWAP in SharedState::total_volume and SharedState::vwap.
boost::asio::awaitable<void> track_rt_volume(StatePtr state, FeedRx<depthwatch::VolumeUpdate> volume_rx,
                                             ShutdownRx shutdown_rx);

// Emits "company-info" to every window for each description; stores nothing.
boost::asio::awaitable<void> forward_company_info(AppPtr app, FeedRx<depthwatch::CompanyInfoData> contract_info_rx,
                                                  ShutdownRx shutdown_rx);

// Emits "luld-update" for each band, tagged with `symbol`; announces itself through
// SharedState::luld_connected and "luld-connection-status" (true at the start when the setting is
// on, false at its own end).
boost::asio::awaitable<void> forward_luld_updates(AppPtr app, std::string symbol, StatePtr state,
                                                  FeedRx<depthwatch::LuldBands> luld_rx, ShutdownRx shutdown_rx);

// Emits "depth-status" to every window with each text, cleaned as a log line is (the depth-service
// key the feed was started with masked, control characters escaped, cut).
boost::asio::awaitable<void> forward_depth_status(AppPtr app, StatePtr state, FeedRx<std::string> status_rx,
                                                  ShutdownRx shutdown_rx);

}  // namespace varnel::app
