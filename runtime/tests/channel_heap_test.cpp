// A channel's memory under bursts: a flow that keeps coming back to the same size reuses its rings
// (nothing is allocated once they have grown), and a burst's memory is given back once the flow has
// calmed down.
#include <gtest/gtest.h>

#include "runtime/src/channel.hpp"
#include "testing/src/counting_new.hpp"

namespace heap = varnel::testing::heap;
using varnel::runtime::Channel;
using varnel::runtime::RecvError;

namespace {

struct Flow {
    std::pair<Channel<int>::Sender, Channel<int>::Receiver> ends = Channel<int>::unbounded();
    int sent = 0;
    int received = 0;
    bool in_order = true;

    // Sends n items, then receives until the channel is empty, as a receiver that keeps up does.
    void burst(int n) {
        for (int i = 0; i < n; ++i) in_order = ends.first.try_send(sent++).ok() && in_order;
        for (;;) {
            auto r = ends.second.try_recv();
            if (!r.ok()) {
                in_order = in_order && r.error() == RecvError::Empty;
                return;
            }
            in_order = in_order && r.value() == received++;
        }
    }
};

}  // namespace

TEST(ChannelHeap, BurstsOfOneSizeAllocateNothingOnceTheRingsHaveGrown) {
    ASSERT_TRUE(heap::counting());
    Flow f;
    for (int k = 0; k < 3; ++k) f.burst(5000);
    const std::size_t allocations = heap::allocations_during([&] {
        for (int k = 0; k < 40; ++k) f.burst(5000);
    });
    EXPECT_EQ(allocations, 0u) << "a ring shrank and grew again";
    EXPECT_TRUE(f.in_order);
    EXPECT_EQ(f.received, f.sent);
}

TEST(ChannelHeap, ABurstsMemoryIsGivenBackOnceTheFlowIsSmall) {
    Flow f;
    const std::size_t base = heap::in_use();
    f.burst(200'000);
    EXPECT_GT(heap::in_use(), base + 200'000 * sizeof(int));  // the burst's ring is kept for now
    for (int k = 0; k < 40; ++k) f.burst(10);
    EXPECT_LT(heap::in_use(), base + (64u << 10)) << "the burst's ring was kept";
    EXPECT_TRUE(f.in_order);
    EXPECT_EQ(f.received, f.sent);
}
