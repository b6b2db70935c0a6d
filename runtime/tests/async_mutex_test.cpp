#include "runtime/src/runtime.hpp"
#include "testing/src/eventually.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace varnel::runtime;
using namespace std::chrono_literals;
using varnel::testing::eventually;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield_once() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

// Coroutines and plain threads queue on one mutex; each is served in the order it arrived, and a
// coroutine holding the lock across a suspension keeps everyone else out.
TEST(AsyncMutex, ServesCoroutinesAndThreadsInArrivalOrder) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    AsyncMutex<std::vector<std::string>> m;
    auto held = m.try_lock();
    ASSERT_TRUE(held);

    const std::vector<std::string> order = {"c1", "t1", "c2", "t2", "c3", "t3"};
    std::vector<TaskHandle<void>> tasks;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string name = order[i];
        if (name[0] == 'c') {
            tasks.push_back(rt.spawn([&m, name]() -> asio::awaitable<void> {
                auto g = co_await m.lock();
                co_await pause(1ms);  // held across a suspension
                g->push_back(name);
            }));
        } else {
            threads.emplace_back([&m, name] {
                auto g = m.lock_blocking();
                g->push_back(name);
            });
        }
        ASSERT_TRUE(eventually([&] { return m.waiter_count() == i + 1; }));
    }
    held->unlock();
    for (auto& t : tasks) EXPECT_TRUE(t.join_blocking().ok());
    for (auto& t : threads) t.join();
    auto g = m.lock_blocking();
    EXPECT_EQ(*g, order);
}

TEST(AsyncMutex, TryLockAndEarlyUnlock) {
    AsyncMutex<int> m{41};
    {
        auto g = m.try_lock();
        ASSERT_TRUE(g);
        ++**g;
        EXPECT_TRUE(m.is_locked());
        EXPECT_FALSE(m.try_lock());
        g->unlock();
        EXPECT_FALSE(g->owns_lock());
        EXPECT_FALSE(m.is_locked());
    }
    EXPECT_EQ(*m.lock_blocking(), 42);

    AsyncMutex<> connect_lock;  // guards no value
    auto g = connect_lock.try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE(connect_lock.try_lock());
    MutexGuard<void> moved = std::move(*g);
    EXPECT_FALSE(g->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
}

// A bounded wait gives up, leaves the queue and does not take the lock later; one that is served in
// time gets the lock.
TEST(AsyncMutex, BoundedWaitsGiveUpCleanly) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    AsyncMutex<int> m{0};
    auto held = m.try_lock();
    ASSERT_TRUE(held);

    auto gave_up = rt.block_on([&]() -> asio::awaitable<bool> {
        auto g = co_await m.lock_for(20ms);
        co_return !g.has_value();
    }());
    ASSERT_TRUE(gave_up.ok());
    EXPECT_TRUE(gave_up.value());
    EXPECT_FALSE(m.lock_blocking_for(20ms).has_value());
    EXPECT_FALSE(m.lock_blocking_for(0ms).has_value());
    EXPECT_EQ(m.waiter_count(), 0u);

    auto in_time = rt.spawn([&]() -> asio::awaitable<bool> {
        auto g = co_await m.lock_for(60s);
        co_return g.has_value();
    });
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
    held->unlock();
    auto r = in_time.join_blocking();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value());
    EXPECT_FALSE(m.is_locked());  // the winner's guard was released at its scope end
}

// Aborting a task that waits for the lock takes it out of the queue without ever granting it; aborting
// a task that holds the lock while suspended releases the lock as the task unwinds.
TEST(AsyncMutex, AbortedTasksNeitherTakeNorKeepTheLock) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    AsyncMutex<int> m{0};
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    auto waiter = rt.spawn([&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        *g = 1;
    });
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
    waiter.abort();
    auto r = waiter.join_blocking();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().cancelled());
    EXPECT_EQ(m.waiter_count(), 0u);
    held->unlock();
    ASSERT_FALSE(m.is_locked());

    auto [tx, rx] = Channel<int>::unbounded();
    auto holder = rt.spawn([&m, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        auto g = co_await m.lock();
        *g = 2;
        co_await rx.recv();  // never answered
    });
    ASSERT_TRUE(eventually([&] { return m.is_locked(); }));
    holder.abort();
    EXPECT_TRUE(holder.join_blocking().error().cancelled());
    EXPECT_FALSE(m.is_locked());
    EXPECT_EQ(*m.lock_blocking(), 2);
}

// Many coroutines (holding the lock across suspensions) and threads increment one counter; nobody
// ever sees another holder inside, and no increment is lost.
TEST(AsyncMutex, ExcludesAcrossCoroutinesAndThreads) {
    Runtime rt(RuntimeOptions{.worker_threads = 3});
    AsyncMutex<long> m{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    constexpr int kRounds = 200;

    auto enter = [&] {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    };
    auto leave = [&] { inside.fetch_sub(1); };

    std::vector<TaskHandle<void>> tasks;
    for (int t = 0; t < 4; ++t) {
        tasks.push_back(rt.spawn([&]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
                auto g = co_await m.lock();
                enter();
                long v = *g;
                co_await yield_once();
                *g = v + 1;
                leave();
            }
        }));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto g = m.lock_blocking();
                enter();
                ++*g;
                leave();
            }
        });
    }
    for (auto& t : tasks) EXPECT_TRUE(t.join_blocking().ok());
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(*m.lock_blocking(), 6L * kRounds);
}

// A runtime shut down while a task waits for the lock: the join reports the task cancelled, and the
// lock handed to the vanished waiter comes back, so the mutex stays usable.
TEST(AsyncMutex, ShutdownWithAWaitingTaskKeepsTheMutexUsable) {
    AsyncMutex<int> m{0};
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    auto rt = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 2});
    auto waiter = rt->spawn([&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        *g = 1;
    });
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
    rt.reset();
    auto r = waiter.join_blocking();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().cancelled());
    held->unlock();
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(**g, 0);
}
