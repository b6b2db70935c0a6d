/*
 * Out-of-line helpers behind TaskHandle and spawn: failure texts for channel sends and receives,
 * unique task ids, the JoinError messages, the abort path and the choice of a task's strand. An
 * abort first sets abort_requested. For a coroutine task it then posts a terminal cancellation to
 * the task's own strand, unless the task has already finished.
 */
#include "runtime/src/task.hpp"

#include "runtime/src/channel.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <string>

namespace varnel::runtime {

const char* to_string(SendFailure f) noexcept {
    switch (f) {
        case SendFailure::Closed: return "channel closed";
        case SendFailure::Full: return "channel full";
        case SendFailure::TimedOut: return "send timed out";
    }
    // Reached only for a value outside the named enumerators.
    return "send failed";
}

const char* to_string(RecvError e) noexcept {
    switch (e) {
        case RecvError::Empty: return "channel empty";
        case RecvError::Closed: return "channel closed";
        case RecvError::TimedOut: return "receive timed out";
    }
    return "receive failed";
}

namespace detail {

std::uint64_t next_task_id() noexcept {
    // Ids start at 1, so an empty TaskHandle's id of 0 never matches a task; relaxed order
    // suffices because only uniqueness matters.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

JoinError cancelled_error(std::uint64_t id) {
    return JoinError{JoinError::Kind::Cancelled, "task " + std::to_string(id) + " was cancelled"};
}

JoinError failed_error(std::uint64_t id, std::exception_ptr e) {
    std::string what = "unknown exception";
    // Rethrowing is the only way to read what(); a null pointer or non-std exception gives "task 7
    // failed: unknown exception".
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
        what = x.what();
    } catch (...) {
    }
    return JoinError{JoinError::Kind::Failed, "task " + std::to_string(id) + " failed: " + what};
}

void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted, "task aborted");
}

void request_abort(const std::shared_ptr<TaskCore>& core) {
    // Set before anything else, so run_task's start check (or a blocking job about to start) sees
    // it even when no signal is emitted.
    core->abort_requested.store(true);
    std::optional<asio::any_io_executor> ex;
    {
        std::lock_guard lk(core->mutex);
        if (core->finished) return;
        ex = core->executor;
    }
    if (!ex) return;  // blocking job: checked when it starts
    // The signal belongs to the task's strand; emitting there cannot race the task itself.
    post_wakeup(*ex, [core] {
        {
            std::lock_guard lk(core->mutex);
            // Rechecked on the strand: the task may have finished after the post, and its signal
            // must not fire after that.
            if (core->finished) return;
        }
        core->signal.emit(asio::cancellation_type::terminal);
    });
}

bool is_finished(TaskCore& core) {
    std::lock_guard lk(core.mutex);
    return core.finished;
}

void wake_joiners(std::vector<std::shared_ptr<WaiterBase>>& joiners) {
    // Joiners get no payload; each takes the result itself under the mutex.
    for (auto& j : joiners) as_waiter<Empty>(j)->complete(error_code{}, Empty{});
}

asio::any_io_executor task_strand(const asio::any_io_executor& ex) {
    // A task spawned from inside another task gets its own strand on the same io_context, not one
    // nested in (and serialised with) its parent's.
    using IoStrand = asio::strand<asio::io_context::executor_type>;
    using AnyStrand = asio::strand<asio::any_io_executor>;  // a task on the hand-over executor
    // Strands are unwrapped to their inner executor, so the child gets a fresh strand rather than
    // one serialised behind its parent's.
    if (const auto* s = ex.target<IoStrand>()) return asio::make_strand(s->get_inner_executor());
    if (const auto* s = ex.target<AnyStrand>()) return asio::make_strand(s->get_inner_executor());
    if (const auto* e = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*e);
    return asio::make_strand(ex);
}

}  // namespace detail
}  // namespace varnel::runtime
