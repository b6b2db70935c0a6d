#pragma once
// The single entry from raw push text into typed messages.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/dxtrade/ws/message.hpp"

namespace varnel::core::dxtrade::ws {

struct WsFrames {
    std::optional<std::string> tracking_id;  // exactly 36 characters when present
    std::vector<DxWsMessage> messages;        // one per envelope, in text order
};

// Turns the whole text of one WebSocket text message into the connector's tracking id (the first
// 36-character part of hexadecimal digits and hyphens) and one typed message per JSON envelope.
// Never fails: a part that cannot be used is logged (debug log) and dropped, and the parts before
// and after it are still read. Keeps no state between calls. Framing: see split_ws_parts.
// A text above kMaxPushMessageBytes (timings.hpp) yields nothing (standard error says so), whoever the caller.
WsFrames parse_ws_frames(std::string_view text);
// The same into `out`, emptied first; a reader that keeps one WsFrames reuses its list's storage.
void parse_ws_frames(std::string_view text, WsFrames& out);

}  // namespace varnel::core::dxtrade::ws
