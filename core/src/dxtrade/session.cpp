/*
 * Keeps the HTTP state a browser page would hold: a cookie jar filled from Set-Cookie values and
 * turned back into a Cookie header, and fixed header lists for the page load, the login, the
 * account switch and the regular script calls. The three script sets come from one builder, which
 * adds the CSRF token and tracking id headers only when it is given pointers to them, and always
 * ends with the Cookie header. The cookie helpers share nothing but the jar and the header text:
 * merge_set_cookies writes the jar, cookie_header reads it, and cookie_names_debug splits a header
 * text again for logging.
 */
#include "core/src/dxtrade/session.hpp"

namespace varnel::core::dxtrade {

namespace {

// Strips the six ASCII whitespace characters from both ends; an all-whitespace input gives an
// empty view.
std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// The order is the unordered_map's iteration order, not the order of arrival: a jar {a:1, b:2} may
// give "a=1; b=2" or "b=2; a=1".
std::string cookie_header(const CookieJar& jar) {
    std::string out;
    for (const auto& [name, value] : jar.cookies) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

void merge_set_cookies(CookieJar& jar, const std::vector<std::string>& values) {
    for (const auto& v : values) {
        std::string_view s = v;
        // Attributes such as Path or Expires are dropped: "id=7; Path=/" leaves "id=7".
        if (auto semi = s.find(';'); semi != std::string_view::npos) s = s.substr(0, semi);
        auto eq = s.find('=');
        if (eq == std::string_view::npos) continue;
        // Only the first '=' splits, so a value may hold more: " t = a=b " stores name "t" with
        // value "a=b". "=x" stores under the empty name, and a name already in the jar is
        // overwritten.
        jar.cookies[std::string(trim_ws(s.substr(0, eq)))] = std::string(trim_ws(s.substr(eq + 1)));
    }
}

void merge_set_cookies(CookieJar& jar, const HttpResponse& response) {
    merge_set_cookies(jar, response.set_cookie_values());
}

std::string cookie_names_debug(std::string_view header) {
    std::string out = "[";
    bool first = true;
    // The loop runs at least once, so an empty header gives [""]. Only the exact "; " separates
    // pieces, and a piece without '=' is taken whole as a name.
    while (true) {
        auto sep = header.find("; ");
        auto piece = header.substr(0, sep);
        auto name = piece.substr(0, piece.find('='));
        if (!first) out += ", ";
        first = false;
        out += '"';
        for (char c : name) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
        if (sep == std::string_view::npos) break;
        // Skips the two characters of the separator.
        header.remove_prefix(sep + 2);
    }
    out += ']';
    return out;
}

HeaderList navigation_headers() {
    return {
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Sec-CH-UA", std::string(kSecChUa)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Linux\""},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
}

namespace {

// The script-request set; `csrf` and `tracking` are left out when null.
HeaderList script_headers(std::string_view base_url, const std::string_view* csrf, const std::string_view* tracking,
                          std::string cookie) {
    HeaderList h;
    // 16 is the count with both optional headers present.
    h.reserve(16);
    h.emplace_back("Content-Type", "application/json; charset=UTF-8");
    h.emplace_back("Accept", "*/*");
    h.emplace_back("Accept-Language", "en-US,en;q=0.9");
    h.emplace_back("Accept-Encoding", "gzip, deflate, br, zstd");
    h.emplace_back("X-Requested-With", "XMLHttpRequest");
    // Pointers rather than plain views tell a missing value from an empty one: an empty token is
    // still sent as a header with an empty value.
    if (csrf) h.emplace_back("X-CSRF-Token", std::string(*csrf));
    if (tracking) h.emplace_back("X-Atmosphere-tracking-id", std::string(*tracking));
    h.emplace_back("Sec-CH-UA", std::string(kSecChUa));
    h.emplace_back("Sec-CH-UA-Mobile", "?0");
    h.emplace_back("Sec-CH-UA-Platform", "\"Linux\"");
    h.emplace_back("Sec-Fetch-Dest", "empty");
    h.emplace_back("Sec-Fetch-Mode", "cors");
    h.emplace_back("Sec-Fetch-Site", "same-origin");
    h.emplace_back("Origin", std::string(base_url));
    h.emplace_back("Referer", std::string(base_url) + "/");
    // Always added, even when the jar gave empty text.
    h.emplace_back("Cookie", std::move(cookie));
    return h;
}

}  // namespace

HeaderList login_headers(std::string_view base_url, std::string cookie) {
    return script_headers(base_url, nullptr, nullptr, std::move(cookie));
}

HeaderList account_switch_headers(std::string_view base_url, std::string_view csrf_token, std::string cookie) {
    return script_headers(base_url, &csrf_token, nullptr, std::move(cookie));
}

HeaderList xhr_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                       std::string cookie) {
    return script_headers(base_url, &csrf_token, &tracking_id, std::move(cookie));
}

std::string trim_base_url(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

}  // namespace varnel::core::dxtrade
