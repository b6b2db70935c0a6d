#pragma once
// Our QUIC transport: one connection (client or server role) over UDP, with TLS 1.3 under one ALPN id,
// bidirectional and unidirectional streams and datagrams. The only code that includes the QUIC and TLS
// libraries lives beside this header; callers see only these classes.
//
//   auto conn = co_await quic::connect(target_address, {.alpn = "quorvane-l2", .server_name = name});
//   if (!conn) ...conn.error().message...                    // socket or connect error
//   auto hs = co_await conn->handshake({});                   // Wait: deadline and stop test, both optional
//   auto control = co_await conn->open_bidi({});
//   co_await control->write_all(bytes, {});  co_await control->read_exact(one_byte, {});
//   if (auto dg = conn->try_recv_datagram()) ...;  if (auto s = conn->try_accept_uni()) ...;
//   conn->close(0, "shutdown");                               // dropping the handle closes with 0 too
//
// Threads: each connection has one driver on its own strand (UDP receive, packet processing, the write
// loop, the expiry timer followed by a write), so ACKs, keep-alive and flow control go on while its
// owner waits elsewhere. The methods may be called from any thread or task; the library's state sits
// behind one mutex. Waiting methods take a Wait: they end on their event, at the deadline (TimedOut),
// or when `stop` returns true at a wake-up (Stopped). Anything that wants such a wake-up (the owner's
// shutdown signal, for example) calls wake().
//
// Batching: the driver reads every packet waiting (several per system call, GRO runs split back into
// packets), answers them with one write turn, and sends its packets in runs of one size per system
// call (GSO) within the library's pacing. Owners are woken once per driver turn, not per frame.
//
// Incoming data: datagrams queue up to TransportOptions::datagram_queue_bytes, the oldest dropped first
// (counted). Stream credit is returned only as bytes are read, and a released stream returns its
// unread bytes. An incoming unidirectional stream lets the peer open one more exactly once, when its
// owner releases it, however its end goes; so the streams an owner holds unreleased are bounded by
// max_incoming_streams. Arrival order between the two kinds is kept: datagrams are numbered as they
// arrive, and each incoming stream knows how many had arrived before it was first seen.
#include "runtime/src/result.hpp"
#include "runtime/src/watch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varnel::depthwatch::quic {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct TransportOptions {
    // Sent as max_idle_timeout. A peer that sends nothing for the smaller of ours and its own (never
    // less than three probe time-outs), counted from its last packet, ends the connection silently
    // with "connection lost: timed out".
    std::chrono::milliseconds idle_timeout{30'000};
    // Keep-alive PINGs at this fraction of the negotiated idle time-out (0: none).
    unsigned keep_alive_divisor = 3;
    std::uint64_t max_incoming_streams = 100;  // of each kind
    std::size_t datagram_queue_bytes = 1'250'000;
    std::uint64_t max_datagram_frame_size = 65535;  // 0 forbids datagrams
    std::size_t stream_send_buffer = 256 * 1024;     // unacknowledged bytes per stream before writes wait
    std::uint64_t stream_window = 2 * 1024 * 1024;   // per incoming stream
    std::uint64_t connection_window = 16 * 1024 * 1024;
    // Masked as *** where the peer's own text (its close reason) enters an error message: a hostile
    // peer may echo back the secret it was given (the depth service's API key).
    std::string peer_text_secret;
};

struct ClientTls {
    std::string alpn;         // the one protocol id offered
    std::string server_name;  // checked against the certificate; sent as SNI unless an IP literal
    std::string extra_ca_pem; // tests only: one more trust root beside the system's
};

struct ServerTls {
    std::vector<std::string> alpns;  // accepted ids; a client offering none of them fails the handshake
    std::string cert_pem;
    std::string key_pem;
};

enum class ErrorKind {
    Connection,  // the connection is gone (closed, lost, timed out, handshake failed)
    Reset,       // the peer reset the stream
    Finished,    // the stream ended before the bytes asked for
    TimedOut,    // the Wait's deadline passed
    Stopped,     // the Wait's stop test returned true
    Local,       // refused here (bad argument, stream released, socket error)
};

struct QuicError {
    ErrorKind kind = ErrorKind::Local;
    std::string message;
};

template <class T>
using QuicResult = Result<T, QuicError>;

struct Wait {
    std::optional<Clock::time_point> deadline;
    std::function<bool()> stop;

    static Wait within(Clock::duration d, std::function<bool()> stop = {}) {
        return Wait{Clock::now() + d, std::move(stop)};
    }
};

// How a connection ended, for callers and the test service.
struct CloseInfo {
    bool by_peer = false;
    bool application = false;  // an application close (else a transport close or a local failure)
    std::uint64_t code = 0;
    std::string reason;  // as sent, for comparison; the error message holds it cleaned (log_text)
};

class Core;
struct StreamState;

class Stream {
public:
    Stream() = default;
    Stream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> st);
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();  // releases the stream (see release())

    bool valid() const noexcept { return st_ != nullptr; }
    std::int64_t id() const noexcept;
    // Incoming: the number of datagrams the connection had received when this stream was first seen,
    // so datagram number n (see Connection::try_recv_datagrams) came after it when n >= this.
    std::uint64_t datagrams_before() const noexcept;

    // Reads up to out.size() bytes (at least one), or fails (Finished at the end of the stream).
    asio::awaitable<QuicResult<std::size_t>> read_some(std::span<std::uint8_t> out, Wait wait);
    // Reads exactly out.size() bytes; a stream that ends first fails with Finished.
    asio::awaitable<QuicResult<void>> read_exact(std::span<std::uint8_t> out, Wait wait);
    // Non-blocking look at the receive side: the bytes waiting, and whether more can come (false once
    // the stream has finished or was reset or released, or the connection is gone).
    struct Received {
        std::size_t waiting = 0;
        bool more = true;
    };
    Received received() const;
    // Non-blocking: takes exactly out.size() bytes when that many wait (true), else nothing (false).
    bool try_read_exact(std::span<std::uint8_t> out);
    // Queues all bytes for sending, waiting while the stream's unacknowledged data is at its bound.
    // Once the peer has asked us to stop sending, the next write and any waiting one fail (Reset,
    // "stream stopped by peer"); after our own reset they fail with Local "stream reset locally".
    asio::awaitable<QuicResult<void>> write_all(std::span<const std::uint8_t> data, Wait wait);
    // Ends the send side after the queued bytes.
    QuicResult<void> finish();
    // Abandons the send side with an application code.
    void reset(std::uint64_t code);
    // Stops reading (the peer is told to stop sending) and returns the credit of every unread byte.
    // Also done by the destructor.
    void release();
    // Asks the peer to stop sending with an application code, keeping the stream and our own send
    // side: reads end with the peer's reset. The test service uses it to refuse a client's stream.
    void stop_reading(std::uint64_t code);

private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<StreamState> st_;
};

// A connection's owner handle. Dropping it closes the connection with code 0 if still open.
class Connection {
public:
    Connection() = default;
    explicit Connection(std::shared_ptr<Core> core);
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    bool valid() const noexcept { return core_ != nullptr; }
    const std::shared_ptr<Core>& core() const noexcept { return core_; }

    asio::awaitable<QuicResult<void>> handshake(Wait wait);
    bool handshake_done() const;

    // Opens a bidirectional stream, waiting for the peer's credit when none is left.
    asio::awaitable<QuicResult<Stream>> open_bidi(Wait wait);
    asio::awaitable<QuicResult<Stream>> open_uni(Wait wait);

    // Non-blocking: the next queued datagram / new incoming stream, if any.
    std::optional<std::vector<std::uint8_t>> try_recv_datagram();
    // Same, into `into`, whose old buffer the connection keeps for a later datagram: a reader that
    // keeps one buffer makes no allocation per datagram.
    bool try_recv_datagram(std::vector<std::uint8_t>& into);
    // Up to `max` queued datagrams, oldest first, into into[0], into[1], ... (grown to `max` when
    // smaller; the old buffers are kept as above) with one lock for all; returns how many. With
    // `first_number`, also the arrival number of into[0] (datagrams are numbered from 0 as they arrive,
    // dropped ones included; the rest follow on).
    std::size_t try_recv_datagrams(std::vector<std::vector<std::uint8_t>>& into, std::size_t max,
                                   std::uint64_t* first_number = nullptr);
    std::optional<Stream> try_accept_uni();
    std::optional<Stream> try_accept_bidi();
    asio::awaitable<QuicResult<Stream>> accept_bidi(Wait wait);
    asio::awaitable<QuicResult<std::vector<std::uint8_t>>> recv_datagram(Wait wait);

    // Queues a datagram for sending (false: the connection is gone or the peer takes none).
    bool send_datagram(std::span<const std::uint8_t> data);
    // Queues several with one wake-up of the driver; returns how many were taken (all or none).
    std::size_t send_datagrams(std::span<const std::span<const std::uint8_t>> all);

    // The connection's error once it has ended (closed, lost), else nullopt.
    std::optional<QuicError> error() const;
    std::optional<CloseInfo> close_info() const;
    std::uint64_t datagram_drops() const;
    // Datagrams queued by send_datagram(s) that have not gone on the wire yet (stream data waiting
    // beside them goes first).
    bool datagrams_unsent() const;
    // A latest-value signal that changes on every event of this connection (data, streams, credit,
    // close) and on wake(): waiters read it, test their condition, then wait for the next change.
    runtime::WatchReceiver<std::uint64_t> events() const;
    void wake();
    // wake() for another task to call; it keeps the connection's state (not the connection) alive.
    std::function<void()> waker() const;

    // Closes at once with an application error code and reason; the connection's streams fail after.
    void close(std::uint64_t code, std::string_view reason);

    asio::ip::udp::endpoint remote_endpoint() const;
    std::string alpn() const;

private:
    std::shared_ptr<Core> core_;
};

// Client: a UDP socket bound to the wildcard address of the target's family on port 0 and connected
// to the target, a new TLS session and connection. Fails with the system's or the library's text.
QuicResult<Connection> connect(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& target,
                               const ClientTls& tls, const TransportOptions& options = {});

// Server: one UDP socket on a local address; every new client becomes a server-role connection
// handed to `on_connection` on the endpoint's strand. Used by the test service.
class ServerEndpoint {
public:
    struct Options {
        ServerTls tls;
        TransportOptions transport;
        // Test switch: every incoming packet is dropped while it returns true.
        std::function<bool()> drop_incoming;
    };
    using OnConnection = std::function<void(Connection)>;

    static QuicResult<std::shared_ptr<ServerEndpoint>> start(const asio::any_io_executor& ex,
                                                            const asio::ip::udp::endpoint& local,
                                                            Options options, OnConnection on_connection);
    ~ServerEndpoint();
    asio::ip::udp::endpoint local_endpoint() const;
    void stop();

    struct Impl;
    explicit ServerEndpoint(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace varnel::depthwatch::quic
