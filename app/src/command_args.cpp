/*
 * Reads a command's JSON argument body by key. ArgBody parses the text once, keeping a strict
 * value (for repeated-key checks) and an nlohmann value (for lookups); text that is not JSON
 * becomes a byte body. The free read_* functions convert one value and word failures as "invalid
 * type" or "invalid value" messages. ArgReader keeps only the first failure: after one, every
 * later read returns a default value without new errors, so a command can read all its keys and
 * check once.
 */
#include "app/src/command_args.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

#include "core/src/json/error.hpp"
#include "core/src/json/interop.hpp"
#include "core/src/json/reader.hpp"

namespace varnel::app {

using nlohmann::json;

ArgBody ArgBody::parse(std::string_view args_json) {
    ArgBody body;
    // A body that does not read as JSON (or nests too deep) becomes the raw byte body.
    auto strict = core::json::parse(args_json);
    if (!strict) {
        // value_ is left as null; find refuses byte bodies through bytes_, not through that null.
        body.bytes_ = true;
        return body;
    }
    body.value_ = core::json::to_nlohmann(*strict);
    // The strict value is kept only for repeated_key_under, since lookups go through the converted
    // value.
    body.strict_.emplace(std::move(strict).value());
    return body;
}

namespace {

// Depth first, in member order: an object's own repeats are checked before its children. Example:
// {"a":1,"b":{"c":1,"c":2}} gives "c".
std::optional<std::string> first_repeated_key(const core::json::Value& v) {
    if (v.is_object()) {
        // The set is built only for objects already known to hold a repeat, which keeps the common
        // case cheap.
        if (v.has_duplicate_keys()) {
            std::unordered_set<std::string_view> seen;
            for (const auto& m : v.members())
                if (!seen.insert(m.key).second) return std::string(m.key);
        }
        for (const auto& m : v.members())
            if (auto k = first_repeated_key(m.value)) return k;  // depth bounded by the parser's limit
    } else if (v.is_array()) {
        for (const auto& e : v.items())
            if (auto k = first_repeated_key(e)) return k;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ArgBody::repeated_key_under(std::string_view key) const {
    if (!strict_ || !strict_->is_object()) return std::nullopt;
    const core::json::Value* v = nullptr;
    for (const auto& m : strict_->members())
        if (m.key == key) v = &m.value;
    return v ? first_repeated_key(*v) : std::nullopt;
}

const json* ArgBody::find(std::string_view key) const {
    // Null for a byte body or a top level that is not an object, so callers treat both as a
    // missing key.
    if (bytes_ || !value_.is_object()) return nullptr;
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

namespace {
// Invalid UTF-8 is replaced instead of throwing, so describing a bad value cannot itself fail.
std::string safe_dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
}  // namespace

std::string unexpected(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", safe_dump(v));
        case json::value_t::string: return fmt::format("string {}", safe_dump(v));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "bytes";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

std::string invalid_value(const json& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected(v), expected);
}

Decoded<std::string> read_text(const json& v) {
    if (!v.is_string()) return Err{invalid_type(v, "a string")};
    return v.get_ref<const std::string&>();
}

Decoded<double> read_f64(const json& v) {
    switch (v.type()) {
        case json::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
        case json::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
        case json::value_t::number_float: return v.get<double>();
        default: return Err{invalid_type(v, "f64")};
    }
}

Decoded<std::int64_t> read_i64(const json& v) {
    switch (v.type()) {
        case json::value_t::number_integer: return v.get<std::int64_t>();
        case json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            // An unsigned value above the i64 maximum is a wrong value, not a wrong type:
            // 9223372036854775808 fails with "invalid value: integer `9223372036854775808`,
            // expected i64".
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Err{invalid_value(v, "i64")};
            return static_cast<std::int64_t>(u);
        }
        default: return Err{invalid_type(v, "i64")};
    }
}

Decoded<std::uint64_t> read_usize(const json& v) {
    switch (v.type()) {
        case json::value_t::number_unsigned: return v.get<std::uint64_t>();
        case json::value_t::number_integer: {
            auto i = v.get<std::int64_t>();
            // A negative integer is a wrong value: -1 gives "invalid value: integer `-1`, expected
            // usize"; a float such as 3.0 is refused as a wrong type.
            if (i < 0) return Err{invalid_value(v, "usize")};
            return static_cast<std::uint64_t>(i);
        }
        default: return Err{invalid_type(v, "usize")};
    }
}

Decoded<bool> read_bool(const json& v) {
    if (!v.is_boolean()) return Err{invalid_type(v, "a boolean")};
    return v.get<bool>();
}

Decoded<std::vector<std::string>> read_text_list(const json& v) {
    if (!v.is_array()) return Err{invalid_type(v, "a sequence")};
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // The first element that is not a string fails the whole list.
        if (!e.is_string()) return Err{invalid_type(e, "a string")};
        out.push_back(e.get<std::string>());
    }
    return out;
}

const json* ArgReader::required(std::string_view key) {
    // Once an error is kept, no further lookup is done and no second message is formed.
    if (error_) return nullptr;
    if (body_.is_bytes()) {
        fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                              command_, key));
        return nullptr;
    }
    const json* v = body_.find(key);
    if (!v) fail(key, fmt::format("command {} missing required key {}", command_, key));
    return v;
}

// Keeps the first failure; later reasons are dropped.
void ArgReader::fail(std::string_view key, std::string_view reason) {
    if (!error_) error_ = invalid_args(key, command_, reason);
}

template <class T, class F>
T ArgReader::take(std::string_view key, F&& read) {
    const json* v = required(key);
    // On any failure the result is a value-initialized T: 0, an empty string, false or an empty
    // list.
    if (!v) return T{};
    auto r = read(*v);
    if (!r) {
        fail(key, r.error());
        return T{};
    }
    return std::move(r).value();
}

std::string ArgReader::text(std::string_view key) { return take<std::string>(key, read_text); }
double ArgReader::f64(std::string_view key) { return take<double>(key, read_f64); }
std::int64_t ArgReader::i64(std::string_view key) { return take<std::int64_t>(key, read_i64); }
std::uint64_t ArgReader::usize(std::string_view key) { return take<std::uint64_t>(key, read_usize); }
bool ArgReader::boolean(std::string_view key) { return take<bool>(key, read_bool); }
std::vector<std::string> ArgReader::text_list(std::string_view key) {
    return take<std::vector<std::string>>(key, read_text_list);
}

std::optional<double> ArgReader::opt_f64(std::string_view key) {
    if (error_) return std::nullopt;
    if (body_.is_bytes()) {
        // A byte body is still reported, although a missing or null key is not an error here.
        required(key);  // reports the bytes payload
        return std::nullopt;
    }
    const json* v = body_.find(key);
    // A missing key and an explicit null both mean "not given".
    if (!v || v->is_null()) return std::nullopt;
    auto r = read_f64(*v);
    if (!r) {
        fail(key, r.error());
        return std::nullopt;
    }
    return r.value();
}

json ArgReader::record(std::string_view key) {
    const json* v = required(key);
    if (!v) return json{};
    // A record names each field once: a repeated one would be read as whichever came last.
    if (auto k = body_.repeated_key_under(key)) {
        // The repeated key is reported without a position, since only the key's name is known
        // here.
        fail(key, core::json::duplicate_field(*k, core::json::JsonError::no_pos).to_string());
        return json{};
    }
    return *v;
}

}  // namespace varnel::app
