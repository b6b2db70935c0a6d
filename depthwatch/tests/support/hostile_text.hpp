#pragma once
// Texts a hostile depth service sends back (a close reason, a reply line) to get the key it was given,
// a forged line or terminal escapes into our log, and the test that a line, error text or trouble text
// built from one is fit for one log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/src/peer_text.hpp"
#include "testing/src/log_line.hpp"

namespace varnel::depthwatch::test {

struct HostileText {
    const char* what;
    std::string text;
};

// Each holds `key`: beside a forged line, terminal escapes and bytes that are not UTF-8; past the cut
// of a log text (about a kilobyte, as a close reason may be); across the cut; and behind escapes that
// take four times their size once written.
inline std::vector<HostileText> hostile_texts(const std::string& key) {
    return {
        {"forged line", "key " + key + "\nL2 QUIC: forged line \x1b[31mred\x1b[0m caf\xe9 \xff"},
        {"key past the cut", std::string(1000, 'r') + key + "\r\x1b"},
        {"key across the cut", std::string(runtime::kLogTextMax - 20, 's') + key + std::string(300, 't')},
        {"escapes", std::string(1000, '\x1b') + key},
    };
}

// No control character, well-formed UTF-8, no part of `key`, and cut: the bound of a log text and our
// own words around it.
inline ::testing::AssertionResult fit_for_a_line(const std::string& text, const std::string& key) {
    if (!varnel::testing::one_log_line(text, runtime::kLogTextMax + 256))
        return ::testing::AssertionFailure() << "not one clean line (" << text.size() << " bytes): " << text;
    if (text.find(key.substr(0, 8)) != std::string::npos) return ::testing::AssertionFailure() << "key in: " << text;
    return ::testing::AssertionSuccess();
}

}  // namespace varnel::depthwatch::test
