#pragma once
// AsyncMutex<T>: a fair (first come, first served) lock guarding a value, usable from coroutines and
// from plain threads alike. A guard may be held across co_await.
//
//   AsyncMutex<std::optional<AppState>> trading_state;
//   {   auto g = co_await trading_state.lock();          // in a coroutine
//       if (*g) (*g)->apply_event(ev); }                  // guard unlocks at scope end
//   {   auto g = trading_state.lock_blocking(); ... }     // on a blocking-pool or other plain thread
//   if (auto g = trading_state.try_lock()) { ... }        // never waits
//   if (auto g = co_await m.lock_for(2s)) { ... } else { /* gave up after 2 s */ }
//
// Waiters are served strictly in arrival order, whatever kind they are: an unlock hands the lock
// directly to the oldest waiter, so nobody can barge in between. AsyncMutex<void> guards no value.
// Never call the blocking forms on a runtime worker thread (a debug build aborts). A coroutine
// cancelled while waiting leaves the queue without taking the lock. Destroying a mutex that is
// locked or has waiters is a programming error.
#include "runtime/src/wait_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace varnel::runtime {

namespace detail {

struct MutexCore;

// Ownership of a locked MutexCore; unlocks on destruction. Delivered to waiters as their payload, so a
// grant that never reaches its coroutine (its context shut down) still releases the lock.
class LockToken {
public:
    LockToken() = default;
    explicit LockToken(MutexCore* core) noexcept : core_(core) {}
    LockToken(LockToken&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
    LockToken& operator=(LockToken&& o) noexcept {
        if (this != &o) {
            release();
            core_ = std::exchange(o.core_, nullptr);
        }
        return *this;
    }
    ~LockToken() { release(); }
    bool owns() const noexcept { return core_ != nullptr; }
    void release() noexcept;

private:
    MutexCore* core_ = nullptr;
};

struct MutexCore : WaitCore {
    bool locked = false;  // invariant: !locked implies waiters is empty
    WaitList waiters;     // Waiter<LockToken>

    ~MutexCore() override { drain<LockToken>(*this, waiters, asio::error::operation_aborted); }

    // Hands the lock to the oldest waiter or marks it free.
    void unlock() noexcept {
        std::shared_ptr<Waiter<LockToken>> next;
        {
            std::lock_guard lk(mutex);
            if (waiters.empty()) {
                locked = false;
                return;
            }
            next = as_waiter<LockToken>(waiters.pop_front());
        }
        next->complete(error_code{}, LockToken(this));
    }

    bool try_lock() noexcept {
        std::lock_guard lk(mutex);
        if (locked) return false;
        locked = true;
        return true;
    }

    auto start_fn() {
        return [this](std::shared_ptr<Waiter<LockToken>> node) -> std::optional<std::pair<error_code, LockToken>> {
            if (!locked) {
                locked = true;
                return std::pair{error_code{}, LockToken(this)};
            }
            waiters.push_back(std::move(node));
            return std::nullopt;
        };
    }
};

inline void LockToken::release() noexcept {
    if (auto* c = std::exchange(core_, nullptr)) c->unlock();
}

template <class T>
struct GuardAccess {
    T* value = nullptr;
};
template <>
struct GuardAccess<void> {};

}  // namespace detail

// Holds the lock while alive; move-only. A default-constructed or moved-from guard holds nothing.
template <class T>
class MutexGuard {
public:
    MutexGuard() = default;
    MutexGuard(detail::LockToken token, T* value) noexcept : token_(std::move(token)), value_(value) {}

    bool owns_lock() const noexcept { return token_.owns(); }
    explicit operator bool() const noexcept { return owns_lock(); }
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    T& get() const noexcept { return *value_; }
    // Unlocks early; the guard is empty afterwards.
    void unlock() noexcept {
        token_.release();
        value_ = nullptr;
    }

private:
    detail::LockToken token_;
    T* value_ = nullptr;
};

template <>
class MutexGuard<void> {
public:
    MutexGuard() = default;
    MutexGuard(detail::LockToken token, void*) noexcept : token_(std::move(token)) {}
    bool owns_lock() const noexcept { return token_.owns(); }
    explicit operator bool() const noexcept { return owns_lock(); }
    void unlock() noexcept { token_.release(); }

private:
    detail::LockToken token_;
};

namespace detail {

// The lock itself, shared by AsyncMutex<T> and AsyncMutex<void>.
template <class T, class Derived>
class MutexBase {
public:
    using Guard = MutexGuard<T>;

    MutexBase(const MutexBase&) = delete;
    MutexBase& operator=(const MutexBase&) = delete;

    asio::awaitable<Guard> lock() {
        if (core_->try_lock()) co_return make_guard(LockToken(core_.get()));
        auto res = co_await async_wait<Waiter<LockToken>>(core_, std::nullopt, core_->start_fn(),
                                                          asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(res)) throw boost::system::system_error(std::get<0>(res), "AsyncMutex::lock");
        co_return make_guard(std::move(std::get<1>(res)));
    }

    // nullopt when the lock could not be taken within `limit`.
    asio::awaitable<std::optional<Guard>> lock_for(Clock::duration limit) {
        if (core_->try_lock()) co_return make_guard(LockToken(core_.get()));
        auto res = co_await async_wait<Waiter<LockToken>>(core_, deadline_after(limit), core_->start_fn(),
                                                          asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(res) == asio::error::timed_out) co_return std::nullopt;
        if (std::get<0>(res)) throw boost::system::system_error(std::get<0>(res), "AsyncMutex::lock_for");
        co_return make_guard(std::move(std::get<1>(res)));
    }

    Guard lock_blocking() {
        check_may_block("AsyncMutex::lock_blocking");
        // Free and nobody queued: taken at once, as lock() does, without a waiter.
        if (core_->try_lock()) return make_guard(LockToken(core_.get()));
        auto res = blocking_wait<Waiter<LockToken>>(*core_, std::nullopt, core_->start_fn());
        return make_guard(std::move(res.second));
    }

    std::optional<Guard> lock_blocking_for(Clock::duration limit) {
        check_may_block("AsyncMutex::lock_blocking_for");
        auto res = blocking_wait<Waiter<LockToken>>(*core_, deadline_after(limit), core_->start_fn());
        if (res.first) return std::nullopt;
        return make_guard(std::move(res.second));
    }

    std::optional<Guard> try_lock() {
        if (!core_->try_lock()) return std::nullopt;
        return make_guard(LockToken(core_.get()));
    }

    // Diagnostics only: the answers may be stale by the time they are read.
    bool is_locked() const {
        std::lock_guard lk(core_->mutex);
        return core_->locked;
    }
    std::size_t waiter_count() const {
        std::lock_guard lk(core_->mutex);
        return core_->waiters.size();
    }

protected:
    MutexBase() = default;
    ~MutexBase() = default;

private:
    Guard make_guard(LockToken token) { return Guard(std::move(token), static_cast<Derived*>(this)->value_ptr()); }

    std::shared_ptr<MutexCore> core_ = std::make_shared<MutexCore>();
};

}  // namespace detail

template <class T = void>
class AsyncMutex final : public detail::MutexBase<T, AsyncMutex<T>> {
public:
    using Guard = MutexGuard<T>;

    AsyncMutex()
        requires std::is_default_constructible_v<T>
        : value_() {}
    template <class... A>
        requires std::is_constructible_v<T, A&&...> && (sizeof...(A) > 0)
    explicit AsyncMutex(A&&... args) : value_(std::forward<A>(args)...) {}

private:
    friend class detail::MutexBase<T, AsyncMutex<T>>;
    T* value_ptr() noexcept { return &value_; }
    T value_;
};

template <>
class AsyncMutex<void> final : public detail::MutexBase<void, AsyncMutex<void>> {
public:
    using Guard = MutexGuard<void>;
    AsyncMutex() = default;

private:
    friend class detail::MutexBase<void, AsyncMutex<void>>;
    void* value_ptr() noexcept { return nullptr; }
};

}  // namespace varnel::runtime
