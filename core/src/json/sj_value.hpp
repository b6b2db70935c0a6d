#pragma once
// A read-only view of one value of a document parsed by simdjson, with the accessors the record
// readers use on json::Value, so one reader serves both. Views point into the parser's document and
// live only as long as it does; nothing is copied until a reader takes a text or a number.
//
// What the view does not know, it does not pretend to: no source positions (errors carry none), no
// digits of a float, and repeated keys are not looked for ahead (`lazy_duplicates`), so a record
// reader fails on a known key given twice. Callers that need exact texts read again with the strict
// parser whenever a read through a view fails.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>

#include "core/src/json/error.hpp"
#include "core/src/json/value.hpp"

namespace varnel::core::json {

class SjValue {
public:
    static constexpr bool lazy_duplicates = true;

    SjValue() noexcept = default;
    explicit SjValue(simdjson::dom::element e) noexcept : e_(e) {}

    Value::Kind kind() const noexcept {
        using T = simdjson::dom::element_type;
        switch (e_.type()) {
            case T::ARRAY: return Value::Kind::Array;
            case T::OBJECT: return Value::Kind::Object;
            case T::INT64: return Value::Kind::Int;
            case T::UINT64: return Value::Kind::UInt;
            case T::DOUBLE: return Value::Kind::Float;
            case T::STRING: return Value::Kind::String;
            case T::BOOL: return Value::Kind::Bool;
            case T::NULL_VALUE: return Value::Kind::Null;
        }
        return Value::Kind::Null;
    }
    bool is_null() const noexcept { return e_.is_null(); }
    bool is_bool() const noexcept { return e_.is_bool(); }
    bool is_integer() const noexcept { return e_.is_int64() || e_.is_uint64(); }
    bool is_number() const noexcept { return e_.is_number(); }
    bool is_string() const noexcept { return e_.is_string(); }
    bool is_array() const noexcept { return e_.is_array(); }
    bool is_object() const noexcept { return e_.is_object(); }

    // Valid only for the matching kind, as on Value.
    bool as_bool() const noexcept { return e_.get_bool().value_unsafe(); }
    std::int64_t as_int() const noexcept { return e_.get_int64().value_unsafe(); }
    std::uint64_t as_uint() const noexcept { return e_.get_uint64().value_unsafe(); }
    double as_double() const noexcept {
        switch (e_.type()) {
            case simdjson::dom::element_type::INT64: return static_cast<double>(as_int());
            case simdjson::dom::element_type::UINT64: return static_cast<double>(as_uint());
            default: return e_.get_double().value_unsafe();
        }
    }
    std::string_view as_string() const noexcept { return e_.get_string().value_unsafe(); }

    class Items;
    class Members;
    // Elements of an array / members of an object (empty for any other kind).
    Items items() const noexcept;
    Members members() const noexcept;
    static constexpr bool has_duplicate_keys() noexcept { return false; }
    std::uint32_t source_end() const noexcept { return Value::no_offset; }

    simdjson::dom::element element() const noexcept { return e_; }

private:
    simdjson::dom::element e_;
};

struct SjMember {
    std::string_view key;
    SjValue value;
    static constexpr std::uint32_t key_end = Value::no_offset;
};

class SjValue::Items {
public:
    class iterator {
    public:
        explicit iterator(simdjson::dom::array::iterator it) noexcept : it_(it) {}
        SjValue operator*() const noexcept { return SjValue(*it_); }
        iterator& operator++() noexcept {
            ++it_;
            return *this;
        }
        bool operator!=(const iterator& o) const noexcept { return it_ != o.it_; }

    private:
        simdjson::dom::array::iterator it_;
    };
    Items() noexcept = default;
    explicit Items(simdjson::dom::array a) noexcept : a_(a), live_(true) {}
    iterator begin() const noexcept { return iterator(live_ ? a_.begin() : simdjson::dom::array::iterator()); }
    iterator end() const noexcept { return iterator(live_ ? a_.end() : simdjson::dom::array::iterator()); }
    // The parser counts up to 0xFFFFFF and saturates there: far beyond any list limit of ours.
    std::size_t size() const noexcept { return live_ ? a_.size() : 0; }
    bool empty() const noexcept { return size() == 0; }

private:
    simdjson::dom::array a_;
    bool live_ = false;
};

class SjValue::Members {
public:
    class iterator {
    public:
        explicit iterator(simdjson::dom::object::iterator it) noexcept : it_(it) {}
        SjMember operator*() const noexcept { return SjMember{it_.key(), SjValue(it_.value())}; }
        iterator& operator++() noexcept {
            ++it_;
            return *this;
        }
        bool operator!=(const iterator& o) const noexcept { return it_ != o.it_; }

    private:
        simdjson::dom::object::iterator it_;
    };
    Members() noexcept = default;
    explicit Members(simdjson::dom::object o) noexcept : o_(o), live_(true) {}
    iterator begin() const noexcept { return iterator(live_ ? o_.begin() : simdjson::dom::object::iterator()); }
    iterator end() const noexcept { return iterator(live_ ? o_.end() : simdjson::dom::object::iterator()); }
    std::size_t size() const noexcept { return live_ ? o_.size() : 0; }

private:
    simdjson::dom::object o_;
    bool live_ = false;
};

inline SjValue::Items SjValue::items() const noexcept {
    if (!is_array()) return Items();
    return Items(e_.get_array().value_unsafe());
}

inline SjValue::Members SjValue::members() const noexcept {
    if (!is_object()) return Members();
    return Members(e_.get_object().value_unsafe());
}

inline std::size_t error_offset(const SjValue&) noexcept { return JsonError::no_pos; }

// The value as an owned json::Value (floats without their digits).
Value to_value(const SjValue& v);
// Display text as json_value_text gives it for the same value parsed by the strict parser, but for
// a float: its shortest form (the strict parser keeps the digits of an integer beyond 64 bits,
// which this parser refuses to read at all).
std::string json_value_text(const SjValue& v);
std::optional<std::string> json_opt_text(const SjValue& v);

// Parses `text` with this thread's parser (its buffers reused) and hands the root to `fn`; nothing
// of the document may outlive the call. Returns false without calling `fn` when the text is not
// JSON, nests deeper than 64 levels, or holds a number this parser does not represent (an integer
// beyond 64 bits, a float beyond the double range).
bool with_sj_document(std::string_view text, void (*fn)(void* context, const SjValue& root), void* context);

template <class Fn>
bool with_sj_document(std::string_view text, Fn&& fn) {
    return with_sj_document(
        text, [](void* c, const SjValue& root) { (*static_cast<std::remove_reference_t<Fn>*>(c))(root); },
        static_cast<void*>(&fn));
}

}  // namespace varnel::core::json
