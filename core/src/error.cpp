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
            std::string pm = !paper_money_ ? "None" : (*paper_money_ ? "Some(true)" : "Some(false)");
            return "live account guard: account " + msg_ + " is not a paper account (paperMoney=" + pm +
                   "). Set allow_live = true to trade on live accounts.";
        }
    }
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
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        if (end - p <= n) return false;
        for (int i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += n + 1;
    }
    return true;
}

}  // namespace varnel::core
