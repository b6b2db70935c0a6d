#pragma once
// Bridges between the core's JSON values and nlohmann-json, the value type that command answers
// are built with (its objects keep their keys sorted by key text).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/src/json/value.hpp"

namespace varnel::core::json {

// A repeated key keeps its last value; NaN and infinities become null.
nlohmann::json to_nlohmann(const Value& v);
Value from_nlohmann(const nlohmann::json& j);

// A float as a value: NaN and infinities become null.
inline nlohmann::json f64_value(double v) { return v == v && v - v == 0 ? nlohmann::json(v) : nlohmann::json(nullptr); }
template <class T>
nlohmann::json opt_value(const std::optional<T>& v) {
    if (!v) return nullptr;
    if constexpr (std::is_same_v<T, double>) return f64_value(*v);
    else return nlohmann::json(*v);
}

}  // namespace varnel::core::json
