// Ownership rules of the JSON value: digits, blocks and strings must survive every copy and move,
// and nothing may be freed twice or read after it is freed (these run under ASan).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/src/json/reader.hpp"
#include "core/src/json/value.hpp"

using namespace varnel::core::json;

namespace {

// On a failed parse this records the failure and returns a null Value, so the calling test can go
// on.
Value parsed(std::string_view text) {
    auto r = parse(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(r).value() : Value();
}

// A value that owns heap memory, to be overwritten by an assignment.
Value owning_target() { return Value::float_with_text(9.75, std::string(40, '9') + ".75"); }

}  // namespace

TEST(JsonValue, FloatDigitsSurviveCopiesAndMoves) {
    // Thirty integer digits plus a fraction: far past the inline limit, so the digits live on the
    // heap.
    const std::string long_digits = "123456789012345678901234567890.0000000000125";
    const struct {
        const char* name;
        double d;
        std::string digits;
    } cases[] = {
        {"no digits", 0.25, ""},
        {"short", 1.5, "1.50"},
        {"exactly inline limit", 1.5, "1.5" + std::string(21, '0')},  // 24 chars
        {"one past inline limit", 1.5, "1.5" + std::string(22, '0')},
        {"long", 1.2345678901234568e29, long_digits},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The double and the digit text are stored independently. Each check compares both, along
        // with the kind.
        const Value orig = Value::float_with_text(c.d, c.digits);
        const auto check = [&](const Value& v) {
            ASSERT_EQ(v.kind(), Value::Kind::Float);
            EXPECT_EQ(v.as_double(), c.d);
            EXPECT_EQ(v.number_text(), c.digits);
        };
        check(orig);

        Value copy(orig);
        check(copy);
        // Assigning onto a value that owns heap digits must release those and copy the source's.
        // Assigning onto a short value must grow into whatever the source needs.
        Value assigned = owning_target();
        assigned = orig;
        check(assigned);
        Value short_target = Value::float_with_text(2.0, "2.0");
        short_target = orig;
        check(short_target);
        // The alias makes the assignment a self-assignment through a reference.
        const Value& alias = assigned;
        assigned = alias;  // self-assignment keeps the digits
        check(assigned);

        // Moves the copy, not the original, so the original can be checked last.
        Value moved(std::move(copy));
        check(moved);
        Value move_assigned = owning_target();
        move_assigned = std::move(moved);
        check(move_assigned);
        // The original is untouched by all of the above.
        check(orig);

        // Inside a container, through a copy of the container and a parse of the same text.
        Value arr = Value::array({orig, Value("x"), orig});
        // The container is cleared after copying, so the copy's elements must own their digits
        // rather than share them.
        Value arr_copy = arr;
        arr = Value();
        ASSERT_EQ(arr_copy.items().size(), 3u);
        check(arr_copy.items()[0]);
        check(arr_copy.items()[2]);
        // An empty digit string would parse as an empty array, so only cases with digits are
        // parsed. The element is moved out and its parent cleared before its digits are read.
        if (!c.digits.empty()) {
            Value from_text = parsed("[" + c.digits + "]");
            Value taken = std::move(from_text.items()[0]);
            from_text = Value();
            EXPECT_EQ(taken.number_text(), c.digits);
        }
    }
}

TEST(JsonValue, MovedFromValuesThatOwnMemoryBecomeNull) {
    const struct {
        const char* name;
        std::function<Value()> make;
    } cases[] = {
        {"array", [] { return parsed(R"([1,"two",[3.50],{"four":4}])"); }},
        {"empty array", [] { return Value::array(); }},
        {"object", [] { return parsed(R"({"a":[1],"b":"text that is longer than SSO buffers"})"); }},
        {"empty object", [] { return Value::object(); }},
        {"long float", [] { return Value::float_with_text(1.0, std::string(30, '1')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value expected = c.make();

        Value src = c.make();
        // Moving from a value that owns memory leaves it null, with every accessor returning an
        // empty view.
        Value dst(std::move(src));
        EXPECT_TRUE(src.is_null());
        EXPECT_TRUE(src.items().empty());
        EXPECT_TRUE(src.members().empty());
        EXPECT_TRUE(src.number_text().empty());
        EXPECT_EQ(dst, expected);

        // The move-assignment target owns heap digits, which must be released as it takes the
        // source.
        Value target = owning_target();
        target = std::move(dst);
        EXPECT_TRUE(dst.is_null());
        EXPECT_EQ(target, expected);
        EXPECT_EQ(target.dump(), expected.dump());

        // A moved-from value is fully usable again.
        src = expected;
        // A moved-from null takes a member and becomes an object.
        dst.push_member("k", Value(1));
        EXPECT_EQ(src, expected);
        EXPECT_EQ(dst.dump(), R"({"k":1})");
    }
}

// Each assigned child lives inside the value being replaced. The assignment must take the child
// before the old tree is freed, or it would read freed memory.
TEST(JsonValue, AssigningFromOwnChildIsSafe) {
    const std::string long_float = "98765432109876543210987654321.5";
    const struct {
        const char* name;
        std::string text;
        std::function<void(Value&)> assign;
        std::string expected;
    } cases[] = {
        {"move array element", R"([[1,"x",{"a":2.5}],7])", [](Value& v) { v = std::move(v.items()[0]); },
         R"([1,"x",{"a":2.5}])"},
        {"move object member", R"({"a":{"b":[1,2],"c":"s"},"z":3})",
         [](Value& v) { v = std::move(v.members()[0].value); }, R"({"b":[1,2],"c":"s"})"},
        {"move last element", R"([{"a":1},[2,[3,[4]]]])", [](Value& v) { v = std::move(v.items()[1]); },
         "[2,[3,[4]]]"},
        {"move string element", R"(["a string long enough to live on the heap",1])",
         [](Value& v) { v = std::move(v.items()[0]); }, R"("a string long enough to live on the heap")"},
        {"move long float member", R"({"p":)" + long_float + "}",
         [](Value& v) { v = std::move(v.members()[0].value); }, long_float},
        {"copy array element", R"([[1,[2]],3])", [](Value& v) { v = v.items()[0]; }, "[1,[2]]"},
        {"copy object member", R"({"a":{"b":{"c":[]}}})", [](Value& v) { v = v.members()[0].value; },
         R"({"b":{"c":[]}})"},
        {"copy deep grandchild", R"([[[{"x":[1,2,3]}]]])", [](Value& v) { v = v.items()[0].items()[0]; },
         R"([{"x":[1,2,3]}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value v = parsed(c.text);
        c.assign(v);
        const Value expected = parsed(c.expected);
        EXPECT_EQ(v, expected);
        EXPECT_EQ(v.dump(), expected.dump());
        // For the long-float case, the source digits are compared as well, after the value and
        // dump checks.
        if (expected.kind() == Value::Kind::Float) {
            EXPECT_EQ(v.number_text(), long_float);
        }
    }
}

TEST(JsonValue, PushMemberKeepsOrderAndFindTakesTheLastRepeat) {
    constexpr int kCount = 1000;
    constexpr int kKeys = 37;
    // Holds an int at first; the first `push_member` turns it into an object.
    Value obj(42);  // not an object yet: the first push turns it into one
    // i % 3 picks int, array or long float, and i % 37 picks the key, so each key repeats 27 or 28
    // times.
    for (int i = 0; i < kCount; ++i) {
        const std::string key = "key-" + std::to_string(i % kKeys);
        switch (i % 3) {
            case 0: obj.push_member(key, Value(i)); break;
            case 1: obj.push_member(key, Value::array({Value(i), Value(std::string(40, static_cast<char>('a' + i % 26)))})); break;
            default: obj.push_member(key, Value::float_with_text(i + 0.5, std::to_string(i) + std::string(30, '0')));
        }
    }
    // A value moved out of the object itself into a new member: taken before the block grows.
    obj.push_member("self", std::move(obj.members()[1].value));
    ASSERT_TRUE(obj.members()[1].value.is_null());

    // Maps every kind back to the loop index i that produced the member. The array case uses its
    // first element.
    const auto value_index = [](const Value& v) -> int {
        switch (v.kind()) {
            case Value::Kind::Int: return static_cast<int>(v.as_int());
            case Value::Kind::Array: return static_cast<int>(v.items()[0].as_int());
            case Value::Kind::Float: return static_cast<int>(v.as_double());
            default: return -1;
        }
    };
    // 1001 members: the 1000 pushes plus "self". Member 1 was emptied by the move, so its value is
    // skipped, and "self" must hold that array, whose string is 40 'b's for i = 1.
    const auto check = [&](const Value& o) {
        ASSERT_TRUE(o.is_object());
        ASSERT_EQ(o.members().size(), static_cast<std::size_t>(kCount + 1));
        for (int i = 0; i < kCount; ++i) {
            const Member& m = o.members()[i];
            ASSERT_EQ(m.key, "key-" + std::to_string(i % kKeys)) << i;
            if (i == 1) continue;
            ASSERT_EQ(value_index(m.value), i) << i;
            if (i % 3 == 2) {
                ASSERT_EQ(m.value.number_text(), std::to_string(i) + std::string(30, '0'));
            }
        }
        EXPECT_EQ(value_index(o.members()[kCount].value), 1);
        EXPECT_EQ(o.members()[kCount].value.items()[1].as_string(), std::string(40, 'b'));
        for (int k = 0; k < kKeys; ++k) {
            const Value* found = o.find("key-" + std::to_string(k));
            ASSERT_NE(found, nullptr) << k;
            // The last i with i % 37 == k. For k = 1 that is 1 + (998 / 37) × 37 = 1 + 26 × 37 =
            // 963.
            const int last = k + (kCount - 1 - k) / kKeys * kKeys;
            EXPECT_EQ(value_index(*found), last) << k;
        }
        // `find` matches whole keys only, so neither a prefix nor an unknown key is found.
        EXPECT_EQ(o.find("key-"), nullptr);
        EXPECT_EQ(o.find("missing"), nullptr);
    };
    check(obj);

    Value copy = obj;
    check(copy);
    Value moved = std::move(obj);
    EXPECT_TRUE(obj.is_null());
    check(moved);
    // A member added after the move lands in the moved-to value and can be found there.
    moved.push_member("after-move", Value("tail"));  // a grown block stays growable after a move
    EXPECT_EQ(*moved.find("after-move"), Value("tail"));

    // The written form keeps the last value of each repeated key.
    const Value reread = parsed(copy.dump());
    for (int k = 0; k < kKeys; ++k) {
        const std::string key = "key-" + std::to_string(k);
        ASSERT_NE(reread.find(key), nullptr) << key;
        EXPECT_EQ(*reread.find(key), *copy.find(key)) << key;
    }
}

TEST(JsonValue, NestingLimitHoldsForMixedContainers) {
    // Alternating arrays and objects, with siblings at every level so that each level's block
    // is built while deeper ones are still being read.
    const auto nested = [](std::size_t depth) {
        // Even levels are arrays whose child sits at index 2, and odd levels are objects whose
        // child is "b". At depth 2 the text is [1.25,"s",{"a":2,"b":0,"c":"x"},null].
        std::string open, close;
        for (std::size_t i = 0; i < depth; ++i) {
            if (i % 2 == 0) {
                open += R"([1.25,"s",)";
                close.insert(0, ",null]");
            } else {
                open += R"({"a":2,"b":)";
                close.insert(0, R"(,"c":"x"})");
            }
        }
        return open + "0" + close;
    };
    const struct {
        std::size_t depth;
        bool ok;
    } cases[] = {{1, true}, {max_nesting, true}, {max_nesting + 1, false}, {max_nesting + 40, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const std::string text = nested(c.depth);
        auto r = parse(text);
        if (!c.ok) {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().to_string().find("recursion limit exceeded"), std::string::npos)
                << r.error().to_string();
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        Value v = std::move(r).value();
        Value copy = v;
        EXPECT_EQ(copy, v);
        // The dump reproduces the input text exactly, which confirms member order and the written
        // form of 1.25.
        EXPECT_EQ(v.dump(), text);
        // Walk to the innermost value, then replace the whole tree with a deep child of itself.
        const Value* p = &v;
        std::size_t levels = 0;
        // Follows index 2 in arrays and "b" in objects; the number of steps must equal the depth,
        // ending at the innermost 0.
        while (p->is_array() || p->is_object()) {
            p = p->is_array() ? &p->items()[2] : p->find("b");
            ASSERT_NE(p, nullptr);
            ++levels;
        }
        EXPECT_EQ(levels, c.depth);
        EXPECT_EQ(*p, Value(0));
        if (c.depth > 1) {
            // Replaces the copy with its own child at index 2, which must then equal v's child at
            // the same place.
            copy = std::move(copy.items()[2]);
            EXPECT_EQ(copy, v.items()[2]);
        }
    }
}

TEST(JsonValue, LargeArrayRoundTripsThroughDump) {
    constexpr int kCount = 20000;
    std::vector<Value> items;
    items.reserve(kCount);
    // i % 6 picks the kind: int, padded string, float, small array, object with a near-max
    // unsigned id and a padded float, or empty array.
    for (int i = 0; i < kCount; ++i) {
        switch (i % 6) {
            case 0: items.emplace_back(i); break;
            case 1: items.emplace_back("str-" + std::to_string(i) + std::string(i % 50, 'q')); break;
            case 2: items.emplace_back(i * 0.25 + 0.125); break;
            case 3: items.push_back(Value::array({Value(i), Value(), Value(i % 2 == 0)})); break;
            case 4: {
                Value o;
                o.push_member("id", Value(static_cast<std::uint64_t>(UINT64_MAX - i)));
                o.push_member("px", Value::float_with_text(1.5, "1.5" + std::string(i % 40, '0')));
                items.push_back(std::move(o));
                break;
            }
            default: items.push_back(Value::array()); break;
        }
    }
    const Value built = Value::array(std::move(items));
    ASSERT_EQ(built.items().size(), static_cast<std::size_t>(kCount));

    const std::string text = built.dump();
    // Parsing the dump must give a value equal to the built one, and dumping it again must give
    // the same text.
    Value reread = parsed(text);
    EXPECT_EQ(reread, built);
    EXPECT_EQ(reread.dump(), text);

    // The built value keeps the digits it was given; the written form is the shortest one.
    const Value& obj = reread.items()[4 + 6 * 7];  // i = 46: "1.5" and six zeros
    ASSERT_TRUE(obj.is_object());
    // The object at index 46 holds UINT64_MAX − 46 as its id.
    EXPECT_EQ(obj.find("id")->as_uint(), UINT64_MAX - 46);
    // The reread value has only the shortest digits "1.5", taken from the dump. The built value
    // still holds the six zeros it was given.
    EXPECT_EQ(obj.find("px")->number_text(), "1.5");
    EXPECT_EQ(built.items()[46].find("px")->number_text(), "1.5" + std::string(6, '0'));

    // Taking the whole array apart element by element leaves nothing owned twice.
    std::vector<Value> taken;
    // Each element is moved out in place. Afterwards no container may be left behind, and
    // rebuilding an array from the taken elements must equal the original.
    for (Value& e : reread.items()) taken.push_back(std::move(e));
    for (const Value& e : reread.items())
        if (e.is_array() || e.is_object()) ADD_FAILURE() << "container left behind after move";
    EXPECT_EQ(Value::array(std::move(taken)), built);
}
