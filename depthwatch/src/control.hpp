#pragma once
// The JSON control messages a depth client sends the service, and the service texts it recognises.
// Texts inside (symbol, API key) are escaped by the JSON writer; bytes that are not UTF-8 are replaced
// rather than thrown over.
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::depthwatch {

enum class ControlKind { Auth, Subscribe, SubscribeL1, SubscribeLuld, SetDepth, Pong };
enum class ControlTransport {
    WebSocket,  // one text frame; members in ascending byte order of their names
    Quic,       // one control-stream line ending in one line feed; members in the fixed order
};

struct ControlValues {
    std::string_view symbol;
    std::int32_t depth = 0;
    std::string_view api_key;
};

// The message text (with its line feed on QUIC).
std::string control_message(ControlKind kind, ControlTransport transport, const ControlValues& values);

// Authentication reply: accepted when the line holds "ok" in double quotes anywhere, unless the line
// is a JSON object whose member "ok" is false or null.
bool auth_reply_accepted(std::string_view line);
// A tunnel service reply, by the same rule with "connected".
bool service_reply_accepted(std::string_view line);

enum class ServiceText {
    NotJson,  // ignored without a line
    Ping,     // a JSON object whose member "type" is the string "Ping"
    Status,   // ... "Status"
    Unknown,  // any other JSON value
};

// Nesting deeper than this is not parsed (and counts as not JSON).
inline constexpr int kServiceTextMaxDepth = 64;

ServiceText classify_service_text(std::string_view text);

}  // namespace varnel::depthwatch
