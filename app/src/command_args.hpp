#pragma once
// Keyed arguments of an interface command. The page sends one JSON object per call; every command
// takes its arguments out of it by key, in a fixed order, and the first bad one refuses the call
// before the command runs, with a text the interface shows as it is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/json/value.hpp"
#include "runtime/src/result.hpp"

namespace varnel::app {

// The argument body of one call, read by the core's strict parser (at most its nesting limit; repeated
// keys are kept, so a record argument can refuse them). A body that is not JSON at all counts as a raw
// byte body, from which no keyed argument can be taken; a JSON body that is not an object simply has
// no keys.
class ArgBody {
public:
    static ArgBody parse(std::string_view args_json);

    bool is_bytes() const noexcept { return bytes_; }
    // The value under a top-level key (the last one when repeated), or null when the body has no such key.
    const nlohmann::json* find(std::string_view key) const;
    // The first key repeated inside the value under a top-level key (at any depth), if any.
    std::optional<std::string> repeated_key_under(std::string_view key) const;

private:
    nlohmann::json value_;
    std::optional<core::json::Value> strict_;
    bool bytes_ = false;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The reasons a JSON value is refused, in the reader's words.
std::string unexpected(const nlohmann::json& value);  // how a found value is described
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string invalid_value(const nlohmann::json& value, std::string_view expected);

using ArgResult = Result<void, std::string>;
template <class T>
using Decoded = Result<T, std::string>;

// Converting one present JSON value; the error is the reason only (no key, no command).
Decoded<std::string> read_text(const nlohmann::json& v);
Decoded<double> read_f64(const nlohmann::json& v);
Decoded<std::int64_t> read_i64(const nlohmann::json& v);
Decoded<std::uint64_t> read_usize(const nlohmann::json& v);
Decoded<bool> read_bool(const nlohmann::json& v);
Decoded<std::vector<std::string>> read_text_list(const nlohmann::json& v);

// Reads arguments of one command in order; after the first failure it reads nothing more and
// keeps that failure's full text.
class ArgReader {
public:
    ArgReader(std::string_view command, const ArgBody& body) : command_(command), body_(body) {}

    std::string text(std::string_view key);
    double f64(std::string_view key);
    std::optional<double> opt_f64(std::string_view key);
    std::int64_t i64(std::string_view key);
    std::uint64_t usize(std::string_view key);
    bool boolean(std::string_view key);
    std::vector<std::string> text_list(std::string_view key);
    // A record argument: the JSON value under a required key, for the record's own reader; the
    // caller reports that reader's reason through fail().
    nlohmann::json record(std::string_view key);
    void fail(std::string_view key, std::string_view reason);

    bool ok() const noexcept { return !error_; }
    const std::string& error() const { return *error_; }

private:
    template <class T, class F>
    T take(std::string_view key, F&& read);
    const nlohmann::json* required(std::string_view key);

    std::string_view command_;
    const ArgBody& body_;
    std::optional<std::string> error_;
};

}  // namespace varnel::app
