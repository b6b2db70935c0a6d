/*
 * Parses JSON text into Value trees with a recursive-descent parser, and holds the out-of-line
 * parts of the typed record readers. parse leases per-thread scratch stacks, runs one Parser over
 * the text, and on failure resolves the error's byte offset into line and column. The parser
 * stores, for every value, the offset just past its last byte and, for every key, the offset after
 * its closing quote; readers subtract one to point errors at that last byte. Container elements
 * are built on the shared stacks and moved out when each container closes.
 */
#include "core/src/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/src/error.hpp"
#include "core/src/json/writer.hpp"

namespace varnel::core::json {

namespace {

// Elements of the arrays and objects being read, stacked across nesting levels; each array or
// object moves its own into storage of exactly the right size when it closes. Kept per thread so
// that parsing a message allocates only what the result holds.
struct Scratch {
    // Each open array pushes its elements here above the size it found on entry, its base.
    std::vector<Value> items;
    std::vector<Member> members;
    // Set while a ScratchLease holds this instance, so a parse nested on the same thread gets a
    // fresh Scratch.
    bool busy = false;
};

// Walks the text with the single cursor p_. Every parse step advances it past what it read, or
// stores the first error in err_ and returns false, so a failure unwinds the whole recursion with
// no further checks.
class Parser {
public:
    // Borrows the scratch vectors by reference; the Scratch must outlive the Parser.
    Parser(std::string_view text, Scratch& scratch)
        : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), items_(scratch.items),
          members_(scratch.members) {}

    JsonResult<Value> run() {
        Value v;
        skip_ws();
        if (!parse_value(v, 0)) return Err{std::move(err_)};
        skip_ws();
        // Anything but white space after the one value fails, pointing at its first byte.
        if (p_ != end_) return Err{fail("trailing characters")};
        return v;
    }

private:
    std::size_t off() const { return static_cast<std::size_t>(p_ - begin_); }
    // Offsets at or beyond Value::no_offset saturate to it, which error_offset reads as an unknown
    // position.
    std::uint32_t off32() const {
        std::size_t o = off();
        return o >= Value::no_offset ? Value::no_offset : static_cast<std::uint32_t>(o);
    }

    JsonError fail(const char* msg) { return fail_at(msg, off()); }
    JsonError fail_at(const char* msg, std::size_t at) {
        JsonError e = custom_error(msg, at);
        return e;
    }
    // Stores the message at the cursor's offset and returns false, so callers can write return
    // error(...).
    bool error(const char* msg) {
        err_ = fail(msg);
        return false;
    }

    // Only the four JSON white-space bytes are skipped; a form feed stops the skip and then fails
    // as an unexpected byte.
    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    }

    // depth counts open containers: each container receives depth + 1 and checks it, so the
    // outermost one is depth 1 and the 128th nested level fails with recursion limit exceeded.
    bool parse_value(Value& out, std::size_t depth) {
        if (p_ == end_) return error("EOF while parsing a value");
        switch (*p_) {
            case '{':
                if (!parse_object(out, depth + 1)) return false;
                break;
            case '[':
                if (!parse_array(out, depth + 1)) return false;
                break;
            case '"': {
                std::string s;
                if (!parse_string(s)) return false;
                out = Value(std::move(s));
                break;
            }
            case 't':
                if (!literal("true")) return false;
                out = Value(true);
                break;
            case 'f':
                if (!literal("false")) return false;
                out = Value(false);
                break;
            case 'n':
                if (!literal("null")) return false;
                out = Value();
                break;
            default:
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
                    if (!parse_number(out)) return false;
                    break;
                }
                return error("expected value");
        }
        // Set once the value is complete, so it is the offset just past its last byte.
        out.set_source_end(off32());
        return true;
    }

    // A prefix cut short by the end reports EOF, a wrong byte reports expected ident at that byte,
    // and bytes after the word are left for the caller: truex fails later at the x.
    bool literal(const char* word) {
        std::size_t n = std::strlen(word);
        for (std::size_t i = 0; i < n; ++i) {
            if (p_ == end_) return error("EOF while parsing a value");
            if (*p_ != word[i]) return error("expected ident");
            ++p_;
        }
        return true;
    }

    // Checks the JSON number grammar first, then converts the whole checked span, sign included.
    bool parse_number(Value& out) {
        const char* start = p_;
        bool neg = false;
        if (*p_ == '-') {
            neg = true;
            ++p_;
        }
        if (p_ == end_) return error("EOF while parsing a value");
        if (*p_ == '0') {
            ++p_;
            // A leading zero must stand alone: 01 fails, while 0.5 and 0e1 pass.
            if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return error("invalid number");
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return error("invalid number");
        }
        bool is_float = false;
        if (p_ != end_ && *p_ == '.') {
            is_float = true;
            ++p_;
            if (p_ == end_) return error("EOF while parsing a value");
            if (!(*p_ >= '0' && *p_ <= '9')) return error("invalid number");
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            is_float = true;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_) return error("EOF while parsing a value");
            if (!(*p_ >= '0' && *p_ <= '9')) return error("invalid number");
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        std::string_view digits(start, static_cast<std::size_t>(p_ - start));
        if (!is_float) {
            // Negative literals convert through int64 and the rest through uint64; one that does
            // not fit, such as 18446744073709551616, falls through to the double conversion below.
            if (neg) {
                std::int64_t v = 0;
                auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
                if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
                    out = Value(v);
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
                if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
                    out = Value(v);
                    return true;
                }
            }
            // Beyond 64 bits: a float that keeps its digits.
        }
        double d = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
        // from_chars reports out of range for both overflow and underflow; a minus right after the
        // exponent marks underflow, so 1e-400 reads 0.0 and -1e-400 reads -0.0, while 1e400 fails.
        if (r.ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow is refused like any unrepresentable number.
            bool tiny = false;
            if (auto e = digits.find_first_of("eE"); e != std::string_view::npos && digits.size() > e + 1 &&
                                                      digits[e + 1] == '-')
                tiny = true;
            if (!tiny) {
                // The cursor goes back to the number's first byte so the error points there.
                p_ = start;
                return error("number out of range");
            }
            d = neg ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            p_ = start;
            return error("invalid number");
        }
        // The literal is kept with the value; json_value_text reads it back for integers beyond 64
        // bits.
        out = Value::float_with_text(d, digits);
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly four hex digits, most significant first: 00e9 gives 0xE9.
    bool read_hex4(std::uint32_t& cp) {
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return error("EOF while parsing a string");
            int h = hex(*p_);
            if (h < 0) return error("invalid escape");
            cp = cp * 16 + static_cast<std::uint32_t>(h);
            ++p_;
        }
        return true;
    }

    // Takes a code point of at most 0x10FFFF, which the surrogate decoding below keeps to, and
    // writes one to four bytes.
    static void append_utf8(std::string& s, std::uint32_t cp) {
        if (cp < 0x80) {
            s.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // At the opening quote; leaves p_ after the closing quote.
    bool parse_string(std::string& s) {
        ++p_;
        for (;;) {
            // Copy the run of plain bytes in one go.
            const char* run = p_;
            bool non_ascii = false;
            while (p_ != end_) {
                unsigned char c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20) break;
                non_ascii |= c >= 0x80;
                ++p_;
            }
            if (p_ != run) {
                std::string_view seg(run, static_cast<std::size_t>(p_ - run));
                // UTF-8 is checked only when a byte of 0x80 or above was seen, and a bad run
                // points the error at the run's start.
                if (non_ascii && !is_valid_utf8(seg)) {
                    p_ = run;
                    return error("invalid unicode code point");
                }
                s.append(seg);
            }
            if (p_ == end_) return error("EOF while parsing a string");
            char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            // Raw bytes below 0x20 must be escaped inside a string.
            if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
            ++p_;
            if (p_ == end_) return error("EOF while parsing a string");
            char e = *p_++;
            switch (e) {
                case '"': s.push_back('"'); break;
                case '\\': s.push_back('\\'); break;
                case '/': s.push_back('/'); break;
                case 'b': s.push_back('\b'); break;
                case 'f': s.push_back('\f'); break;
                case 'n': s.push_back('\n'); break;
                case 'r': s.push_back('\r'); break;
                case 't': s.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp;
                    if (!read_hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                            return error("unexpected end of hex escape");
                        p_ += 2;
                        std::uint32_t lo;
                        if (!read_hex4(lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(s, cp);
                    break;
                }
                default:
                    // Steps back so the error points at the escape letter itself.
                    --p_;
                    return error("invalid escape");
            }
        }
    }

    bool parse_array(Value& out, std::size_t depth) {
        if (depth > max_nesting) return error("recursion limit exceeded");
        ++p_;
        skip_ws();
        if (p_ == end_) return error("EOF while parsing a list");
        if (*p_ == ']') {
            ++p_;
            out = Value::array();
            return true;
        }
        // Elements of enclosing open arrays lie below base; nested arrays push and pop above this
        // one's elements, so on close the range from base to the top is exactly this array.
        const std::size_t base = items_.size();
        for (;;) {
            Value item;
            // On an error return the stack keeps its partial contents; the lease's destructor
            // clears them.
            if (!parse_value(item, depth)) return false;
            items_.push_back(std::move(item));
            skip_ws();
            if (p_ == end_) return error("EOF while parsing a list");
            if (*p_ == ',') {
                ++p_;
                skip_ws();
                // A comma directly before the closing bracket is refused.
                if (p_ != end_ && *p_ == ']') return error("trailing comma");
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                break;
            }
            return error("expected `,` or `]`");
        }
        // take_array moves the range out, then the resize drops only the moved-from slots and
        // leaves the enclosing arrays' elements in place.
        out = Value::take_array(items_.data() + base, items_.data() + items_.size());
        items_.resize(base);
        return true;
    }

    bool parse_object(Value& out, std::size_t depth) {
        if (depth > max_nesting) return error("recursion limit exceeded");
        ++p_;
        skip_ws();
        if (p_ == end_) return error("EOF while parsing an object");
        if (*p_ == '}') {
            ++p_;
            out = Value::object();
            return true;
        }
        // Members stack like array items, with the same base discipline and cleanup.
        const std::size_t base = members_.size();
        for (;;) {
            if (p_ == end_) return error("EOF while parsing an object");
            if (*p_ != '"') return error("key must be a string");
            Member m;
            if (!parse_string(m.key)) return false;
            // Taken before any white space, so key_end - 1 is the closing quote that
            // duplicate-field errors point at.
            m.key_end = off32();
            skip_ws();
            if (p_ == end_) return error("EOF while parsing an object");
            if (*p_ != ':') return error("expected `:`");
            ++p_;
            skip_ws();
            if (!parse_value(m.value, depth)) return false;
            members_.push_back(std::move(m));
            skip_ws();
            if (p_ == end_) return error("EOF while parsing an object");
            if (*p_ == ',') {
                ++p_;
                skip_ws();
                if (p_ != end_ && *p_ == '}') return error("trailing comma");
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                break;
            }
            return error("expected `,` or `}`");
        }
        out = Value::take_object(members_.data() + base, members_.data() + members_.size());
        members_.resize(base);
        return true;
    }

    const char* p_;
    const char* begin_;
    const char* end_;
    std::vector<Value>& items_;
    std::vector<Member>& members_;
    JsonError err_;
};

// Lends the thread's scratch stacks to one parse, and empties them after it (releasing them when
// an unusually large text made them grow).
class ScratchLease {
public:
    // The first lease on a thread builds its Scratch; later parses on that thread reuse its
    // capacity.
    ScratchLease() {
        thread_local Scratch tls;
        // A parse started while another runs on this thread gets stacks of its own.
        if (tls.busy) {
            s_ = &own_;
        } else {
            s_ = &tls;
            tls.busy = true;
        }
    }
    // Runs on success and on every error path, so elements left by a failed parse never reach the
    // next one. Stacks whose capacity grew past 4096 are swapped with empty ones to free their
    // memory.
    ~ScratchLease() {
        constexpr std::size_t kKeep = 4096;
        s_->items.clear();
        s_->members.clear();
        if (s_->items.capacity() > kKeep) std::vector<Value>().swap(s_->items);
        if (s_->members.capacity() > kKeep) std::vector<Member>().swap(s_->members);
        s_->busy = false;
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    Scratch& get() { return *s_; }

private:
    Scratch own_;
    Scratch* s_;
};

}  // namespace

JsonResult<Value> parse(std::string_view text) {
    ScratchLease lease;
    auto r = Parser(text, lease.get()).run();
    if (!r) {
        JsonError e = std::move(r).error();
        // Only failures need the text scanned for line and column.
        e.locate(text);
        return Err{std::move(e)};
    }
    return r;
}

// ---- kinds -------------------------------------------------------------------------------------

namespace detail {

// A value that does not fit, such as 3000000000 read as i32, gives invalid value: integer
// `3000000000`, expected i32.
JsonError integer_out_of_range(std::int64_t x, std::string_view expectation, std::size_t at) {
    return invalid_value("integer `" + std::to_string(x) + "`", expectation, at);
}

JsonError integer_out_of_range(std::uint64_t x, std::string_view expectation, std::size_t at) {
    return invalid_value("integer `" + std::to_string(x) + "`", expectation, at);
}

}  // namespace detail

// ---- records -----------------------------------------------------------------------------------

int field_index(std::span<const std::string_view> fields, std::string_view key) noexcept {
    // Exact byte comparison; -1 when no field matches.
    const std::size_t n = key.size();
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].size() == n && std::memcmp(fields[i].data(), key.data(), n) == 0) return static_cast<int>(i);
    return -1;
}

namespace detail {

// From a value the error gives the whole element count: a three-field record given four elements
// reports invalid length 4.
JsonError too_many_elements(std::size_t n_items, ReadMode mode, std::size_t extra_at, std::size_t at) {
    // Text: points at the surplus element (its last character: its start is not kept).
    if (mode == ReadMode::Text) return custom_error("trailing characters", extra_at);
    return invalid_length(n_items, "fewer elements in array", at);
}

// 100001 elements give invalid length 100001, expected at most 100000 elements.
JsonError too_long_list(std::size_t n, std::size_t at) {
    return invalid_length(n, "at most " + std::to_string(max_list_elements) + " elements", at);
}

JsonError empty_array_form(const RecordShape& shape, std::size_t at) {
    return invalid_length(0, std::string(shape.expectation) + " with at least one element", at);
}

// Reports the required field of lowest index not seen. In array form only indices 0 to count - 1
// are seen, so the length named is that field's index: a shape requiring field 2 given two
// elements reports invalid length 2.
JsonError missing_required(const RecordShape& shape, std::uint64_t seen, bool array_form, std::size_t at) {
    std::uint64_t want = array_form ? shape.array_required : shape.required;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if ((want & bit(i)) && !(seen & bit(i))) {
            if (array_form) return invalid_length(i, shape.array_expectation, at);
            return missing_field(shape.fields[i], at);
        }
    }
    // Reached when no field in fields is both required and unseen, for example a required bit
    // beyond the last field.
    return custom_error("missing field", at);
}

}  // namespace detail

// ---- identifiers -------------------------------------------------------------------------------

std::string json_value_text(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return {};
        case Value::Kind::String: return v.as_string();
        case Value::Kind::Int: return std::to_string(v.as_int());
        case Value::Kind::UInt: return std::to_string(v.as_uint());
        case Value::Kind::Float: {
            // An integer id beyond 64 bits keeps its digits: its shortest form as a double would
            // lose some, and a later cancel must name the same order. Any other number reads in its
            // shortest form (1.50 reads "1.5").
            const std::string_view digits = v.number_text();
            if (!digits.empty() && digits.find_first_of(".eE") == std::string_view::npos) return std::string(digits);
            return format_f64(v.as_double());
        }
        // What is left is booleans, arrays and objects, which give their compact JSON text.
        default: return v.dump();
    }
}

// A missing member and an explicit null both give none; any other value, an empty string included,
// gives its text.
std::optional<std::string> json_opt_text(const Value* v) {
    if (!v || v->is_null()) return std::nullopt;
    return json_value_text(*v);
}

// Parse errors come back with their line and column already set by parse.
JsonResult<std::optional<std::string>> json_opt_text_from_text(std::string_view text) {
    auto v = parse(text);
    if (!v) return Err{std::move(v).error()};
    return json_opt_text(&v.value());
}

}  // namespace varnel::core::json
