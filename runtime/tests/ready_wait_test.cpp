// Readiness waits: they report that a channel or a watch has something, take nothing, and lose
// nothing when another source wins a combined wait.
#include "runtime/src/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <thread>
#include <vector>

using namespace varnel::runtime;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(ReadyWait, ReportsWithoutTaking) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = Channel<int>::bounded(4);
    auto [wtx, wrx] = Watch<int>::create(0);
    ASSERT_TRUE(tx.try_send(1).ok());
    wtx.send(5);
    ASSERT_TRUE(rt.block_on([&]() -> asio::awaitable<void> {
                      co_await rx.ready();
                      co_await wrx.ready();
                  }())
                    .ok());
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_TRUE(wrx.has_changed());

    // The ends count as ready too.
    tx = {};
    ASSERT_TRUE(rx.try_recv().ok());
    wtx = {};
    EXPECT_EQ(wrx.get_and_update(), 5);
    ASSERT_TRUE(rt.block_on([&]() -> asio::awaitable<void> {
                      co_await rx.ready();
                      co_await wrx.ready();
                  }())
                    .ok());
}

// A consumer that waits on a channel or a watch, whichever comes first, while both keep changing
// from other threads: every item arrives once and in order.
TEST(ReadyWait, CombinedWaitLosesNoItem) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = Channel<int>::bounded(8);
    auto [wtx, wrx] = Watch<int>::create(0);
    constexpr int kItems = 20000;
    auto consumer = rt.spawn([&, rx = std::move(rx), wrx = wrx]() mutable -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
            if (wrx.has_changed()) (void)wrx.get_and_update();
            auto r = rx.try_recv();
            if (r.ok()) {
                got.push_back(r.value());
                continue;
            }
            if (r.error() == RecvError::Closed) co_return got;
            co_await (rx.ready() || wrx.ready());
        }
    });
    std::thread noise([&wtx] {
        for (int i = 1; i <= kItems; ++i) wtx.send(i);
    });
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send_blocking(i).ok());
    tx = {};
    noise.join();
    auto got = consumer.join_blocking();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.value().size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got.value()[i], i);
}
