#pragma once
// Strict reading of configuration records from parsed TOML: exact key names, unknown keys skipped,
// absent keys defaulted, value kinds checked, a record given as an array read in declaration order.
// The first refused value refuses the whole document. Shared by the core's and the application's files.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "runtime/src/result.hpp"

namespace varnel::core::toml_read {

struct ReadError {
    std::string message;                         // e.g. "invalid type: integer `5`, expected a string"
    std::string path;                            // dotted key path of the offending value, if known
    std::optional<toml::source_position> where;  // position of the offending value, if known

    // Prefixes the path with the key (or index) under which the failing value was read.
    ReadError& under(std::string_view key);
    // "{message} for key `{path}` at line {l}, column {c}" (the parts that are known).
    std::string text() const;
};

template <class T>
using ReadResult = Result<T, ReadError>;

// What a node holds, the way read errors name it: string "x", integer `5`, floating point `1.5`,
// boolean `true`, map, sequence, ...
std::string describe(const toml::node& n);
ReadError invalid_type(const toml::node& n, std::string_view expected);

// Keys whose values are secrets (a password, an API key): an error about them never shows the value.
bool is_secret_key(std::string_view key);
// The error about `n` with the value replaced by its kind ("an integer", "a string", ...); the rest
// of the text stays.
void redact_value(ReadError& e, const toml::node& n);

ReadResult<std::string> read_string(const toml::node& n);
ReadResult<bool> read_bool(const toml::node& n);
ReadResult<std::uint64_t> read_u64(const toml::node& n);
ReadResult<std::int32_t> read_i32(const toml::node& n);
// TOML floats, and integers taken as the equal float.
ReadResult<double> read_f64(const toml::node& n);

// Parses a document; the error is the parser's message with line and column.
Result<toml::table, std::string> parse_document(std::string_view text);

// One field of a record: its key, whether it is required, and how to read its value into the record.
template <class T>
struct Field {
    std::string_view name;
    bool required;
    std::function<std::optional<ReadError>(const toml::node&, T&)> read;
};

// Reads a record given as a table (keys matched exactly, unknown keys skipped, absent keys keep the
// value `init` holds for them) or as an array of its values in declaration order (trailing values may
// be left out unless required; extra values are ignored). `struct_name` is how errors name the record.
template <class T>
ReadResult<T> read_record(const toml::node& n, std::string_view struct_name, const std::vector<Field<T>>& fields,
                          T init) {
    if (const toml::table* tbl = n.as_table()) {
        // Read in document order so that the first refused value is the one the user sees first.
        std::vector<std::pair<const toml::key*, const toml::node*>> entries;
        for (const auto& [k, v] : *tbl) entries.emplace_back(&k, &v);
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            const auto& sa = a.second->source().begin;
            const auto& sb = b.second->source().begin;
            return sa.line != sb.line ? sa.line < sb.line : sa.column < sb.column;
        });
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [k, v] : entries) {
            for (size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name != k->str()) continue;
                seen[i] = true;
                if (auto err = fields[i].read(*v, init)) {
                    if (is_secret_key(fields[i].name)) redact_value(*err, *v);
                    err->under(fields[i].name);
                    return Err{std::move(*err)};
                }
                break;
            }
        }
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i]) {
                ReadError e{"missing field `" + std::string(fields[i].name) + "`", {}, std::nullopt};
                if (tbl->source().begin) e.where = tbl->source().begin;
                return Err{std::move(e)};
            }
        }
        return init;
    }
    if (const toml::array* arr = n.as_array()) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i >= arr->size()) {
                if (fields[i].required) {
                    ReadError e{"invalid length " + std::to_string(arr->size()) + ", expected " +
                                    std::string(struct_name) + " with " + std::to_string(fields.size()) +
                                    " elements",
                                {}, std::nullopt};
                    if (arr->source().begin) e.where = arr->source().begin;
                    return Err{std::move(e)};
                }
                continue;
            }
            if (auto err = fields[i].read(*arr->get(i), init)) {
                if (is_secret_key(fields[i].name)) redact_value(*err, *arr->get(i));
                err->under("[" + std::to_string(i) + "]");
                return Err{std::move(*err)};
            }
        }
        return init;
    }
    return Err{invalid_type(n, struct_name)};
}

// Helpers to build fields that store into a member.
template <class T, class V>
Field<T> field(std::string_view name, bool required, ReadResult<V> (*reader)(const toml::node&), V T::*member) {
    return {name, required, [reader, member](const toml::node& n, T& rec) -> std::optional<ReadError> {
                auto r = reader(n);
                if (!r) return std::move(r).error();
                rec.*member = std::move(r).value();
                return std::nullopt;
            }};
}
template <class T, class V>
Field<T> optional_field(std::string_view name, ReadResult<V> (*reader)(const toml::node&),
                        std::optional<V> T::*member) {
    return {name, false, [reader, member](const toml::node& n, T& rec) -> std::optional<ReadError> {
                auto r = reader(n);
                if (!r) return std::move(r).error();
                rec.*member = std::move(r).value();
                return std::nullopt;
            }};
}

}  // namespace varnel::core::toml_read
