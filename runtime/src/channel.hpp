#pragma once
// Channel<T>: a first-in first-out queue between threads and coroutines, bounded or unbounded, with any
// number of senders (copies of ChannelSender) and exactly one receiver.
//
//   auto [tx, rx] = Channel<BrokerEvent>::unbounded();      // or Channel<DepthEvent>::bounded(1000)
//   tx.send_blocking(ev);            // reader thread; waits for room when bounded and full
//   co_await tx.send(ev);            // coroutine; same
//   tx.try_send(ev);                 // never waits: fails with Full (item handed back) or Closed
//   tx.try_send_all(std::span(evs));  // never waits: as many as fit, in order, one wake-up
//   while (auto ev = co_await rx.recv()) {...}               // nullopt: end of stream
//   auto r = rx.recv_blocking_for(5s);   // r.ok(), or r.error() == RecvError::TimedOut / Closed
//   co_await tx.closed();            // producer with nothing to send: returns once nobody listens
//   co_await rx.ready();             // an item is buffered or the stream ended; nothing taken
//
// End of stream comes when the last sender is dropped or close() is called on either end; items sent
// before that are still received first, none is lost. A failed send hands the item back in
// SendError::item. Senders waiting on a full channel are served in arrival order, and when the channel
// closes (or the receiver is dropped) they wake at once with SendFailure::Closed and their item.
// Dropping the receiver makes every later send fail and destroys the items still buffered.
//
// The receiver takes everything buffered in one go (one lock, one swap of ring storage) and hands it
// out one by one from its own run, so a busy channel costs no lock per item on the receiving side and
// the two sides do not contend item by item. Items in that run still count against the capacity;
// room it frees is offered to waiting senders at once.
//
// A coroutine cancelled while waiting in recv() leaves every item in the channel; one cancelled while
// waiting in send() drops its item without sending it. The blocking forms must not run on a runtime
// worker thread (a debug build aborts); an unbounded send_blocking never waits and is fine anywhere.
#include "runtime/src/result.hpp"
#include "runtime/src/wait_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace varnel::runtime {

enum class SendFailure {
    Closed,    // the receiver is gone or the channel was closed
    Full,      // try_send only: no room right now
    TimedOut,  // send_for / send_blocking_for only
};

template <class T>
struct SendError {
    SendFailure reason = SendFailure::Closed;
    std::optional<T> item;  // the item that was not sent
};

template <class T>
using SendResult = Result<void, SendError<T>>;

enum class RecvError {
    Empty,     // try_recv only: nothing buffered right now
    Closed,    // end of stream: every sender gone or the channel closed, and nothing buffered
    TimedOut,  // recv_for / recv_blocking_for only
};

const char* to_string(SendFailure f) noexcept;
const char* to_string(RecvError e) noexcept;

namespace detail {

template <class T>
struct SendOutcome {
    bool delivered = false;
    bool retry = false;       // room appeared before the waiter was queued: try again
    std::optional<T> item;    // handed back when not delivered
};

template <class T>
struct SendWaiter : Waiter<SendOutcome<T>> {
    std::optional<T> item;  // guarded by the channel's mutex while queued
    SendOutcome<T> take_on_cancel() override {
        SendOutcome<T> out;
        out.item = std::move(item);
        item.reset();
        return out;
    }
};

// The items buffered in a channel: a ring that grows by doubling and keeps its slots, so a steady
// flow between two threads allocates nothing per item (a deque would allocate a block every few items
// on the sending thread and free it on the receiving one). The channel and its receiver swap two such
// rings, which keep their slots while the flow needs them (see ChannelCore::take_all).
template <class T>
class ItemQueue {
public:
    ItemQueue() = default;
    ItemQueue(ItemQueue&& o) noexcept { swap(o); }
    ItemQueue& operator=(ItemQueue&& o) noexcept {
        if (this != &o) {
            ItemQueue gone(std::move(o));
            swap(gone);
        }
        return *this;
    }
    ItemQueue(const ItemQueue&) = delete;
    ItemQueue& operator=(const ItemQueue&) = delete;

    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }

    void push_back(T&& item) {
        if (count_ == slots_.size()) resize(slots_.empty() ? kMinSlots : slots_.size() * 2);
        slots_[(head_ + count_) & (slots_.size() - 1)].emplace(std::move(item));
        ++count_;
    }

    // Must not be empty.
    T pop_front() {
        std::optional<T>& slot = slots_[head_];
        T out(std::move(*slot));
        slot.reset();
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
        return out;
    }

    void swap(ItemQueue& o) noexcept {
        slots_.swap(o.slots_);
        std::swap(head_, o.head_);
        std::swap(count_, o.count_);
    }

    void clear() { ItemQueue().swap(*this); }

    std::size_t slots() const noexcept { return slots_.size(); }
    static constexpr std::size_t kKeepSlots = 1024;  // a ring this small is always kept

private:
    static constexpr std::size_t kMinSlots = 16;    // a power of two, as every size is

    void resize(std::size_t n) {
        std::vector<std::optional<T>> next(n);
        for (std::size_t i = 0; i < count_; ++i) {
            std::optional<T>& from = slots_[(head_ + i) & (slots_.size() - 1)];
            next[i].emplace(std::move(*from));
            from.reset();
        }
        slots_.swap(next);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;  // size 0 or a power of two
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// A short list that needs no allocation for its first element (most wakes are of one waiter).
template <class X>
struct FewList {
    std::optional<X> first;
    std::vector<X> rest;
    void push(X x) {
        if (!first) first.emplace(std::move(x));
        else rest.push_back(std::move(x));
    }
    template <class F>
    void each(F&& f) {
        if (first) f(*first);
        for (auto& x : rest) f(x);
    }
    void clear() {
        first.reset();
        rest.clear();
    }
};

template <class T>
struct ChannelCore : WaitCore {
    explicit ChannelCore(std::size_t cap) : capacity(cap) {}

    // Everything to do once the mutex is released.
    struct Wakes {
        FewList<std::shared_ptr<Waiter<Empty>>> receivers;
        FewList<std::pair<std::shared_ptr<SendWaiter<T>>, SendOutcome<T>>> senders;
        ItemQueue<T> dropped;

        void run() {
            receivers.each([](auto& r) { r->complete(error_code{}, Empty{}); });
            senders.each([](auto& s) { s.first->complete(error_code{}, std::move(s.second)); });
            receivers.clear();
            senders.clear();
            dropped.clear();
        }
    };

    const std::size_t capacity;  // 0: unbounded
    // All below guarded by mutex, except the two atomics.
    ItemQueue<T> buffer;
    std::size_t senders = 1;
    bool closed = false;         // no more sends accepted
    WaitList recv_waiters;       // Waiter<Empty>
    WaitList send_waiters;       // SendWaiter<T>, each holding its item
    WaitList close_waiters;      // Waiter<Empty>: senders waiting for the close
    // Items in the receiver's run: written by the receiver alone (as it hands them out), read by
    // senders only when the channel looks full. `in_hand_seen` is the last value a sender read, never
    // below the true one (the run only shrinks between two takes, and a take sets both).
    alignas(64) std::atomic<std::size_t> in_hand{0};
    std::size_t in_hand_seen = 0;
    // Raised by a sender that is about to wait for room; the receiver looks at it after each item it
    // hands out. The pair (in_hand, room_wanted) is written then read in opposite orders by the two
    // sides, sequentially consistent, so either the sender sees the room or the receiver sees the flag.
    std::atomic<bool> room_wanted{false};
    static constexpr int kTrimAfter = 16;
    int calm_takes = 0;  // see take_all

    bool has_room() {
        if (capacity == 0 || buffer.size() + in_hand_seen < capacity) return true;
        in_hand_seen = in_hand.load(std::memory_order_seq_cst);
        return buffer.size() + in_hand_seen < capacity;
    }
    bool ended() const { return closed || senders == 0; }

    void wake_receivers(Wakes& w) {
        while (!recv_waiters.empty()) w.receivers.push(as_waiter<Empty>(recv_waiters.pop_front()));
    }

    enum class TrySend { Sent, Full, Closed };
    TrySend try_send(std::optional<T>& item, Wakes& w) {
        if (closed) return TrySend::Closed;
        if (!send_waiters.empty() || !has_room()) return TrySend::Full;
        buffer.push_back(std::move(*item));
        item.reset();
        wake_receivers(w);
        return TrySend::Sent;
    }

    // Moves items from the front of [first, last) into the buffer, in order, while the channel is
    // open and has room; returns how many went. One wake for the whole run.
    template <class It>
    std::size_t try_send_all(It first, It last, Wakes& w) {
        if (closed || !send_waiters.empty()) return 0;
        std::size_t n = 0;
        for (; first != last && has_room(); ++first, ++n) buffer.push_back(std::move(*first));
        if (n) wake_receivers(w);
        return n;
    }

    // A sender is about to wait: says so, then looks once more (see room_wanted). True when it must
    // wait after all.
    bool must_wait() {
        if (!send_waiters.empty()) return true;
        room_wanted.store(true, std::memory_order_seq_cst);
        if (has_room()) {
            room_wanted.store(false, std::memory_order_relaxed);
            return false;
        }
        return true;
    }

    // Receiver side: lets waiting senders in, oldest first, while there is room.
    void admit(Wakes& w) {
        in_hand_seen = in_hand.load(std::memory_order_relaxed);  // the receiver's own figure
        while (!send_waiters.empty() && buffer.size() + in_hand_seen < capacity) {
            auto s = std::static_pointer_cast<SendWaiter<T>>(send_waiters.pop_front());
            buffer.push_back(std::move(*s->item));
            s->item.reset();
            SendOutcome<T> done;
            done.delivered = true;
            w.senders.push({std::move(s), std::move(done)});
        }
        room_wanted.store(!send_waiters.empty(), std::memory_order_relaxed);
        if (!buffer.empty()) wake_receivers(w);
    }

    // Receiver side, its run empty: takes everything buffered (waiting senders' items included, as
    // far as they fit) into `run`. The emptied run becomes the buffer and keeps its slots, so a busy
    // flow neither shrinks nor regrows either ring (a regrown ring is fresh memory, each page of it
    // faulted in and written). Once kTrimAfter takes in a row were far smaller than the larger ring,
    // the flow has calmed down: a large empty ring is given back, outside the lock.
    void take_all(ItemQueue<T>& run, Wakes& w) {
        in_hand.store(0, std::memory_order_relaxed);
        if (!send_waiters.empty()) admit(w);
        run.swap(buffer);
        const std::size_t largest = std::max(run.slots(), buffer.slots());
        if (largest <= ItemQueue<T>::kKeepSlots || run.size() > largest / 4) calm_takes = 0;
        else if (calm_takes < kTrimAfter) ++calm_takes;
        if (calm_takes >= kTrimAfter && buffer.empty() && buffer.slots() > ItemQueue<T>::kKeepSlots)
            w.dropped.swap(buffer);
        in_hand.store(run.size(), std::memory_order_relaxed);
        in_hand_seen = run.size();
    }

    void close(Wakes& w) {
        closed = true;
        wake_receivers(w);
        while (!close_waiters.empty()) w.receivers.push(as_waiter<Empty>(close_waiters.pop_front()));
        while (!send_waiters.empty()) {
            auto s = std::static_pointer_cast<SendWaiter<T>>(send_waiters.pop_front());
            SendOutcome<T> back = s->take_on_cancel();
            w.senders.push({std::move(s), std::move(back)});
        }
        room_wanted.store(false, std::memory_order_relaxed);
    }
};

}  // namespace detail

template <class T>
class ChannelSender {
    using Core = detail::ChannelCore<T>;

public:
    ChannelSender() = default;
    explicit ChannelSender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ChannelSender(const ChannelSender& o) : core_(o.core_) {
        if (core_) {
            std::lock_guard lk(core_->mutex);
            ++core_->senders;
        }
    }
    ChannelSender(ChannelSender&&) noexcept = default;
    ChannelSender& operator=(const ChannelSender& o) {
        if (this != &o) *this = ChannelSender(o);
        return *this;
    }
    ChannelSender& operator=(ChannelSender&& o) noexcept {
        if (this != &o) {
            drop();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~ChannelSender() { drop(); }

    bool valid() const noexcept { return core_ != nullptr; }
    // 0 for an unbounded channel.
    std::size_t capacity() const noexcept { return core_->capacity; }
    bool is_closed() const {
        std::lock_guard lk(core_->mutex);
        return core_->closed;
    }
    bool same_channel(const ChannelSender& o) const noexcept { return core_ == o.core_; }
    // Diagnostics: senders waiting for room right now.
    std::size_t blocked_senders() const {
        std::lock_guard lk(core_->mutex);
        return core_->send_waiters.size();
    }

    // Ends the stream for everyone: later sends fail, waiting senders get their items back, the
    // receiver gets what is buffered and then end of stream.
    void close() {
        typename Core::Wakes w;
        {
            std::lock_guard lk(core_->mutex);
            core_->close(w);
        }
        w.run();
    }

    // Waits for room (bounded channels); fails only when the channel is closed.
    asio::awaitable<SendResult<T>> send(T item) {
        auto r = co_await send_until(std::move(item), std::nullopt);
        co_return r;
    }
    asio::awaitable<SendResult<T>> send_for(T item, Clock::duration limit) {
        auto r = co_await send_until(std::move(item), detail::deadline_after(limit));
        co_return r;
    }
    SendResult<T> send_blocking(T item) { return send_blocking_until(std::move(item), std::nullopt); }
    SendResult<T> send_blocking_for(T item, Clock::duration limit) {
        return send_blocking_until(std::move(item), detail::deadline_after(limit));
    }

    // Completes once the channel is closed (the receiver gone or close() called): lets a producer that
    // waits on something else (a socket, a timer) stop as soon as nobody listens, e.g. by racing the
    // two with asio's `||`. Cancelling it has no effect on the channel.
    asio::awaitable<void> closed() const {
        auto start = [this](std::shared_ptr<detail::Waiter<detail::Empty>> node)
            -> std::optional<std::pair<error_code, detail::Empty>> {
            if (core_->closed) return std::pair{error_code{}, detail::Empty{}};
            core_->close_waiters.push_back(std::move(node));
            return std::nullopt;
        };
        auto res = co_await detail::async_wait<detail::Waiter<detail::Empty>>(core_, std::nullopt, start,
                                                                               asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(res)) throw boost::system::system_error(std::get<0>(res), "ChannelSender::closed");
    }

    SendResult<T> try_send(T item) {
        std::optional<T> slot(std::move(item));
        typename Core::TrySend r;
        typename Core::Wakes w;
        {
            std::lock_guard lk(core_->mutex);
            r = core_->try_send(slot, w);
        }
        w.run();
        if (r == Core::TrySend::Sent) return {};
        return Err{SendError<T>{r == Core::TrySend::Full ? SendFailure::Full : SendFailure::Closed, std::move(slot)}};
    }

    // Sends items[0..) in order under one lock and wakes a waiting receiver once, never waiting: for a
    // feed that decodes several events at a time. Returns how many were sent, from the front; those
    // are moved from, the rest are untouched. Fewer than all only when the channel is closed or (if
    // bounded) has no room for the rest; an unbounded open channel takes them all.
    std::size_t try_send_all(std::span<T> items) {
        if (items.empty()) return 0;
        std::size_t n;
        typename Core::Wakes w;
        {
            std::lock_guard lk(core_->mutex);
            n = core_->try_send_all(items.begin(), items.end(), w);
        }
        w.run();
        return n;
    }

private:
    void drop() {
        if (!core_) return;
        typename Core::Wakes w;
        {
            std::lock_guard lk(core_->mutex);
            if (--core_->senders == 0) core_->wake_receivers(w);
        }
        w.run();
        core_.reset();
    }

    // Fast path; on Full the item is still in `slot`.
    typename Core::TrySend attempt(std::optional<T>& slot) {
        typename Core::TrySend r;
        typename Core::Wakes w;
        {
            std::lock_guard lk(core_->mutex);
            r = core_->try_send(slot, w);
        }
        w.run();
        return r;
    }

    auto start_fn(std::optional<T>& slot) {
        return [this, &slot](std::shared_ptr<detail::SendWaiter<T>> node)
                   -> std::optional<std::pair<error_code, detail::SendOutcome<T>>> {
            detail::SendOutcome<T> now;
            if (core_->closed) {
                now.item = std::move(slot);
                return std::pair{error_code{}, std::move(now)};
            }
            if (!core_->must_wait()) {
                now.retry = true;
                now.item = std::move(slot);
                return std::pair{error_code{}, std::move(now)};
            }
            node->item = std::move(slot);
            core_->send_waiters.push_back(std::move(node));
            return std::nullopt;
        };
    }

    static SendResult<T> failed(SendFailure why, std::optional<T>& slot) {
        return Err{SendError<T>{why, std::move(slot)}};
    }

    asio::awaitable<SendResult<T>> send_until(T item, std::optional<Clock::time_point> deadline) {
        std::optional<T> slot(std::move(item));
        for (;;) {
            auto r = attempt(slot);
            if (r == Core::TrySend::Sent) co_return SendResult<T>{};
            if (r == Core::TrySend::Closed) co_return failed(SendFailure::Closed, slot);
            auto res = co_await detail::async_wait<detail::SendWaiter<T>>(
                core_, deadline, start_fn(slot), asio::as_tuple(asio::use_awaitable));
            error_code ec = std::get<0>(res);
            detail::SendOutcome<T>& out = std::get<1>(res);
            if (ec == asio::error::timed_out) co_return failed(SendFailure::TimedOut, out.item);
            if (ec) throw boost::system::system_error(ec, "ChannelSender::send");
            if (out.delivered) co_return SendResult<T>{};
            slot = std::move(out.item);
            if (!out.retry) co_return failed(SendFailure::Closed, slot);
        }
    }

    SendResult<T> send_blocking_until(T item, std::optional<Clock::time_point> deadline) {
        // An unbounded send never waits, so it is fine anywhere.
        if (core_->capacity != 0) detail::check_may_block("ChannelSender::send_blocking");
        std::optional<T> slot(std::move(item));
        for (;;) {
            auto r = attempt(slot);
            if (r == Core::TrySend::Sent) return {};
            if (r == Core::TrySend::Closed) return failed(SendFailure::Closed, slot);
            auto res = detail::blocking_wait<detail::SendWaiter<T>>(*core_, deadline, start_fn(slot));
            if (res.first == asio::error::timed_out) return failed(SendFailure::TimedOut, res.second.item);
            if (res.second.delivered) return {};
            slot = std::move(res.second.item);
            if (!res.second.retry) return failed(SendFailure::Closed, slot);
        }
    }

    std::shared_ptr<Core> core_;
};

template <class T>
class ChannelReceiver {
    using Core = detail::ChannelCore<T>;

public:
    ChannelReceiver() = default;
    explicit ChannelReceiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            core_ = std::move(o.core_);
            run_ = std::move(o.run_);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { drop(); }

    bool valid() const noexcept { return core_ != nullptr; }
    std::size_t capacity() const noexcept { return core_->capacity; }
    // Items sent and not yet received right now.
    std::size_t size() const {
        std::lock_guard lk(core_->mutex);
        return core_->buffer.size() + core_->in_hand.load(std::memory_order_relaxed);
    }
    // True once no further item can arrive (items may still be buffered).
    bool is_closed() const {
        std::lock_guard lk(core_->mutex);
        return core_->ended();
    }

    // Diagnostics: senders waiting for room, and whether a receive is waiting, right now.
    std::size_t blocked_senders() const {
        std::lock_guard lk(core_->mutex);
        return core_->send_waiters.size();
    }
    bool is_waiting() const {
        std::lock_guard lk(core_->mutex);
        return !core_->recv_waiters.empty();
    }

    // Stops further sends; what is buffered can still be received.
    void close() {
        typename Core::Wakes w;
        {
            std::lock_guard lk(core_->mutex);
            core_->close(w);
        }
        w.run();
    }

    // The next item, or nullopt at end of stream.
    asio::awaitable<std::optional<T>> recv() {
        if (!run_.empty()) co_return std::optional<T>(next_of_run());
        auto r = co_await recv_until(std::nullopt);
        if (r.ok()) co_return std::optional<T>(std::move(r.value()));
        co_return std::nullopt;
    }
    asio::awaitable<Result<T, RecvError>> recv_for(Clock::duration limit) {
        auto r = co_await recv_until(detail::deadline_after(limit));
        co_return r;
    }
    // Waits until an item is buffered or the stream has ended, taking nothing. For a task that waits
    // on several sources at once: a wait that is cancelled because another source won loses no item.
    asio::awaitable<void> ready() {
        if (!run_.empty()) co_return;
        auto res = co_await detail::async_wait<detail::Waiter<detail::Empty>>(
            core_, std::nullopt, start_fn(), asio::as_tuple(asio::use_awaitable));
        if (error_code ec = std::get<0>(res)) throw boost::system::system_error(ec, "ChannelReceiver::ready");
    }
    std::optional<T> recv_blocking() {
        auto r = recv_blocking_until(std::nullopt);
        if (r.ok()) return std::optional<T>(std::move(r.value()));
        return std::nullopt;
    }
    Result<T, RecvError> recv_blocking_for(Clock::duration limit) {
        return recv_blocking_until(detail::deadline_after(limit));
    }
    Result<T, RecvError> try_recv() {
        if (!run_.empty()) return next_of_run();
        typename Core::Wakes w;
        bool ended;
        {
            std::lock_guard lk(core_->mutex);
            core_->take_all(run_, w);
            ended = core_->ended();
        }
        w.run();
        if (!run_.empty()) return next_of_run();
        return Err{ended ? RecvError::Closed : RecvError::Empty};
    }

private:
    // Hands out the front of the run. On a bounded channel the room it frees goes to a waiting
    // sender at once.
    T next_of_run() {
        T item = run_.pop_front();
        if (core_->capacity == 0) {
            core_->in_hand.store(run_.size(), std::memory_order_relaxed);
        } else {
            core_->in_hand.store(run_.size(), std::memory_order_seq_cst);
            if (core_->room_wanted.load(std::memory_order_seq_cst)) {
                typename Core::Wakes w;
                {
                    std::lock_guard lk(core_->mutex);
                    core_->admit(w);
                }
                w.run();
            }
        }
        return item;
    }

    void drop() {
        if (!core_) return;
        typename Core::Wakes w;
        {
            std::lock_guard lk(core_->mutex);
            core_->close(w);
            w.dropped.swap(core_->buffer);
            core_->in_hand.store(0, std::memory_order_relaxed);
        }
        w.run();
        run_.clear();
        core_.reset();
    }

    auto start_fn() {
        return [this](std::shared_ptr<detail::Waiter<detail::Empty>> node)
                   -> std::optional<std::pair<error_code, detail::Empty>> {
            if (!core_->buffer.empty() || core_->ended()) return std::pair{error_code{}, detail::Empty{}};
            core_->recv_waiters.push_back(std::move(node));
            return std::nullopt;
        };
    }

    asio::awaitable<Result<T, RecvError>> recv_until(std::optional<Clock::time_point> deadline) {
        for (;;) {
            auto r = try_recv();
            if (r.ok() || r.error() == RecvError::Closed) co_return r;
            auto res = co_await detail::async_wait<detail::Waiter<detail::Empty>>(
                core_, deadline, start_fn(), asio::as_tuple(asio::use_awaitable));
            error_code ec = std::get<0>(res);
            if (ec == asio::error::timed_out) co_return Result<T, RecvError>(Err{RecvError::TimedOut});
            if (ec) throw boost::system::system_error(ec, "ChannelReceiver::recv");
            // Woken but cancelled meanwhile: leave the item for the next receive.
            asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted, "ChannelReceiver::recv");
        }
    }

    Result<T, RecvError> recv_blocking_until(std::optional<Clock::time_point> deadline) {
        detail::check_may_block("ChannelReceiver::recv_blocking");
        for (;;) {
            auto r = try_recv();
            if (r.ok() || r.error() == RecvError::Closed) return r;
            auto res = detail::blocking_wait<detail::Waiter<detail::Empty>>(*core_, deadline, start_fn());
            if (res.first == asio::error::timed_out) return Err{RecvError::TimedOut};
        }
    }

    std::shared_ptr<Core> core_;
    detail::ItemQueue<T> run_;  // taken from the channel in one go, handed out in order
};

template <class T>
struct Channel {
    using Sender = ChannelSender<T>;
    using Receiver = ChannelReceiver<T>;

    // A capacity of 0 is taken as 1.
    static std::pair<Sender, Receiver> bounded(std::size_t capacity) {
        auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
        return {Sender(core), Receiver(core)};
    }
    static std::pair<Sender, Receiver> unbounded() {
        auto core = std::make_shared<detail::ChannelCore<T>>(0);
        return {Sender(core), Receiver(core)};
    }
};

}  // namespace varnel::runtime
