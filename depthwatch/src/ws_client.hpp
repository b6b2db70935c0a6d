#pragma once
// The depth service's WebSocket feed: one detached task per started feed that connects, subscribes
// the symbol, turns binary frames into records on the handle's channels, forwards depth changes,
// answers the service's pings and reconnects after every loss until the shutdown signal stops it.
// All Beast and TLS code lives in ws_client.cpp.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "depthwatch/src/feed.hpp"

namespace varnel::depthwatch {

// Every wait of the feed in one place; tests shrink them to milliseconds.
struct WsFeedTimings {
    using ms = std::chrono::milliseconds;
    ms reconnect_pause{5'000};  // after a lost connection or a failed subscription
    // A window without any frame from the service: the first sends a ping, a second in a row (a pong
    // counts as a frame) is a read error, so a half-open connection is noticed.
    ms read_window{60'000};
    ms connect_timeout{10'000};    // resolve and TCP connect
    ms handshake_timeout{10'000};  // TLS and WebSocket handshakes, each
    ms close_timeout{2'000};       // waiting for the answer to our Close
};

// The largest message accepted; a bigger one ends the connection (and a reconnect follows). The
// largest message the service sends is a full snapshot: 2 x 10,000 rows (the most a book keeps) of at
// most 82 bytes each in canonical form (a map with its five names, 64-bit integer and float forms,
// an exchange code of up to 15 bytes), 1,640,000 bytes and a head of under 100. 2 MiB holds that with
// room for longer exchange codes, and bounds what one message can cost (the decoder's memory follows
// the message's size).
inline constexpr std::size_t kWsReadMessageMax = 2u << 20;

struct WsFeedOptions {
    WsFeedTimings timings;
    // PEM certificates trusted besides the system's roots; only tests fill this.
    std::string extra_ca_pem;
    // Where the task runs; the current runtime's when empty.
    std::optional<boost::asio::any_io_executor> executor;
};

// Starts the feed and returns its handle at once. Called on the runtime (see WsFeedOptions::executor
// otherwise); without a runtime the handle's channels are already closed.
L2FeedHandle spawn_ws_feed(std::string url, std::string symbol, std::optional<std::string> api_key, bool luld,
                           bool l1_only, ShutdownRx shutdown_rx);
L2FeedHandle spawn_ws_feed(std::string url, std::string symbol, std::optional<std::string> api_key, bool luld,
                           bool l1_only, ShutdownRx shutdown_rx, WsFeedOptions options);

// The URL the feed connects to: the key percent-encoded as the query parameter api_key ("&" when the
// URL already holds a '?', else "?"); unchanged without a key.
std::string ws_connection_url(std::string_view url, const std::optional<std::string>& api_key);

}  // namespace varnel::depthwatch
