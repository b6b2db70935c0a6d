#pragma once
// Symbol and status texts from users, settings and brokers compared in one form: full Unicode upper-casing in
// the root locale (so "ß" becomes "SS" and "ibm" is "IBM" under any LC_CTYPE, a Turkish one included) and a
// trim of Unicode White_Space (NBSP and ideographic spaces too). Pure and thread-safe.
#include <string>
#include <string_view>

namespace varnel::core {

// Full upper-casing of UTF-8 text; ill-formed bytes become U+FFFD.
std::string upper_case(std::string_view text);
// Leading and trailing White_Space characters removed; ill-formed bytes are kept as they are.
std::string_view trim_white_space(std::string_view text);
// trim_white_space, then upper_case: the form every symbol is kept and sent in.
std::string normalize_symbol(std::string_view text);

}  // namespace varnel::core
