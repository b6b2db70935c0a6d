/*
 * Keeps what the QUIC feed receives in the order the service sent it. Streams are held in a map by
 * id, and waiting datagrams sit in a queue, each tagged with the highest stream id opened before
 * it. A frame is read out only when its id's turn comes, and turns that can hand on nothing are
 * kept as ranges that are skipped at once. The caller hands over streams with add_stream before
 * the datagrams that follow them. When next_frame returns nothing, the caller drains
 * ready_datagrams first.
 */
#include "depthwatch/src/quic_order.hpp"

#include "depthwatch/src/log.hpp"
#include "depthwatch/src/quic_client.hpp"

#include <algorithm>
#include <limits>

namespace varnel::depthwatch::quic_client {

namespace {

// The service's unidirectional streams: ids 3, 7, 11, ... in the order it opens them.
constexpr std::int64_t kFirstServerUni = 3;
// QUIC keeps a stream's type in the low two bits of its id, so consecutive server-opened
// unidirectional streams differ by 4.
constexpr std::int64_t kStreamIdStep = 4;

// What a waiting datagram costs beyond its bytes: its entry and its buffer's bookkeeping.
constexpr std::size_t kWaitingOverhead = 64;

}  // namespace

ArrivalOrder::ArrivalOrder(Clock::duration stall_limit, std::size_t datagram_bytes)
    : stall_limit_(stall_limit), datagram_bytes_(datagram_bytes), next_(kFirstServerUni) {}

void ArrivalOrder::add_stream(quic::Stream stream, Clock::time_point now) {
    const std::int64_t id = stream.id();
    const std::uint64_t after = stream.datagrams_before();
    // Entries with the same datagram count merge, and each entry keeps the running highest id. For
    // example, streams 3 and 7 with no datagram before them give (0,7); a datagram, then stream
    // 11, adds (1,11).
    if (!opened_.empty() && opened_.back().first == after) {
        opened_.back().second = std::max(opened_.back().second, id);
    } else {
        opened_.emplace_back(after, std::max(id, opened_.empty() ? horizon_ : opened_.back().second));
    }
    highest_ = std::max(highest_, id);
    // A stream whose turn was given up: its data is older than what was applied. Released unread.
    if (id < next_) return;
    auto [it, added] = frames_.try_emplace(id, FrameIn{std::move(stream), std::nullopt, 0, now, now});
    // A duplicate id keeps the stream already held.
    if (!added) return;
    // A stream that already ended or was refused settles its turn at once instead of being held.
    if (status(it->second, now) == Status::Dead) {
        frames_.erase(it);
        settle(id);
    }
}

std::size_t ArrivalOrder::take_datagrams(std::vector<Bytes>& dgrams, std::size_t n, std::uint64_t first,
                                         Clock::time_point now) {
    std::size_t direct = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t number = first + i;
        // Streams counted before datagram `number` arrived ahead of it. For example, entry (1,11)
        // and datagram 1 raise horizon_ to 11.
        while (!opened_.empty() && opened_.front().first <= number) {
            horizon_ = std::max(horizon_, opened_.front().second);
            opened_.pop_front();
        }
        // A datagram goes at once only if all earlier ones in this take did, none wait, and every
        // stream before it has had its turn. For example, horizon 7 with next_ 11 goes at once.
        if (direct == i && queue_.empty() && horizon_ < next_) {
            ++direct;
            continue;
        }
        queued_bytes_ += dgrams[i].size() + kWaitingOverhead;
        queue_.push_back(Waiting{std::move(dgrams[i]), horizon_, now});
        dgrams[i] = Bytes();
        // The oldest are dropped until the bytes fit, but the newest is always kept, even when it
        // alone exceeds the budget.
        while (queued_bytes_ > datagram_bytes_ && queue_.size() > 1) {
            queued_bytes_ -= queue_.front().bytes.size() + kWaitingOverhead;
            queue_.pop_front();
            ++dropped_;
        }
    }
    // The max keeps taken_ from moving back on an older take.
    taken_ = std::max(taken_, first + n);
    return direct;
}

std::size_t ArrivalOrder::ready_datagrams(std::vector<Bytes>& dgrams, std::size_t max, std::uint64_t& dropped) {
    dropped = 0;
    // The buffers swapped out of `dgrams` leave with the popped queue entries.
    if (dgrams.size() < max) dgrams.resize(max);
    std::size_t n = 0;
    while (n < max && !queue_.empty() && queue_.front().horizon < next_) {
        queued_bytes_ -= queue_.front().bytes.size() + kWaitingOverhead;
        dgrams[n++].swap(queue_.front().bytes);
        queue_.pop_front();
    }
    // Drops are reported only together with a batch; dropped_ resets to zero by the swap.
    if (n) std::swap(dropped, dropped_);
    return n;
}

bool ArrivalOrder::datagrams_ready() const { return !queue_.empty() && queue_.front().horizon < next_; }

std::optional<ArrivalOrder::Frame> ArrivalOrder::next_frame(Clock::time_point now, const std::function<bool()>& gone) {
    if (next_ > highest_) return std::nullopt;
    refresh(now);
    // Asked only when something ahead is missing or on its way.
    std::optional<std::int64_t> give_up;
    // give_up_through and `gone` are evaluated at most once per call, and only when a turn is
    // blocked.
    auto given_up = [&](std::int64_t id) {
        if (!give_up) give_up = give_up_through(now, gone());
        return id <= *give_up;
    };
    while (next_ <= highest_) {
        // A turn passed without a frame may have let datagrams waiting for it go: they come first.
        if (datagrams_ready()) return std::nullopt;
        // A settled range starting at the current turn is skipped whole. For example, {11→19} with
        // next_ 11 gives next_ 23.
        if (!settled_.empty() && settled_.begin()->first == next_) {
            next_ = settled_.begin()->second + kStreamIdStep;
            settled_.erase(settled_.begin());
            continue;
        }
        if (!frames_.empty() && frames_.begin()->first == next_) {
            FrameIn& f = frames_.begin()->second;
            std::optional<Frame> frame;
            const Status st = status(f, now);
            if (st == Status::Whole) {
                // A datagram that reached the transport before this stream but after the last take
                // (both can land while a pass runs) goes first: the next pass takes it.
                if (f.stream.datagrams_before() > taken_) return std::nullopt;
                // Until its turn the frame stayed in the transport, under its flow control; now it goes
                // into one buffer of exactly its length.
                Bytes bytes(*f.length);
                // If the read fails, the stream is still released and its turn passes without a
                // frame.
                if (f.stream.try_read_exact(bytes)) frame = Frame{std::move(bytes), next_, f.stream.datagrams_before()};
            } else if (st == Status::OnItsWay && now - f.moved < stall_limit_ && !given_up(next_)) {
                return std::nullopt;  // on its way
            }
            frames_.erase(frames_.begin());  // releases the stream
            next_ += kStreamIdStep;
            if (frame) return frame;
            continue;
        }
        // Missing: it may still come, unless something behind it has waited long enough.
        if (!given_up(next_)) return std::nullopt;
        std::int64_t known = highest_ + kStreamIdStep;
        if (!frames_.empty()) known = std::min(known, frames_.begin()->first);
        if (!settled_.empty()) known = std::min(known, settled_.begin()->first);
        // Turns move to the next known id or to just past give_up, whichever is lower. The
        // comparison comes first so the max from a lost connection is never incremented. For
        // example, next_ 3, frames {11}, give_up 7 gives next_ 11.
        next_ = *give_up >= known ? known : std::min(known, *give_up + kStreamIdStep);
    }
    return std::nullopt;
}

std::optional<ArrivalOrder::Clock::time_point> ArrivalOrder::next_deadline() const {
    std::optional<Clock::time_point> at;
    auto consider = [&](Clock::time_point t) {
        if (!at || t < *at) at = t;
    };
    // The current turn runs from its last progress; later streams run from arrival, since their
    // wait is what gives up earlier turns.
    for (const auto& [id, f] : frames_) consider(id == next_ ? f.moved + stall_limit_ : f.since + stall_limit_);
    // Only the oldest blocked datagram matters, since it has waited longest.
    if (!queue_.empty() && queue_.front().horizon >= next_) consider(queue_.front().since + stall_limit_);
    return at;
}

ArrivalOrder::Status ArrivalOrder::status(FrameIn& f, Clock::time_point now) {
    auto in = f.stream.received();
    // After the header is read it no longer counts in `waiting`, so its 4 bytes are added back to
    // keep `seen` comparable.
    if (const std::size_t seen = in.waiting + (f.length ? 4 : 0); seen != f.seen) {
        f.seen = seen;
        f.moved = now;
    }
    if (!f.length) {
        std::uint8_t header[4];
        // With the header incomplete, the frame can still come only if the stream may receive
        // more.
        if (!f.stream.try_read_exact(header)) return in.more ? Status::OnItsWay : Status::Dead;
        // The length is big-endian.
        const std::uint32_t len = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                                  (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
        if (len > kQuicFrameMax) {
            log_target(kQuicTarget)->warn("QUIC reliable stream payload too large: {} bytes", len);
            return Status::Dead;
        }
        f.length = len;
        in = f.stream.received();
    }
    if (in.waiting >= *f.length) return Status::Whole;
    return in.more ? Status::OnItsWay : Status::Dead;
}

void ArrivalOrder::settle(std::int64_t id) {
    // Ranges merge with their neighbours. For example, {3→3} and {11→15}, settling 7, become
    // {3→15}.
    auto after = settled_.find(id + kStreamIdStep);
    std::int64_t last = id;
    if (after != settled_.end()) {
        last = after->second;
        settled_.erase(after);
    }
    auto it = settled_.lower_bound(id);
    if (it != settled_.begin() && std::prev(it)->second == id - kStreamIdStep) {
        std::prev(it)->second = last;
        return;
    }
    settled_.emplace(id, last);
}

void ArrivalOrder::refresh(Clock::time_point now) {
    for (auto it = frames_.begin(); it != frames_.end();) {
        if (status(it->second, now) == Status::Dead) {
            const std::int64_t id = it->first;
            it = frames_.erase(it);
            settle(id);
        } else {
            ++it;
        }
    }
}

std::int64_t ArrivalOrder::give_up_through(Clock::time_point now, bool gone) const {
    if (gone) return std::numeric_limits<std::int64_t>::max();
    std::int64_t through = std::numeric_limits<std::int64_t>::min();
    for (const auto& [id, f] : frames_) {
        // A later stream that has waited the stall limit gives up every turn before it.
        if (id > next_ && now - f.since >= stall_limit_) through = std::max(through, id - kStreamIdStep);
    }
    // The oldest waiting datagram that has waited the stall limit gives up every turn up to its
    // horizon.
    if (!queue_.empty() && now - queue_.front().since >= stall_limit_) through = std::max(through, queue_.front().horizon);
    return through;
}

}  // namespace varnel::depthwatch::quic_client
