#include "core/src/dxtrade/ws/push_text.hpp"

#include <cstdint>
#include <cstring>

namespace varnel::core::dxtrade::ws {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_cont(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Length in bytes of the well-formed UTF-8 sequence starting at s[i], or 1 for a stray byte.
std::size_t seq_len(std::string_view s, std::size_t i) noexcept {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    else return 1;
    if (i + len > s.size()) return 1;
    for (std::size_t k = 1; k < len; ++k)
        if (!is_cont(static_cast<unsigned char>(s[i + k]))) return 1;
    return len;
}

// Whether the 8 bytes at s[i] are all ASCII (each one character and one UTF-16 unit).
bool ascii8(std::string_view s, std::size_t i) noexcept {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    return (w & 0x8080808080808080ull) == 0;
}

// The same for 32 bytes, tested together.
bool ascii32(std::string_view s, std::size_t i) noexcept {
    std::uint64_t w[4];
    std::memcpy(w, s.data() + i, sizeof w);
    return ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) == 0;
}

constexpr std::size_t npos = std::string_view::npos;
constexpr std::size_t kMaxPrefixDigits = 9;  // a payload of a gigabyte is no payload

// Where `n` characters starting at `from` end, counting code points (utf16 = false) or UTF-16
// code units (utf16 = true); npos when the text is shorter, a character straddles the count, or
// the walk would exceed what is left of `budget` (bytes).
std::size_t walk(std::string_view s, std::size_t from, std::size_t n, bool utf16, std::size_t& budget) noexcept {
    std::size_t i = from;
    std::size_t counted = 0;
    while (counted < n) {
        // Payloads are mostly ASCII: 32, then eight bytes at a time while they are.
        if (n - counted >= 32 && i < s.size() && s.size() - i >= 32 && budget >= 32 && ascii32(s, i)) {
            counted += 32;
            i += 32;
            budget -= 32;
            continue;
        }
        if (n - counted >= 8 && i < s.size() && s.size() - i >= 8 && budget >= 8 && ascii8(s, i)) {
            counted += 8;
            i += 8;
            budget -= 8;
            continue;
        }
        if (i >= s.size() || budget == 0) return npos;
        const std::size_t len = seq_len(s, i);
        counted += (utf16 && len == 4) ? 2 : 1;
        i += len;
        budget = budget > len ? budget - len : 0;
    }
    return counted == n ? i : npos;
}

// A framed payload must end where the text ends, at a '|', or right before the next prefix.
bool is_boundary(std::string_view s, std::size_t e) noexcept {
    if (e == s.size() || s[e] == '|') return true;
    std::size_t j = e;
    while (j < s.size() && is_digit(s[j])) ++j;
    return j > e && j < s.size() && s[j] == '|';
}

// The stronger test used first: a JSON payload also ends with its closing bracket, and a next
// prefix asks for no more than is left. A count that runs into the digits of the next prefix
// passes the plain boundary test but not this one.
bool is_clean_end(std::string_view s, std::size_t begin, std::size_t e) noexcept {
    if (!is_boundary(s, e)) return false;
    const std::string_view payload = s.substr(begin, e - begin);
    if (detail::payload_is_json(payload)) {
        const std::size_t last = payload.find_last_not_of(" \t\r\n");
        if (payload[last] != '}' && payload[last] != ']') return false;
    }
    if (e == s.size() || s[e] == '|') return true;
    std::size_t j = e;
    std::size_t n = 0;
    while (is_digit(s[j])) {
        if (j - e == kMaxPrefixDigits) return false;
        n = n * 10 + static_cast<std::size_t>(s[j] - '0');
        ++j;
    }
    return n <= s.size() - (j + 1);
}

}  // namespace

namespace detail {

std::size_t framed_payload_end(std::string_view rest, std::size_t& payload_begin, std::size_t& budget) noexcept {
    std::size_t d = 0;
    std::size_t n = 0;
    while (d < rest.size() && is_digit(rest[d])) {
        if (d == kMaxPrefixDigits) return npos;
        n = n * 10 + static_cast<std::size_t>(rest[d] - '0');
        ++d;
    }
    if (d == 0 || d == rest.size() || rest[d] != '|') return npos;
    const std::size_t begin = d + 1;
    if (n > rest.size() - begin) return npos;  // more than is left: not a prefix (cheap reject)

    const std::size_t by_chars = walk(rest, begin, n, false, budget);
    if (by_chars != npos && is_clean_end(rest, begin, by_chars)) {
        payload_begin = begin;
        return by_chars;
    }
    // Where n characters took n bytes the text is ASCII and the other counts end at the same place.
    const std::size_t by_bytes = begin + n;
    const std::size_t by_units = by_chars == by_bytes ? by_chars : walk(rest, begin, n, true, budget);
    const std::size_t ends[3] = {by_chars, by_units, by_bytes};
    for (bool strict : {true, false}) {
        for (std::size_t e : ends) {
            if (e == npos) continue;
            if (strict ? is_clean_end(rest, begin, e) : is_boundary(rest, e)) {
                payload_begin = begin;
                return e;
            }
        }
    }
    return npos;
}

bool payload_is_json(std::string_view payload) noexcept {
    for (char c : payload) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return c == '{' || c == '[';
    }
    return false;
}

}  // namespace detail

std::vector<std::string_view> split_ws_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    for_each_ws_part(text, [&](std::string_view p) { parts.push_back(p); });
    return parts;
}

std::size_t count_chars(std::string_view text) noexcept {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.size() - i >= 32 && ascii32(text, i)) {
            count += 32;
            i += 32;
            continue;
        }
        if (text.size() - i >= 8 && ascii8(text, i)) {
            count += 8;
            i += 8;
            continue;
        }
        i += seq_len(text, i);
        ++count;
    }
    return count;
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) noexcept {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < max_chars; ++count) i += seq_len(text, i);
    return text.substr(0, i);
}

}  // namespace varnel::core::dxtrade::ws
