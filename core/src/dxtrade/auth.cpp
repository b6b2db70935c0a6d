/*
 * Signs in to the platform in the same order its web page does: load the login page, keep its
 * cookies and CSRF token, post the credentials as JSON, and accept only an explicit success flag
 * in the reply. The resulting LoginSession carries the shared HTTP agent, the cookie jar and the
 * token on to later requests. switch_account later reuses that jar and token to move the session
 * to another account.
 */
#include "core/src/dxtrade/auth.hpp"

#include <cstdio>

#include "core/src/json/interop.hpp"
#include "core/src/json/reader.hpp"
#include "core/src/json/writer.hpp"

namespace varnel::core::dxtrade {

std::string scrape_csrf_token(std::string_view page) {
    auto name = page.find("name=\"csrf\"");
    if (name == std::string_view::npos) return {};
    auto content = page.find("content=\"", name);
    if (content == std::string_view::npos) return {};
    // 9 is the length of `content="`; for example, `name="csrf" content="abc"` yields "abc". The
    // content attribute is searched from the name onward, so it must come after it.
    auto start = content + 9;
    auto end = page.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(page.substr(start, end - start));
}

std::string login_body(std::string_view username, std::string_view password) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    w.field("password", password);
    w.field("username", username);
    w.end_object();
    return out;
}

CoreResult<LoginSession> login(const BrokerConfig& broker, const TransportOptions& transport,
                               const CredentialLoader& load) {
    LoginSession s;
    s.base_url = trim_base_url(broker.base_url);
    // Before the password leaves the credential store: where it would be sent must be safe.
    if (auto why = check_url_allowed(s.base_url)) return Err{CoreError::config("Invalid base_url: " + *why)};

    // Both must be set for the override to apply. A configuration holding only one of them falls
    // back to the loader.
    if (broker.username && broker.password) {
        s.username = *broker.username;
        s.password = *broker.password;
    } else {
        // An empty loader function means the default credential store is used.
        auto creds = load ? load() : load_credentials();
        if (!creds) return Err{std::move(creds).error()};
        s.username = std::move(creds->username);
        s.password = std::move(creds->password);
    }

    auto agent = std::make_shared<HttpAgent>(transport);
    s.agent = agent;

    // The page load, as a top-level navigation.
    const HeaderList nav = navigation_headers();
    auto page = agent->send({"GET", s.base_url, &nav, std::nullopt, true});
    if (!page) return Err{page.error().to_core_error()};
    // A page served by another site must not plant its cookies or its token in our session.
    if (!page->same_origin_reply())
        return Err{CoreError::login("Login page redirected to another origin: " + cut_for_log(page->url, 300))};
    // Cookies are merged only after the origin check, so a redirect to another site leaves the jar
    // untouched.
    merge_set_cookies(s.jar, *page);
    s.csrf_token = scrape_csrf_token(page->body);
    // The scraped token is later sent as the X-CSRF-Token header, so a token that cannot be a
    // header value stops the login here.
    if (auto why = header_value_problem("X-CSRF-Token", s.csrf_token))
        return Err{CoreError::login("Login page gave an unusable CSRF token: " + *why)};

    // The login request.
    const HeaderList hdrs = login_headers(s.base_url, cookie_header(s.jar));
    const std::string body = login_body(s.username, s.password);
    auto reply = agent->send({"POST", s.base_url + "/api/auth/login", &hdrs, std::string_view(body), true});
    if (!reply) return Err{reply.error().to_core_error()};
    if (!reply->same_origin_reply())
        return Err{CoreError::login("Login request redirected to another origin: " + cut_for_log(reply->url, 300))};
    merge_set_cookies(s.jar, *reply);

    auto parsed = json::parse(reply->body);
    if (!parsed) return Err{CoreError::io("Failed to read JSON: " + parsed.error().to_string())};
    const json::Value* info = parsed->find("loginInfoTO");
    const json::Value* ok = info ? info->find("successful") : nullptr;
    // Only a boolean true at loginInfoTO.successful counts as success. A missing key, the string
    // "true" or any other shape is a failure.
    if (ok && ok->is_bool() && ok->as_bool()) return s;

    std::string pretty;
    try {
        // The replace handler substitutes invalid UTF-8 instead of throwing. Any other exception
        // leaves the text empty, so the error then reads just "Login failed: ".
        pretty = json::to_nlohmann(*parsed).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        pretty.clear();
    }
    return Err{CoreError::login("Login failed: " + cut_for_log(pretty))};
}

CoreResult<void> switch_account(const HttpAgent& agent, std::string_view base_url, std::string_view csrf_token,
                                std::string_view account_id, CookieJar& jar) {
    // The account id is percent-encoded, so it cannot add or alter query parameters.
    std::string url = std::string(base_url) + "/api/accounts/switch?accountId=" + encode_query_component(account_id);
    const HeaderList hdrs = account_switch_headers(base_url, csrf_token, cookie_header(jar));
    auto reply = agent.send({"POST", url, &hdrs, std::nullopt});
    if (reply) {
        merge_set_cookies(jar, *reply);
        return {};
    }
    const HttpFailure& f = reply.error();
    if (f.kind == HttpFailure::Kind::Status) {
        // A refusal by status may still set cookies, so the jar takes them before the failure is
        // returned. Transport failures have no reply to merge.
        merge_set_cookies(jar, f.response);
        std::string line = "[auth] switch_account got " + std::to_string(f.response.status) + " for account " +
                           std::string(account_id) + ": " + cut_for_log(f.response.body) + "\n";
        std::fputs(line.c_str(), stderr);
    }
    return Err{f.to_core_error()};
}

}  // namespace varnel::core::dxtrade
