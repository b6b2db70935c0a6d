#include "depthwatch/src/quic_client.hpp"

#include "depthwatch/src/control.hpp"
#include "depthwatch/src/dispatch.hpp"
#include "depthwatch/src/log.hpp"
#include "depthwatch/src/message.hpp"
#include "depthwatch/src/quic_setup.hpp"
#include "runtime/src/runtime.hpp"

#include <fmt/format.h>

#include <map>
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

// The service's unidirectional streams: ids 3, 7, 11, ... in the order it opens them.
constexpr std::int64_t kFirstServerUni = 3;
constexpr std::int64_t kStreamIdStep = 4;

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
        // Frames of the service's streams that are not handed on yet, by stream id. The service's data
        // is applied in the order it sent it, which for streams is the order it opened them: increasing
        // ids. A later stream can arrive first (a packet of an earlier one lost and resent), so its frame
        // waits for every earlier one; so do datagrams, as they would behind a frame being read.
        std::map<std::int64_t, FrameIn> frames;
        std::int64_t next_stream = kFirstServerUni;
        std::optional<Clock::time_point> gap_since;  // an earlier stream missing while a later one waits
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
            // (c) datagrams, unless a stream's frame is on its way: a batch taken with one lock, handled in
            // order. Depth rows of consecutive depth messages go to their channel in one hand-over, before
            // any other record; a stop that comes meanwhile ends the batch like a pass.
            const bool datagrams_wait = !frames.empty();
            if (const std::size_t n = datagrams_wait ? 0 : conn.try_recv_datagrams(dgrams, kDatagramBatch)) {
                marked = false;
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
                    if (!rows_.empty() && co_await send_depth_rows(tx_.depth_tx, rows_)) co_return SessionResult{};
                    // Most messages fit their channel at once and skip the waiting dispatch.
                    std::optional<bool> receiver_gone =
                        try_dispatch_l2_message(body, tx_.depth_tx, tx_.trade_tx, tx_.volume_tx);
                    if (!receiver_gone) {
                        receiver_gone = co_await dispatch_l2_message(std::move(body), tx_.depth_tx, tx_.trade_tx,
                                                                     tx_.volume_tx, tx_.contract_info_tx,
                                                                     tx_.status_tx, tx_.luld_tx);
                    }
                    if (*receiver_gone) co_return SessionResult{};
                }
                if (!rows_.empty() && co_await send_depth_rows(tx_.depth_tx, rows_)) co_return SessionResult{};
                continue;
            }
            // (d) the next stream's frame once all of it is in. A frame still on its way is kept beside
            // the loop with its bytes in the transport; it is released once its bytes stop for the stall
            // limit, and an earlier stream that never shows up (opened and left unused) is given up
            // after the same limit.
            const auto now = Clock::now();
            while (auto uni = conn.try_accept_uni()) {
                marked = false;
                const std::int64_t id = uni->id();
                // An earlier stream whose turn was given up: its data is older than what was applied.
                if (id < next_stream) continue;
                frames.emplace(id, FrameIn{std::move(*uni), std::nullopt, 0, now});
            }
            for (auto& [id, f] : frames) note_progress(f, now);
            std::optional<std::vector<std::uint8_t>> payload;
            while (!frames.empty() && !payload) {
                const auto head = frames.begin();
                if (head->first != next_stream) {
                    if (!gap_since) gap_since = now;
                    // Nothing missing can come once the connection is gone.
                    if (now - *gap_since < opt_.timings.frame_stall_timeout && !conn.error()) break;
                    next_stream = head->first;
                }
                gap_since.reset();
                if (look_at(head->second, now, payload) == FrameStep::Waiting) break;
                frames.erase(head);  // releases the stream
                next_stream += kStreamIdStep;
                marked = false;
            }
            if (payload) {
                if (co_await handle_frame(*payload, last_seq)) co_return SessionResult{};
                continue;
            }
            // Nothing buffered: a connection that is gone ends the session once the datagrams it left
            // have been read (their side reports it).
            if (auto e = conn.error(); e && !datagrams_wait) {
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
            if (frames.empty()) {
                co_await ev.changed();
            } else {
                const auto waits_since = gap_since ? *gap_since : frames.begin()->second.moved;
                const auto limit = waits_since + opt_.timings.frame_stall_timeout;
                if (limit > now) (void)co_await ev.changed_for(limit - now);
            }
        }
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

    // A frame on its way in on a unidirectional stream. Its bytes wait in the transport, under the
    // stream's flow control, until all of it is there: a frame that declares much and sends little
    // costs only what it sent.
    struct FrameIn {
        quic::Stream stream;
        std::optional<std::uint32_t> length;  // once the 4-byte header is taken
        std::size_t seen = 0;                 // bytes of the frame seen so far
        Clock::time_point moved;              // when `seen` last grew; the stall limit counts from here
    };
    enum class FrameStep { Waiting, Ready, Dropped };

    // Stamps a frame whose bytes grew; a frame waiting for its turn keeps its own clock, so frames
    // that stalled together are released together.
    static void note_progress(FrameIn& f, Clock::time_point now) {
        const std::size_t seen = f.stream.received().waiting + (f.length ? 4 : 0);
        if (seen != f.seen) {
            f.seen = seen;
            f.moved = now;
        }
    }

    // Ready: the whole payload is in `payload`. Dropped: the stream ended or reset before the frame was
    // whole, its length is refused, or its bytes stopped for the stall limit (no line, as a failed read).
    FrameStep look_at(FrameIn& f, Clock::time_point now, std::optional<std::vector<std::uint8_t>>& payload) {
        auto in = f.stream.received();
        const bool may_wait = in.more && now - f.moved < opt_.timings.frame_stall_timeout;
        if (!f.length) {
            std::uint8_t header[4];
            if (!f.stream.try_read_exact(header)) return may_wait ? FrameStep::Waiting : FrameStep::Dropped;
            const std::uint32_t len = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                                      (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
            if (len > kQuicFrameMax) {
                log_->warn("QUIC reliable stream payload too large: {} bytes", len);
                return FrameStep::Dropped;
            }
            f.length = len;
            in = f.stream.received();
        }
        if (in.waiting >= *f.length) {
            // All of it is here: one buffer of exactly its length.
            std::vector<std::uint8_t> bytes(*f.length);
            if (!f.stream.try_read_exact(bytes)) return FrameStep::Dropped;
            payload = std::move(bytes);
            return FrameStep::Ready;
        }
        return may_wait ? FrameStep::Waiting : FrameStep::Dropped;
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
