#pragma once
// The session state a browser page would hold: its cookies and the four header sets it sends.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/dxtrade/http_agent.hpp"

namespace varnel::core::dxtrade {

// Cookie name to value; nothing else of a cookie is kept and no cookie is ever removed.
struct CookieJar {
    std::unordered_map<std::string, std::string> cookies;
};

// "name=value" pairs joined by "; ", in the jar's iteration order; the empty text for an empty jar.
std::string cookie_header(const CookieJar& jar);
// Takes Set-Cookie values into the jar: the text before the first ';', split at its first '=',
// name and value trimmed; a value without '=' changes nothing; later values win.
void merge_set_cookies(CookieJar& jar, const std::vector<std::string>& set_cookie_values);
void merge_set_cookies(CookieJar& jar, const HttpResponse& response);
// The cookie names of a Cookie header value, written ["a", "b"]: never the values.
std::string cookie_names_debug(std::string_view cookie_header_value);

inline constexpr std::string_view kSecChUa = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";

// The page load: 11 headers, no cookies, no origin.
HeaderList navigation_headers();
// The login request: 14 headers, before a CSRF token is used.
HeaderList login_headers(std::string_view base_url, std::string cookie);
// The account switch: the XHR set without the tracking id (15 headers).
HeaderList account_switch_headers(std::string_view base_url, std::string_view csrf_token, std::string cookie);
// Every REST call of an established session (16 headers).
HeaderList xhr_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                       std::string cookie);

// The base URL with every trailing '/' removed.
std::string trim_base_url(std::string_view url);

}  // namespace varnel::core::dxtrade
