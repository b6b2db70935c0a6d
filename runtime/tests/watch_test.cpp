#include "runtime/src/runtime.hpp"
#include "testing/src/eventually.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

using namespace varnel::runtime;
using namespace std::chrono_literals;
using varnel::testing::eventually;

// One send wakes every waiting receiver, coroutine or thread, and each sees the newest value.
TEST(Watch, SendWakesEveryWaitingReceiver) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = Watch<int>::create(0);

    std::vector<TaskHandle<int>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(rt.spawn([rx = rx]() mutable -> asio::awaitable<int> {
            bool changed = co_await rx.changed();
            co_return changed ? rx.get() : -1;
        }));
    }
    std::optional<int> thread_saw;
    std::thread t([&, rx = rx]() mutable {
        if (rx.changed_blocking()) thread_saw = rx.get();
    });
    ASSERT_TRUE(eventually([&] { return tx.waiting_receivers() == 4; }));
    EXPECT_TRUE(tx.send(7));
    for (auto& h : tasks) EXPECT_EQ(h.join_blocking().value(), 7);
    t.join();
    EXPECT_EQ(thread_saw, 7);
    EXPECT_EQ(rx.get(), 7);  // the original receiver has not marked it seen
    EXPECT_TRUE(rx.has_changed());
}

// Only the newest value is kept; a change is reported once; values in between are skipped.
TEST(Watch, KeepsOnlyTheLatestValue) {
    auto [tx, rx] = Watch<int>::create(1);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.changed_blocking_for(5ms), std::nullopt);
    tx.send(2);
    tx.send(3);
    EXPECT_EQ(rx.changed_blocking_for(0ms), true);
    EXPECT_EQ(rx.get(), 3);
    EXPECT_EQ(rx.changed_blocking_for(5ms), std::nullopt);

    auto late = tx.subscribe();  // sees 3 as already seen
    EXPECT_FALSE(late.has_changed());
    auto copy = rx;  // copies keep their own seen-version
    tx.send(4);
    EXPECT_TRUE(copy.changed_blocking());
    EXPECT_TRUE(rx.has_changed());
}

// Dropping the last sender (or closing) wakes waiters; a value sent just before is still reported
// first; later waits return false at once. A stop signal whose sender is gone counts as stop.
TEST(Watch, SenderGoneWakesReceivers) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    {
        auto [tx, rx] = Watch<bool>::create(false);
        auto stop_seen = rt.spawn([rx = rx]() mutable -> asio::awaitable<bool> {
            bool r = co_await rx.wait_until([](bool stop) { return stop; });
            co_return r;
        });
        ASSERT_TRUE(eventually([&] { return tx.waiting_receivers() == 1; }));
        auto tx2 = tx;
        tx = {};
        EXPECT_FALSE(rx.is_closed());  // a copy is still alive
        tx2 = {};
        auto r = stop_seen.join_blocking();
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r.value());  // closed without ever turning true
        EXPECT_TRUE(rx.is_closed());
        EXPECT_FALSE(rx.changed_blocking());
    }
    {
        auto [tx, rx] = Watch<bool>::create(false);
        tx.send(true);
        tx.close();
        EXPECT_FALSE(tx.send(false));  // nothing is stored after close
        EXPECT_TRUE(rx.changed_blocking());
        EXPECT_TRUE(rx.get());
        EXPECT_FALSE(rx.changed_blocking());
        EXPECT_TRUE(rx.wait_until_blocking([](bool stop) { return stop; }));
    }
    {
        auto [tx, rx] = Watch<int>::create(0);
        rx = {};
        EXPECT_FALSE(tx.send(1));  // nobody listening: reported, value kept for later subscribers
        EXPECT_EQ(tx.get(), 1);
    }
}

// A task waiting for a change can be aborted and leaves no waiter behind; a bounded wait times out.
TEST(Watch, AbortAndTimeOut) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = Watch<int>::create(0);
    auto waiting = rt.spawn([rx = rx]() mutable -> asio::awaitable<bool> {
        bool r = co_await rx.changed();
        co_return r;
    });
    ASSERT_TRUE(eventually([&] { return tx.waiting_receivers() == 1; }));
    waiting.abort();
    EXPECT_TRUE(waiting.join_blocking().error().cancelled());
    EXPECT_EQ(tx.waiting_receivers(), 0u);

    auto timed = rt.block_on([rx = rx]() mutable -> asio::awaitable<bool> {
        auto r = co_await rx.changed_for(10ms);
        co_return !r.has_value();
    }());
    EXPECT_TRUE(timed.value());
}
