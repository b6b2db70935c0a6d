/*
 * Value owns its payload, chosen by kind_: a string, a double with optional digit text held inline
 * or on the heap, or an array or object held as an exact-sized block with 32-bit size and
 * capacity. take_array and take_object move a caller's range into a new block, and an object
 * records once, when built, whether any key repeats. Copying always runs copy_from on a Null
 * value, and copy-assignment copies first and then moves. release destroys the payload and leaves
 * Null. Object lookups scan backwards, so a repeated key resolves to its last value.
 */
#include "core/src/json/value.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/src/json/writer.hpp"

namespace varnel::core::json {

namespace {

template <class T>
T* allocate_block(std::size_t n) {
    // A zero count gives nullptr, so an empty array or object holds no block at all; free_block
    // skips it.
    return n == 0 ? nullptr : std::allocator<T>().allocate(n);
}

template <class T>
void free_block(T* p, std::uint32_t size, std::uint32_t cap) noexcept {
    if (!p) return;
    // Only the first size slots are constructed; cap can be larger after push_member has grown the
    // block.
    std::destroy_n(p, size);
    std::allocator<T>().deallocate(p, cap);
}

std::uint32_t checked_size(std::size_t n) {
    // Sizes are stored as uint32, so a count above 4294967295 throws before any element is moved.
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("json value too large");
    return static_cast<std::uint32_t>(n);
}

// Moves [first, last) into a new block of exactly that many elements.
template <class T>
T* move_into_block(T* first, T* last) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    T* p = allocate_block<T>(n);
    if (p) std::uninitialized_move(first, last, p);  // moves of Value and Member do not throw
    return p;
}

// Whether two of the keys are equal: one pass over a small open-addressing set of key hashes, the
// keys themselves compared only when two hashes meet.
bool any_repeated_key(const Member* ms, std::size_t n) {
    if (n < 2) return false;
    const auto hash = [](const std::string& k) {
        // 32-bit FNV-1a.
        std::uint32_t h = 2166136261u;
        for (unsigned char c : k) h = (h ^ c) * 16777619u;
        return h;
    };
    // A power of two of at least 16 and at least 2n, so the mask works and the table is at most
    // half full, which keeps every probe short and ending at an empty slot; n = 10 gives 32 slots.
    std::size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    constexpr std::size_t kOnStack = 128;
    std::uint32_t stack_slots[kOnStack];
    std::vector<std::uint32_t> heap_slots;
    std::uint32_t* slots = stack_slots;
    // Past 64 keys the slot table, and below the hash cache, move to the heap.
    if (cap > kOnStack) {
        heap_slots.resize(cap);
        slots = heap_slots.data();
    }
    std::fill(slots, slots + cap, 0u);  // 0: empty; otherwise index + 1
    std::uint32_t hs_stack[kOnStack / 2];
    std::vector<std::uint32_t> hs_heap;
    std::uint32_t* hs = hs_stack;
    if (n > kOnStack / 2) {
        hs_heap.resize(n);
        hs = hs_heap.data();
    }
    const std::size_t mask = cap - 1;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t h = hash(ms[i].key);
        hs[i] = h;
        // Linear probing; hs keeps each key's hash, so a slot's hash is compared before its
        // string.
        for (std::size_t at = h & mask;; at = (at + 1) & mask) {
            const std::uint32_t s = slots[at];
            if (s == 0) {
                slots[at] = static_cast<std::uint32_t>(i + 1);
                break;
            }
            // A slot stores index + 1, so s - 1 is the earlier key's index and 0 never names a
            // key.
            if (hs[s - 1] == h && ms[s - 1].key == ms[i].key) return true;
        }
    }
    return false;
}

}  // namespace

Value::Value(std::uint64_t v) noexcept {
    // Any value that fits int64 becomes Int, so 5 is Int and 2^63 is UInt; one number never has
    // two kinds, which operator== relies on.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        kind_ = Kind::Int;
        i_ = static_cast<std::int64_t>(v);
    } else {
        kind_ = Kind::UInt;
        u_ = v;
    }
}

void Value::release() noexcept {
    switch (kind_) {
        case Kind::String: s_.~basic_string(); break;
        case Kind::Float:
            // Only kBigText owns heap digits; short digits live inline in f_.small.
            if (text_ == kBigText) delete[] f_.big.ptr;
            text_ = kNoText;
            break;
        case Kind::Array: free_block(arr_.ptr, arr_.size, arr_.cap); break;
        case Kind::Object: free_block(obj_.ptr, obj_.size, obj_.cap); break;
        default: break;
    }
    // Leaving Null is what copy_from and the constructors expect before they write a payload.
    kind_ = Kind::Null;
}

void Value::copy_from(const Value& o) {
    // Called on a Null value; on a throw it stays Null.
    switch (o.kind_) {
        case Kind::String: new (&s_) std::string(o.s_); break;
        case Kind::Float:
            f_.d = o.f_.d;
            if (o.text_ == kBigText) {
                f_.big.ptr = new char[o.f_.big.len];
                std::memcpy(f_.big.ptr, o.f_.big.ptr, o.f_.big.len);
                f_.big.len = o.f_.big.len;
            } else if (o.text_ != kNoText) {
                std::memcpy(f_.small, o.f_.small, o.text_);
            }
            text_ = o.text_;
            break;
        case Kind::Array: {
            // The block is exactly the source's size; if an element copy throws, the copied ones
            // are destroyed and the block is freed before rethrowing.
            Value* p = allocate_block<Value>(o.arr_.size);
            try {
                std::uninitialized_copy_n(o.arr_.ptr, o.arr_.size, p);
            } catch (...) {
                std::allocator<Value>().deallocate(p, o.arr_.size);
                throw;
            }
            arr_ = {p, o.arr_.size, o.arr_.size};
            break;
        }
        case Kind::Object: {
            Member* p = allocate_block<Member>(o.obj_.size);
            try {
                std::uninitialized_copy_n(o.obj_.ptr, o.obj_.size, p);
            } catch (...) {
                std::allocator<Member>().deallocate(p, o.obj_.size);
                throw;
            }
            obj_ = {p, o.obj_.size, o.obj_.size};
            break;
        }
        // The remaining kinds are copied through u_.
        default: u_ = o.u_; break;
    }
    // kind_ is set last, so any throw above leaves this value Null.
    kind_ = o.kind_;
    dup_ = o.dup_;
    end_ = o.end_;
}

Value::Value(const Value& o) : i_(0) { copy_from(o); }

Value& Value::operator=(const Value& o) {
    if (this != &o) {
        // Copying into a temporary first leaves *this unchanged if the copy throws.
        Value copy(o);
        *this = std::move(copy);
    }
    return *this;
}

Value Value::array() { return take_array(nullptr, nullptr); }

Value Value::array(std::vector<Value> items) { return take_array(items.data(), items.data() + items.size()); }

Value Value::take_array(Value* first, Value* last) {
    // The size is checked before anything moves, so an oversized range throws with the source
    // intact.
    const std::uint32_t n = checked_size(static_cast<std::size_t>(last - first));
    Value v;
    v.arr_ = {move_into_block(first, last), n, n};
    v.kind_ = Kind::Array;
    return v;
}

Value Value::object() { return take_object(nullptr, nullptr); }

Value Value::object(std::vector<Member> members) {
    return take_object(members.data(), members.data() + members.size());
}

Value Value::take_object(Member* first, Member* last) {
    const std::uint32_t n = checked_size(static_cast<std::size_t>(last - first));
    // Must run before the move, since it reads the keys in place.
    const bool has_duplicate_keys = any_repeated_key(first, n);
    Value v;
    v.obj_ = {move_into_block(first, last), n, n};
    v.kind_ = Kind::Object;
    v.dup_ = has_duplicate_keys;
    return v;
}

Value Value::float_with_text(double d, std::string_view digits) {
    Value v(d);
    // Without digits the value stays a plain float.
    if (digits.empty()) return v;
    // Up to kSmallMax bytes go inline with text_ as their length; longer texts go to the heap,
    // marked by kBigText.
    if (digits.size() <= kSmallMax) {
        std::memcpy(v.f_.small, digits.data(), digits.size());
        v.text_ = static_cast<std::uint8_t>(digits.size());
    } else {
        v.f_.big.ptr = new char[digits.size()];
        std::memcpy(v.f_.big.ptr, digits.data(), digits.size());
        v.f_.big.len = digits.size();
        v.text_ = kBigText;
    }
    return v;
}

double Value::as_double() const noexcept {
    switch (kind_) {
        case Kind::Int: return static_cast<double>(i_);
        case Kind::UInt: return static_cast<double>(u_);
        case Kind::Float: return f_.d;
        // Any non-numeric kind reads as 0.0.
        default: return 0.0;
    }
}

const Value* Value::find(std::string_view key) const noexcept {
    if (kind_ != Kind::Object) return nullptr;
    // Scanning from the end makes the last of repeated keys win.
    for (std::uint32_t i = obj_.size; i-- > 0;)
        if (obj_.ptr[i].key == key) return &obj_.ptr[i].value;
    return nullptr;
}

const Member* Value::smallest_key_member() const noexcept {
    if (kind_ != Kind::Object || obj_.size == 0) return nullptr;
    const Member* best = nullptr;
    // A repeated key counts with its last value: scan backwards and keep the first one seen on ties.
    for (std::uint32_t i = obj_.size; i-- > 0;)
        if (!best || obj_.ptr[i].key < best->key) best = &obj_.ptr[i];
    return best;
}

void Value::push_member(std::string key, Value v) {
    // Any non-object value is replaced by an empty object, dropping its payload.
    if (kind_ != Kind::Object) *this = Value::object();
    if (obj_.size == obj_.cap) {
        // Capacity grows 0, 4, 8, 16 and so on; checked_size throws once doubling passes the
        // 32-bit range.
        const std::size_t cap = obj_.cap ? std::size_t{obj_.cap} * 2 : 4;
        const std::uint32_t new_cap = checked_size(cap);
        Member* p = allocate_block<Member>(new_cap);
        std::uninitialized_move_n(obj_.ptr, obj_.size, p);
        // The moved-from members are destroyed and the old block freed only after all moved.
        free_block(obj_.ptr, obj_.size, obj_.cap);
        obj_.ptr = p;
        obj_.cap = new_cap;
    }
    new (obj_.ptr + obj_.size) Member{std::move(key), std::move(v)};
    ++obj_.size;
}

std::string Value::dump() const {
    std::string out;
    JsonWriter w(out);
    w.value(*this);
    return out;
}

bool operator==(const Value& a, const Value& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Value::Kind::Null: return true;
        case Value::Kind::Bool: return a.b_ == b.b_;
        case Value::Kind::Int: return a.i_ == b.i_;
        case Value::Kind::UInt: return a.u_ == b.u_;
        // Floats compare by double alone, ignoring their digits; NaN never equals itself, and Int
        // 5 differs from Float 5.0 by kind.
        case Value::Kind::Float: return a.f_.d == b.f_.d;
        case Value::Kind::String: return a.s_ == b.s_;
        case Value::Kind::Array: {
            auto x = a.items(), y = b.items();
            // Elements are compared position by position, so equal sets in a different order
            // differ.
            return std::equal(x.begin(), x.end(), y.begin(), y.end());
        }
        case Value::Kind::Object: {
            auto x = a.members(), y = b.members();
            return std::equal(x.begin(), x.end(), y.begin(), y.end());
        }
    }
    return false;
}

// Any change to the payload union or member layout must keep these sizes.
static_assert(sizeof(Value) == 40, "a value is a header and one 32-byte payload");
static_assert(sizeof(Member) == 80);

}  // namespace varnel::core::json
