#pragma once
// Strict typed JSON reading: one parser, and small building blocks from which every record reader
// of the core (trading records, DXtrade wire records, push envelopes) is written.
//
// Two ways in:
//   * from TEXT   (`read_text`, `ReadMode::Text`): a key repeated inside one record fails with
//     "duplicate field `k`"; an array form longer than the record fails with "trailing characters";
//     every error ends with " at line L column C" (JsonError::to_string()).
//   * from a VALUE (`ReadMode::Value`): the value was parsed earlier (e.g. the body of a push
//     envelope); a repeated key counts with its last value, an over-long array form fails with
//     "invalid length N, expected fewer elements in array"; errors carry no position.
// An empty array is never a record ("invalid length 0, expected ...").
// Both ways: keys match exactly, unknown keys are skipped (their values were already checked to be
// well-formed JSON by the parser), a record may come as an object or as an array of its fields in
// declaration order, at most 127 levels of arrays/objects nest, and the first error ends the read.
//
// Writing a record reader (sketch):
//
//   constexpr std::string_view kFields[] = {"type", "accountId", "body"};
//   constexpr RecordShape kShape{"struct WsEnvelope", kFields, /*required=*/bit(0),
//                                /*array_required=*/bit(0), "struct WsEnvelope with 3 elements"};
//   Result<WsEnvelope, JsonError> read(const Value& v, ReadMode m) {
//       WsEnvelope e;
//       auto r = read_record(v, kShape, m, [&](std::size_t field, const Value& f) -> Status {
//           switch (field) {
//               case 0: return assign(e.type, read_string(f));
//               case 1: e.account_id = f; return {};
//               default: e.body = f; return {};
//           }
//       });
//       if (!r) return Err{std::move(r).error()};
//       return e;
//   }
//   // from text: read_text(text, [](const Value& v, ReadMode m) { return read(v, m); });
//
// `on_field` is called once per field present (object: per matching key; array: per element), so
// a field whose key is missing keeps the default the record was built with. Kinds that admit null
// are the `read_opt_*` readers; the plain ones reject null with "invalid type: unit value, ...".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/json/error.hpp"
#include "core/src/json/value.hpp"
#include "runtime/src/result.hpp"

namespace varnel::core::json {

using Status = Result<void, JsonError>;
template <class T>
using JsonResult = Result<T, JsonError>;

inline constexpr std::size_t max_nesting = 127;
// The most elements a list read by read_list_of may hold: far above any real list (a day's orders,
// a depth ladder), far below what a hostile message could make a reader build.
inline constexpr std::size_t max_list_elements = 100'000;

// Parses one JSON value from `text`; only white space may follow it ("trailing characters").
// At most `max_nesting` levels of arrays and objects ("recursion limit exceeded"). The error's line
// and column are filled in.
JsonResult<Value> parse(std::string_view text);

enum class ReadMode : std::uint8_t { Text, Value };

// ---- value kinds -------------------------------------------------------------------------------
// Expectations named in the invalid-type errors: "a string", "f64", "i64", "i32", "u64",
// "a boolean", "a sequence", "a map".
JsonResult<std::string> read_string(const Value& v);
JsonResult<std::optional<std::string>> read_opt_string(const Value& v);  // null -> none
JsonResult<double> read_f64(const Value& v);                             // any number
JsonResult<std::optional<double>> read_opt_f64(const Value& v);
JsonResult<std::int64_t> read_i64(const Value& v);  // integers only; > INT64_MAX: invalid value
JsonResult<std::optional<std::int64_t>> read_opt_i64(const Value& v);
JsonResult<std::int32_t> read_i32(const Value& v);
JsonResult<std::optional<std::int32_t>> read_opt_i32(const Value& v);
JsonResult<std::uint64_t> read_u64(const Value& v);
JsonResult<bool> read_bool(const Value& v);
JsonResult<std::optional<bool>> read_opt_bool(const Value& v);

}  // namespace varnel::core::json

namespace varnel::core::json::detail {
template <class R>
struct result_value;
template <class T, class E>
struct result_value<Result<T, E>> {
    using type = T;
};
template <class F>
using elem_t = typename result_value<std::invoke_result_t<F&, const Value&>>::type;
JsonError too_long_list(const Value& array);
}  // namespace varnel::core::json::detail

namespace varnel::core::json {

// A list: a JSON array of at most max_list_elements elements, each read with
// `elem(const Value&) -> JsonResult<T>`.
template <class F>
JsonResult<std::vector<detail::elem_t<F>>> read_list_of(const Value& v, F&& elem) {
    using T = detail::elem_t<F>;
    if (!v.is_array()) return Err{invalid_type(v, "a sequence")};
    if (v.items().size() > max_list_elements)
        return Err{detail::too_long_list(v)};
    std::vector<T> out;
    out.reserve(v.items().size());
    for (const Value& e : v.items()) {
        auto r = elem(e);
        if (!r) return Err{std::move(r).error()};
        out.push_back(std::move(r).value());
    }
    return out;
}

// A map: a JSON object whose member values are read with `elem`. Keys keep their source order; a
// repeated key keeps its first place and its last value.
template <class F>
JsonResult<std::vector<std::pair<std::string, detail::elem_t<F>>>> read_map_of(const Value& v, F&& elem);

// Stores the value of `r` into `dst`, or passes its error on.
template <class T, class U>
Status assign(T& dst, Result<U, JsonError>&& r) {
    if (!r) return Err{std::move(r).error()};
    dst = std::move(r).value();
    return {};
}

// ---- records -----------------------------------------------------------------------------------
constexpr std::uint64_t bit(std::size_t i) { return std::uint64_t{1} << i; }

struct RecordShape {
    std::string_view expectation;             // "struct Order": used when the value is no object/array
    std::span<const std::string_view> fields;  // JSON keys in declaration order (at most 64)
    std::uint64_t required = 0;               // object form: a missing key fails ("missing field")
    std::uint64_t array_required = 0;         // array form: an array too short for one of these fails
    std::string_view array_expectation = {};  // "struct X with N elements" for that invalid length
};

// Index of `key` in `fields`, or -1.
int field_index(std::span<const std::string_view> fields, std::string_view key) noexcept;
// The same, trying `fields[from]` first and going on from there: members mostly come in the order
// the fields are declared, so passing the index after the last match finds the next at once.
int field_index(std::span<const std::string_view> fields, std::string_view key, std::size_t from) noexcept;

namespace detail {
JsonError too_many_elements(const Value& array, std::size_t n_fields, ReadMode mode);
JsonError empty_array_form(const Value& array, const RecordShape& shape);
JsonError missing_required(const Value& record, const RecordShape& shape, std::uint64_t seen, bool array_form);
}  // namespace detail

// Visits the fields of one record; see the sketch at the top. `on_field(std::size_t index,
// const Value& v) -> Status`.
template <class F>
Status read_record(const Value& v, const RecordShape& shape, ReadMode mode, F&& on_field) {
    std::uint64_t seen = 0;
    if (v.is_object()) {
        const auto& ms = v.members();
        if (mode == ReadMode::Value && v.has_duplicate_keys()) {
            // Last value wins: walk backwards and skip what was already taken.
            for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
                int idx = field_index(shape.fields, it->key);
                if (idx < 0 || (seen & bit(idx))) continue;
                seen |= bit(idx);
                auto r = on_field(static_cast<std::size_t>(idx), it->value);
                if (!r) return r;
            }
        } else {
            std::size_t next = 0;
            for (const Member& m : ms) {
                int idx = field_index(shape.fields, m.key, next);
                if (idx < 0) continue;
                next = static_cast<std::size_t>(idx) + 1;
                if (seen & bit(idx)) {
                    if (mode == ReadMode::Text)
                        return Err{duplicate_field(m.key, m.key_end == Value::no_offset ? JsonError::no_pos
                                                                                          : m.key_end - 1)};
                }
                seen |= bit(idx);
                auto r = on_field(static_cast<std::size_t>(idx), m.value);
                if (!r) return r;
            }
        }
        if (shape.required & ~seen) return Err{detail::missing_required(v, shape, seen, false)};
        return {};
    }
    if (v.is_array()) {
        const auto& items = v.items();
        const std::size_t n = shape.fields.size();
        // An empty array names no field at all: it is no record, however lenient the rest is.
        if (items.empty())
            return Err{shape.array_required ? detail::missing_required(v, shape, 0, true)
                                            : detail::empty_array_form(v, shape)};
        if (items.size() > n) {
            // Fields before the extra element are read first, as a streaming reader would.
            for (std::size_t i = 0; i < n; ++i) {
                auto r = on_field(i, items[i]);
                if (!r) return r;
            }
            return Err{detail::too_many_elements(v, n, mode)};
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            seen |= bit(i);
            auto r = on_field(i, items[i]);
            if (!r) return r;
        }
        if (shape.array_required & ~seen) return Err{detail::missing_required(v, shape, seen, true)};
        return {};
    }
    return Err{invalid_type(v, shape.expectation)};
}

// Parses `text` and reads it with `reader(const Value&, ReadMode::Text) -> JsonResult<T>`; the
// error, whatever its source, carries its line and column.
template <class F>
auto read_text(std::string_view text, F&& reader) -> std::invoke_result_t<F&, const Value&, ReadMode> {
    auto parsed = parse(text);
    if (!parsed) return Err{std::move(parsed).error()};
    auto r = reader(parsed.value(), ReadMode::Text);
    if (!r) {
        JsonError e = std::move(r).error();
        e.locate(text);
        return Err{std::move(e)};
    }
    return r;
}

// ---- identifiers as text -----------------------------------------------------------------------
// Display text of a value: null -> "", a string -> itself, an integer -> its digits, a float -> the
// digits it was sent with when read from text (else its shortest round-trip form), true/false,
// arrays and objects -> their compact JSON text. Never fails.
std::string json_value_text(const Value& v);
// The same for a member that may be missing: nullptr or null -> none.
std::optional<std::string> json_opt_text(const Value* v);
inline std::optional<std::string> json_opt_text(const Value& v) { return json_opt_text(&v); }
// The same rule straight from JSON text (one value, white space around it allowed).
JsonResult<std::optional<std::string>> json_opt_text_from_text(std::string_view text);

// ---- template bodies ---------------------------------------------------------------------------
template <class F>
JsonResult<std::vector<std::pair<std::string, detail::elem_t<F>>>> read_map_of(const Value& v, F&& elem) {
    using T = detail::elem_t<F>;
    if (!v.is_object()) return Err{invalid_type(v, "a map")};
    std::vector<std::pair<std::string, T>> out;
    out.reserve(v.members().size());
    for (const Member& m : v.members()) {
        auto r = elem(m.value);
        if (!r) return Err{std::move(r).error()};
        if (v.has_duplicate_keys()) {
            bool replaced = false;
            for (auto& [k, val] : out)
                if (k == m.key) { val = std::move(r).value(); replaced = true; break; }
            if (replaced) continue;
        }
        out.emplace_back(m.key, std::move(r).value());
    }
    return out;
}

}  // namespace varnel::core::json
