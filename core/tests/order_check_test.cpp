/*
 * Tests check_order, which takes an OrderCheck (side, order type, quantity, limit price, stop
 * price, time in force, account). On refusal it returns a Config-kind CoreError whose message
 * quotes the bad input. Also tests the symbol_text helpers upper_case, normalize_symbol and
 * trim_white_space.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/src/trading/order_check.hpp"
#include "core/src/trading/symbol_text.hpp"

using namespace varnel::core;

TEST(OrderCheck, AcceptsEveryListedShape) {
    // Each order type comes with just the prices it needs; a fractional quantity is fine, and
    // kMaxOrderQuantity itself passes, so the maximum is inclusive. A missing account is accepted.
    const OrderCheck ok[] = {
        {"BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt},
        {"SELL", "LIMIT", 0.5, 10.03, std::nullopt, "GTC", "A1"},
        {"BUY", "STOP_MARKET", 100, std::nullopt, 9.5, "IOC", std::nullopt},
        {"SELL", "STOP_LIMIT", kMaxOrderQuantity, 9.4, 9.5, "GTX", std::nullopt},
    };
    for (const auto& o : ok) EXPECT_TRUE(check_order(o)) << o.side << " " << o.order_type;
}

TEST(OrderCheck, RefusesBadInputWithItsOwnText) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Case {
        OrderCheck o;
        const char* text;
    };
    // Side, type and time in force are case-sensitive. Quantities echo with one decimal (0 as
    // "0.0"). Messages are matched by substring, so some cases give only a fragment. An empty
    // account string is refused where nullopt passes.
    const Case cases[] = {
        {{"buy", "MARKET", 1, {}, {}, "DAY", {}}, "Order side must be \"BUY\" or \"SELL\" (got \"buy\")"},
        {{"", "MARKET", 1, {}, {}, "DAY", {}}, "Order side must be \"BUY\" or \"SELL\" (got \"\")"},
        {{"BUY", "limit", 1, 1.0, {}, "DAY", {}}, "Unknown order type \"limit\""},
        {{"BUY", "MARKET", 1, {}, {}, "FOK", {}}, "Unknown time in force \"FOK\""},
        {{"BUY", "MARKET", 0, {}, {}, "DAY", {}}, "Order quantity must be a finite number above zero (got 0.0)"},
        {{"BUY", "MARKET", -1, {}, {}, "DAY", {}}, "Order quantity must be a finite number above zero (got -1.0)"},
        {{"BUY", "MARKET", nan, {}, {}, "DAY", {}}, "Order quantity must be a finite number above zero"},
        {{"BUY", "MARKET", 1e308, {}, {}, "DAY", {}}, "is above the maximum"},
        {{"BUY", "LIMIT", 1, {}, {}, "DAY", {}}, "A finite limit price above zero is required for LIMIT orders"},
        {{"BUY", "LIMIT", 1, 0.0, {}, "DAY", {}}, "limit price above zero"},
        {{"BUY", "STOP_LIMIT", 1, inf, 1.0, "DAY", {}}, "limit price above zero"},
        {{"BUY", "STOP_MARKET", 1, {}, {}, "DAY", {}}, "A finite stop price above zero is required for STOP_MARKET"},
        {{"BUY", "STOP_LIMIT", 1, 1.0, -2.0, "DAY", {}}, "stop price above zero"},
        {{"BUY", "MARKET", 1, {}, {}, "DAY", ""}, "No account selected for the order"},
    };
    for (const auto& c : cases) {
        auto r = check_order(c.o);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
        EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    }
}

TEST(OrderCheck, EchoedInputIsCutAndPrintable) {
    // A 500-character side with a newline must come back as a message under 140 characters with no
    // line break, so the echoed input is cut and escaped.
    std::string side(500, 'x');
    side[3] = '\n';
    auto r = check_order({side, "MARKET", 1, {}, {}, "DAY", {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos);
    EXPECT_LT(r.error().message().size(), 140u);
}

TEST(SymbolText, UpperCaseIsFullAndLocaleFree) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The expected outputs are compared byte for byte, and include multi-byte letters, an empty
    // string and an invalid leading byte.
    const Case cases[] = {
        {"ibm", "IBM"},          {"brk.b", "BRK.B"},          {"stra\xc3\x9f" "e", "STRASSE"},
        {"i\xcc\x87", "I\xcc\x87"}, {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"}, {"", ""},
        {"\xff" "a", "\xef\xbf\xbd" "A"},
    };
    for (const auto& c : cases) EXPECT_EQ(upper_case(c.in), c.out) << c.in;
}

TEST(SymbolText, TrimsUnicodeWhiteSpace) {
    // normalize_symbol trims both ends and upper-cases the result; input made only of white space
    // becomes empty.
    EXPECT_EQ(normalize_symbol("  aapl\t"), "AAPL");
    EXPECT_EQ(normalize_symbol("\xc2\xa0msft\xe3\x80\x80"), "MSFT");  // NBSP, ideographic space
    EXPECT_EQ(normalize_symbol(" \xe3\x80\x80 "), "");
    // trim_white_space leaves inner spaces alone.
    EXPECT_EQ(trim_white_space("a b"), "a b");
}
