/*
 * Builds the script each application page receives and checks every message that script posts
 * back. bridge_script splices the invoke key, as a JSON string literal, into a fixed template
 * whose invoke and operation calls post JSON messages carrying that key. check_message checks the
 * page URI against kOrigin, then the size, nesting depth, repeated top-level members and key, and
 * returns a BridgeRequest whose args_json is the page's own raw text. scan_message supplies the
 * depth and the raw members in one non-recursive pass, which runs before the recursive JSON parse.
 * Helpers for page paths, window coordinate clamping, crash-reload counting and event-name checks
 * serve the window code.
 */
#include "shell/src/bridge.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "shell/src/z85.hpp"

namespace varnel::shell {
namespace {

// Stays small and dependency-free: it runs before the page's own script in every window. Answers
// come back as "o" + JSON value or "e" + error text, so an error is always a plain string.
constexpr std::string_view kBridgeTemplate = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__VARNEL__')) return;
  const KEY = @KEY@;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.varnel;
  const post = (message) => {
    if (!channel) return Promise.reject('the shell bridge is not available');
    return Promise.resolve(channel.postMessage(JSON.stringify(message))).then((reply) => {
      if (typeof reply !== 'string' || reply.length === 0) throw 'invalid answer from the shell';
      if (reply[0] === 'e') throw reply.slice(1);
      try { return JSON.parse(reply.slice(1)); } catch (e) { throw 'invalid answer from the shell'; }
    }, (error) => { throw (typeof error === 'string' ? error : String(error && error.message || error)); });
  };
  const invoke = (cmd, args) =>
    post({ kind: 'invoke', key: KEY, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
  const operation = (name, args) =>
    post({ kind: 'op', key: KEY, op: String(name), args: args === undefined || args === null ? {} : args });
  const listeners = new Map();
  let nextId = 1;
  const drop = (event, id) => {
    const set = listeners.get(event);
    if (!set || !set.delete(id)) return false;
    if (set.size === 0) listeners.delete(event);
    return true;
  };
  const listen = (event, handler) => {
    event = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const id = nextId++;
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    set.set(id, handler);
    const unlisten = () => {
      if (drop(event, id)) operation('event:unlisten', { event }).catch(() => {});
    };
    return operation('event:listen', { event }).then(() => unlisten, (error) => {
      drop(event, id);
      throw error;
    });
  };
  const emit = (event, payloadJson) => {
    const set = listeners.get(event);
    if (!set) return;
    let payload;
    try { payload = JSON.parse(payloadJson); } catch (e) { console.error('bad event payload for', event); return; }
    for (const handler of Array.from(set.values())) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  const currentWindow = Object.freeze({
    setTitle: (title) => operation('window:set_title', { title: String(title) }),
    innerSize: () => operation('window:inner_size'),
    outerPosition: () => operation('window:outer_position'),
    setSize: (size) => operation('window:set_size', { width: size.width, height: size.height }),
    setPosition: (position) => operation('window:set_position', { x: position.x, y: position.y }),
    setAlwaysOnTop: (onTop) => operation('window:set_always_on_top', { alwaysOnTop: !!onTop }),
    onResized: (handler) => listen('window:resized', handler),
    onMoved: (handler) => listen('window:moved', handler),
  });
  Object.defineProperty(window, '__VARNEL__', {
    value: Object.freeze({ invoke, listen, operation, window: currentWindow, __emit: emit }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

// Evaluated as a function body with `event` and `payload` bound as arguments. It returns null
// whether or not the global exists, so a page that loaded without the bridge drops the event
// without an error.
constexpr std::string_view kEmitBody =
    "const bridge = window.__VARNEL__; if (bridge) bridge.__emit(event, payload); return null;";

// The only characters a page path may hold are letters and digits as std::isalnum judges them,
// '/', '-', '_' and '.'. The unsigned char cast keeps std::isalnum defined for bytes of UTF-8
// text.
bool is_path_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' || c == '.';
}

// The relative path of an application page, before its query or fragment.
Result<std::string, ShellError> page_path_part(std::string_view page) {
    // The path ends at the first '?' or '#'; with neither, npos makes substr keep the whole text.
    // For example, "index.html?view=detached" splits into the path "index.html" and the rest
    // "?view=detached".
    const auto cut = page.find_first_of("?#");
    const auto path = page.substr(0, cut);
    const auto refuse = [&] { return Err{ShellError("`") + std::string(page) + "` is not an application page"}; };
    // Refuses an empty path, an absolute one, any "..", including inside a name such as "a..b",
    // and any empty segment, so the result stays a plain relative path below the served root.
    if (path.empty() || path.front() == '/' || path.find("..") != std::string_view::npos ||
        path.find("//") != std::string_view::npos)
        return refuse();
    for (char c : path)
        if (!is_path_char(c)) return refuse();
    // The query or fragment may hold other bytes, but not control characters, space, backslash,
    // double quote or angle brackets, because app_page_url appends the whole page text to the URL
    // unchanged.
    for (char c : page.substr(path.size()))
        if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == '"' || c == '<' || c == '>') return refuse();
    // Returned without a leading slash; app_page_path adds one.
    return std::string(path);
}

// The four whitespace characters JSON allows between tokens.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One walk over the message text, without recursion: the deepest nesting, and the raw text of each
// member of the top-level object (key as written, with its quotes, and value).
struct MessageShape {
    // The greatest count of open braces and brackets seen outside strings; a flat object gives 1.
    std::size_t depth = 0;
    // Views into the scanned text, valid only while that text lives. Members are in source order,
    // one entry per top-level member, repeats included.
    std::vector<std::pair<std::string_view, std::string_view>> members;
};

// Tracks string state with an escape flag, so braces, colons and commas inside strings are
// ignored. At depth 1, a quote with no value open starts a key, the first colon after it starts
// the value, and a comma or the closing brace ends the member, with trailing whitespace trimmed.
// For example, {"key":"k", "args":{"a":[1]}} gives depth 3 and the members ("\"key\"", "\"k\"")
// and ("\"args\"", "{\"a\":[1]}"). Malformed text still yields a shape; the later parse decides
// validity.
MessageShape scan_message(std::string_view text) {
    MessageShape shape;
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    std::size_t key_begin = 0, value_begin = std::string_view::npos;
    std::string_view key;
    auto end_member = [&](std::size_t end) {
        // With no value open, as for "{}", nothing is recorded.
        if (value_begin == std::string_view::npos) return;
        while (end > value_begin && is_json_space(text[end - 1])) --end;
        shape.members.emplace_back(key, text.substr(value_begin, end - value_begin));
        // The reset lets the next quoted string at depth 1 be read as a key again.
        value_begin = std::string_view::npos;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') {
                in_string = false;
                // A closing quote at depth 1 with no value open completes a key; the view spans
                // both quotes.
                if (depth == 1 && value_begin == std::string_view::npos) key = text.substr(key_begin, i + 1 - key_begin);
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                if (depth == 1 && value_begin == std::string_view::npos) key_begin = i;
                break;
            case '{':
            case '[':
                // Arrays count toward the depth as well as objects.
                if (++depth > shape.depth) shape.depth = depth;
                break;
            case '}':
            case ']':
                // A closer at depth 1 ends the last member of the top-level object.
                if (depth == 1) end_member(i);
                // The guard stops a stray closer from wrapping the unsigned counter below zero.
                if (depth > 0) --depth;
                break;
            case ':':
                // Only the first colon after a key opens the value. Colons inside strings are
                // skipped, and colons inside nested values are at a greater depth.
                if (depth == 1 && value_begin == std::string_view::npos) {
                    value_begin = i + 1;
                    while (value_begin < text.size() && is_json_space(text[value_begin])) ++value_begin;
                }
                break;
            case ',':
                if (depth == 1) end_member(i);
                break;
            default: break;
        }
    }
    return shape;
}

}  // namespace

// The key is inserted as a JSON string literal, which is also a JavaScript string literal, so
// quotes or backslashes in the key are escaped rather than read as script. The count 5 is the
// length of the "@KEY@" marker.
std::string bridge_script(std::string_view invoke_key) {
    std::string script(kBridgeTemplate);
    const auto pos = script.find("@KEY@");
    script.replace(pos, 5, nlohmann::json(std::string(invoke_key)).dump());
    return script;
}

std::string_view emit_function_body() { return kEmitBody; }

// Requires '/' right after kOrigin. This refuses a longer host, such as kOrigin followed by
// ".example", a port, and kOrigin alone with no path.
bool is_app_uri(std::string_view uri) {
    return uri.starts_with(kOrigin) && uri.size() > kOrigin.size() && uri[kOrigin.size()] == '/';
}

// Same check as app_page_url, but it returns the served path: "index.html?view=detached" becomes
// "/index.html".
Result<std::string, ShellError> app_page_path(std::string_view page) {
    auto path = page_path_part(page);
    if (!path) return Err{std::move(path).error()};
    return "/" + *path;
}

// Checks only the path part but appends the whole page text, query and fragment included:
// "index.html?view=detached" becomes kOrigin + "/index.html?view=detached".
Result<std::string, ShellError> app_page_url(std::string_view page) {
    auto path = page_path_part(page);
    if (!path) return Err{std::move(path).error()};
    return std::string(kOrigin) + "/" + std::string(page);
}

// The checks run in this order: origin, byte size, nesting depth, parse, repeated members, key,
// kind, then name. The non-recursive checks come before the recursive parse. Each failure returns
// the text that rejects the page's promise.
Result<BridgeRequest, std::string> check_message(std::string_view message, std::string_view invoke_key,
                                                 std::string_view page_uri) {
    if (!is_app_uri(page_uri)) return Err{std::string("invoke refused: the page is not an application page")};
    if (message.size() > kMaxMessageBytes)
        return Err{"invoke refused: the message is larger than " + std::to_string(kMaxMessageBytes) + " bytes"};
    // The arguments sit one level below the message itself.
    const MessageShape shape = scan_message(message);
    // With kMaxArgsNesting at 127, a shape depth of 128 passes and 129 is refused.
    if (shape.depth > kMaxArgsNesting + 1)
        return Err{"invoke refused: the arguments nest deeper than " + std::to_string(kMaxArgsNesting) + " levels"};
    // The parse does not throw; a syntax error yields a discarded value instead.
    auto parsed = nlohmann::ordered_json::parse(message, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return Err{std::string("invoke refused: malformed message")};
    // A repeated member of the message itself leaves it unclear which one counts.
    if (shape.members.size() != parsed.size()) return Err{std::string("invoke refused: malformed message")};
    const auto key = parsed.find("key");
    // The key must be present, must be a string and must match this shell's invoke key under
    // keys_equal.
    if (key == parsed.end() || !key->is_string() || !keys_equal(invoke_key, key->get_ref<const std::string&>()))
        return Err{std::string("invoke refused: invalid invoke key")};
    const auto kind = parsed.find("kind");
    if (kind == parsed.end() || !kind->is_string()) return Err{std::string("invoke refused: malformed message")};

    BridgeRequest req;
    const char* name_key = nullptr;
    // kind decides which member names the target: "cmd" for an invoke and "op" for a shell
    // operation. Any other kind is refused.
    if (*kind == "invoke") {
        req.kind = BridgeRequest::Kind::Invoke;
        name_key = "cmd";
    } else if (*kind == "op") {
        req.kind = BridgeRequest::Kind::Operation;
        name_key = "op";
    } else {
        return Err{std::string("invoke refused: malformed message")};
    }
    const auto name = parsed.find(name_key);
    if (name == parsed.end() || !name->is_string()) return Err{std::string("invoke refused: malformed message")};
    req.name = name->get<std::string>();
    const auto args = parsed.find("args");
    // A missing or null args becomes an empty object, matching what the page script sends for
    // undefined or null.
    if (args == parsed.end() || args->is_null()) {
        req.args_json = "{}";
    } else if (args->is_object()) {
        // The page's own text, so that the dispatcher's strict reader sees a repeated key.
        for (const auto& [raw_key, raw_value] : shape.members) {
            // Each raw key is decoded as JSON, so an escaped spelling of "args" still matches.
            // Repeats were refused above, so the text taken belongs to the member that find
            // located.
            auto k = nlohmann::json::parse(raw_key, nullptr, false);
            if (k.is_string() && k.get_ref<const std::string&>() == "args") req.args_json = std::string(raw_value);
        }
    } else {
        // Arrays, strings, numbers and booleans are refused, and the error names the command.
        return Err{"invalid args for command " + req.name + ": the arguments must be an object"};
    }
    return req;
}

// The negated comparison sends NaN, as well as anything below 1, to 1. Larger values are capped at
// 32767, and lround rounds halves away from zero: 799.5 gives 800 and 1e9 gives 32767.
int window_extent(double v) {
    if (!(v >= 1.0)) return 1;
    return static_cast<int>(std::lround(std::min(v, 32767.0)));
}

// Same pattern with a lower bound of -32767: -40000 and NaN give -32767, 10.4 gives 10, and
// +infinity gives 32767.
int window_coordinate(double v) {
    if (!(v >= -32767.0)) return -32767;
    return static_cast<int>(std::lround(std::min(v, 32767.0)));
}

// Drops the recorded times that are at least window_ old. It then allows a reload only while fewer
// than limit_ remain, and records this one. With the defaults, crashes at 0s, 10s and 20s pass and
// one at 30s is refused. One at 61s passes, because 0s has expired and the refused 30s was never
// recorded.
bool ReloadLimiter::allow(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= window_) recent_.pop_front();
    if (recent_.size() >= limit_) return false;
    recent_.push_back(now);
    return true;
}

// Static HTML with no script, loaded in place of the page by the terminated-process handler.
std::string_view crash_page_html() {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>varnel2</title></head>"
           "<body style=\"font-family:sans-serif;padding:2em\"><h1>The window stopped working</h1>"
           "<p>Its page ended unexpectedly several times within a minute and was not loaded again. "
           "Close the window and open it again, or restart varnel2.</p></body></html>";
}

// Walks the name code point by code point with ICU's U8_NEXT, which takes an int32_t length. The
// round-trip check refuses names too long for that type.
bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const auto length = static_cast<int32_t>(name.size());
    if (static_cast<std::size_t>(length) != name.size()) return false;
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;  // ill-formed UTF-8
        if (c == '-' || c == '/' || c == ':' || c == '_') continue;
        // Letters and digits of any script: the Alphabetic property or a numeric category.
        const auto category = U_GET_GC_MASK(c);
        // A code point passes if it has the Alphabetic property or is in the decimal, letter or
        // other number category. Anything else, such as a space, '.' or a symbol, fails the whole
        // name.
        if (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && (category & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) == 0)
            return false;
    }
    return true;
}

}  // namespace varnel::shell
