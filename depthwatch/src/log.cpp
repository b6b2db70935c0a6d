#include "depthwatch/src/log.hpp"

#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "depthwatch/src/message.hpp"

namespace varnel::depthwatch {

namespace {
std::mutex g_targets_mu;
}  // namespace

std::shared_ptr<spdlog::logger> log_target(std::string_view target) {
    std::lock_guard lk(g_targets_mu);
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = spdlog::default_logger()->clone(name);
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        // Registered meanwhile by another part of the program: use that one.
        if (auto existing = spdlog::get(name)) return existing;
    }
    return logger;
}

namespace {

// `text` with every occurrence of `secret` as "***"; `store` holds the result when one was needed.
std::string_view mask(std::string_view text, std::string_view secret, std::string& store) {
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

}  // namespace

std::string log_text(std::string_view text, std::string_view secret) {
    std::string masked;
    text = mask(text, secret, masked);
    const std::size_t total = text.size();
    std::string out;
    out.reserve(total < kLogTextMax ? total : kLogTextMax + 32);
    std::size_t i = 0;
    while (i < total && i < kLogTextMax) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Keep a whole valid sequence, escape a stray byte.
            std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
            if (len > 1 && i + len <= total && is_utf8(text.substr(i, len))) {
                if (i + len > kLogTextMax) break;
                out.append(text.substr(i, len));
                i += len;
                continue;
            }
            out += fmt::format("\\x{:02x}", c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    if (i < total) out += fmt::format("... ({} bytes)", total);
    return out;
}

std::string retry_trouble(std::chrono::milliseconds pause, std::string_view failure, std::string_view secret) {
    const auto ms = pause.count();
    const std::string in = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
    std::string masked;
    return fmt::format("Reconnecting in {}: {}", in, mask(failure, secret, masked));
}

}  // namespace varnel::depthwatch
