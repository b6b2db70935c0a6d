#pragma once
// The blocking HTTP/1.1 agent through which every DXtrade REST request of a session goes (libcurl).
//
// - TLS certificates and host names are always verified. Plain http:// is accepted only for loopback
//   hosts; any other plain URL fails before anything is sent.
// - A request follows no redirect unless it asks to (only the login does): a 3xx reply is a status
//   failure naming its Location. Followed redirects are handled here, not by libcurl, so that the
//   Cookie header, the CSRF token, the tracking id and a request body never reach another origin.
// - A header value holding a control character (CR and LF included; tab allowed) is refused before
//   anything is sent, so a value taken from a reply can never add a header of its own.
// - Connections are pooled (a stack of easy handles, each keeping its connections alive) and the agent
//   may be used from any number of threads at once.
// - Reply bodies are decoded (gzip and the other encodings libcurl knows) and capped in size.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/src/result.hpp"
#include "core/src/error.hpp"

namespace varnel::core::dxtrade {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TransportOptions {
    // From the start of a request to the end of its reply body, redirects included.
    std::chrono::milliseconds request_timeout{30'000};
    std::chrono::milliseconds connect_timeout{30'000};
    int max_redirects = 5;
    // A reply body above this size fails the request instead of filling memory. The platform's largest
    // replies (order history, instrument lists) stay far below it.
    std::size_t max_body_bytes = 8u << 20;
    // PEM certificates trusted in place of the system's store. Only tests fill this (for their own
    // test certificate authority); nothing in the configuration reaches it.
    std::string trusted_ca_pem;
};

struct HttpRequest {
    std::string_view method;  // "GET", "POST", "PUT", "DELETE"
    std::string url;
    const HeaderList* headers = nullptr;  // sent in this order after Host and User-Agent
    std::optional<std::string_view> body;  // none: no body at all
    // Only the login follows redirects; every other call fails on a 3xx.
    bool follow_redirects = false;
};

struct HttpResponse {
    long status = 0;
    std::string url;        // the URL of the final response
    std::string first_url;  // the URL first asked for
    HeaderList headers;     // the final response's headers, in the order received
    // Set-Cookie values of redirect responses from the request's own origin, in the order received.
    std::vector<std::string> redirect_set_cookies;
    std::string body;

    bool redirected() const { return url != first_url; }
    // Every Set-Cookie value that belongs to the session: same-origin redirects first, then the final
    // reply when it came from the request's own origin.
    std::vector<std::string> set_cookie_values() const;
    // Whether the final reply came from the origin first asked for.
    bool same_origin_reply() const;
    // The first value of a header (case-insensitive), or none.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpFailure {
    enum class Kind {
        Status,     // a reply with status 400 or above, or a redirect not followed; `response` holds it
        Transport,  // no usable reply: connection, TLS, time-out, refused URL, bad encoding, ...
    };
    Kind kind = Kind::Transport;
    // True when the reply head had arrived and reading its body timed out.
    bool body_timed_out = false;
    // True when a request body had been handed over completely before the failure: the server may
    // have acted on it.
    bool request_sent = false;
    HttpResponse response;
    // The client's own description: "{url}: status code {n}[ (redirected from {first})]" for a status
    // failure, "{url}: {kind}[: {detail}]" otherwise.
    std::string description;

    // CoreError::Http: "HTTP {} from {}: {}" for a status failure (body cut to a few kilobytes),
    // the description otherwise.
    CoreError to_core_error() const;
};

using HttpResult = Result<HttpResponse, HttpFailure>;

class HttpAgent {
public:
    static constexpr std::string_view kUserAgent =
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";

    explicit HttpAgent(TransportOptions options = {});
    ~HttpAgent();
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    HttpResult send(const HttpRequest& request) const;

    const TransportOptions& options() const { return options_; }

    struct Impl;

private:
    TransportOptions options_;
    std::unique_ptr<Impl> impl_;
};

// --- URL helpers -------------------------------------------------------------------------------

// Percent-encodes a query component: unreserved characters (A-Z a-z 0-9 - . _ ~) stay, every other
// byte becomes %XX.
std::string encode_query_component(std::string_view s);

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, without IPv6 brackets
    int port = 0;        // the explicit or default port
};
// Parses an absolute http(s) URL; none when it is not one.
std::optional<UrlParts> parse_url(std::string_view url);

bool is_loopback_host(std::string_view host);
// Null when the URL may be used: https, or http to a loopback host. Otherwise the reason.
std::optional<std::string> check_url_allowed(std::string_view url);
bool same_origin(const UrlParts& a, const UrlParts& b);
bool same_origin(std::string_view url_a, std::string_view url_b);

// Null when the value may go into a header; otherwise why not (it names the header, never the value).
std::optional<std::string> header_value_problem(std::string_view name, std::string_view value);

// Cuts a text for an error message or a log line to at most `max_bytes` bytes without splitting a
// UTF-8 character, marking the cut.
std::string cut_for_log(std::string_view s, std::size_t max_bytes = 4096);
// The first `n` characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n);

}  // namespace varnel::core::dxtrade
