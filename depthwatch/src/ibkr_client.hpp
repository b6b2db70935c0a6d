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

namespace varnel::depthwatch {

// The configured IBKR host unchanged (an empty text stays empty), else "127.0.0.1".
std::string_view ibkr_host(const DepthClientConfig& config) noexcept;

// Holds `client` until the shutdown signal turns true or its senders are gone (a change to false
// keeps waiting; a change made before the first wait counts), then stores false into `connected`,
// drops its reference to the client and logs the release. Dropped unfinished (runtime shutdown), it
// only releases its reference.
boost::asio::awaitable<void> watch_ibkr_release(std::string symbol, ShutdownRx shutdown_rx,
                                                std::shared_ptr<std::atomic<bool>> connected, IbkrClient client);

}  // namespace varnel::depthwatch
