// Splitting push text messages into framing parts: length prefixes read, '|' splitting as fallback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/dxtrade/ws/push_text.hpp"

namespace ws = varnel::core::dxtrade::ws;

namespace {

std::vector<std::string> parts_of(std::string_view text) {
    std::vector<std::string> out;
    for (auto p : ws::split_ws_parts(text)) out.emplace_back(p);
    return out;
}

// Frames a payload the way the connector does, counting characters.
std::string framed(std::string_view payload) {
    return std::to_string(ws::count_chars(payload)) + "|" + std::string(payload);
}

using Parts = std::vector<std::string>;

struct SplitCase {
    const char* name;
    std::string text;
    Parts parts;
};

TEST(DxPushSplit, Table) {
    const std::string a = R"({"type":"ORDERS","body":[]})";
    const std::string b = R"({"type":"POSITIONS","body":[{"uid":"x"}]})";
    const std::string bar = R"({"type":"ORDERS","body":[{"text":"a|b|c"}]})";
    const std::string uuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
    const std::vector<SplitCase> cases = {
        {"empty", "", {""}},
        {"three bars", "|||", {"", "", "", ""}},
        {"short non-JSON framed", "3|abc", {"abc"}},
        {"one framed envelope", framed(a), {a}},
        {"two framed envelopes back to back", framed(a) + framed(b), {a, b}},
        {"bar inside a JSON text", framed(bar), {bar}},
        {"bar inside JSON text then another", framed(bar) + framed(a), {bar, a}},
        {"handshake payload is split at bars", framed(uuid + "|30000|X|"), {uuid, "30000", "X", ""}},
        {"handshake then envelope", framed(uuid + "|30000|X|") + framed(a), {uuid, "30000", "X", "", a}},
        {"unframed parts split at every bar", uuid + "|" + a + "|" + b, {uuid, a, b}},
        {"length longer than the rest is no prefix", "99|" + a, {"99", a}},
        {"length off a boundary is no prefix", "5|" + a, {"5", a}},
        {"36 digits are no prefix", std::string(36, '7') + "|" + a, {std::string(36, '7'), a}},
        {"zero length", "0|" + a, {"0", a}},
        {"digits only", "12345", {"12345"}},
        {"payload followed by a separator", framed(a) + "|" + framed(b), {a, b}},
        {"blank then digits is no prefix", " 12|x", {" 12", "x"}},
        {"framed payload followed by unframed text", framed(a) + "|abc", {a, "abc"}},
        {"truncated payload falls back to splitting", "80|" + a.substr(0, 10), {"80", a.substr(0, 10)}},
    };
    for (const auto& c : cases) EXPECT_EQ(parts_of(c.text), c.parts) << c.name;
}

TEST(DxPushSplit, LengthsInCodePointsUtf16UnitsOrBytes) {
    // "é" is 1 code point, 1 UTF-16 unit, 2 bytes; "😀" is 1 code point, 2 UTF-16 units, 4 bytes.
    const std::string p1 = R"({"type":"X","body":"é😀|"})";
    const std::string p2 = R"({"type":"Y"})";
    const std::size_t chars = ws::count_chars(p1);
    const std::size_t units = chars + 1;
    const std::size_t bytes = p1.size();
    ASSERT_EQ(bytes, chars + 4);
    for (std::size_t n : {chars, units, bytes}) {
        const std::string text = std::to_string(n) + "|" + p1 + framed(p2);
        EXPECT_EQ(parts_of(text), (Parts{p1, p2})) << "length " << n;
    }
}

TEST(DxPushSplit, CharacterCountingAndCuts) {
    EXPECT_EQ(ws::count_chars(""), 0u);
    EXPECT_EQ(ws::count_chars("abc"), 3u);
    EXPECT_EQ(ws::count_chars("é😀x"), 3u);
    EXPECT_EQ(ws::count_chars("\xff\xfe"), 2u);      // stray bytes count one each
    EXPECT_EQ(ws::count_chars("\xe2\x82"), 2u);      // a truncated sequence too
    // Long ASCII runs are counted eight bytes at a time; what breaks a run is still counted right.
    EXPECT_EQ(ws::count_chars(std::string(17, 'a') + "é" + std::string(9, 'b')), 27u);
    EXPECT_EQ(ws::count_chars("abcdefg\xff" "abcdefgh" "\xf0\x9f\x98\x80"), 17u);
    EXPECT_EQ(ws::cut_chars("é😀x", 2), "é😀");
    EXPECT_EQ(ws::cut_chars("abc", 10), "abc");
    EXPECT_EQ(ws::cut_chars("abc", 0), "");
}

}  // namespace

namespace {

// Prefixes that keep pointing at no boundary cost a bounded walk, not one per prefix: this text
// would take billions of steps if every prefix were followed. The parts are those of plain splitting.
TEST(DxPushSplit, HostilePrefixesStayLinear) {
    std::string text;
    for (int i = 0; i < 66666; ++i) text += "100008|x|";  // each length ends on an 'x'
    const auto parts = ws::split_ws_parts(text);
    ASSERT_EQ(parts.size(), 2u * 66666u + 1u);
    EXPECT_EQ(parts[0], "100008");
    EXPECT_EQ(parts[1], "x");
    EXPECT_EQ(parts[parts.size() - 2], "x");
    EXPECT_EQ(parts.back(), "");
}

}  // namespace
