#pragma once
// The command bridge between a page and the shell: the script every page gets at document start,
// and the checks on every message a page posts (origin, invoke key, shape).
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "shell/src/api.hpp"

namespace varnel::shell {

// Our own scheme and the one host under it; every application page lives there.
inline constexpr std::string_view kScheme = "varnel";
inline constexpr std::string_view kOrigin = "varnel://localhost";
// Name of the WebKit script-message channel the bridge posts through.
inline constexpr std::string_view kMessageChannel = "varnel";
// The page's global object.
inline constexpr std::string_view kGlobalName = "__VARNEL__";

// The injected script: defines the global object with invoke, listen, the window operations and the
// event entry the shell calls; carries the invoke key.
std::string bridge_script(std::string_view invoke_key);

// The body the shell evaluates in a page to deliver one event; its arguments are `event` and
// `payload` (the JSON text), passed as values, never spliced into code.
std::string_view emit_function_body();

// True when the URI is a page served by our own scheme.
bool is_app_uri(std::string_view uri);

// Resolves an application page ("index.html?view=detached") to its URL; refuses anything that is not
// a plain relative path with an optional query (no scheme, no host, no "..").
Result<std::string, ShellError> app_page_url(std::string_view page);
// The served path of such a page ("/index.html").
Result<std::string, ShellError> app_page_path(std::string_view page);

// The largest message a page may post, and the deepest nesting of arrays and objects in its arguments
// (the core parser's own limit): both are refused before anything recursive reads the message.
inline constexpr std::size_t kMaxMessageBytes = 1u << 20;
inline constexpr std::size_t kMaxArgsNesting = 127;

struct BridgeRequest {
    enum class Kind { Invoke, Operation } kind = Kind::Invoke;
    std::string name;       // command or operation name
    std::string args_json;  // the argument object as the page sent it (a repeated key stays for the reader)
};

// Checks one posted message: the page must be ours and the message must carry the key. Errors are
// the texts the page's promise is rejected with.
Result<BridgeRequest, std::string> check_message(std::string_view message, std::string_view invoke_key,
                                                 std::string_view page_uri);

// A window size or position from a page, clamped to what the toolkit's int coordinates hold before
// the cast: sizes to 1..32767, positions to -32767..32767 (a screen left of or above the primary one
// has negative coordinates). Not-a-number gives the lower bound.
int window_extent(double v);
int window_coordinate(double v);

// Counts the page reloads after web-process crashes of one window: at most `limit` within `window`;
// past that the window shows an error page instead of reloading for ever.
class ReloadLimiter {
public:
    using Clock = std::chrono::steady_clock;
    explicit ReloadLimiter(std::size_t limit = 3, Clock::duration window = std::chrono::minutes(1))
        : limit_(limit), window_(window) {}
    // Records a crash at `now`; true when the page may be reloaded once more.
    bool allow(Clock::time_point now);

private:
    std::size_t limit_;
    Clock::duration window_;
    std::deque<Clock::time_point> recent_;
};

// The page a window shows once its page kept crashing.
std::string_view crash_page_html();

// Event names: letters and digits of any script and "-", "/", ":", "_", non-empty, well-formed UTF-8.
bool is_valid_event_name(std::string_view name);

}  // namespace varnel::shell
