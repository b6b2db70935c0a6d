#include "depthwatch/src/quic_client.hpp"

#include "depthwatch/src/control.hpp"
#include "depthwatch/src/dispatch.hpp"
#include "depthwatch/src/log.hpp"
#include "depthwatch/src/message.hpp"
#include "depthwatch/src/quic_order.hpp"
#include "depthwatch/src/quic_setup.hpp"
#include "runtime/src/runtime.hpp"

#include <fmt/format.h>

#include <span>
#include <vector>

namespace varnel::depthwatch {

namespace asio = boost::asio;

namespace quic_client {

void check_seq_gap(std::uint64_t seq, std::uint64_t& last_seq) {
    const std::uint64_t last = last_seq;
    if (auto missed = check_seq(seq, last_seq)) {
        log_target(kQuicTarget)->warn("L2 QUIC seq gap: {} messages missed (last={}, got={})", *missed, last, seq);
    }
}

namespace {

// Datagrams taken and handled per pass: enough that one lock and one hand-over serve many, few
// enough that the shutdown signal and depth commands are looked at again soon.
constexpr std::size_t kDatagramBatch = 64;
// Taken per pass while something waits: they are only queued, and the transport's queue is smaller.
constexpr std::size_t kWaitingBatch = 1024;

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

using SessionResult = Result<void, std::string>;

class FeedTask {
public:
    FeedTask(std::string url, std::string symbol, std::optional<std::string> api_key, bool luld, bool l1_only,
             ShutdownRx shutdown_rx, FeedSenders tx, QuicFeedOptions options, asio::any_io_executor ex)
        : url_(std::move(url)),
          symbol_(std::move(symbol)),
          api_key_(std::move(api_key)),
          luld_(luld),
          l1_only_(l1_only),
          shutdown_rx_(std::move(shutdown_rx)),
          tx_(std::move(tx)),
          opt_(std::move(options)),
          ex_(std::move(ex)),
          log_(log_target(kQuicTarget)) {}

    asio::awaitable<void> run() {
        for (;;) {
            if (shutdown_rx_.get()) {
                log_->info("L2 QUIC task: shutdown before connect for {}", symbol_);
                co_return;
            }
            auto r = co_await quic_session();
            if (subscribed_ && !shutdown_rx_.get()) {
                subscribed_ = false;
                co_await send_depth_clear(tx_.depth_tx);
            }
            if (r) {
                log_->info("L2 QUIC: clean disconnect for {}", symbol_);
            } else {
                // The error is fit for a log line already: the transport cleans the service's close
                // reason, the authentication its reply line.
                log_->warn("L2 QUIC connection error for {}: {}", symbol_, r.error());
                // Shown to the user until the next subscription succeeds.
                troubled_ = true;
                tx_.trouble_tx.send(retry_trouble(opt_.timings.reconnect_pause, r.error(), secret()));
            }
            if (shutdown_rx_.get()) co_return;
            log_->info("L2 QUIC disconnected for {}, reconnecting in 3s...", symbol_);
            // Only true or a gone owner ends the pause; another value is no reason to stop.
            const auto deadline = Clock::now() + opt_.timings.reconnect_pause;
            for (;;) {
                if (stop_requested()) co_return;
                const auto now = Clock::now();
                if (now >= deadline) break;
                auto changed = co_await shutdown_rx_.changed_for(deadline - now);
                if (!changed) break;
            }
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    bool stop_requested() const { return shutdown_rx_.get() || shutdown_rx_.is_closed(); }
    // The key, which no text from the service may show in a line of ours.
    std::string_view secret() const { return api_key_ ? std::string_view(*api_key_) : std::string_view(); }
    // stop_requested() without the signal's lock while its value has not changed.
    bool stop_seen() const { return (shutdown_rx_.has_changed() || shutdown_rx_.is_closed()) && stop_requested(); }
    std::function<bool()> stop_test() const {
        return [this] { return stop_requested(); };
    }

    asio::awaitable<SessionResult> quic_session() {
        auto target = co_await quic_client::resolve_quic_url(url_);
        if (!target) co_return Err{target.error().message};
        quic::TransportOptions transport;
        transport.idle_timeout = opt_.timings.idle_timeout;
        transport.peer_text_secret = secret();  // the service's close reason enters our error texts
        auto started = start_quic_connection(ex_, *target,
                                             quic_client_config(kQuicFeedAlpn, *target, opt_.extra_ca_pem), transport);
        if (!started) co_return Err{started.error().message};
        quic::Connection conn = std::move(started.value());

        // Every change of the shutdown signal wakes whatever the session waits for on the connection.
        auto wake = conn.waker();
        auto shutdown_relay = runtime::spawn(ex_, [rx = shutdown_rx_, wake]() mutable -> asio::awaitable<void> {
            for (;;) {
                bool more = co_await rx.changed();
                wake();
                if (!more) co_return;
            }
        });
        runtime::TaskHandle<void> command_relay;
        auto r = co_await session_body(conn, *target, command_relay);
        shutdown_relay.abort();
        (void)co_await shutdown_relay.join();
        if (command_relay.valid()) {
            command_relay.abort();
            (void)co_await command_relay.join();
        }
        co_return r;
    }

    asio::awaitable<SessionResult> session_body(quic::Connection& conn, const QuicTarget& target,
                                                runtime::TaskHandle<void>& command_relay) {
        auto hs = co_await conn.handshake(quic::Wait{std::nullopt, stop_test()});
        if (!hs) {
            if (hs.error().kind == quic::ErrorKind::Stopped) co_return SessionResult{};
            co_return Err{hs.error().message};
        }
        log_->info("L2 QUIC: connected to {}", endpoint_text(target.address));

        auto control_r = co_await authenticate_control_stream(
            conn, api_key_, "QUIC auth failed: ", quic::Wait::within(opt_.timings.auth_reply_timeout, stop_test()));
        if (!control_r) {
            if (control_r.error().stopped) co_return SessionResult{};
            co_return Err{control_r.error().message};
        }
        quic::Stream control = std::move(control_r.value());

        const ControlValues values{symbol_, 0, {}};
        for (ControlKind kind : {l1_only_ ? ControlKind::SubscribeL1 : ControlKind::Subscribe, ControlKind::SubscribeLuld}) {
            if (kind == ControlKind::SubscribeLuld && !luld_) break;
            auto w = co_await quic_write_all(control, control_message(kind, ControlTransport::Quic, values),
                                             quic::Wait{std::nullopt, stop_test()});
            if (!w) {
                if (w.error().stopped) co_return SessionResult{};
                co_return Err{w.error().message};
            }
        }
        log_->info("{} QUIC: authenticated and subscribed to {}{}", l1_only_ ? "L1" : "L2", symbol_,
                   luld_ ? " (with LULD)" : "");
        subscribed_ = true;
        if (troubled_) {
            troubled_ = false;
            tx_.trouble_tx.send(std::nullopt);
        }
        std::uint64_t last_seq = 0;

        // Depth commands stay in their channel until the loop takes them, so the channel keeps its
        // capacity (a full one tells the depth command to restart the feed) and what a session leaves
        // is there for the next. The relay only wakes the loop when a command waits (or the channel
        // ended), then waits until the loop has taken one before it looks again.
        bool watch_commands = true;
        std::uint64_t taken = 0;
        auto [taken_tx, taken_rx] = runtime::Watch<std::uint64_t>::create(0);
        command_relay = runtime::spawn(
            ex_, [rx = &tx_.depth_cmd_rx, seen = std::move(taken_rx), wake = conn.waker()]() mutable -> asio::awaitable<void> {
                for (;;) {
                    co_await rx->ready();
                    wake();
                    if (!co_await seen.changed()) co_return;
                }
            });

        // One pass handles one event, looked at in the fixed order. A pass that finds nothing marks the
        // connection's events seen and looks once more before it waits, so no change is missed and a
        // busy feed does not pay for the mark on every pass.
        // Every datagram of the session is taken into these buffers.
        std::vector<std::vector<std::uint8_t>> dgrams;
        // What arrived is handed on in the order the service sent it; what has to wait for something
        // earlier waits there, within its bounds.
        ArrivalOrder order(opt_.timings.frame_stall_timeout, opt_.waiting_datagram_bytes);
        auto ev = conn.events();
        bool marked = false;
        for (;;) {
            // (a) the shutdown signal
            if (shutdown_rx_.get()) {
                log_->info("L2 QUIC: shutdown signal for {}", symbol_);
                close_quic_connection(conn, 0);
                co_return SessionResult{};
            }
            if (shutdown_rx_.is_closed()) co_return SessionResult{};
            // (b) a depth command
            if (watch_commands) {
                auto cmd = tx_.depth_cmd_rx.try_recv();
                if (cmd) {
                    taken_tx.send(++taken);
                    const DepthCommand n = *cmd;
                    marked = false;
                    auto w = co_await quic_write_all(
                        control,
                        control_message(ControlKind::SetDepth, ControlTransport::Quic, ControlValues{symbol_, n, {}}),
                        quic::Wait{std::nullopt, stop_test()});
                    if (w) {
                        log_->debug("L2 QUIC: sent set_depth {} for {}", n, symbol_);
                    } else if (!w.error().stopped) {
                        log_->warn("L2 QUIC: failed to send set_depth: {}", w.error().message);
                    }
                    continue;
                }
                if (cmd.error() == runtime::RecvError::Closed) {
                    log_->debug("L2 QUIC: command channel closed for {}", symbol_);
                    watch_commands = false;
                    marked = false;
                    continue;
                }
            }
            // What arrived: the datagrams first, then the streams, so that every stream that came
            // before one of these datagrams is known when its place is decided. While something
            // waits the transport is drained whole, so its own bounded queue loses nothing.
            const auto now = Clock::now();
            std::uint64_t first = 0;
            const std::size_t got =
                conn.try_recv_datagrams(dgrams, order.waiting() ? kWaitingBatch : kDatagramBatch, &first);
            while (auto uni = conn.try_accept_uni()) {
                marked = false;
                order.add_stream(std::move(*uni), now);
            }
            // Taken even when none came: the count tells which streams' frames may go. A frame that
            // waits for a datagram not taken yet waits only for the next pass: this one accepted its
            // stream or took datagrams, so it does not sleep.
            if (got) marked = false;
            std::size_t n = order.take_datagrams(dgrams, got, first, now);
            // (c) datagrams whose turn has come: a batch handled in order. Depth rows of consecutive
            // depth messages go to their channel in one hand-over, before any other record; a stop that
            // comes meanwhile ends the batch like a pass.
            if (n == 0) {
                std::uint64_t dropped = 0;
                n = order.ready_datagrams(dgrams, kDatagramBatch, dropped);
                if (dropped) {
                    log_->warn("L2 QUIC: {} datagrams dropped for {} while they waited for an earlier stream",
                               dropped, symbol_);
                }
            }
            if (n) {
                marked = false;
                if (co_await handle_datagrams(n, dgrams, last_seq)) co_return SessionResult{};
                continue;
            }
            // (d) the frame whose turn has come, once whole.
            if (order.waiting()) {
                // Nothing missing or on its way can come once the connection is gone.
                auto frame = order.next_frame(now, [&conn] { return conn.error().has_value(); });
                if (frame) {
                    marked = false;
                    if (opt_.on_frame) opt_.on_frame(frame->stream, frame->opened_after);
                    if (co_await handle_frame(frame->payload, last_seq)) co_return SessionResult{};
                    continue;
                }
                if (order.datagrams_ready()) continue;
            } else if (auto e = conn.error()) {
                // Nothing left: a connection that is gone ends the session once the datagrams it left
                // have been read (their side reports it).
                std::string text = fmt::format("QUIC datagram read error: {}", e->message);
                log_->error("{}", text);
                co_return Err{text};
            }
            if (!marked) {
                ev.get_and_update();
                marked = true;
                continue;
            }
            marked = false;
            if (auto limit = order.next_deadline()) {
                if (*limit > now) (void)co_await ev.changed_for(*limit - now);
            } else {
                co_await ev.changed();
            }
        }
    }

    // Datagrams dgrams[0..n), in order; true when the application's receiving end is gone.
    asio::awaitable<bool> handle_datagrams(std::size_t n, std::vector<std::vector<std::uint8_t>>& dgrams,
                                           std::uint64_t& last_seq) {
        for (std::size_t i = 0; i < n && !stop_seen(); ++i) {
            auto env = decode_l2_envelope(std::span<const std::uint8_t>(dgrams[i]), secret());
            if (!env) {
                log_->debug("Failed to decode QUIC datagram: {}", env.error().message);
                continue;
            }
            note_skipped_rows(env.value().body);
            check_seq_gap(env.value().seq, last_seq);
            L2Message& body = env.value().body;
            if (body.value.index() == 0) {
                rows_.push_back(depth_event_of(std::get<0>(std::move(body.value))));
                continue;
            }
            if (!rows_.empty() && co_await send_depth_rows(tx_.depth_tx, rows_)) co_return true;
            // Most messages fit their channel at once and skip the waiting dispatch.
            std::optional<bool> receiver_gone = try_dispatch_l2_message(body, tx_.depth_tx, tx_.trade_tx, tx_.volume_tx);
            if (!receiver_gone) {
                receiver_gone = co_await dispatch_l2_message(std::move(body), tx_.depth_tx, tx_.trade_tx, tx_.volume_tx,
                                                             tx_.contract_info_tx, tx_.status_tx, tx_.luld_tx);
            }
            if (*receiver_gone) co_return true;
        }
        if (rows_.empty()) co_return false;
        const bool gone = co_await send_depth_rows(tx_.depth_tx, rows_);
        co_return gone;
    }

    void note_skipped_rows(const L2Message& body) const {
        if (const std::size_t skipped = skipped_snapshot_rows(body))
            log_->debug("L2 QUIC snapshot for {}: {} rows past {} per side skipped", symbol_, skipped, kMaxRowsPerSide);
    }

    // Sequence check and dispatch; true when the application's receiving end is gone.
    asio::awaitable<bool> handle(L2Envelope env, std::uint64_t& last_seq) {
        note_skipped_rows(env.body);
        check_seq_gap(env.seq, last_seq);
        co_return co_await dispatch_l2_message(std::move(env.body), tx_.depth_tx, tx_.trade_tx, tx_.volume_tx,
                                               tx_.contract_info_tx, tx_.status_tx, tx_.luld_tx);
    }

    // One whole frame's payload; true when the application's receiving end is gone.
    asio::awaitable<bool> handle_frame(std::span<const std::uint8_t> payload, std::uint64_t& last_seq) {
        auto env = decode_l2_envelope(payload, secret());
        if (!env) {
            log_->debug("Failed to decode QUIC stream payload: {}", env.error().message);
            co_return false;
        }
        co_return co_await handle(std::move(env.value()), last_seq);
    }

    std::string url_;
    std::string symbol_;
    std::optional<std::string> api_key_;
    bool luld_;
    bool l1_only_;
    ShutdownRx shutdown_rx_;
    FeedSenders tx_;
    QuicFeedOptions opt_;
    asio::any_io_executor ex_;
    std::shared_ptr<spdlog::logger> log_;
    bool troubled_ = false;  // a trouble is shown
    bool subscribed_ = false;  // a session got as far as its subscription: its rows may be in a book
    std::vector<DepthEvent> rows_;  // depth rows of the datagram batch being handled
};

}  // namespace

L2FeedHandle spawn_quic_feed(std::string url, std::string symbol, std::optional<std::string> api_key, bool luld,
                             bool l1_only, ShutdownRx shutdown_rx) {
    return spawn_quic_feed(std::move(url), std::move(symbol), std::move(api_key), luld, l1_only,
                           std::move(shutdown_rx), QuicFeedOptions{});
}

L2FeedHandle spawn_quic_feed(std::string url, std::string symbol, std::optional<std::string> api_key, bool luld,
                             bool l1_only, ShutdownRx shutdown_rx, QuicFeedOptions options) {
    FeedChannels ch = make_feed_channels();
    std::optional<asio::any_io_executor> ex = options.executor;
    if (!ex) {
        if (auto* rt = runtime::Runtime::current()) ex = rt->executor();
    }
    if (!ex) return std::move(ch.handle);  // the senders go with `ch.task`: the channels read as closed
    auto task = std::make_shared<FeedTask>(std::move(url), std::move(symbol), std::move(api_key), luld, l1_only,
                                           std::move(shutdown_rx), std::move(ch.task), std::move(options), *ex);
    runtime::spawn(*ex, [task]() -> asio::awaitable<void> { co_await task->run(); }).detach();
    return std::move(ch.handle);
}

}  // namespace quic_client

}  // namespace varnel::depthwatch
