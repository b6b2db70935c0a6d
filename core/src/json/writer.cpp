/*
 * Formats numbers and strings for the JSON writer and writes whole `Value` trees through it.
 * `append_f64` asks `std::to_chars` for the shortest scientific form of a double, splits that into
 * a bare digit string and a decimal exponent, and then lays the digits out as a plain decimal or
 * in exponent form. `append_quoted` copies runs of bytes that need no escaping in one append and
 * escapes the rest. `JsonWriter::value` recurses through a `Value` using the writer's own scalar
 * and container calls, so commas are still placed by `sep()`.
 */
#include "core/src/json/writer.hpp"

#include <charconv>
#include <cstring>

namespace varnel::core::json {

void append_f64(std::string& out, double v) {
    // `v != v` holds only for NaN, and `v - v` is NaN rather than 0 only for an infinity, so every
    // non-finite value is written as null.
    if (v != v || v - v != 0) {
        out.append("null");
        return;
    }
    // Shortest round-trip digits, then laid out the way people read prices: plain decimals for
    // magnitudes from 1e-5 up to 1e16, an exponent beyond ("1e16", "1e-7").
    char sci[40];
    // Gives the shortest digits that read back to the same double, always with an exponent, e.g.
    // 1234.5 gives "1.2345e+03" and 100.0 gives "1e+02".
    auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* p = sci;
    const char* end = r.ptr;
    char buf[48];
    char* o = buf;
    if (*p == '-') {
        *o++ = '-';
        ++p;
    }
    char digits[24];
    int n = 0;
    // Drops the point and keeps the mantissa digits: "1.2345e+03" gives "12345", n = 5.
    for (; p != end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exp = 0;
    if (p != end) {
        ++p;  // 'e'
        bool neg = *p == '-';
        // Skips the sign whether it is '+' or '-'; only '-' negates the result.
        ++p;
        for (; p != end; ++p) exp = exp * 10 + (*p - '0');
        if (neg) exp = -exp;
    }
    // For "1.2345e+03", exp = 3 and kk = 4, so four digits stand before the decimal point.
    const int kk = exp + 1;  // position of the decimal point relative to the digits
    // A whole number up to 16 integer digits is padded with zeros and gets ".0": "1e+02" gives n =
    // 1, kk = 3, so "100.0". 1e16 has kk = 17 and falls through to the exponent form "1e16".
    if (n <= kk && kk <= 16) {
        std::memcpy(o, digits, static_cast<std::size_t>(n));
        o += n;
        for (int i = n; i < kk; ++i) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
    } else if (0 < kk && kk <= 16) {
        // The point falls inside the digits: "12345" with kk = 4 becomes "1234.5".
        std::memcpy(o, digits, static_cast<std::size_t>(kk));
        o += kk;
        *o++ = '.';
        std::memcpy(o, digits + kk, static_cast<std::size_t>(n - kk));
        o += n - kk;
    } else if (-5 < kk && kk <= 0) {
        *o++ = '0';
        *o++ = '.';
        // A magnitude below 1 with kk from -4 to 0 gets leading zeros. For 1.5e-4, kk = -3 gives
        // "0.00015", and 1e-5 (kk = -4) gives "0.00001". Smaller values such as 1e-6 take the
        // exponent form.
        for (int i = kk; i < 0; ++i) *o++ = '0';
        std::memcpy(o, digits, static_cast<std::size_t>(n));
        o += n;
    } else {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
            o += n - 1;
        }
        *o++ = 'e';
        // The exponent is written as a plain integer, without '+' or padding: 1.5e22 gives
        // "1.5e22" and 1e-7 gives "1e-7".
        auto er = std::to_chars(o, buf + sizeof buf, kk - 1);
        o = er.ptr;
    }
    out.append(buf, static_cast<std::size_t>(o - buf));
}

std::string format_f64(double v) {
    std::string s;
    append_f64(s, v);
    return s;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
// 0: plain, 1: needs escaping.
struct EscapeTable {
    bool t[256];
    constexpr EscapeTable() : t() {
        // Only control bytes, the quote and the backslash are marked. Bytes of 0x80 and above pass
        // through unchanged, so UTF-8 text is copied byte for byte.
        for (int i = 0; i < 256; ++i) t[i] = i < 0x20 || i == '"' || i == '\\';
    }
};
constexpr EscapeTable kEscape;
}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    // `run` marks the start of the pending unescaped stretch. It is flushed only when an escape is
    // needed and once more at the end.
    while (p != end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!kEscape.t[c]) {
            ++p;
            continue;
        }
        out.append(run, static_cast<std::size_t>(p - run));
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default: {
                char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(e, 6);
            }
        }
        run = ++p;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    out.push_back('"');
}

void JsonWriter::int64(std::int64_t v) {
    sep();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
    comma_ = true;
}

void JsonWriter::uint64(std::uint64_t v) {
    sep();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
    comma_ = true;
}

void JsonWriter::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: null(); break;
        case Value::Kind::Bool: boolean(v.as_bool()); break;
        case Value::Kind::Int: int64(v.as_int()); break;
        case Value::Kind::UInt: uint64(v.as_uint()); break;
        case Value::Kind::Float: float64(v.as_double()); break;
        case Value::Kind::String: string(v.as_string()); break;
        case Value::Kind::Array:
            begin_array();
            for (const Value& e : v.items()) value(e);
            end_array();
            break;
        case Value::Kind::Object: {
            begin_object();
            const auto& ms = v.members();
            for (std::size_t i = 0; i < ms.size(); ++i) {
                // Objects without repeated keys take the direct path below. With repeats, each
                // member looks back over the earlier ones, so the cost is quadratic in the member
                // count.
                if (v.has_duplicate_keys()) {
                    // A repeated key is written once, at its first place, with its last value.
                    bool earlier = false;
                    for (std::size_t j = 0; j < i && !earlier; ++j) earlier = ms[j].key == ms[i].key;
                    if (earlier) continue;
                    key(ms[i].key);
                    // `find` returns the last value of the key, while the key itself is written at
                    // its first position.
                    value(*v.find(ms[i].key));
                    continue;
                }
                key(ms[i].key);
                value(ms[i].value);
            }
            end_object();
            break;
        }
    }
}

}  // namespace varnel::core::json
