// Memory per byte received stays bounded: a frame of NUL bytes at the frame limit, a symbol-search
// answer with the most samples the limits allow, and the largest valid open order cost at most eight
// times their size on the wire (the figures the heap benchmark prints). Counted through the allocator.
#include "testing/src/counting_new.hpp"

#include <gtest/gtest.h>

#include "testing/src/fake_tws/tws_heap.hpp"

TEST(TwsHeap, LargeAndHostileFramesCostAtMostEightTimesTheirBytes) {
    const auto figures = varnel::testing::measure_tws_heap_per_frame();
    ASSERT_EQ(figures.size(), 4u);
    for (const auto& f : figures) {
        SCOPED_TRACE(f.input);
        EXPECT_EQ(f.failure, "");
        EXPECT_LE(f.ratio(), 8.0) << f.peak_bytes << " heap bytes for a frame of " << f.frame_bytes;
    }
}
