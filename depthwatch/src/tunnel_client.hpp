#pragma once
// The local QUIC tunnel: a TCP listener on 127.0.0.1 whose connections each ride their own stream of
// one shared, authenticated QUIC connection to the depth service, which connects them to a named
// service ("ibkr": a TWS/Gateway).
//
//   auto addr = co_await tunnel_client::start_tunnel(url, key, "ibkr", shutdown_rx);  // on the runtime
//   // point the TWS/Gateway client at *addr; store true in the signal (or drop its sender) to stop
//
// Tasks: one accept loop per tunnel, one session per accepted connection (its two relay directions run
// inside it), one holder of the control stream per authenticated connection. The slot's lock is the
// only place they meet. Only connections from sockets of our own user are served.
#include "depthwatch/src/feed.hpp"
#include "depthwatch/src/quic/connection.hpp"
#include "depthwatch/src/tunnel_endings.hpp"
#include "runtime/src/async_mutex.hpp"
#include "runtime/src/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

namespace varnel::depthwatch::tunnel_client {

inline constexpr const char* kTunnelAlpn = "quorvane-tunnel";
inline constexpr std::size_t kRelayBuffer = 8192;

// What the kernel says of the TCP socket at the client's end of an accepted connection.
struct PeerSocket {
    uid_t uid = 0;
    std::uint8_t state = 0;   // the TCP state (TCP_ESTABLISHED: established)
    std::uint64_t inode = 0;  // 0 when no open file holds the socket any more
};

// Finds the client's socket: `peer` is its address, `local` our end of the connection.
using PeerLookup = std::function<std::optional<PeerSocket>(const boost::asio::ip::tcp::endpoint& peer,
                                                            const boost::asio::ip::tcp::endpoint& local)>;

struct TunnelOptions {
    using ms = std::chrono::milliseconds;
    ms auth_reply_timeout{10'000};
    ms service_reply_timeout{30'000};
    ms idle_timeout{30'000};  // the transport's; keep-alive runs at a third of it
    ms accept_retry_first{100};
    ms accept_retry_max{1'000};
    // Where each local client's connection that the tunnel ended is kept with the reason, by the
    // client's socket address: "Tunnel to <service> failed: ..." when the session failed before the
    // relay (the depth service unreachable, the key or the service request refused), "Tunnel
    // connection lost: ..." when the service's side of a relay was lost. Written before the client's
    // side is closed or shut. None: nobody is told (the log still is).
    std::shared_ptr<TunnelEndings> endings;
    // Only tests fill these: an extra trusted CA, the uid whose sockets are served (default: ours),
    // and the lookup of a client's socket (default: kernel_peer_socket).
    std::string extra_ca_pem;
    std::optional<uid_t> expected_uid;
    PeerLookup peer_lookup;
};

// The tunnel's one QUIC connection, shared by its sessions; `shut_down` is set by the accept loop's
// shutdown so that a session arriving later does not open a connection nothing would close.
struct TunnelSlot {
    std::shared_ptr<quic::Connection> conn;
    bool shut_down = false;
};
using SharedTunnelConnection = std::shared_ptr<runtime::AsyncMutex<TunnelSlot>>;

boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint, std::string>> start_tunnel(
    const std::string& quic_url, const std::string& api_key, const std::string& service, ShutdownRx shutdown_rx);
boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint, std::string>> start_tunnel(
    const std::string& quic_url, const std::string& api_key, const std::string& service, ShutdownRx shutdown_rx,
    TunnelOptions options);

// The TCP socket at `peer` that is connected to `local` on this host, from the kernel's socket
// diagnostics, asked for the states of `states` (a mask of 1 << state; the tunnel asks for
// established sockets only); nullopt when there is none. The answer carries its own state, which the
// caller checks too.
std::optional<PeerSocket> kernel_peer_socket(const boost::asio::ip::tcp::endpoint& peer,
                                             const boost::asio::ip::tcp::endpoint& local, std::uint32_t states);

}  // namespace varnel::depthwatch::tunnel_client
