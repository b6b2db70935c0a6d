/*
 * Turns decoded depth-service messages into records on a feed's channels. check_seq only follows
 * sequence numbers to report gaps. try_dispatch_l2_message tries a send that does not wait for
 * depth, trade and volume records. When the channel is full, it moves the texts back into the
 * message, so dispatch_l2_message can later send the same message with waiting. send_depth_rows
 * hands a batch of gathered rows over. In every switch, variant indices 0 to 6 are depth, trade,
 * volume, contract information, snapshot, status and bands.
 */
#include "depthwatch/src/dispatch.hpp"

#include <optional>
#include <span>
#include <utility>
#include <variant>

namespace varnel::depthwatch {

// Example: with last_seq 5, seq 9 reports 3 missed. seq 6 reports nothing. With last_seq 0,
// nothing is reported. A later seq 4 after 9 reports nothing and resets last_seq to 4.
std::optional<std::uint64_t> check_seq(std::uint64_t seq, std::uint64_t& last_seq) noexcept {
    std::optional<std::uint64_t> missed;
    // Testing seq > last_seq first keeps the unsigned subtraction from wrapping.
    if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) missed = seq - last_seq - 1;
    last_seq = seq;
    return missed;
}

namespace {
// Wire value 1 and every unknown value both map to Update.
DepthOperation operation_of(std::int32_t wire) {
    if (wire == 0) return DepthOperation::Insert;
    if (wire == 2) return DepthOperation::Delete;
    return DepthOperation::Update;
}
DepthSide side_of(std::string_view side) { return is_bid_side(side) ? DepthSide::Bid : DepthSide::Ask; }

// A record goes into a channel with room at once, without the suspending send's machinery; only a
// full channel costs the wait. On Full the record is back in `item`.
enum class Quick { Sent, Gone, Full };
template <class T>
Quick try_now(FeedSender<T>& tx, std::optional<T>& item) {
    // try_send consumes the item. On failure the error hands it back, which is the only way to
    // recover its texts.
    auto r = tx.try_send(std::move(*item));
    if (r.ok()) return Quick::Sent;
    // Any reason other than Closed is treated as Full, and the item is restored into `item`.
    if (r.error().reason == runtime::SendFailure::Closed) return Quick::Gone;
    item = std::move(r.error().item);
    return Quick::Full;
}

// Takes only the time and exchange texts out of `m` (try_dispatch_l2_message puts them back when the
// print must wait).
TradeUpdatePayload trade_of(L2Message::Trade&& m) {
    // Price and size are copied, so `m` keeps them. Only the two strings leave it.
    return TradeUpdatePayload{std::move(m.time), m.price, m.size, std::move(m.exchange)};
}
}  // namespace

// Takes only the exchange text out of `m` (try_dispatch_l2_message puts it back when the row must wait).
DepthEvent depth_event_of(L2Message::Depth&& m) {
    // side and operation are read after the move, but only exchange was moved out, so they are
    // intact.
    DepthEvent ev;
    ev.exchange = std::move(m.exchange);
    ev.price = m.price;
    ev.size = m.size;
    ev.position = m.position;
    ev.side = side_of(m.side);
    ev.operation = operation_of(m.operation);
    return ev;
}

DepthEvent depth_event_of(const SnapshotRowView& row) {
    DepthEvent ev;
    // The row only views its text, so the event takes its own copy.
    ev.exchange = std::string(row.exchange);
    ev.price = row.price;
    ev.size = row.size;
    ev.position = row.position;
    ev.side = side_of(row.side);
    ev.operation = DepthOperation::Insert;
    return ev;
}

std::size_t skipped_snapshot_rows(const L2Message& msg) noexcept {
    const auto* s = std::get_if<L2Message::Snapshot>(&msg.value);
    // Counts come from each side's SnapshotRows; every other variant gives 0.
    return s ? s->bids.skipped() + s->asks.skipped() : 0;
}

boost::asio::awaitable<bool> send_depth_rows(FeedSender<DepthEvent>& depth_tx, std::vector<DepthEvent>& rows) {
    // try_send_all hands over the longest prefix that fits in one go. Example: with 5 rows and
    // room for 3, rows 3 and 4 are then awaited one by one.
    const std::size_t sent = depth_tx.try_send_all(std::span<DepthEvent>(rows));
    bool gone = false;
    for (std::size_t k = sent; k < rows.size() && !gone; ++k)
        gone = !(co_await send_depth_event(depth_tx, std::move(rows[k]))).ok();
    rows.clear();
    co_return gone;
}

std::optional<bool> try_dispatch_l2_message(L2Message& msg, FeedSender<DepthEvent>& depth_tx,
                                            FeedSender<TradeUpdatePayload>& trade_tx, FeedSender<VolumeUpdate>& volume_tx) {
    // Only the first three kinds get the quick path; the others wait in dispatch_l2_message.
    switch (msg.value.index()) {
        case 0: {
            auto& m = std::get<0>(msg.value);
            std::optional<DepthEvent> ev(depth_event_of(std::move(m)));
            const Quick q = try_now(depth_tx, ev);
            // Sent yields false and Gone yields true; only Full goes on to restore the message.
            if (q != Quick::Full) return q == Quick::Gone;
            // The sole text depth_event_of took. After this, `msg` is as it was before the call.
            m.exchange = std::move(ev->exchange);
            return std::nullopt;
        }
        case 1: {
            auto& m = std::get<1>(msg.value);
            std::optional<TradeUpdatePayload> t(trade_of(std::move(m)));
            const Quick q = try_now(trade_tx, t);
            if (q != Quick::Full) return q == Quick::Gone;
            // Both texts return, so dispatch_l2_message can rebuild the same print.
            m.time = std::move(t->time);
            m.exchange = std::move(t->exchange);
            return std::nullopt;
        }
        case 2: {
            auto& m = std::get<2>(msg.value);
            // Both numbers are copied, so a full channel leaves nothing to restore.
            std::optional<VolumeUpdate> v(VolumeUpdate{m.total_volume, m.vwap});
            const Quick q = try_now(volume_tx, v);
            if (q != Quick::Full) return q == Quick::Gone;
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

// Takes the message by value and moves its texts into the records. For depth, trade and volume,
// the result is true when the send failed; the other kinds ignore the send result.
boost::asio::awaitable<bool> dispatch_l2_message(L2Message msg, FeedSender<DepthEvent>& depth_tx,
                                                 FeedSender<TradeUpdatePayload>& trade_tx,
                                                 FeedSender<VolumeUpdate>& volume_tx,
                                                 FeedSender<CompanyInfoData>& contract_info_tx,
                                                 FeedSender<std::string>& status_tx, FeedSender<LuldBands>& luld_tx) {
    // Items are built into named locals before each send: they move into the channel from there.
    switch (msg.value.index()) {
        case 0: {
            DepthEvent ev = depth_event_of(std::get<0>(std::move(msg.value)));
            auto r = co_await send_depth_event(depth_tx, std::move(ev));
            co_return !r.ok();
        }
        case 1: {
            auto& m = std::get<1>(msg.value);
            TradeUpdatePayload t = trade_of(std::move(m));
            auto r = co_await send_trade_update(trade_tx, std::move(t));
            co_return !r.ok();
        }
        case 2: {
            auto& m = std::get<2>(msg.value);
            VolumeUpdate v{m.total_volume, m.vwap};
            auto r = co_await send_number_pair(volume_tx, v);
            co_return !r.ok();
        }
        case 3: {
            auto& m = std::get<3>(msg.value);
            CompanyInfoData info{std::move(m.long_name), std::move(m.industry), std::move(m.category)};
            (void)co_await send_contract_info(contract_info_tx, std::move(info));
            co_return false;
        }
        case 4: {
            auto& m = std::get<4>(msg.value);
            // Bids go before asks, each row in its side's order, and every row is sent as an
            // insert.
            for (const SnapshotRows* list : {&m.bids, &m.asks}) {
                for (std::size_t k = 0; k < list->size(); ++k) {
                    DepthEvent ev = depth_event_of((*list)[k]);
                    auto r = co_await send_depth_event(depth_tx, std::move(ev));
                    if (!r.ok()) co_return false;  // the rest of this snapshot is dropped
                }
            }
            co_return false;
        }
        case 5: {
            // Only the text is moved out; the message is not used afterwards.
            std::string text = std::move(std::get<5>(msg.value).message);
            (void)co_await send_depth_status(status_tx, std::move(text));
            co_return false;
        }
        default: {
            // The remaining alternative, index 6: the limit-up and limit-down pair.
            auto& m = std::get<6>(msg.value);
            LuldBands b{m.limit_up, m.limit_down};
            (void)co_await send_number_pair(luld_tx, b);
            co_return false;
        }
    }
}

}  // namespace varnel::depthwatch
