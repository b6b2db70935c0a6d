/*
 * Splits the text of one WebSocket message into parts and turns them into a tracking id and typed
 * messages. Each part from for_each_ws_part is skipped if empty or all digits. The first
 * 36-character part of hex digits and hyphens becomes the id. A part starting with a brace or
 * bracket tries detail::fast_ws_message first. Any part that path does not return goes through
 * WsEnvelope::from_json_text and parse_ws_message. Text over kMaxPushMessageBytes is reported on
 * standard error and gives an empty result.
 */
#include "core/src/dxtrade/ws/frames.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "core/src/dxtrade/timings.hpp"
#include "core/src/dxtrade/ws/push_text.hpp"
#include "core/src/dxtrade/ws/ws_log.hpp"

namespace varnel::core::dxtrade::ws {

namespace {

// Returns true for an empty view, but the caller checks for empty parts before calling it.
bool all_digits(std::string_view s) noexcept {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Only the length and the character set are checked, not where the hyphens fall.
bool is_tracking_id(std::string_view s) noexcept {
    if (s.size() != 36) return false;
    for (char c : s) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

}  // namespace

WsFrames parse_ws_frames(std::string_view text) {
    WsFrames out;
    parse_ws_frames(text, out);
    return out;
}

void parse_ws_frames(std::string_view text, WsFrames& out) {
    // Both fields are cleared before the size check, so a reused WsFrames never keeps the previous
    // text's id or messages, even when this text is dropped.
    out.tracking_id.reset();
    out.messages.clear();
    if (text.size() > kMaxPushMessageBytes) {
        std::string line = "[ws] Push message of " + std::to_string(text.size()) + " bytes dropped (limit " +
                           std::to_string(kMaxPushMessageBytes) + ")\n";
        // This goes straight to standard error, not the debug log, so a dropped message shows even
        // with debug logging off.
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    for_each_ws_part(text, [&out](std::string_view part) {
        if (part.empty() || all_digits(part)) return;
        // Once an id is held, a later part of the same shape reaches JSON parsing instead. There
        // it fails and is logged as non-JSON.
        if (!out.tracking_id && is_tracking_id(part)) {
            out.tracking_id.emplace(part);
            return;
        }
        // JSON envelopes try the fast way first; anything it leaves goes the strict way.
        if (auto fast = (part.front() == '{' || part.front() == '[') ? detail::fast_ws_message(part) : std::nullopt) {
            out.messages.push_back(std::move(*fast));
            return;
        }
        auto env = WsEnvelope::from_json_text(part);
        if (!env) {
            // The first character only chooses the debug wording. Either way, the part is dropped
            // and the loop goes on to the next part.
            if (part.front() == '{')
                VARNEL_WS_DEBUG("[ws] Failed to parse envelope: {} | raw: {}", env.error().to_string(),
                                cut_chars(part, 300));
            else
                VARNEL_WS_DEBUG("[ws] Non-JSON frame part ({} chars): {}", count_chars(part), cut_chars(part, 200));
            return;
        }
        VARNEL_WS_DEBUG("[ws] Got message type={} accountId={}", env.value().type, env.value().accountId.dump());
        out.messages.push_back(parse_ws_message(std::move(env).value()));
    });
}

}  // namespace varnel::core::dxtrade::ws
