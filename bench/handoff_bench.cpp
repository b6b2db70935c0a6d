// Handing items from one thread to another. First the floor on this machine, done the cheapest way:
// a bounded single-producer ring whose sleeping side is woken through a futex, the consumer taking
// everything there is before it sleeps. Then the runtime's Channel the way the program uses it:
// between a plain thread and a coroutine task, and between two coroutine tasks.
//
// Latency: a ping-pong of one item over two rings (two channels), the round trip per item.
// Throughput: 2,000,000 items through one bounded ring (channel of 1,024), handed over in batches of
// 64 (try_send_all, then a waiting send when full), the consumer taking what is ready without waiting
// and waiting only when nothing is, as the forwarding tasks do.
// Rounds take turns (floor, thread-coroutine, coroutine-coroutine) and the best round of each counts.
// Prints
//   metric handoff_floor_rtt_p50_us, _p99_us          round trip through the floor
//   metric channel_thread_coro_rtt_p50_us, _p99_us   a plain thread and a task
//   metric channel_coro_coro_rtt_p50_us, _p99_us     two tasks
//   metric handoff_floor_items_per_sec, channel_thread_coro_items_per_sec, channel_coro_coro_items_per_sec
//   ratio channel_handoff_latency_vs_floor   the slower channel median round trip / the floor's (at most 1.5)
//   ratio channel_throughput_vs_floor        the slower channel rate / the floor's (at least 0.5)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/src/runtime.hpp"

namespace rt = varnel::runtime;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;
constexpr int kPings = 10'000;
constexpr std::size_t kItems = 2'000'000;
constexpr std::size_t kCapacity = 1024;
constexpr std::size_t kBatch = 64;

// A depth row's worth of plain data.
struct Item {
    std::uint64_t seq = 0;
    double price = 0.0;
    std::int64_t size = 0;
    std::int32_t position = 0;
    std::uint8_t side = 0;
    std::uint8_t operation = 0;
};

Item item_of(std::uint64_t seq) { return Item{seq, 100.0 + static_cast<double>(seq % 100) * 0.01, 100, 3, 1, 1}; }

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<std::uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The floor: one producer, one consumer, a power-of-two ring. A side about to sleep raises its flag,
// looks once more and sleeps on the flag; the other side wakes it only when the flag is up.
class FloorRing {
public:
    // Writes items in order, as many as fit, publishing each run once; sleeps while the ring is full.
    void push_all(std::span<const Item> items) {
        std::size_t done = 0;
        while (done < items.size()) {
            std::uint64_t room = kCapacity - (tail_local_ - head_seen_);
            if (room == 0) {
                head_seen_ = head_.load(std::memory_order_acquire);
                room = kCapacity - (tail_local_ - head_seen_);
            }
            if (room == 0) {
                producer_asleep_.store(1, std::memory_order_seq_cst);
                head_seen_ = head_.load(std::memory_order_seq_cst);
                if (tail_local_ - head_seen_ == kCapacity) futex_wait(producer_asleep_, 1);
                producer_asleep_.store(0, std::memory_order_relaxed);
                continue;
            }
            const std::size_t n = std::min<std::size_t>(room, items.size() - done);
            for (std::size_t i = 0; i < n; ++i) slots_[(tail_local_ + i) & (kCapacity - 1)] = items[done + i];
            tail_local_ += n;
            done += n;
            tail_.store(tail_local_, std::memory_order_seq_cst);
            if (consumer_asleep_.load(std::memory_order_seq_cst) && consumer_asleep_.exchange(0) == 1)
                futex_wake(consumer_asleep_);
        }
    }

    // Waits for at least one item, then hands every item there is to `f`, in order.
    template <class F>
    void drain(F&& f) {
        std::uint64_t tail = tail_.load(std::memory_order_acquire);
        while (tail == head_local_) {
            consumer_asleep_.store(1, std::memory_order_seq_cst);
            tail = tail_.load(std::memory_order_seq_cst);
            if (tail == head_local_) futex_wait(consumer_asleep_, 1);
            consumer_asleep_.store(0, std::memory_order_relaxed);
            tail = tail_.load(std::memory_order_acquire);
        }
        for (; head_local_ != tail; ++head_local_) f(slots_[head_local_ & (kCapacity - 1)]);
        head_.store(head_local_, std::memory_order_seq_cst);
        if (producer_asleep_.load(std::memory_order_seq_cst) && producer_asleep_.exchange(0) == 1)
            futex_wake(producer_asleep_);
    }

private:
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::atomic<std::uint32_t> consumer_asleep_{0};
    alignas(64) std::atomic<std::uint32_t> producer_asleep_{0};
    alignas(64) std::uint64_t tail_local_ = 0;  // producer's own
    std::uint64_t head_seen_ = 0;
    alignas(64) std::uint64_t head_local_ = 0;  // consumer's own
    alignas(64) std::array<Item, kCapacity> slots_{};
};

struct Latency {
    double p50 = 0;
    double p99 = 0;
};

Latency summarise(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

Latency floor_latency() {
    FloorRing there, back;
    std::thread echo([&] {
        bool more = true;
        while (more) {
            there.drain([&](const Item& it) {
                if (it.seq == 0) more = false;
                back.push_all(std::span(&it, 1));
            });
        }
    });
    std::vector<double> us;
    us.reserve(kPings);
    for (int i = 1; i <= kPings; ++i) {
        const Item out = item_of(static_cast<std::uint64_t>(i));
        const auto t0 = Clock::now();
        there.push_all(std::span(&out, 1));
        back.drain([](const Item&) {});
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const Item stop{};
    there.push_all(std::span(&stop, 1));
    echo.join();
    return summarise(us);
}

using Tx = rt::ChannelSender<Item>;
using Rx = rt::ChannelReceiver<Item>;

boost::asio::awaitable<void> echo_task(Rx rx, Tx tx) {
    while (auto it = co_await rx.recv()) {
        if (!(co_await tx.send(*it)).ok()) co_return;
    }
}

Latency thread_coro_latency() {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
    auto [there_tx, there_rx] = rt::Channel<Item>::bounded(kCapacity);
    auto [back_tx, back_rx] = rt::Channel<Item>::bounded(kCapacity);
    auto echo = runtime.spawn(echo_task(std::move(there_rx), std::move(back_tx)));
    std::vector<double> us;
    us.reserve(kPings);
    for (int i = 1; i <= kPings; ++i) {
        const auto t0 = Clock::now();
        if (!there_tx.send_blocking(item_of(static_cast<std::uint64_t>(i))).ok() || !back_rx.recv_blocking()) std::abort();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    there_tx = {};
    (void)echo.join_blocking();
    return summarise(us);
}

Latency coro_coro_latency() {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
    auto [there_tx, there_rx] = rt::Channel<Item>::bounded(kCapacity);
    auto [back_tx, back_rx] = rt::Channel<Item>::bounded(kCapacity);
    auto echo = runtime.spawn(echo_task(std::move(there_rx), std::move(back_tx)));
    auto pinger = runtime.spawn([tx = std::move(there_tx),
                                 rx = std::move(back_rx)]() mutable -> boost::asio::awaitable<std::vector<double>> {
        std::vector<double> us;
        us.reserve(kPings);
        for (int i = 1; i <= kPings; ++i) {
            const auto t0 = Clock::now();
            Item out = item_of(static_cast<std::uint64_t>(i));
            if (!(co_await tx.send(std::move(out))).ok()) std::abort();
            if (!co_await rx.recv()) std::abort();
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        tx = {};
        co_return us;
    });
    auto r = pinger.join_blocking();
    (void)echo.join_blocking();
    if (!r.ok()) std::abort();
    return summarise(r.value());
}

// What the consumer does with each item: checks the order.
struct Tally {
    std::uint64_t next = 1;
    bool take(const Item& it) {
        if (it.seq != next) std::abort();
        return ++next > kItems;
    }
};

// The producer's next batch: items [at, at + n), numbered from 1.
std::span<Item> fill(std::vector<Item>& batch, std::size_t at) {
    const std::size_t n = std::min(kBatch, kItems - at);
    for (std::size_t i = 0; i < n; ++i) batch[i] = item_of(at + i + 1);
    return std::span<Item>(batch.data(), n);
}

double floor_throughput() {
    FloorRing ring;
    const auto t0 = Clock::now();
    std::thread producer([&] {
        std::vector<Item> batch(kBatch);
        for (std::size_t at = 0; at < kItems; at += kBatch) ring.push_all(fill(batch, at));
    });
    Tally tally;
    bool done = false;
    while (!done) ring.drain([&](const Item& it) { done = tally.take(it); });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    producer.join();
    return static_cast<double>(kItems) / secs;
}

// A batch at a time without waiting while there is room; a waiting send for the item that found
// the channel full.
void send_batches_blocking(Tx& tx) {
    std::vector<Item> batch(kBatch);
    for (std::size_t at = 0; at < kItems; at += kBatch) {
        std::span<Item> rest = fill(batch, at);
        while (!rest.empty()) {
            rest = rest.subspan(tx.try_send_all(rest));
            if (rest.empty()) break;
            if (!tx.send_blocking(rest.front()).ok()) std::abort();
            rest = rest.subspan(1);
        }
    }
}

boost::asio::awaitable<void> send_batches(Tx tx) {
    std::vector<Item> batch(kBatch);
    for (std::size_t at = 0; at < kItems; at += kBatch) {
        std::span<Item> rest = fill(batch, at);
        while (!rest.empty()) {
            rest = rest.subspan(tx.try_send_all(rest));
            if (rest.empty()) break;
            Item next = rest.front();
            if (!(co_await tx.send(std::move(next))).ok()) std::abort();
            rest = rest.subspan(1);
        }
    }
}

// Takes what is ready without waiting, as the forwarding tasks do, and waits only when nothing is.
boost::asio::awaitable<void> consume(Rx rx) {
    Tally tally;
    for (;;) {
        auto r = rx.try_recv();
        if (!r.ok()) {
            if (r.error() == rt::RecvError::Closed) std::abort();
            auto it = co_await rx.recv();
            if (!it) std::abort();
            if (tally.take(*it)) co_return;
            continue;
        }
        if (tally.take(r.value())) co_return;
    }
}

double thread_coro_throughput() {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = rt::Channel<Item>::bounded(kCapacity);
    const auto t0 = Clock::now();
    auto consumer = runtime.spawn(consume(std::move(rx)));
    send_batches_blocking(tx);
    if (!consumer.join_blocking().ok()) std::abort();
    return static_cast<double>(kItems) / std::chrono::duration<double>(Clock::now() - t0).count();
}

double coro_coro_throughput() {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = rt::Channel<Item>::bounded(kCapacity);
    const auto t0 = Clock::now();
    auto consumer = runtime.spawn(consume(std::move(rx)));
    auto producer = runtime.spawn(send_batches(std::move(tx)));
    if (!consumer.join_blocking().ok() || !producer.join_blocking().ok()) std::abort();
    return static_cast<double>(kItems) / std::chrono::duration<double>(Clock::now() - t0).count();
}

Latency best(Latency a, Latency b) { return {std::min(a.p50, b.p50), std::min(a.p99, b.p99)}; }

}  // namespace

int main() {
    Latency floor{1e300, 1e300}, thread_coro{1e300, 1e300}, coro_coro{1e300, 1e300};
    double floor_rate = 0, thread_coro_rate = 0, coro_coro_rate = 0;
    for (int r = 0; r < kRounds; ++r) {
        floor = best(floor, floor_latency());
        thread_coro = best(thread_coro, thread_coro_latency());
        coro_coro = best(coro_coro, coro_coro_latency());
        floor_rate = std::max(floor_rate, floor_throughput());
        thread_coro_rate = std::max(thread_coro_rate, thread_coro_throughput());
        coro_coro_rate = std::max(coro_coro_rate, coro_coro_throughput());
    }
    std::printf("metric handoff_floor_rtt_p50_us %.2f\n", floor.p50);
    std::printf("metric handoff_floor_rtt_p99_us %.2f\n", floor.p99);
    std::printf("metric channel_thread_coro_rtt_p50_us %.2f\n", thread_coro.p50);
    std::printf("metric channel_thread_coro_rtt_p99_us %.2f\n", thread_coro.p99);
    std::printf("metric channel_coro_coro_rtt_p50_us %.2f\n", coro_coro.p50);
    std::printf("metric channel_coro_coro_rtt_p99_us %.2f\n", coro_coro.p99);
    std::printf("metric handoff_floor_items_per_sec %.0f\n", floor_rate);
    std::printf("metric channel_thread_coro_items_per_sec %.0f\n", thread_coro_rate);
    std::printf("metric channel_coro_coro_items_per_sec %.0f\n", coro_coro_rate);
    std::printf("ratio channel_handoff_latency_vs_floor %.3f\n", std::max(thread_coro.p50, coro_coro.p50) / floor.p50);
    std::printf("ratio channel_throughput_vs_floor %.3f\n", std::min(thread_coro_rate, coro_coro_rate) / floor_rate);
    return 0;
}
