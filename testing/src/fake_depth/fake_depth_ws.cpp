// The fake's WebSocket transport on Beast, one io_context on its own thread.
#include "testing/src/fake_depth/fake_depth_ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <thread>

namespace varnel::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Completion token that returns the error code as a tuple element instead of throwing, so every
// step can turn a failure into a plain return value.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One context per identity; session picks the right or the wrong one for each connection.
std::unique_ptr<asio::ssl::context> server_context(const TlsIdentity& id) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(id.cert_pem));
    ctx->use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
    return ctx;
}

// One unmasked, final binary frame as a server writes it.
std::string binary_frame(std::string_view payload) {
    // First byte: FIN set with the binary opcode. No mask bit, since server frames are unmasked.
    // Length: under 126 in one byte, under 65536 as 126 plus 16 bits big-endian, else 127 plus 64
    // bits; e.g. 300 bytes gives 0x82, 126, 0x01, 0x2C, then the payload.
    std::string f;
    f.push_back('\x82');
    const std::size_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        f.push_back(static_cast<char>(126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    } else {
        f.push_back(static_cast<char>(127));
        for (int k = 7; k >= 0; --k) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * k)) & 0xff));
    }
    f.append(payload);
    return f;
}

// Shared so that read_loop's own reference keeps the stream alive after serve returns. text_signal
// is only a wake-up: read_loop cancels it on each client text, which ends an AwaitTexts wait
// early.
template <class Ws>
struct Session : std::enable_shared_from_this<Session<Ws>> {
    template <class... A>
    explicit Session(DepthRecorder& r, A&&... a) : rec(r), ws(std::forward<A>(a)...), text_signal(ws.get_executor()) {}
    DepthRecorder& rec;
    Ws ws;
    std::size_t conn = 0;
    asio::steady_timer text_signal;
    beast::flat_buffer buffer;

    // Each message goes into a fresh buffer. Only texts are recorded and binary messages are
    // dropped. The loop ends on the first error, and only websocket::error::closed (the client's
    // Close) counts as a close.
    asio::awaitable<void> read_loop() {
        auto self = this->shared_from_this();
        for (;;) {
            beast::flat_buffer b;
            auto [ec, n] = co_await ws.async_read(b, kTuple);
            (void)n;
            if (ec) {
                if (ec == websocket::error::closed) rec.add_close(conn);
                co_return;
            }
            if (ws.got_text()) {
                rec.add_text(conn, beast::buffers_to_string(b.cdata()));
                text_signal.cancel();
            }
        }
    }

    // Sets the message type on each write, because the stream's binary flag persists and Trickle
    // and Paced set it too.
    asio::awaitable<bool> write(std::string_view bytes, bool binary) {
        ws.binary(binary);
        auto [ec, n] = co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), kTuple);
        (void)n;
        co_return !ec;
    }

    // False when the connection is over.
    asio::awaitable<bool> step(const DepthStep& s) {
        switch (s.kind) {
            case DepthStep::Kind::Binary: co_return co_await write(s.data, true);
            case DepthStep::Kind::Text: co_return co_await write(s.data, false);
            case DepthStep::Kind::PingFrame: {
                // Control frame payloads are capped at 125 bytes, so a longer payload is cut to
                // fit.
                websocket::ping_data p(s.data.substr(0, 125).c_str());
                auto [ec] = co_await ws.async_ping(p, kTuple);
                co_return !ec;
            }
            // Waits for the close handshake, then ends the script whether or not it succeeded.
            case DepthStep::Kind::Close: {
                auto [ec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
                (void)ec;
                co_return false;
            }
            // Shuts down the raw TCP socket under the WebSocket (and TLS) layers, so the client
            // sees the connection vanish with no Close frame.
            case DepthStep::Kind::Drop: {
                beast::error_code ec;
                beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
                beast::get_lowest_layer(ws).socket().close(ec);
                co_return false;
            }
            case DepthStep::Kind::Wait: {
                asio::steady_timer t(ws.get_executor(), s.wait);
                (void)co_await t.async_wait(kTuple);
                co_return true;
            }
            // Sleeps in slices of at most 50 ms and re-checks the count after each wake, whether
            // the timer expired or read_loop cancelled it. It succeeds even when the bound runs
            // out, so the script carries on.
            case DepthStep::Kind::AwaitTexts: {
                const auto until = Clock::now() + s.wait;
                while (rec.texts_on(conn) < s.count && Clock::now() < until) {
                    text_signal.expires_at(std::min(until, Clock::now() + std::chrono::milliseconds(50)));
                    (void)co_await text_signal.async_wait(kTuple);
                }
                co_return true;
            }
            case DepthStep::Kind::Trickle: {
                ws.binary(true);
                // A count of 0 is treated as 1, and chunk is a ceiling division: 10 bytes in 3
                // pieces gives chunks of 4, 4 and 2, with the last flag on the third. Empty data
                // still runs once (at == 0), writing one empty final frame.
                const std::size_t pieces = std::max<std::size_t>(1, s.count);
                const std::size_t chunk = (s.data.size() + pieces - 1) / pieces;
                for (std::size_t at = 0; at < s.data.size() || at == 0; at += chunk) {
                    const std::size_t n = std::min(chunk, s.data.size() - at);
                    const bool last = at + n >= s.data.size();
                    auto [ec, w] = co_await ws.async_write_some(last, asio::buffer(s.data.data() + at, n), kTuple);
                    (void)w;
                    if (ec) co_return false;
                    if (last) break;
                    asio::steady_timer t(ws.get_executor(), s.wait);
                    (void)co_await t.async_wait(kTuple);
                }
                co_return true;
            }
            case DepthStep::Kind::Blast: {
                // Pre-encoded binary frames written straight under the WebSocket layer in large
                // pieces, so the fake is never what limits the rate.
                std::string round;
                // Rounds are appended into chunk and flushed to next_layer() once it reaches 256
                // KiB or at the last round. With 1 KiB of frames per round, 256 rounds go out in
                // one write. Writing below Beast skips its framing, so the frames must already be
                // complete.
                for (const auto& m : s.messages) round += binary_frame(m);
                std::string chunk;
                for (std::size_t r = 0; r < s.count; ++r) {
                    chunk += round;
                    if (chunk.size() < (256u << 10) && r + 1 < s.count) continue;
                    auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(chunk), kTuple);
                    (void)n;
                    if (ec) co_return false;
                    chunk.clear();
                }
                co_return true;
            }
            case DepthStep::Kind::Paced: {
                // An absolute schedule: a late write does not push the later ones back.
                ws.binary(true);
                asio::steady_timer t(ws.get_executor());
                const auto start = Clock::now();
                for (std::size_t i = 0; i < s.messages.size(); ++i) {
                    // Message i is due at start + i * period. After a late write, the next expiry
                    // is already past, so its wait completes at once and the schedule catches up.
                    t.expires_at(start + i * s.period);
                    (void)co_await t.async_wait(kTuple);
                    // The time is read from steady_clock just before the write and passed as
                    // nanoseconds since that clock's epoch.
                    if (s.on_sent)
                        s.on_sent(i, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         Clock::now().time_since_epoch()).count());
                    auto [ec, n] = co_await ws.async_write(asio::buffer(s.messages[i]), kTuple);
                    (void)n;
                    if (ec) co_return false;
                }
                co_return true;
            }
            // The message is `count` bytes of 'x'.
            case DepthStep::Kind::Oversize: {
                const std::string big(s.count, 'x');
                co_return co_await write(big, true);
            }
        }
        // Reached only if kind holds a value outside the enum.
        co_return true;
    }
};

}  // namespace

struct FakeDepthWs::Impl {
    explicit Impl(bool use_tls) : tls(use_tls), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        good_ctx = server_context(depth_service_identity());
        wrong_ctx = server_context(wrong_name_identity());
        port = acceptor.local_endpoint().port();
        asio::co_spawn(io, accept_loop(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    // The acceptor close is posted so that it runs on the io thread. stop() then ends run() even
    // with sessions still pending, and join waits for the thread to leave.
    ~Impl() {
        asio::post(io, [this] {
            beast::error_code ec;
            acceptor.close(ec);
        });
        io.stop();
        thread.join();
    }

    // Every accepted TCP connection counts as an attempt before its script is picked, including
    // those refused or left hanging. The loop ends on the first accept error, as when the acceptor
    // is closed.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(kTuple);
            if (ec) co_return;
            recorder.add_attempt();
            asio::co_spawn(io, session(std::move(sock)), asio::detached);
        }
    }

    // Holds the connection without answering until the client leaves.
    static asio::awaitable<void> hang(tcp::socket sock) {
        // Reads and discards until the client closes or errors, and never writes, so neither the
        // TLS nor the HTTP handshake is ever answered.
        char b[256];
        for (;;) {
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), kTuple);
            (void)n;
            if (ec) co_return;
        }
    }

    asio::awaitable<void> session(tcp::socket sock) {
        // One script is taken per TCP connection before any handshake, so a hung or failed
        // handshake still uses up a queued script.
        DepthScript sc = recorder.next_script();
        if (sc.mode == DepthScript::Mode::HangHandshake) {
            co_await hang(std::move(sock));
            co_return;
        }
        // On a plain endpoint a WrongCertificate script is served exactly like Serve.
        if (!tls) {
            auto s = std::make_shared<Session<websocket::stream<beast::tcp_stream>>>(recorder, std::move(sock));
            co_await serve(s, sc);
            co_return;
        }
        auto& ctx = sc.mode == DepthScript::Mode::WrongCertificate ? *wrong_ctx : *good_ctx;
        auto s = std::make_shared<Session<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>(recorder,
                                                                                                   std::move(sock), ctx);
        // When the TLS handshake fails (for example, the client rejects the wrong certificate),
        // the session ends with no connection record, only the attempt.
        auto [ec] = co_await s->ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
        if (ec) co_return;
        co_await serve(s, sc);
    }

    template <class S>
    asio::awaitable<void> serve(std::shared_ptr<S> s, const DepthScript& sc) {
        // The upgrade request is read through s->buffer, and any bytes read past it stay there for
        // the WebSocket stream.
        http::request<http::string_body> req;
        auto [rec, n] = co_await http::async_read(s->ws.next_layer(), s->buffer, req, kTuple);
        (void)n;
        if (rec) co_return;
        // A refusal is an HTTP 403 with a "forbidden" body, sent before open_connection, so
        // refused clients leave only an attempt.
        if (sc.mode == DepthScript::Mode::Refuse || !websocket::is_upgrade(req)) {
            http::response<http::string_body> res{http::status::forbidden, req.version()};
            res.set(http::field::content_type, "text/plain");
            res.body() = "forbidden";
            res.prepare_payload();
            (void)co_await http::async_write(s->ws.next_layer(), res, kTuple);
            co_return;
        }
        // Recorded before the WebSocket accept, so a connection whose accept then fails still has
        // a record.
        s->conn = recorder.open_connection(std::string(req.target()));
        // The idle timeout is turned off so that silent scripts are not dropped by the server. The
        // handshake limit is 10 s.
        websocket::stream_base::timeout to = websocket::stream_base::timeout::suggested(beast::role_type::server);
        to.idle_timeout = websocket::stream_base::none();
        to.handshake_timeout = std::chrono::seconds(10);  // a slow client on a busy machine still gets in
        s->ws.set_option(to);
        // Client messages over 64 MiB fail the read, which ends read_loop.
        s->ws.read_message_max(64u << 20);
        // The callback captures a raw pointer because it lives inside the session's own stream,
        // and a shared_ptr there would keep the session alive forever.
        S* raw = s.get();
        s->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) raw->rec.add_ping(raw->conn);
        });
        auto [aec] = co_await s->ws.async_accept(req, kTuple);
        if (aec) co_return;
        // Reading runs alongside the steps on the same io thread. Reading is also what lets Beast
        // answer the client's pings and Close frames, so without it they go unanswered.
        if (sc.read_client) asio::co_spawn(io, s->read_loop(), asio::detached);
        // The first step that reports the connection over ends serve. Otherwise, in Serve mode,
        // read_loop's reference keeps the connection open until the client leaves.
        for (const auto& st : sc.steps)
            if (!co_await s->step(st)) co_return;
        if (!sc.read_client) {
            // Silent and deaf: hold the connection until the client gives up on it.
            asio::steady_timer forever(io, Clock::time_point::max());
            (void)co_await forever.async_wait(kTuple);
        }
    }

    bool tls;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::unique_ptr<asio::ssl::context> good_ctx;
    std::unique_ptr<asio::ssl::context> wrong_ctx;
    std::uint16_t port = 0;
    DepthRecorder recorder;
    std::thread thread;
};

// The Impl starts listening and runs its thread as soon as the object is built.
FakeDepthWs::FakeDepthWs(bool tls) : impl_(std::make_unique<Impl>(tls)) {}
FakeDepthWs::~FakeDepthWs() = default;
std::uint16_t FakeDepthWs::port() const { return impl_->port; }
std::string FakeDepthWs::url(std::string_view path) const {
    return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}
DepthRecorder& FakeDepthWs::recorder() { return impl_->recorder; }

}  // namespace varnel::testing
