// The WebSocket feed on Boost.Beast. The task owns one connection at a time. A single read is kept
// pending on it (a Beast read is never cancelled mid-frame); its completion, a change of the shutdown
// signal and a depth command each ring one bell. The main loop wakes on the bell and looks at its
// sources in a fixed order (shutdown, command, frame) with non-blocking checks, so nothing that
// arrived is ever lost to a race between waits.
#include "depthwatch/src/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>
#include <variant>

#include "depthwatch/src/control.hpp"
#include "depthwatch/src/dispatch.hpp"
#include "depthwatch/src/log.hpp"
#include "depthwatch/src/message.hpp"
#include "runtime/src/runtime.hpp"
#include "runtime/src/ws_read_ahead.hpp"

namespace varnel::depthwatch {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using WsPlain = websocket::stream<runtime::ReadAheadStream<beast::tcp_stream>>;
using WsTls = websocket::stream<runtime::ReadAheadStream<beast::ssl_stream<beast::tcp_stream>>>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kYieldsBeforeWait = 2;
// Depth rows handed to their channel at a time when frames are taken from the buffer.
constexpr std::size_t kRowBatch = 64;

std::shared_ptr<spdlog::logger> logger() { return log_target(kWsTarget); }

struct WsUrl {
    bool tls = false;
    std::string host;  // without IPv6 brackets
    std::string port;
    std::string target;
};

std::optional<WsUrl> parse_url(std::string_view url, std::string& error) {
    WsUrl u;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        u.tls = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        error = "URL scheme not supported (ws:// or wss://)";
        return std::nullopt;
    }
    const auto auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view target = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (authority.find('@') != std::string_view::npos) {
        error = "credentials in the URL are not supported";
        return std::nullopt;
    }
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            error = "invalid URL host";
            return std::nullopt;
        }
        u.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "invalid URL host";
                return std::nullopt;
            }
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        u.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (u.host.empty()) {
        error = "URL without a host";
        return std::nullopt;
    }
    for (char c : u.host) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || static_cast<unsigned char>(c) >= 0x7f) {
            error = "invalid URL host";
            return std::nullopt;
        }
    }
    if (port.empty()) {
        u.port = u.tls ? "443" : "80";
    } else {
        unsigned n = 0;
        for (char c : port) {
            if (c < '0' || c > '9' || n > 65535) {
                n = 0;
                break;
            }
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (n == 0 || n > 65535) {
            error = "invalid URL port";
            return std::nullopt;
        }
        u.port = std::to_string(n);
    }
    u.target = target.empty() ? "/" : target.front() == '?' ? "/" + std::string(target) : std::string(target);
    for (char c : u.target) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
            error = "invalid URL path";
            return std::nullopt;
        }
    }
    return u;
}

bool is_loopback_name(const std::string& host) {
    if (host == "localhost") return true;
    error_code ec;
    const auto a = asio::ip::make_address(host, ec);
    return !ec && a.is_loopback();
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

// One wake-up for the main loop, rung by every source. Used on the task's strand only.
class Bell {
public:
    explicit Bell(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
    void ring() {
        rung_ = true;
        timer_.cancel();
    }
    // Returns once rung (since the last wait) or at the deadline.
    asio::awaitable<void> wait_until(Clock::time_point deadline) {
        if (!rung_) {
            timer_.expires_at(deadline);
            (void)co_await timer_.async_wait(kTuple);
        }
        rung_ = false;
    }

private:
    asio::steady_timer timer_;
    bool rung_ = false;
};

// What the helpers and the main loop share; everything on the task's strand.
struct Shared {
    explicit Shared(const asio::any_io_executor& ex, FeedReceiver<DepthCommand> rx)
        : bell(ex), cmd_room(ex), cmd_rx(std::move(rx)) {}
    Bell bell;
    Bell cmd_room;  // rung when the main loop has taken the waiting command
    FeedReceiver<DepthCommand> cmd_rx;
    std::optional<DepthCommand> cmd;  // one command taken from the channel, waiting for the loop
    bool cmd_closed = false;
    // Stop the helpers; here so that they outlive every helper that is bound to them.
    asio::cancellation_signal stop_watch;
    asio::cancellation_signal stop_pump;
};

// Watches a copy of the shutdown signal (it has its own seen-version) and rings on every change.
asio::awaitable<void> watch_shutdown(std::shared_ptr<Shared> s, ShutdownRx rx) {
    for (;;) {
        const bool more = co_await rx.changed();
        s->bell.ring();
        if (!more) co_return;
    }
}

// The completion of a helper spawned with one of Shared's cancellation signals. Asio keeps using that
// signal after the helper's body has ended (and released its own hold on Shared) until it hands over
// the completion, so the completion holds Shared: the signal is never freed under a running helper.
auto keep_alive(std::shared_ptr<Shared> s) {
    return [s = std::move(s)](std::exception_ptr) {};
}

// Moves commands one at a time into the shared slot.
asio::awaitable<void> pump_commands(std::shared_ptr<Shared> s) {
    for (;;) {
        auto item = co_await s->cmd_rx.recv();
        if (!item) {
            s->cmd_closed = true;
            s->bell.ring();
            co_return;
        }
        s->cmd = *item;
        s->bell.ring();
        while (s->cmd) co_await s->cmd_room.wait_until(Clock::time_point::max());
    }
}

// One WebSocket connection. Handlers hold it by shared pointer, so it outlives every operation.
struct Conn : std::enable_shared_from_this<Conn> {
    Conn(const asio::any_io_executor& ex, std::shared_ptr<asio::ssl::context> tls_ctx, bool tls)
        : tls_ctx(std::move(tls_ctx)), resolver(ex) {
        if (tls) wss = std::make_unique<WsTls>(ex, *this->tls_ctx);
        else ws = std::make_unique<WsPlain>(ex);
    }

    template <class F>
    decltype(auto) visit(F&& f) {
        if (wss) return f(*wss);
        return f(*ws);
    }
    beast::tcp_stream& tcp_layer() {
        return visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); });
    }

    // Ends every pending operation; the connection is unusable afterwards.
    void abort() {
        resolver.cancel();
        error_code ec;
        tcp_layer().socket().close(ec);
    }

    std::shared_ptr<asio::ssl::context> tls_ctx;  // outlives the TLS stream
    tcp::resolver resolver;
    std::unique_ptr<WsPlain> ws;
    std::unique_ptr<WsTls> wss;
    beast::flat_buffer buffer;

    // Connect outcome.
    bool connect_done = false;
    std::string connect_error;  // empty on success

    // The pending read.
    bool reading = false;
    bool read_done = false;
    error_code read_ec;
    Clock::time_point last_heard = Clock::now();  // any frame, control frames included
    bool ping_sent = false;
    Clock::time_point ping_at;
};

// Stream-type specific steps, each instantiated for the plain and the TLS stream.
template <class S>
asio::awaitable<error_code> ws_handshake(S& w, websocket::response_type& res, const std::string& host, const std::string& target,
                                         WsFeedTimings t) {
    websocket::stream_base::timeout to;
    to.handshake_timeout = t.handshake_timeout;
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    w.set_option(to);
    // Only the standard headers: no client identification.
    w.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.erase(boost::beast::http::field::user_agent); }));
    w.read_message_max(kWsReadMessageMax);
    auto [e] = co_await w.async_handshake(res, host, target, kTuple);
    co_return e;
}

template <class S>
asio::awaitable<error_code> ws_write_text(S& w, const std::string& text) {
    w.text(true);
    auto [e, n] = co_await w.async_write(asio::buffer(text), kTuple);
    (void)n;
    co_return e;
}

template <class S>
asio::awaitable<void> ws_close(S& w) {
    auto [e] = co_await w.async_close(websocket::close_reason{}, kTuple);
    (void)e;
}

template <class S>
asio::awaitable<void> ws_ping(S& w) {
    auto [e] = co_await w.async_ping({}, kTuple);
    (void)e;
}

void start_read(const std::shared_ptr<Conn>& c, const std::shared_ptr<Shared>& s) {
    c->reading = true;
    c->read_done = false;
    c->visit([&](auto& w) {
        w.async_read(c->buffer, [c, s](error_code ec, std::size_t) {
            c->reading = false;
            c->read_done = true;
            c->read_ec = ec;
            c->last_heard = Clock::now();
            s->bell.ring();
        });
    });
}

struct Feed {
    std::string url;       // as the caller gave it: the only URL any line shows
    std::string conn_url;  // with the key
    std::string symbol;
    std::string api_key;   // masked in every service text a line shows
    bool luld = false;
    bool l1_only = false;
    WsFeedOptions options;
};

// Connects, raced by the caller against shutdown through the bell.
asio::awaitable<void> connect(std::shared_ptr<Conn> c, std::shared_ptr<Shared> s, WsUrl u, WsFeedTimings t) {
    auto fail = [&](std::string msg) {
        c->connect_error = std::move(msg);
        c->connect_done = true;
        s->bell.ring();
    };
    const std::string where = u.host + ":" + u.port;
    if (!u.tls && !is_loopback_name(u.host)) {
        fail("plain ws:// is allowed only to loopback hosts, not " + u.host);
        co_return;
    }
    auto& tcp_stream = c->tcp_layer();
    tcp_stream.expires_after(t.connect_timeout);
    auto [rec, endpoints] = co_await c->resolver.async_resolve(u.host, u.port, kTuple);
    if (rec) {
        fail("Failed to resolve " + u.host + ": " + rec.message());
        co_return;
    }
    std::vector<tcp::endpoint> targets;
    for (const auto& e : endpoints)
        if (u.tls || e.endpoint().address().is_loopback()) targets.push_back(e.endpoint());
    if (targets.empty()) {
        fail("No usable address for " + u.host);
        co_return;
    }
    auto [cec, ep] = co_await tcp_stream.async_connect(targets, kTuple);
    (void)ep;
    if (cec) {
        fail(cec == beast::error::timeout ? "Connecting to " + where + " timed out"
                                          : "Failed to connect to " + where + ": " + cec.message());
        co_return;
    }
    error_code ignored;
    tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
    if (c->wss) {
        auto& ssl = c->wss->next_layer().next_layer();
        if (!is_ip_literal(u.host)) SSL_set_tlsext_host_name(ssl.native_handle(), u.host.c_str());
        ssl.set_verify_callback(asio::ssl::host_name_verification(u.host));
        tcp_stream.expires_after(t.handshake_timeout);
        auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (hec) {
            fail(hec == beast::error::timeout ? "TLS handshake with " + where + " timed out"
                                              : "TLS handshake with " + where + " failed: " + hec.message());
            co_return;
        }
    }
    tcp_stream.expires_never();
    websocket::response_type res;
    error_code wec;
    const bool default_port = u.port == (u.tls ? "443" : "80");
    std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    if (!default_port) host += ":" + u.port;
    if (c->wss) wec = co_await ws_handshake(*c->wss, res, host, u.target, t);
    else wec = co_await ws_handshake(*c->ws, res, host, u.target, t);
    if (wec) {
        if (wec == websocket::error::upgrade_declined && res.result_int() != 0)
            fail("Handshake refused: HTTP " + std::to_string(res.result_int()));
        else if (wec == beast::error::timeout)
            fail("WebSocket handshake with " + where + " timed out");
        else
            fail("WebSocket handshake with " + where + " failed: " + wec.message());
        co_return;
    }
    c->visit([&](auto& w) {
        w.next_layer().start_frames();
        // Open: the closing handshake gets its own bound; reads are bounded by the feed's window.
        websocket::stream_base::timeout to;
        to.handshake_timeout = t.close_timeout;
        to.idle_timeout = websocket::stream_base::none();
        to.keep_alive_pings = false;
        w.set_option(to);
        // Pings and pongs count as signs of life; the stream answers pings itself.
        Conn* self = c.get();
        w.control_callback([self](websocket::frame_type, beast::string_view) { self->last_heard = Clock::now(); });
    });
    c->connect_done = true;
    s->bell.ring();
}

// The client TLS set-up with the platform's trust roots (and a test's extra ones). Loading the roots
// takes tens of milliseconds, so it is done once and shared by every feed and connection: a
// context is only read once made.
std::shared_ptr<asio::ssl::context> client_tls_context(const std::string& extra_ca_pem) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<asio::ssl::context>> made;
    std::lock_guard lk(mu);
    auto& ctx = made[extra_ca_pem];
    if (!ctx) {
        ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        ctx->set_verify_mode(asio::ssl::verify_peer);
        error_code ec;
        ctx->set_default_verify_paths(ec);
        if (!extra_ca_pem.empty()) ctx->add_certificate_authority(asio::buffer(extra_ca_pem), ec);
    }
    return ctx;
}

// The feed task.
class Runner {
public:
    Runner(Feed f, FeedSenders senders, ShutdownRx shutdown_rx)
        : f_(std::move(f)), tx_(std::move(senders)), shutdown_(std::move(shutdown_rx)),
          tls_(client_tls_context(f_.options.extra_ca_pem)) {}

    asio::awaitable<void> run() {
        auto ex = co_await asio::this_coro::executor;
        s_ = std::make_shared<Shared>(ex, std::move(tx_.depth_cmd_rx));
        asio::co_spawn(ex, watch_shutdown(s_, shutdown_), asio::bind_cancellation_slot(s_->stop_watch.slot(), keep_alive(s_)));
        asio::co_spawn(ex, pump_commands(s_), asio::bind_cancellation_slot(s_->stop_pump.slot(), keep_alive(s_)));
        try {
            co_await attempts(ex);
        } catch (...) {
            finish();
            throw;
        }
        finish();
    }

private:
    enum class Signal { None, Stop, ChangedFalse };

    // Non-blocking look at the shutdown signal: a new value (true stops), or the owner gone (stops).
    Signal poll_shutdown() {
        if (shutdown_.has_changed()) return shutdown_.get_and_update() ? Signal::Stop : Signal::ChangedFalse;
        if (shutdown_.is_closed()) return Signal::Stop;
        return Signal::None;
    }

    void finish() {
        // Later depth commands fail at once; the helpers end.
        if (s_) {
            s_->cmd_rx.close();
            s_->cmd.reset();
            s_->cmd_room.ring();
            s_->stop_watch.emit(asio::cancellation_type::terminal);
            s_->stop_pump.emit(asio::cancellation_type::terminal);
        }
        if (conn_) conn_->abort();
        conn_.reset();
    }

    // Waits out the pause; true when the task must end (shutdown true or its owner gone).
    asio::awaitable<bool> pause() {
        const auto until = Clock::now() + f_.options.timings.reconnect_pause;
        for (;;) {
            if (poll_shutdown() == Signal::Stop) co_return true;
            if (Clock::now() >= until) co_return false;
            co_await s_->bell.wait_until(until);
        }
    }

    asio::awaitable<void> attempts(const asio::any_io_executor& ex) {
        const auto& t = f_.options.timings;
        for (;;) {
            // A
            if (shutdown_.get()) {
                logger()->info("L2 WS task: shutdown before connect for {}", f_.symbol);
                co_return;
            }
            // B
            std::string error;
            auto url = parse_url(f_.conn_url, error);
            if (url) {
                conn_ = std::make_shared<Conn>(ex, tls_, url->tls);
                asio::co_spawn(ex, connect(conn_, s_, *url, t), asio::detached);
                bool stop = false;
                while (!conn_->connect_done) {
                    if (poll_shutdown() == Signal::Stop) {
                        stop = true;
                        break;
                    }
                    co_await s_->bell.wait_until(Clock::time_point::max());
                }
                if (stop) {
                    logger()->info("L2 WS task: shutdown during connect for {}", f_.symbol);
                    co_return;  // finish() drops the half-made connection
                }
                error = conn_->connect_error;
            }
            if (!error.empty()) {
                drop_conn();
                logger()->warn("L2 WS connect failed ({}): {}", log_text(f_.url, f_.api_key), log_text(error, f_.api_key));
                logger()->info("L2 WS disconnected for {}, reconnecting in 5s...", f_.symbol);
                trouble(error);
                if (co_await pause()) co_return;
                continue;
            }
            // C
            const ControlValues values{f_.symbol, 0, {}};
            const std::string subscribe = control_message(f_.l1_only ? ControlKind::SubscribeL1 : ControlKind::Subscribe,
                                                          ControlTransport::WebSocket, values);
            auto sub = co_await send_text(subscribe);
            if (sub) {
                logger()->warn("L2 WS subscribe send failed: {}", *sub);
                trouble("subscribe failed: " + *sub);  // the client's own text
                drop_conn();
                if (co_await pause()) co_return;
                continue;
            }
            if (f_.luld) {
                const std::string bands = control_message(ControlKind::SubscribeLuld, ControlTransport::WebSocket, values);
                auto l = co_await send_text(bands);
                if (l) logger()->warn("L2 WS LULD subscribe send failed: {}", *l);
            }
            // D
            logger()->info("{} WS connected, subscribed to {}{}", f_.l1_only ? "L1" : "L2", f_.symbol,
                           f_.luld ? " (with LULD)" : "");
            last_seq_ = 0;
            if (troubled_) {
                troubled_ = false;
                tx_.trouble_tx.send(std::nullopt);
            }
            conn_->last_heard = Clock::now();
            conn_->ping_sent = false;
            start_read(conn_, s_);
            // E
            const bool end = co_await stream();
            if (end) co_return;
            // F
            drop_conn();
            logger()->info("L2 WS disconnected for {}, reconnecting in 5s...", f_.symbol);
            co_await send_depth_clear(tx_.depth_tx);
            trouble(lost_);
            if (co_await pause()) co_return;
        }
    }

    void drop_conn() {
        if (conn_) conn_->abort();
        conn_.reset();
    }

    // Shown to the user until the next subscription succeeds.
    void trouble(std::string_view failure) {
        troubled_ = true;
        tx_.trouble_tx.send(
            retry_trouble(f_.options.timings.reconnect_pause, log_text(failure, f_.api_key), f_.api_key));
    }

    // Sends one text frame; the error text on failure.
    asio::awaitable<std::optional<std::string>> send_text(const std::string& text) {
        auto c = conn_;
        error_code ec;
        if (c->wss) ec = co_await ws_write_text(*c->wss, text);
        else ec = co_await ws_write_text(*c->ws, text);
        if (ec) co_return ec.message();
        co_return std::nullopt;
    }

    asio::awaitable<void> send_close() {
        auto c = conn_;
        if (c->wss) co_await ws_close(*c->wss);
        else co_await ws_close(*c->ws);
    }

    // The main loop; true when the task ends, false when disconnected.
    asio::awaitable<bool> stream() {
        const auto& t = f_.options.timings;
        for (;;) {
            // One iteration: the first event in the order shutdown, command, frame, silent window.
            int yields = 0;
            for (;;) {
                const Signal sig = poll_shutdown();
                if (sig == Signal::Stop) {
                    if (shutdown_.is_closed() && !shutdown_.get()) co_return true;  // owner gone: no line
                    logger()->info("L2 WS task: shutdown signal for {}, closing", f_.symbol);
                    co_await send_close();
                    co_return true;
                }
                if (sig == Signal::ChangedFalse) break;
                if (s_->cmd) {
                    const DepthCommand n = *s_->cmd;
                    s_->cmd.reset();
                    s_->cmd_room.ring();
                    const ControlValues values{f_.symbol, n, {}};
                    const std::string text = control_message(ControlKind::SetDepth, ControlTransport::WebSocket, values);
                    auto r = co_await send_text(text);
                    if (r) logger()->warn("L2 WS: failed to send set_depth: {}", *r);
                    else logger()->debug("L2 WS: sent set_depth {} for {}", n, f_.symbol);
                    break;
                }
                if (s_->cmd_closed && !cmd_closed_logged_) {
                    cmd_closed_logged_ = true;
                    logger()->debug("L2 WS: command channel closed for {}", f_.symbol);
                    break;
                }
                if (conn_->read_done) {
                    conn_->read_done = false;
                    const auto r = co_await on_frame();
                    if (r == Frame::End) co_return true;
                    if (r == Frame::Disconnected) co_return false;
                    conn_->ping_sent = false;
                    break;
                }
                if (!conn_->reading) {
                    // Between messages: whole binary frames already read are taken straight from
                    // the buffer; anything else waits for a WebSocket read.
                    const auto r = co_await buffered_frames();
                    if (r == Frame::End) co_return true;
                    if (r == Frame::Handled) {
                        conn_->ping_sent = false;
                        break;
                    }
                    start_read(conn_, s_);
                }
                if (conn_->ping_sent && conn_->last_heard > conn_->ping_at) conn_->ping_sent = false;
                const auto deadline = (conn_->ping_sent ? conn_->ping_at : conn_->last_heard) + t.read_window;
                if (Clock::now() >= deadline) {
                    if (!conn_->ping_sent) {
                        // First silent window: ask the service for a sign of life.
                        conn_->ping_sent = true;
                        conn_->ping_at = Clock::now();
                        auto c = conn_;
                        if (c->wss) co_await ws_ping(*c->wss);
                        else co_await ws_ping(*c->ws);
                        break;
                    }
                    lost_ = fmt::format("no frame from the service within {} ms after a ping", t.read_window.count());
                    logger()->error("L2 WS error: {}", lost_);
                    co_return false;
                }
                if (yields < kYieldsBeforeWait) {
                    // A read just started often completes from bytes already buffered: let its
                    // handler run before paying for a timed wait.
                    ++yields;
                    auto ex = co_await asio::this_coro::executor;
                    co_await asio::post(ex, asio::use_awaitable);
                    continue;
                }
                co_await s_->bell.wait_until(deadline);
            }
        }
    }

    enum class Frame { Handled, Disconnected, End, None };

    // The binary frames buffered whole at a message boundary, one by one as on_frame takes a
    // message, until none is left or the shutdown signal or a command waits (the loop looks at
    // those first). Depth rows of consecutive depth messages go to their channel together, in
    // order, before any other record. None: there was no such frame.
    asio::awaitable<Frame> buffered_frames() {
        auto c = conn_;
        Conn& conn = *c;
        bool any = false;
        for (;;) {
            const auto payload =
                conn.visit([](auto& w) { return w.next_layer().plain_frame(kWsReadMessageMax, false); });
            if (!payload) break;
            any = true;
            auto env = decode_l2_envelope(*payload, f_.api_key);
            conn.visit([](auto& w) { w.next_layer().drop_frame(); });
            if (env && env->body.value.index() == 0) {
                note_seq(env->seq);
                rows_.push_back(depth_event_of(std::get<0>(std::move(env->body.value))));
                if (rows_.size() >= kRowBatch && co_await send_rows()) co_return co_await receiver_gone();
            } else {
                if (!rows_.empty() && co_await send_rows()) co_return co_await receiver_gone();
                std::optional<bool> gone = take_message(env);
                if (!gone)
                    gone = co_await dispatch_l2_message(std::move(env->body), tx_.depth_tx, tx_.trade_tx, tx_.volume_tx,
                                                        tx_.contract_info_tx, tx_.status_tx, tx_.luld_tx);
                if (*gone) co_return co_await receiver_gone();
            }
            if (shutdown_.has_changed() || shutdown_.is_closed() || s_->cmd || (s_->cmd_closed && !cmd_closed_logged_))
                break;
        }
        if (!rows_.empty() && co_await send_rows()) co_return co_await receiver_gone();
        if (!any) co_return Frame::None;
        // Any frame counts as a sign of life.
        c->last_heard = Clock::now();
        co_return Frame::Handled;
    }

    // The depth rows gathered by buffered_frames, in order: what fits at once in one hand-over, the
    // rest waiting for room. True when the receiver is gone.
    asio::awaitable<bool> send_rows() { return send_depth_rows(tx_.depth_tx, rows_); }

    asio::awaitable<Frame> receiver_gone() {
        rows_.clear();
        logger()->debug("Receiver dropped, closing WS");
        co_await send_close();
        co_return Frame::End;
    }

    void note_seq(std::uint64_t seq) {
        const std::uint64_t last = last_seq_;
        if (auto missed = check_seq(seq, last_seq_))
            logger()->warn("L2 seq gap: {} messages missed (last={}, got={})", *missed, last, seq);
    }

    // A decoded binary message up to its records: the decode failure, skipped rows and sequence gap
    // lines, then the records that fit their channels at once. false: done; true: the receiver is
    // gone; nullopt: a successful decode whose records must wait for room (dispatch_l2_message).
    std::optional<bool> take_message(Result<L2Envelope, L2DecodeError>& env) {
        if (!env) {
            logger()->debug("Failed to decode msgpack L2 message: {}", env.error().message);
            return false;
        }
        if (const std::size_t skipped = skipped_snapshot_rows(env->body))
            logger()->debug("L2 snapshot for {}: {} rows past {} per side skipped", f_.symbol, skipped, kMaxRowsPerSide);
        note_seq(env->seq);
        return try_dispatch_l2_message(env->body, tx_.depth_tx, tx_.trade_tx, tx_.volume_tx);
    }

    asio::awaitable<Frame> on_frame() {
        auto c = conn_;
        const error_code ec = c->read_ec;
        if (ec) {
            c->buffer.consume(c->buffer.size());
            if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                lost_ = "connection closed by the service";
                co_return Frame::Disconnected;
            }
            lost_ = ec.message();
            logger()->error("L2 WS error: {}", lost_);
            co_return Frame::Disconnected;
        }
        // Any frame counts as a sign of life.
        c->last_heard = Clock::now();
        const bool text = c->visit([](auto& w) { return w.got_text(); });
        const auto data = c->buffer.cdata();
        const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
        if (text) {
            switch (classify_service_text(bytes)) {
                case ServiceText::NotJson: break;
                case ServiceText::Ping: {
                    c->buffer.consume(c->buffer.size());
                    const std::string pong = control_message(ControlKind::Pong, ControlTransport::WebSocket, {});
                    (void)co_await send_text(pong);
                    co_return Frame::Handled;
                }
                case ServiceText::Status:
                    logger()->debug("L2 WS status message: {}", log_text(bytes, f_.api_key));
                    break;
                case ServiceText::Unknown:
                    logger()->debug("L2 WS unknown text message: {}", log_text(bytes, f_.api_key));
                    break;
            }
            c->buffer.consume(c->buffer.size());
            co_return Frame::Handled;
        }
        auto env = decode_l2_envelope(bytes, f_.api_key);
        c->buffer.consume(c->buffer.size());
        std::optional<bool> gone = take_message(env);
        if (!gone) gone = co_await dispatch_l2_message(std::move(env->body), tx_.depth_tx, tx_.trade_tx, tx_.volume_tx,
                                                       tx_.contract_info_tx, tx_.status_tx, tx_.luld_tx);
        if (*gone) {
            logger()->debug("Receiver dropped, closing WS");
            co_await send_close();
            co_return Frame::End;
        }
        co_return Frame::Handled;
    }

    Feed f_;
    FeedSenders tx_;
    ShutdownRx shutdown_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::shared_ptr<Shared> s_;
    std::shared_ptr<Conn> conn_;
    std::uint64_t last_seq_ = 0;
    std::vector<DepthEvent> rows_;  // see buffered_frames
    bool cmd_closed_logged_ = false;
    std::string lost_;        // why the last connection ended
    bool troubled_ = false;   // a trouble is shown
};

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string ws_connection_url(std::string_view url, const std::optional<std::string>& api_key) {
    std::string out(url);
    if (!api_key) return out;
    out += url.find('?') != std::string_view::npos ? "&api_key=" : "?api_key=";
    for (char c : *api_key) {
        if (unreserved(c)) out.push_back(c);
        else out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

L2FeedHandle spawn_ws_feed(std::string url, std::string symbol, std::optional<std::string> api_key, bool luld,
                           bool l1_only, ShutdownRx shutdown_rx) {
    return spawn_ws_feed(std::move(url), std::move(symbol), std::move(api_key), luld, l1_only, std::move(shutdown_rx),
                         WsFeedOptions{});
}

L2FeedHandle spawn_ws_feed(std::string url, std::string symbol, std::optional<std::string> api_key, bool luld,
                           bool l1_only, ShutdownRx shutdown_rx, WsFeedOptions options) {
    FeedChannels ch = make_feed_channels();
    std::optional<asio::any_io_executor> ex = options.executor;
    if (!ex) {
        if (auto* rt = runtime::Runtime::current()) ex = rt->executor();
    }
    if (!ex) return std::move(ch.handle);  // no runtime: the task's ends are dropped here
    Feed f;
    f.conn_url = ws_connection_url(url, api_key);
    f.url = std::move(url);
    f.symbol = std::move(symbol);
    f.api_key = api_key.value_or("");
    f.luld = luld;
    f.l1_only = l1_only;
    f.options = std::move(options);
    f.options.executor.reset();
    auto runner = std::make_shared<Runner>(std::move(f), std::move(ch.task), std::move(shutdown_rx));
    runtime::spawn(*ex, [runner]() -> asio::awaitable<void> { co_await runner->run(); });
    return std::move(ch.handle);
}

}  // namespace varnel::depthwatch
