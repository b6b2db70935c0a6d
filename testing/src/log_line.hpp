#pragma once
// The check that a text built from a peer's (a log line, an error text, a status shown to the user)
// is fit for one log line: no control character, well-formed UTF-8, and within `max_bytes`. For
// tests and fuzz targets; header-only so that a fuzz target needs nothing else of the fakes.
#include <cstddef>
#include <string_view>

#include "runtime/src/peer_text.hpp"

namespace varnel::testing {

inline bool one_log_line(std::string_view text, std::size_t max_bytes) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return runtime::is_utf8(text) && text.size() <= max_bytes;
}

}  // namespace varnel::testing
