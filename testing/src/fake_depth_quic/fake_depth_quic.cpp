/*
 * Runs a fake QUIC depth service on one io_context thread. It accepts connections through the
 * project's QUIC endpoint and reads newline-ended lines from each connection's first bidirectional
 * stream. The first line gets a scripted authentication reply and its api_key is recorded; every
 * connection's lines and how it ended are recorded too. Test-thread methods either read State
 * under its mutex or hand a coroutine to the fake's thread with run() and block on its future, so
 * stream work happens on that thread. With the tunnel option, later bidirectional streams carry
 * one request line, a scripted reply, then bytes relayed to a TCP echo backend or relay port.
 */
#include "testing/src/fake_depth_quic/fake_depth_quic.hpp"

#include "depthwatch/src/quic/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace varnel::testing {

namespace asio = boost::asio;
namespace quic = varnel::depthwatch::quic;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The application error code sent with every stop-reading request the fake makes.
constexpr std::uint64_t kStopReadingCode = 9;

// Each reply ends the line unless the case exists to test a missing newline or a length limit.
// Len4096: a 22-char prefix, 4072 'x', then the 2 closing chars make a 4096-byte line before its
// newline. Len4097: a 4-char "\"ok\"" plus 4093 'x' make 4097 bytes with no newline. Silence
// returns nothing, so serve writes nothing.
std::vector<std::uint8_t> reply_bytes(QuicAuthReply r) {
    switch (r) {
        case QuicAuthReply::Ok: return bytes_of("{\"status\":\"ok\"}\n");
        case QuicAuthReply::OkFalse: return bytes_of("{\"ok\":false}\n");
        case QuicAuthReply::Okay: return bytes_of("{\"status\":\"okay\"}\n");
        case QuicAuthReply::Empty: return bytes_of("\n");
        case QuicAuthReply::Len4096: {
            std::string s = "{\"status\":\"ok\",\"pad\":\"";
            s += std::string(4096 - s.size() - 2, 'x');
            s += "\"}\n";
            return bytes_of(s);
        }
        case QuicAuthReply::Len4097: {
            std::string s = "\"ok\"";
            s += std::string(4097 - s.size(), 'x');
            return bytes_of(s);
        }
        case QuicAuthReply::InvalidUtf8: return {0xff, 0xfe, '"', 'o', 'k', '"', '\n'};
        case QuicAuthReply::FinNoNewline: return bytes_of("{\"status\":\"ok\"}");
        case QuicAuthReply::Silence: return {};
        case QuicAuthReply::EchoKey: break;  // needs the key: see serve
    }
    return {};
}

}  // namespace

// One per accepted connection, shared between State::conns (looked up by index) and that
// connection's serve coroutine, so it outlives whichever lets go first.
struct ConnRec {
    quic::Connection conn;
    std::vector<std::string> lines;
    // Set once, when serve sees the connection end.
    std::optional<FakeQuicClose> close;
    // Stalled pushes stay here unfinished until finish_stalled takes them, latest first.
    std::vector<quic::Stream> kept;  // stalled pushes stay open
    std::shared_ptr<quic::Stream> control;  // while it is read; on the fake's thread only
    // Unidirectional streams opened ahead but not yet written (see send_uni_end_alone): pushes take
    // these first, oldest first, so the client still sees its streams in the order of their ids.
    std::deque<quic::Stream> ahead;
};

// Coroutines get a raw State pointer, which is only valid because the destructor joins the thread
// before State can go away; the endpoint callback holds a weak_ptr instead.
struct FakeQuicDepth::State : std::enable_shared_from_this<FakeQuicDepth::State> {
    FakeQuicDepthOptions options;
    asio::io_context io;
    // Keeps io.run() from returning while nothing is pending; the destructor resets it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    std::shared_ptr<quic::ServerEndpoint> endpoint;
    // Read by the endpoint's drop_incoming for each incoming packet; `dropped` counts the packets
    // it discarded.
    std::atomic<bool> drop{false};
    std::atomic<std::size_t> dropped{0};
    // Atomic because the test thread sets it while the fake's thread reads it.
    std::atomic<QuicAuthReply> auth{QuicAuthReply::Ok};
    std::atomic<TunnelReply> tunnel_reply{TunnelReply::Connected};
    std::optional<asio::ip::tcp::acceptor> backend;
    std::vector<std::string> requests;  // guarded by mu
    std::size_t backend_received = 0;   // guarded by mu
    // Tunnel streams in the order accepted, with their connection; on the fake's thread only.
    std::vector<std::pair<std::weak_ptr<ConnRec>, std::weak_ptr<quic::Stream>>> tunnel_streams;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    // The index in this deque is the connection number every public method takes: 0 is the first
    // accepted.
    std::deque<std::shared_ptr<ConnRec>> conns;
    std::vector<std::string> keys;

    // Every predicate runs under mu, and each recorded change notifies cv, so the wait rechecks
    // after every change up to `limit`.
    template <class Pred>
    bool wait(std::chrono::milliseconds limit, Pred pred) const {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, pred);
    }

    // Returns a shared_ptr so the record stays alive after the lock is released; an unknown index
    // gives nullptr.
    std::shared_ptr<ConnRec> rec(std::size_t i) const {
        std::lock_guard lk(mu);
        return i < conns.size() ? conns[i] : nullptr;
    }

    // Only the first line is parsed. Parsing with exceptions off turns bad JSON into a discarded
    // value that is not an object, so no key is recorded, and neither is a non-string api_key.
    void on_line(const std::shared_ptr<ConnRec>& r, std::string line, bool& first) {
        std::lock_guard lk(mu);
        if (first) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("api_key") && j["api_key"].is_string()) {
                keys.push_back(j["api_key"].get<std::string>());
            }
        }
        r->lines.push_back(std::move(line));
        cv.notify_all();
    }

    // `self` outlives the coroutine: the thread is joined before the state goes away.
    static asio::awaitable<void> serve(State* self, std::shared_ptr<ConnRec> r) {
        // The first bidirectional stream the client opens is the control stream. It is kept in a
        // shared_ptr so that stop_reading_control can reach it while the read is in progress.
        auto control = co_await r->conn.accept_bidi({});
        if (control) {
            r->control = std::make_shared<quic::Stream>(std::move(control.value()));
            quic::Stream& s = *r->control;
            std::string buf;
            bool first = true;
            std::uint8_t tmp[4096];
            for (;;) {
                auto n = co_await s.read_some(tmp, {});
                if (!n) break;
                buf.append(reinterpret_cast<const char*>(tmp), *n);
                // Complete lines are cut out without their newline. E.g. "a\nb\nc" records "a" and
                // "b" and keeps "c" until more arrives; an unterminated last line is never
                // recorded.
                for (std::size_t pos; (pos = buf.find('\n')) != std::string::npos;) {
                    std::string line = buf.substr(0, pos);
                    buf.erase(0, pos + 1);
                    bool was_first = first;
                    self->on_line(r, std::move(line), first);
                    first = false;
                    if (was_first) {
                        QuicAuthReply mode = self->auth.load();
                        auto reply = reply_bytes(mode);
                        // EchoKey takes the key from the first recorded line and answers an error
                        // JSON whose message is "key <key> refused"; with no usable key, the key
                        // part is empty.
                        if (mode == QuicAuthReply::EchoKey) {
                            std::string auth_line;
                            {
                                std::lock_guard lk(self->mu);
                                auth_line = r->lines.front();
                            }
                            auto j = nlohmann::json::parse(auth_line, nullptr, false);
                            const std::string key = j.is_object() && j.contains("api_key") && j["api_key"].is_string()
                                                        ? j["api_key"].get<std::string>()
                                                        : std::string();
                            reply = bytes_of(nlohmann::json{{"status", "error"}, {"message", "key " + key + " refused"}}
                                                 .dump() + "\n");
                        }
                        if (!reply.empty()) (void)co_await s.write_all(reply, {});
                        // These two replies end the control stream right after they are written,
                        // so the client meets the stream's end without a newline.
                        if (mode == QuicAuthReply::FinNoNewline || mode == QuicAuthReply::Len4097) (void)s.finish();
                        // Tunnel streams are only accepted once the first line has been answered.
                        if (self->options.tunnel) {
                            asio::co_spawn(self->io, accept_tunnel_streams(self, r), asio::detached);
                        }
                    }
                }
            }
            // Once the read ends, the stream is released, and stop_reading_control reports false
            // from then on.
            r->control.reset();
        }
        // Wait for the end of the connection and record how it ended.
        auto ev = r->conn.events();
        for (;;) {
            // Loops on the connection's events until it reports an error or the events end.
            ev.get_and_update();
            if (r->conn.error()) break;
            if (!co_await ev.changed()) break;
        }
        // With no close info the record reads as: not by peer, not application, code 0, empty
        // reason.
        auto ci = r->conn.close_info();
        std::lock_guard lk(self->mu);
        r->close = FakeQuicClose{ci ? ci->by_peer : false, ci ? ci->application : false, ci ? ci->code : 0,
                                 ci ? ci->reason : std::string()};
        self->cv.notify_all();
    }

    // Streams are listed in acceptance order across all connections, held by weak_ptr so the list
    // never keeps a connection or stream alive; stop_reading_tunnel indexes this list.
    static asio::awaitable<void> accept_tunnel_streams(State* self, std::shared_ptr<ConnRec> r) {
        for (;;) {
            auto st = co_await r->conn.accept_bidi({});
            if (!st) co_return;
            auto s = std::make_shared<quic::Stream>(std::move(st.value()));
            self->tunnel_streams.emplace_back(r, s);
            asio::co_spawn(self->io, tunnel_stream(self, std::move(s)), asio::detached);
        }
    }

    static asio::awaitable<void> tunnel_stream(State* self, std::shared_ptr<quic::Stream> s) {
        using namespace asio::experimental::awaitable_operators;
        std::string line;
        for (;;) {
            std::uint8_t b;
            // Reads one byte at a time so that nothing after the newline is consumed: the bytes
            // that follow stay on the stream for the relay. A stream that ends before a newline
            // records nothing.
            if (!co_await s->read_exact(std::span<std::uint8_t>(&b, 1), {})) co_return;
            if (b == '\n') break;
            line.push_back(static_cast<char>(b));
        }
        {
            std::lock_guard lk(self->mu);
            self->requests.push_back(line);
        }
        const TunnelReply mode = self->tunnel_reply.load();
        std::string reply;
        switch (mode) {
            case TunnelReply::Connected: reply = "{\"status\":\"connected\"}\n"; break;
            case TunnelReply::Disconnected: reply = "{\"status\":\"disconnected\"}\n"; break;
            case TunnelReply::Refused: reply = "{\"error\":\"unknown service\"}\n"; break;
            // ConnectedWithData puts "hello" right after the reply line in the same write.
            case TunnelReply::ConnectedWithData: reply = "{\"status\":\"connected\"}\nhello"; break;
        }
        if (!co_await s->write_all(bytes_of(reply), {})) co_return;
        // These replies finish the stream at once, with no relay.
        if (mode == TunnelReply::Disconnected || mode == TunnelReply::Refused) {
            (void)s->finish();
            co_return;
        }
        asio::ip::tcp::socket tcp(self->io);
        const asio::ip::tcp::endpoint to =
            self->options.relay_port
                ? asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), *self->options.relay_port)
                : self->backend->local_endpoint();
        auto [ec] = co_await tcp.async_connect(to, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Stream to TCP: at the stream's end, only TCP's send side is shut down, so the other
        // direction can still drain.
        auto up = [&]() -> asio::awaitable<void> {
            std::uint8_t buf[8192];
            for (;;) {
                auto n = co_await s->read_some(buf, {});
                if (!n) break;
                auto [e, m] = co_await asio::async_write(tcp, asio::buffer(buf, *n), asio::as_tuple(asio::use_awaitable));
                if (e) break;
            }
            boost::system::error_code ig;
            tcp.shutdown(asio::ip::tcp::socket::shutdown_send, ig);
        };
        // TCP to stream: on TCP EOF or error, the stream is finished.
        auto down = [&]() -> asio::awaitable<void> {
            std::uint8_t buf[8192];
            for (;;) {
                auto [e, n] = co_await tcp.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                if (e) break;
                if (!co_await s->write_all(std::span<const std::uint8_t>(buf, n), {})) break;
            }
            (void)s->finish();
        };
        // Both directions run at once, and this waits until both have ended.
        co_await (up() && down());
    }

    // The echo backend: every byte back, and its own end of stream after the client's.
    static asio::awaitable<void> backend_accept(State* self) {
        for (;;) {
            auto [ec, sock] = co_await self->backend->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(self->io, backend_echo(self, std::move(sock)), asio::detached);
        }
    }

    static asio::awaitable<void> backend_echo(State* self, asio::ip::tcp::socket sock) {
        std::uint8_t buf[8192];
        for (;;) {
            // Counts bytes under mu and notifies before echoing them, so wait_backend_bytes can
            // see them. Any read error, including EOF, ends the loop and shuts down this side's
            // sending.
            auto [e, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (e) break;
            {
                std::lock_guard lk(self->mu);
                self->backend_received += n;
                self->cv.notify_all();
            }
            auto [w, m] = co_await asio::async_write(sock, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
            if (w) break;
        }
        boost::system::error_code ig;
        sock.shutdown(asio::ip::tcp::socket::shutdown_send, ig);
    }

    // Asks the client to stop sending on `s`; with `await_reset`, waits until its side has ended.
    static asio::awaitable<bool> stop_reading(std::shared_ptr<ConnRec> r, std::shared_ptr<quic::Stream> s,
                                              bool await_reset) {
        // With await_reset, waits until the stream's received side says no more will come, up to
        // kWaitLimit. It reports success only if the connection has not failed by then.
        s->stop_reading(kStopReadingCode);
        if (!await_reset) co_return true;
        auto ev = r->conn.events();
        for (const auto until = std::chrono::steady_clock::now() + kWaitLimit;;) {
            ev.get_and_update();
            if (!s->received().more) co_return !r->conn.error();
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) co_return false;
            (void)co_await ev.changed_for(until - now);
        }
    }

    // A stream for the next push: the oldest opened ahead, else a new one.
    static asio::awaitable<quic::QuicResult<quic::Stream>> next_uni(State* self, const std::shared_ptr<ConnRec>& r) {
        {
            std::lock_guard lk(self->mu);
            if (!r->ahead.empty()) {
                quic::Stream s = std::move(r->ahead.front());
                r->ahead.pop_front();
                co_return s;
            }
        }
        co_return co_await r->conn.open_uni(quic::Wait::within(std::chrono::seconds(10)));
    }

    // Opens, and keeps for later pushes, every unidirectional stream the client allows now (when
    // `wait_for_one`, waits up to `limit` for the first): once all are held, one more opens only when
    // the client gives back the room of a stream it let go. Whether one was opened.
    static asio::awaitable<bool> open_ahead(State* self, const std::shared_ptr<ConnRec>& r, bool wait_for_one,
                                            std::chrono::milliseconds limit) {
        bool opened = false;
        for (;;) {
            // After the first, each open uses a deadline of now, so it fails at once when the
            // client allows no more. E.g. with room for 3 streams, three are kept and the fourth
            // attempt ends the loop.
            const auto wait = wait_for_one && !opened ? quic::Wait::within(limit) : quic::Wait{quic::Clock::now(), {}};
            auto s = co_await r->conn.open_uni(wait);
            if (!s) co_return opened;
            opened = true;
            std::lock_guard lk(self->mu);
            r->ahead.push_back(std::move(s.value()));
        }
    }

    // Waits up to `limit` until a finished stream is done with here: its bytes and end acknowledged
    // (or the client asked it stopped). The transport then refuses one more byte as stopped by the
    // peer, before that as finished already; nothing is written either way.
    static asio::awaitable<bool> end_acknowledged(const std::shared_ptr<ConnRec>& r, quic::Stream& stream,
                                                  std::chrono::milliseconds limit) {
        // Probes with a one-byte write that never waits. A Local error means the stream is still
        // only finished, so the loop waits for an event and tries again. Any other error ends the
        // wait, and only Reset counts as done.
        const std::uint8_t probe = 0;
        const auto until = quic::Clock::now() + limit;
        auto ev = r->conn.events();
        for (;;) {
            ev.get_and_update();
            auto w = co_await stream.write_all(std::span<const std::uint8_t>(&probe, 1),
                                               quic::Wait{quic::Clock::now(), {}});
            if (!w && w.error().kind != quic::ErrorKind::Local) co_return w.error().kind == quic::ErrorKind::Reset;
            const auto now = quic::Clock::now();
            if (now >= until) co_return false;
            (void)co_await ev.changed_for(until - now);
        }
    }

    // Spawns onto the fake's thread and blocks the caller until it completes, rethrowing any
    // exception; it must never be called from that thread, which would wait on itself.
    template <class F>
    auto run(F f) {
        return asio::co_spawn(io, std::move(f), asio::use_future).get();
    }
};

FakeQuicDepth::FakeQuicDepth(FakeQuicDepthOptions options) : st_(std::make_shared<State>()) {
    st_->options = std::move(options);
    // Seeds the atomic with the configured first-line reply; set_auth_reply replaces it later.
    st_->auth = st_->options.auth;
    // The work guard is in place before the thread starts, so run() does not return while nothing
    // is pending yet.
    st_->work.emplace(st_->io.get_executor());
    quic::ServerEndpoint::Options so;
    const TlsIdentity& id = st_->options.identity ? *st_->options.identity : loopback_identity();
    so.tls = quic::ServerTls{st_->options.alpns, id.cert_pem, id.key_pem};
    so.transport.idle_timeout = st_->options.idle_timeout;
    so.transport.max_incoming_streams = st_->options.max_streams;
    std::weak_ptr<State> weak = st_;
    // Holds only a weak_ptr to State; once State is gone, or drop is off, no packet is dropped.
    so.drop_incoming = [weak] {
        auto s = weak.lock();
        if (!s || !s->drop.load()) return false;
        ++s->dropped;
        return true;
    };
    auto local = st_->options.ipv6 ? asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0)
                                   : asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    auto ep = quic::ServerEndpoint::start(st_->io.get_executor(), local, std::move(so), [weak](quic::Connection c) {
        auto self = weak.lock();
        if (!self) return;
        auto r = std::make_shared<ConnRec>();
        r->conn = std::move(c);
        {
            // The record is listed and waiters are notified before serve starts, so
            // wait_connections can return before any line has been read.
            std::lock_guard lk(self->mu);
            self->conns.push_back(r);
            self->cv.notify_all();
        }
        asio::co_spawn(self->io, State::serve(self.get(), r), asio::detached);
    });
    // Throws before the thread exists, so there is no thread to join on this path.
    if (!ep) throw std::runtime_error("fake QUIC depth service: " + ep.error().message);
    st_->endpoint = std::move(ep.value());
    if (st_->options.tunnel) {
        st_->tunnel_reply = st_->options.tunnel_reply;
        st_->backend.emplace(st_->io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        asio::co_spawn(st_->io, State::backend_accept(st_.get()), asio::detached);
    }
    st_->thread = std::thread([s = st_.get()] { s->io.run(); });
}

FakeQuicDepth::~FakeQuicDepth() {
    // Teardown order: stop the endpoint, close the backend on the io thread, and release kept and
    // ahead streams. Then clear conns on the io thread to close the connections still open, drop
    // the work guard, post stop, and join. Posts on this single thread run in order, so the clear
    // happens before the stop.
    st_->endpoint->stop();
    if (st_->backend) asio::post(st_->io, [s = st_.get()] { s->backend->close(); });
    {
        std::lock_guard lk(st_->mu);
        for (auto& r : st_->conns) {
            r->kept.clear();
            r->ahead.clear();
        }
    }
    // Close what is still open, then let the thread finish.
    asio::post(st_->io, [s = st_] {
        std::lock_guard lk(s->mu);
        s->conns.clear();
    });
    st_->work.reset();
    asio::post(st_->io, [s = st_.get()] { s->io.stop(); });
    st_->thread.join();
}

std::uint16_t FakeQuicDepth::port() const { return st_->endpoint->local_endpoint().port(); }

std::string FakeQuicDepth::url() const {
    auto ep = st_->endpoint->local_endpoint();
    if (ep.address().is_v6()) return "quic://[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
    return "quic://" + ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Read when a first line is answered or a tunnel request arrives, so the change applies only to
// later ones.
void FakeQuicDepth::set_auth_reply(QuicAuthReply reply) { st_->auth = reply; }
void FakeQuicDepth::set_tunnel_reply(TunnelReply reply) { st_->tunnel_reply = reply; }

std::vector<std::string> FakeQuicDepth::service_requests() const {
    std::lock_guard lk(st_->mu);
    return st_->requests;
}

std::size_t FakeQuicDepth::backend_bytes() const {
    std::lock_guard lk(st_->mu);
    return st_->backend_received;
}

// Counts every byte the echo backend has received, across all tunnels.
bool FakeQuicDepth::wait_backend_bytes(std::size_t n, std::chrono::milliseconds limit) const {
    return st_->wait(limit, [&] { return st_->backend_received >= n; });
}
void FakeQuicDepth::set_drop_all(bool drop) { st_->drop = drop; }
std::size_t FakeQuicDepth::dropped_packets() const { return st_->dropped.load(); }

std::size_t FakeQuicDepth::connection_count() const {
    std::lock_guard lk(st_->mu);
    return st_->conns.size();
}

bool FakeQuicDepth::wait_connections(std::size_t n, std::chrono::milliseconds limit) const {
    return st_->wait(limit, [&] { return st_->conns.size() >= n; });
}

// A copy of the lines received so far, or empty for an unknown connection.
std::vector<std::string> FakeQuicDepth::lines(std::size_t conn) const {
    std::lock_guard lk(st_->mu);
    return conn < st_->conns.size() ? st_->conns[conn]->lines : std::vector<std::string>{};
}

bool FakeQuicDepth::wait_lines(std::size_t conn, std::size_t n, std::chrono::milliseconds limit) const {
    return st_->wait(limit, [&] { return conn < st_->conns.size() && st_->conns[conn]->lines.size() >= n; });
}

std::vector<std::string> FakeQuicDepth::keys() const {
    std::lock_guard lk(st_->mu);
    return st_->keys;
}

// Empty while the connection is open or when the index is unknown.
std::optional<FakeQuicClose> FakeQuicDepth::close_of(std::size_t conn) const {
    std::lock_guard lk(st_->mu);
    return conn < st_->conns.size() ? st_->conns[conn]->close : std::nullopt;
}

bool FakeQuicDepth::wait_closed(std::size_t conn, std::chrono::milliseconds limit) const {
    return st_->wait(limit, [&] { return conn < st_->conns.size() && st_->conns[conn]->close.has_value(); });
}

// False for an unknown connection or when the connection refuses the datagram.
bool FakeQuicDepth::send_datagram(std::size_t conn, const std::vector<std::uint8_t>& bytes) {
    auto r = st_->rec(conn);
    return r && r->conn.send_datagram(bytes);
}

// Returns what the connection's send_datagrams reports, or 0 for an unknown connection.
std::size_t FakeQuicDepth::send_datagrams(std::size_t conn, std::span<const std::vector<std::uint8_t>> all) {
    auto r = st_->rec(conn);
    if (!r) return 0;
    std::vector<std::span<const std::uint8_t>> spans(all.begin(), all.end());
    return r->conn.send_datagrams(spans);
}

// Writes the bytes on the next push stream, waiting up to 10 s. Finish ends the stream, Reset
// resets it with application code 7, and Stall keeps it open in `kept`. Success means the bytes
// were written, not that they were delivered.
bool FakeQuicDepth::send_uni(std::size_t conn, const std::vector<std::uint8_t>& bytes, UniEnd end) {
    auto r = st_->rec(conn);
    if (!r) return false;
    auto self = st_;
    return st_->run([self, r, bytes, end]() -> asio::awaitable<bool> {
        auto s = co_await State::next_uni(self.get(), r);
        if (!s) co_return false;
        quic::Stream stream = std::move(s.value());
        auto w = co_await stream.write_all(bytes, quic::Wait::within(std::chrono::seconds(10)));
        if (!w) co_return false;
        switch (end) {
            case UniEnd::Finish: (void)stream.finish(); break;
            case UniEnd::Reset: stream.reset(7); break;
            case UniEnd::Stall: {
                std::lock_guard lk(self->mu);
                r->kept.push_back(std::move(stream));
                break;
            }
        }
        co_return true;  // an ended stream goes on sending what it holds once let go
    });
}

// Takes the most recently stalled stream. It then waits in 1 ms steps, up to kWaitLimit, until no
// datagram is left unsent, and writes `rest` and finishes.
bool FakeQuicDepth::finish_stalled(std::size_t conn, const std::vector<std::uint8_t>& rest) {
    auto r = st_->rec(conn);
    if (!r) return false;
    auto self = st_;
    return st_->run([self, r, rest]() -> asio::awaitable<bool> {
        std::optional<quic::Stream> stream;
        {
            std::lock_guard lk(self->mu);
            if (r->kept.empty()) co_return false;
            stream.emplace(std::move(r->kept.back()));
            r->kept.pop_back();
        }
        // The datagrams pushed before go on the wire first: the transport would send the stream's
        // bytes ahead of datagrams still queued beside them.
        asio::steady_timer timer(self->io);
        for (const auto until = std::chrono::steady_clock::now() + kWaitLimit; r->conn.datagrams_unsent();) {
            if (std::chrono::steady_clock::now() >= until) co_return false;
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (!co_await stream->write_all(rest, quic::Wait::within(std::chrono::seconds(10)))) co_return false;
        co_return bool(stream->finish());
    });
}

// From the write until one `gap` after the finish, every packet from the client is dropped, so its
// acknowledgements of the data are lost around the end of the stream. Success also requires that
// within 10 s the end is acknowledged and at least one new stream can be opened ahead.
bool FakeQuicDepth::send_uni_end_alone(std::size_t conn, const std::vector<std::uint8_t>& bytes,
                                       std::chrono::milliseconds gap) {
    auto r = st_->rec(conn);
    if (!r) return false;
    auto self = st_;
    return st_->run([self, r, bytes, gap]() -> asio::awaitable<bool> {
        // Every stream the client allows is opened ahead first, so that after the push one more opens
        // only once the client has given back this stream's room.
        (void)co_await State::open_ahead(self.get(), r, false, {});
        auto s = co_await State::next_uni(self.get(), r);
        if (!s) co_return false;
        quic::Stream stream = std::move(s.value());
        asio::steady_timer timer(self->io);
        self->drop = true;
        bool ok = bool(co_await stream.write_all(bytes, quic::Wait::within(std::chrono::seconds(10))));
        timer.expires_after(gap);
        co_await timer.async_wait(asio::use_awaitable);
        ok = ok && stream.finish();
        timer.expires_after(gap);
        co_await timer.async_wait(asio::use_awaitable);
        self->drop = false;
        // The losses settle on a clean link before the next push drops the client's packets again:
        // the end acknowledged and the stream's room back. Otherwise the acknowledgements of one
        // stream's recovery fall into the next one's drop window, stream after stream, and each side's
        // probe time-out doubles with every stream (to seconds). A room that does not come back fails
        // the push at once, rather than the push a hundred streams later.
        constexpr std::chrono::milliseconds kSettle{10'000};
        if (ok) ok = co_await State::end_acknowledged(r, stream, kSettle);
        if (ok) ok = co_await State::open_ahead(self.get(), r, true, kSettle);
        co_return ok;
    });
}

// Does nothing for an unknown connection.
void FakeQuicDepth::close(std::size_t conn, std::uint64_t code, const std::string& reason) {
    if (auto r = st_->rec(conn)) r->conn.close(code, reason);
}

// False for an unknown connection or once the control stream is no longer being read.
bool FakeQuicDepth::stop_reading_control(std::size_t conn, bool await_reset) {
    auto r = st_->rec(conn);
    if (!r) return false;
    return st_->run([r, await_reset]() -> asio::awaitable<bool> {
        if (!r->control) co_return false;
        co_return co_await State::stop_reading(r, r->control, await_reset);
    });
}

// `n` counts tunnel streams in acceptance order across all connections. It fails when that stream
// or its connection is already gone, and always waits for the client's side to end.
bool FakeQuicDepth::stop_reading_tunnel(std::size_t n) {
    auto self = st_;
    return st_->run([self, n]() -> asio::awaitable<bool> {
        if (n >= self->tunnel_streams.size()) co_return false;
        auto r = self->tunnel_streams[n].first.lock();
        auto s = self->tunnel_streams[n].second.lock();
        if (!r || !s) co_return false;
        co_return co_await State::stop_reading(r, s, true);
    });
}

// A 4-byte big-endian length: 300 gives 00 00 01 2C.
std::vector<std::uint8_t> FakeQuicDepth::frame_header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// The payload size is cut to 32 bits for the header.
std::vector<std::uint8_t> FakeQuicDepth::frame(const std::vector<std::uint8_t>& payload) {
    auto out = frame_header(static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace varnel::testing
