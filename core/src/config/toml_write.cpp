/*
 * Writes TOML text line by line into one growing string, with free functions that turn a text into
 * a quoted basic string and a double into a float literal. Each value method appends "key = value"
 * and a newline. A value that cannot be written is left out, and only the first such failure is
 * kept in error_; finish then reports that failure instead of the text.
 */
#include "core/src/config/toml_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/src/error.hpp"

namespace varnel::core::toml_write {

std::optional<std::string> quote(std::string_view text) {
    // Validating first means every byte at or above 0x80 in the loop belongs to a valid UTF-8
    // sequence and can be copied as is.
    if (!is_valid_utf8(text)) return std::nullopt;
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string format_float(double v) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, end);
    // An integral value prints as "1" or "-3", which TOML would read as an integer, so ".0" is
    // appended to give "1.0". Forms with an exponent such as "1e+20" are already floats.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

void Writer::header(std::string_view table) {
    // A blank line separates each header from what came before it, except at the very start of the
    // document.
    if (!out_.empty()) out_ += '\n';
    out_ += '[';
    out_ += table;
    out_ += "]\n";
}

void Writer::array_header(std::string_view table) {
    if (!out_.empty()) out_ += '\n';
    out_ += "[[";
    out_ += table;
    out_ += "]]\n";
}

void Writer::blank_line() { out_ += '\n'; }

void Writer::string(std::string_view key, std::string_view value) {
    auto q = quote(value);
    if (!q) {
        // Only the first failure is recorded. The pair is left out of the output, and later values
        // are still appended.
        if (!error_) error_ = "the value of `" + std::string(key) + "` is not valid UTF-8";
        return;
    }
    out_ += key;
    out_ += " = ";
    out_ += *q;
    out_ += '\n';
}

void Writer::boolean(std::string_view key, bool value) {
    out_ += key;
    out_ += value ? " = true\n" : " = false\n";
}

void Writer::integer(std::string_view key, std::int64_t value) {
    out_ += key;
    out_ += " = ";
    out_ += std::to_string(value);
    out_ += '\n';
}

void Writer::unsigned_integer(std::string_view key, std::uint64_t value) {
    // TOML integers are signed 64-bit: a larger value cannot be read back.
    if (value > static_cast<std::uint64_t>(INT64_MAX)) {
        if (!error_) error_ = "the value of `" + std::string(key) + "` is out of range for a TOML integer";
        return;
    }
    integer(key, static_cast<std::int64_t>(value));
}

void Writer::floating(std::string_view key, double value) {
    out_ += key;
    out_ += " = ";
    out_ += format_float(value);
    out_ += '\n';
}

void Writer::empty_array(std::string_view key) {
    out_ += key;
    out_ += " = []\n";
}

Result<std::string, std::string> Writer::finish() && {
    if (error_) return Err{std::move(*error_)};
    return std::move(out_);
}

}  // namespace varnel::core::toml_write
