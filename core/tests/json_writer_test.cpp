/*
 * Tests the JSON text layer. format_f64 must write each double in the shortest form that reads
 * back to the same bits. JsonWriter must escape strings and place commas and nulls itself as
 * values are pushed. Parsed values must survive both dump and a trip through nlohmann::json
 * unchanged.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "core/src/json/interop.hpp"
#include "core/src/json/reader.hpp"
#include "core/src/json/writer.hpp"

using namespace varnel::core::json;

// The table pins where exponent form starts. 1e15 still prints in full with a trailing ".0", while
// 1e16 and 1e-7 switch to exponents. NaN and both infinities become null, since JSON has no
// spelling for them.
TEST(JsonWriter, FloatsInShortestRoundTripForm) {
    struct Case {
        double v;
        const char* text;
    };
    const Case cases[] = {
        {100.0, "100.0"},   {0.0, "0.0"},          {-0.0, "-0.0"},        {1.5, "1.5"},
        {0.1, "0.1"},       {5.25, "5.25"},        {-12.0, "-12.0"},      {100000.0, "100000.0"},
        {1e15, "1000000000000000.0"},              {1e16, "1e16"},        {1.5e300, "1.5e300"},
        {0.0001, "0.0001"}, {1e-5, "0.00001"},     {1e-7, "1e-7"},        {123.456, "123.456"},
        {1.7976931348623157e308, "1.7976931348623157e308"},               {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.v;
}

TEST(JsonWriter, FloatsReadBackExactly) {
    // A fixed seed makes the 20000 random bit patterns the same on every run. Non-finite patterns
    // are skipped because they write as null and cannot read back as a number.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        std::string s = format_f64(d);
        auto v = parse(s);
        ASSERT_TRUE(v.ok()) << s;
        EXPECT_EQ(v->as_double(), d) << s;
    }
}

TEST(JsonWriter, EscapesTextsAndPlacesCommas) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.field("t", std::string("q\"b\\s\n\t\x01\x1f é"));
    w.field("none", std::optional<double>{});
    w.field("n", std::optional<std::int64_t>{-3});
    w.key("list");
    w.begin_array();
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.uint64(18446744073709551615ull);
    w.boolean(false);
    w.end_array();
    w.field("tags", std::vector<std::string>{"a", "b"});
    w.end_object();
    EXPECT_EQ(out, "{\"t\":\"q\\\"b\\\\s\\n\\t\\u0001\\u001f \xC3\xA9\",\"none\":null,\"n\":-3,"
                   "\"list\":[{},[],18446744073709551615,false],\"tags\":[\"a\",\"b\"]}");
    EXPECT_TRUE(parse(out).ok());
}

TEST(JsonWriter, ValuesRoundTripThroughTextAndNlohmann) {
    const char* text = R"({"a":[1,-2,3.25,"x",null,true],"b":{"c":18446744073709551615},"d":1e300})";
    auto v = parse(text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->dump(), R"({"a":[1,-2,3.25,"x",null,true],"b":{"c":18446744073709551615},"d":1e300})");
    nlohmann::json j = to_nlohmann(v.value());
    EXPECT_EQ(j["b"]["c"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(from_nlohmann(j), v.value());
    EXPECT_TRUE(to_nlohmann(Value(std::numeric_limits<double>::quiet_NaN())).is_null());
}
