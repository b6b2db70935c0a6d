#include "runtime/src/blocking_pool.hpp"

#include "runtime/src/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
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
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;

    static void run(std::shared_ptr<Shared> self) {
        pthread_setname_np(pthread_self(), "varnel-blocking");
        detail::set_current_runtime(self->options.owner);
        std::unique_lock lk(self->mutex);
        for (;;) {
            if (self->jobs.empty() && !self->stopping) {
                ++self->idle;
                bool got = self->work_cv.wait_for(lk, self->options.keep_alive,
                                                  [&] { return !self->jobs.empty() || self->stopping; });
                --self->idle;
                if (!got) break;  // idle too long
            }
            if (self->jobs.empty()) break;  // stopping
            UniqueFunction<void()> job = std::move(self->jobs.front());
            self->jobs.pop_front();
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
};

BlockingPool::BlockingPool(BlockingPoolOptions options) : shared_(std::make_shared<Shared>()) {
    if (options.max_threads == 0) options.max_threads = 1;
    shared_->options = options;
}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(5'000)); }

bool BlockingPool::execute(UniqueFunction<void()> job) {
    bool spawn_thread = false;
    {
        std::lock_guard lk(shared_->mutex);
        if (shared_->stopping) return false;  // `job` is destroyed by the caller's scope
        shared_->jobs.push_back(std::move(job));
        // Every queued job needs an idle thread of its own, or a new one.
        if (shared_->jobs.size() > shared_->idle && shared_->threads < shared_->options.max_threads) {
            ++shared_->threads;
            spawn_thread = true;
        }
    }
    if (spawn_thread) {
        try {
            std::thread(&Shared::run, shared_).detach();
        } catch (const std::system_error& e) {
            std::lock_guard lk(shared_->mutex);
            --shared_->threads;
            std::fprintf(stderr, "blocking pool: cannot start a thread: %s\n", e.what());
        }
    } else {
        shared_->work_cv.notify_one();
    }
    return true;
}

void BlockingPool::shutdown(std::chrono::milliseconds grace) {
    std::deque<UniqueFunction<void()>> cancelled;
    {
        std::unique_lock lk(shared_->mutex);
        if (shared_->stopping) return;
        shared_->stopping = true;
        cancelled.swap(shared_->jobs);
    }
    shared_->work_cv.notify_all();
    cancelled.clear();  // queued spawn() jobs report Cancelled from their destructors
    std::unique_lock lk(shared_->mutex);
    if (!shared_->exit_cv.wait_for(lk, grace, [&] { return shared_->threads == 0; })) {
        std::fprintf(stderr, "blocking pool: %zu thread(s) still busy at shutdown\n", shared_->threads);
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
