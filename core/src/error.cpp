/*
 * Builds CoreError values and their display text, and checks or repairs UTF-8 in text that comes
 * from outside. from_http_status drops a body that fails is_valid_utf8 instead of repairing it.
 * replace_invalid_utf8 keeps every well-formed byte and substitutes U+FFFD for each maximal
 * ill-formed subpart.
 */
#include "core/src/error.hpp"

namespace varnel::core {

CoreError CoreError::live_account_guard(std::string account, std::optional<bool> paper_money) {
    CoreError e(Kind::LiveAccountGuard, std::move(account));
    e.paper_money_ = paper_money;
    return e;
}

CoreError CoreError::from_http_status(long status, const std::string& url, const std::string& body) {
    std::string text = "HTTP " + std::to_string(status) + " from " + url + ": ";
    if (is_valid_utf8(body)) text += body;
    return http(std::move(text));
}

std::string CoreError::display() const {
    switch (kind_) {
        case Kind::Config: return "config error: " + msg_;
        case Kind::Login: return "login failed: " + msg_;
        case Kind::Http: return "HTTP error: " + msg_;
        case Kind::WebSocket: return "WebSocket error: " + msg_;
        case Kind::Json: return "JSON error: " + msg_;
        case Kind::Io: return "IO error: " + msg_;
        case Kind::LiveAccountGuard: {
            // An unknown paperMoney shows as None, so a missing flag reads differently from an
            // explicit false.
            std::string pm = !paper_money_ ? "None" : (*paper_money_ ? "Some(true)" : "Some(false)");
            return "live account guard: account " + msg_ + " is not a paper account (paperMoney=" + pm +
                   "). Set allow_live = true to trade on live accounts.";
        }
    }
    // Reached only for a kind value outside the enumerators, since every listed case returns; the
    // bare message is shown then.
    return msg_;
}

bool is_valid_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) { ++p; continue; }
        int n;
        uint32_t cp;
        // The lead byte fixes n, the count of continuation bytes, and its payload bits: 0xE2
        // matches (c & 0xF0) == 0xE0, giving n = 2 and cp = 0x2.
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        // The sequence needs n + 1 bytes from p, so end - p of n or less means it is cut off, e.g.
        // a lone 0xC3 as the last byte.
        if (end - p <= n) return false;
        for (int i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values above U+10FFFF and the
        // surrogate range D800..DFFF.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += n + 1;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size() + kReplacement.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++p;
            continue;
        }
        // The continuation bytes a lead byte needs, and the range its first one must lie in (which
        // rules out overlong forms, surrogates and code points above U+10FFFF).
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // A stray continuation byte (80..BF), C0, C1 and F5..FF match no branch, so need stays 0
        // and that byte alone becomes one U+FFFD.
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        const auto* q = p + 1;
        int got = 0;
        // Only the first continuation byte uses the narrowed lo..hi; after it the range resets to
        // 80..BF. E0 80: 80 is below lo 0xA0, so got stays 0.
        while (got < need && q < end && *q >= lo && *q <= hi) {
            ++q;
            ++got;
            lo = 0x80;
            hi = 0xBF;
        }
        if (need > 0 && got == need) out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
        else out.append(kReplacement);
        // p moves past the lead and only the bytes that matched, so E2 82 41 gives one U+FFFD then
        // 'A', and E0 80 gives two U+FFFD.
        p = q;
    }
    return out;
}

}  // namespace varnel::core
