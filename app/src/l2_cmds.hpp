#pragma once
// Market-data commands: Level-1 and Level-2 feeds for a symbol, depth rows and depth on/off, and the
// start and stop of a feed's forwarding tasks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/src/command.hpp"
#include "app/src/l2_tasks.hpp"
#include "depthwatch/src/config.hpp"
#include "depthwatch/src/ibkr_feed.hpp"
#include "depthwatch/src/tunnel_endings.hpp"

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

// ---- the market-data source start ----

// The outside clients a feed start reaches. Tests install their own so that the feed's channels are
// theirs; an empty member means the real client.
struct FeedSources {
    // The depth service's WebSocket or QUIC feed: URL, symbol, API key, LULD bands, Level-1 only and
    // the feed's stop signal; returns the feed's handle at once and cannot fail.
    using SpawnFeed = std::function<depthwatch::L2FeedHandle(std::string url, std::string symbol,
                                                             std::optional<std::string> api_key, bool luld,
                                                             bool level1_only, ShutdownRx shutdown_rx)>;
    // The local tunnel to the service named: its listener's address, or the failure's text. The tunnel
    // keeps in `endings` why it ended each local connection it ended (it could not reach the service,
    // the service could not reach its TWS/Gateway, or the relay lost the service).
    using StartTunnel = std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint, std::string>>(
        std::string quic_url, std::string api_key, std::string service, ShutdownRx shutdown_rx,
        std::shared_ptr<depthwatch::TunnelEndings> endings)>;
    // The direct TWS/Gateway feed of one symbol, or the connect's failure text (the tunnel's reason
    // when `tunnel` holds one for the last attempt).
    using StartIbkrFeed = std::function<boost::asio::awaitable<Result<depthwatch::IbkrFeedHandle, std::string>>(
        std::string symbol, depthwatch::DepthClientConfig config, ShutdownRx shutdown_rx, bool level1_only,
        std::shared_ptr<depthwatch::TunnelEndings> tunnel)>;
    // A further market-depth stream on an open direct client.
    using SubscribeDepth = std::function<boost::asio::awaitable<FeedRx<depthwatch::DepthEvent>>(
        depthwatch::IbkrClient client, std::string symbol, std::uint32_t rows)>;
    // The depth service's API key from the credential store; blocks, so it runs on the blocking pool.
    using LoadApiKey = std::function<std::optional<std::string>()>;

    SpawnFeed spawn_ws_feed;
    SpawnFeed spawn_quic_feed;
    StartTunnel start_tunnel;
    StartIbkrFeed start_ibkr_feed;
    SubscribeDepth subscribe_market_depth;
    LoadApiKey load_api_key;
};

// The real clients.
FeedSources default_feed_sources();
// Installs `sources` (empty members filled with the real clients) and returns the ones replaced.
FeedSources set_feed_sources(FeedSources sources);

// Trims and upper-cases `symbol`, raises SharedState::depth_rows to at least 10 and starts the feed:
// "Symbol cannot be empty" (nothing changed) or the result of start_l2_feed.
boost::asio::awaitable<Result<void, std::string>> start_l2_for_symbol(AppPtr app, StatePtr state, std::string symbol);

// Stops whatever feed runs and starts the Level-2 feed of `symbol` (already normalised) from the
// source the settings choose: the broker's subscriptions, the depth service over WebSocket or QUIC, or
// the local tunnel with the direct TWS/Gateway feed. Holds SharedState::l2_connect_lock throughout.
// A failed start leaves no feed running: its new stop signal is sent and dropped at once.
boost::asio::awaitable<Result<void, std::string>> start_l2_feed(AppPtr app, StatePtr state, std::string symbol);

// The Level-1 twin of start_l2_feed: no depth ladder, the service subscribed with the Level-1 flag.
boost::asio::awaitable<Result<void, std::string>> start_l1_feed(AppPtr app, StatePtr state, std::string symbol);

struct ForwarderOptions {
    std::chrono::steady_clock::duration tick = DEPTH_TICK;  // depth redraw and trade batch period
};

// Marks the feed connected, announces it ("l2-connection-status": connected, symbol, protocol, "l2")
// and starts the six forwarding tasks and the one that shows the feed's trouble (`trouble_rx`) on the
// current runtime, each handle in its SharedState slot (a handle still there is detached, not
// aborted). The LULD task watches a signal of its own, whose sender goes to
// SharedState::forwarders_shutdown_tx; the others watch copies of `shutdown_rx`.
// Runs on the runtime, normally under SharedState::l2_connect_lock; locks one part at a time.
boost::asio::awaitable<void> spawn_l2_forwarders(AppPtr app, StatePtr state, std::string symbol, std::string protocol,
                                                 ShutdownRx shutdown_rx, FeedRx<depthwatch::DepthEvent> depth_rx,
                                                 FeedRx<depthwatch::TradeUpdatePayload> trade_rx,
                                                 FeedRx<depthwatch::VolumeUpdate> volume_rx,
                                                 FeedRx<depthwatch::CompanyInfoData> contract_info_rx,
                                                 FeedRx<std::string> status_rx, FeedRx<depthwatch::LuldBands> luld_rx,
                                                 TroubleRx trouble_rx, ForwarderOptions options = {});

// The Level-1 twin of spawn_l2_forwarders: the same announcement with level "l1" and the same tasks
// without the depth forwarder (SharedState::depth_task is not touched).
boost::asio::awaitable<void> spawn_l1_forwarders(AppPtr app, StatePtr state, std::string symbol, std::string protocol,
                                                 ShutdownRx shutdown_rx, FeedRx<depthwatch::TradeUpdatePayload> trade_rx,
                                                 FeedRx<depthwatch::VolumeUpdate> volume_rx,
                                                 FeedRx<depthwatch::CompanyInfoData> contract_info_rx,
                                                 FeedRx<std::string> status_rx, FeedRx<depthwatch::LuldBands> luld_rx,
                                                 TroubleRx trouble_rx, ForwarderOptions options = {});

// Ends the running market-data feed, whatever its source: the broker drops its depth and
// time-and-sales subscriptions for the active symbol (when a broker session is connected), the
// depth-command sender and both shutdown senders are dropped after true was sent, the seven forwarding
// tasks are aborted and awaited, the direct TWS/Gateway client is let go, the feed flags are cleared
// and the volume figures zeroed. Leaves the symbol, the book and the statistics as they are. Cannot
// fail; a second stop only repeats the unsubscribe. The caller holds SharedState::l2_connect_lock.
boost::asio::awaitable<void> stop_l2_feed(StatePtr state);

}  // namespace varnel::app
