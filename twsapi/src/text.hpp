#pragma once
// Texts from TWS/Gateway as this client hands them on: always valid UTF-8, so that no broker text can
// make a JSON writer or the interface refuse what carries it. Pure functions, safe from any thread.
#include <string>
#include <string_view>

namespace varnel::twsapi {

// `in` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal ill-formed part, as
// the Unicode standard recommends). Valid text, ASCII above all, is copied unchanged.
std::string valid_utf8(std::string_view in);
void assign_valid_utf8(std::string& out, std::string_view in);

// The escaped form TWS uses for error texts and long names from server version 153 on: each \uXXXX
// (four hex digits, either case) becomes its character, a surrogate pair one character, a lone
// surrogate U+FFFD; any other backslash stays. The result is then made valid as above.
std::string unescape_tws_text(std::string_view in);

// A field quoted in an error about it: its first 32 bytes, cleaned as every peer text is before it
// reaches a log line or an error text (runtime::log_text).
std::string quote_field(std::string_view field);

}  // namespace varnel::twsapi
