// Texts from TWS/Gateway are valid UTF-8 whatever the gateway sends: ill-formed bytes become U+FFFD,
// and the escapes TWS writes into error texts and long names become their characters.
#include <gtest/gtest.h>

#include <string>

#include "testing/src/fake_tws/fake_tws.hpp"
#include "twsapi/src/messages.hpp"
#include "twsapi/src/text.hpp"

using namespace varnel::twsapi;
namespace frames = varnel::testing::tws_frames;

namespace {
const std::string kFffd = "\xEF\xBF\xBD";
}

TEST(TwsText, IllFormedBytesBecomeReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"AAPL", "AAPL"},
        {"Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale", "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // four bytes, well formed
        {"a\xFF" "b", "a" + kFffd + "b"},                          // a byte that never starts one
        {"\xC3", kFffd},                                          // cut at the end
        {"\xE2\x82" "A", kFffd + "A"},                            // cut in the middle: one for the part
        {"\xC0\xAF", kFffd + kFffd},                              // overlong
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},                  // an encoded surrogate
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},      // above U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(valid_utf8(in), want) << in;
}

TEST(TwsText, EscapesBecomeCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"Order rejected", "Order rejected"},
        {"Soci\\u00e9t\\u00E9", "Soci\xC3\xA9t\xC3\xA9"},
        {"\\u20ac 5", "\xE2\x82\xAC 5"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},   // a surrogate pair is one character
        {"\\ud83d!", kFffd + "!"},                  // a lone high surrogate
        {"\\ude00", kFffd},                         // a lone low surrogate
        {"\\u00", "\\u00"},                         // not four hex digits: left as it is
        {"C:\\path \\x41", "C:\\path \\x41"},
        {"\\u00e9\xFF", "\xC3\xA9" + kFffd},        // then made valid
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(unescape_tws_text(in), want) << in;
}

// As the decoders hand them on: error texts and long names unescaped, every other text made valid.
TEST(TwsText, DecodedRecordsCarryValidText) {
    auto split = [](const std::string& framed) {
        auto f = Frame::split(std::string_view(framed).substr(4));
        EXPECT_TRUE(f.ok());
        return f;
    };
    const std::string err = frames::error(7, 201, "Order rejected - reason: Soci\\u00e9t\\u00e9 \xFF");
    auto e = decode_error(*split(err));
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->message, "Order rejected - reason: Soci\xC3\xA9t\xC3\xA9 " + kFffd);
    EXPECT_EQ(TwsError::from_tws(e->code, e->message).text(),
              "TWS error 201: Order rejected - reason: Soci\xC3\xA9t\xC3\xA9 " + kFffd);

    const std::string details = frames::contract_data(9, {"SGO", "Soci\\u00e9t\\u00e9 \xC3", "Banks\xFE", "", 1, {}});
    auto d = decode_contract_details(*split(details));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->long_name, "Soci\xC3\xA9t\xC3\xA9 " + kFffd);
    EXPECT_EQ(d->industry, "Banks" + kFffd);

    const std::string row = frames::market_depth_l2(9, 0, "NSDQ\x80", 0, 1, 10.5, 100);
    auto r = decode_market_depth_l2(*split(row));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->market_maker, "NSDQ" + kFffd);

    // An error about a field quotes what came, made valid too.
    const std::string bad = frames::raw({"12", "1", "9", "\xC3", "0", "1", "1.5", "1"});
    auto b = decode_market_depth(*split(bad));
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(valid_utf8(b.error().text()), b.error().text());
}
