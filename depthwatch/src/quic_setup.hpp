#pragma once
// The QUIC steps the depth feed and the local tunnel share: the service URL to a connect target, the
// client TLS settings under one ALPN id, the connection start, authentication on the control stream,
// whole writes, the one-byte-at-a-time line reader and the close. Each runs inside its caller's task
// and fails with one message text; `stopped` marks an end by the caller's own stop test (its shutdown
// signal) rather than a failure.
//
//   auto target = co_await quic_client::resolve_quic_url("quic://svc.example:4433");
//   auto conn = quic_client::start_quic_connection(ex, *target, quic_client::quic_client_config("quorvane-l2"));
//   co_await conn->handshake({});
//   auto control = co_await quic_client::authenticate_control_stream(*conn, key, "QUIC auth failed: ", reply_wait);
//   co_await quic_client::quic_write_all(*control, line, {});
//   quic_client::close_quic_connection(*conn, 0);
#include "depthwatch/src/quic/connection.hpp"
#include "runtime/src/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::depthwatch {

struct QuicSetupError {
    std::string message;
    bool stopped = false;  // the caller's stop test ended the wait: not a failure of the service
};

template <class T>
using QuicSetupResult = Result<T, QuicSetupError>;

struct QuicTarget {
    boost::asio::ip::udp::endpoint address;
    std::string server_name;  // the host as written, or the literal address's text (IPv6 without brackets)
};

inline constexpr std::size_t kReplyLineMax = 4096;

namespace quic_client {

// "quic://host:port" to a target. Literal addresses are used as they are; names are resolved
// asynchronously and the first answer is taken.
boost::asio::awaitable<QuicSetupResult<QuicTarget>> resolve_quic_url(std::string_view url);

// TLS 1.3 with exactly `alpn_id`, verification of the server name against the system's trust roots
// (plus `extra_ca_pem`, which only tests fill).
quic::ClientTls quic_client_config(std::string_view alpn_id, const QuicTarget& target, std::string extra_ca_pem = {});

// A client endpoint and connection to the target (the handshake is then awaited with handshake()).
QuicSetupResult<quic::Connection> start_quic_connection(const boost::asio::any_io_executor& ex,
                                                        const QuicTarget& target, const quic::ClientTls& tls,
                                                        const quic::TransportOptions& transport = {});

// Opens the control stream, writes the authentication line (an empty key when none is given), reads
// the reply line within `reply_wait` and checks it. A refused reply gives `refusal_prefix` followed by
// the reply line (escaped, cut, the key masked).
boost::asio::awaitable<QuicSetupResult<quic::Stream>> authenticate_control_stream(
    quic::Connection& conn, const std::optional<std::string>& api_key, std::string_view refusal_prefix,
    quic::Wait reply_wait);

boost::asio::awaitable<QuicSetupResult<void>> quic_write_all(quic::Stream& send, std::string_view bytes,
                                                             quic::Wait wait = {});

// Closes at once with `code` and the reason "shutdown".
void close_quic_connection(quic::Connection& conn, std::uint64_t code);

std::string response_too_large_error();

}  // namespace quic_client

namespace tunnel_client {

// One reply line (without its line feed; a carriage return before it stays), read one byte per read
// so nothing after the line feed is consumed. At most 4096 bytes; UTF-8.
boost::asio::awaitable<QuicSetupResult<std::string>> read_line(quic::Stream& recv, quic::Wait wait = {});

}  // namespace tunnel_client

}  // namespace varnel::depthwatch
