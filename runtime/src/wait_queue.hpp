#pragma once
// Internal machinery shared by the primitives: FIFO queues of waiters that are either plain threads
// (blocked on a condition variable) or coroutines (resumed by posting their completion handler to
// their own executor).
//
// Rules every primitive keeps:
//  - a primitive's state and its queues are guarded by its core's std::mutex;
//  - a waiter is taken out of its queue under that mutex, and completed only after the mutex has been
//    released, so no user code (handlers, destructors of delivered values) ever runs under our locks;
//  - a coroutine waiter can be cancelled (task abort) or time out only while it is still queued;
//    once taken out, its completion is delivered.
//
// Coroutine completions are tracked per execution context: when an io_context shuts down, the
// handlers of coroutines still waiting on our primitives are destroyed there (as Asio does for its
// own operations), so suspended coroutines never outlive their context and never leak.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace varnel::runtime {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace detail {

// True on the worker threads of a Runtime: blocking there on our primitives could deadlock the
// runtime (the thread that would release the primitive may be waiting for this very worker).
bool on_runtime_worker() noexcept;
// Aborts with a message in debug builds when a blocking wait is attempted on a runtime worker.
void check_may_block(const char* operation) noexcept;

struct Empty {};

class WaitList;

struct WaitCore {
    std::mutex mutex;
    virtual ~WaitCore() = default;
};

struct WaiterBase : std::enable_shared_from_this<WaiterBase> {
    virtual ~WaiterBase() = default;
    WaiterBase* prev = nullptr;
    WaiterBase* next = nullptr;
    WaitList* list = nullptr;            // set while queued (guarded by the core's mutex)
    std::shared_ptr<WaiterBase> self;    // keeps the waiter alive while queued
};

// Intrusive FIFO of waiters; guarded by the owning core's mutex.
class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    bool empty() const noexcept { return head_ == nullptr; }
    std::size_t size() const noexcept { return size_; }
    WaiterBase* front() const noexcept { return head_; }

    void push_back(std::shared_ptr<WaiterBase> w) {
        WaiterBase* raw = w.get();
        raw->self = std::move(w);
        raw->list = this;
        raw->next = nullptr;
        raw->prev = tail_;
        if (tail_) tail_->next = raw; else head_ = raw;
        tail_ = raw;
        ++size_;
    }

    // Unlinks `w` (which must be in this list) and hands back the list's reference to it.
    std::shared_ptr<WaiterBase> remove(WaiterBase& w) noexcept {
        if (w.prev) w.prev->next = w.next; else head_ = w.next;
        if (w.next) w.next->prev = w.prev; else tail_ = w.prev;
        w.prev = w.next = nullptr;
        w.list = nullptr;
        --size_;
        return std::move(w.self);
    }

    std::shared_ptr<WaiterBase> pop_front() noexcept { return remove(*head_); }

private:
    WaiterBase* head_ = nullptr;
    WaiterBase* tail_ = nullptr;
    std::size_t size_ = 0;
};

// A waiter that is completed with an error code (success, operation_aborted, timed_out) and a payload.
template <class P>
struct Waiter : WaiterBase {
    using Payload = P;
    // Called exactly once, with no lock of ours held.
    virtual void complete(error_code ec, P payload) = 0;
    // Called under the core's mutex when the waiter leaves its queue by cancellation or time-out;
    // returns what the waiter still owns (e.g. an unsent item), to be handed back.
    virtual P take_on_cancel() { return P{}; }
};

template <class P>
std::shared_ptr<Waiter<P>> as_waiter(std::shared_ptr<WaiterBase> w) noexcept {
    return std::static_pointer_cast<Waiter<P>>(std::move(w));
}

// Completes every waiter of a list with `ec` (payload from take_on_cancel). Takes the lock itself.
template <class P>
void drain(WaitCore& core, WaitList& list, error_code ec) {
    std::vector<std::pair<std::shared_ptr<Waiter<P>>, P>> out;
    {
        std::lock_guard lk(core.mutex);
        while (!list.empty()) {
            auto w = as_waiter<P>(list.pop_front());
            P p = w->take_on_cancel();
            out.emplace_back(std::move(w), std::move(p));
        }
    }
    for (auto& [w, p] : out) w->complete(ec, std::move(p));
}

// ---- blocking waiters ---------------------------------------------------------------------------

// A one-shot event for one waiting thread on a futex word: set() makes a system call only when the
// waiter actually sleeps, and the waiter sleeps only when the event is not set yet.
class OneShotEvent {
public:
    void set() noexcept;
    // True once set; false when the deadline passed first (the event may still be set later).
    bool wait(std::optional<Clock::time_point> deadline) noexcept;

private:
    static constexpr std::uint32_t kIdle = 0, kSleeping = 1, kSet = 2;
    std::atomic<std::uint32_t> state_{kIdle};
};

template <class Base>
class BlockingNode final : public Base {
public:
    using P = typename Base::Payload;

    void complete(error_code ec, P payload) override {
        ec_ = ec;
        payload_.emplace(std::move(payload));
        done_.set();  // publishes both
    }

    // Waits for completion; false when the deadline passed first.
    bool wait(std::optional<Clock::time_point> deadline) { return done_.wait(deadline); }

    // Only after wait() returned true.
    std::pair<error_code, P> take() { return {ec_, std::move(*payload_)}; }

private:
    OneShotEvent done_;
    error_code ec_;
    std::optional<P> payload_;
};

// Runs one wait on the calling thread. `start(node)` is called with the core's mutex held and either
// returns an immediate answer or links the node into one of the core's lists and returns nullopt.
// On time-out the answer is {timed_out, whatever take_on_cancel hands back}.
template <class Base, class Start>
std::pair<error_code, typename Base::Payload> blocking_wait(WaitCore& core,
                                                            std::optional<Clock::time_point> deadline,
                                                            Start&& start) {
    using P = typename Base::Payload;
    auto node = std::make_shared<BlockingNode<Base>>();
    {
        std::optional<std::pair<error_code, P>> now;
        {
            std::lock_guard lk(core.mutex);
            now = start(std::shared_ptr<Base>(node));
        }
        if (now) return std::move(*now);
    }
    if (!node->wait(deadline)) {
        std::unique_lock lk(core.mutex);
        if (node->list) {
            auto held = node->list->remove(*node);
            P p = node->take_on_cancel();
            lk.unlock();
            return {asio::error::timed_out, std::move(p)};
        }
        lk.unlock();
        node->wait(std::nullopt);  // already taken out: its completion is on the way
    }
    return node->take();
}

// ---- batched wake-ups ---------------------------------------------------------------------------

inline thread_local int t_batched_wakeups = 0;

inline bool wakeups_batched() noexcept { return t_batched_wakeups > 0; }

// See runtime::BatchedWakeups below.
class BatchedWakeups {
public:
    BatchedWakeups() noexcept { ++t_batched_wakeups; }
    ~BatchedWakeups() { --t_batched_wakeups; }
    BatchedWakeups(const BatchedWakeups&) = delete;
    BatchedWakeups& operator=(const BatchedWakeups&) = delete;
};

// Hands `f` to `ex`: queued behind the calling handler inside a BatchedWakeups, else posted.
template <class Executor, class F>
void post_wakeup(const Executor& ex, F&& f) {
    if (wakeups_batched()) asio::defer(ex, std::forward<F>(f));
    else asio::post(ex, std::forward<F>(f));
}

// ---- coroutine waiters --------------------------------------------------------------------------

// Per execution context: every coroutine waiter whose handler has not been delivered yet, in an
// intrusive list (linking and unlinking a waiter allocates nothing).
struct AsyncNodeBase {
    virtual ~AsyncNodeBase() = default;
    // Moves the handler (and timer) out, for destruction outside the registry lock.
    virtual std::shared_ptr<void> release_for_shutdown() = 0;
    // Guarded by the registry's mutex; `linked` may be read without it by the node's own destructor.
    AsyncNodeBase* reg_prev = nullptr;
    AsyncNodeBase* reg_next = nullptr;
    std::atomic<bool> linked{false};
};

class WaitRegistry {
public:
    std::mutex mutex;
    std::condition_variable idle;
    std::atomic<bool> dead{false};           // written under the mutex
    std::atomic<std::size_t> posting{0};     // completions being posted right now (outside the lock)

    // Under the mutex.
    void link(AsyncNodeBase* n) noexcept {
        n->reg_prev = nullptr;
        n->reg_next = head_;
        if (head_) head_->reg_prev = n;
        head_ = n;
        n->linked.store(true, std::memory_order_relaxed);
    }
    void unlink(AsyncNodeBase* n) noexcept {
        if (!n->linked.load(std::memory_order_relaxed)) return;
        if (n->reg_prev) n->reg_prev->reg_next = n->reg_next; else head_ = n->reg_next;
        if (n->reg_next) n->reg_next->reg_prev = n->reg_prev;
        n->reg_prev = n->reg_next = nullptr;
        n->linked.store(false, std::memory_order_release);
    }

    // A completion has been posted (or dropped); the last one lets a waiting shutdown go on.
    void posted() {
        if (posting.fetch_sub(1) == 1 && dead.load()) {
            std::lock_guard lk(mutex);
            idle.notify_all();
        }
    }

    void shutdown() {
        std::vector<std::shared_ptr<void>> doomed;
        {
            std::unique_lock lk(mutex);
            dead.store(true);
            while (head_) {
                AsyncNodeBase* n = head_;
                unlink(n);
                doomed.push_back(n->release_for_shutdown());
            }
            // A completion posted from another thread must reach the context before it goes on
            // shutting down.
            idle.wait(lk, [&] { return posting.load() == 0; });
        }
        doomed.clear();  // destroys suspended coroutines, outside the lock
    }

private:
    AsyncNodeBase* head_ = nullptr;
};

class WaitService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit WaitService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), registry_(std::make_shared<WaitRegistry>()) {}
    const std::shared_ptr<WaitRegistry>& registry() const noexcept { return registry_; }

private:
    void shutdown() override { registry_->shutdown(); }
    std::shared_ptr<WaitRegistry> registry_;
};

// The context's registry. The last one found is kept per thread (finding a service takes the
// context's lock): a context shut down marks its registry dead, so a new context that happens to
// reuse the address is never served a stale one.
inline std::shared_ptr<WaitRegistry> registry_of(asio::execution_context& ctx) {
    thread_local asio::execution_context* last_ctx = nullptr;
    thread_local std::shared_ptr<WaitRegistry> last;
    if (last_ctx == &ctx && last && !last->dead.load(std::memory_order_acquire)) return last;
    last = asio::use_service<WaitService>(ctx).registry();
    last_ctx = &ctx;
    return last;
}

template <class Executor>
std::shared_ptr<WaitRegistry> registry_for(const Executor& ex) {
    return registry_of(asio::query(ex, asio::execution::context));
}

template <class Base, class Handler>
class AsyncNode final : public Base, public AsyncNodeBase {
public:
    using P = typename Base::Payload;
    using Executor = asio::associated_executor_t<Handler, asio::system_executor>;

    AsyncNode(Handler h, Executor ex, asio::cancellation_slot slot)
        : handler_(std::move(h)), executor_(std::move(ex)), registry_(registry_for(*executor_)),
          slot_(slot) {
        std::lock_guard lk(registry_->mutex);
        if (registry_->dead.load(std::memory_order_relaxed)) {
            handler_.reset();  // context already gone: the waiter can never be resumed
            executor_.reset();
            disarmed_ = true;
            return;
        }
        registry_->link(this);
    }

    ~AsyncNode() override {
        if (!linked.load(std::memory_order_acquire)) return;
        std::lock_guard lk(registry_->mutex);
        registry_->unlink(this);
    }

    // Installs the cancellation handler and the deadline once the node is queued. Runs on the
    // waiter's executor; a completion that raced ahead (disarm) makes it a no-op.
    void arm(std::weak_ptr<WaitCore> core, std::optional<Clock::time_point> deadline) {
        auto me = std::static_pointer_cast<AsyncNode>(this->shared_from_this());
        std::lock_guard lk(arm_mutex_);
        if (disarmed_) return;
        if (slot_.is_connected()) {
            slot_.assign([core, w = std::weak_ptr<AsyncNode>(me)](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none) cancel(core, w, asio::error::operation_aborted);
            });
        }
        if (deadline) {
            timer_ = std::make_unique<asio::steady_timer>(*executor_, *deadline);
            timer_->async_wait([core, w = std::weak_ptr<AsyncNode>(me)](error_code ec) {
                if (!ec) cancel(core, w, asio::error::timed_out);
            });
        }
    }

    void complete(error_code ec, P payload) override {
        auto me = std::static_pointer_cast<AsyncNode>(this->shared_from_this());
        std::optional<Handler> h;
        std::optional<Executor> ex;
        {
            std::lock_guard lk(registry_->mutex);
            if (registry_->dead.load(std::memory_order_relaxed) || !handler_) return;  // payload dropped outside our locks
            registry_->unlink(this);
            h.emplace(std::move(*handler_));
            handler_.reset();
            ex.emplace(*executor_);
            registry_->posting.fetch_add(1);
        }
        // Posted without holding the lock: a context that is shutting down may destroy the handler
        // right here, and that can run arbitrary destructors.
        post_wakeup(*ex, [me = std::move(me), h = std::move(*h), ec, p = std::move(payload)]() mutable {
            me->disarm();
            std::move(h)(ec, std::move(p));
        });
        ex.reset();
        registry_->posted();
    }

    std::shared_ptr<void> release_for_shutdown() override {
        // The executor goes too: a strand must not outlive its io_context.
        struct Doomed {
            std::optional<Handler> h;
            std::unique_ptr<asio::steady_timer> t;
            std::optional<Executor> ex;
        };
        auto d = std::make_shared<Doomed>();
        std::lock_guard lk(arm_mutex_);
        if (handler_) d->h.emplace(std::move(*handler_));
        handler_.reset();
        if (executor_) d->ex.emplace(std::move(*executor_));
        executor_.reset();
        disarmed_ = true;
        d->t = std::move(timer_);
        slot_ = {};
        return d;
    }

private:
    // Leaves the queue of a still-waiting node, for cancellation and time-out.
    static void cancel(const std::weak_ptr<WaitCore>& wc, const std::weak_ptr<AsyncNode>& wn, error_code ec) {
        auto core = wc.lock();
        auto node = wn.lock();
        if (!core || !node) return;
        std::unique_lock lk(core->mutex);
        if (!node->list) return;  // already taken out: the completion is on its way
        auto held = node->list->remove(*node);
        P p = node->take_on_cancel();
        lk.unlock();
        // A cancellation comes from a handler of the waiter's own task (an abort, the sibling of a
        // parallel wait that finished, a time-out): the waiter goes on after it, with no thread woken.
        const BatchedWakeups batch;
        node->complete(ec, std::move(p));
    }

    void disarm() {
        std::lock_guard lk(arm_mutex_);
        disarmed_ = true;
        if (timer_) {
            timer_->cancel();
            timer_.reset();
        }
        if (slot_.is_connected()) slot_.clear();
    }

    std::optional<Handler> handler_;
    std::optional<Executor> executor_;  // reset at context shutdown
    std::shared_ptr<WaitRegistry> registry_;
    std::mutex arm_mutex_;
    bool disarmed_ = false;
    asio::cancellation_slot slot_;
    std::unique_ptr<asio::steady_timer> timer_;
};

// Starts one wait as an Asio asynchronous operation with signature void(error_code, P). `start` is as
// for blocking_wait. Cancellation through the handler's slot completes a queued waiter with
// operation_aborted; a deadline completes it with timed_out.
template <class Base, class Start, class Token>
auto async_wait(std::shared_ptr<WaitCore> core, std::optional<Clock::time_point> deadline, Start start,
                Token&& token) {
    using P = typename Base::Payload;
    return asio::async_initiate<Token, void(error_code, P)>(
        [core = std::move(core), deadline, start = std::move(start)](auto handler) mutable {
            using H = std::decay_t<decltype(handler)>;
            // This initiation object lives in the waiting coroutine's frame. Once the node is queued,
            // a completion on another thread (an executor that is not a strand) can resume the
            // coroutine and free that frame, so what is used afterwards is copied out first.
            const std::shared_ptr<WaitCore> queue = core;
            const std::optional<Clock::time_point> limit = deadline;
            auto ex = asio::get_associated_executor(handler, asio::system_executor());
            asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
            auto node = std::make_shared<AsyncNode<Base, H>>(std::move(handler), ex, slot);
            std::optional<std::pair<error_code, P>> now;
            {
                std::lock_guard lk(queue->mutex);
                now = start(std::shared_ptr<Base>(node));
            }
            if (now) {
                node->complete(now->first, std::move(now->second));
                return;
            }
            node->arm(queue, limit);
        },
        token);
}

inline std::optional<Clock::time_point> deadline_after(Clock::duration d) {
    auto now = Clock::now();
    if (d <= Clock::duration::zero()) return now;
    if (d > Clock::time_point::max() - now) return std::nullopt;  // effectively no limit
    return now + d;
}

}  // namespace detail

// While one lives on a thread, the wake-ups of coroutines waiting on our primitives and the aborts of
// tasks made there are queued behind the handler running on that thread (Asio's defer) instead of each
// waking another thread (post). For a handler that wakes many tasks in one go and then waits itself:
// they go on as soon as it suspends and the context spreads them over its threads from there, so the
// burst costs the waker no thread wake-up per task. On a thread that runs no handler of the task's
// context it changes nothing. Never keep one across a co_await.
using BatchedWakeups = detail::BatchedWakeups;

}  // namespace varnel::runtime
