// Heap per byte received by the TWS/Gateway client, for the inputs that cost it most: a frame of NUL
// bytes at the frame limit, a symbol-search answer with the most samples the limits allow, and the
// largest valid open order (by fields, and padded to the frame limit), each read from the fake TWS on
// loopback the way the program reads it. Prints
//   metric tws_heap_per_frame_byte    the highest heap high-water mark over frame size of those inputs
// Goal: at most 8.
#include "testing/src/counting_new.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

#include "testing/src/fake_tws/tws_heap.hpp"

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);  // accepts the usual flags; the figures below are measured directly
    double worst = 0;
    for (const auto& f : varnel::testing::measure_tws_heap_per_frame()) {
        std::printf("%-45s frame %8zu B  peak heap %9zu B  ratio %.2f%s%s\n", f.input.c_str(), f.frame_bytes,
                    f.peak_bytes, f.ratio(), f.failure.empty() ? "" : "  FAILED: ", f.failure.c_str());
        worst = std::max(worst, f.failure.empty() ? f.ratio() : 1e9);
    }
    std::printf("metric tws_heap_per_frame_byte %.2f\n", worst);
    return 0;
}
