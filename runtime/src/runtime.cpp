#include "runtime/src/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace varnel::runtime {

namespace {
thread_local Runtime* t_runtime = nullptr;
thread_local bool t_worker = false;
}  // namespace

namespace detail {

void set_current_runtime(Runtime* rt) noexcept { t_runtime = rt; }

bool on_runtime_worker() noexcept { return t_worker; }

void check_may_block(const char* operation) noexcept {
#ifndef NDEBUG
    if (t_worker) {
        std::fprintf(stderr, "%s called on a runtime worker thread: use the awaitable form\n", operation);
        std::abort();
    }
#else
    (void)operation;
#endif
}

// A pause inside a wait that polls.
void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace detail

namespace {
std::size_t default_workers() {
    unsigned n = std::thread::hardware_concurrency();
    return std::max<std::size_t>(2, n);
}
}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : options_(options),
      io_(),
      work_(asio::make_work_guard(io_)),
      pool_(BlockingPoolOptions{options.max_blocking_threads, options.blocking_keep_alive, this}) {
    std::size_t n = options_.worker_threads ? options_.worker_threads : default_workers();
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        workers_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "varnel-worker");
            t_runtime = this;
            t_worker = true;
            for (;;) {
                try {
                    run_worker();
                    break;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "runtime worker: handler failed: %s\n", e.what());
                } catch (...) {
                    std::fprintf(stderr, "runtime worker: handler failed\n");
                }
            }
            t_worker = false;
            t_runtime = nullptr;
        });
    }
}

void Runtime::run_worker() {
    if (options_.hot_worker_window <= std::chrono::microseconds::zero()) {
        io_.run();
        return;
    }
    using Steady = std::chrono::steady_clock;
    // run_one sleeps until there is work (0: stopped); after it, the first worker free to do so polls.
    while (io_.run_one() > 0) {
        if (hot_worker_.exchange(true, std::memory_order_acquire)) continue;
        struct Release {
            std::atomic<bool>& flag;
            ~Release() { flag.store(false, std::memory_order_release); }
        } release{hot_worker_};
        auto last = Steady::now();
        for (unsigned idle = 1; !io_.stopped(); ++idle) {
            if (io_.poll_one() > 0) {
                last = Steady::now();
                idle = 0;
                continue;
            }
            // The clock is read now and then only: in a virtual machine a read is not cheap.
            if (idle % 16 == 0 && Steady::now() - last >= options_.hot_worker_window) break;
            detail::cpu_relax();
        }
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    // Destroying the suspended coroutines now releases what they held (locks, channel ends), which
    // lets blocking jobs waiting on them finish within the grace period.
    io_.shut_down_services();
    pool_.shutdown(options_.shutdown_grace);
}

Runtime* Runtime::current() noexcept { return t_runtime; }

bool Runtime::on_worker_thread() noexcept { return t_worker; }

}  // namespace varnel::runtime
