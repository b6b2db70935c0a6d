#pragma once
// The one way a text from a peer (a depth service, a QUIC close reason, a TWS/Gateway error or notice)
// enters a log line, an error text or an event: a peer must not be able to forge a line, send terminal
// escapes, echo a secret back into the log or make one line as long as its message. Pure functions,
// safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace varnel::runtime {

// The most bytes log_text gives, whatever it is given: the cut note included.
inline constexpr std::size_t kLogTextMax = 600;

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_utf8(std::string_view text) noexcept;

// `text` fit for one log line: `secret` (when not empty) masked as "***" wherever it occurs, line
// feed, carriage return, tab and backslash written \n \r \t \\, other control characters and bytes that
// are not UTF-8 written \xNN. The result holds at most `max_bytes` (a bound below 64 counts as 64): a
// longer one is cut between two characters (never inside an escape or a UTF-8 sequence) and ends in
// "... (N bytes)", N the length of the masked text. The mask comes first, so a cut never leaves part
// of the secret.
std::string log_text(std::string_view text, std::string_view secret = {}, std::size_t max_bytes = kLogTextMax);

// `text` with every occurrence of `secret` as "***" (nothing else changed); `store` holds the result
// when one was needed.
std::string_view mask_secret(std::string_view text, std::string_view secret, std::string& store);

}  // namespace varnel::runtime
