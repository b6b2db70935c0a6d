/*
 * Turns parsed TOML nodes into typed values and builds the errors reported when a node does not
 * fit. Each reader checks the node's type, and for integers its range, and on mismatch returns a
 * ReadError that names the value found (through describe) and the node's source position. under
 * prefixes a key onto the error's path, so the path can be built from the innermost key outward.
 * redact_value hides the shown value, for use on keys that is_secret_key flags. parse_document
 * turns the parser's exceptions into a message carrying line and column.
 */
#include "core/src/config/toml_read.hpp"

#include <limits>
#include <sstream>

#include "core/src/config/toml_write.hpp"

namespace varnel::core::toml_read {

// An index segment such as "[2]" joins without a dot: "port" under "server" gives "server.port",
// while "[2]" under "items" gives "items[2]".
ReadError& ReadError::under(std::string_view key) {
    if (path.empty()) {
        path = std::string(key);
    } else if (!path.empty() && path.front() == '[') {
        path = std::string(key) + path;
    } else {
        path = std::string(key) + "." + path;
    }
    return *this;
}

std::string ReadError::text() const {
    std::string t = message;
    if (!path.empty()) t += " for key `" + path + "`";
    // A position whose line is 0 counts as unknown and is left out.
    if (where && where->line > 0) {
        t += " at line " + std::to_string(where->line) + ", column " + std::to_string(where->column);
    }
    return t;
}

std::string describe(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: {
            // If quote gives no value, the string is shown as "?" in quotes.
            auto q = toml_write::quote(n.as_string()->get());
            return "string " + q.value_or("\"?\"");
        }
        case toml::node_type::integer:
            return "integer `" + std::to_string(n.as_integer()->get()) + "`";
        case toml::node_type::floating_point:
            return "floating point `" + toml_write::format_float(n.as_floating_point()->get()) + "`";
        case toml::node_type::boolean:
            return std::string("boolean `") + (n.as_boolean()->get() ? "true" : "false") + "`";
        case toml::node_type::table:
            return "map";
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::date:
        case toml::node_type::time:
        // Only the accessor that matches the node's type returns non-null, so exactly one value is
        // streamed.
        case toml::node_type::date_time: {
            std::ostringstream os;
            if (const auto* d = n.as_date()) os << *d;
            if (const auto* t = n.as_time()) os << *t;
            if (const auto* dt = n.as_date_time()) os << *dt;
            return "datetime `" + os.str() + "`";
        }
        default:
            return "value";
    }
}

static ReadError at(const toml::node& n, std::string message) {
    ReadError e{std::move(message), {}, std::nullopt};
    // The position is kept only when the parser recorded one; otherwise text() prints none.
    if (n.source().begin) e.where = n.source().begin;
    return e;
}

ReadError invalid_type(const toml::node& n, std::string_view expected) {
    return at(n, "invalid type: " + describe(n) + ", expected " + std::string(expected));
}

// Plain case-sensitive substring match: "db_password_hint" counts, "Password" does not.
bool is_secret_key(std::string_view key) {
    for (std::string_view word : {"password", "passwd", "secret", "token", "api_key", "apikey"})
        if (key.find(word) != std::string_view::npos) return true;
    return false;
}

void redact_value(ReadError& e, const toml::node& n) {
    std::string_view kind;
    switch (n.type()) {
        case toml::node_type::string: kind = "a string"; break;
        case toml::node_type::integer: kind = "an integer"; break;
        case toml::node_type::floating_point: kind = "a floating point number"; break;
        case toml::node_type::boolean: kind = "a boolean"; break;
        case toml::node_type::table: kind = "a map"; break;
        case toml::node_type::array: kind = "a sequence"; break;
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: kind = "a datetime"; break;
        default: kind = "a value"; break;
    }
    const std::string shown = describe(n);
    // Only the first occurrence of the described value is replaced, e.g. "invalid type: integer
    // `5`, expected a string" becomes "invalid type: an integer, expected a string".
    if (auto at = e.message.find(shown); at != std::string::npos) {
        e.message.replace(at, shown.size(), kind);
    } else if (n.is_array() || n.is_table()) {
        // An error from inside a list or a table may name any value in it.
        e.message = "invalid type: " + std::string(kind) + " holds a value of the wrong kind";
    }
}

ReadResult<std::string> read_string(const toml::node& n) {
    if (const auto* s = n.as_string()) return s->get();
    return Err{invalid_type(n, "a string")};
}

ReadResult<bool> read_bool(const toml::node& n) {
    if (const auto* b = n.as_boolean()) return b->get();
    return Err{invalid_type(n, "a boolean")};
}

ReadResult<std::uint64_t> read_u64(const toml::node& n) {
    if (const auto* i = n.as_integer()) {
        const std::int64_t v = i->get();
        // TOML integers are signed 64-bit, so every non-negative one fits in u64; only negatives
        // are refused.
        if (v < 0) return Err{at(n, "invalid value: integer `" + std::to_string(v) + "`, expected u64")};
        return static_cast<std::uint64_t>(v);
    }
    return Err{invalid_type(n, "u64")};
}

ReadResult<std::int32_t> read_i32(const toml::node& n) {
    if (const auto* i = n.as_integer()) {
        const std::int64_t v = i->get();
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
            return Err{at(n, "invalid value: integer `" + std::to_string(v) + "`, expected i32")};
        }
        return static_cast<std::int32_t>(v);
    }
    return Err{invalid_type(n, "i32")};
}

ReadResult<double> read_f64(const toml::node& n) {
    if (const auto* f = n.as_floating_point()) return f->get();
    // An integer is accepted where a float is expected, e.g. `3` reads as 3.0.
    if (const auto* i = n.as_integer()) return static_cast<double>(i->get());
    return Err{invalid_type(n, "f64")};
}

Result<toml::table, std::string> parse_document(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::string msg(e.description());
        const auto& pos = e.source().begin;
        if (pos) msg += " at line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column);
        return Err{std::move(msg)};
    } catch (const std::exception& e) {
        return Err{std::string(e.what())};
    }
}

}  // namespace varnel::core::toml_read
