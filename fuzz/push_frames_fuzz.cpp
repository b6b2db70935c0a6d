// libFuzzer target: any text a push connection may deliver goes through framing, envelope reading,
// body decoding and event conversion without a crash, a leak or undefined behaviour, and the
// framing keeps its promises (parts lie inside the text, in order, without overlap).
// Built and run by scripts/fuzz, not by the test build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/src/debug_log.hpp"
#include "core/src/dxtrade/ws/events.hpp"
#include "core/src/dxtrade/ws/frames.hpp"
#include "core/src/dxtrade/ws/push_text.hpp"

namespace ws = varnel::core::dxtrade::ws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const char* last_end = text.data();
    for (std::string_view part : ws::split_ws_parts(text)) {
        if (part.data() < last_end || part.data() + part.size() > text.data() + text.size()) std::abort();
        last_end = part.data() + part.size();
        // The log-line helpers on every part.
        if (ws::cut_chars(part, 200).size() > part.size() || ws::count_chars(part) > part.size()) std::abort();
        // What the debug log would write of a part that is no envelope (line and column included).
        if (auto env = ws::WsEnvelope::from_json_text(part); !env) (void)env.error().to_string();
    }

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
    return 0;
}
