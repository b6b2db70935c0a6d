#pragma once
// The two steps both depth-service feeds run for every envelope that decoded: the sequence check
// (which only reports) and the dispatch of the message as records on the feed's channels.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "depthwatch/src/feed.hpp"
#include "depthwatch/src/message.hpp"

namespace varnel::depthwatch {

// Updates `last_seq` to `seq` and returns how many messages were missed, when any: only when a
// previous number exists (not 0), `seq` is above it and by more than one. A smaller or equal number
// is taken as it is; the check never wraps.
std::optional<std::uint64_t> check_seq(std::uint64_t seq, std::uint64_t& last_seq) noexcept;

// The depth row of a depth message: "bid" (exactly) is the bid side, anything else the ask side;
// operation 0 inserts, 2 deletes, anything else updates.
DepthEvent depth_event_of(L2Message::Depth&& m);
DepthEvent depth_event_of(const SnapshotRowView& row);  // always an insert

// Rows a snapshot left out past kMaxRowsPerSide, both sides together (0 for every other kind); the
// feeds write one debug line for them.
std::size_t skipped_snapshot_rows(const L2Message& msg) noexcept;

// The part of dispatch_l2_message that never waits, for a feed's every message: a depth row, trade or
// volume figure whose channel has room right now is sent at once, and the answer is what
// dispatch_l2_message would give (true: receiver gone). nullopt: nothing was sent and `msg` is as it
// was (a full channel, or another kind of message); dispatch_l2_message then takes it.
std::optional<bool> try_dispatch_l2_message(L2Message& msg, FeedSender<DepthEvent>& depth_tx,
                                            FeedSender<TradeUpdatePayload>& trade_tx, FeedSender<VolumeUpdate>& volume_tx);

// Depth rows gathered from consecutive depth messages, in order: what fits at once goes in one
// hand-over, the rest waits for room; `rows` is left empty. True when the receiver is gone.
boost::asio::awaitable<bool> send_depth_rows(FeedSender<DepthEvent>& depth_tx, std::vector<DepthEvent>& rows);

// Sends the message's records, waiting for room. True ("receiver gone") when a depth message, a
// trade or a volume figure found its receiver gone; failures on the other channels and on snapshot
// rows drop the record (for a snapshot, its remaining rows) and report false.
boost::asio::awaitable<bool> dispatch_l2_message(L2Message msg, FeedSender<DepthEvent>& depth_tx,
                                                 FeedSender<TradeUpdatePayload>& trade_tx,
                                                 FeedSender<VolumeUpdate>& volume_tx,
                                                 FeedSender<CompanyInfoData>& contract_info_tx,
                                                 FeedSender<std::string>& status_tx, FeedSender<LuldBands>& luld_tx);

}  // namespace varnel::depthwatch
