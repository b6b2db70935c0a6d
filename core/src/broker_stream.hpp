#pragma once
// The broker streaming channel: the one conduit through which a broker session's feed thread hands
// BrokerEvents to the event pump, and the handle of that thread.
//
// The channel is bounded (kBrokerEventQueueBound events) and a feed thread never waits on it: a slow
// pump never slows the reading of the broker's stream, and a stalled one cannot make the queue grow
// until the machine swaps. A feed whose batch does not fit ends its stream with the error
// kEventQueueOverflow, so the session reconnects and refreshes from the broker. The receiver sees
// end of stream once every sender is gone and the channel is empty, so no event already sent is lost.
#include <cstddef>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "core/src/model/broker_event.hpp"
#include "runtime/src/channel.hpp"
#include "runtime/src/unique_function.hpp"

namespace varnel::core {

using BrokerEventSender = runtime::ChannelSender<BrokerEvent>;
using BrokerEventReceiver = runtime::ChannelReceiver<BrokerEvent>;

// Far more than the pump ever lags behind (a burst of quotes is a few thousand events).
inline constexpr std::size_t kBrokerEventQueueBound = 100'000;
// How a feed thread names the end of its stream when the queue was full.
inline constexpr std::string_view kEventQueueOverflow = "event queue overflow";

inline std::pair<BrokerEventSender, BrokerEventReceiver> make_broker_event_channel(
    std::size_t bound = kBrokerEventQueueBound) {
    return runtime::Channel<BrokerEvent>::bounded(bound);
}

enum class FeedSend {
    Sent,      // every event is queued
    Overflow,  // the queue is full: end the stream with kEventQueueOverflow
    Closed,    // the receiving end is gone: end the stream silently
};

// Hands a batch over without waiting, in order, with one wake-up of the pump. On Overflow the events
// that fitted stay queued and the rest is dropped with the stream.
inline FeedSend send_feed_events(BrokerEventSender& sender, std::span<BrokerEvent> events) {
    if (sender.try_send_all(events) == events.size()) return FeedSend::Sent;
    return sender.is_closed() ? FeedSend::Closed : FeedSend::Overflow;
}

// The join handle of a feed thread. Dropping it lets the thread run on (it ends by itself once the
// receiving end is gone); join() waits for it.
class FeedThread {
public:
    FeedThread() = default;
    explicit FeedThread(std::thread t) : thread_(std::move(t)) {}
    FeedThread(FeedThread&&) noexcept = default;
    FeedThread& operator=(FeedThread&& o) noexcept {
        if (this != &o) {
            if (thread_.joinable()) thread_.detach();
            thread_ = std::move(o.thread_);
        }
        return *this;
    }
    ~FeedThread() {
        if (thread_.joinable()) thread_.detach();
    }

    bool joinable() const noexcept { return thread_.joinable(); }
    void join() {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

private:
    std::thread thread_;
};

// What a started broker stream hands to the pump.
struct BrokerStream {
    BrokerEventReceiver events;
    FeedThread thread;
};

// One-shot: starts the session's feed thread and returns its channel.
using BrokerStreamStarter = runtime::UniqueFunction<BrokerStream()>;

}  // namespace varnel::core
