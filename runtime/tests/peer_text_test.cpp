// A peer's text made fit for one log line: the bound holds for what comes out, whatever goes in, and
// a cut falls between two characters, never inside an escape, a UTF-8 sequence or the secret.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/src/peer_text.hpp"

namespace varnel::runtime {
namespace {

std::string times(std::string_view unit, std::size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// What a text of `total` bytes, one unit repeated and written as `cleaned`, comes out as: as many
// whole `cleaned` as fit before the note within the bound.
std::string cut(std::string_view cleaned, std::size_t total) {
    const std::string note = "... (" + std::to_string(total) + " bytes)";
    return times(cleaned, (kLogTextMax - note.size()) / cleaned.size()) + note;
}

TEST(LogText, OutputStaysWithinTheBoundAndCutsWholeCharacters) {
    constexpr std::size_t kMiB = 1u << 20;
    const std::string key = "k3y-0123456789abc";
    struct Case {
        const char* name;
        std::string text;
        std::string secret;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"a mebibyte of ESC", std::string(kMiB, '\x1b'), "", cut("\\x1b", kMiB)},
        {"a mebibyte of NUL", std::string(kMiB, '\0'), "", cut("\\x00", kMiB)},
        {"line feeds", std::string(5000, '\n'), "", cut("\\n", 5000)},
        {"bytes that are not UTF-8", std::string(3000, '\xff'), "", cut("\\xff", 3000)},
        {"a sequence cut short, repeated", times("\xe2\x82", 1000), "", cut("\\xe2\\x82", 2000)},
        {"two-byte characters", times("\xc3\xa9", 1000), "", cut("\xc3\xa9", 2000)},
        {"three-byte characters", times("\xe2\x82\xac", 1000), "", cut("\xe2\x82\xac", 3000)},
        {"four-byte characters", times("\xf0\x9f\x98\x80", 1000), "", cut("\xf0\x9f\x98\x80", 4000)},
        {"backslashes", std::string(2000, '\\'), "", cut("\\\\", 2000)},
        {"plain text", std::string(2000, 'x'), "", cut("x", 2000)},
        {"escapes that just fit", std::string(kLogTextMax / 4, '\x1b'), "", times("\\x1b", kLogTextMax / 4)},
        {"text that just fits", std::string(kLogTextMax, 'x'), "", std::string(kLogTextMax, 'x')},
        {"one byte more", std::string(kLogTextMax + 1, 'x'), "", cut("x", kLogTextMax + 1)},
        // The key where the cut falls: masked first, so no part of it is left.
        {"key at the cut", std::string(580, 'x') + key + std::string(1000, 'y'), key,
         std::string(580, 'x') + "***" + std::string(1, 'y') + "... (1583 bytes)"},
        {"key at the cut after escapes", std::string(145, '\x1b') + key + std::string(100, '\x1b'), key,
         times("\\x1b", 145) + "***" + "... (248 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = log_text(c.text, c.secret);
        EXPECT_LE(out.size(), kLogTextMax);
        EXPECT_TRUE(is_utf8(out));
        EXPECT_EQ(out, c.want);
        for (std::size_t at = 0; !c.secret.empty() && at + 8 <= key.size(); ++at) {
            EXPECT_EQ(out.find(key.substr(at, 8)), std::string::npos) << out;
        }
    }
}

// A smaller bound, as an error quoting a peer's text uses: the same rules within it.
TEST(LogText, SmallerBoundKeepsTheSameRules) {
    EXPECT_EQ(log_text(std::string(1000, '\x1b'), {}, 100), times("\\x1b", 21) + "... (1000 bytes)");
    EXPECT_EQ(log_text("short \x1b", {}, 100), "short \\x1b");
}

}  // namespace
}  // namespace varnel::runtime
