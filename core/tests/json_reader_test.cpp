/*
 * Checks that the JSON reader parses text into values that keep their number kind and digits,
 * decodes string escapes, and reports syntax errors with line and column. It also checks that it
 * enforces a 127-level nesting limit. A small three-member record, read through `read_record` with
 * a per-member callback, shows how records are read from objects or positional arrays. It shows
 * how errors differ between reading from text, which gives positions and refuses repeated keys,
 * and reading from an already parsed value, which gives no positions and takes the last repeat.
 * Further cases cover the typed scalar readers, the list and map readers with their element cap,
 * and the identifier text helpers.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/src/json/reader.hpp"
#include "core/src/json/writer.hpp"

using namespace varnel::core::json;
using varnel::Err;

namespace {

// Expects the parse to fail and returns its full error text, position included. It returns an
// empty string if the parse succeeded.
std::string parse_error(std::string_view text) {
    auto r = parse(text);
    EXPECT_FALSE(r.ok()) << text;
    return r.ok() ? std::string() : r.error().to_string();
}

// A small record in the style of the wire records: "type" required, two optional members.
struct Envelope {
    // Required: a record without it fails with "missing field".
    std::string type;
    // Kept as a raw Value so any JSON kind is accepted. When the member is absent the Value stays
    // null.
    Value account_id;
    std::optional<double> price;
};
// The position in this list is the index `read_record` hands to the callback, and also the
// member's place in array form.
constexpr std::string_view kFields[] = {"type", "accountId", "price"};
// Both masks name only member 0, "type". The last text is the expectation quoted when an array
// form has the wrong length.
constexpr RecordShape kShape{"struct Envelope", kFields, bit(0), bit(0), "struct Envelope with 3 elements"};

JsonResult<Envelope> read_envelope(const Value& v, ReadMode mode) {
    Envelope e;
    // The callback runs once per member found. The `default` branch covers index 2, "price", since
    // the list has three names.
    auto r = read_record(v, kShape, mode, [&](std::size_t i, const Value& f) -> Status {
        switch (i) {
            case 0: return assign(e.type, read_string(f));
            case 1: e.account_id = f; return {};
            default: return assign(e.price, read_opt_f64(f));
        }
    });
    // A failure from any member, or from the record's shape, is passed through unchanged.
    if (!r) return Err{std::move(r).error()};
    return e;
}

// Parses and reads in one step, so errors carry the text position at which reading stopped.
std::string text_error(std::string_view text) {
    auto r = read_text(text, read_envelope);
    EXPECT_FALSE(r.ok()) << text;
    return r.ok() ? std::string() : r.error().to_string();
}

// Reads from a value already parsed, so its errors carry no position.
std::string value_error(std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v.ok()) << text;
    auto r = read_envelope(v.value(), ReadMode::Value);
    EXPECT_FALSE(r.ok()) << text;
    return r.ok() ? std::string() : r.error().to_string();
}

}  // namespace

TEST(JsonParse, NumbersKeepTheirKind) {
    // 2^63−1 still fits Int, while 2^63 and 2^64−1 become UInt. 2^64 and −2^63−1 fit neither and
    // fall to Float, which keeps its original digits. "1.0" is Float despite being integral.
    auto v = parse(R"([0, -7, 9223372036854775807, 9223372036854775808, 18446744073709551615,
                      18446744073709551616, -9223372036854775809, 1.0, 1e3, -0.5])");
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    const auto& a = v->items();
    EXPECT_EQ(a[0].kind(), Value::Kind::Int);
    EXPECT_EQ(a[1].as_int(), -7);
    EXPECT_EQ(a[2].kind(), Value::Kind::Int);
    EXPECT_EQ(a[3].kind(), Value::Kind::UInt);
    EXPECT_EQ(a[4].as_uint(), 18446744073709551615ull);
    EXPECT_EQ(a[5].kind(), Value::Kind::Float);
    EXPECT_EQ(a[5].number_text(), "18446744073709551616");
    EXPECT_EQ(a[6].kind(), Value::Kind::Float);
    EXPECT_EQ(a[7].kind(), Value::Kind::Float);
    EXPECT_EQ(a[7].number_text(), "1.0");
    EXPECT_EQ(a[8].as_double(), 1000.0);
    EXPECT_EQ(a[9].as_double(), -0.5);
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
    auto v = parse(R"("a\"b\\c\/\n\u00e9\ud83d\ude00 ü")");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->as_string(), "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80 \xC3\xBC");
}

TEST(JsonParse, SyntaxErrorsNameLineAndColumn) {
    EXPECT_EQ(parse_error("{\"a\":1}x"), "trailing characters at line 1 column 8");
    EXPECT_EQ(parse_error("{\n  \"a\": tru }"), "expected ident at line 2 column 11");
    EXPECT_EQ(parse_error("[1,]"), "trailing comma at line 1 column 4");
    EXPECT_EQ(parse_error("01"), "invalid number at line 1 column 2");
    EXPECT_NE(parse_error("").find("EOF while parsing a value"), std::string::npos);
    EXPECT_NE(parse_error("\"abc").find("EOF while parsing a string"), std::string::npos);
    EXPECT_NE(parse_error("{\"a\" 1}").find("expected `:`"), std::string::npos);
    EXPECT_NE(parse_error("{1:2}").find("key must be a string"), std::string::npos);
    EXPECT_NE(parse_error("\"a\x01\"").find("control character"), std::string::npos);
    EXPECT_NE(parse_error("\"\xff\"").find("invalid unicode code point"), std::string::npos);
    EXPECT_NE(parse_error("\"\\ud800\"").find("hex escape"), std::string::npos);
    EXPECT_NE(parse_error("1e999").find("number out of range"), std::string::npos);
}

TEST(JsonParse, NestingLimitIs127Levels) {
    // 127 nested brackets parse; the 128th level is refused, and the same limit holds for nested
    // objects.
    std::string ok(127, '['), bad(128, '[');
    ok += std::string(127, ']');
    bad += std::string(128, ']');
    EXPECT_TRUE(parse(ok).ok());
    EXPECT_NE(parse_error(bad).find("recursion limit exceeded"), std::string::npos);
    std::string objs;
    for (int i = 0; i < 128; ++i) objs += "{\"a\":";
    objs += "1" + std::string(128, '}');
    EXPECT_NE(parse_error(objs).find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonParse, RepeatedKeysAreKeptButReadAsTheLastValue) {
    auto v = parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->has_duplicate_keys());
    EXPECT_EQ(v->find("a")->as_int(), 3);
    // Dumping writes each key once with its last value, at the key's first position.
    EXPECT_EQ(v->dump(), R"({"a":3,"b":2})");
    EXPECT_FALSE(parse(R"({"a":1,"b":2})")->has_duplicate_keys());
}

TEST(JsonRecord, ReadsObjectsAndArrayForm) {
    // The unknown member "other" is skipped along with its nested content. The absent "accountId"
    // stays a null Value.
    auto a = read_text(R"({"price": 12, "other": {"deep": [1, {"x": null}]}, "type": "QUOTE"})", read_envelope);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->type, "QUOTE");
    EXPECT_TRUE(a->account_id.is_null());
    EXPECT_EQ(a->price, 12.0);

    // Array form fills members by position, so a two-element array leaves "price" unset.
    auto b = read_text(R"(["T", 42])", read_envelope);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->type, "T");
    EXPECT_EQ(b->account_id.as_int(), 42);
    EXPECT_FALSE(b->price);
}

TEST(JsonRecord, ErrorTextsFromText) {
    // A missing field is reported at column 16, the closing brace. A repeat is reported at column
    // 20, the end of the second "type" key.
    EXPECT_EQ(text_error(R"({"accountId": 1})"), "missing field `type` at line 1 column 16");
    EXPECT_EQ(text_error(R"({"type": "A", "type": "B"})"), "duplicate field `type` at line 1 column 20");
    EXPECT_EQ(text_error(R"({"type": 5})"), "invalid type: integer `5`, expected a string at line 1 column 10");
    EXPECT_EQ(text_error(R"({"type": "A", "price": "1.5"})"),
              "invalid type: string \"1.5\", expected f64 at line 1 column 28");
    // An empty array fails on length because member 0 is required. Four elements are one too many,
    // and from text the extra element shows up as trailing characters.
    EXPECT_EQ(text_error("[]"), "invalid length 0, expected struct Envelope with 3 elements at line 1 column 2");
    EXPECT_NE(text_error(R"(["A", 1, 2, 3])").find("trailing characters"), std::string::npos);
    EXPECT_EQ(text_error("true"), "invalid type: boolean `true`, expected struct Envelope at line 1 column 4");
    EXPECT_EQ(text_error(R"({"type": null})"), "invalid type: unit value, expected a string at line 1 column 13");
}

TEST(JsonRecord, ErrorTextsFromValue) {
    // Without text positions, the same too-long array is reported as a length error.
    EXPECT_EQ(value_error(R"(["A", 1, 2, 3])"), "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(value_error(R"({"price": 1})"), "missing field `type`");
    EXPECT_EQ(value_error(R"({"type": [1]})"), "invalid type: sequence, expected a string");
    EXPECT_EQ(value_error(R"({"type": {}})"), "invalid type: map, expected a string");
}

TEST(JsonRecord, ValueModeTakesTheLastOfARepeatedKey) {
    // In value mode the last "type" wins, even though the earlier one had the wrong kind. From
    // text the repeat would be refused, as the duplicate-field case shows.
    auto v = parse(R"({"type": 1, "type": "B", "price": 2.5})");
    ASSERT_TRUE(v.ok());
    auto r = read_envelope(v.value(), ReadMode::Value);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->type, "B");
    EXPECT_EQ(r->price, 2.5);
}

TEST(JsonKinds, FoundTextsAndIntegerRanges) {
    struct Case {
        const char* json;
        std::string error;
    };
    auto i64 = [](const Value& v) { return read_i64(v); };
    // A float found is quoted in its shortest form, so 1e3 appears as 1000.0. An integer out of
    // range is an invalid value rather than an invalid type, and strings are quoted with their
    // escapes restored.
    const Case cases[] = {
        {"1.0", "invalid type: floating point `1.0`, expected i64"},
        {"1e3", "invalid type: floating point `1000.0`, expected i64"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {"\"7\"", "invalid type: string \"7\", expected i64"},
        {"\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected i64"},
        {"false", "invalid type: boolean `false`, expected i64"},
        {"-5", ""},
    };
    for (const auto& c : cases) {
        auto v = parse(c.json);
        ASSERT_TRUE(v.ok()) << c.json;
        auto r = i64(v.value());
        EXPECT_EQ(r.ok() ? std::string() : r.error().message, c.error) << c.json;
    }
    // `read_i32` refuses 2^31 and accepts −2^31, the bottom of its range.
    EXPECT_EQ(read_i32(*parse("2147483648")).error().message, "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(*read_i32(*parse("-2147483648")), -2147483648);
    EXPECT_EQ(read_opt_bool(*parse("\"true\"")).error().message,
              "invalid type: string \"true\", expected a boolean");
    EXPECT_FALSE(read_opt_bool(*parse("null"))->has_value());
    // `read_f64` takes an unsigned integer too, here 2^64−1.
    EXPECT_EQ(*read_f64(*parse("18446744073709551615")), 18446744073709551615.0);
}

TEST(JsonKinds, ListsAndMaps) {
    auto list = read_list_of(*parse(R"(["a","b"])"), [](const Value& e) { return read_string(e); });
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->size(), 2u);
    auto bad = read_list_of(*parse(R"(["a",5])"), [](const Value& e) { return read_string(e); });
    EXPECT_EQ(bad.error().message, "invalid type: integer `5`, expected a string");
    auto notlist = read_list_of(*parse("null"), [](const Value& e) { return read_string(e); });
    EXPECT_EQ(notlist.error().message, "invalid type: unit value, expected a sequence");

    // Each repeated key keeps its first position with its last value: "z" stays at index 0 holding
    // "3", and "a" follows.
    auto map = read_map_of(*parse(R"({"z":"1","a":"2","z":"3"})"), [](const Value& e) { return read_string(e); });
    ASSERT_TRUE(map.ok());
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ((*map)[0], (std::pair<std::string, std::string>{"z", "3"}));
    EXPECT_EQ((*map)[1].first, "a");
    EXPECT_EQ(read_map_of(*parse("\"x\""), [](const Value& e) { return read_string(e); }).error().message,
              "invalid type: string \"x\", expected a map");
}

TEST(JsonKinds, ListsHaveAnElementCap) {
    // Builds a parsed array of n ones.
    auto list_of = [](std::size_t n) {
        std::string text = "[";
        for (std::size_t i = 0; i < n; ++i) text += i ? ",1" : "1";
        return *parse(text + "]");
    };
    // One element past `max_list_elements` is refused, naming 100001 against 100000, while exactly
    // the cap is read.
    auto r = read_list_of(list_of(max_list_elements + 1), [](const Value& e) { return read_i64(e); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid length 100001, expected at most 100000 elements");
    EXPECT_TRUE(read_list_of(list_of(max_list_elements), [](const Value& e) { return read_i64(e); }).ok());
}

TEST(JsonIdentifiers, ValueTextAndOptionalText) {
    struct Case {
        const char* json;
        std::optional<std::string> text;
    };
    // `json_opt_text` gives nullopt for null, while `json_value_text` gives an empty string.
    // Containers come back as compact JSON.
    const Case cases[] = {
        {"null", std::nullopt},
        {"\"ABC\"", "ABC"},
        {"12345", "12345"},
        {"-7", "-7"},
        {"1.5", "1.5"},
        {"true", "true"},
        {"[1, 2]", "[1,2]"},
        {"{\"a\": 1}", "{\"a\":1}"},
        {"18446744073709551615", "18446744073709551615"},
        // Identifiers a double cannot hold keep the digits they were sent with, so a later
        // cancel names the same order.
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        // Any other number reads in its shortest form.
        {"1.50", "1.5"},
        {"2.0", "2.0"},
        {"1e3", "1000.0"},
        {"-0.250", "-0.25"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.json);
        ASSERT_TRUE(v.ok()) << c.json;
        EXPECT_EQ(json_opt_text(v.value()), c.text) << c.json;
        EXPECT_EQ(json_value_text(v.value()), c.text.value_or("")) << c.json;
        // The from-text variant must agree with the two value helpers on every row.
        auto t = json_opt_text_from_text(c.json);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t.value(), c.text) << c.json;
    }
    EXPECT_EQ(json_opt_text(nullptr), std::nullopt);
    // A value built from a double has no source digits, so its shortest form is used.
    EXPECT_EQ(json_value_text(Value(2.5)), "2.5");  // built in memory: shortest form
    EXPECT_FALSE(json_opt_text_from_text("{").ok());
}
