#pragma once
// Watch<T>: a latest-value signal with any number of senders and receivers (stop signals, "shutdown"
// flags, connection state).
//
//   auto [tx, rx] = Watch<bool>::create(false);
//   tx.send(true);                                  // every receiver sees the newest value
//   while (!rx.get()) {                             // receiver side, in a coroutine
//       if (!co_await rx.changed()) break;          // false: every sender is gone (count it as a stop)
//   }
//   bool stop = co_await rx.wait_until([](bool v) { return v; });  // same, shorter
//   rx.changed_blocking_for(5s);                    // on a plain thread; nullopt on time-out
//
// Each receiver remembers the last version it saw: changed() returns true at once when a newer value
// exists (and marks it seen), otherwise waits for the next send. Values sent in between are skipped;
// only the latest is kept. When the last sender is dropped or close() is called, waiting receivers
// wake and changed() returns false once the newest value has been seen. Copies of a receiver are
// independent (each has its own seen-version); copies of a sender share the channel, which closes
// when the last copy is dropped.
#include "runtime/src/wait_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace varnel::runtime {

namespace detail {

template <class T>
struct WatchCore : WaitCore {
    explicit WatchCore(T initial) : value(std::move(initial)) {}
    T value;                     // all fields guarded by mutex; the two atomics are written under it
    std::size_t senders = 1;     // and may be read without it, so polling for a change takes no lock
    std::size_t receivers = 1;
    std::atomic<std::uint64_t> version{0};
    std::atomic<bool> closed{false};
    WaitList waiters;            // Waiter<Empty>

    void wake_all_locked(std::vector<std::shared_ptr<Waiter<Empty>>>& out) {
        while (!waiters.empty()) out.push_back(as_waiter<Empty>(waiters.pop_front()));
    }
    static void wake(std::vector<std::shared_ptr<Waiter<Empty>>>& ws) {
        for (auto& w : ws) w->complete(error_code{}, Empty{});
    }
    void close() {
        std::vector<std::shared_ptr<Waiter<Empty>>> ws;
        {
            std::lock_guard lk(mutex);
            if (closed.load(std::memory_order_relaxed)) return;
            closed.store(true, std::memory_order_release);
            wake_all_locked(ws);
        }
        wake(ws);
    }
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
    WatchSender(const WatchSender& o) : core_(o.core_) {
        if (core_) {
            std::lock_guard lk(core_->mutex);
            ++core_->senders;
        }
    }
    WatchSender(WatchSender&& o) noexcept = default;
    WatchSender& operator=(const WatchSender& o) {
        if (this != &o) *this = WatchSender(o);
        return *this;
    }
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            drop();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~WatchSender() { drop(); }

    bool valid() const noexcept { return core_ != nullptr; }

    // Stores `value` as the newest and wakes every waiting receiver. Returns false when no receiver
    // is left to see it (the value is stored anyway, for later subscribers) or the signal is closed
    // (then nothing is stored).
    bool send(T value) {
        std::vector<std::shared_ptr<detail::Waiter<detail::Empty>>> ws;
        bool seen;
        {
            std::lock_guard lk(core_->mutex);
            if (core_->closed.load(std::memory_order_relaxed)) return false;
            std::swap(core_->value, value);  // the old value is destroyed outside the lock
            core_->version.store(core_->version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
            seen = core_->receivers > 0;
            core_->wake_all_locked(ws);
        }
        detail::WatchCore<T>::wake(ws);
        return seen;
    }

    T get() const {
        std::lock_guard lk(core_->mutex);
        return core_->value;
    }
    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const;
    std::size_t receiver_count() const {
        std::lock_guard lk(core_->mutex);
        return core_->receivers;
    }
    bool is_closed() const { return core_->closed.load(std::memory_order_acquire); }
    // Diagnostics: receivers waiting for a change right now.
    std::size_t waiting_receivers() const {
        std::lock_guard lk(core_->mutex);
        return core_->waiters.size();
    }
    // Closes the signal for every sender and receiver.
    void close() {
        if (core_) core_->close();
    }

private:
    void drop() {
        if (!core_) return;
        bool last;
        {
            std::lock_guard lk(core_->mutex);
            last = --core_->senders == 0;
        }
        if (last) core_->close();
        core_.reset();
    }
    std::shared_ptr<detail::WatchCore<T>> core_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen)
        : core_(std::move(core)), seen_(seen) {}
    WatchReceiver(const WatchReceiver& o) : core_(o.core_), seen_(o.seen_) {
        if (core_) {
            std::lock_guard lk(core_->mutex);
            ++core_->receivers;
        }
    }
    WatchReceiver(WatchReceiver&& o) noexcept = default;
    WatchReceiver& operator=(const WatchReceiver& o) {
        if (this != &o) *this = WatchReceiver(o);
        return *this;
    }
    WatchReceiver& operator=(WatchReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            core_ = std::move(o.core_);
            seen_ = o.seen_;
        }
        return *this;
    }
    ~WatchReceiver() { drop(); }

    bool valid() const noexcept { return core_ != nullptr; }

    // The newest value; does not mark it seen.
    T get() const {
        std::lock_guard lk(core_->mutex);
        return core_->value;
    }
    // The newest value, marked seen.
    T get_and_update() {
        std::lock_guard lk(core_->mutex);
        seen_ = core_->version.load(std::memory_order_relaxed);
        return core_->value;
    }
    bool has_changed() const { return core_->version.load(std::memory_order_acquire) != seen_; }
    bool is_closed() const { return core_->closed.load(std::memory_order_acquire); }

    // true: a newer value exists (now marked seen); false: closed and nothing new.
    asio::awaitable<bool> changed() {
        auto r = co_await changed_until(std::nullopt);
        co_return *r;
    }
    // nullopt when nothing happened within `limit`.
    asio::awaitable<std::optional<bool>> changed_for(Clock::duration limit) {
        auto r = co_await changed_until(detail::deadline_after(limit));
        co_return r;
    }
    // Waits until a value this receiver has not seen exists or the signal is closed, marking nothing
    // seen: for waiting on several sources at once, where a cancelled wait must lose no change.
    asio::awaitable<void> ready() {
        auto res = co_await detail::async_wait<detail::Waiter<detail::Empty>>(
            core_, std::nullopt, start_fn(), asio::as_tuple(asio::use_awaitable));
        if (error_code ec = std::get<0>(res)) throw boost::system::system_error(ec, "WatchReceiver::ready");
    }
    bool changed_blocking() { return *changed_blocking_until(std::nullopt); }
    std::optional<bool> changed_blocking_for(Clock::duration limit) {
        return changed_blocking_until(detail::deadline_after(limit));
    }

    // Waits until pred(value) holds: true then; false when the signal closes with pred still false.
    // The current value is tested first.
    template <class Pred>
    asio::awaitable<bool> wait_until(Pred pred) {
        for (;;) {
            const T v = get_and_update();
            if (pred(v)) co_return true;
            bool more = co_await changed();
            if (!more) co_return false;
        }
    }
    template <class Pred>
    bool wait_until_blocking(Pred pred) {
        for (;;) {
            const T v = get_and_update();
            if (pred(v)) return true;
            if (!changed_blocking()) return false;
        }
    }

private:
    // Under the lock: nullopt to wait, else the answer.
    std::optional<bool> poll_locked() {
        const std::uint64_t v = core_->version.load(std::memory_order_relaxed);
        if (v != seen_) {
            seen_ = v;
            return true;
        }
        if (core_->closed.load(std::memory_order_relaxed)) return false;
        return std::nullopt;
    }

    auto start_fn() {
        return [this](std::shared_ptr<detail::Waiter<detail::Empty>> node)
                   -> std::optional<std::pair<error_code, detail::Empty>> {
            if (core_->version.load(std::memory_order_relaxed) != seen_ || core_->closed.load(std::memory_order_relaxed))
                return std::pair{error_code{}, detail::Empty{}};
            core_->waiters.push_back(std::move(node));
            return std::nullopt;
        };
    }

    asio::awaitable<std::optional<bool>> changed_until(std::optional<Clock::time_point> deadline) {
        for (;;) {
            std::optional<bool> now;
            {
                std::lock_guard lk(core_->mutex);
                now = poll_locked();
            }
            if (now) co_return now;
            auto res = co_await detail::async_wait<detail::Waiter<detail::Empty>>(
                core_, deadline, start_fn(), asio::as_tuple(asio::use_awaitable));
            error_code ec = std::get<0>(res);
            if (ec == asio::error::timed_out) co_return std::nullopt;
            if (ec) throw boost::system::system_error(ec, "WatchReceiver::changed");
        }
    }

    std::optional<bool> changed_blocking_until(std::optional<Clock::time_point> deadline) {
        detail::check_may_block("WatchReceiver::changed_blocking");
        for (;;) {
            {
                std::lock_guard lk(core_->mutex);
                if (auto r = poll_locked()) return r;
            }
            auto res = detail::blocking_wait<detail::Waiter<detail::Empty>>(*core_, deadline, start_fn());
            if (res.first == asio::error::timed_out) return std::nullopt;
        }
    }

    void drop() {
        if (!core_) return;
        {
            std::lock_guard lk(core_->mutex);
            --core_->receivers;
        }
        core_.reset();
    }

    std::shared_ptr<detail::WatchCore<T>> core_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard lk(core_->mutex);
    ++core_->receivers;
    return WatchReceiver<T>(core_, core_->version.load(std::memory_order_relaxed));
}

template <class T>
struct Watch {
    using Sender = WatchSender<T>;
    using Receiver = WatchReceiver<T>;

    // A new signal holding `initial`; the receiver has seen it.
    static std::pair<Sender, Receiver> create(T initial) {
        auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
        return {Sender(core), Receiver(core, 0)};
    }
};

}  // namespace varnel::runtime
