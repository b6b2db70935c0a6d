#pragma once
// A parsed JSON value as the core's readers see it.
//
// - Integers stay integers: `Int` holds every integer that fits a signed 64-bit value, `UInt` only
//   those above INT64_MAX (up to UINT64_MAX). Any other number (fraction, exponent, or an integer
//   beyond 64 bits) is `Float`; a Float read from text also keeps its original digits
//   (`number_text()`), so an identifier sent as 1.50 or as 123456789012345678901234 can be named
//   again exactly as the broker sent it.
// - Objects keep their members in source order, duplicates included (a strict record reader needs
//   to see them). Everything that treats the object as a plain value takes the LAST value of a
//   repeated key: `find`, the writer, and the record readers in value mode.
// - Each value parsed from text remembers where it ended in that text, so that errors found later
//   by a record reader can still name a line and a column.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::core::json {

struct Member;

// Layout: pushed messages are decoded into trees of thousands of these, so a value is kept to 40
// bytes (a header and one payload) and an array or object holds its elements in one block of
// exactly the size it was read with.
class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
    static constexpr std::uint32_t no_offset = 0xFFFFFFFFu;
    // Repeated keys are known once parsed (see has_duplicate_keys()).
    static constexpr bool lazy_duplicates = false;

    // Defined below, once `Member` is complete.
    Value() noexcept;
    Value(std::nullptr_t) noexcept;
    Value(bool b) noexcept;
    Value(int v) noexcept;
    Value(std::int64_t v) noexcept;
    Value(std::uint64_t v) noexcept;
    Value(double v) noexcept;
    Value(std::string s);
    Value(std::string_view s);
    Value(const char* s);

    Value(const Value& o);
    Value(Value&& o) noexcept;
    Value& operator=(const Value& o);
    Value& operator=(Value&& o) noexcept;
    ~Value();

    static Value array();
    static Value array(std::vector<Value> items);
    static Value object();
    static Value object(std::vector<Member> members);
    // A float that keeps the digits it was written with.
    static Value float_with_text(double v, std::string_view digits);

    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == Kind::Null; }
    bool is_bool() const noexcept { return kind_ == Kind::Bool; }
    bool is_integer() const noexcept { return kind_ == Kind::Int || kind_ == Kind::UInt; }
    bool is_number() const noexcept { return is_integer() || kind_ == Kind::Float; }
    bool is_string() const noexcept { return kind_ == Kind::String; }
    bool is_array() const noexcept { return kind_ == Kind::Array; }
    bool is_object() const noexcept { return kind_ == Kind::Object; }

    // Accessors: valid only for the matching kind.
    bool as_bool() const noexcept { return b_; }
    std::int64_t as_int() const noexcept { return i_; }
    std::uint64_t as_uint() const noexcept { return u_; }
    // Any number as a double (integers converted, rounding beyond 2^53).
    double as_double() const noexcept;
    const std::string& as_string() const noexcept { return s_; }
    std::string& as_string() noexcept { return s_; }
    // For a Float read from text: its digits as written; empty otherwise.
    std::string_view number_text() const noexcept {
        if (kind_ != Kind::Float || text_ == kNoText) return {};
        if (text_ == kBigText) return {f_.big.ptr, f_.big.len};
        return {f_.small, text_};
    }

    // Elements of an array / members of an object (empty for any other kind).
    std::span<const Value> items() const noexcept {
        return kind_ == Kind::Array ? std::span<const Value>(arr_.ptr, arr_.size) : std::span<const Value>();
    }
    std::span<Value> items() noexcept {
        return kind_ == Kind::Array ? std::span<Value>(arr_.ptr, arr_.size) : std::span<Value>();
    }
    std::span<const Member> members() const noexcept;
    std::span<Member> members() noexcept;
    // True when the object was read with a key given more than once.
    bool has_duplicate_keys() const noexcept { return dup_; }
    void set_has_duplicate_keys(bool d) noexcept { dup_ = d; }

    // The value of the last member named `key`, or nullptr (also when this is not an object).
    const Value* find(std::string_view key) const noexcept;
    // The member with the smallest key in byte order (the first member of a key-sorted object),
    // or nullptr for an empty object or a non-object.
    const Member* smallest_key_member() const noexcept;
    // Appends a member (no duplicate check); a value of another kind becomes an empty object first.
    void push_member(std::string key, Value v);

    // Compact JSON text (the last value of a repeated key, floats in shortest form).
    std::string dump() const;

    // Offset just past this value in the text it was parsed from, or no_offset.
    std::uint32_t source_end() const noexcept { return end_; }
    void set_source_end(std::uint32_t e) noexcept { end_ = e; }

    // Equality of content: numbers compare by kind and value, objects member by member in order.
    friend bool operator==(const Value& a, const Value& b) noexcept;

    // An array / object taking the elements of [first, last) (moved out) into storage of exactly
    // that size; the object notes whether a key repeats.
    static Value take_array(Value* first, Value* last);
    static Value take_object(Member* first, Member* last);

private:
    static constexpr std::uint8_t kNoText = 0;     // a Float without digits
    static constexpr std::uint8_t kSmallMax = 24;  // digits held in the value itself
    static constexpr std::uint8_t kBigText = 0xFF; // digits on the heap

    template <class T>
    struct Block {
        T* ptr;
        std::uint32_t size;
        std::uint32_t cap;
    };
    struct FloatRep {
        double d;
        union {
            char small[kSmallMax];
            struct {
                char* ptr;
                std::size_t len;
            } big;
        };
    };

    void destroy() noexcept;
    void release() noexcept;  // frees what a String, Array, Object or long-digit Float holds
    void copy_from(const Value& o);
    void steal(Value& o) noexcept;

    Kind kind_ = Kind::Null;
    bool dup_ = false;
    std::uint8_t text_ = kNoText;  // Float: how its digits are held
    std::uint32_t end_ = no_offset;
    union {
        bool b_;
        std::int64_t i_;
        std::uint64_t u_;
        FloatRep f_;
        std::string s_;  // String
        Block<Value> arr_;
        Block<Member> obj_;
    };
};

struct Member {
    std::string key;
    Value value;
    std::uint32_t key_end = Value::no_offset;  // offset just past the key in the source text

    friend bool operator==(const Member& a, const Member& b) noexcept { return a.key == b.key && a.value == b.value; }
};

inline Value::Value() noexcept : i_(0) {}
inline Value::Value(std::nullptr_t) noexcept : i_(0) {}
inline Value::Value(bool b) noexcept : kind_(Kind::Bool), i_(0) { b_ = b; }
inline Value::Value(int v) noexcept : kind_(Kind::Int), i_(v) {}
inline Value::Value(std::int64_t v) noexcept : kind_(Kind::Int), i_(v) {}
inline Value::Value(double v) noexcept : kind_(Kind::Float) { f_.d = v; }
inline Value::Value(std::string s) : kind_(Kind::String), s_(std::move(s)) {}
inline Value::Value(std::string_view s) : kind_(Kind::String), s_(s) {}
inline Value::Value(const char* s) : kind_(Kind::String), s_(s) {}

inline Value::Value(Value&& o) noexcept { steal(o); }
inline Value& Value::operator=(Value&& o) noexcept {
    if (this != &o) {
        // `o` may live inside this value (v = std::move(v.items()[0])): take it before freeing.
        Value taken(std::move(o));
        destroy();
        steal(taken);
    }
    return *this;
}
inline Value::~Value() { destroy(); }

inline void Value::destroy() noexcept {
    // Scalars and short digits own nothing: that common case stays inline.
    if (kind_ >= Kind::Float && (kind_ != Kind::Float || text_ == kBigText)) release();
}

inline void Value::steal(Value& o) noexcept {
    kind_ = o.kind_;
    dup_ = o.dup_;
    text_ = o.text_;
    end_ = o.end_;
    if (kind_ == Kind::String) {
        new (&s_) std::string(std::move(o.s_));
        return;
    }
    std::memcpy(static_cast<void*>(&f_), static_cast<const void*>(&o.f_), sizeof(FloatRep));
    if (kind_ >= Kind::Float) {
        // The source gives up what it owned.
        o.kind_ = Kind::Null;
        o.text_ = kNoText;
    }
}

inline std::span<const Member> Value::members() const noexcept {
    return kind_ == Kind::Object ? std::span<const Member>(obj_.ptr, obj_.size) : std::span<const Member>();
}
inline std::span<Member> Value::members() noexcept {
    return kind_ == Kind::Object ? std::span<Member>(obj_.ptr, obj_.size) : std::span<Member>();
}

}  // namespace varnel::core::json
