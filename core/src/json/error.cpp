/*
 * Builds the reader's error values and the text shown inside them. Each builder fills a message
 * from its fixed template and records the source offset it points at, leaving line and column at
 * zero. A text entry point later calls locate to turn that offset into a 1-based line and column,
 * and to_string adds them only once line is non-zero. The quoting and float helpers format the
 * found value that the messages name.
 */
#include "core/src/json/error.hpp"

#include <cstdio>

#include "core/src/json/writer.hpp"

namespace varnel::core::json {

std::string JsonError::to_string() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void JsonError::locate(std::string_view text) {
    // Does nothing when the offset is unknown or a line is already set, so a second call keeps the
    // first position.
    if (offset == no_pos || line != 0) return;
    std::size_t off = offset > text.size() ? text.size() : offset;
    std::size_t ln = 1, line_start = 0;
    for (std::size_t i = 0; i < off; ++i)
        if (text[i] == '\n') {
            ++ln;
            line_start = i + 1;
        }
    line = ln;
    column = off - line_start + 1;
}

void append_debug_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

std::string debug_quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_debug_quoted(out, s);
    return out;
}

std::string describe_float(double d) {
    if (d != d) return "NaN";
    // An infinity minus itself is NaN, which is unequal to 0, while any finite value minus itself
    // is 0.
    if (d - d != 0) return d > 0 ? "inf" : "-inf";
    return format_f64(d);
}

JsonError invalid_type_text(std::string_view found_text, std::string_view expectation, std::size_t at) {
    JsonError e;
    e.message.reserve(32 + found_text.size() + expectation.size());
    e.message.append("invalid type: ").append(found_text).append(", expected ").append(expectation);
    e.offset = at;
    return e;
}

JsonError invalid_value(std::string_view found_text, std::string_view expectation, std::size_t at) {
    JsonError e;
    e.message.append("invalid value: ").append(found_text).append(", expected ").append(expectation);
    e.offset = at;
    return e;
}

JsonError invalid_length(std::size_t n, std::string_view expectation, std::size_t at) {
    JsonError e;
    e.message.append("invalid length ").append(std::to_string(n)).append(", expected ").append(expectation);
    e.offset = at;
    return e;
}

JsonError missing_field(std::string_view key, std::size_t at) {
    JsonError e;
    e.message.append("missing field `").append(key).append("`");
    e.offset = at;
    return e;
}

JsonError duplicate_field(std::string_view key, std::size_t at) {
    JsonError e;
    e.message.append("duplicate field `").append(key).append("`");
    e.offset = at;
    return e;
}

JsonError custom_error(std::string message, std::size_t at) {
    JsonError e;
    e.message = std::move(message);
    e.offset = at;
    return e;
}

}  // namespace varnel::core::json
