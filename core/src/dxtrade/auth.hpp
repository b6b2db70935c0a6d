#pragma once
// Signing in to the DXtrade platform the way its web page does, and the account switch request.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/config/core_config.hpp"
#include "core/src/config/credentials.hpp"
#include "core/src/dxtrade/http_agent.hpp"
#include "core/src/dxtrade/session.hpp"
#include "core/src/error.hpp"

namespace varnel::core::dxtrade {

// What the login hands to the rest of the connect.
struct LoginSession {
    std::shared_ptr<const HttpAgent> agent;
    std::string base_url;  // without trailing '/'
    std::string username;
    std::string password;  // kept only until the connect ends; never logged
    CookieJar jar;
    std::string csrf_token;  // empty when the page had none
};

using CredentialLoader = std::function<CoreResult<Credentials>()>;

// The token of the first `name="csrf"` element: the text after the next `content="` up to the next
// '"'; empty when any of the three is missing.
std::string scrape_csrf_token(std::string_view page);
// {"password":...,"username":...}, compact.
std::string login_body(std::string_view username, std::string_view password);

// Page load, CSRF token, login request and success test. The base URL is checked before anything
// is read from the credential store or sent: https, or plain http to a loopback host only.
// Credentials: the configuration's override when it holds both, else `load` (the credential store).
CoreResult<LoginSession> login(const BrokerConfig& broker, const TransportOptions& transport = {},
                               const CredentialLoader& load = {});

// POST {base}/api/accounts/switch?accountId=... with the account-switch header set; the jar is
// updated from the reply; the caller owns it for the call (the client passes a copy). A refusal by status is reported on
// standard error and fails: the session must never believe it trades on an account it does not.
CoreResult<void> switch_account(const HttpAgent& agent, std::string_view base_url, std::string_view csrf_token,
                                std::string_view account_id, CookieJar& jar);

}  // namespace varnel::core::dxtrade
