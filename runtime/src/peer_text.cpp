#include "runtime/src/peer_text.hpp"

#include <cstdint>
#include <cstring>

namespace varnel::runtime {

bool is_utf8(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf) { len = 2; cp = c & 0x1f; }
        else if (c >= 0xe0 && c <= 0xef) { len = 3; cp = c & 0x0f; }
        else if (c >= 0xf0 && c <= 0xf4) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
            return false;
        i += len;
    }
    return true;
}

std::string_view mask_secret(std::string_view text, std::string_view secret, std::string& store) {
    if (secret.empty() || text.find(secret) == std::string_view::npos) return text;
    store.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(secret, from)) != std::string_view::npos; from = at + secret.size()) {
        store.append(text.substr(from, at - from));
        store.append("***");
    }
    store.append(text.substr(from));
    return store;
}

std::string log_text(std::string_view text, std::string_view secret, std::size_t max_bytes) {
    // Room for the longest cut note ("... (" 20 digits " bytes)") and some text before it.
    if (max_bytes < 64) max_bytes = 64;
    std::string masked;
    text = mask_secret(text, secret, masked);
    const std::size_t total = text.size();
    // The cut note ("... (N bytes)") is written only when a cut is made; its length is known before.
    std::size_t digits = 1;
    for (std::size_t n = total; n >= 10; n /= 10) ++digits;
    const std::size_t room = max_bytes - (digits + 12);  // for the text before a cut note
    std::string out;
    out.reserve(total < max_bytes ? total : max_bytes);
    std::size_t cut = 0;  // the longest cleaned prefix, whole characters, that leaves room for the note
    std::size_t i = 0;
    while (i < total) {
        // One character cleaned: its input bytes and what it becomes.
        char piece[4];
        std::string_view written;
        std::size_t used = 1;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const auto hex = [&] {
            constexpr char kHex[] = "0123456789abcdef";
            piece[0] = '\\';
            piece[1] = 'x';
            piece[2] = kHex[c >> 4];
            piece[3] = kHex[c & 0xf];
            return std::string_view(piece, 4);
        };
        if (c >= 0x80) {
            // Keep a whole valid sequence, escape a stray byte.
            const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
            if (len > 1 && i + len <= total && is_utf8(text.substr(i, len))) {
                written = text.substr(i, len);
                used = len;
            } else {
                written = hex();
            }
        } else if (c == '\n') {
            written = "\\n";
        } else if (c == '\r') {
            written = "\\r";
        } else if (c == '\t') {
            written = "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            written = hex();
        } else if (c == '\\') {
            written = "\\\\";
        } else {
            written = text.substr(i, 1);
        }
        if (out.size() + written.size() > max_bytes) break;
        out.append(written);
        i += used;
        if (out.size() <= room) cut = out.size();
    }
    if (i < total) {
        out.resize(cut);
        out += "... (";
        out += std::to_string(total);
        out += " bytes)";
    }
    return out;
}

}  // namespace varnel::runtime
