#include "runtime/src/runtime.hpp"
#include "testing/src/eventually.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace varnel::runtime;
using namespace std::chrono_literals;
using varnel::testing::eventually;

namespace {

asio::awaitable<void> sleep_long() {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(TaskHandle, JoinYieldsValueOrFailure) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto ok = rt.spawn([]() -> asio::awaitable<std::string> { co_return "done"; });
    auto failing = rt.spawn([]() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        co_return 1;
    });
    auto joined = rt.block_on([&]() -> asio::awaitable<std::string> {
        auto r = co_await ok.join();
        co_return r.ok() ? r.value() : r.error().what();
    }());
    EXPECT_EQ(joined.value(), "done");
    EXPECT_FALSE(ok.valid());  // a join consumes the handle

    auto f = failing.join_blocking();
    ASSERT_FALSE(f.ok());
    EXPECT_FALSE(f.error().cancelled());
    EXPECT_NE(f.error().what().find("boom"), std::string::npos) << f.error().what();

    TaskHandle<int> empty;
    EXPECT_FALSE(empty.join_blocking().ok());
}

// Abort ends a task waiting on a timer or a channel; a task already finished keeps its value.
TEST(TaskHandle, AbortCancelsWaitingTasksOnly) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    std::atomic<bool> ran_past_wait{false};
    auto sleeper = rt.spawn([&]() -> asio::awaitable<void> {
        co_await sleep_long();
        ran_past_wait = true;
    });
    EXPECT_FALSE(sleeper.is_finished());
    sleeper.abort();
    auto r = sleeper.join_blocking();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().cancelled());
    EXPECT_FALSE(ran_past_wait);

    auto quick = rt.spawn([]() -> asio::awaitable<int> { co_return 5; });
    ASSERT_TRUE(eventually([&] { return quick.is_finished(); }));
    quick.abort();
    EXPECT_EQ(quick.join_blocking().value(), 5);

    // Abort through a copyable abort handle, from a coroutine, while the target joins a blocking job.
    std::latch release(1);
    auto job = rt.spawn_blocking([&] { release.wait(); return 1; });
    auto joiner = rt.spawn([job = std::move(job)]() mutable -> asio::awaitable<int> {
        auto v = co_await job.join();
        co_return v.ok() ? v.value() : -1;
    });
    AbortHandle ah = joiner.abort_handle();
    auto aborter = rt.spawn([ah]() -> asio::awaitable<void> {
        ah.abort();
        co_return;
    });
    EXPECT_TRUE(aborter.join_blocking().ok());
    EXPECT_TRUE(joiner.join_blocking().error().cancelled());
    release.count_down();
}

TEST(TaskHandle, BoundedJoinLeavesTheHandleUsable) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = Watch<bool>::create(false);
    auto task = rt.spawn([rx = rx]() mutable -> asio::awaitable<int> {
        co_await rx.wait_until([](bool go) { return go; });
        co_return 9;
    });
    EXPECT_EQ(task.join_blocking_for(5ms), std::nullopt);
    auto from_coroutine = rt.block_on([&]() -> asio::awaitable<bool> {
        auto r = co_await task.join_for(5ms);
        co_return r.has_value();
    }());
    EXPECT_FALSE(from_coroutine.value());
    ASSERT_TRUE(task.valid());
    tx.send(true);
    auto r = task.join_blocking_for(60s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value(), 9);
}

// Bounded joins from coroutines on the plain (multi-threaded) executor, as the command dispatcher runs
// them, while the joined tasks end on other threads: the joiner may be resumed and gone before its
// wait has finished setting up.
TEST(TaskHandle, BoundedJoinsRacingTheEndOnOtherThreads) {
    Runtime rt(RuntimeOptions{.worker_threads = 4});
    constexpr int kJoins = 2000;
    std::atomic<int> joined{0};
    for (int i = 0; i < kJoins; ++i) {
        auto task = rt.spawn([]() -> asio::awaitable<int> {
            // Ends a moment later, so that it often ends while the join is being set up.
            for (int k = 0; k < 3; ++k) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_return 1;
        });
        asio::co_spawn(
            rt.executor(),
            [&joined, task = std::move(task)]() mutable -> asio::awaitable<void> {
                auto r = co_await task.join_for(60s);
                if (r && r->ok()) joined += r->value();
            },
            asio::detached);
    }
    ASSERT_TRUE(eventually([&] { return joined.load() == kJoins; }));
}

// The blocking pool grows so that jobs which can only finish together all run at once, even while a
// long-running job (like the event pump) holds a thread.
TEST(BlockingPool, GrowsInsteadOfStarving) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    std::latch pump_stop(1);
    auto pump = rt.spawn_blocking([&] { pump_stop.wait(); });

    constexpr int kJobs = 12;
    std::latch all_running(kJobs);
    std::vector<TaskHandle<int>> jobs;
    for (int i = 0; i < kJobs; ++i) {
        jobs.push_back(rt.spawn_blocking([&all_running, i] {
            all_running.arrive_and_wait();  // needs every job on its own thread
            return i;
        }));
    }
    for (int i = 0; i < kJobs; ++i) {
        auto r = jobs[i].join_blocking_for(60s);
        ASSERT_TRUE(r.has_value()) << "job " << i << " starved";
        EXPECT_EQ(r->value(), i);
    }
    pump_stop.count_down();
    EXPECT_TRUE(pump.join_blocking().ok());
    EXPECT_GE(rt.blocking_pool().thread_count(), 1u);
}

TEST(BlockingPool, RunsJobsAndReportsFailuresAndCancels) {
    BlockingPool pool(BlockingPoolOptions{.max_threads = 1});
    std::latch release(1);
    auto first = pool.spawn([&] { release.wait(); return std::string("first"); });
    std::atomic<bool> second_ran{false};
    auto second = pool.spawn([&] { second_ran = true; });  // queued behind `first`: one thread only
    auto third = pool.spawn([]() -> int { throw std::runtime_error("broker down"); });
    second.abort();
    release.count_down();
    EXPECT_EQ(first.join_blocking().value(), "first");
    EXPECT_TRUE(second.join_blocking().error().cancelled());
    EXPECT_FALSE(second_ran);
    auto t = third.join_blocking();
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().what().find("broker down"), std::string::npos);

    pool.shutdown(1s);
    auto refused = pool.spawn([] { return 1; });
    EXPECT_TRUE(refused.join_blocking().error().cancelled());
}

TEST(Runtime, CurrentRuntimeOnWorkersAndPoolThreads) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    EXPECT_EQ(Runtime::current(), nullptr);
    auto on_worker = rt.block_on([]() -> asio::awaitable<bool> {
        co_return Runtime::current() != nullptr && Runtime::on_worker_thread();
    }());
    EXPECT_TRUE(on_worker.value());
    auto via_free_function = rt.block_on([&]() -> asio::awaitable<bool> {
        auto h = spawn_blocking([&] { return Runtime::current() == &rt && !Runtime::on_worker_thread(); });
        auto r = co_await h.join();
        co_return r.ok() && r.value();
    }());
    EXPECT_TRUE(via_free_function.value());
    auto via_run_blocking = rt.block_on([]() -> asio::awaitable<int> {
        auto r = co_await run_blocking([] { return 3; });
        co_return r.ok() ? r.value() : -1;
    }());
    EXPECT_EQ(via_run_blocking.value(), 3);
    auto via_temporary_handle = rt.block_on([]() -> asio::awaitable<std::string> {
        auto r = co_await spawn_blocking([] { return std::string(200, 'x'); }).join();
        co_return r.ok() ? r.value() : std::string();
    }());
    EXPECT_EQ(via_temporary_handle.value(), std::string(200, 'x'));
    EXPECT_FALSE(spawn_blocking([] { return 1; }).join_blocking().ok());  // no runtime here
}

// Tasks still suspended when the runtime shuts down are destroyed, and their joins report them
// cancelled instead of hanging; a detached task keeps running until then.
TEST(Runtime, ShutdownCancelsSuspendedTasks) {
    auto rt = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = Channel<int>::unbounded();
    auto on_timer = rt->spawn(sleep_long());
    auto on_channel = rt->spawn([rx = std::move(rx)]() mutable -> asio::awaitable<void> { co_await rx.recv(); });
    std::atomic<int> detached_ticks{0};
    rt->spawn([&]() -> asio::awaitable<void> {
          for (;;) {
              ++detached_ticks;
              asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
              co_await t.async_wait(asio::use_awaitable);
          }
      }).detach();
    ASSERT_TRUE(eventually([&] { return detached_ticks.load() > 2; }));
    rt.reset();
    EXPECT_TRUE(on_timer.join_blocking().error().cancelled());
    EXPECT_TRUE(on_channel.join_blocking().error().cancelled());
    EXPECT_TRUE(tx.is_closed());  // the receiver died with its task
}

// Shutdown destroys suspended coroutines before it waits for blocking jobs, so a job waiting for a lock
// that such a coroutine held gets it and finishes within the shutdown.
TEST(Runtime, ShutdownReleasesWhatSuspendedTasksHeld) {
    AsyncMutex<int> m{0};
    auto rt = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 2, .shutdown_grace = std::chrono::minutes(5)});
    auto [tx, rx] = Channel<int>::unbounded();
    auto holder = rt->spawn([&m, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        auto g = co_await m.lock();
        co_await rx.recv();  // never answered
    });
    ASSERT_TRUE(eventually([&] { return m.is_locked(); }));
    auto job = rt->spawn_blocking([&m] {
        auto g = m.lock_blocking();
        return ++*g;
    });
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
    rt.reset();
    EXPECT_TRUE(job.is_finished());
    EXPECT_EQ(job.join_blocking().value(), 1);
    EXPECT_TRUE(holder.join_blocking().error().cancelled());
}

// Wake-ups and aborts made as one burst inside BatchedWakeups, on a worker or on a plain thread, all
// arrive: every waiter goes on and every aborted task ends cancelled.
TEST(Runtime, BatchedWakeupsAllArrive) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    for (const bool on_worker : {true, false}) {
        auto [tx, rx] = Watch<bool>::create(false);
        std::vector<TaskHandle<void>> waiters;
        std::vector<TaskHandle<void>> sleepers;
        for (int i = 0; i < 16; ++i) {
            waiters.push_back(rt.spawn([rx = rx]() mutable -> asio::awaitable<void> { co_await rx.ready(); }));
            sleepers.push_back(rt.spawn(sleep_long()));
        }
        ASSERT_TRUE(eventually([&] { return tx.waiting_receivers() == waiters.size(); }));
        auto burst = [&] {
            const BatchedWakeups batch;
            tx.send(true);
            for (auto& s : sleepers) s.abort();
        };
        if (on_worker) {
            ASSERT_TRUE(rt.block_on([&]() -> asio::awaitable<void> {
                              burst();
                              for (auto& w : waiters) EXPECT_TRUE((co_await w.join()).ok());
                              for (auto& s : sleepers) EXPECT_TRUE((co_await s.join()).error().cancelled());
                          }())
                            .ok());
        } else {
            burst();
            for (auto& w : waiters) EXPECT_TRUE(w.join_blocking().ok());
            for (auto& s : sleepers) EXPECT_TRUE(s.join_blocking().error().cancelled());
        }
    }
}
