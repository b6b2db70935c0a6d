#pragma once
// The QUIC feed's order of arrival: what the service sends is handed on in the order it sent it. The
// frames of its unidirectional streams go in stream-id order (the order it opens them; one frame per
// stream), and a datagram goes after every stream the service opened before it (as the transport saw
// them arrive: ids up to the highest of those) and before every later one. A later stream can arrive
// first (an earlier one's packet lost and resent): what comes behind waits.
//
// What waits is bounded:
//  - in time: a frame or datagram that has to wait for something earlier is handed on no later than
//    the stall limit after it began to wait; whatever still stands ahead of it then (a frame on its
//    way, a stream that never showed up) is given up. A frame whose bytes stop for the stall limit is
//    given up too, and everything is once the connection is gone.
//  - in streams: a stream is held only while its frame may still come; one that ended or was reset
//    before its frame was whole, or whose length is refused, settles its turn at once and keeps
//    nothing. The streams held count against the ones the service may have open (the transport gives
//    room for another only when a stream is released), and the ids that settled are kept as ranges.
//  - in bytes: datagrams waiting are kept within `datagram_bytes`, the oldest dropped first; the drops
//    of a wait are reported once, when its datagrams are handed on.
//
// Owned and used by the feed task alone; it owns the streams it holds.
#include "depthwatch/src/quic/connection.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace varnel::depthwatch::quic_client {

class ArrivalOrder {
public:
    using Clock = std::chrono::steady_clock;
    using Bytes = std::vector<std::uint8_t>;
    // A whole frame handed on, with where its stream stands among the datagrams.
    struct Frame {
        Bytes payload;
        std::int64_t stream = -1;
        std::uint64_t opened_after = 0;  // datagrams that had arrived before its stream was first seen
    };

    ArrivalOrder(Clock::duration stall_limit, std::size_t datagram_bytes);

    // A stream the transport announced. Called for every stream that arrived before the datagrams
    // given to take_datagrams after it.
    void add_stream(quic::Stream stream, Clock::time_point now);

    // Datagrams taken from the transport, dgrams[0..n), whose arrival numbers run from `first`; called
    // after every take, n = 0 included, so that every number below first + n counts as taken. Those
    // that may go at once (nothing earlier waits) stay at the front of `dgrams`, and their count is
    // returned; the others are moved into the waiting queue.
    std::size_t take_datagrams(std::vector<Bytes>& dgrams, std::size_t n, std::uint64_t first, Clock::time_point now);

    // Moves up to `max` waiting datagrams whose turn has come into dgrams[0..), oldest first; returns
    // how many. `dropped` gets the number dropped from the queue since the last report, when any.
    std::size_t ready_datagrams(std::vector<Bytes>& dgrams, std::size_t max, std::uint64_t& dropped);

    // The next frame whose turn has come, once whole. `gone` tells whether the connection is lost, so
    // that nothing missing or on its way can come any more; it is asked only when that matters.
    // Nothing is returned while a datagram goes first: one whose turn came as the turn passed a stream
    // that hands on no frame (datagrams_ready() then tells), or one that reached the transport before
    // the frame's stream and has not been taken yet (the next take brings it).
    std::optional<Frame> next_frame(Clock::time_point now, const std::function<bool()>& gone);

    // Something waits: a stream's turn not taken yet, or datagrams behind one.
    bool waiting() const { return next_ <= highest_ || !queue_.empty(); }
    // A waiting datagram's turn has come (ready_datagrams would give it).
    bool datagrams_ready() const;
    // When next_frame should be asked again at the latest, or nullopt when no time limit runs.
    std::optional<Clock::time_point> next_deadline() const;

private:
    struct FrameIn {
        quic::Stream stream;
        std::optional<std::uint32_t> length;  // once the 4-byte header is taken
        std::size_t seen = 0;                 // bytes of the frame seen so far
        Clock::time_point moved;              // when `seen` last grew
        Clock::time_point since;              // when the stream was first seen
    };
    // Dead: ended or reset before the frame was whole, or its length is refused; it never will be.
    enum class Status { OnItsWay, Whole, Dead };
    struct Waiting {
        Bytes bytes;
        std::int64_t horizon;  // the highest stream id opened before it
        Clock::time_point since;
    };

    // Notes the frame's progress and takes its header once it is in.
    Status status(FrameIn& f, Clock::time_point now);
    void settle(std::int64_t id);
    // Notes the progress of every frame held and settles those that can no longer be whole.
    void refresh(Clock::time_point now);
    // The highest id whose turn may be given up now (everything at or below it that is not whole).
    std::int64_t give_up_through(Clock::time_point now, bool gone) const;

    Clock::duration stall_limit_;
    std::size_t datagram_bytes_;
    std::map<std::int64_t, FrameIn> frames_;      // held streams, by id; all at or after next_
    std::map<std::int64_t, std::int64_t> settled_;  // first id -> last id of ids with nothing to hand on
    std::int64_t next_;                            // the stream id whose turn it is
    std::int64_t highest_ = -1;                    // the highest stream id seen
    // Streams by arrival, for the horizons of datagrams not taken yet: (datagrams before it, highest
    // id so far), one entry per run of streams with no datagram between.
    std::deque<std::pair<std::uint64_t, std::int64_t>> opened_;
    std::int64_t horizon_ = -1;  // the highest stream id opened before the last datagram taken
    std::uint64_t taken_ = 0;    // datagrams numbered below this were taken (or dropped by the transport)
    std::deque<Waiting> queue_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t dropped_ = 0;  // from the queue, not reported yet
};

}  // namespace varnel::depthwatch::quic_client
