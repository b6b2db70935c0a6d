#pragma once
// How much heap the TWS/Gateway client needs per byte of one large or hostile frame, the way the
// program meets each: a frame of nothing but NUL bytes at the frame limit, a matching-symbols answer
// with as many samples as the limits allow, and the largest valid open order (by fields, and padded
// to the frame limit) read from the order-update stream and decoded as the broker does. Each is sent
// by the fake TWS to a connected client on loopback; the figure is the heap high-water mark above
// what was in use just before, over the frame's size on the wire.
//
// The counts come from testing/src/counting_new.hpp, which the measuring program must include.
#include <cstddef>
#include <string>
#include <vector>

namespace varnel::testing {

struct TwsHeapFigure {
    std::string input;
    std::size_t frame_bytes = 0;  // length prefix included
    std::size_t peak_bytes = 0;   // above what was in use before the frame
    std::string failure;          // non-empty when the input did not go through as it should
    double ratio() const { return frame_bytes ? static_cast<double>(peak_bytes) / static_cast<double>(frame_bytes) : 0; }
};

// One figure per input; empty when this program does not count its heap.
std::vector<TwsHeapFigure> measure_tws_heap_per_frame();

// The inputs themselves, framed: for fuzzing and for tests of the decoders.
namespace tws_frames {
std::string nul_frame(std::size_t payload_bytes);
// A symbol-samples answer for `req_id` with the most samples the field limit allows, every field empty.
std::string most_symbol_samples(int req_id);
// A valid open order with as many combo legs as the field limit allows, its order reference padded so
// the payload reaches `payload_bytes` (0: no padding).
std::string largest_open_order(std::size_t payload_bytes);
}  // namespace tws_frames

}  // namespace varnel::testing
