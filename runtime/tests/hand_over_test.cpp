// Work handed over to the runtime from other threads (Runtime::hand_over and its executor): a worker in
// its window takes it without a post, any other time a drain is posted. Nothing may be lost, run twice,
// run out of order, or run after shutdown.
#include "runtime/src/runtime.hpp"
#include "testing/src/eventually.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace varnel::runtime;
using namespace std::chrono_literals;
using varnel::testing::eventually;

namespace {

// A busy pause of a varying length, so that posts fall both inside and after the worker's window.
void vary_pace(unsigned i) {
    for (unsigned n = (i * 2654435761u) % 8192; n > 0; --n) std::atomic_signal_fence(std::memory_order_seq_cst);
    if (i % 97 == 0) std::this_thread::yield();
}

struct Case {
    const char* name;
    std::size_t workers;
    std::chrono::microseconds window;
};

constexpr Case kCases[] = {
    {"one worker, window", 1, 50us},
    {"one worker, no window", 1, 0us},
    {"four workers, short window", 4, 2us},
    {"four workers, window", 4, 50us},
};

}  // namespace

// Several threads hand work over while the polling worker starts and stops; each piece runs exactly
// once, and with one worker in the order each thread handed it over.
TEST(HandOver, EveryItemRunsOnceAndInOrder) {
    constexpr unsigned kThreads = 6, kItems = 3000;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Runtime rt(RuntimeOptions{.worker_threads = c.workers, .hot_worker_window = c.window});
        std::vector<std::atomic<int>> runs(kThreads * kItems);
        std::vector<unsigned> last(kThreads, 0);  // one worker only: touched by one thread at a time
        std::atomic<bool> out_of_order{false};
        std::atomic<unsigned> done{0};
        std::vector<std::thread> posters;
        for (unsigned t = 0; t < kThreads; ++t) {
            posters.emplace_back([&, t] {
                auto ex = rt.hand_over_executor();
                for (unsigned i = 1; i <= kItems; ++i) {
                    auto item = [&, t, i] {
                        runs[t * kItems + i - 1].fetch_add(1);
                        if (c.workers == 1) {
                            if (last[t] + 1 != i) out_of_order = true;
                            last[t] = i;
                        }
                        done.fetch_add(1);
                    };
                    if (i % 2) rt.hand_over(item);
                    else asio::post(ex, item);
                    vary_pace(i + t);
                }
            });
        }
        for (auto& p : posters) p.join();
        ASSERT_TRUE(eventually([&] { return done.load() == kThreads * kItems; }))
            << done.load() << " of " << kThreads * kItems << " handed-over items ran";
        for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
        EXPECT_FALSE(out_of_order.load());
    }
}

// One item at a time, each handed over after a pause of about the window's length, so that many land
// just as the polling worker gives up: none may be left waiting for a post that was skipped.
TEST(HandOver, WorkHandedOverAsTheWindowEndsIsTaken) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Runtime rt(RuntimeOptions{.worker_threads = c.workers, .hot_worker_window = c.window});
        std::atomic<unsigned> done{0};
        for (unsigned i = 1; i <= 20000; ++i) {
            rt.hand_over([&] { done.fetch_add(1, std::memory_order_release); });
            unsigned spins = 0;
            while (done.load(std::memory_order_acquire) != i && ++spins < 200'000) std::atomic_signal_fence(std::memory_order_seq_cst);
            ASSERT_TRUE(eventually([&] { return done.load() == i; })) << "item " << i << " was never taken";
            vary_pace(i);
        }
    }
}

// A handler that throws is reported like any failing handler, and what was handed over after it runs.
TEST(HandOver, WorkAfterAThrowingItemStillRuns) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Runtime rt(RuntimeOptions{.worker_threads = c.workers, .hot_worker_window = c.window});
        std::atomic<int> ran{0};
        for (int round = 0; round < 50; ++round) {
            rt.hand_over([&] { ran.fetch_add(1); });
            rt.hand_over([] { throw std::runtime_error("handed-over item failed on purpose"); });
            rt.hand_over([&] { ran.fetch_add(1); });
            rt.hand_over([&] { ran.fetch_add(1); });
        }
        ASSERT_TRUE(eventually([&] { return ran.load() == 150; })) << ran.load() << " of 150 ran";
    }
}

// Items handed over before, during and after shutdown: each is either run before shutdown returns or
// destroyed unrun, exactly once, and none runs afterwards.
TEST(HandOver, ShutdownRunsOrDestroysEachItemOnce) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> made{0}, ran{0}, destroyed{0}, ran_late{0};
        std::atomic<bool> shut{false}, posting_started{false};
        struct Item {
            std::atomic<int>* ran;
            std::atomic<int>* destroyed;
            std::atomic<int>* ran_late;
            std::atomic<bool>* shut;
            bool live = true;
            Item(std::atomic<int>& r, std::atomic<int>& d, std::atomic<int>& l, std::atomic<bool>& s)
                : ran(&r), destroyed(&d), ran_late(&l), shut(&s) {}
            Item(Item&& o) noexcept : ran(o.ran), destroyed(o.destroyed), ran_late(o.ran_late), shut(o.shut) {
                o.live = false;
            }
            ~Item() {
                if (live) destroyed->fetch_add(1);
            }
            void operator()() {
                if (shut->load()) ran_late->fetch_add(1);
                ran->fetch_add(1);
            }
        };
        {
            auto rt = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = c.workers, .hot_worker_window = c.window});
            std::vector<std::thread> posters;
            std::atomic<bool> stop{false};
            for (int t = 0; t < 4; ++t) {
                posters.emplace_back([&, t] {
                    for (unsigned i = 0; !stop.load() || i < 200; ++i) {
                        made.fetch_add(1);
                        rt->hand_over(Item(ran, destroyed, ran_late, shut));
                        posting_started = true;
                        vary_pace(i + t);
                    }
                });
            }
            ASSERT_TRUE(eventually([&] { return posting_started.load() && ran.load() > 100; }));
            rt->shutdown();
            shut = true;
            stop = true;
            for (auto& p : posters) p.join();
        }
        EXPECT_EQ(ran_late.load(), 0);
        EXPECT_EQ(destroyed.load(), made.load());
        EXPECT_LE(ran.load(), made.load());
    }
}

thread_local bool t_inside_post = false;

// Tasks on the hand-over executor use the runtime's timers and blocking pool as tasks on its own
// executor do; dispatch from a worker runs at once, post never does.
TEST(HandOver, ExecutorCarriesTasks) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto ex = rt.hand_over_executor();
    auto h = spawn(ex, [&]() -> asio::awaitable<std::string> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
        auto joined = co_await run_blocking([] { return std::string("from the pool"); });
        bool inline_dispatch = false;
        // Another worker may run the posted function at once: what counts is whether it ran on this
        // thread, inside the post.
        auto inline_post = std::make_shared<std::atomic<bool>>(false);  // the posted function outlives this frame
        asio::dispatch(ex, [&] { inline_dispatch = true; });
        t_inside_post = true;
        asio::post(ex, [inline_post] { *inline_post = t_inside_post; });
        t_inside_post = false;
        const bool posted_ran_inline = *inline_post;
        co_return joined.value() + (inline_dispatch ? ", dispatch inline" : ", dispatch queued") +
            (posted_ran_inline ? ", post inline" : ", post queued");
    });
    auto r = h.join_blocking();
    ASSERT_TRUE(r.ok()) << r.error().what();
    EXPECT_EQ(r.value(), "from the pool, dispatch inline, post queued");
}

// Tasks spawned from a task on the hand-over executor (a command starting a feed's forwarders) each
// get a strand of their own, as on the io_context's executor: nested in the parent's strand, they
// would run one at a time. Each of the two children waits until the other is running.
TEST(HandOver, TasksSpawnedInsideATaskRunSideBySide) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto h = spawn(rt.hand_over_executor(), []() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto started = std::make_shared<std::atomic<int>>(0);
        auto meet = [started]() -> asio::awaitable<bool> {
            // Off the parent's thread first: a spawn may run the child's first step inline.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            started->fetch_add(1);
            // Holds its strand on purpose: only a child on another strand can get in meanwhile.
            const auto until = std::chrono::steady_clock::now() + varnel::testing::kWaitLimit;
            while (started->load() < 2)
                if (std::chrono::steady_clock::now() > until) co_return false;
            co_return true;
        };
        auto a = spawn(ex, meet);
        auto b = spawn(ex, meet);
        auto ra = co_await a.join();
        auto rb = co_await b.join();
        co_return ra.ok() && ra.value() && rb.ok() && rb.value();
    });
    auto r = h.join_blocking();
    ASSERT_TRUE(r.ok()) << r.error().what();
    EXPECT_TRUE(r.value()) << "the children ran one at a time";
}

// Jobs queued from many threads while the pool's looking thread comes and goes each run once, and
// none waits behind a job that holds its thread.
TEST(HandOver, PoolJobsRunOnceAndNeverWaitBehindABusyThread) {
    BlockingPool pool;
    std::atomic<bool> release{false};
    auto holder = pool.spawn([&] {
        while (!release.load()) std::this_thread::yield();
    });
    constexpr unsigned kThreads = 4, kJobs = 500;
    std::vector<std::atomic<int>> runs(kThreads * kJobs);
    std::atomic<unsigned> done{0};
    std::vector<std::thread> posters;
    for (unsigned t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (unsigned i = 0; i < kJobs; ++i) {
                pool.execute([&, k = t * kJobs + i] {
                    runs[k].fetch_add(1);
                    done.fetch_add(1);
                });
                vary_pace(i + t);
            }
        });
    }
    for (auto& p : posters) p.join();
    const bool all = eventually([&] { return done.load() == kThreads * kJobs; });
    release = true;
    ASSERT_TRUE(all) << done.load() << " of " << kThreads * kJobs << " jobs ran while one job held its thread";
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << i;
    EXPECT_TRUE(holder.join_blocking().ok());
}
