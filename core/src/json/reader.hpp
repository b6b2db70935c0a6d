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
#include <cstring>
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
// "a boolean", "a sequence", "a map". `V` is a parsed Value or a view with the same accessors
// (kind(), is_*(), as_*()).
template <class V>
JsonResult<std::string> read_string(const V& v) {
    if (!v.is_string()) return Err{invalid_type(v, "a string")};
    return std::string(v.as_string());
}
template <class V>
JsonResult<std::optional<std::string>> read_opt_string(const V& v) {  // null -> none
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return Err{invalid_type(v, "a string")};
    return std::optional<std::string>(std::in_place, v.as_string());
}
// The same two straight into `dst`, whose buffer is reused: no text is copied twice.
template <class V>
Status read_into(std::string& dst, const V& v) {
    if (!v.is_string()) return Err{invalid_type(v, "a string")};
    const auto& s = v.as_string();
    dst.assign(s.data(), s.size());
    return {};
}
template <class V>
Status read_into(std::optional<std::string>& dst, const V& v) {
    if (v.is_null()) {
        dst.reset();
        return {};
    }
    if (!v.is_string()) return Err{invalid_type(v, "a string")};
    const auto& s = v.as_string();
    if (dst) dst->assign(s.data(), s.size());
    else dst.emplace(s.data(), s.size());
    return {};
}
// Numbers and flags straight into `dst`, by its type: double as read_f64, std::int64_t as
// read_i64, and their optional forms (null -> none) as read_opt_f64, read_opt_i64, read_opt_bool.
template <class V>
Status read_into(double& dst, const V& v);
template <class V>
Status read_into(std::optional<double>& dst, const V& v);
template <class V>
Status read_into(std::int64_t& dst, const V& v);
template <class V>
Status read_into(std::optional<std::int64_t>& dst, const V& v);
template <class V>
Status read_into(std::optional<bool>& dst, const V& v);

template <class V>
JsonResult<double> read_f64(const V& v) {  // any number
    if (!v.is_number()) return Err{invalid_type(v, "f64")};
    return v.as_double();
}
template <class V>
JsonResult<std::optional<double>> read_opt_f64(const V& v) {
    if (v.is_null()) return std::optional<double>();
    if (!v.is_number()) return Err{invalid_type(v, "f64")};
    return std::optional<double>(v.as_double());
}
namespace detail {
JsonError integer_out_of_range(std::int64_t x, std::string_view expectation, std::size_t at);
JsonError integer_out_of_range(std::uint64_t x, std::string_view expectation, std::size_t at);
}  // namespace detail
template <class V>
JsonResult<std::int64_t> read_i64(const V& v) {  // integers only; > INT64_MAX: invalid value
    if (v.kind() == Value::Kind::Int) return v.as_int();
    if (v.kind() == Value::Kind::UInt) return Err{detail::integer_out_of_range(v.as_uint(), "i64", error_offset(v))};
    return Err{invalid_type(v, "i64")};
}
template <class V>
JsonResult<std::optional<std::int64_t>> read_opt_i64(const V& v) {
    if (v.is_null()) return std::optional<std::int64_t>();
    auto r = read_i64(v);
    if (!r) return Err{std::move(r).error()};
    return std::optional<std::int64_t>(r.value());
}
template <class V>
JsonResult<std::int32_t> read_i32(const V& v) {
    if (v.kind() == Value::Kind::Int) {
        const std::int64_t x = v.as_int();
        if (x < INT32_MIN || x > INT32_MAX) return Err{detail::integer_out_of_range(x, "i32", error_offset(v))};
        return static_cast<std::int32_t>(x);
    }
    if (v.kind() == Value::Kind::UInt) return Err{detail::integer_out_of_range(v.as_uint(), "i32", error_offset(v))};
    return Err{invalid_type(v, "i32")};
}
template <class V>
JsonResult<std::optional<std::int32_t>> read_opt_i32(const V& v) {
    if (v.is_null()) return std::optional<std::int32_t>();
    auto r = read_i32(v);
    if (!r) return Err{std::move(r).error()};
    return std::optional<std::int32_t>(r.value());
}
template <class V>
JsonResult<std::uint64_t> read_u64(const V& v) {
    if (v.kind() == Value::Kind::UInt) return v.as_uint();
    if (v.kind() == Value::Kind::Int) {
        if (v.as_int() < 0) return Err{detail::integer_out_of_range(v.as_int(), "u64", error_offset(v))};
        return static_cast<std::uint64_t>(v.as_int());
    }
    return Err{invalid_type(v, "u64")};
}
template <class V>
JsonResult<bool> read_bool(const V& v) {
    if (!v.is_bool()) return Err{invalid_type(v, "a boolean")};
    return v.as_bool();
}
template <class V>
JsonResult<std::optional<bool>> read_opt_bool(const V& v) {
    if (v.is_null()) return std::optional<bool>();
    if (!v.is_bool()) return Err{invalid_type(v, "a boolean")};
    return std::optional<bool>(v.as_bool());
}

template <class V>
Status read_into(double& dst, const V& v) {
    if (!v.is_number()) return Err{invalid_type(v, "f64")};
    dst = v.as_double();
    return {};
}
template <class V>
Status read_into(std::optional<double>& dst, const V& v) {
    if (v.is_null()) dst.reset();
    else if (v.is_number()) dst = v.as_double();
    else return Err{invalid_type(v, "f64")};
    return {};
}
template <class V>
Status read_into(std::int64_t& dst, const V& v) {
    if (v.kind() != Value::Kind::Int) return Err{read_i64(v).error()};
    dst = v.as_int();
    return {};
}
template <class V>
Status read_into(std::optional<std::int64_t>& dst, const V& v) {
    if (v.is_null()) {
        dst.reset();
        return {};
    }
    std::int64_t x = 0;
    if (auto s = read_into(x, v); !s) return s;
    dst = x;
    return {};
}
template <class V>
Status read_into(std::optional<bool>& dst, const V& v) {
    if (v.is_null()) dst.reset();
    else if (v.is_bool()) dst = v.as_bool();
    else return Err{invalid_type(v, "a boolean")};
    return {};
}

}  // namespace varnel::core::json

namespace varnel::core::json::detail {
template <class R>
struct result_value;
template <class T, class E>
struct result_value<Result<T, E>> {
    using type = T;
};
template <class F, class V = Value>
using elem_t = typename result_value<std::invoke_result_t<F&, const V&>>::type;
JsonError too_long_list(std::size_t n, std::size_t at);
}  // namespace varnel::core::json::detail

namespace varnel::core::json {

// A list read in place: a JSON array of at most max_list_elements elements, each filled into a new
// element of `out` by `fill(T& element, const V& item) -> Status`. On failure `out` is left partial.
template <class T, class V, class F>
Status read_list_into(std::vector<T>& out, const V& v, F&& fill) {
    if (!v.is_array()) return Err{invalid_type(v, "a sequence")};
    const auto items = v.items();
    if (items.size() > max_list_elements) return Err{detail::too_long_list(items.size(), error_offset(v))};
    out.clear();
    out.reserve(items.size());
    for (const auto& e : items) {
        auto s = fill(out.emplace_back(), e);
        if (!s) return s;
    }
    return {};
}

// A list: the same, each element read with `elem(const V&) -> JsonResult<T>`.
template <class V, class F>
JsonResult<std::vector<detail::elem_t<F, V>>> read_list_of(const V& v, F&& elem) {
    using T = detail::elem_t<F, V>;
    std::vector<T> out;
    auto s = read_list_into(out, v, [&elem](T& dst, const V& e) -> Status {
        auto r = elem(e);
        if (!r) return Err{std::move(r).error()};
        dst = std::move(r).value();
        return {};
    });
    if (!s) return Err{std::move(s).error()};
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
inline int field_index(std::span<const std::string_view> fields, std::string_view key, std::size_t from) noexcept {
    // Field names are short: compared here, eight bytes at a time, rather than by a library call per
    // member.
    const auto same = [key](std::string_view f) {
        const std::size_t n = f.size();
        if (n != key.size()) return false;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t a, b;
            std::memcpy(&a, f.data() + i, 8);
            std::memcpy(&b, key.data() + i, 8);
            if (a != b) return false;
        }
        for (; i < n; ++i)
            if (f[i] != key[i]) return false;
        return true;
    };
    const std::size_t count = fields.size();
    if (from >= count) from = 0;
    for (std::size_t i = from; i < count; ++i)
        if (same(fields[i])) return static_cast<int>(i);
    for (std::size_t i = 0; i < from; ++i)
        if (same(fields[i])) return static_cast<int>(i);
    return -1;
}

namespace detail {
// `extra_at`: where the first element beyond the fields ends; `at`: where the record ends.
JsonError too_many_elements(std::size_t n_items, ReadMode mode, std::size_t extra_at, std::size_t at);
JsonError empty_array_form(const RecordShape& shape, std::size_t at);
JsonError missing_required(const RecordShape& shape, std::uint64_t seen, bool array_form, std::size_t at);
}  // namespace detail

// Visits the fields of one record; see the sketch at the top. `on_field(std::size_t index,
// const V& v) -> Status`. A view that does not know its duplicates ahead (`V::lazy_duplicates`)
// fails on a known key given twice in either mode, rather than reading it twice.
template <class V, class F>
Status read_record(const V& v, const RecordShape& shape, ReadMode mode, F&& on_field) {
    std::uint64_t seen = 0;
    if (v.is_object()) {
        const auto ms = v.members();
        bool backwards = false;
        if constexpr (!V::lazy_duplicates) backwards = mode == ReadMode::Value && v.has_duplicate_keys();
        if (backwards) {
            if constexpr (!V::lazy_duplicates) {
                // Last value wins: walk backwards and skip what was already taken.
                for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
                    int idx = field_index(shape.fields, it->key);
                    if (idx < 0 || (seen & bit(idx))) continue;
                    seen |= bit(idx);
                    auto r = on_field(static_cast<std::size_t>(idx), it->value);
                    if (!r) return r;
                }
            }
        } else {
            std::size_t next = 0;
            for (const auto& m : ms) {
                int idx = field_index(shape.fields, m.key, next);
                if (idx < 0) continue;
                next = static_cast<std::size_t>(idx) + 1;
                if (seen & bit(idx)) {
                    if (mode == ReadMode::Text || V::lazy_duplicates)
                        return Err{duplicate_field(m.key, m.key_end == Value::no_offset ? JsonError::no_pos
                                                                                          : m.key_end - 1)};
                }
                seen |= bit(idx);
                auto r = on_field(static_cast<std::size_t>(idx), m.value);
                if (!r) return r;
            }
        }
        if (shape.required & ~seen) return Err{detail::missing_required(shape, seen, false, error_offset(v))};
        return {};
    }
    if (v.is_array()) {
        const auto items = v.items();
        const std::size_t n = shape.fields.size();
        // An empty array names no field at all: it is no record, however lenient the rest is.
        if (items.empty())
            return Err{shape.array_required ? detail::missing_required(shape, 0, true, error_offset(v))
                                            : detail::empty_array_form(shape, error_offset(v))};
        std::size_t i = 0;
        for (const auto& item : items) {
            if (i == n) {
                // Fields before the extra element were read first, as a streaming reader would.
                return Err{detail::too_many_elements(items.size(), mode, error_offset(item), error_offset(v))};
            }
            seen |= bit(i);
            auto r = on_field(i, item);
            if (!r) return r;
            ++i;
        }
        if (shape.array_required & ~seen) return Err{detail::missing_required(shape, seen, true, error_offset(v))};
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
