// The push stream's reader in two stages. The socket thread only reads: whole text messages go into
// recycled buffers and through a bounded queue, a run at a time, to the decode thread, which frames
// and decodes them and sends their events on the broker channel. Reading never waits for decoding
// (the queue absorbs bursts), and a decode that falls behind fills the queue and then holds the
// socket thread, which leaves the platform's data in TCP rather than in memory.
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/src/dxtrade/stream.hpp"
#include "core/src/dxtrade/ws/events.hpp"
#include "core/src/dxtrade/ws/frames.hpp"
#include "core/src/stderr_line.hpp"
#include "runtime/src/spin_wait.hpp"

namespace varnel::core::dxtrade {

namespace {

// Events decoded from one run go over in hand-overs of at most this many, so the pump starts on a
// long run before all of it is decoded. Not much fewer: each hand-over may wake the pump, and on a
// busy machine the woken pump often takes this thread's processor for a while.
constexpr std::size_t kEventBatch = 2048;
// Buffers the pool keeps: small enough that a burst of large messages leaves little behind.
constexpr std::size_t kKeptBufferBytes = 256u << 10;
constexpr std::size_t kPoolBytes = 16u << 20;
// How often an idle decode stage looks whether anyone still receives, so that both threads end soon
// after the pump has gone even while the platform is silent.
constexpr std::chrono::milliseconds kListenerCheck{200};

// One item read: a text message, or the Heartbeat of a read that timed out (its buffer is empty),
// so that Heartbeats keep their place among the texts.
struct Item {
    bool heartbeat = false;
    std::string text;
};

class Handoff {
public:
    Handoff(const ReaderStages& stages, std::function<void()> wake_reader)
        : bound_(std::max<std::size_t>(stages.queue_bound, 1)),
          waits_for_room_(stages.waits_for_room),
          wake_reader_(std::move(wake_reader)) {
        queue_.reserve(bound_);
    }

    // Socket side. Queues `item`, waiting while the queue is full, and leaves a recycled empty
    // buffer in it. False once the decode stage has stopped: the item is dropped.
    bool push(Item& item) {
        std::unique_lock lock(mutex_);
        if (!has_room()) {
            if (waits_for_room_) waits_for_room_->fetch_add(1);
            room_.wait(lock, [&] { return stopped_ || has_room(); });
        }
        if (stopped_) return false;
        bytes_ += item.text.size();
        queue_.push_back(std::move(item));
        queued_.store(true, std::memory_order_release);
        if (free_.empty()) {
            item.text = std::string();
        } else {
            item.text = std::move(free_.back());
            free_.pop_back();
            pooled_bytes_ -= item.text.capacity();
        }
        const bool wake = decoder_waiting_;
        lock.unlock();
        if (wake) items_.notify_one();
        return true;
    }

    // Socket side: nothing more will come. What is queued is still decoded.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        items_.notify_one();
    }

    // Decode side. Gives the buffers of the last run back, then waits for the next run: everything
    // queued, in order. False at the end, once everything queued has been taken, or when
    // `nobody_listens` answers true while waiting.
    template <class F>
    bool take(std::vector<Item>& run, F&& nobody_listens) {
        std::unique_lock lock(mutex_);
        for (auto& item : run) keep(std::move(item.text));
        run.clear();
        if (queue_.empty() && !finished_) {
            // Messages come close together in a burst: a short look saves both threads the sleep
            // and the wake-up.
            lock.unlock();
            runtime::detail::spin_until_ready([this] { return queued_.load(std::memory_order_acquire); });
            lock.lock();
        }
        decoder_waiting_ = true;
        while (queue_.empty() && !finished_) {
            if (!items_.wait_for(lock, kListenerCheck, [&] { return !queue_.empty() || finished_; }) &&
                nobody_listens())
                break;
        }
        decoder_waiting_ = false;
        if (queue_.empty()) return false;
        run.swap(queue_);
        queued_.store(false, std::memory_order_relaxed);
        bytes_ = 0;
        lock.unlock();
        room_.notify_one();
        return true;
    }

    // Decode side: it has ended early (the receiver is gone, the channel overflowed, a fault). The
    // socket thread stops too, whether it waits for room or in a read.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        room_.notify_one();
        wake_reader_();
    }

private:
    // One message always fits in an empty queue, whatever its size.
    bool has_room() const { return queue_.empty() || (queue_.size() < bound_ && bytes_ < kReaderQueueBytes); }

    void keep(std::string&& text) {
        const std::size_t capacity = text.capacity();
        if (capacity > kKeptBufferBytes || pooled_bytes_ + capacity > kPoolBytes) return;
        text.clear();
        pooled_bytes_ += capacity;
        free_.push_back(std::move(text));
    }

    const std::size_t bound_;
    std::atomic<std::size_t>* const waits_for_room_;
    const std::function<void()> wake_reader_;

    std::mutex mutex_;
    std::condition_variable items_;  // the decode stage waits for a run
    std::condition_variable room_;   // the socket thread waits for room
    // All below guarded by mutex_.
    std::vector<Item> queue_;
    std::atomic<bool> queued_{false};  // queue_ is not empty; read without the lock while polling
    std::size_t bytes_ = 0;
    std::vector<std::string> free_;
    std::size_t pooled_bytes_ = 0;
    bool decoder_waiting_ = false;
    bool finished_ = false;
    bool stopped_ = false;
};

void reader_failed(const char* what) {
    stderr_line(std::string("[ws] Stream error (closing): reader failed") + (what ? std::string(": ") + what : ""));
}

// Reads until the stream ends or the decode stage stops. May throw: the caller catches it.
void read_stage(DxTradeStream& stream, Handoff& handoff) {
    Item item;
    for (;;) {
        ReadOutcome r = stream.read();
        switch (r.status) {
            case ReadStatus::Text:
                item.heartbeat = false;
                item.text.assign(r.text);
                if (!handoff.push(item)) return;
                break;
            case ReadStatus::TimedOut:
                item.heartbeat = true;
                item.text.clear();
                if (!handoff.push(item)) return;
                break;
            case ReadStatus::Binary: break;
            case ReadStatus::Closed:
                stderr_line("[ws] Server sent Close frame \xE2\x80\x94 stream ending");
                return;
            case ReadStatus::Failed:
                stderr_line("[ws] Stream error (closing): " + r.error);
                return;
        }
    }
}

// False when the stream must end: the queue overflowed (said on standard error) or nobody listens.
bool send_events(BrokerEventSender& sender, std::vector<BrokerEvent>& events) {
    if (events.empty()) return true;
    const FeedSend sent = send_feed_events(sender, std::span<BrokerEvent>(events));
    events.clear();
    if (sent == FeedSend::Overflow) stderr_line("[ws] Stream error (closing): " + std::string(kEventQueueOverflow));
    return sent == FeedSend::Sent;
}

// Decodes runs until the socket side has finished and everything is decoded, or the stream must end.
void decode_runs(Handoff& handoff, BrokerEventSender& sender, const ReaderStages& stages) {
    std::vector<Item> run;
    std::vector<BrokerEvent> events;
    ws::WsFrames frames;  // kept across messages: its list's storage is reused
    while (handoff.take(run, [&] { return sender.is_closed(); })) {
        if (stages.before_decode) stages.before_decode(run.size());
        for (auto& item : run) {
            if (item.heartbeat) {
                events.emplace_back(BrokerEvent::Heartbeat{});
            } else {
                ws::parse_ws_frames(item.text, frames);
                for (auto& m : frames.messages) ws::append_ws_message_events(std::move(m), events);
            }
            if (events.size() >= kEventBatch && !send_events(sender, events)) return;
        }
        if (!send_events(sender, events)) return;
    }
}

void decode_stage(Handoff& handoff, BrokerEventSender& sender, const ReaderStages& stages) {
    // Nothing a message does may take the process down: a fault ends the stream like a read error,
    // and the session reconnects.
    try {
        decode_runs(handoff, sender, stages);
    } catch (const std::exception& e) {
        reader_failed(e.what());
    } catch (...) {
        reader_failed(nullptr);
    }
    handoff.stop();
}

}  // namespace

void dxtrade_reader_loop(DxTradeStream stream, BrokerEventSender sender, const ReaderStages& stages) {
    Handoff handoff(stages, stream.read_waker());
    std::thread decoder;
    try {
        decoder = std::thread(decode_stage, std::ref(handoff), std::ref(sender), std::cref(stages));
        read_stage(stream, handoff);
    } catch (const std::exception& e) {
        reader_failed(e.what());
    } catch (...) {
        reader_failed(nullptr);
    }
    handoff.finish();
    stream.close();
    // The stream, then the sender: the pump sees the end of the channel once the socket is released
    // and everything read has been decoded.
    { DxTradeStream released = std::move(stream); }
    // This thread's TLS-library state goes before the pump can learn of the end, so nothing of the stream is
    // still being torn down when a session (or the program) that waited for the end moves on.
    OPENSSL_thread_stop();
    if (decoder.joinable()) decoder.join();
    { BrokerEventSender released = std::move(sender); }
}

DxTradeReaderStarter::DxTradeReaderStarter(DxTradeStream stream, DxTradeTimings timings)
    : stream_(std::move(stream)), timings_(timings) {}

BrokerStream DxTradeReaderStarter::operator()() {
    auto [tx, rx] = make_broker_event_channel(timings_.event_queue_bound);
    if (!stream_) return BrokerStream{std::move(rx), FeedThread()};
    DxTradeStream stream = std::move(*stream_);
    stream_.reset();
    stream.set_read_timeout(timings_.reader_read_timeout);
    try {
        std::thread t([stream = std::move(stream), tx = std::move(tx)]() mutable {
            dxtrade_reader_loop(std::move(stream), std::move(tx));
        });
        return BrokerStream{std::move(rx), FeedThread(std::move(t))};
    } catch (const std::system_error& e) {
        // The stream and the sender went down with the failed thread's arguments: the pump sees the
        // end of the channel at once and treats it as a lost connection.
        stderr_line(std::string("[ws] Could not start the reader thread: ") + e.what());
        return BrokerStream{std::move(rx), FeedThread()};
    }
}

}  // namespace varnel::core::dxtrade
