// Push text messages to typed messages: framing, tracking id, envelopes and their log lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/src/dxtrade/ws/frames.hpp"
#include "core/src/dxtrade/ws/push_text.hpp"
#include "core/tests/dx_push_support.hpp"

namespace ws = varnel::core::dxtrade::ws;
using dxpush_test::kind_of;
using dxpush_test::LogCapture;
using Lines = std::vector<std::string>;
using Kinds = std::vector<std::string>;

namespace {

// Frames a payload the way the connector does: its character count from count_chars, a '|', then
// the payload.
std::string framed(std::string_view payload) {
    return std::to_string(ws::count_chars(payload)) + "|" + std::string(payload);
}

// One input text with the tracking id, the message kinds from kind_of and the log lines it must
// produce.
struct FramesCase {
    const char* name;
    std::string text;
    std::optional<std::string> tracking_id;
    Kinds kinds;
    Lines log;  // "[ws] Got message" lines left out
};

// A 36-character part of hex digits and hyphens, the shape that is taken as the tracking id.
const std::string kUuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
const std::string kOrders = R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":1,"quantity":5}]})";
const std::string kPositions = R"({"type":"POSITIONS","accountId":"A1","body":[{"uid":"p1","quantity":5}]})";
// Has bars inside a JSON string and no accountId, so it decodes whole only when its length prefix
// is read.
const std::string kBarInText = R"({"type":"ORDERS","body":[{"orderId":2,"rejectReason":"a|b|c"}]})";

// Keeps only the parse failure and non-JSON part lines, so each case lists just those.
// rfind(prefix, 0) == 0 is a starts-with test.
Lines without_got_lines(const Lines& in) {
    Lines out;
    for (const auto& l : in)
        if (l.rfind("[ws] Got message", 0) != 0 && l.rfind("[ws] ORDERS raw body", 0) != 0 &&
            l.rfind("[ws] POSITIONS raw body", 0) != 0 && l.rfind("[ws] Unhandled", 0) != 0)
            out.push_back(l);
    return out;
}

// A tracking id is a 36-character part of hex digits and hyphens: 36 hyphens pass, and a 'g'
// fails. Only the first one counts, and a second is logged as a non-JSON part. Parts made only of
// digits are skipped as lengths, even 36 digits or a lone 0, but " 12" is not. An unknown type
// still yields an Unhandled message, and each bad part is logged and costs only itself.
TEST(DxPushFrames, Table) {
    const std::string big(400, 'x');
    const std::string big_brace = "{" + std::string(350, 'y');
    const std::vector<FramesCase> cases = {
        {"empty message", "", std::nullopt, {}, {}},
        {"three bars", "|||", std::nullopt, {}, {}},
        {"3|abc", "3|abc", std::nullopt, {}, {"[ws] Non-JSON frame part (3 chars): abc"}},
        {"one framed envelope", framed(kOrders), std::nullopt, {"Orders"}, {}},
        // Both used to lose messages: the prefix was not read.
        {"two payloads back to back", framed(kOrders) + framed(kPositions), std::nullopt, {"Orders", "Positions"}, {}},
        {"bar inside a JSON text", framed(kBarInText), std::nullopt, {"Orders"}, {}},
        {"bar inside a JSON text, then more", framed(kBarInText) + framed(kPositions) + framed(kOrders),
         std::nullopt, {"Orders", "Positions", "Orders"}, {}},
        {"handshake then envelope", framed(kUuid + "|30000|X|") + framed(kOrders), kUuid, {"Orders"},
         {"[ws] Non-JSON frame part (1 chars): X"}},
        {"unframed parts", kUuid + "|" + kOrders + "|" + kPositions, kUuid, {"Orders", "Positions"}, {}},
        {"second tracking id is a non-JSON part", kUuid + "|" + kUuid, kUuid, {},
         {"[ws] Non-JSON frame part (36 chars): " + kUuid}},
        {"36 hyphens pass as tracking id", std::string(36, '-'), std::string(36, '-'), {}, {}},
        {"36-char part with a g is not a tracking id",
         "g" + kUuid.substr(1) + "|" + kUuid, kUuid, {},
         {"[ws] Non-JSON frame part (36 chars): g" + kUuid.substr(1)}},
        {"36 digits are a skipped length", std::string(36, '1'), std::nullopt, {}, {}},
        {"lone 0 skipped", "0", std::nullopt, {}, {}},
        {"blank and digits are not a length", " 12", std::nullopt, {}, {"[ws] Non-JSON frame part (3 chars):  12"}},
        {"empty object", "{}", std::nullopt, {},
         {"[ws] Failed to parse envelope: missing field `type` at line 1 column 2 | raw: {}"}},
        {"unknown type", R"({"type":"NOPE"})", std::nullopt, {"Unhandled:NOPE"}, {}},
        {"type not a text", R"({"type":5})", std::nullopt, {},
         {"[ws] Failed to parse envelope: invalid type: integer `5`, expected a string at line 1 column 9 | raw: "
          "{\"type\":5}"}},
        {"duplicate type", R"({"type":"A","type":"B"})", std::nullopt, {},
         {"[ws] Failed to parse envelope: duplicate field `type` at line 1 column 18 | raw: "
          "{\"type\":\"A\",\"type\":\"B\"}"}},
        {"trailing characters", R"({"type":"A"} x)", std::nullopt, {},
         {"[ws] Failed to parse envelope: trailing characters at line 1 column 14 | raw: {\"type\":\"A\"} x"}},
        {"long non-JSON part cut to 200 characters", big, std::nullopt, {},
         {"[ws] Non-JSON frame part (400 chars): " + big.substr(0, 200)}},
        {"a bad part costs only itself", kOrders + "|garbage|" + kPositions, std::nullopt, {"Orders", "Positions"},
         {"[ws] Non-JSON frame part (7 chars): garbage"}},
    };
    // Each case gets its own capture, so log lines never carry over from one case to the next.
    for (const auto& c : cases) {
        LogCapture log;
        auto r = ws::parse_ws_frames(c.text);
        Kinds kinds;
        for (const auto& m : r.messages) kinds.push_back(kind_of(m));
        EXPECT_EQ(r.tracking_id, c.tracking_id) << c.name;
        EXPECT_EQ(kinds, c.kinds) << c.name;
        EXPECT_EQ(without_got_lines(log.lines()), c.log) << c.name;
    }
}

// The failed envelope line starts with the fixed prefix and ends with " | raw: " plus the first
// 300 of the part's 350 characters. The error text in between is not checked.
TEST(DxPushFrames, FailedEnvelopeLineCutsAt300Characters) {
    const std::string part = "{" + std::string(349, 'y');  // 350 characters, invalid JSON
    LogCapture log;
    auto r = ws::parse_ws_frames(part);
    EXPECT_TRUE(r.messages.empty());
    const Lines lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "[ws] Failed to parse envelope: ";
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u);
    const std::string tail = " | raw: " + part.substr(0, 300);
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
}

// 250 "é" are 500 bytes. The line reports 250 chars and keeps 200 é (400 bytes); a cut at 200
// bytes would keep only 100.
TEST(DxPushFrames, CutsCountCharactersNotBytes) {
    std::string part;
    for (int i = 0; i < 250; ++i) part += "é";
    LogCapture log;
    (void)ws::parse_ws_frames(part);
    std::string expected = "[ws] Non-JSON frame part (250 chars): ";
    for (int i = 0; i < 200; ++i) expected += "é";
    EXPECT_EQ(log.lines(), Lines{expected});
}

// A string id is logged with its quotes, a numeric id bare, and a missing id as null.
TEST(DxPushFrames, GotMessageLineShowsAccountIdAsJson) {
    LogCapture log;
    (void)ws::parse_ws_frames(R"({"type":"X","accountId":"A1"}|{"type":"Y","accountId":77}|{"type":"Z"})");
    Lines got;
    for (const auto& l : log.lines())
        if (l.rfind("[ws] Got message", 0) == 0) got.push_back(l);
    EXPECT_EQ(got, (Lines{"[ws] Got message type=X accountId=\"A1\"", "[ws] Got message type=Y accountId=77",
                          "[ws] Got message type=Z accountId=null"}));
}

// Hostile nesting fails one part with the reader's limit and never exhausts the stack.
TEST(DxPushFrames, NestingLimitOnEveryFrame) {
    // Wraps the body in the given number of nested empty arrays inside a QUOTE envelope.
    const auto nested = [](std::size_t levels) {
        return R"({"type":"QUOTE","body":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    {
        LogCapture log(false);
        // The envelope is level 1, so a body may hold 126 levels.
        auto ok = ws::parse_ws_frames(framed(nested(126)));
        ASSERT_EQ(ok.messages.size(), 1u);
        EXPECT_EQ(kind_of(ok.messages[0]), "Unhandled:QUOTE");  // the body's elements are no quotes
    }
    // With 127 levels the limit is just exceeded, and 100000 would exhaust the stack if nesting
    // were not bounded. In both cases only the nested part fails, and the framed ORDERS after it
    // still decodes.
    for (std::size_t levels : {127u, 100000u}) {
        LogCapture log;
        const std::string text = framed(nested(levels)) + framed(kOrders);
        auto r = ws::parse_ws_frames(text);
        ASSERT_EQ(r.messages.size(), 1u) << levels;
        EXPECT_EQ(kind_of(r.messages[0]), "Orders");
        bool limit_logged = false;
        for (const auto& l : log.lines())
            limit_logged |= l.find("[ws] Failed to parse envelope: recursion limit exceeded") == 0;
        EXPECT_TRUE(limit_logged) << levels;
    }
}

// Covers a non-JSON part, an envelope with no type, a valid ORDERS, an unknown type and a QUOTE
// with an object body. With the debug log off, none of their lines may appear.
TEST(DxPushFrames, NothingLoggedWhenDebugIsOff) {
    LogCapture log(false);
    (void)ws::parse_ws_frames("3|abc|{}|" + kOrders + R"(|{"type":"NOPE"}|{"type":"QUOTE","body":{}})");
    EXPECT_EQ(log.lines(), Lines{});
}

}  // namespace

namespace {

// Every caller of the decoder is bounded, not only the reader: a text above the limit yields nothing.
TEST(DxPushFrames, ATextAboveTheLimitYieldsNothing) {
    // The body grows in "[]," steps to at least 16 MiB (16u << 20 = 16777216 bytes), twice the
    // 8388608-byte limit named in the drop line.
    std::string body = "[";
    while (body.size() < (16u << 20)) body += "[],";
    body += "[]]";
    const std::string text = framed(R"({"type":"ORDERS","accountId":"A","body":)" + body + "}");
    // The drop line is read from stderr, captured directly rather than through LogCapture.
    testing::internal::CaptureStderr();
    ws::WsFrames frames = ws::parse_ws_frames(text);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(frames.messages.empty());
    // The whole text is dropped, so not even a tracking id is read from it.
    EXPECT_FALSE(frames.tracking_id);
    EXPECT_NE(err.find("[ws] Push message of " + std::to_string(text.size()) + " bytes dropped (limit 8388608)"),
              std::string::npos);
    // Just below the limit, the same shape is decoded as usual.
    const std::string small = framed(R"({"type":"ORDERS","accountId":"A","body":[]})");
    // The same envelope shape with an empty body is far below the limit and gives exactly one
    // message.
    EXPECT_EQ(ws::parse_ws_frames(small).messages.size(), 1u);
}

}  // namespace
