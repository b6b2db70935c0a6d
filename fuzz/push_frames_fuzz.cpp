// Fuzz target: any text a push connection may deliver goes through framing, envelope reading, body
// decoding and event conversion without a crash, a leak, undefined behaviour or a heap that grows past
// eight times the text, and the framing keeps its promises (parts lie inside the text, in order,
// without overlap). Seeds: fuzz/corpus/push_frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/debug_log.hpp"
#include "core/src/dxtrade/ws/events.hpp"
#include "core/src/dxtrade/ws/frames.hpp"
#include "core/src/dxtrade/ws/push_text.hpp"
#include "core/src/json/sj_value.hpp"
#include "fuzz/heap_bound.hpp"

namespace ws = varnel::core::dxtrade::ws;

namespace {

void run(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Part by part, as the frame parser walks them: a list of the parts would be the harness's own
    // memory (16 bytes a part), not the product's, and would count against the heap bound.
    const char* last_end = text.data();
    ws::for_each_ws_part(text, [&](std::string_view part) {
        if (part.data() < last_end || part.data() + part.size() > text.data() + text.size()) std::abort();
        last_end = part.data() + part.size();
        // The log-line helpers on every part.
        if (ws::cut_chars(part, 200).size() > part.size() || ws::count_chars(part) > part.size()) std::abort();
        // What the debug log would write of a part that is no envelope (line and column included).
        if (auto env = ws::WsEnvelope::from_json_text(part); !env) (void)env.error().to_string();
    });

    ws::WsFrames frames = ws::parse_ws_frames(text);
    if (frames.tracking_id && frames.tracking_id->size() != 36) std::abort();
    std::vector<varnel::core::BrokerEvent> events;
    for (ws::DxWsMessage& m : frames.messages) {
        // What the debug log would write of an unhandled body.
        if (auto* u = m.get_if<ws::DxWsMessage::Unhandled>()) (void)ws::cut_chars(u->body.dump(), 200);
        if (auto* r = m.get_if<ws::DxWsMessage::DefaultRoutes>()) (void)ws::default_routes_debug_text(r->routes);
        ws::append_ws_message_events(std::move(m), events);
    }
    for (const auto& e : events)
        if (e.is<varnel::core::BrokerEvent::Heartbeat>()) std::abort();
}

}  // namespace

// The thread's JSON parser keeps its buffers between messages, sized for the longest text it has met
// (about 14 bytes per byte, kept up to 1 MiB of text): a cost of the connection, not of one message.
// They are grown here once, for the longest input a run gives (scripts/fuzz: -max_len=65536).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string longest(65536, ' ');
    longest.front() = '[';
    longest.back() = ']';
    (void)varnel::core::json::with_sj_document(longest, [](const varnel::core::json::SjValue&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    varnel::fuzz::within_heap_bound(size, 16 * 1024, [&] { run(data, size); });
    return 0;
}
