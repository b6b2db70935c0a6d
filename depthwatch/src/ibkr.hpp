#pragma once
// The direct TWS/Gateway connection of the depth feed (log target "depthwatch::ibkr").
//
//   auto client = co_await connect_ibkr(config);   // IbkrClient, shared by the feed's tasks
//
// Tries client ids base, base+1, ... (ten in all) while TWS/Gateway refuses the id (error 326) or
// closes the connection during set-up, with no pause between attempts. Every attempt has one time
// limit for connect plus set-up; an attempt that runs out of time is not retried. Runs on the calling
// coroutine; the blocking connect itself runs on the runtime's blocking pool.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "depthwatch/src/config.hpp"
#include "depthwatch/src/tunnel_endings.hpp"
#include "twsapi/src/client.hpp"

namespace varnel::depthwatch {

// One connected client shared by every holder; the connection closes when the last one lets go.
using IbkrClient = std::shared_ptr<twsapi::Client>;

inline constexpr int kIbkrConnectAttempts = 10;
inline constexpr std::chrono::milliseconds kIbkrConnectTimeout{5000};

// `config` is read before the first suspension only. A failure is the client's error unchanged, but
// for its text when `tunnel` holds the tunnel's reason for ending the last attempt's connection: the
// text is then that reason.
boost::asio::awaitable<twsapi::TwsResult<IbkrClient>> connect_ibkr(
    const DepthClientConfig& config, std::chrono::milliseconds timeout = kIbkrConnectTimeout,
    std::shared_ptr<TunnelEndings> tunnel = nullptr);

// Whether a failed attempt is worth the next client id.
bool ibkr_connect_retryable(const twsapi::TwsError& e) noexcept;

}  // namespace varnel::depthwatch
