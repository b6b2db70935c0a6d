#pragma once
// The trading core's one error value. Commands show it to the interface by its display text.
#include <optional>
#include <string>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "runtime/src/result.hpp"

namespace varnel::core {

class CoreError {
public:
    enum class Kind { Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard };

    static CoreError config(std::string m) { return {Kind::Config, std::move(m)}; }
    static CoreError login(std::string m) { return {Kind::Login, std::move(m)}; }
    static CoreError http(std::string m) { return {Kind::Http, std::move(m)}; }
    static CoreError websocket(std::string m) { return {Kind::WebSocket, std::move(m)}; }
    // Carries the JSON reader's message (what was expected, with line and column).
    static CoreError json(std::string reader_message) { return {Kind::Json, std::move(reader_message)}; }
    static CoreError io(std::string system_message) { return {Kind::Io, std::move(system_message)}; }
    static CoreError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
    static CoreError live_account_guard(std::string account, std::optional<bool> paper_money);

    // An HTTP status failure: "HTTP {} from {}: {}". A body that is not valid UTF-8 counts as empty.
    static CoreError from_http_status(long status, const std::string& url, const std::string& body);
    // A transport failure: the HTTP client's own message.
    static CoreError from_http_transport(std::string client_message) { return http(std::move(client_message)); }

    Kind kind() const noexcept { return kind_; }
    // The carried text (for LiveAccountGuard: the account).
    const std::string& message() const noexcept { return msg_; }
    std::optional<bool> paper_money() const noexcept { return paper_money_; }

    std::string display() const;

    CoreError() = default;

private:
    CoreError(Kind k, std::string m) : kind_(k), msg_(std::move(m)) {}
    Kind kind_ = Kind::Config;
    std::string msg_;
    std::optional<bool> paper_money_;
};

template <class T>
using CoreResult = Result<T, CoreError>;

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;
// The text with every ill-formed part replaced by U+FFFD, one for each maximal ill-formed subpart (the
// Unicode standard's practice): an ASCII byte is never swallowed, so quotes and brackets around a bad
// byte in JSON text stay as they are. Well-formed text comes back unchanged.
std::string replace_invalid_utf8(std::string_view s);

}  // namespace varnel::core
