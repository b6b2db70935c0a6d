#pragma once
// The TWS/Gateway client's one error value: a kind to branch on, TWS's own code when the server sent
// one, and a text for people. Texts never hold the address connected to; callers add it. Whatever
// they quote of TWS (an error or notice text, a field) is cleaned by runtime::log_text, so a text is fit
// for a log line and for the page as it is.
#include <string>
#include <string_view>

#include "runtime/src/result.hpp"

namespace varnel::twsapi {

enum class ErrorKind {
    Resolve,          // the host name did not resolve
    Connect,          // the TCP connection could not be made (refused, unreachable, ...)
    TimedOut,         // connect plus set-up took longer than allowed
    EarlyEnd,         // the server closed the connection before set-up completed
    Reset,            // the connection was reset
    Version,          // the server cannot speak our API version
    Rejected,         // TWS sent an error message (code() holds its code)
    Protocol,         // a malformed frame or field from the server
    FrameTooLarge,    // a length prefix above the cap
    NotConnected,     // the connection is closed
    InvalidArgument,  // a request we refuse to encode (e.g. a NUL byte in a text)
    Overflow,         // a subscription's queue overflowed
    Io,               // any other socket failure
};

const char* to_string(ErrorKind k) noexcept;

class TwsError {
public:
    TwsError() = default;
    // The text is kept as valid UTF-8 (it may quote what a gateway sent).
    TwsError(ErrorKind kind, std::string text, int code = 0);

    // A TWS error message: "TWS error {code}: {message}".
    static TwsError from_tws(int code, std::string_view message);

    ErrorKind kind() const noexcept { return kind_; }
    int code() const noexcept { return code_; }  // TWS's code, 0 when none
    const std::string& text() const noexcept { return text_; }
    const std::string& what() const noexcept { return text_; }

private:
    ErrorKind kind_ = ErrorKind::Io;
    int code_ = 0;
    std::string text_;
};

template <class T>
using TwsResult = Result<T, TwsError>;

// TWS's code for a client id that another connection holds.
inline constexpr int kClientIdInUse = 326;

}  // namespace varnel::twsapi
