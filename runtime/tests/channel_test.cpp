#include "runtime/src/runtime.hpp"
#include "runtime/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

using namespace varnel::runtime;
using namespace std::chrono_literals;
using varnel::runtime::test::eventually;

namespace {

using Ch = Channel<std::string>;

std::vector<std::string> drain_blocking(ChannelReceiver<std::string>& rx) {
    std::vector<std::string> out;
    while (auto v = rx.recv_blocking()) out.push_back(*v);
    return out;
}

}  // namespace

// Every way of ending the stream delivers what was sent before it, then end of stream; later sends fail
// and hand their item back.
TEST(Channel, EndOfStreamAfterEverythingSentBefore) {
    struct Case {
        const char* name;
        std::function<void(Ch::Sender&, Ch::Sender&, Ch::Receiver&)> end;
        bool senders_remain;  // whether a sender is left to try another send
    };
    const std::vector<Case> cases = {
        {"last sender dropped", [](Ch::Sender& a, Ch::Sender& b, Ch::Receiver&) { a = {}; b = {}; }, false},
        {"sender closes", [](Ch::Sender& a, Ch::Sender&, Ch::Receiver&) { a.close(); }, true},
        {"receiver closes", [](Ch::Sender&, Ch::Sender&, Ch::Receiver& rx) { rx.close(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool bounded : {true, false}) {
            auto [tx, rx] = bounded ? Ch::bounded(4) : Ch::unbounded();
            Ch::Sender tx2 = tx;
            ASSERT_TRUE(tx.try_send("a").ok());
            ASSERT_TRUE(tx2.send_blocking("b").ok());
            ASSERT_TRUE(tx.try_send("c").ok());
            c.end(tx, tx2, rx);
            EXPECT_TRUE(rx.is_closed());
            if (c.senders_remain) {
                auto r = tx2.try_send("late");
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().reason, SendFailure::Closed);
                EXPECT_EQ(r.error().item, "late");
                auto r2 = tx2.send_blocking("late2");
                ASSERT_FALSE(r2.ok());
                EXPECT_EQ(r2.error().item, "late2");
            }
            EXPECT_EQ(drain_blocking(rx), (std::vector<std::string>{"a", "b", "c"}));
            EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
        }
    }
}

// Dropping the receiver fails every later send with the item handed back.
TEST(Channel, SendsFailOnceTheReceiverIsGone) {
    auto [tx, rx] = Ch::bounded(2);
    ASSERT_TRUE(tx.try_send("buffered").ok());
    rx = {};
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send_blocking("x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason, SendFailure::Closed);
    EXPECT_EQ(r.error().item, "x");
}

// Senders blocked on a full channel, threads and coroutines alike, are let in in arrival order as room
// appears; when the channel closes the rest wake at once with their item handed back.
TEST(Channel, BlockedSendersServedInOrderAndWokenByClose) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = Ch::bounded(1);
    ASSERT_TRUE(tx.try_send("first").ok());
    auto full = tx.try_send("rejected");
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().reason, SendFailure::Full);
    EXPECT_EQ(full.error().item, "rejected");

    std::vector<std::thread> threads;
    std::vector<TaskHandle<SendResult<std::string>>> tasks;
    std::vector<SendResult<std::string>> thread_results(2);
    const std::vector<std::string> names = {"c1", "t1", "c2", "t2"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string name = names[i];
        if (name[0] == 'c') {
            tasks.push_back(rt.spawn([tx = tx, name]() mutable -> asio::awaitable<SendResult<std::string>> {
                auto r = co_await tx.send(name);
                co_return r;
            }));
        } else {
            std::size_t slot = threads.size();
            threads.emplace_back([&thread_results, slot, tx = tx, name]() mutable {
                thread_results[slot] = tx.send_blocking(name);
            });
        }
        ASSERT_TRUE(eventually([&] { return tx.blocked_senders() == i + 1; }));
    }
    // Two receives let "c1" and then "t1" in, in that order.
    EXPECT_EQ(rx.try_recv().value(), "first");
    EXPECT_EQ(rx.recv_blocking(), "c1");
    ASSERT_TRUE(eventually([&] { return tx.blocked_senders() == 2; }));

    rx.close();
    EXPECT_EQ(rx.recv_blocking(), "t1");  // sent before the close: still delivered
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);

    auto c1 = tasks[0].join_blocking();
    auto c2 = tasks[1].join_blocking();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(c1.ok() && c2.ok());
    EXPECT_TRUE(c1.value().ok());
    EXPECT_TRUE(thread_results[0].ok());
    ASSERT_FALSE(c2.value().ok());
    EXPECT_EQ(c2.value().error().reason, SendFailure::Closed);
    EXPECT_EQ(c2.value().error().item, "c2");
    ASSERT_FALSE(thread_results[1].ok());
    EXPECT_EQ(thread_results[1].error().item, "t2");
}

// Threads sending to a coroutine and a coroutine sending to a thread, through small bounded channels:
// nothing is lost and each sender's items stay in order.
TEST(Channel, CrossThreadTrafficKeepsEveryItemInOrder) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    constexpr int kPerSender = 300;
    auto [tx, rx] = Channel<std::pair<int, int>>::bounded(3);

    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([p, tx = tx]() mutable {
            for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.send_blocking({p, i}).ok());
        });
    }
    auto coroutine_producer = rt.spawn([tx = tx]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < kPerSender; ++i) {
            auto r = co_await tx.send({3, i});
            if (!r.ok()) co_return;
        }
    });
    tx = {};

    auto [back_tx, back_rx] = Channel<int>::bounded(2);
    auto consumer = rt.spawn([rx = std::move(rx), back_tx = std::move(back_tx)]() mutable -> asio::awaitable<bool> {
        std::vector<int> next(4, 0);
        bool in_order = true;
        while (auto item = co_await rx.recv()) {
            if (item->second != next[item->first]) in_order = false;
            ++next[item->first];
            auto r = co_await back_tx.send(item->first);
            if (!r.ok()) co_return false;
        }
        co_return in_order;
    });

    std::vector<int> counts(4, 0);
    while (auto v = back_rx.recv_blocking()) ++counts[*v];
    for (auto& t : producers) t.join();
    EXPECT_TRUE(coroutine_producer.join_blocking().ok());
    auto ok = consumer.join_blocking();
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(ok.value());
    EXPECT_EQ(counts, (std::vector<int>{kPerSender, kPerSender, kPerSender, kPerSender}));
}

TEST(Channel, TimedReceivesReportTimeOut) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = Ch::unbounded();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    EXPECT_EQ(rx.recv_blocking_for(10ms).error(), RecvError::TimedOut);

    auto waited = rt.block_on([&]() -> asio::awaitable<RecvError> {
        auto r = co_await rx.recv_for(10ms);
        co_return r.ok() ? RecvError::Empty : r.error();
    }());
    EXPECT_EQ(waited.value(), RecvError::TimedOut);
    EXPECT_FALSE(rx.is_waiting());

    // An item arriving during a long wait is delivered.
    std::thread late([tx = tx]() mutable { EXPECT_TRUE(tx.send_blocking("late").ok()); });
    EXPECT_EQ(rx.recv_blocking_for(60s).value(), "late");
    late.join();

    // A bounded send that cannot get room in time hands its item back.
    auto [btx, brx] = Ch::bounded(1);
    ASSERT_TRUE(btx.try_send("x").ok());
    auto r = btx.send_blocking_for("y", 10ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason, SendFailure::TimedOut);
    EXPECT_EQ(r.error().item, "y");
    EXPECT_EQ(btx.blocked_senders(), 0u);
}

// Aborting a task that waits in recv leaves the channel intact: the next item still reaches the next
// receive.
TEST(Channel, AbortedReceiveLosesNothing) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = Ch::bounded(4);
    auto rx_shared = std::make_shared<Ch::Receiver>(std::move(rx));
    auto waiting = rt.spawn([rx_shared]() -> asio::awaitable<std::optional<std::string>> {
        auto v = co_await rx_shared->recv();
        co_return v;
    });
    ASSERT_TRUE(eventually([&] { return rx_shared->is_waiting(); }));
    waiting.abort();
    auto r = waiting.join_blocking();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().cancelled());
    EXPECT_FALSE(rx_shared->is_waiting());

    ASSERT_TRUE(tx.try_send("kept").ok());
    EXPECT_EQ(rx_shared->recv_blocking(), "kept");
}

// A producer can wait for nobody listening: the wait ends when the receiver goes or the channel is
// closed, at once when that already happened, and a cancelled wait leaves the channel as it was.
TEST(Channel, SenderWaitsForTheClose) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    const std::vector<std::pair<const char*, std::function<void(Ch::Sender&, Ch::Receiver&)>>> ends = {
        {"receiver dropped", [](Ch::Sender&, Ch::Receiver& rx) { rx = {}; }},
        {"receiver closes", [](Ch::Sender&, Ch::Receiver& rx) { rx.close(); }},
        {"sender closes", [](Ch::Sender& tx, Ch::Receiver&) { tx.close(); }},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        auto [tx, rx] = Ch::bounded(1);
        Ch::Sender other = tx;
        auto waiting = rt.spawn([other]() -> asio::awaitable<void> { co_await other.closed(); });
        ASSERT_TRUE(tx.try_send("x").ok());
        EXPECT_FALSE(waiting.join_blocking_for(5ms).has_value());
        end(tx, rx);
        EXPECT_TRUE(waiting.join_blocking().ok());
        EXPECT_TRUE(rt.block_on([](Ch::Sender s) -> asio::awaitable<void> { co_await s.closed(); }(tx)).ok());
    }

    auto [tx, rx] = Ch::bounded(1);
    auto waiting = rt.spawn([tx]() -> asio::awaitable<void> { co_await tx.closed(); });
    EXPECT_FALSE(waiting.join_blocking_for(5ms).has_value());
    waiting.abort();
    auto r = waiting.join_blocking();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().cancelled());
    ASSERT_TRUE(tx.try_send("kept").ok());
    EXPECT_EQ(rx.recv_blocking(), "kept");
}

TEST(Channel, UnboundedNeverMakesASenderWait) {
    auto [tx, rx] = Channel<int>::unbounded();
    EXPECT_EQ(tx.capacity(), 0u);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(tx.try_send(i).ok());
    EXPECT_EQ(rx.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(rx.try_recv().value(), i);
}

// A batch goes in order ahead of later sends and wakes a waiting receiver; a bounded channel takes what
// fits (the rest stays with the caller, untouched); a closed one takes nothing, and what was sent
// before the close is still received.
TEST(Channel, BatchSendKeepsOrderAndHandsBackWhatDidNotGo) {
    {
        auto [tx, rx] = Ch::unbounded();
        std::thread waiting([&rx] {
            EXPECT_EQ(rx.recv_blocking(), "a");  // blocks until the batch arrives
        });
        ASSERT_TRUE(eventually([&] { return rx.is_waiting(); }));
        std::vector<std::string> batch = {"a", "b", "c"};
        EXPECT_EQ(tx.try_send_all(std::span(batch)), 3u);
        waiting.join();
        ASSERT_TRUE(tx.try_send("d").ok());
        EXPECT_EQ(tx.try_send_all(std::span<std::string>()), 0u);
        tx.close();
        std::vector<std::string> late = {"x"};
        EXPECT_EQ(tx.try_send_all(std::span(late)), 0u);
        EXPECT_EQ(late[0], "x");
        EXPECT_EQ(drain_blocking(rx), (std::vector<std::string>{"b", "c", "d"}));
    }
    {
        auto [tx, rx] = Ch::bounded(2);
        ASSERT_TRUE(tx.try_send("first").ok());
        std::vector<std::string> batch = {"a", "b", "c"};
        EXPECT_EQ(tx.try_send_all(std::span(batch)), 1u);
        EXPECT_EQ(batch[1], "b");
        EXPECT_EQ(batch[2], "c");
        tx = {};
        EXPECT_EQ(drain_blocking(rx), (std::vector<std::string>{"first", "a"}));
    }
}

// The buffer grows, wraps round and gives memory back as it drains, always in order.
TEST(Channel, BufferKeepsOrderThroughGrowthAndShrinking) {
    auto [tx, rx] = Channel<int>::unbounded();
    int sent = 0, next = 0;
    auto send = [&](int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(tx.try_send(sent++).ok());
    };
    auto take = [&](int n) {
        for (int i = 0; i < n; ++i) {
            auto r = rx.try_recv();
            ASSERT_TRUE(r.ok());
            ASSERT_EQ(r.value(), next++);
        }
    };
    send(10), take(7), send(30), take(20), send(5000), take(4990), send(700), take(100);
    EXPECT_EQ(rx.size(), static_cast<std::size_t>(sent - next));
    tx = {};
    while (auto v = rx.recv_blocking()) ASSERT_EQ(*v, next++);
    EXPECT_EQ(next, sent);
}

// The receiver takes what is buffered in one go, but what it has not handed out yet still counts: a
// bounded channel never holds more than its capacity of items sent and not yet received, and each
// item handed out makes room for exactly one more.
TEST(Channel, ItemsTakenButNotYetReceivedStillCountAgainstTheBound) {
    auto [tx, rx] = Channel<int>::bounded(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(i).ok());
    EXPECT_EQ(tx.try_send(99).error().reason, SendFailure::Full);
    int next = 0, sent = 4;
    for (int round = 0; round < 6; ++round) {
        ASSERT_EQ(rx.try_recv().value(), next++);
        EXPECT_EQ(rx.size(), 3u);
        ASSERT_TRUE(tx.try_send(sent++).ok());
        EXPECT_EQ(tx.try_send(99).error().reason, SendFailure::Full);
        std::vector<int> batch = {99, 98};
        EXPECT_EQ(tx.try_send_all(std::span(batch)), 0u);
    }
    tx = {};
    while (auto v = rx.recv_blocking()) ASSERT_EQ(*v, next++);
    EXPECT_EQ(next, sent);
}

// Room that appears as the receiver hands out items it took earlier goes to waiting senders at once,
// oldest first, whether they are threads or tasks; nothing waits for the receiver's next take.
TEST(Channel, RoomFromTakenItemsLetsWaitingSendersIn) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = Channel<int>::bounded(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(i).ok());
    std::thread t1([tx = tx]() mutable { EXPECT_TRUE(tx.send_blocking(3).ok()); });
    ASSERT_TRUE(eventually([&] { return tx.blocked_senders() == 1; }));
    auto c1 = rt.spawn([tx = tx]() mutable -> asio::awaitable<bool> { co_return (co_await tx.send(4)).ok(); });
    ASSERT_TRUE(eventually([&] { return tx.blocked_senders() == 2; }));

    EXPECT_EQ(rx.try_recv().value(), 0);  // takes 0, 1 and 2; hands out 0: room for the thread
    t1.join();
    EXPECT_EQ(tx.blocked_senders(), 1u);
    EXPECT_EQ(rx.try_recv().value(), 1);  // room for the task
    auto sent = c1.join_blocking();
    ASSERT_TRUE(sent.ok());
    EXPECT_TRUE(sent.value());
    tx = {};
    std::vector<int> rest;
    while (auto v = rx.recv_blocking()) rest.push_back(*v);
    EXPECT_EQ(rest, (std::vector<int>{2, 3, 4}));
}
