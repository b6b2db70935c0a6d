// With the debug log off, decoding does no logging work: no body is dumped, no line is formatted.
// Counted through the allocator, which every dump and every formatted line must go through.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/src/debug_log.hpp"
#include "core/src/dxtrade/ws/events.hpp"
#include "core/src/dxtrade/ws/frames.hpp"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The fast parser allocates with the no-throw form: it must come from the same heap as the rest.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ws = varnel::core::dxtrade::ws;
namespace json = varnel::core::json;

namespace {

long allocations_of(const auto& fn) {
    const long before = g_allocations.load();
    fn();
    return g_allocations.load() - before;
}

TEST(DxPushLog, UnhandledCostsNothingWithDebugOff) {
    auto body = json::parse(R"({"a":[1,2,3],"b":"some text that is long enough to need the heap"})");
    ASSERT_TRUE(body.ok());
    std::vector<varnel::core::BrokerEvent> out;
    ws::DxWsMessage off = ws::DxWsMessage::Unhandled{"NOPE", body.value()};
    ws::DxWsMessage on = ws::DxWsMessage::Unhandled{"NOPE", body.value()};

    varnel::core::set_debug_log("", false);
    EXPECT_EQ(allocations_of([&] { ws::append_ws_message_events(std::move(off), out); }), 0);

    testing::internal::CaptureStderr();
    varnel::core::set_debug_log("", true);
    EXPECT_GT(allocations_of([&] { ws::append_ws_message_events(std::move(on), out); }), 0);
    varnel::core::set_debug_log("", false);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[ws] Unhandled message type=NOPE"), std::string::npos);
}

TEST(DxPushLog, RawBodyLinesCostNothingWithDebugOff) {
    // The same frames with the log on and off: the difference is the logging work alone.
    const std::string text = R"(abc|{"type":"ORDERS","accountId":"A","body":[{"orderId":1}]}|)"
                             R"({"type":"SHORT_LOCATE_STATUS","body":{"id":"X"}}|{"type":"POSITIONS","body":[]}|{})";
    varnel::core::set_debug_log("", false);
    (void)ws::parse_ws_frames(text);  // warm-up
    const long off = allocations_of([&] { (void)ws::parse_ws_frames(text); });
    testing::internal::CaptureStderr();
    varnel::core::set_debug_log("", true);
    const long on = allocations_of([&] { (void)ws::parse_ws_frames(text); });
    varnel::core::set_debug_log("", false);
    (void)testing::internal::GetCapturedStderr();
    // Each of the six logged lines costs at least its formatted text.
    EXPECT_GE(on - off, 6);
}

}  // namespace
