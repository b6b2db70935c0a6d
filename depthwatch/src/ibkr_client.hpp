#pragma once
// The direct IBKR feed's host default and the watcher that lets go of the shared connection when the
// feed stops (log target "depthwatch::ibkr_client").
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "depthwatch/src/config.hpp"
#include "depthwatch/src/ibkr.hpp"
#include "depthwatch/src/feed.hpp"
#include "depthwatch/src/tunnel_endings.hpp"

namespace varnel::depthwatch {

// The configured IBKR host unchanged (an empty text stays empty), else "127.0.0.1".
std::string_view ibkr_host(const DepthClientConfig& config) noexcept;

// Holds `client` until the shutdown signal turns true or its senders are gone (a change to false
// keeps waiting; a change made before the first wait counts), then stores false into `connected`,
// drops its reference to the client and logs the release. Dropped unfinished (runtime shutdown), it
// only releases its reference.
boost::asio::awaitable<void> watch_ibkr_release(std::string symbol, ShutdownRx shutdown_rx,
                                                std::shared_ptr<std::atomic<bool>> connected, IbkrClient client);

// Tells `trouble` when the direct connection ends other than by its release (TWS/Gateway or the
// tunnel closed it, or it broke), an end that came before this call included: the reason `tunnel`
// keeps for this connection's own socket when the tunnel ended it, else "Connection to TWS/Gateway
// lost: " and the client's reason. Only this connection raises the trouble and nothing here clears
// it: the connection is not made again. Starts a detached task on the current runtime that holds no
// reference to the client, so it never keeps the connection open itself; the task ends with the
// connection. A null client is ignored.
void report_ibkr_connection_loss(const IbkrClient& client, TroubleTx trouble,
                                 std::shared_ptr<TunnelEndings> tunnel = nullptr);

}  // namespace varnel::depthwatch
