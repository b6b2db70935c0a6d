#pragma once
// The fake depth service's QUIC half: a server on 127.0.0.1 (UDP port from the OS) speaking our QUIC
// transport in the server role, with the test CA's certificate. Per connection it reads the control
// stream's lines (the first is the authentication line), answers the authentication as configured,
// and pushes what the test asks for: datagrams, frames on unidirectional streams (exact, lying lengths,
// truncated, stalled, reset), and closes. It records lines, keys, connections and the peer's close.
//
// It runs on its own thread; every method may be called from the test thread. The wait_* helpers block
// up to `limit` and return false when the awaited thing did not happen (the test then fails).
#include "testing/src/test_ca.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/src/eventually.hpp"

namespace varnel::testing {

enum class QuicAuthReply {
    Ok,            // {"status":"ok"}
    OkFalse,       // {"ok":false}
    Okay,          // {"status":"okay"}
    Empty,         // an empty line
    Len4096,       // 4096 bytes holding "ok", then a line feed
    Len4097,       // 4097 bytes, no line feed
    InvalidUtf8,   // bytes that are not UTF-8, then a line feed
    FinNoNewline,  // "ok" text, then the end of the stream without a line feed
    Silence,       // nothing at all
    EchoKey,       // a refusal that quotes the key it was given: {"status":"error","message":"key <key> refused"}
};

// The tunnel mode's answer to a client stream's service request.
enum class TunnelReply {
    Connected,          // {"status":"connected"}, then relay to the echo backend
    Disconnected,       // {"status":"disconnected"}, then the end of the stream
    Refused,            // {"error":"unknown service"}, then the end of the stream
    ConnectedWithData,  // {"status":"connected"} and "hello" in the same write, then relay
};

// How a pushed unidirectional stream ends.
enum class UniEnd { Finish, Reset, Stall };

struct FakeQuicDepthOptions {
    std::vector<std::string> alpns{"quorvane-l2"};
    std::chrono::milliseconds idle_timeout{30'000};
    std::uint64_t max_streams = 100;  // streams of each kind the client may open
    QuicAuthReply auth = QuicAuthReply::Ok;
    std::optional<TlsIdentity> identity;  // default: the loopback certificate
    bool ipv6 = false;                    // listen on [::1] instead of 127.0.0.1
    // Tunnel mode: after the authentication every further client stream carries a service request
    // line, answered as set, then the stream is relayed to an in-process TCP echo backend.
    bool tunnel = false;
    TunnelReply tunnel_reply = TunnelReply::Connected;
    // Tunnel mode: relay to this TCP port on 127.0.0.1 (a fake TWS/Gateway) instead of the echo backend.
    std::optional<std::uint16_t> relay_port;
};

struct FakeQuicClose {
    bool by_peer = false;
    bool application = false;
    std::uint64_t code = 0;
    std::string reason;
};

class FakeQuicDepth {
public:
    explicit FakeQuicDepth(FakeQuicDepthOptions options = {});
    ~FakeQuicDepth();
    FakeQuicDepth(const FakeQuicDepth&) = delete;
    FakeQuicDepth& operator=(const FakeQuicDepth&) = delete;

    std::uint16_t port() const;
    // "quic://127.0.0.1:<port>" (or the bracketed IPv6 form).
    std::string url() const;

    void set_auth_reply(QuicAuthReply reply);
    // While on, every incoming packet is dropped (a dead service).
    void set_drop_all(bool drop);
    // Packets dropped so far (a client that has sent something while dropping is on).
    std::size_t dropped_packets() const;

    std::size_t connection_count() const;
    bool wait_connections(std::size_t n, std::chrono::milliseconds limit = kWaitLimit) const;
    // Control lines received on connection `conn` (0-based), the authentication line first.
    std::vector<std::string> lines(std::size_t conn) const;
    bool wait_lines(std::size_t conn, std::size_t n, std::chrono::milliseconds limit = kWaitLimit) const;
    // The api_key of every authentication line, in order.
    std::vector<std::string> keys() const;
    // The peer's close of a connection (or its loss), once it happened.
    std::optional<FakeQuicClose> close_of(std::size_t conn) const;
    bool wait_closed(std::size_t conn, std::chrono::milliseconds limit = kWaitLimit) const;

    void set_tunnel_reply(TunnelReply reply);
    // Tunnel mode: the service request lines received (all connections), and the bytes the echo
    // backend received, in total.
    std::vector<std::string> service_requests() const;
    std::size_t backend_bytes() const;
    bool wait_backend_bytes(std::size_t n, std::chrono::milliseconds limit = kWaitLimit) const;

    // Pushes on connection `conn`; they return once the data is queued for sending.
    bool send_datagram(std::size_t conn, const std::vector<std::uint8_t>& bytes);
    std::size_t send_datagrams(std::size_t conn, std::span<const std::vector<std::uint8_t>> all);
    bool send_uni(std::size_t conn, const std::vector<std::uint8_t>& bytes, UniEnd end = UniEnd::Finish);
    // Writes `rest` on the last stream that send_uni left stalled on connection `conn`, then ends it,
    // once every datagram pushed before has gone on the wire.
    bool finish_stalled(std::size_t conn, const std::vector<std::uint8_t>& rest);
    // Pushes `bytes` on a new stream and its end `gap` later, in a packet of its own, with every packet
    // of the client dropped from before the bytes until `gap` after the end: a client that lets the
    // stream go meanwhile has its request to stop sending lost, and acknowledges the end first.
    // It returns once the losses have settled on a clean link (the end acknowledged, the stream's room
    // given back), so that one push's recovery does not fall into the next one's drop window; false
    // when they have not within 10 s. The streams it opens ahead to see that room are the next pushes'
    // streams, in order.
    bool send_uni_end_alone(std::size_t conn, const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds gap);
    void close(std::size_t conn, std::uint64_t code, const std::string& reason);
    // Stops reading connection `conn`'s control stream: the client is asked to stop sending there.
    // With `await_reset`, returns once the client's reset has come back (it has taken the request);
    // false when it did not come.
    bool stop_reading_control(std::size_t conn, bool await_reset = true);
    // The same on the n-th tunnel stream accepted (0-based, all connections), awaiting the reset.
    bool stop_reading_tunnel(std::size_t n);

    // A frame: the 4-byte big-endian length of `payload`, then the payload.
    static std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& payload);
    // Just a length header (for lying lengths).
    static std::vector<std::uint8_t> frame_header(std::uint32_t length);

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace varnel::testing
