#include "runtime/src/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <cstdio>
#include <cstdlib>

namespace varnel::runtime {

namespace {
thread_local Runtime* t_runtime = nullptr;
thread_local bool t_worker = false;
thread_local Runtime* t_draining = nullptr;  // the runtime whose handed-over work this thread is running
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
        // Leaving the window (also by an exception): work handed over since the last look must not wait
        // for a post that its sender skipped because this worker was looking.
        struct Release {
            Runtime& rt;
            ~Release() {
                rt.taking_handed_.store(false, std::memory_order_seq_cst);
                if (!rt.handed_empty()) rt.post_drain();
                rt.hot_worker_.store(false, std::memory_order_release);
            }
        } release{*this};
        taking_handed_.store(true, std::memory_order_seq_cst);
        auto last = Steady::now();
        for (unsigned idle = 1; !io_.stopped(); ++idle) {
            if (handed_pending_.load(std::memory_order_acquire)) {
                // Others may hand work to another worker while this one runs what it took.
                taking_handed_.store(false, std::memory_order_seq_cst);
                run_handed_over();
                taking_handed_.store(true, std::memory_order_seq_cst);
                last = Steady::now();
                idle = 0;
                continue;
            }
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

asio::any_io_executor Runtime::hand_over_executor() noexcept { return HandOverExecutor(*this); }

void Runtime::hand_over(UniqueFunction<void()> f) { hand_over_impl(std::move(f), false); }

void Runtime::hand_over_impl(UniqueFunction<void()> f, bool continuation) {
    {
        std::lock_guard lk(handed_mutex_);
        handed_.push_back(std::move(f));
        handed_pending_.store(true, std::memory_order_release);
    }
    // A continuation handed over from inside a drain is the drain's next item.
    if (continuation && t_draining == this) return;
    // Pairs with the window's end: either that worker's last look finds this item, or this load sees
    // it gone and a drain is posted.
    if (taking_handed_.load(std::memory_order_seq_cst)) return;
    post_drain();
}

bool Runtime::handed_empty() {
    std::lock_guard lk(handed_mutex_);
    return handed_.empty();
}

void Runtime::post_drain() {
    if (drain_posted_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(io_, [this] {
        // Cleared before looking, so that work handed over from now on gets a drain of its own.
        drain_posted_.store(false, std::memory_order_seq_cst);
        run_handed_over();
    });
}

void Runtime::run_handed_over() {
    struct Draining {
        Runtime& rt;
        Runtime* outer = t_draining;
        explicit Draining(Runtime& r) : rt(r) { t_draining = &r; }
        ~Draining() {
            t_draining = outer;
            // An exception left the rest queued: another worker runs it.
            if (std::uncaught_exceptions() > 0 && !rt.handed_empty()) rt.post_drain();
        }
    } draining{*this};
    for (;;) {
        // Stopping: what is left is destroyed by the shutdown, however much others still hand over.
        if (io_.stopped()) return;
        UniqueFunction<void()> f;
        bool more = false;
        {
            std::lock_guard lk(handed_mutex_);
            if (handed_.empty()) {
                handed_pending_.store(false, std::memory_order_relaxed);
                return;
            }
            f = std::move(handed_.front());
            handed_.pop_front();
            more = !handed_.empty();
            handed_pending_.store(more, std::memory_order_relaxed);
        }
        // As the io_context does with its own queue: work waiting behind this item gets another worker,
        // so a long item does not hold up the rest.
        if (more) post_drain();
        f();
    }
}

bool HandOverExecutor::runs_here() const noexcept { return t_worker && t_runtime == rt_; }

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
    // Handed-over work that no worker took is destroyed unrun, like the handlers above.
    std::deque<UniqueFunction<void()>> left;
    {
        std::lock_guard lk(handed_mutex_);
        left.swap(handed_);
        handed_pending_.store(false, std::memory_order_relaxed);
    }
    left.clear();
    pool_.shutdown(options_.shutdown_grace);
}

Runtime* Runtime::current() noexcept { return t_runtime; }

bool Runtime::on_worker_thread() noexcept { return t_worker; }

}  // namespace varnel::runtime
