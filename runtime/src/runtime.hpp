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
#include "runtime/src/watch.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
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

    void run_worker();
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
