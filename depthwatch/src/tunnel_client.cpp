#include "depthwatch/src/tunnel_client.hpp"

#include "depthwatch/src/control.hpp"
#include "depthwatch/src/log.hpp"
#include "depthwatch/src/quic_setup.hpp"
#include "runtime/src/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <cstring>
#include <span>
#include <tuple>

namespace varnel::depthwatch::tunnel_client {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string ep_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string udp_text(const asio::ip::udp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

struct Settings {
    std::string quic_url;
    std::string api_key;
    std::string service;
    TunnelOptions opt;
};

// Keeps the control stream open, neither reading nor writing, while its connection lives.
asio::awaitable<void> tunnel_auth_stream_task(std::shared_ptr<quic::Connection> owner, quic::Stream control) {
    quic::Stream held = std::move(control);
    auto ev = owner->events();
    std::weak_ptr<quic::Connection> conn = owner;  // the holder must not keep the connection open itself
    owner.reset();
    for (;;) {
        auto c = conn.lock();
        if (!c || c->error()) co_return;
        ev.get_and_update();
        c.reset();
        if (!co_await ev.changed()) co_return;
    }
}

asio::awaitable<Result<std::shared_ptr<quic::Connection>, std::string>> connect_tunnel(const Settings& s) {
    auto log = log_target(kTunnelTarget);
    auto target = co_await quic_client::resolve_quic_url(s.quic_url);
    if (!target) co_return Err{target.error().message};
    // Before the endpoint and TLS set-up, so that a connect failing there still shows where it went.
    log->info("Tunnel connecting to {} ({})", s.quic_url, udp_text(target->address));
    auto tls = quic_client::quic_client_config(kTunnelAlpn, *target, s.opt.extra_ca_pem);
    quic::TransportOptions transport;
    transport.idle_timeout = s.opt.idle_timeout;
    transport.peer_text_secret = s.api_key;  // the service's close reason enters our error texts
    auto ex = co_await asio::this_coro::executor;
    auto started = quic_client::start_quic_connection(ex, *target, tls, transport);
    if (!started) co_return Err{started.error().message};
    auto conn = std::make_shared<quic::Connection>(std::move(started.value()));
    auto hs = co_await conn->handshake({});
    if (!hs) co_return Err{hs.error().message};
    log->info("Tunnel QUIC connected to {}", udp_text(target->address));
    auto control = co_await quic_client::authenticate_control_stream(
        *conn, s.api_key, "Tunnel auth failed: ", quic::Wait::within(s.opt.auth_reply_timeout));
    if (!control) co_return Err{control.error().message};
    log->info("Tunnel authenticated with {}", s.quic_url);
    runtime::spawn(ex, tunnel_auth_stream_task(conn, std::move(control.value()))).detach();
    co_return conn;
}

asio::awaitable<Result<std::shared_ptr<quic::Connection>, std::string>> get_or_connect_tunnel(
    const SharedTunnelConnection& shared, const Settings& s) {
    auto g = co_await shared->lock();
    if (g->shut_down) co_return Err{std::string("Tunnel shut down")};
    if (g->conn && !g->conn->error()) co_return g->conn;
    if (g->conn) log_target(kTunnelTarget)->info("Tunnel QUIC connection lost, reconnecting...");
    auto c = co_await connect_tunnel(s);
    if (!c) co_return Err{std::move(c).error()};
    g->conn = c.value();
    co_return std::move(c.value());
}

std::string outcome(const Result<std::uint64_t, std::string>& r) {
    return r ? fmt::format("Ok({})", *r) : fmt::format("Err({})", r.error());
}

// The relay's socket reads and writes try the socket at once and wait for it only when it has
// nothing (or no room) right now: while bytes flow, a chunk costs no trip through the reactor.
asio::awaitable<std::size_t> read_tcp(tcp::socket& sock, std::span<std::uint8_t> buf, boost::system::error_code& ec) {
    for (;;) {
        const std::size_t n = sock.read_some(asio::buffer(buf.data(), buf.size()), ec);
        if (ec != asio::error::would_block) co_return n;
        std::tie(ec) = co_await sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return 0;
    }
}

asio::awaitable<std::size_t> write_tcp(tcp::socket& sock, std::span<const std::uint8_t> data,
                                       boost::system::error_code& ec) {
    std::size_t done = 0;
    while (done < data.size()) {
        done += sock.write_some(asio::buffer(data.data() + done, data.size() - done), ec);
        if (ec == asio::error::would_block) {
            std::tie(ec) = co_await sock.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        }
        if (ec) break;
    }
    co_return done;
}

asio::awaitable<Result<std::uint64_t, std::string>> tcp_to_quic(tcp::socket& sock, quic::Stream& stream) {
    std::array<std::uint8_t, kRelayBuffer> buf;
    std::uint64_t total = 0;
    Result<std::uint64_t, std::string> r(std::uint64_t{0});
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await read_tcp(sock, buf, ec);
        if (ec == asio::error::eof) break;
        if (ec) {
            r = Err{ec.message()};
            break;
        }
        auto w = co_await stream.write_all(std::span<const std::uint8_t>(buf.data(), n), {});
        if (!w) {
            r = Err{w.error().message};
            break;
        }
        total += n;
    }
    (void)stream.finish();
    if (r) r = total;
    co_return r;
}

// `lost` is told why the service's side ended, before the client's side is shut.
asio::awaitable<Result<std::uint64_t, std::string>> quic_to_tcp(quic::Stream& stream, tcp::socket& sock,
                                                                const std::function<void(std::string_view)>& lost) {
    std::array<std::uint8_t, kRelayBuffer> buf;
    std::uint64_t total = 0;
    Result<std::uint64_t, std::string> r(std::uint64_t{0});
    for (;;) {
        auto n = co_await stream.read_some(buf, {});
        if (!n) {
            if (n.error().kind != quic::ErrorKind::Finished) {
                r = Err{n.error().message};
                lost(n.error().message);
            }
            break;
        }
        boost::system::error_code ec;
        const std::size_t m = co_await write_tcp(sock, std::span<const std::uint8_t>(buf.data(), *n), ec);
        if (ec) {
            r = Err{ec.message()};
            break;
        }
        total += m;
    }
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    if (r) r = total;
    co_return r;
}

asio::awaitable<void> tunnel_session_task(tcp::socket sock, tcp::endpoint client, std::shared_ptr<Settings> s,
                                          SharedTunnelConnection shared) {
    auto log = log_target(kTunnelTarget);
    const std::string who = ep_text(client);
    // What an earlier connection from the same address left is not this one's.
    if (s->opt.endings) s->opt.endings->forget(client);
    // Always before the client's side is shut or closed: a client that sees its end finds the reason.
    auto tell = [&](std::string text) {
        if (s->opt.endings) s->opt.endings->record(client, std::move(text));
    };
    // Every failure text is fit for a log line already: the transport cleans the service's close
    // reason, and the service's reply lines are cleaned where they enter one.
    auto fail = [&](const std::string& msg) {
        log->warn("Tunnel session from {} ended: {}", who, msg);
        tell("Tunnel to " + s->service + " failed: " + msg);
    };

    auto conn = co_await get_or_connect_tunnel(shared, *s);
    if (!conn) co_return fail(conn.error());
    auto opened = co_await conn.value()->open_bidi({});
    if (!opened) co_return fail("Failed to open tunnel stream");
    quic::Stream stream = std::move(opened.value());
    nlohmann::json req = {{"service", s->service}};
    const std::string line = req.dump() + "\n";
    if (!co_await quic_client::quic_write_all(stream, line, {})) co_return fail("Failed to send service request");
    auto reply = co_await read_line(stream, quic::Wait::within(s->opt.service_reply_timeout));
    if (!reply) co_return fail(reply.error().message);
    if (!service_reply_accepted(*reply)) co_return fail("Tunnel handshake failed: " + log_text(*reply, s->api_key));
    log->debug("Tunnel established: {} -> {} (service: {})", who, s->quic_url, s->service);

    const std::function<void(std::string_view)> lost = [&](std::string_view why) {
        tell("Tunnel connection lost: " + std::string(why));
    };
    boost::system::error_code nb;
    sock.non_blocking(true, nb);  // the relay waits in the reactor only when the socket has nothing
    auto [up, down] = co_await (tcp_to_quic(sock, stream) && quic_to_tcp(stream, sock, lost));
    log->debug("Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", who, outcome(up), outcome(down));
}

// A client that wrote and closed before the lookup leaves a socket that no file holds any more, or a
// time-wait entry that reports uid 0: neither proves who connected, so only an open, established
// socket of the expected user passes (the bytes it wrote would otherwise go to the gateway).
bool peer_is_ours(const std::optional<PeerSocket>& found, uid_t expected) {
    return found && found->state == TCP_ESTABLISHED && found->inode != 0 && found->uid == expected;
}

bool passing_accept_error(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case ECONNABORTED: case EPROTO: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: return true;
        default: return false;
    }
}

// The listener and the back-off timer, shared with the signal watcher so that a late cancel never
// touches them after the loop has ended.
struct LoopIo {
    LoopIo(tcp::acceptor a, const asio::any_io_executor& strand) : acceptor(std::move(a)), backoff(strand) {}
    tcp::acceptor acceptor;
    asio::steady_timer backoff;
    std::atomic<bool> stopping{false};
};

asio::awaitable<void> tunnel_accept_loop(tcp::acceptor listener, std::shared_ptr<Settings> s, ShutdownRx shutdown_rx,
                                         SharedTunnelConnection shared) {
    auto log = log_target(kTunnelTarget);
    auto strand = co_await asio::this_coro::executor;
    auto io = std::make_shared<LoopIo>(std::move(listener), strand);
    auto& acceptor = io->acceptor;
    const uid_t expected = s->opt.expected_uid.value_or(::getuid());
    const PeerLookup lookup = s->opt.peer_lookup ? s->opt.peer_lookup : [](const tcp::endpoint& p, const tcp::endpoint& l) {
        return kernel_peer_socket(p, l, 1u << TCP_ESTABLISHED);
    };
    auto stop_requested = [&] { return io->stopping.load() || shutdown_rx.get() || shutdown_rx.is_closed(); };

    // Watches the signal beside the accept: on a stop it cancels the pending accept (or back-off wait)
    // on this loop's own strand.
    auto relay = runtime::spawn(strand, [rx = shutdown_rx, io, strand]() mutable -> asio::awaitable<void> {
        for (;;) {
            bool more = co_await rx.changed();
            if (!more || rx.get()) {
                io->stopping.store(true);
                asio::post(strand, [io] {
                    boost::system::error_code ec;
                    io->acceptor.cancel(ec);
                    io->backoff.cancel();
                });
                co_return;
            }
        }
    });

    auto retry = s->opt.accept_retry_first;
    bool shut = false;
    for (;;) {
        if (stop_requested()) {
            shut = true;
            break;
        }
        tcp::endpoint peer;
        auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (stop_requested()) {
            shut = true;  // the signal wins over a connection accepted at the same time
            break;
        }
        if (ec) {
            if (ec == asio::error::operation_aborted) continue;
            log->warn("Tunnel accept error: {}", ec.message());
            if (!passing_accept_error(ec)) break;
            io->backoff.expires_after(retry);
            (void)co_await io->backoff.async_wait(asio::as_tuple(asio::use_awaitable));
            retry = std::min(retry * 2, s->opt.accept_retry_max);
            continue;
        }
        retry = s->opt.accept_retry_first;
        boost::system::error_code e2;
        peer = sock.remote_endpoint(e2);
        if (e2) continue;
        log->debug("Tunnel accepted TCP from {}", ep_text(peer));
        // Only our own user's programs may use the tunnel: it reaches the broker's gateway.
        auto found = lookup(peer, sock.local_endpoint(e2));
        if (!peer_is_ours(found, expected)) {
            log->warn("Tunnel refused connection from {}: not an open connection of the same user", ep_text(peer));
            continue;
        }
        runtime::spawn(strand, tunnel_session_task(std::move(sock), peer, s, shared)).detach();
    }
    relay.abort();
    (void)co_await relay.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);  // the port closes now, not when the last watcher lets go
    if (shut) {
        log->info("Tunnel accept loop shutting down");
        auto g = co_await shared->lock();
        g->shut_down = true;
        if (auto c = std::move(g->conn)) quic_client::close_quic_connection(*c, 0);
    }
}

}  // namespace

asio::awaitable<Result<tcp::endpoint, std::string>> start_tunnel(const std::string& quic_url, const std::string& api_key,
                                                                 const std::string& service, ShutdownRx shutdown_rx) {
    co_return co_await start_tunnel(quic_url, api_key, service, std::move(shutdown_rx), TunnelOptions{});
}

asio::awaitable<Result<tcp::endpoint, std::string>> start_tunnel(const std::string& quic_url, const std::string& api_key,
                                                                 const std::string& service, ShutdownRx shutdown_rx,
                                                                 TunnelOptions options) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    const tcp::endpoint want(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(want.protocol(), ec);
    if (!ec) acceptor.bind(want, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return Err{std::string("Failed to bind tunnel listener")};
    auto local = acceptor.local_endpoint(ec);
    if (ec) co_return Err{ec.message()};
    log_target(kTunnelTarget)->info("Tunnel listener bound on {}", ep_text(local));
    auto shared = std::make_shared<runtime::AsyncMutex<TunnelSlot>>();
    auto settings = std::make_shared<Settings>(Settings{quic_url, api_key, service, std::move(options)});
    runtime::spawn(ex, tunnel_accept_loop(std::move(acceptor), std::move(settings), std::move(shutdown_rx),
                                          std::move(shared)))
        .detach();
    co_return local;
}

std::optional<PeerSocket> kernel_peer_socket(const tcp::endpoint& peer, const tcp::endpoint& local, std::uint32_t states) {
    if (!peer.address().is_v4() || !local.address().is_v4()) return std::nullopt;
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 r;
    } req{};
    req.nlh.nlmsg_len = sizeof req;
    req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.nlh.nlmsg_flags = NLM_F_REQUEST;
    req.r.sdiag_family = AF_INET;
    req.r.sdiag_protocol = IPPROTO_TCP;
    req.r.idiag_states = states;
    // The client's socket: its source is the peer address, its destination our listener.
    req.r.id.idiag_sport = htons(peer.port());
    req.r.id.idiag_dport = htons(local.port());
    const auto src = peer.address().to_v4().to_bytes();
    const auto dst = local.address().to_v4().to_bytes();
    std::memcpy(&req.r.id.idiag_src[0], src.data(), 4);
    std::memcpy(&req.r.id.idiag_dst[0], dst.data(), 4);
    req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    std::optional<PeerSocket> found;
    if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&nl), sizeof nl) == static_cast<ssize_t>(sizeof req)) {
        alignas(nlmsghdr) char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // The messages of the answer, each checked to lie inside what was read.
        const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= len;) {
            auto* h = reinterpret_cast<nlmsghdr*>(buf + at);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len - at) break;
            at += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            auto* m = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h));
            if (m->id.idiag_sport == req.r.id.idiag_sport && m->id.idiag_dport == req.r.id.idiag_dport &&
                m->id.idiag_src[0] == req.r.id.idiag_src[0] && m->id.idiag_dst[0] == req.r.id.idiag_dst[0]) {
                found = PeerSocket{m->idiag_uid, m->idiag_state, m->idiag_inode};
                break;
            }
        }
    }
    ::close(fd);
    return found;
}

}  // namespace varnel::depthwatch::tunnel_client
