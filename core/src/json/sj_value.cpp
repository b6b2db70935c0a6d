#include "core/src/json/sj_value.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/src/json/reader.hpp"
#include "core/src/json/writer.hpp"

namespace varnel::core::json {

namespace {

// Far below the strict parser's 127 levels: a deeper text goes to the strict parser, which then
// decides (and names the error).
constexpr std::size_t kMaxDepth = 64;
// A parser that grew for one large text gives its buffers back afterwards.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;

struct ThreadParser {
    std::unique_ptr<simdjson::dom::parser> parser;
    std::vector<char> padded;  // the text, followed by the parser's padding
    bool busy = false;
};

}  // namespace

namespace {

// Elements of the arrays and objects being converted, stacked across nesting levels; each moves
// its own into a block of exactly its size when it closes.
struct Stacks {
    std::vector<Value> items;
    std::vector<Member> members;
};

Value convert(const SjValue& v, Stacks& st) {
    switch (v.kind()) {
        case Value::Kind::Null: return Value();
        case Value::Kind::Bool: return Value(v.as_bool());
        case Value::Kind::Int: return Value(v.as_int());
        case Value::Kind::UInt: return Value(v.as_uint());
        case Value::Kind::Float: return Value(v.as_double());
        case Value::Kind::String: return Value(v.as_string());
        case Value::Kind::Array: {
            const std::size_t base = st.items.size();
            for (const SjValue e : v.items()) {
                Value item = convert(e, st);
                st.items.push_back(std::move(item));
            }
            Value out = Value::take_array(st.items.data() + base, st.items.data() + st.items.size());
            st.items.resize(base);
            return out;
        }
        case Value::Kind::Object: {
            const std::size_t base = st.members.size();
            for (const SjMember m : v.members()) {
                Value value = convert(m.value, st);
                st.members.push_back(Member{std::string(m.key), std::move(value)});
            }
            Value out = Value::take_object(st.members.data() + base, st.members.data() + st.members.size());
            st.members.resize(base);
            return out;
        }
    }
    return Value();
}

}  // namespace

Value to_value(const SjValue& v) {
    thread_local Stacks stacks;
    // A conversion is never re-entered on one thread; the stacks are left empty for the next.
    Value out = convert(v, stacks);
    if (stacks.items.capacity() > 4096) std::vector<Value>().swap(stacks.items);
    if (stacks.members.capacity() > 4096) std::vector<Member>().swap(stacks.members);
    return out;
}

std::string json_value_text(const SjValue& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return {};
        case Value::Kind::String: return std::string(v.as_string());
        case Value::Kind::Int: return std::to_string(v.as_int());
        case Value::Kind::UInt: return std::to_string(v.as_uint());
        case Value::Kind::Float: return format_f64(v.as_double());
        default: return json_value_text(to_value(v));
    }
}

std::optional<std::string> json_opt_text(const SjValue& v) {
    if (v.is_null()) return std::nullopt;
    return json_value_text(v);
}

bool with_sj_document(std::string_view text, void (*fn)(void* context, const SjValue& root), void* context) {
    thread_local ThreadParser tls;
    // A parse started inside another one on this thread gets a parser of its own.
    ThreadParser own;
    ThreadParser& t = tls.busy ? own : tls;
    if (!t.parser) t.parser = std::make_unique<simdjson::dom::parser>();
    t.busy = true;
    struct Done {
        ThreadParser& t;
        ~Done() {
            t.busy = false;
            if (t.padded.capacity() > kKeepCapacity) {
                std::vector<char>().swap(t.padded);
                t.parser.reset();
            }
        }
    } done{t};

    t.padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(t.padded.data(), text.data(), text.size());
    if (t.parser->capacity() < text.size() || t.parser->max_depth() != kMaxDepth) {
        if (t.parser->allocate(std::max(text.size(), std::size_t{4096}), kMaxDepth) != simdjson::SUCCESS) return false;
    }
    simdjson::dom::element root;
    if (t.parser->parse(t.padded.data(), text.size(), false).get(root) != simdjson::SUCCESS) return false;
    fn(context, SjValue(root));
    return true;
}

}  // namespace varnel::core::json
