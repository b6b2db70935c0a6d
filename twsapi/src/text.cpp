#include "twsapi/src/text.hpp"

#include <cstdint>

#include "runtime/src/peer_text.hpp"

namespace varnel::twsapi {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool ascii(std::string_view s) noexcept {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// The length of the well-formed sequence at `p` (1 to 4), or 0 with `bad` set to the length of its
// maximal ill-formed part.
std::size_t sequence_at(const unsigned char* p, std::size_t left, std::size_t& bad) noexcept {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t len = 0;
    // Only the lead bytes E0, ED, F0 and F4 narrow the second byte; every later byte only has to
    // be a continuation. Lead bytes 80 to C1 and F5 to FF leave len at 0, so an overlong C0 80
    // becomes two U+FFFD, one per byte.
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;  // no surrogates
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;  // nothing above U+10FFFF
    if (len == 0) {
        bad = 1;
        return 0;
    }
    std::size_t i = 1;
    // Stopping at `left` treats a sequence cut off by the end of input as ill-formed. For example,
    // a trailing E2 82 stops at i = 2, so bad = 2 and both bytes become one U+FFFD.
    for (; i < len && i < left; ++i) {
        const unsigned char b = p[i];
        if (i == 1 ? (b < lo || b > hi) : !continuation(b)) break;
    }
    // For E0 80, the second byte is below lo (A0), so the loop breaks at i = 1. Only the lead is
    // replaced, and the 80 is checked again as a byte of its own.
    if (i == len) return len;
    bad = i;
    return 0;
}

void append_repaired(std::string& out, std::string_view in) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t bad = 0;
        // On failure bad is at least 1, so i always advances and the loop ends.
        const std::size_t len = sequence_at(p + i, n - i, bad);
        if (len) {
            out.append(in.data() + i, len);
            i += len;
        } else {
            out.append(kReplacement);
            i += bad;
        }
    }
}

// Callers only pass code points up to 0x10FFFF, and never surrogates, since unescape_tws_text maps
// lone ones to U+FFFD.
void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The code unit of "\uXXXX" at `at`, or -1 when there is none.
long escape_at(std::string_view s, std::size_t at) noexcept {
    // The length test comes first so that the four digit reads stay inside `s`.
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const char c = s[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return -1;
        v = v * 16 + d;
    }
    // The result is at most 0xFFFF, so it never collides with -1.
    return v;
}

}  // namespace

void assign_valid_utf8(std::string& out, std::string_view in) {
    if (ascii(in)) {
        out.assign(in);
        return;
    }
    // The reserve is only a first guess, because each bad byte grows to three bytes.
    out.clear();
    out.reserve(in.size());
    append_repaired(out, in);
}

std::string valid_utf8(std::string_view in) {
    std::string out;
    assign_valid_utf8(out, in);
    return out;
}

std::string unescape_tws_text(std::string_view in) {
    if (in.find("\\u") == std::string_view::npos) return valid_utf8(in);
    std::string raw;  // escapes turned into UTF-8, other bytes as they came
    raw.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const long unit = escape_at(in, i);
        if (unit < 0) {
            raw += in[i++];
            continue;
        }
        i += 6;
        auto cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const long low = escape_at(in, i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
                i += 6;
            } else {
                // Only the high surrogate is consumed here, and whatever follows it is read on the
                // next pass.
                cp = 0xFFFD;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_code_point(raw, cp);
    }
    // This repair is still needed, because bytes copied from `in` outside escapes were never
    // checked.
    return valid_utf8(raw);
}

std::string quote_field(std::string_view field) { return runtime::log_text(field.substr(0, 32)); }

}  // namespace varnel::twsapi
