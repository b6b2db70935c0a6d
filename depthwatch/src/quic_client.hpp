#pragma once
// The depth service's QUIC feed: one detached task per started feed that connects (TLS under
// "quorvane-l2"), authenticates on the control stream, subscribes the symbol, turns datagrams and
// unidirectional-stream frames into records on the handle's channels, forwards depth changes as
// set_depth lines and reconnects 3 s after every loss until the shutdown signal stops it.
//
// Threads: the feed task runs on the runtime's workers; its connection has its own driver (see
// quic/connection.hpp), so the transport keeps acknowledging and keeping alive while the feed waits
// for room in a full channel.
#include "depthwatch/src/feed.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace varnel::depthwatch {

inline constexpr const char* kQuicFeedAlpn = "quorvane-l2";
inline constexpr std::uint32_t kQuicFrameMax = 1'000'000;

// Every wait of the feed in one place; tests shrink them to milliseconds.
struct QuicFeedTimings {
    using ms = std::chrono::milliseconds;
    ms reconnect_pause{3'000};
    ms auth_reply_timeout{10'000};  // the authentication reply, which keep-alive would otherwise let wait forever
    // The longest a frame or datagram waits for something earlier (a frame on its way, a stream that
    // has not shown up): then that is given up. A frame whose bytes stop this long is given up too.
    ms frame_stall_timeout{10'000};
    ms idle_timeout{30'000};        // the transport's; keep-alive runs at a third of it
};

struct QuicFeedOptions {
    QuicFeedTimings timings;
    // PEM certificates trusted besides the system's roots; only tests fill this.
    std::string extra_ca_pem;
    // Where the task runs; the current runtime's when empty.
    std::optional<boost::asio::any_io_executor> executor;
    // Tests only: told of every stream frame handed on, with its stream id and the number of datagrams
    // that had reached the transport before that stream.
    std::function<void(std::int64_t stream, std::uint64_t opened_after)> on_frame;
    // Datagrams that wait behind an earlier stream's frame are kept up to this many bytes (the oldest
    // dropped first, with a warning): a busy symbol's for the whole stall limit.
    std::size_t waiting_datagram_bytes = 16u << 20;
};

namespace quic_client {

// Starts the feed and returns its handle at once. Called on the runtime (or with options.executor);
// without one the handle's channels are already closed.
L2FeedHandle spawn_quic_feed(std::string url, std::string symbol, std::optional<std::string> api_key, bool luld,
                             bool l1_only, ShutdownRx shutdown_rx);
L2FeedHandle spawn_quic_feed(std::string url, std::string symbol, std::optional<std::string> api_key, bool luld,
                             bool l1_only, ShutdownRx shutdown_rx, QuicFeedOptions options);

// Logs the gap warning when `seq` skips numbers after `last_seq`, and updates `last_seq`.
void check_seq_gap(std::uint64_t seq, std::uint64_t& last_seq);

}  // namespace quic_client

}  // namespace varnel::depthwatch
