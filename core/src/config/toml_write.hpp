#pragma once
// A small TOML writer that keeps our key order: plain values of a table first, then its sub-tables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/src/result.hpp"

namespace varnel::core::toml_write {

// Builds a document line by line. Values are checked as they are added; the first bad value (a text
// that is not UTF-8) makes `finish` fail with a message naming its key.
class Writer {
public:
    void header(std::string_view table);        // [table]
    void array_header(std::string_view table);  // [[table]]
    void blank_line();
    void string(std::string_view key, std::string_view value);
    void boolean(std::string_view key, bool value);
    void integer(std::string_view key, std::int64_t value);
    void unsigned_integer(std::string_view key, std::uint64_t value);
    void floating(std::string_view key, double value);
    void empty_array(std::string_view key);
    Result<std::string, std::string> finish() &&;

private:
    std::string out_;
    std::optional<std::string> error_;
};

// A TOML basic string with quotes and escapes; none when the text is not UTF-8.
std::optional<std::string> quote(std::string_view text);
// Shortest text that reads back to the same double, always a TOML float (1.0, 0.05, 1e+20, nan, inf).
std::string format_float(double v);

}  // namespace varnel::core::toml_write
