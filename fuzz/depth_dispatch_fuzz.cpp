// Fuzz target: a payload as a feed handles it, decoded, sequence-checked and dispatched into the six
// record channels of a feed (a consumer drains them as they fill), without a crash, a leak,
// undefined behaviour or a heap that grows past eight times the payload. The channels are made and
// filled before the first input, so their fixed room is not counted against any input.
// Seeds: fuzz/corpus/depth_dispatch.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>

#include "depthwatch/src/dispatch.hpp"
#include "depthwatch/src/feed.hpp"
#include "depthwatch/src/message.hpp"
#include "fuzz/heap_bound.hpp"

namespace dw = varnel::depthwatch;

namespace {

struct Feed {
    boost::asio::io_context io;
    dw::FeedChannels ch = dw::make_feed_channels();
    std::uint64_t last_seq = 0;
    std::size_t rows = 0;  // depth rows taken, for the checks

    Feed() {
        // Every channel twice at its capacity: the receiver takes the whole ring by swapping it with the
        // one it emptied last, so both rings keep that room from then on (a take that finds nothing
        // swaps too, so each round takes exactly what it sent).
        for (int round = 0; round < 2; ++round) {
            fill(ch.task.depth_tx, ch.handle.depth_rx, dw::DepthEvent{});
            fill(ch.task.trade_tx, ch.handle.trade_rx, dw::TradeUpdatePayload{});
            fill(ch.task.volume_tx, ch.handle.volume_rx, dw::VolumeUpdate{});
            fill(ch.task.contract_info_tx, ch.handle.contract_info_rx, dw::CompanyInfoData{});
            fill(ch.task.status_tx, ch.handle.status_rx, std::string());
            fill(ch.task.luld_tx, ch.handle.luld_rx, dw::LuldBands{});
        }
    }

    template <class T>
    static void fill(dw::FeedSender<T>& tx, dw::FeedReceiver<T>& rx, const T& item) {
        std::size_t sent = 0;
        while (tx.try_send(item).ok()) ++sent;
        for (; sent > 0; --sent)
            if (!rx.try_recv().ok()) std::abort();
    }

    // Takes everything queued, as the application's forwarding tasks would.
    void drain() {
        while (auto r = ch.handle.depth_rx.try_recv()) {
            if (r->operation != dw::DepthOperation::Insert && r->operation != dw::DepthOperation::Update &&
                r->operation != dw::DepthOperation::Delete)
                std::abort();
            ++rows;
        }
        while (ch.handle.trade_rx.try_recv().ok()) {
        }
        while (ch.handle.volume_rx.try_recv().ok()) {
        }
        while (ch.handle.contract_info_rx.try_recv().ok()) {
        }
        while (ch.handle.status_rx.try_recv().ok()) {
        }
        while (ch.handle.luld_rx.try_recv().ok()) {
        }
    }

    void handle(std::span<const std::uint8_t> payload) {
        auto env = dw::decode_l2_envelope(payload);
        if (!env) return;
        (void)dw::check_seq(env->seq, last_seq);
        const std::size_t kept = [&]() -> std::size_t {
            const auto* s = std::get_if<dw::L2Message::Snapshot>(&env->body.value);
            return s ? s->bids.size() + s->asks.size() : 0;
        }();
        const bool snapshot = std::holds_alternative<dw::L2Message::Snapshot>(env->body.value);
        const std::size_t before = rows;
        bool done = false;
        bool gone = false;
        boost::asio::co_spawn(io,
                              dw::dispatch_l2_message(std::move(env->body), ch.task.depth_tx, ch.task.trade_tx,
                                                      ch.task.volume_tx, ch.task.contract_info_tx, ch.task.status_tx,
                                                      ch.task.luld_tx),
                              [&](std::exception_ptr e, bool receiver_gone) {
                                  if (e) std::abort();
                                  done = true;
                                  gone = receiver_gone;
                              });
        while (!done) {
            io.restart();
            io.poll();
            drain();
        }
        // Every receiver is here: nothing is refused, and a snapshot arrives whole.
        if (gone) std::abort();
        if (snapshot && rows - before != kept) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Feed feed;
    varnel::fuzz::within_heap_bound(size, 8192, [&] { feed.handle(std::span<const std::uint8_t>(data, size)); });
    return 0;
}
