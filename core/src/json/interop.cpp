/*
 * Converts whole value trees between the core's Value and nlohmann::json, recursing once per array
 * element and object member. Numbers keep their signed, unsigned or float kind in both directions.
 */
#include "core/src/json/interop.hpp"

namespace varnel::core::json {

nlohmann::json to_nlohmann(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return nullptr;
        case Value::Kind::Bool: return v.as_bool();
        case Value::Kind::Int: return v.as_int();
        case Value::Kind::UInt: return v.as_uint();
        // Floats pass through f64_value, so NaN and infinities become null rather than a number
        // JSON cannot hold.
        case Value::Kind::Float: return f64_value(v.as_double());
        case Value::Kind::String: return v.as_string();
        case Value::Kind::Array: {
            nlohmann::json a = nlohmann::json::array();
            for (const Value& e : v.items()) a.push_back(to_nlohmann(e));
            return a;
        }
        case Value::Kind::Object: {
            nlohmann::json o = nlohmann::json::object();
            for (const Member& m : v.members()) o[m.key] = to_nlohmann(m.value);  // last value wins
            return o;
        }
    }
    return nullptr;
}

Value from_nlohmann(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        // A discarded value reads as null, as does binary data below, since Value has no kind for
        // either.
        case nlohmann::json::value_t::discarded: return Value();
        case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
        case nlohmann::json::value_t::number_integer: return Value(j.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return Value(j.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return Value(j.get<double>());
        case nlohmann::json::value_t::string: return Value(j.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: {
            std::vector<Value> items;
            items.reserve(j.size());
            for (const auto& e : j) items.push_back(from_nlohmann(e));
            return Value::array(std::move(items));
        }
        case nlohmann::json::value_t::object: {
            Value o = Value::object();
            // Members follow nlohmann's iteration order, which is sorted by key for its default
            // object type, so the built object is in key order and has no repeated keys.
            for (auto it = j.begin(); it != j.end(); ++it) o.push_member(it.key(), from_nlohmann(it.value()));
            return o;
        }
        case nlohmann::json::value_t::binary: return Value();
    }
    return Value();
}

}  // namespace varnel::core::json
