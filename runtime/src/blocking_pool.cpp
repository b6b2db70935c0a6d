#include "runtime/src/blocking_pool.hpp"

#include "runtime/src/runtime.hpp"
#include "runtime/src/spin_wait.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace varnel::runtime {

namespace detail {
void set_current_runtime(Runtime* rt) noexcept;
}

struct BlockingPool::Shared {
    BlockingPoolOptions options;
    mutable std::mutex mutex;
    std::condition_variable work_cv;  // jobs queued or shutting down
    std::condition_variable exit_cv;  // a thread ended or a job finished
    std::deque<UniqueFunction<void()>> jobs;
    std::atomic<std::size_t> queued{0};  // jobs.size(), readable without the lock
    std::atomic<bool> hot{false};        // an idle thread is looking for work before it sleeps
    // The thread looking for work (guarded by mutex): a job queued while it looks is left to it,
    // without waking a sleeping thread that would find the job gone; one job per look.
    bool spinner = false;
    bool spinner_claimed = false;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
    // Threads that may still be running. Shutdown joins them, so their thread-local destructors (a TLS
    // library's per-thread state, say) have run before the pool is gone; a thread that retires while idle
    // takes itself off and detaches.
    std::list<std::thread> handles;

    static void run(std::shared_ptr<Shared> self) {
        pthread_setname_np(pthread_self(), "varnel-blocking");
        detail::set_current_runtime(self->options.owner);
        std::unique_lock lk(self->mutex);
        for (;;) {
            if (self->jobs.empty() && !self->stopping) {
                ++self->idle;
                // One idle thread at a time looks for a next job for a moment before it sleeps: a
                // command's broker calls come one after another, and a sleeping thread wakes late on a
                // loaded machine.
                if (!self->hot.exchange(true, std::memory_order_acquire)) {
                    self->spinner = true;
                    self->spinner_claimed = false;
                    lk.unlock();
                    detail::spin_until_ready(
                        [&] { return self->queued.load(std::memory_order_acquire) != 0; });
                    lk.lock();
                    self->spinner = false;
                    self->hot.store(false, std::memory_order_release);
                }
                bool got = self->work_cv.wait_for(lk, self->options.keep_alive,
                                                  [&] { return !self->jobs.empty() || self->stopping; });
                --self->idle;
                if (!got) {  // idle too long
                    self->retire_self();
                    break;
                }
            }
            if (self->jobs.empty()) break;  // stopping
            UniqueFunction<void()> job = std::move(self->jobs.front());
            self->jobs.pop_front();
            self->queued.store(self->jobs.size(), std::memory_order_relaxed);
            lk.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "blocking job failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "blocking job failed\n");
            }
            job = nullptr;  // its captures die outside the lock
            lk.lock();
        }
        --self->threads;
        self->exit_cv.notify_all();
    }

    // Called with the mutex held.
    void retire_self() {
        const auto me = std::this_thread::get_id();
        for (auto it = handles.begin(); it != handles.end(); ++it) {
            if (it->get_id() == me) {
                it->detach();
                handles.erase(it);
                return;
            }
        }
    }
};

BlockingPool::BlockingPool(BlockingPoolOptions options) : shared_(std::make_shared<Shared>()) {
    if (options.max_threads == 0) options.max_threads = 1;
    shared_->options = options;
}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(5'000)); }

bool BlockingPool::execute(UniqueFunction<void()> job) {
    {
        std::lock_guard lk(shared_->mutex);
        if (shared_->stopping) return false;  // `job` is destroyed by the caller's scope
        shared_->jobs.push_back(std::move(job));
        shared_->queued.store(shared_->jobs.size(), std::memory_order_release);
        // Every queued job needs an idle thread of its own, or a new one. The thread starts under the lock,
        // so it cannot retire, nor the pool shut down, before its handle is listed.
        if (shared_->jobs.size() > shared_->idle && shared_->threads < shared_->options.max_threads) {
            try {
                shared_->handles.emplace_back(&Shared::run, shared_);
                ++shared_->threads;
                return true;
            } catch (const std::system_error& e) {
                std::fprintf(stderr, "blocking pool: cannot start a thread: %s\n", e.what());
            }
        }
        // The looking thread takes it under this lock's order: either it has not given up yet (it sees
        // `queued`), or it gave up before this lock and sleeps on the condition like the others.
        if (shared_->spinner && !shared_->spinner_claimed) {
            shared_->spinner_claimed = true;
            return true;
        }
    }
    shared_->work_cv.notify_one();
    return true;
}

void BlockingPool::shutdown(std::chrono::milliseconds grace) {
    std::deque<UniqueFunction<void()>> cancelled;
    {
        std::unique_lock lk(shared_->mutex);
        if (shared_->stopping) return;
        shared_->stopping = true;
        cancelled.swap(shared_->jobs);
        shared_->queued.store(0, std::memory_order_relaxed);
    }
    shared_->work_cv.notify_all();
    cancelled.clear();  // queued spawn() jobs report Cancelled from their destructors
    std::unique_lock lk(shared_->mutex);
    const bool all_done = shared_->exit_cv.wait_for(lk, grace, [&] { return shared_->threads == 0; });
    if (!all_done) std::fprintf(stderr, "blocking pool: %zu thread(s) still busy at shutdown\n", shared_->threads);
    std::list<std::thread> handles;
    handles.swap(shared_->handles);
    lk.unlock();
    for (auto& t : handles) {
        // A busy thread is left to finish on its own rather than holding up the shutdown.
        if (all_done && t.get_id() != std::this_thread::get_id()) {
            t.join();
        } else {
            t.detach();
        }
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lk(shared_->mutex);
    return shared_->threads;
}

std::size_t BlockingPool::idle_count() const {
    std::lock_guard lk(shared_->mutex);
    return shared_->idle;
}

}  // namespace varnel::runtime
