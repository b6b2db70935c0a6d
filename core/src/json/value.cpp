#include "core/src/json/value.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/src/json/writer.hpp"

namespace varnel::core::json {

Value::Value(std::uint64_t v) noexcept {
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        kind_ = Kind::Int;
        i_ = static_cast<std::int64_t>(v);
    } else {
        kind_ = Kind::UInt;
        u_ = v;
    }
}

Value Value::array() { return array(std::vector<Value>()); }

Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.arr_ = std::move(items);
    return v;
}

Value Value::object() { return object(std::vector<Member>()); }

Value Value::object(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::Object;
    v.obj_ = std::move(members);
    if (v.obj_.size() <= 16) {
        for (std::size_t i = 0; i < v.obj_.size() && !v.dup_; ++i)
            for (std::size_t j = i + 1; j < v.obj_.size(); ++j)
                if (v.obj_[i].key == v.obj_[j].key) {
                    v.dup_ = true;
                    break;
                }
    } else {
        std::vector<std::string_view> keys;
        keys.reserve(v.obj_.size());
        for (const Member& m : v.obj_) keys.emplace_back(m.key);
        std::sort(keys.begin(), keys.end());
        v.dup_ = std::adjacent_find(keys.begin(), keys.end()) != keys.end();
    }
    return v;
}

Value Value::float_with_text(double d, std::string_view digits) {
    Value v(d);
    v.s_.assign(digits);
    return v;
}

double Value::as_double() const noexcept {
    switch (kind_) {
        case Kind::Int: return static_cast<double>(i_);
        case Kind::UInt: return static_cast<double>(u_);
        case Kind::Float: return d_;
        default: return 0.0;
    }
}

const Value* Value::find(std::string_view key) const noexcept {
    if (kind_ != Kind::Object) return nullptr;
    for (auto it = obj_.rbegin(); it != obj_.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

const Member* Value::smallest_key_member() const noexcept {
    if (kind_ != Kind::Object || obj_.empty()) return nullptr;
    const Member* best = nullptr;
    // A repeated key counts with its last value: scan backwards and keep the first one seen on ties.
    for (auto it = obj_.rbegin(); it != obj_.rend(); ++it)
        if (!best || it->key < best->key) best = &*it;
    return best;
}

void Value::push_member(std::string key, Value v) {
    if (kind_ != Kind::Object) {
        *this = Value::object();
    }
    obj_.push_back(Member{std::move(key), std::move(v)});
}

std::string Value::dump() const {
    std::string out;
    JsonWriter w(out);
    w.value(*this);
    return out;
}

bool operator==(const Value& a, const Value& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Value::Kind::Null: return true;
        case Value::Kind::Bool: return a.b_ == b.b_;
        case Value::Kind::Int: return a.i_ == b.i_;
        case Value::Kind::UInt: return a.u_ == b.u_;
        case Value::Kind::Float: return a.d_ == b.d_;
        case Value::Kind::String: return a.s_ == b.s_;
        case Value::Kind::Array: return a.arr_ == b.arr_;
        case Value::Kind::Object: return a.obj_ == b.obj_;
    }
    return false;
}

}  // namespace varnel::core::json
