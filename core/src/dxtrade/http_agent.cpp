/*
 * Implements the blocking REST agent on libcurl. send vets the URL and header values, then takes
 * an easy handle from a mutex-guarded LIFO pool whose handles all use one curl share object for
 * DNS and TLS session caches. It runs one transfer per redirect hop and sets every option again
 * after curl_easy_reset. Callbacks fill a per-hop Transfer record with the headers, a size-capped
 * body and a resend counter. Redirects are followed by hand, so session headers drop out once the
 * origin changes and a body never crosses origins. The URL helpers parse, compare and vet origins,
 * and cut text for logs on UTF-8 boundaries.
 */
#include "core/src/dxtrade/http_agent.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

namespace varnel::core::dxtrade {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps tolower defined for bytes above 0x7F.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // The length check comes first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Spaces and tabs are stripped at the front; CR and LF are also stripped at the back, which
// removes the line ending libcurl leaves on each header line.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

void global_init() {
    static std::once_flag once;
    // call_once makes the process-wide libcurl setup run a single time, even when agents are built
    // on several threads at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Headers that carry the session or its secrets: never sent past the request's own origin.
bool is_session_header(std::string_view name) {
    // Names compare case-insensitively, so "cookie" is dropped too; send skips these once any
    // redirect has left the first origin.
    return iequals(name, "Cookie") || iequals(name, "X-CSRF-Token") || iequals(name, "X-Atmosphere-tracking-id") ||
           iequals(name, "Authorization");
}

// Per-hop state reached by the three callbacks through their user pointer; send builds a fresh one
// for each hop, so nothing carries from one response to the next.
struct Transfer {
    HeaderList headers;
    std::string body;
    std::size_t max_body = 0;
    bool too_big = false;
    // Set at the blank line ending a head; tells a body time-out apart from one that came before
    // any complete head.
    bool head_done = false;
    // libcurl sends a request again on a fresh connection when a reused one died before any reply.
    // A POST (an order, a close, a locate) may already have reached the platform: never resend it.
    bool may_resend = true;
    int attempts = 0;
    bool resend_refused = false;
};

// libcurl calls this right before each send of the request. For a POST on a dead reused
// connection, attempts goes 1 then 2, and the second call aborts and marks resend_refused, which
// send turns into its own message.
int on_prereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    if (++t->attempts > 1 && !t->may_resend) {
        t->resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// Every path returns the full length, because any other value would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {  // a new response head (after a 1xx interim one)
        // Clearing here keeps only the headers of the last head received.
        t->headers.clear();
        t->head_done = false;
        return size * n;
    }
    auto l = trim(line);
    if (l.empty()) {
        t->head_done = true;
        return size * n;
    }
    auto colon = l.find(':');
    // A line without a colon is skipped rather than failing the transfer.
    if (colon == std::string_view::npos) return size * n;
    // Name and value are both trimmed, so "Set-Cookie:  a=b" stores ("Set-Cookie", "a=b");
    // repeated names are all kept, in order.
    t->headers.emplace_back(std::string(trim(l.substr(0, colon))), std::string(trim(l.substr(colon + 1))));
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    // With the 8 MiB default and 8 MiB already held, any further chunk trips the cap.
    if (t->body.size() + len > t->max_body) {
        t->too_big = true;
        return 0;  // aborts the transfer
    }
    t->body.append(data, len);
    return len;
}

}  // namespace

// --- URL helpers -------------------------------------------------------------------------------

std::string encode_query_component(std::string_view s) {
    // Works byte by byte with upper-case hex: a space becomes %20 and UTF-8 "é" becomes %C3%A9.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::optional<UrlParts> parse_url(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    UrlParts p;
    p.scheme = lower(url.substr(0, sep));
    if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
    auto rest = url.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    // User info is dropped by keeping what follows the last '@'.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    // A bracketed IPv6 literal such as "[::1]:8080" gives host "::1" and port "8080"; anything
    // after ']' other than ":port" rejects the URL.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    p.host = lower(host);
    if (port.empty()) {
        p.port = p.scheme == "https" ? 443 : 80;
    } else {
        int v = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        // The port must be all digits in 1..65535; "80x", "0" or "70000" reject the whole URL.
        if (ec != std::errc() || ptr != port.data() + port.size() || v <= 0 || v > 65535) return std::nullopt;
        p.port = v;
    }
    return p;
}

bool is_loopback_host(std::string_view host) {
    std::string h = lower(host);
    // The IPv6 spellings match as parse_url leaves them: without brackets and in lower case.
    if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
    // 127.0.0.0/8 in dotted-quad form only.
    if (!h.starts_with("127.")) return false;
    int parts = 0;
    std::string_view s = h;
    while (true) {
        auto dot = s.find('.');
        auto part = s.substr(0, dot);
        int v = -1;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (part.empty() || ec != std::errc() || ptr != part.data() + part.size() || v < 0 || v > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts == 4;
}

std::optional<std::string> check_url_allowed(std::string_view url) {
    auto p = parse_url(url);
    if (!p) return "not an absolute http(s) URL: " + cut_for_log(url, 300);
    if (p->scheme == "http" && !is_loopback_host(p->host))
        return "plain http:// is only allowed to loopback hosts (use https://): " + cut_for_log(url, 300);
    return std::nullopt;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool same_origin(std::string_view url_a, std::string_view url_b) {
    auto a = parse_url(url_a);
    auto b = parse_url(url_b);
    // A URL that does not parse is never the same origin as anything, itself included.
    return a && b && same_origin(*a, *b);
}

std::optional<std::string> header_value_problem(std::string_view name, std::string_view value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // Tab is the only control byte let through; CR, LF, NUL and DEL are refused, and bytes
        // from 0x80 up pass.
        if ((u < 0x20 && u != '\t') || u == 0x7f)
            return std::string(name) + " value holds a control character a header may not hold";
    }
    return std::nullopt;
}

std::string cut_for_log(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n)) + "...[" + std::to_string(s.size() - n) + " more bytes]";
}

std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Counts lead bytes only. For "aéb" with n=2, the lead bytes sit at 0, 1 and 3, and at i=3
        // the prefix "aé" is returned.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) return std::string(s.substr(0, i));
            ++count;
        }
    }
    return std::string(s);
}

std::vector<std::string> HttpResponse::set_cookie_values() const {
    std::vector<std::string> out = redirect_set_cookies;
    // send gathers redirect cookies only from hops on the first origin; the final reply's
    // Set-Cookie values join only when it also came from that origin.
    if (!same_origin_reply()) return out;
    for (const auto& [k, v] : headers)
        if (iequals(k, "Set-Cookie")) out.push_back(v);
    return out;
}

// A redirect that stays within the origin still counts as a same-origin reply.
bool HttpResponse::same_origin_reply() const { return !redirected() || same_origin(url, first_url); }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

CoreError HttpFailure::to_core_error() const {
    // The body is cut to the default 4096 bytes; transport failures carry only the description.
    if (kind == Kind::Status) return CoreError::from_http_status(response.status, response.url, cut_for_log(response.body));
    return CoreError::from_http_transport(description);
}

// --- the agent ---------------------------------------------------------------------------------

struct HttpAgent::Impl {
    // Null when curl_share_init failed; the destructor then skips its cleanup.
    CURLSH* share = nullptr;
    // One mutex per curl_lock_data kind, indexed directly by the value libcurl passes to the
    // callbacks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex pool_mutex;
    std::vector<CURL*> idle;  // LIFO: the most recently used handle keeps its connection warm

    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        // The access mode is ignored: every lock is exclusive.
        static_cast<Impl*>(user)->share_locks[data].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[data].unlock();
    }

    Impl() {
        share = curl_share_init();
        if (share) {
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
            // The user data is this, so the Impl must stay at one address; the agent holds it
            // behind a unique_ptr.
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }
    ~Impl() {
        for (CURL* h : idle) curl_easy_cleanup(h);
        if (share) curl_share_cleanup(share);
    }

    // Pops the most recent idle handle under the lock, or else creates one outside it; a null from
    // curl_easy_init is reported by send.
    CURL* acquire() {
        {
            std::lock_guard lk(pool_mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }
    void release(CURL* h) {
        std::lock_guard lk(pool_mutex);
        // Handles go back unconditionally, and the pool only shrinks when the Impl is destroyed.
        idle.push_back(h);
    }
};

HttpAgent::HttpAgent(TransportOptions options) : options_(std::move(options)) {
    // The process-wide setup runs before the share object and any handle are created.
    global_init();
    impl_ = std::make_unique<Impl>();
}

HttpAgent::~HttpAgent() = default;

namespace {

// Returns the handle to the pool on every return path of send.
struct HandleGuard {
    HttpAgent::Impl* impl;
    CURL* h;
    ~HandleGuard() {
        if (h) impl->release(h);
    }
};

}  // namespace

HttpResult HttpAgent::send(const HttpRequest& request) const {
    using clock = std::chrono::steady_clock;
    // One deadline covers every hop; each hop gets only the time that remains.
    const auto deadline = clock::now() + options_.request_timeout;

    // Filled step by step and moved out by whichever path fails; both URLs start as the one asked
    // for.
    HttpFailure fail;
    fail.response.first_url = request.url;
    fail.response.url = request.url;

    // Names the URL being tried at that moment, which after a redirect differs from the first.
    auto transport = [&](std::string url, std::string what) {
        fail.kind = HttpFailure::Kind::Transport;
        fail.response.url = url;
        fail.description = std::move(url) + ": " + std::move(what);
        return HttpResult(Err{std::move(fail)});
    };

    // Parsed once so each redirect target can be compared with the first origin.
    auto origin = parse_url(request.url);
    if (auto why = check_url_allowed(request.url)) return transport(request.url, "URL refused: " + *why);
    // Values are checked before a handle is taken, so a CR or LF fails without any network
    // traffic.
    if (request.headers) {
        for (const auto& [name, value] : *request.headers)
            if (auto why = header_value_problem(name, value)) return transport(request.url, "request refused: " + *why);
    }

    CURL* h = impl_->acquire();
    if (!h) return transport(request.url, "could not create an HTTP handle");
    HandleGuard guard{impl_.get(), h};

    std::string method(request.method);
    // A flag and a view rather than an optional view, which GCC's optimiser wrongly calls uninitialised.
    bool has_body = request.body.has_value();
    std::string_view body_text = request.body.value_or(std::string_view{});
    std::string url = request.url;
    // Stays true once any hop has left the first origin, even if a later hop returns to it.
    bool left_origin = false;
    std::vector<std::string> redirect_cookies;
    // The static empty list lets headers be a reference with no null check.
    static const HeaderList kNoHeaders;
    const HeaderList& headers = request.headers ? *request.headers : kNoHeaders;

    for (int hop = 0;; ++hop) {
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (remaining.count() <= 0) return transport(url, "Timeout was reached");

        // Clears every option left by the previous hop or the handle's previous use while keeping
        // its connections; all options are set again below.
        curl_easy_reset(h);
        char errbuf[CURL_ERROR_SIZE] = {0};
        Transfer t;
        t.max_body = options_.max_body_bytes;
        // Only POST is barred from being resent; PUT and DELETE may go out again.
        t.may_resend = method != "POST";

        curl_slist* list = nullptr;
        for (const auto& [name, value] : headers) {
            if (left_origin && is_session_header(name)) continue;
            // libcurl sends "Name;" as a header with an empty value ("Name:" would remove it).
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            list = curl_slist_append(list, line.c_str());
        }
        // No "Expect: 100-continue" round trip for larger bodies.
        list = curl_slist_append(list, "Expect:");

        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Pinned to HTTP/1.1.
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // decode whatever encoding the reply uses
        // With a 30000 ms budget and a first hop that took 12000 ms, the second hop gets about
        // 18000 ms.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
        // With NOCOPY, libcurl reads the PEM straight from options_, which lives as long as the
        // agent.
        curl_blob ca{};
        if (!options_.trusted_ca_pem.empty()) {
            ca.data = const_cast<char*>(options_.trusted_ca_pem.data());
            ca.len = options_.trusted_ca_pem.size();
            ca.flags = CURL_BLOB_NOCOPY;
            curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

        // A PUT with a body sets the custom verb and the fields; a POST without a body sends a
        // zero-length body; a DELETE without one sets only the verb.
        if (method == "GET" && !has_body) {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
            if (has_body || method == "POST") {
                std::string_view b = body_text;
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
                // An empty view may hold a null pointer; "" gives libcurl a valid one for a
                // zero-length body.
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.data() ? b.data() : "");
            }
        }

        CURLcode rc = curl_easy_perform(h);
        curl_slist_free_all(list);

        long status = 0;
        // status stays 0 when no reply head arrived.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

        if (rc != CURLE_OK) {
            std::string what = curl_easy_strerror(rc);
            if (t.resend_refused) {
                what = "the connection closed before any reply; the request was not sent again since it may "
                       "already have reached the server";
            } else if (t.too_big) {
                what = "reply body exceeds the limit of " + std::to_string(options_.max_body_bytes) + " bytes";
            } else if (errbuf[0] && what != errbuf) {
                what += ": ";
                what += errbuf;
            }
            // True only when a head with a status had fully arrived and then the clock ran out
            // while reading the body.
            fail.body_timed_out = rc == CURLE_OPERATION_TIMEDOUT && status > 0 && t.head_done;
            if (has_body || method == "POST") {
                // Whether the whole request went out: after that the server may have acted on it.
                long head_bytes = 0;
                curl_off_t body_bytes = 0;
                curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &head_bytes);
                curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &body_bytes);
                const auto body_size = static_cast<curl_off_t>(body_text.size());
                // For a 200-byte body with all 200 bytes uploaded and then a time-out, the message
                // adds "outcome unknown"; a refused resend never counts as sent.
                fail.request_sent = !t.resend_refused && head_bytes > 0 && body_bytes >= body_size;
                if (fail.request_sent && rc == CURLE_OPERATION_TIMEDOUT)
                    what += " after the request was sent (outcome unknown)";
            }
            return transport(url, std::move(what));
        }

        const bool is_redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        // Any 3xx fails here, 304 and 300 included, when the request does not follow redirects.
        if (status >= 300 && status < 400 && !request.follow_redirects) {
            // An API call is never redirected: its reply would come from somewhere it was not sent.
            char* loc = nullptr;
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
            const std::string where = loc && *loc ? cut_for_log(loc, 300) : std::string("no Location");
            fail.kind = HttpFailure::Kind::Status;
            fail.response.status = status;
            fail.response.url = url;
            fail.response.headers = std::move(t.headers);
            fail.response.body = "redirect to " + where + " not followed";
            fail.description = url + ": status code " + std::to_string(status) + " (redirect to " + where +
                               " not followed)";
            return HttpResult(Err{std::move(fail)});
        }
        if (is_redirect) {
            char* loc = nullptr;
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
            if (loc && *loc) {
                // hop counts the redirects already followed; with the default of 5, a sixth
                // Location fails.
                if (hop >= options_.max_redirects)
                    return transport(url, "Number of redirects hit maximum amount (" +
                                              std::to_string(options_.max_redirects) + ")");
                std::string next = loc;
                // Each target is vetted like the first URL, so a redirect cannot move to plain
                // http off loopback.
                if (auto why = check_url_allowed(next)) return transport(url, "redirect refused: " + *why);
                auto next_parts = parse_url(next);
                // Compared with the first URL's origin, not with the previous hop's.
                bool off_origin = !origin || !next_parts || !same_origin(*origin, *next_parts);
                // Browsers turn a redirected POST into a GET for 301 and 302, and anything but HEAD for 303.
                if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
                    if (method != "HEAD") method = "GET";
                    has_body = false;
                    body_text = {};
                }
                if (off_origin && has_body)
                    return transport(url, "redirect refused: a request body is never forwarded to another origin (" +
                                              cut_for_log(next, 300) + ")");
                // Redirect cookies are kept only while the chain has never left the first origin.
                if (!left_origin && !off_origin) {
                    for (const auto& [k, v] : t.headers)
                        if (iequals(k, "Set-Cookie")) redirect_cookies.push_back(v);
                }
                left_origin = left_origin || off_origin;
                url = std::move(next);
                continue;
            }
        }

        // Also reached by a redirect status without a Location, or by 300 and 304 when following,
        // which return as ordinary replies.
        HttpResponse resp;
        resp.status = status;
        resp.url = url;
        resp.first_url = request.url;
        resp.headers = std::move(t.headers);
        resp.redirect_set_cookies = std::move(redirect_cookies);
        resp.body = std::move(t.body);
        // The reply moves into the failure, so the caller still sees its body and headers.
        if (status >= 400) {
            fail.kind = HttpFailure::Kind::Status;
            fail.description = resp.url + ": status code " + std::to_string(status);
            if (resp.redirected()) fail.description += " (redirected from " + resp.first_url + ")";
            fail.response = std::move(resp);
            return HttpResult(Err{std::move(fail)});
        }
        return HttpResult(std::move(resp));
    }
}

}  // namespace varnel::core::dxtrade
