#pragma once
// The JSON reader's error: one line of text, and where in the source text it happened when the
// value was read from text.
//
// Message templates (exact, relied on by callers and shown to users):
//   "invalid type: {found}, expected {expectation}"
//   "invalid value: {found}, expected {expectation}"
//   "invalid length {n}, expected {expectation}"
//   "missing field `{key}`"          "duplicate field `{key}`"
//   "trailing characters"            "recursion limit exceeded"
// `to_string()` appends " at line {} column {}" when the error carries a position; the core
// reports it as CoreError::json(error.to_string()).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/json/value.hpp"

namespace varnel::core::json {

struct JsonError {
    std::string message;
    // Byte offset in the source text of the character the error points at; no_pos when unknown.
    static constexpr std::size_t no_pos = static_cast<std::size_t>(-1);
    std::size_t offset = no_pos;
    // 1-based; 0 until a text entry point resolves the offset against its text.
    std::size_t line = 0;
    std::size_t column = 0;

    // The message, followed by " at line L column C" when a line is known.
    std::string to_string() const;
    // Fills line and column from `offset` within `text` (nothing when the offset is unknown).
    void locate(std::string_view text);
};

// Error builders. `at` is the source offset the error points at (see JsonError::offset); by
// convention the last character of the offending value, i.e. value.source_end() - 1.
JsonError invalid_type_text(std::string_view found_text, std::string_view expectation, std::size_t at);
JsonError invalid_value(std::string_view found_text, std::string_view expectation, std::size_t at);
JsonError invalid_length(std::size_t n, std::string_view expectation, std::size_t at);
JsonError missing_field(std::string_view key, std::size_t at);
JsonError duplicate_field(std::string_view key, std::size_t at);
// A plain message (e.g. "invalid float literal").
JsonError custom_error(std::string message, std::size_t at = JsonError::no_pos);

// The offset an error about `v` points at (its last character), or no_pos.
inline std::size_t error_offset(const Value& v) noexcept {
    return v.source_end() == Value::no_offset || v.source_end() == 0 ? JsonError::no_pos
                                                                      : static_cast<std::size_t>(v.source_end()) - 1;
}

// A text as error and trace lines show it: in double quotes, with quotes, backslashes and control
// characters escaped.
void append_debug_quoted(std::string& out, std::string_view s);
std::string debug_quoted(std::string_view s);

// A float as those messages show it: "NaN", "inf", "-inf" or its shortest form.
std::string describe_float(double d);

// What a value "is" in an invalid-type or invalid-value message: "unit value", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map". `V` is a parsed
// value or a view with the same accessors.
template <class V>
std::string describe_found(const V& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "unit value";
        case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::Int: return "integer `" + std::to_string(v.as_int()) + "`";
        case Value::Kind::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
        case Value::Kind::Float: return "floating point `" + describe_float(v.as_double()) + "`";
        case Value::Kind::String: return "string " + debug_quoted(v.as_string());
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "unit value";
}

template <class V>
JsonError invalid_type(const V& found, std::string_view expectation) {
    return invalid_type_text(describe_found(found), expectation, error_offset(found));
}

}  // namespace varnel::core::json
