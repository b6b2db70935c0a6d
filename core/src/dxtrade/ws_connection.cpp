// The push stream's WebSocket client on Boost.Beast. Every operation is asynchronous on the stream's
// own io_context and is driven from the calling thread with a deadline, so nothing here can block
// longer than its time-out, and a read that times out stays pending instead of being cut mid-frame.
#include "core/src/dxtrade/ws_connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/src/dxtrade/http_agent.hpp"
#include "runtime/src/ws_read_ahead.hpp"

namespace varnel::core::dxtrade {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
// Under the WebSocket layer, reads go through a read-ahead buffer so that a message already received
// in whole is read without the event loop (see DxTradeStream::read).
using WsTls = websocket::stream<runtime::ReadAheadStream<beast::ssl_stream<beast::tcp_stream>>>;
using WsPlain = websocket::stream<runtime::ReadAheadStream<beast::tcp_stream>>;

constexpr int kMaxRedirects = 3;

struct WsUrl {
    std::string scheme;  // "ws" or "wss"
    std::string host;    // without IPv6 brackets
    std::string port;
    std::string target;  // path and query, at least "/"
    bool tls() const { return scheme == "wss"; }
};

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Splits an absolute ws/wss URL. The scheme is compared exactly: "WSS://" is not supported.
std::optional<WsUrl> parse_ws_url(std::string_view url, std::string& error) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) {
        error = "invalid URL: " + cut_for_log(url, 200);
        return std::nullopt;
    }
    WsUrl u;
    u.scheme = std::string(url.substr(0, sep));
    if (u.scheme != "ws" && u.scheme != "wss") {
        error = "URL scheme not supported: " + cut_for_log(u.scheme, 40);
        return std::nullopt;
    }
    std::string_view rest = url.substr(sep + 3);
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
            error = "invalid URL host: " + cut_for_log(authority, 200);
            return std::nullopt;
        }
        u.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "invalid URL host: " + cut_for_log(authority, 200);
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
        error = "URL without a host: " + cut_for_log(url, 200);
        return std::nullopt;
    }
    for (char c : u.host) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') {
            error = "invalid URL host: " + cut_for_log(u.host, 200);
            return std::nullopt;
        }
    }
    if (port.empty()) {
        u.port = u.tls() ? "443" : "80";
    } else {
        int n = 0;
        for (char c : port) {
            if (c < '0' || c > '9' || n > 65535) {
                n = -1;
                break;
            }
            n = n * 10 + (c - '0');
        }
        if (n <= 0 || n > 65535) {
            error = "invalid URL port: " + cut_for_log(port, 20);
            return std::nullopt;
        }
        u.port = std::to_string(n);
    }
    u.target = target.empty() ? "/" : target.front() == '?' ? "/" + std::string(target) : std::string(target);
    for (char c : u.target) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
            error = "invalid URL: " + cut_for_log(url, 200);
            return std::nullopt;
        }
    }
    return u;
}

// Where a redirect answer points, as a ws URL; only the same origin (scheme, host and port) is
// followed, so the session cookie never reaches another server.
std::optional<WsUrl> redirect_target(const WsUrl& from, std::string_view location, std::string& error) {
    if (!location.empty() && location.front() == '/' && (location.size() < 2 || location[1] != '/')) {
        WsUrl u = from;
        u.target = std::string(location);
        if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
        for (char c : u.target) {
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
                error = "invalid redirect Location: " + cut_for_log(location, 200);
                return std::nullopt;
            }
        }
        return u;
    }
    std::string mapped(location);
    if (mapped.starts_with("https://")) mapped = "wss://" + mapped.substr(8);
    else if (mapped.starts_with("http://")) mapped = "ws://" + mapped.substr(7);
    std::string why;
    auto u = parse_ws_url(mapped, why);
    if (!u) {
        error = "invalid redirect Location (" + why + ")";
        return std::nullopt;
    }
    if (u->scheme != from.scheme || !iequals(u->host, from.host) || u->port != from.port) {
        error = "refused redirect to another origin: " + cut_for_log(location, 200);
        return std::nullopt;
    }
    return u;
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

// One asynchronous operation's outcome, shared with its handler so that a handler running late
// never touches a dead stack frame.
struct OpState {
    bool done = false;
    error_code ec;
};

// What another thread needs to cut a waiting read short; it outlives the stream, so a late wake is
// harmless.
struct ReadWake {
    std::mutex mutex;
    asio::io_context* io = nullptr;  // null once the stream is released
    std::atomic<bool> woken{false};
};

}  // namespace

struct DxTradeStream::Impl {
    explicit Impl(const StreamSetup& s) : timings(s.timings), read_timeout(s.timings.open_read_timeout) {
        wake->io = &io;
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
        tls.set_verify_mode(asio::ssl::verify_peer);
        error_code ec;
        if (!s.trusted_ca_pem.empty()) {
            tls.add_certificate_authority(asio::buffer(s.trusted_ca_pem), ec);
        } else {
            tls.set_default_verify_paths(ec);
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { release(); }

    template <class F>
    decltype(auto) visit(F&& f) {
        if (wss) return f(*wss);
        return f(*ws);
    }
    bool has_stream() const { return wss || ws; }
    tcp::socket& socket() {
        return visit([](auto& s) -> tcp::socket& { return beast::get_lowest_layer(s).socket(); });
    }

    // Runs the context until `op` is done or the deadline passes; on the deadline the socket is
    // closed so the operation ends, and false is returned.
    bool run_until(const std::shared_ptr<OpState>& op, Clock::time_point deadline) {
        while (!op->done) {
            if (io.stopped()) io.restart();
            if (io.run_one_until(deadline) == 0) {
                if (op->done) break;
                if (Clock::now() >= deadline) {
                    abort_socket();
                    return false;
                }
                // Out of work without completing: cannot happen while the operation is pending.
                abort_socket();
                return false;
            }
        }
        return true;
    }

    // The read timer is moved only when it would go off later than `at`. When it goes off early (it
    // was set for an earlier read), the read sets it again: a read that completes in time does not
    // touch it. A wait it replaces completes under an old generation and changes nothing.
    void arm_read_timer(Clock::time_point at) {
        const std::uint64_t generation = ++timer_generation;
        timer_waiting = true;
        timer_expiry = at;
        read_timer.expires_at(at);
        read_timer.async_wait([this, generation](error_code) {
            if (generation == timer_generation) timer_waiting = false;
        });
    }

    void abort_socket() noexcept {
        if (!has_stream()) return;
        error_code ec;
        socket().close(ec);
        // Let the aborted operations finish now, while everything they refer to is alive.
        for (int i = 0; i < 1000; ++i) {
            if (io.stopped()) io.restart();
            if (io.poll() == 0) break;
        }
    }

    void release() noexcept {
        {
            std::lock_guard lock(wake->mutex);
            wake->io = nullptr;
        }
        if (!has_stream()) return;
        try {
            read_timer.cancel();
        } catch (...) {
        }
        abort_socket();
        // The websocket's own timer may still be waiting: cancel by running it off.
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(50));
        wss.reset();
        ws.reset();
    }

    void end(ReadStatus status, std::string error) {
        ended = true;
        end_status = status;
        end_error = std::move(error);
    }

    // The outcome of the read that has just completed.
    ReadOutcome finish_read();

    // Connect, TLS and upgrade for one attempt. Sets `redirect` on a redirect answer with a Location.
    CoreResult<void> connect_and_upgrade(const WsUrl& url, const UpgradeRequest& req, std::optional<std::string>& redirect);

    DxTradeTimings timings;
    asio::io_context io{1};
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::unique_ptr<WsTls> wss;
    std::unique_ptr<WsPlain> ws;
    beast::flat_buffer buffer;
    std::chrono::milliseconds read_timeout;
    std::shared_ptr<ReadWake> wake = std::make_shared<ReadWake>();

    // Read state: one read outstanding at a time, kept across time-outs, and one timer for all.
    bool reading = false;    // a read is outstanding
    bool read_done = false;  // it has completed with `read_ec`
    error_code read_ec;
    asio::steady_timer read_timer{io};
    bool timer_waiting = false;
    Clock::time_point timer_expiry;
    std::uint64_t timer_generation = 0;
    bool handed_out = false;  // `buffer` holds a message returned by the last read
    bool close_received = false;
    std::optional<Clock::time_point> closing_since;
    bool ended = false;
    ReadStatus end_status = ReadStatus::Failed;
    std::string end_error;
    bool closed_by_us = false;
};

CoreResult<void> DxTradeStream::Impl::connect_and_upgrade(const WsUrl& url, const UpgradeRequest& req,
                                                          std::optional<std::string>& redirect) {
    const std::string where = url.host + ":" + url.port;
    if (url.tls()) {
        wss = std::make_unique<WsTls>(io, tls);
    } else {
        ws = std::make_unique<WsPlain>(io);
    }

    // Name resolution and TCP connect, within the connect time-out.
    const auto connect_deadline = Clock::now() + timings.connect_timeout;
    // The answer lives on the heap with the handler: a resolve that ends after the time-out (the
    // system's resolver may take longer than any wait of ours) completes into it harmlessly, and the
    // connect returns at its deadline instead of waiting for the resolver.
    struct Resolved {
        bool done = false;
        error_code ec;
        tcp::resolver::results_type endpoints;
    };
    auto resolved = std::make_shared<Resolved>();
    tcp::resolver resolver(io);
    resolver.async_resolve(url.host, url.port, [resolved](error_code ec, tcp::resolver::results_type r) {
        resolved->done = true;
        resolved->ec = ec;
        if (!ec) resolved->endpoints = std::move(r);
    });
    while (!resolved->done) {
        if (io.stopped()) io.restart();
        if (io.run_one_until(connect_deadline) == 0 && !resolved->done) {
            resolver.cancel();
            return Err{CoreError::websocket("Resolving " + url.host + " timed out")};
        }
    }
    if (resolved->ec) return Err{CoreError::websocket("Failed to resolve " + url.host + ": " + resolved->ec.message())};
    const tcp::resolver::results_type endpoints = std::move(resolved->endpoints);
    {
        auto op = std::make_shared<OpState>();
        visit([&](auto& s) {
            beast::get_lowest_layer(s).async_connect(endpoints, [op](error_code ec, const tcp::endpoint&) {
                op->done = true;
                op->ec = ec;
            });
        });
        if (!run_until(op, connect_deadline)) return Err{CoreError::websocket("Connecting to " + where + " timed out")};
        if (op->ec) return Err{CoreError::websocket("Failed to connect to " + where + ": " + op->ec.message())};
    }
    error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);

    const auto handshake_deadline = Clock::now() + timings.handshake_timeout;
    if (wss) {
        auto& ssl = wss->next_layer().next_layer();
        if (!is_ip_literal(url.host)) SSL_set_tlsext_host_name(ssl.native_handle(), url.host.c_str());
        ssl.set_verify_callback(asio::ssl::host_name_verification(url.host));
        auto op = std::make_shared<OpState>();
        ssl.async_handshake(asio::ssl::stream_base::client, [op](error_code ec) {
            op->done = true;
            op->ec = ec;
        });
        if (!run_until(op, handshake_deadline))
            return Err{CoreError::websocket("TLS handshake with " + where + " timed out")};
        if (op->ec) return Err{CoreError::websocket("TLS handshake with " + where + " failed: " + op->ec.message())};
    }

    websocket::response_type res;
    {
        auto op = std::make_shared<OpState>();
        const std::string cookie = req.cookie;
        const std::string origin = req.origin;
        visit([&](auto& s) {
            // The platform's page sends exactly these headers, in this order; nothing else.
            s.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& r) {
                const std::string host(r[http::field::host]);
                const std::string key(r[http::field::sec_websocket_key]);
                r.clear();
                r.set(http::field::host, host);
                r.set(http::field::cookie, cookie);
                r.set(http::field::origin, origin);
                r.set(http::field::connection, "Upgrade");
                r.set(http::field::upgrade, "websocket");
                r.set(http::field::sec_websocket_version, "13");
                r.set(http::field::sec_websocket_key, key);
            }));
            // Our own deadline bounds the upgrade; the stream's timer only bounds the close later.
            websocket::stream_base::timeout to;
            to.handshake_timeout = websocket::stream_base::none();
            to.idle_timeout = websocket::stream_base::none();
            to.keep_alive_pings = false;
            s.set_option(to);
            s.read_message_max(timings.max_message_bytes);
            s.async_handshake(res, req.host, url.target, [op](error_code ec) {
                op->done = true;
                op->ec = ec;
            });
        });
        if (!run_until(op, handshake_deadline))
            return Err{CoreError::websocket("WebSocket handshake with " + where + " timed out")};
        if (op->ec) {
            // The answer's status means something only when one was read and it was not 101.
            const unsigned status = op->ec == websocket::error::upgrade_declined ? res.result_int() : 0;
            if (status >= 300 && status <= 399) {
                auto it = res.find(http::field::location);
                if (it == res.end() || it->value().empty())
                    return Err{CoreError::websocket("Redirect (HTTP " + std::to_string(status) +
                                                    ") without a Location header")};
                redirect = std::string(it->value());
                return {};
            }
            if (status != 0 && status != 101)
                return Err{CoreError::websocket("Handshake refused: HTTP " + std::to_string(status) + " " +
                                                std::string(res.reason()))};
            return Err{CoreError::websocket("WebSocket handshake with " + where + " failed: " + op->ec.message())};
        }
    }

    // Open: the closing handshake gets its own limit; reads rely on our own time-out.
    visit([&](auto& s) {
        s.next_layer().start_frames();
        websocket::stream_base::timeout to;
        to.handshake_timeout = timings.close_timeout;
        to.idle_timeout = websocket::stream_base::none();
        to.keep_alive_pings = false;
        s.set_option(to);
        s.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) close_received = true;
        });
    });
    return {};
}

DxTradeStream::DxTradeStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DxTradeStream::DxTradeStream(DxTradeStream&&) noexcept = default;
DxTradeStream& DxTradeStream::operator=(DxTradeStream&&) noexcept = default;
DxTradeStream::~DxTradeStream() = default;

CoreResult<DxTradeStream> DxTradeStream::open(const UpgradeRequest& request, const StreamSetup& setup) {
    std::string error;
    auto url = parse_ws_url(request.url, error);
    if (!url) return Err{CoreError::websocket(error)};
    for (int attempt = 0;; ++attempt) {
        // The session cookie must never cross the network in the clear.
        if (!url->tls() && !is_loopback_host(url->host))
            return Err{CoreError::websocket("plain ws:// is allowed only to loopback hosts, not " + url->host)};
        auto impl = std::make_unique<Impl>(setup);
        std::optional<std::string> redirect;
        try {
            auto r = impl->connect_and_upgrade(*url, request, redirect);
            if (!r) return Err{std::move(r).error()};
        } catch (const std::exception& e) {
            return Err{CoreError::websocket(std::string("WebSocket connect failed: ") + e.what())};
        }
        if (!redirect) return DxTradeStream(std::move(impl));
        impl.reset();
        if (attempt >= kMaxRedirects)
            return Err{CoreError::websocket("Too many redirects (more than " + std::to_string(kMaxRedirects) + ")")};
        auto next = redirect_target(*url, *redirect, error);
        if (!next) return Err{CoreError::websocket(error)};
        url = std::move(next);
    }
}

void DxTradeStream::set_read_timeout(std::chrono::milliseconds timeout) noexcept {
    if (impl_) impl_->read_timeout = timeout;
}

std::chrono::milliseconds DxTradeStream::read_timeout() const noexcept {
    return impl_ ? impl_->read_timeout : std::chrono::milliseconds(0);
}

bool DxTradeStream::is_open() const noexcept { return impl_ && impl_->has_stream() && !impl_->ended; }

ReadOutcome DxTradeStream::read() {
    if (!impl_) return {ReadStatus::Failed, {}, "stream moved away"};
    Impl& s = *impl_;
    if (s.ended) return {s.end_status, {}, s.end_error};
    if (s.handed_out) {
        s.buffer.consume(s.buffer.size());
        s.handed_out = false;
    }
    try {
        if (!s.reading && s.visit([&](auto& w) {
                return w.is_open() && w.next_layer().plain_frame(s.timings.max_message_bytes, true).has_value();
            })) {
            // A whole message is buffered: the WebSocket layer reads it at once, without the event loop
            // (a wake-up still comes first, as for a read that would wait).
            if (s.wake->woken.exchange(false)) return {ReadStatus::TimedOut, {}, {}};
            error_code ec;
            s.visit([&](auto& w) { w.read(s.buffer, ec); });
            s.read_ec = ec;
            return s.finish_read();
        }
        if (!s.reading) {
            s.reading = true;
            s.read_done = false;
            s.visit([&](auto& w) {
                w.async_read(s.buffer, [&s](error_code ec, std::size_t) {
                    s.read_done = true;
                    s.read_ec = ec;
                });
            });
        }
        const auto deadline = Clock::now() + s.read_timeout;
        bool aborted = false;
        while (!s.read_done) {
            if (s.wake->woken.exchange(false)) return {ReadStatus::TimedOut, {}, {}};
            // Once the stream is closing (the platform's Close, or a protocol error), the read waits
            // for the end of TCP: bounded, since a peer may never give it.
            const bool closing = !s.visit([](auto& w) { return w.is_open(); });
            if (closing && !s.closing_since) s.closing_since = Clock::now();
            auto until = deadline;
            if (closing) until = std::min(until, *s.closing_since + s.timings.close_timeout);
            if (!s.timer_waiting || s.timer_expiry > until) s.arm_read_timer(until);
            if (s.io.stopped()) s.io.restart();
            // One handler at a time: data, the timer or a wake-up.
            const std::size_t ran = s.io.run_one();
            if (s.read_done) break;
            if (ran > 0 && s.timer_waiting) continue;
            const auto now = Clock::now();
            if (ran > 0 && now < until) continue;  // the timer was set for an earlier read
            const bool close_overdue = closing && now >= *s.closing_since + s.timings.close_timeout;
            if (!close_overdue && now >= deadline) return {ReadStatus::TimedOut, {}, {}};
            if (aborted) {
                s.end(ReadStatus::Failed, "push stream stalled");
                return {s.end_status, {}, s.end_error};
            }
            // Overdue close, or out of work without completing: end the read by closing the socket.
            s.abort_socket();
            aborted = true;
        }
    } catch (const std::exception& e) {
        s.abort_socket();
        s.end(ReadStatus::Failed, e.what());
        return {s.end_status, {}, s.end_error};
    }
    return s.finish_read();
}

std::function<void()> DxTradeStream::read_waker() const {
    if (!impl_) return [] {};
    return [wake = impl_->wake] {
        wake->woken.store(true);
        std::lock_guard lock(wake->mutex);
        // A no-op handler: it only makes the reading thread's wait return.
        if (wake->io) asio::post(*wake->io, [] {});
    };
}

ReadOutcome DxTradeStream::Impl::finish_read() {
    const error_code ec = read_ec;
    reading = false;
    read_done = false;
    if (ec) {
        if (ec == websocket::error::closed || close_received) {
            end(ReadStatus::Closed, "stream closed by the platform");
        } else {
            end(ReadStatus::Failed, ec.message());
        }
        return {end_status, {}, end_error};
    }
    const bool text = visit([](auto& w) { return w.got_text(); });
    if (!text) {
        buffer.consume(buffer.size());
        return {ReadStatus::Binary, {}, {}};
    }
    handed_out = true;
    const auto data = buffer.cdata();
    return {ReadStatus::Text, std::string_view(static_cast<const char*>(data.data()), data.size()), {}};
}

CoreResult<void> DxTradeStream::send_text(std::string_view text) {
    if (!impl_ || !impl_->has_stream() || impl_->ended)
        return Err{CoreError::websocket("the push stream is closed")};
    Impl& s = *impl_;
    auto op = std::make_shared<OpState>();
    try {
        s.visit([&](auto& w) {
            w.text(true);
            w.async_write(asio::buffer(text.data(), text.size()), [op](error_code ec, std::size_t) {
                op->done = true;
                op->ec = ec;
            });
        });
        if (!s.run_until(op, Clock::now() + s.timings.write_timeout)) {
            s.end(ReadStatus::Failed, "write timed out");
            return Err{CoreError::websocket("Sending on the push stream timed out")};
        }
    } catch (const std::exception& e) {
        s.abort_socket();
        s.end(ReadStatus::Failed, e.what());
        return Err{CoreError::websocket(e.what())};
    }
    if (op->ec) return Err{CoreError::websocket(op->ec.message())};
    return {};
}

void DxTradeStream::close() noexcept {
    if (!impl_ || !impl_->has_stream() || impl_->closed_by_us) return;
    Impl& s = *impl_;
    s.closed_by_us = true;
    try {
        const bool open = s.visit([](auto& w) { return w.is_open(); });
        if (!s.ended && open) {
            auto op = std::make_shared<OpState>();
            s.visit([&](auto& w) {
                // No status code: an empty Close frame.
                w.async_close(websocket::close_reason{}, [op](error_code ec) {
                    op->done = true;
                    op->ec = ec;
                });
            });
            (void)s.run_until(op, Clock::now() + s.timings.close_timeout);
        }
    } catch (...) {
    }
    s.release();
    if (!s.ended) s.end(ReadStatus::Failed, "stream closed");
}

}  // namespace varnel::core::dxtrade
