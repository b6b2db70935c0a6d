#pragma once
// TaskHandle: the join handle of a spawned coroutine task or of a blocking-pool job.
//
//   auto h = runtime.spawn(forward_trades(rx, shutdown_rx));       // or spawn(executor, awaitable)
//   h.abort();                                  // ends the task at its next suspension point
//   JoinResult<void> r = co_await h.join();     // from a coroutine; or h.join_blocking() on a thread
//   if (!r) log(r.error().what());              // JoinError: cancelled, or failed with the exception text
//   auto r2 = h.join_blocking_for(10s);         // nullopt when the task is still running after 10 s
//
// Dropping a handle detaches the task (it keeps running). A task aborted while it waits on one of our
// primitives, a timer or a socket ends there: the wait fails with operation_aborted, which unwinds the
// coroutine (guards unlock on the way) and the join reports Cancelled. A task that has already finished
// is not affected by abort. A blocking job can be aborted only before it starts running.
#include "runtime/src/result.hpp"
#include "runtime/src/wait_queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace varnel::runtime {

// Why a join produced no value.
struct JoinError {
    enum class Kind { Cancelled, Failed };
    Kind kind = Kind::Cancelled;
    std::string message;  // "task 7 was cancelled", "task 7 failed: <exception text>"

    bool cancelled() const noexcept { return kind == Kind::Cancelled; }
    const std::string& what() const noexcept { return message; }
};

template <class T>
using JoinResult = Result<T, JoinError>;

namespace detail {

std::uint64_t next_task_id() noexcept;
JoinError cancelled_error(std::uint64_t id);
JoinError failed_error(std::uint64_t id, std::exception_ptr e);
[[noreturn]] void throw_aborted();

// The part of a task's shared state that does not depend on its result type.
struct TaskCore : WaitCore {
    explicit TaskCore(std::uint64_t task_id) : id(task_id) {}
    const std::uint64_t id;
    std::atomic<bool> abort_requested{false};
    bool finished = false;  // guarded by mutex
    WaitList joiners;       // Waiter<Empty>, guarded by mutex
    // Coroutine tasks only: the strand the task runs on, and the signal that cancels it (emitted only
    // on that strand, never after the task finished).
    std::optional<asio::any_io_executor> executor;
    asio::cancellation_signal signal;
};

void request_abort(const std::shared_ptr<TaskCore>& core);
bool is_finished(TaskCore& core);
void wake_joiners(std::vector<std::shared_ptr<WaiterBase>>& joiners);

template <class T>
struct TaskState : TaskCore {
    using TaskCore::TaskCore;
    std::optional<JoinResult<T>> result;  // guarded by mutex; moved out by the join

    // Records the outcome; the first call wins.
    void finish(JoinResult<T> r) {
        std::vector<std::shared_ptr<WaiterBase>> wake;
        {
            std::lock_guard lk(mutex);
            if (finished) return;
            finished = true;
            result.emplace(std::move(r));
            executor.reset();  // the strand must not outlive its io_context
            while (!joiners.empty()) wake.push_back(joiners.pop_front());
        }
        wake_joiners(wake);
    }
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> body) {
    if (st->abort_requested.load()) throw_aborted();
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        st->finish(JoinResult<void>{});
    } else {
        T value = co_await std::move(body);
        st->finish(JoinResult<T>(std::move(value)));
    }
}

// Completion of a spawned task. If its context is destroyed before the task ends, the handler is
// destroyed unrun and the task counts as cancelled, so no join waits forever.
//
// The cancellation slot is a member association, not bind_cancellation_slot: that wrapper would make
// co_spawn keep a copy of the executor inside the task's signal, which must not outlive its io_context.
template <class T>
class TaskCompletion {
public:
    using cancellation_slot_type = asio::cancellation_slot;

    explicit TaskCompletion(std::shared_ptr<TaskState<T>> st) : st_(std::move(st)), slot_(st_->signal.slot()) {}
    TaskCompletion(TaskCompletion&&) noexcept = default;
    TaskCompletion& operator=(TaskCompletion&&) = delete;
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }
    ~TaskCompletion() {
        if (st_) st_->finish(Err{cancelled_error(st_->id)});
    }

    void operator()(std::exception_ptr e) {
        auto st = std::move(st_);
        if (!e) return;  // run_task recorded the value
        if (st->abort_requested.load()) {
            st->finish(Err{cancelled_error(st->id)});
        } else {
            st->finish(Err{failed_error(st->id, e)});
        }
    }

private:
    std::shared_ptr<TaskState<T>> st_;
    asio::cancellation_slot slot_;
};

template <class F>
using awaited_t = typename std::invoke_result_t<F&>::value_type;

template <class F>
asio::awaitable<awaited_t<F>> call_factory(F f) {
    // `f` lives in this frame for as long as the coroutine it made, so its captures stay valid.
    if constexpr (std::is_void_v<awaited_t<F>>) {
        co_await f();
    } else {
        co_return co_await f();
    }
}

asio::any_io_executor task_strand(const asio::any_io_executor& ex);

}  // namespace detail

// Can abort a task; copyable, for code that must not own the join.
class AbortHandle {
public:
    AbortHandle() = default;
    explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
    void abort() const {
        if (core_) detail::request_abort(core_);
    }
    bool is_finished() const { return !core_ || detail::is_finished(*core_); }

private:
    std::shared_ptr<detail::TaskCore> core_;
};

template <class T = void>
class TaskHandle {
public:
    using value_type = T;

    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&&) noexcept = default;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;

    // False for a default-constructed, detached or already joined handle.
    bool valid() const noexcept { return st_ != nullptr; }
    explicit operator bool() const noexcept { return valid(); }
    std::uint64_t id() const noexcept { return st_ ? st_->id : 0; }

    // Requests cancellation; returns at once. Join to wait for the task's end.
    void abort() const {
        if (st_) detail::request_abort(st_);
    }
    bool is_finished() const { return !st_ || detail::is_finished(*st_); }
    AbortHandle abort_handle() const { return AbortHandle(st_); }
    // Lets the task run on unobserved.
    void detach() noexcept { st_.reset(); }

    // Waits for the end and takes the outcome; the handle is empty afterwards. If the joining coroutine
    // is itself cancelled, the wait throws and the handle stays valid.
    asio::awaitable<JoinResult<T>> join() {
        auto r = co_await join_until(std::nullopt);
        co_return std::move(*r);
    }
    // nullopt when the task is still running after `limit` (the handle stays valid).
    asio::awaitable<std::optional<JoinResult<T>>> join_for(Clock::duration limit) {
        auto deadline = detail::deadline_after(limit);
        auto r = co_await join_until(deadline);
        co_return r;
    }

    // Blocking forms, for plain threads (never a runtime worker thread).
    JoinResult<T> join_blocking() { return std::move(*join_blocking_until(std::nullopt)); }
    std::optional<JoinResult<T>> join_blocking_for(Clock::duration limit) {
        return join_blocking_until(detail::deadline_after(limit));
    }

private:
    static JoinError empty_error() { return JoinError{JoinError::Kind::Failed, "task handle is empty"}; }

    std::optional<JoinResult<T>> take_if_finished() {
        std::lock_guard lk(st_->mutex);
        if (!st_->finished) return std::nullopt;
        std::optional<JoinResult<T>> r;
        if (st_->result) {
            r.emplace(std::move(*st_->result));
            st_->result.reset();
        } else {
            r.emplace(Err{JoinError{JoinError::Kind::Failed, "task result already taken"}});
        }
        return r;
    }

    auto start_fn() {
        return [st = st_.get()](std::shared_ptr<detail::Waiter<detail::Empty>> node)
                   -> std::optional<std::pair<error_code, detail::Empty>> {
            if (st->finished) return std::pair{error_code{}, detail::Empty{}};
            st->joiners.push_back(std::move(node));
            return std::nullopt;
        };
    }

    asio::awaitable<std::optional<JoinResult<T>>> join_until(std::optional<Clock::time_point> deadline) {
        if (!st_) co_return JoinResult<T>(Err{empty_error()});
        for (;;) {
            if (auto r = take_if_finished()) {
                st_.reset();
                co_return r;
            }
            auto res = co_await detail::async_wait<detail::Waiter<detail::Empty>>(
                st_, deadline, start_fn(), asio::as_tuple(asio::use_awaitable));
            error_code ec = std::get<0>(res);
            if (ec == asio::error::timed_out) co_return std::nullopt;
            if (ec) detail::throw_aborted();
            asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) detail::throw_aborted();
        }
    }

    std::optional<JoinResult<T>> join_blocking_until(std::optional<Clock::time_point> deadline) {
        if (!st_) return JoinResult<T>(Err{empty_error()});
        detail::check_may_block("TaskHandle::join_blocking");
        auto res = detail::blocking_wait<detail::Waiter<detail::Empty>>(*st_, deadline, start_fn());
        if (res.first == asio::error::timed_out) return std::nullopt;
        auto r = take_if_finished();
        if (r) st_.reset();
        return r;
    }

    std::shared_ptr<detail::TaskState<T>> st_;
};

// Spawns a coroutine on its own strand of `ex` (so abort can reach it safely from any thread).
template <class T>
TaskHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
    auto st = std::make_shared<detail::TaskState<T>>(detail::next_task_id());
    auto strand = detail::task_strand(ex);
    st->executor = strand;
    asio::co_spawn(strand, detail::run_task<T>(st, std::move(body)), detail::TaskCompletion<T>(st));
    return TaskHandle<T>(std::move(st));
}

// Same, from a callable returning an awaitable; the callable (and its captures) lives as long as the
// task, which makes capturing lambdas safe: spawn(ex, [rx = std::move(rx)]() -> awaitable<void> {...}).
template <class F>
    requires std::is_invocable_v<F&>
TaskHandle<detail::awaited_t<F>> spawn(const asio::any_io_executor& ex, F f) {
    return spawn(ex, detail::call_factory<F>(std::move(f)));
}

}  // namespace varnel::runtime
