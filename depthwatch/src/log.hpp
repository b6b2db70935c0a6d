#pragma once
// The depth library's loggers, one per target ("depthwatch::ws_client", ...), found or made at use
// through the process's default log; and the one way service texts enter a log line.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "runtime/src/peer_text.hpp"

namespace varnel::depthwatch {

inline constexpr std::string_view kWsTarget = "depthwatch::ws_client";
inline constexpr std::string_view kQuicTarget = "depthwatch::quic_client";
inline constexpr std::string_view kTunnelTarget = "depthwatch::tunnel_client";

// The logger of one target; it writes through the default logger's sinks at its level.
std::shared_ptr<spdlog::logger> log_target(std::string_view target);

// A text from the service or a peer, fit for one log line (see runtime/src/peer_text.hpp).
using runtime::kLogTextMax;
using runtime::log_text;

// The trouble a feed shows while it waits `pause` to try again: "Reconnecting in 5s: " and the
// failure as the feed's log line shows it (already cut and escaped by log_text where it holds a
// peer's text); `secret` is masked once more, so no key can slip through.
std::string retry_trouble(std::chrono::milliseconds pause, std::string_view failure, std::string_view secret = {});

}  // namespace varnel::depthwatch
