#pragma once
// BlockingPool: threads for blocking work (broker REST calls, the broker event pump, journal queries).
//
//   TaskHandle<CoreResult<Order>> h = pool.spawn([broker, req] { return broker->place_order(req); });
//   auto r = co_await h.join();        // from a coroutine: the worker threads are never blocked
//
// The pool never makes a job wait for another: a job that finds no idle thread gets a new one (up to
// max_threads, 512 by default), so a pump holding a thread for a whole session cannot starve broker
// calls. Threads idle for keep_alive end. Jobs run in submission order. An aborted job that has not
// started yet does not run (its join reports Cancelled); a running job cannot be interrupted.
// shutdown() refuses new jobs, cancels queued ones and waits up to a grace period for running ones.
#include "runtime/src/task.hpp"
#include "runtime/src/unique_function.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace varnel::runtime {

class Runtime;

struct BlockingPoolOptions {
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10'000};
    Runtime* owner = nullptr;  // reported by Runtime::current() on the pool's threads
};

class BlockingPool {
public:
    explicit BlockingPool(BlockingPoolOptions options = {});
    ~BlockingPool();  // shutdown(5 s) unless already shut down
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on a pool thread. False (and `job` destroyed) after shutdown. Exceptions escaping a
    // job are reported on standard error and swallowed.
    bool execute(UniqueFunction<void()> job);

    // Runs `f()` on a pool thread; the handle yields its result, or JoinError::Failed with the text of
    // an exception it threw.
    template <class F>
    TaskHandle<std::invoke_result_t<F&>> spawn(F f);

    // Refuses new jobs, cancels queued ones, waits up to `grace` for running ones; threads still busy
    // after that are left to finish on their own. Idempotent.
    void shutdown(std::chrono::milliseconds grace);

    std::size_t thread_count() const;
    std::size_t idle_count() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

namespace detail {

template <class R, class F>
class BlockingJob {
public:
    BlockingJob(std::shared_ptr<TaskState<R>> st, F f) : st_(std::move(st)), f_(std::move(f)) {}
    BlockingJob(BlockingJob&&) noexcept = default;
    ~BlockingJob() {
        if (st_) st_->finish(Err{cancelled_error(st_->id)});  // never ran: refused or cancelled at shutdown
    }

    void operator()() {
        auto st = std::move(st_);
        if (st->abort_requested.load()) {
            st->finish(Err{cancelled_error(st->id)});
            return;
        }
        try {
            if constexpr (std::is_void_v<R>) {
                f_();
                st->finish(JoinResult<void>{});
            } else {
                st->finish(JoinResult<R>(f_()));
            }
        } catch (...) {
            st->finish(Err{failed_error(st->id, std::current_exception())});
        }
    }

private:
    std::shared_ptr<TaskState<R>> st_;
    F f_;
};

}  // namespace detail

template <class F>
TaskHandle<std::invoke_result_t<F&>> BlockingPool::spawn(F f) {
    using R = std::invoke_result_t<F&>;
    auto st = std::make_shared<detail::TaskState<R>>(detail::next_task_id());
    execute(UniqueFunction<void()>(detail::BlockingJob<R, F>(st, std::move(f))));
    return TaskHandle<R>(std::move(st));
}

}  // namespace varnel::runtime
