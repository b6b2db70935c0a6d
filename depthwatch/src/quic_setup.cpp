#include "depthwatch/src/quic_setup.hpp"

#include "depthwatch/src/control.hpp"
#include "depthwatch/src/log.hpp"
#include "depthwatch/src/message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netdb.h>

namespace varnel::depthwatch {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Errors made here are never marked as stopped.
QuicSetupError fail(std::string msg) { return QuicSetupError{std::move(msg), false}; }

QuicSetupError from(const quic::QuicError& e) {
    // Only the transport's Stopped kind becomes `stopped`, so callers can tell their own shutdown
    // from a failure of the service.
    return QuicSetupError{e.message, e.kind == quic::ErrorKind::Stopped};
}

// A port as the number parser reads it: decimal digits with an optional leading '+', 0..65535.
Result<std::uint16_t, std::string> parse_port(std::string_view text) {
    // The '+' is stripped before the checks: "" gives the empty-string message, "+" gives the
    // invalid-digit one, and "+443" gives 443.
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (text.empty()) return Err{std::string("cannot parse integer from empty string")};
    if (digits.empty()) return Err{std::string("invalid digit found in string")};
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return Err{std::string("invalid digit found in string")};
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value never exceeds 65535*10+9 and cannot overflow:
        // "65536" fails on its last digit.
        if (value > 65535) return Err{std::string("number too large to fit in target type")};
    }
    return static_cast<std::uint16_t>(value);
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "192.0.2.7:4433" or "[2001:db8::1]:4433".
std::optional<QuicTarget> literal_socket_address(std::string_view authority) {
    boost::system::error_code ec;
    if (!authority.empty() && authority.front() == '[') {
        // The host lies between '[' and "]:", and the port is everything after that pair.
        auto close = authority.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        std::string host(authority.substr(1, close - 1));
        std::string_view port = authority.substr(close + 2);
        auto addr = asio::ip::make_address_v6(host, ec);
        if (ec || !all_digits(port)) return std::nullopt;
        auto p = parse_port(port);
        if (!p) return std::nullopt;
        // The server name is the address text without brackets.
        return QuicTarget{udp::endpoint(addr, *p), addr.to_string()};
    }
    // The last colon splits the host from the port. An unbracketed IPv6 text then fails
    // make_address_v4 and is not taken as a literal.
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(authority.substr(0, colon));
    std::string_view port = authority.substr(colon + 1);
    auto addr = asio::ip::make_address_v4(host, ec);
    if (ec || !all_digits(port)) return std::nullopt;
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    return QuicTarget{udp::endpoint(addr, *p), addr.to_string()};
}

}  // namespace

namespace quic_client {

asio::awaitable<QuicSetupResult<QuicTarget>> resolve_quic_url(std::string_view url) {
    constexpr std::string_view kScheme = "quic://";
    if (url.substr(0, kScheme.size()) != kScheme) co_return Err{fail("QUIC URL must start with quic://")};
    std::string_view authority = url.substr(kScheme.size());
    // A literal address skips DNS entirely.
    if (auto literal = literal_socket_address(authority)) co_return std::move(*literal);
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos)
        co_return Err{fail("QUIC URL must include port: " + std::string(authority))};
    std::string host(authority.substr(0, colon));
    std::string port_text(authority.substr(colon + 1));
    auto port = parse_port(port_text);
    // Port errors quote the port text and the parser's message, e.g. "Invalid port '70000': number
    // too large to fit in target type".
    if (!port) co_return Err{fail("Invalid port '" + port_text + "': " + port.error())};

    // The system resolver refuses an empty name; Asio would turn it into "any local address" instead.
    if (host.empty()) co_return Err{fail("DNS resolution failed for '': " + std::string(gai_strerror(EAI_NONAME)))};
    // The resolver runs on the calling coroutine's executor.
    udp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(*port),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err{fail("DNS resolution failed for '" + host + "': " + ec.message())};
    if (results.empty()) co_return Err{fail("No addresses found for '" + host + "'")};
    // Only the first address, in the resolver's order.
    udp::endpoint first = results.begin()->endpoint();
    // The port is set from the parsed value on the first endpoint.
    first.port(*port);
    // For names, the TLS server name is the host exactly as written in the URL.
    co_return QuicTarget{first, host};
}

quic::ClientTls quic_client_config(std::string_view alpn_id, const QuicTarget& target, std::string extra_ca_pem) {
    return quic::ClientTls{std::string(alpn_id), target.server_name, std::move(extra_ca_pem)};
}

QuicSetupResult<quic::Connection> start_quic_connection(const asio::any_io_executor& ex, const QuicTarget& target,
                                                        const quic::ClientTls& tls,
                                                        const quic::TransportOptions& transport) {
    auto c = quic::connect(ex, target.address, tls, transport);
    if (!c) return Err{from(c.error())};
    return std::move(c.value());
}

asio::awaitable<QuicSetupResult<quic::Stream>> authenticate_control_stream(quic::Connection& conn,
                                                                          const std::optional<std::string>& api_key,
                                                                          std::string_view refusal_prefix,
                                                                          quic::Wait reply_wait) {
    // Opening the stream and writing the line have no deadline but honour the caller's stop test.
    // Only the reply read is bounded by `reply_wait`.
    auto opened = co_await conn.open_bidi(quic::Wait{std::nullopt, reply_wait.stop});
    if (!opened) co_return Err{from(opened.error())};
    quic::Stream control = std::move(opened.value());
    // Without a key, an empty key is sent.
    const std::string key = api_key.value_or("");
    const std::string line = control_message(ControlKind::Auth, ControlTransport::Quic, ControlValues{{}, 0, key});
    auto w = co_await quic_write_all(control, line, quic::Wait{std::nullopt, reply_wait.stop});
    if (!w) co_return Err{std::move(w).error()};
    auto reply = co_await tunnel_client::read_line(control, reply_wait);
    if (!reply) co_return Err{std::move(reply).error()};
    // The key is passed so that log_text can mask it in the refusal text.
    if (!auth_reply_accepted(*reply)) co_return Err{fail(std::string(refusal_prefix) + log_text(*reply, key))};
    co_return std::move(control);
}

asio::awaitable<QuicSetupResult<void>> quic_write_all(quic::Stream& send, std::string_view bytes, quic::Wait wait) {
    // The text is reinterpreted as bytes without copying.
    auto r = co_await send.write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        std::move(wait));
    if (!r) co_return Err{from(r.error())};
    co_return QuicSetupResult<void>{};
}

// The reason text is always "shutdown".
void close_quic_connection(quic::Connection& conn, std::uint64_t code) { conn.close(code, "shutdown"); }

std::string response_too_large_error() { return "Response too large"; }

}  // namespace quic_client

namespace tunnel_client {

asio::awaitable<QuicSetupResult<std::string>> read_line(quic::Stream& recv, quic::Wait wait) {
    std::string buf;
    buf.reserve(256);
    for (;;) {
        std::uint8_t byte = 0;
        // One byte per read, so bytes after the line feed stay in the stream for later readers.
        auto r = co_await recv.read_exact(std::span<std::uint8_t>(&byte, 1), wait);
        if (!r) {
            // A stop keeps the transport's message unprefixed and is marked stopped. Other errors
            // are prefixed with "read_line failed: ".
            if (r.error().kind == quic::ErrorKind::Stopped) co_return Err{QuicSetupError{r.error().message, true}};
            co_return Err{fail("read_line failed: " + r.error().message)};
        }
        if (byte == '\n') break;
        buf.push_back(static_cast<char>(byte));
        // Checked after appending, so 4096 bytes pass and the 4097th byte before a line feed
        // fails.
        if (buf.size() > kReplyLineMax) co_return Err{fail(quic_client::response_too_large_error())};
    }
    // UTF-8 validity is checked only once the whole line is read.
    if (!is_utf8(buf)) co_return Err{fail("invalid utf-8 in reply line")};
    co_return buf;
}

}  // namespace tunnel_client

}  // namespace varnel::depthwatch
