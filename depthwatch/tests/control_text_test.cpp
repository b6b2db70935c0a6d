// Control messages for both transports, the authentication reply rule and the classification of the
// service's text frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "depthwatch/src/control.hpp"

namespace varnel::depthwatch {
namespace {

using K = ControlKind;
using T = ControlTransport;

// Exact texts per transport. The WebSocket form has no trailing newline and orders its keys
// alphabetically (action, depth, symbol). The QUIC form ends in a newline and keeps action,
// symbol, depth in that order.
TEST(ControlText, MessagesPerTransport) {
    struct Case {
        K kind;
        T transport;
        ControlValues values;
        std::string text;
    };
    // Depth is written as given, including negative and zero. An Auth without a key still sends
    // api_key as an empty string. Quotes, backslashes and newlines in the symbol come out escaped.
    const std::vector<Case> cases = {
        {K::SetDepth, T::WebSocket, {"XYZ", 10, {}}, R"({"action":"set_depth","depth":10,"symbol":"XYZ"})"},
        {K::SetDepth, T::Quic, {"XYZ", 10, {}}, "{\"action\":\"set_depth\",\"symbol\":\"XYZ\",\"depth\":10}\n"},
        {K::SetDepth, T::WebSocket, {"A", -3, {}}, R"({"action":"set_depth","depth":-3,"symbol":"A"})"},
        {K::SetDepth, T::Quic, {"A", 0, {}}, "{\"action\":\"set_depth\",\"symbol\":\"A\",\"depth\":0}\n"},
        {K::Subscribe, T::WebSocket, {"AAPL", 0, {}}, R"({"action":"subscribe","symbol":"AAPL"})"},
        {K::SubscribeL1, T::Quic, {"AAPL", 0, {}}, "{\"action\":\"subscribe_l1\",\"symbol\":\"AAPL\"}\n"},
        {K::SubscribeLuld, T::WebSocket, {"AAPL", 0, {}}, R"({"action":"subscribe_luld","symbol":"AAPL"})"},
        {K::Pong, T::WebSocket, {}, R"({"action":"pong"})"},
        {K::Auth, T::Quic, {{}, 0, "k-1"}, "{\"action\":\"auth\",\"api_key\":\"k-1\"}\n"},
        {K::Auth, T::Quic, {}, "{\"action\":\"auth\",\"api_key\":\"\"}\n"},
        {K::Subscribe, T::WebSocket, {"A\"B\\C\n", 0, {}}, R"({"action":"subscribe","symbol":"A\"B\\C\n"})"},
        // Bytes that are not UTF-8 are replaced, never thrown over.
        {K::Subscribe, T::Quic, {"A\xff", 0, {}}, "{\"action\":\"subscribe\",\"symbol\":\"A\xef\xbf\xbd\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(control_message(c.kind, c.transport, c.values), c.text) << c.text;
}

// A line is accepted when it holds the quoted token "ok" anywhere, unless its top-level member ok
// is false or null. Nested members are ignored, and an unquoted ok or a longer quoted word such as
// "okay" does not count.
TEST(ControlText, AuthReplyRule) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"status":"ok"})", true},
        {R"({"ok":true})", true},
        {R"(["ok"])", true},
        {R"(some "ok" text)", true},
        {R"({"ok":false})", false},
        {R"({"ok":null})", false},
        {R"({"a":{"ok":false},"b":"ok"})", true},  // only the top-level member counts
        {"ok", false},
        {R"("okay")", false},
        {"", false},
        {R"({"status":"denied"})", false},
    };
    for (const auto& [line, accepted] : cases) EXPECT_EQ(auth_reply_accepted(line), accepted) << line;
}

// Only a top-level member type whose string is exactly Ping or Status, case included, picks a
// kind. Any other valid JSON, bare strings and numbers included, is Unknown. Trailing text,
// invalid UTF-8, empty input and deep nesting are NotJson.
TEST(ControlText, ServiceTextClassification) {
    // A hundred nested arrays is well-formed JSON, yet the classifier reports NotJson, so its
    // nesting limit lies at or below 100.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::vector<std::pair<std::string, ServiceText>> cases = {
        {R"({"type":"Ping"})", ServiceText::Ping},
        {R"({"type":"Ping","ts":1,"x":{"type":"Status"}})", ServiceText::Ping},
        {R"({"type":"Status","message":"ok"})", ServiceText::Status},
        {R"({"type":"ping"})", ServiceText::Unknown},
        {R"({"type":1})", ServiceText::Unknown},
        {R"({"kind":"Ping"})", ServiceText::Unknown},
        {R"({"x":{"type":"Ping"}})", ServiceText::Unknown},
        {R"("Ping")", ServiceText::Unknown},
        {"42", ServiceText::Unknown},
        {"not json", ServiceText::NotJson},
        {R"({"type":"Ping"} trailing)", ServiceText::NotJson},
        {"{\"type\":\"\xff\"}", ServiceText::NotJson},
        {deep, ServiceText::NotJson},
        {"", ServiceText::NotJson},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(classify_service_text(text), kind) << text;
}

}  // namespace
}  // namespace varnel::depthwatch
