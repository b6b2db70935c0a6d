#pragma once
// The broker streaming channel: the one conduit through which a broker session's feed thread hands
// BrokerEvents to the event pump, and the handle of that thread.
//
// The channel is unbounded: a slow pump never slows the reading of the broker's stream. Sending
// fails (handing the event back) only once the receiving end is gone; the receiver sees end of stream
// once every sender is gone and the channel is empty, so no event already sent is lost.
#include <thread>
#include <utility>

#include "core/src/model/broker_event.hpp"
#include "runtime/src/channel.hpp"
#include "runtime/src/unique_function.hpp"

namespace varnel::core {

using BrokerEventSender = runtime::ChannelSender<BrokerEvent>;
using BrokerEventReceiver = runtime::ChannelReceiver<BrokerEvent>;

inline std::pair<BrokerEventSender, BrokerEventReceiver> make_broker_event_channel() {
    return runtime::Channel<BrokerEvent>::unbounded();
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
