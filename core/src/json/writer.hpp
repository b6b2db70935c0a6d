#pragma once
// Compact JSON text writer for records and payloads.
//
// Conventions it implements: no white space; texts escaped (quote, backslash, control characters),
// everything else written as UTF-8 bytes unchanged; integers in decimal; a float in the shortest
// form that reads back to the same double, keeping ".0" when whole (100.0) and an exponent for very
// large or small magnitudes (1e22, 1e-7); NaN and infinities as null; an absent optional as null.
//
// The writer appends to a caller's string and places commas itself:
//   std::string out; JsonWriter w(out);
//   w.begin_object(); w.key("price"); w.float64(10.5); w.field("size", std::optional<double>{});
//   w.end_object();                                   // {"price":10.5,"size":null}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/value.hpp"

namespace varnel::core::json {

// Appends the shortest round-trip text of a finite double, with ".0" when it has no fraction or
// exponent ("100.0", "1.5", "1e22"); "null" for NaN and infinities.
void append_f64(std::string& out, double v);
std::string format_f64(double v);
// Appends `s` as a JSON string literal (with the quotes).
void append_quoted(std::string& out, std::string_view s);

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) noexcept : out_(out) {}

    std::string& buffer() noexcept { return out_; }

    void begin_object() { sep(); out_.push_back('{'); comma_ = false; }
    void end_object() { out_.push_back('}'); comma_ = true; }
    void begin_array() { sep(); out_.push_back('['); comma_ = false; }
    void end_array() { out_.push_back(']'); comma_ = true; }
    // Writes the member name and the colon; the next value belongs to it.
    void key(std::string_view k) {
        if (comma_) out_.push_back(',');
        append_quoted(out_, k);
        out_.push_back(':');
        comma_ = false;
    }

    void null() { sep(); out_.append("null"); comma_ = true; }
    void boolean(bool b) { sep(); out_.append(b ? "true" : "false"); comma_ = true; }
    void int64(std::int64_t v);
    void uint64(std::uint64_t v);
    void float64(double v) { sep(); append_f64(out_, v); comma_ = true; }
    void string(std::string_view s) { sep(); append_quoted(out_, s); comma_ = true; }
    // A whole value (repeated keys written once, with their last value).
    void value(const Value& v);
    // Text that is already one valid JSON value.
    void raw(std::string_view json) { sep(); out_.append(json); comma_ = true; }

    // Overloads for the record writers: optionals write null when absent.
    void write(std::string_view s) { string(s); }
    void write(const std::string& s) { string(s); }
    void write(const char* s) { string(s); }
    void write(bool b) { boolean(b); }
    void write(std::int32_t v) { int64(v); }
    void write(std::int64_t v) { int64(v); }
    void write(std::uint64_t v) { uint64(v); }
    void write(double v) { float64(v); }
    void write(const Value& v) { value(v); }
    template <class T>
    void write(const std::optional<T>& v) {
        if (v) write(*v);
        else null();
    }
    void write(const std::vector<std::string>& list) {
        begin_array();
        for (const auto& s : list) string(s);
        end_array();
    }

    template <class T>
    void field(std::string_view k, const T& v) {
        key(k);
        write(v);
    }

private:
    void sep() {
        if (comma_) out_.push_back(',');
    }
    std::string& out_;
    bool comma_ = false;
};

}  // namespace varnel::core::json
