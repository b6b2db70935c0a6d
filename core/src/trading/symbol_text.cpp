/*
 * Upper-cases and trims user and broker text with ICU so symbols compare in one form. upper_case
 * handles pure ASCII byte by byte. Any other text is converted from UTF-8 to UTF-16, case-mapped
 * in the root locale and converted back, each step sized by a preflight call; any failure returns
 * the input unchanged. trim_white_space walks code points in from both ends and stops at the first
 * non-space or ill-formed sequence.
 */
#include "core/src/trading/symbol_text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace varnel::core {

namespace {

bool all_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::string upper_case(std::string_view text) {
    // ASCII needs no tables; this is the usual case for symbols and statuses.
    if (all_ascii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    // Keeps the lengths handed to ICU, which are int32_t, within range; longer text is returned as
    // it is.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) return std::string(text);

    UErrorCode err = U_ZERO_ERROR;
    int32_t n16 = 0;
    const auto len = static_cast<int32_t>(text.size());
    // Preflight with a null buffer: n16 receives the UTF-16 length and err is set to
    // U_BUFFER_OVERFLOW_ERROR, which is expected here and is not a failure.
    u_strFromUTF8WithSub(nullptr, 0, &n16, text.data(), len, 0xFFFD, nullptr, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(text);
    // One extra unit leaves room for the terminator ICU writes.
    std::vector<UChar> src(static_cast<std::size_t>(n16) + 1);
    err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(src.data(), n16 + 1, &n16, text.data(), len, 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return std::string(text);

    // Full case mapping can grow a text (ß -> SS): ask for the size first.
    err = U_ZERO_ERROR;
    int32_t nup = u_strToUpper(nullptr, 0, src.data(), n16, "", &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(text);
    std::vector<UChar> up(static_cast<std::size_t>(nup) + 1);
    err = U_ZERO_ERROR;
    u_strToUpper(up.data(), nup + 1, src.data(), n16, "", &err);
    if (U_FAILURE(err)) return std::string(text);

    int32_t n8 = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &n8, up.data(), nup, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(text);
    // Sized to exactly n8 bytes with no slot for a terminator; ICU then reports a not-terminated
    // warning, which is accepted below.
    std::string out(static_cast<std::size_t>(n8), '\0');
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), n8, &n8, up.data(), nup, &err);
    if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::string(text);
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(std::min<std::size_t>(text.size(), std::numeric_limits<int32_t>::max()));
    int32_t begin = 0;
    while (begin < len) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(p, next, len, c);
        // c is negative for an ill-formed sequence, which ends the trim, so such bytes are kept.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = len;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(p, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string normalize_symbol(std::string_view text) { return upper_case(trim_white_space(text)); }

}  // namespace varnel::core
