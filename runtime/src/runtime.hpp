#pragma once
// Runtime: the asynchronous runtime. An io_context run by N worker threads carries coroutine tasks
// (commands, feed clients, forwarders); a BlockingPool carries blocking calls.
//
//   Runtime rt;                                              // workers: one per core, at least 2
//   TaskHandle<void> t = rt.spawn(forward_depth(state, rx)); // coroutine task, on its own strand
//   auto h = rt.spawn_blocking([broker] { return broker->get_orders(); });
//   auto r = co_await h.join();              // or: co_await run_blocking(f) on the current runtime
//   if (!r) return fmt::format("Task join error: {}", r.error().what());
//   rt.block_on(some_coroutine());                           // from main or a test thread
//
// Coroutines reach the runtime through Runtime::current() (set on worker and pool threads) or through
// a reference they were given. Blocking forms of the primitives (lock_blocking, recv_blocking, ...)
// belong on pool threads and plain threads, never on worker threads.
//
// shutdown() (also run by the destructor) stops the workers and destroys every coroutine still
// suspended (their guards unlock, their channel ends close, their joins report Cancelled), then shuts
// the blocking pool down, waiting up to shutdown_grace for jobs still running. Stop long-running jobs
// (the event pump) before that if they must end cleanly.
#include "runtime/src/async_mutex.hpp"
#include "runtime/src/blocking_pool.hpp"
#include "runtime/src/channel.hpp"
#include "runtime/src/task.hpp"
#include "runtime/src/unique_function.hpp"
#include "runtime/src/watch.hpp"

#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnel::runtime {

struct RuntimeOptions {
    std::size_t worker_threads = 0;  // 0: one per core, at least 2
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_keep_alive{10'000};
    // How long shutdown waits for blocking jobs that are still running.
    std::chrono::milliseconds shutdown_grace{5'000};
    // After running work, one worker at a time keeps looking for more for this long before it sleeps,
    // so that work handed over right after (a command's answer from the blocking pool, the next
    // command) is taken at once instead of after a thread wake-up, which a loaded machine makes slow.
    // Zero: workers sleep as soon as nothing is queued.
    std::chrono::microseconds hot_worker_window{50};
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io_context() noexcept { return io_; }
    asio::any_io_executor executor() noexcept { return io_.get_executor(); }
    // An executor for work that arrives from other threads and is waited on (commands from the event
    // loop, and everything their tasks resume on): see hand_over. Timers and sockets made from it
    // belong to this runtime's io_context.
    asio::any_io_executor hand_over_executor() noexcept;

    // Runs `f` on a worker. A worker in its window (see hot_worker_window) takes it between handlers
    // without a lock shared with the io_context and without waking a thread; otherwise one worker is
    // woken for all that is queued. Handed-over work starts in the order it was handed over. After
    // shutdown it is destroyed unrun, as queued handlers are.
    void hand_over(UniqueFunction<void()> f);
    BlockingPool& blocking_pool() noexcept { return pool_; }
    std::size_t worker_count() const noexcept { return workers_.size(); }

    template <class T>
    TaskHandle<T> spawn(asio::awaitable<T> task) {
        return runtime::spawn(executor(), std::move(task));
    }
    // From a callable returning an awaitable (its captures live as long as the task).
    template <class F>
        requires std::is_invocable_v<F&>
    TaskHandle<detail::awaited_t<F>> spawn(F f) {
        return runtime::spawn(executor(), std::move(f));
    }

    template <class F>
    TaskHandle<std::invoke_result_t<F&>> spawn_blocking(F f) {
        return pool_.spawn(std::move(f));
    }

    // Runs `task` to completion from a thread that is not a worker of this runtime.
    template <class T>
    JoinResult<T> block_on(asio::awaitable<T> task) {
        auto h = spawn(std::move(task));
        return h.join_blocking();
    }

    // Idempotent; must not be called from one of this runtime's own threads.
    void shutdown();

    // The runtime owning the calling worker or pool thread, else nullptr.
    static Runtime* current() noexcept;
    // True on a worker thread of any runtime.
    static bool on_worker_thread() noexcept;

private:
    // An io_context whose services can be shut down (destroying pending handlers) before the object
    // itself goes away, so late posts from pool threads still find it.
    class Context : public asio::io_context {
    public:
        void shut_down_services() { shutdown(); }
    };

    RuntimeOptions options_;
    Context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    BlockingPool pool_;
    std::vector<std::thread> workers_;
    std::atomic<bool> hot_worker_{false};  // one worker is in its window
    bool shut_down_ = false;

    // Handed-over work. Declared after io_ so that what is left (strands, task completions) is destroyed
    // while the io_context still exists.
    std::mutex handed_mutex_;
    std::deque<UniqueFunction<void()>> handed_;             // guarded by handed_mutex_
    std::atomic<bool> handed_pending_{false};               // handed_ is not empty
    std::atomic<bool> taking_handed_{false};                // the worker in its window will look at handed_
    std::atomic<bool> drain_posted_{false};                 // a drain is queued in io_ and has not begun

    void run_worker();
    // Runs handed-over work until none is left; on an exception the rest is left to another drain.
    void run_handed_over();
    // Makes sure some worker will run what is handed over (one post for any number of items).
    void post_drain();
    bool handed_empty();
    void hand_over_impl(UniqueFunction<void()> f, bool continuation);
    friend class HandOverExecutor;
};

// Executes through Runtime::hand_over; a function that may run at once (dispatch) runs inline on a
// worker of the same runtime, as the io_context's own executor does. Continuations (defer) handed over
// while a worker is running handed-over work are taken by that worker next, with no wake-up.
class HandOverExecutor {
public:
    explicit HandOverExecutor(Runtime& rt) noexcept : rt_(&rt) {}

    asio::io_context& query(asio::execution::context_t) const noexcept { return rt_->io_; }
    static constexpr asio::execution::mapping_t query(asio::execution::mapping_t) noexcept {
        return asio::execution::mapping.thread;
    }
    constexpr asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return possibly_ ? asio::execution::blocking_t(asio::execution::blocking.possibly)
                         : asio::execution::blocking_t(asio::execution::blocking.never);
    }
    constexpr asio::execution::relationship_t query(asio::execution::relationship_t) const noexcept {
        return continuation_ ? asio::execution::relationship_t(asio::execution::relationship.continuation)
                             : asio::execution::relationship_t(asio::execution::relationship.fork);
    }

    HandOverExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return with(true, continuation_); }
    HandOverExecutor require(asio::execution::blocking_t::never_t) const noexcept { return with(false, continuation_); }
    HandOverExecutor require(asio::execution::relationship_t::fork_t) const noexcept { return with(possibly_, false); }
    HandOverExecutor require(asio::execution::relationship_t::continuation_t) const noexcept {
        return with(possibly_, true);
    }

    template <class F>
    void execute(F&& f) const {
        if (possibly_ && runs_here()) {
            std::decay_t<F> g(std::forward<F>(f));
            g();
            return;
        }
        rt_->hand_over_impl(UniqueFunction<void()>(std::forward<F>(f)), continuation_);
    }

    friend bool operator==(const HandOverExecutor& a, const HandOverExecutor& b) noexcept {
        return a.rt_ == b.rt_ && a.possibly_ == b.possibly_ && a.continuation_ == b.continuation_;
    }
    friend bool operator!=(const HandOverExecutor& a, const HandOverExecutor& b) noexcept { return !(a == b); }

private:
    HandOverExecutor with(bool possibly, bool continuation) const noexcept {
        HandOverExecutor e(*rt_);
        e.possibly_ = possibly;
        e.continuation_ = continuation;
        return e;
    }
    bool runs_here() const noexcept;

    Runtime* rt_;
    bool possibly_ = true;  // the default, as for the io_context's executor; post asks for never
    bool continuation_ = false;
};

// Runs `f` on the current runtime's blocking pool and waits for it without blocking the worker:
//   JoinResult<CoreResult<Order>> r = co_await run_blocking([=] { return broker->place_order(req); });
template <class F>
asio::awaitable<JoinResult<std::invoke_result_t<F&>>> run_blocking(F f);

// Runs `f` on the current runtime's blocking pool (see Runtime::current()); outside a runtime the
// handle reports JoinError::Failed "no runtime on this thread".
template <class F>
TaskHandle<std::invoke_result_t<F&>> spawn_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    if (Runtime* rt = Runtime::current()) return rt->spawn_blocking(std::move(f));
    auto st = std::make_shared<detail::TaskState<R>>(detail::next_task_id());
    st->finish(Err{JoinError{JoinError::Kind::Failed, "no runtime on this thread"}});
    return TaskHandle<R>(std::move(st));
}

template <class F>
asio::awaitable<JoinResult<std::invoke_result_t<F&>>> run_blocking(F f) {
    auto handle = spawn_blocking(std::move(f));
    auto result = co_await handle.join();
    co_return result;
}

}  // namespace varnel::runtime
