// The MessagePack decoder of the depth service's envelopes. One pass over the payload records each
// entry's key and where its value starts (the value itself is checked and skipped); once "seq" and
// "type" are known, the selected variant's fields are read from their recorded positions. Every
// length is compared with the bytes left before it is used, and no reservation made from a count in
// the payload exceeds 1 MiB, so a short payload declaring huge counts ends with an end-of-input error.
//
// Memory follows the payload's size, not its counts: a key that no variant reads is never recorded,
// a key that some variant reads is recorded at most twice (enough to find a duplicate), a snapshot
// keeps at most kMaxRowsPerSide rows per side in its compact form, and a row list reserves no more
// rows than the bytes left could hold.
#include "depthwatch/src/message.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace varnel::depthwatch {

namespace {

constexpr int kDepthBudget = 1024;                 // containers nested: 1023 accepted
constexpr std::size_t kMaxReserveBytes = 1u << 20;  // never reserve more ahead from a declared count
constexpr std::size_t kMinRowBytes = 5;             // the shortest row: an array of four one-byte values

enum class Kind : std::uint8_t { Nil, Bool, UInt, Int, Float, Str, Bin, Array, Map, Ext, Reserved };

// One value's head: its kind and what the bytes right after the kind byte say.
// Left uninitialised on purpose (it is made for every value read): head() fills what the kind uses.
struct Head {
    Kind kind;
    std::uint8_t byte;          // the kind byte as written
    std::uint32_t count;        // Str/Bin/Ext length in bytes; Array elements; Map entries
    std::uint64_t u;            // UInt value; Bool 0/1
    std::int64_t i;             // Int value (negative fixint and int 8..64)
    double f;                   // Float
    const std::uint8_t* data;   // Str/Bin/Ext bytes
};

// Keys: a name (str or bin), an index (positive fixint, uint 8, uint 64) or anything else.
enum class KeyClass : std::uint8_t { Name, Index, Other };

// Trivial, so that the inline entry list costs nothing to set up.
struct Entry {
    KeyClass cls;
    std::uint32_t name_len;
    const std::uint8_t* name;
    std::uint64_t index;
    const std::uint8_t* key_at;  // where the key's kind byte stands (for the error of a refused key)
    const std::uint8_t* value;   // where the value's kind byte stands
};

std::string describe(const Head& h) {
    switch (h.kind) {
        case Kind::Nil: return "nil";
        case Kind::Bool: return h.u ? "boolean `true`" : "boolean `false`";
        case Kind::UInt: return fmt::format("integer `{}`", h.u);
        case Kind::Int: return fmt::format("integer `{}`", h.i);
        case Kind::Float: return fmt::format("floating point `{}`", h.f);
        case Kind::Str: return "string";
        case Kind::Bin: return "byte array";
        case Kind::Array: return "sequence";
        case Kind::Map: return "map";
        case Kind::Ext: return "ext value";
        case Kind::Reserved: return "reserved byte 0xc1";
    }
    return "value";
}

// The most bytes of a service text an error quotes, cut note included.
constexpr std::size_t kQuoteMax = 128;

// A service text inside an error: cleaned once, here, as every peer text is, the key masked before
// the cut so that no part of it is left at the cut.
std::string quoted(const std::uint8_t* p, std::size_t n, std::string_view secret) {
    return "\"" + runtime::log_text(std::string_view(reinterpret_cast<const char*>(p), n), secret, kQuoteMax) + "\"";
}

class Decoder {
public:
    Decoder(const std::uint8_t* begin, const std::uint8_t* end, std::string_view secret)
        : p_(begin), end_(end), secret_(secret) {}

    std::string error;

    std::string quote(const Head& h) const { return quoted(h.data, h.count, secret_); }

    bool fail(std::string msg) {
        if (error.empty()) error = std::move(msg);
        return false;
    }
    bool eof() { return fail("unexpected end of input"); }

    const std::uint8_t* pos() const { return p_; }
    void seek(const std::uint8_t* p) { p_ = p; }

    template <class T>
    bool take_be(T& out) {
        constexpr std::size_t n = sizeof(T);
        if (static_cast<std::size_t>(end_ - p_) < n) return eof();
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < n; ++k) v = (v << 8) | p_[k];
        p_ += n;
        out = static_cast<T>(v);
        return true;
    }

    bool take_bytes(std::uint32_t n, Head& h) {
        if (static_cast<std::size_t>(end_ - p_) < n) return eof();
        h.data = p_;
        p_ += n;
        return true;
    }

    // Reads a kind byte and its immediate payload; str/bin/ext bytes are stepped over, arrays and
    // maps are not entered.
    bool head(Head& h) {
        if (p_ == end_) return eof();
        const std::uint8_t b = *p_++;
        h.byte = b;
        if (b <= 0x7f) { h.kind = Kind::UInt; h.u = b; return true; }
        if (b >= 0xe0) { h.kind = Kind::Int; h.i = static_cast<std::int8_t>(b); return true; }
        if (b >= 0xa0 && b <= 0xbf) { h.kind = Kind::Str; h.count = b & 0x1f; return take_bytes(h.count, h); }
        if (b >= 0x90 && b <= 0x9f) { h.kind = Kind::Array; h.count = b & 0x0f; return true; }
        if (b >= 0x80 && b <= 0x8f) { h.kind = Kind::Map; h.count = b & 0x0f; return true; }
        switch (b) {
            case 0xc0: h.kind = Kind::Nil; h.count = 0; return true;
            case 0xc1: h.kind = Kind::Reserved; return fail("invalid type: reserved byte 0xc1");
            case 0xc2: h.kind = Kind::Bool; h.u = 0; return true;
            case 0xc3: h.kind = Kind::Bool; h.u = 1; return true;
            case 0xc4: case 0xc5: case 0xc6: {
                h.kind = Kind::Bin;
                if (!len(b - 0xc4, h.count)) return false;
                return take_bytes(h.count, h);
            }
            case 0xc7: case 0xc8: case 0xc9: {
                h.kind = Kind::Ext;
                if (!len(b - 0xc7, h.count)) return false;
                std::uint8_t type = 0;
                if (!take_be(type)) return false;
                return take_bytes(h.count, h);
            }
            case 0xca: {
                std::uint32_t bits = 0;
                if (!take_be(bits)) return false;
                float f;
                std::memcpy(&f, &bits, sizeof f);
                h.kind = Kind::Float;
                h.f = static_cast<double>(f);
                return true;
            }
            case 0xcb: {
                std::uint64_t bits = 0;
                if (!take_be(bits)) return false;
                std::memcpy(&h.f, &bits, sizeof h.f);
                h.kind = Kind::Float;
                return true;
            }
            case 0xcc: { std::uint8_t v = 0; if (!take_be(v)) return false; h.kind = Kind::UInt; h.u = v; return true; }
            case 0xcd: { std::uint16_t v = 0; if (!take_be(v)) return false; h.kind = Kind::UInt; h.u = v; return true; }
            case 0xce: { std::uint32_t v = 0; if (!take_be(v)) return false; h.kind = Kind::UInt; h.u = v; return true; }
            case 0xcf: { std::uint64_t v = 0; if (!take_be(v)) return false; h.kind = Kind::UInt; h.u = v; return true; }
            case 0xd0: { std::uint8_t v = 0; if (!take_be(v)) return false; h.kind = Kind::Int; h.i = static_cast<std::int8_t>(v); return true; }
            case 0xd1: { std::uint16_t v = 0; if (!take_be(v)) return false; h.kind = Kind::Int; h.i = static_cast<std::int16_t>(v); return true; }
            case 0xd2: { std::uint32_t v = 0; if (!take_be(v)) return false; h.kind = Kind::Int; h.i = static_cast<std::int32_t>(v); return true; }
            case 0xd3: { std::uint64_t v = 0; if (!take_be(v)) return false; h.kind = Kind::Int; h.i = static_cast<std::int64_t>(v); return true; }
            case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: {
                h.kind = Kind::Ext;
                h.count = 1u << (b - 0xd4);
                std::uint8_t type = 0;
                if (!take_be(type)) return false;
                return take_bytes(h.count, h);
            }
            case 0xd9: case 0xda: case 0xdb: {
                h.kind = Kind::Str;
                if (!len(b - 0xd9, h.count)) return false;
                return take_bytes(h.count, h);
            }
            case 0xdc: { std::uint16_t v = 0; if (!take_be(v)) return false; h.kind = Kind::Array; h.count = v; return true; }
            case 0xdd: { std::uint32_t v = 0; if (!take_be(v)) return false; h.kind = Kind::Array; h.count = v; return true; }
            case 0xde: { std::uint16_t v = 0; if (!take_be(v)) return false; h.kind = Kind::Map; h.count = v; return true; }
            case 0xdf: { std::uint32_t v = 0; if (!take_be(v)) return false; h.kind = Kind::Map; h.count = v; return true; }
            default: break;
        }
        return fail("invalid type byte");
    }

    // Length field of width 1, 2 or 4 bytes (w = 0, 1, 2).
    bool len(int w, std::uint32_t& out) {
        if (w == 0) { std::uint8_t v = 0; if (!take_be(v)) return false; out = v; return true; }
        if (w == 1) { std::uint16_t v = 0; if (!take_be(v)) return false; out = v; return true; }
        return take_be(out);
    }

    int depth() const { return depth_; }
    void set_depth(int d) { depth_ = d; }

    bool enter() {
        if (depth_ + 1 >= kDepthBudget) return fail("depth limit exceeded: more than 1023 nested containers");
        ++depth_;
        return true;
    }
    void leave() { --depth_; }

    // Checks and steps over a value whose head has been read.
    bool skip_rest(const Head& h) {
        if (h.kind == Kind::Ext) {
            // An ext value counts as a container for the nesting budget.
            if (!enter()) return false;
            leave();
            return true;
        }
        if (h.kind != Kind::Array && h.kind != Kind::Map) return true;
        if (!enter()) return false;
        const std::uint64_t n = h.kind == Kind::Map ? 2ull * h.count : h.count;
        for (std::uint64_t k = 0; k < n; ++k) {
            Head c;
            if (!head(c) || !skip_rest(c)) return false;
        }
        leave();
        return true;
    }
    bool skip_value() {
        Head h;
        return head(h) && skip_rest(h);
    }

    // ---- typed values ----

    bool wrong(const Head& h, const char* wanted) {
        return fail(fmt::format("invalid type: {}, expected {}", describe(h), wanted));
    }
    bool range(const Head& h, const char* wanted) {
        return fail(fmt::format("invalid value: {}, expected {}", describe(h), wanted));
    }

    bool read_u64(std::uint64_t& out) {
        Head h;
        if (!head(h)) return false;
        if (h.kind == Kind::UInt) { out = h.u; return true; }
        if (h.kind == Kind::Int) {
            if (h.i < 0) return range(h, "u64");
            out = static_cast<std::uint64_t>(h.i);
            return true;
        }
        return wrong(h, "u64");
    }
    bool read_i32(std::int32_t& out) {
        Head h;
        if (!head(h)) return false;
        if (h.kind == Kind::UInt) {
            if (h.u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return range(h, "i32");
            out = static_cast<std::int32_t>(h.u);
            return true;
        }
        if (h.kind == Kind::Int) {
            if (h.i < std::numeric_limits<std::int32_t>::min() || h.i > std::numeric_limits<std::int32_t>::max())
                return range(h, "i32");
            out = static_cast<std::int32_t>(h.i);
            return true;
        }
        return wrong(h, "i32");
    }
    bool read_i64(std::int64_t& out) {
        Head h;
        if (!head(h)) return false;
        if (h.kind == Kind::UInt) {
            if (h.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return range(h, "i64");
            out = static_cast<std::int64_t>(h.u);
            return true;
        }
        if (h.kind == Kind::Int) { out = h.i; return true; }
        return wrong(h, "i64");
    }
    bool read_f64(double& out) {
        Head h;
        if (!head(h)) return false;
        if (h.kind == Kind::Float) { out = h.f; return true; }
        if (h.kind == Kind::UInt) { out = static_cast<double>(h.u); return true; }
        if (h.kind == Kind::Int) { out = static_cast<double>(h.i); return true; }
        return wrong(h, "f64");
    }
    bool text_of(const Head& h, std::string& out) {
        if (h.kind != Kind::Str && h.kind != Kind::Bin) {
            if (!skip_rest(h)) return false;
            return wrong(h, "a string");
        }
        const std::string_view sv(reinterpret_cast<const char*>(h.data), h.count);
        if (!is_utf8(sv)) return fail(fmt::format("invalid value: {} is not UTF-8, expected a string", quote(h)));
        out.assign(sv);
        return true;
    }
    bool read_text(std::string& out) {
        Head h;
        return head(h) && text_of(h, out);
    }
    // The same, pointing into the payload.
    bool read_text_view(std::string_view& out) {
        Head h;
        if (!head(h)) return false;
        if (h.kind != Kind::Str && h.kind != Kind::Bin) {
            if (!skip_rest(h)) return false;
            return wrong(h, "a string");
        }
        const std::string_view sv(reinterpret_cast<const char*>(h.data), h.count);
        if (!is_utf8(sv)) return fail(fmt::format("invalid value: {} is not UTF-8, expected a string", quote(h)));
        out = sv;
        return true;
    }
    bool read_opt_text(std::optional<std::string>& out) {
        Head h;
        if (!head(h)) return false;
        if (h.kind == Kind::Nil) { out.reset(); return true; }
        std::string s;
        if (!text_of(h, s)) return false;
        out = std::move(s);
        return true;
    }

    bool read_rows(SnapshotRows& out);
    bool read_row(SnapshotRowView& row);
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

    // Reads a key head and classifies it.
    bool read_key(Entry& e) {
        Head h;
        e.key_at = p_;
        if (!head(h)) return false;
        e.name = nullptr;
        e.name_len = 0;
        e.index = 0;
        e.value = nullptr;
        if (h.kind == Kind::Str || h.kind == Kind::Bin) {
            e.cls = KeyClass::Name;
            e.name = h.data;
            e.name_len = h.count;
        } else if (h.kind == Kind::UInt && (h.byte <= 0x7f || h.byte == 0xcc || h.byte == 0xcf)) {
            e.cls = KeyClass::Index;
            e.index = h.u;
        } else if (h.kind == Kind::Array || h.kind == Kind::Map || h.kind == Kind::Ext) {
            return fail(fmt::format("invalid type: {} as a map key", describe(h)));
        } else {
            e.cls = KeyClass::Other;
        }
        return true;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::string_view secret_;
    int depth_ = 0;
};

bool name_is(const Entry& e, std::string_view n) {
    return e.cls == KeyClass::Name && e.name_len == n.size() && std::memcmp(e.name, n.data(), n.size()) == 0;
}

// ---- fields of a variant or a row ----

enum class FieldKind : std::uint8_t { I32, I64, F64, Text, OptText, Rows };

struct Field {
    std::string_view name;
    FieldKind kind;
    bool required;
    void* target;
};

// The field list of one variant (or of a snapshot row).
struct Fields {
    std::array<Field, 7> f;
    std::size_t n = 0;
    const Field& operator[](std::size_t k) const { return f[k]; }
    std::size_t size() const { return n; }
};

// Which field a key selects: the field's index, -1 to skip the entry, -2 for a key of a refused kind.
int select(const Fields& fields, const Entry& e) {
    if (e.cls == KeyClass::Name) {
        const char* n = reinterpret_cast<const char*>(e.name);
        for (std::size_t k = 0; k < fields.size(); ++k) {
            const std::string_view f = fields[k].name;
            // Length and first byte first: most keys differ there, and memcmp is a call.
            if (f.size() == e.name_len && f[0] == n[0] && std::memcmp(f.data(), n, e.name_len) == 0)
                return static_cast<int>(k);
        }
        return -1;
    }
    if (e.cls == KeyClass::Index) return e.index < fields.size() ? static_cast<int>(e.index) : -1;
    return -2;
}

bool read_field(Decoder& d, const Field& f) {
    switch (f.kind) {
        case FieldKind::I32: return d.read_i32(*static_cast<std::int32_t*>(f.target));
        case FieldKind::I64: return d.read_i64(*static_cast<std::int64_t*>(f.target));
        case FieldKind::F64: return d.read_f64(*static_cast<double*>(f.target));
        case FieldKind::Text: return d.read_text(*static_cast<std::string*>(f.target));
        case FieldKind::OptText: return d.read_opt_text(*static_cast<std::optional<std::string>*>(f.target));
        case FieldKind::Rows: return d.read_rows(*static_cast<SnapshotRows*>(f.target));
    }
    return false;
}

bool bad_key(Decoder& d, const Entry& e) {
    Decoder again(e.key_at, e.value ? e.value : e.key_at + 9, {});
    Head h;
    if (!again.head(h)) return d.fail("invalid field key");
    return d.fail(fmt::format("invalid type: {} as a field key", describe(h)));
}

bool check_required(Decoder& d, const Fields& fields, std::uint32_t seen) {
    for (std::size_t k = 0; k < fields.size(); ++k)
        if (fields[k].required && !(seen & (1u << k))) return d.fail(fmt::format("missing field `{}`", fields[k].name));
    return true;
}

// One field entry whose key has been read and whose value is next in `d`.
bool take_entry(Decoder& d, const Fields& fields, const Entry& e, std::uint32_t& seen) {
    const int k = select(fields, e);
    if (k == -2) return bad_key(d, e);
    if (k == -1) return d.skip_value();
    if (seen & (1u << k)) return d.fail(fmt::format("duplicate field `{}`", fields[k].name));
    seen |= 1u << k;
    return read_field(d, fields[k]);
}

constexpr std::string_view kRowFieldNames[5] = {"position", "side", "price", "size", "exchange"};

// A snapshot row's field by key: 0..4, -1 to skip the entry, -2 for a key of a refused kind.
int row_field(const Entry& e) {
    if (e.cls == KeyClass::Index) return e.index < 5 ? static_cast<int>(e.index) : -1;
    if (e.cls != KeyClass::Name) return -2;
    const char* n = reinterpret_cast<const char*>(e.name);
    switch (e.name_len) {
        case 4:
            if (std::memcmp(n, "side", 4) == 0) return 1;
            if (std::memcmp(n, "size", 4) == 0) return 3;
            return -1;
        case 5: return std::memcmp(n, "price", 5) == 0 ? 2 : -1;
        case 8:
            if (std::memcmp(n, "position", 8) == 0) return 0;
            if (std::memcmp(n, "exchange", 8) == 0) return 4;
            return -1;
        default: return -1;
    }
}

bool Decoder::read_row(SnapshotRowView& row) {
    Head h;
    if (!head(h)) return false;
    if (h.kind == Kind::Array) {
        if (!enter()) return false;
        if (h.count < 4 || h.count > 5)
            return fail(fmt::format("invalid length {}, expected a row of 4 or 5 elements", h.count));
        if (!read_i32(row.position) || !read_text_view(row.side) || !read_f64(row.price) || !read_i64(row.size))
            return false;
        if (h.count == 5 && !read_text_view(row.exchange)) return false;
        leave();
        return true;
    }
    if (h.kind == Kind::Map) {
        if (!enter()) return false;
        std::uint32_t seen = 0;
        for (std::uint32_t k = 0; k < h.count; ++k) {
            Entry e;
            if (!read_key(e)) return false;
            const int f = row_field(e);
            if (f == -2) return bad_key(*this, e);
            if (f == -1) {
                if (!skip_value()) return false;
                continue;
            }
            if (seen & (1u << f)) return fail(fmt::format("duplicate field `{}`", kRowFieldNames[f]));
            seen |= 1u << f;
            bool ok = false;
            switch (f) {
                case 0: ok = read_i32(row.position); break;
                case 1: ok = read_text_view(row.side); break;
                case 2: ok = read_f64(row.price); break;
                case 3: ok = read_i64(row.size); break;
                default: ok = read_text_view(row.exchange); break;
            }
            if (!ok) return false;
        }
        leave();
        for (int f = 0; f < 4; ++f)
            if (!(seen & (1u << f))) return fail(fmt::format("missing field `{}`", kRowFieldNames[f]));
        return true;
    }
    if (!skip_rest(h)) return false;
    return wrong(h, "a snapshot row (array or map)");
}

bool Decoder::read_rows(SnapshotRows& out) {
    Head h;
    if (!head(h)) return false;
    if (h.kind != Kind::Array) {
        if (!skip_rest(h)) return false;
        return wrong(h, "a sequence of snapshot rows");
    }
    if (!enter()) return false;
    // No more rows than are kept, than the bytes left could hold, or than 1 MiB of them.
    static_assert(kMaxRowsPerSide * 32 <= kMaxReserveBytes);
    const std::size_t want = std::min<std::size_t>({h.count, kMaxRowsPerSide, left() / kMinRowBytes});
    out.reserve(want);
    for (std::uint32_t k = 0; k < h.count; ++k) {
        SnapshotRowView row;
        if (!read_row(row)) return false;
        if (k == 0) {
            // Rows of one snapshot look alike: room for as many texts as the first row's, but never
            // more than a quarter of the bytes left (the buffer doubles from there if it must).
            const std::size_t first = row.side.size() + row.exchange.size();
            out.reserve_texts(std::min(first * want, left() / 4));
        }
        if (out.size() >= kMaxRowsPerSide) {
            out.skip_one();
        } else if (!out.push_back(row)) {
            return fail("snapshot texts too large");
        }
    }
    leave();
    return true;
}

// Names that some variant reads (every name bind() below gives); any other name is skipped without
// being recorded.
constexpr std::string_view kAnyFieldName[] = {
    "symbol",   "position",     "operation", "side",      "price",    "size",       "exchange",
    "time",     "total_volume", "vwap",      "long_name", "industry", "category",   "bids",
    "asks",     "message",      "limit_up",  "limit_down", "indicator"};
constexpr std::size_t kNames = std::size(kAnyFieldName);
constexpr std::size_t kMaxFields = 7;  // the most fields a variant has (depth)

// The entries of the top-level map kept while "type" is unknown, in payload order. A key takes a
// slot by what it is: one of the names above, "type", an index below kMaxFields, or a key of a
// refused kind. Two entries per slot are enough to report a duplicate; one of a refused kind is
// enough to fail the message; everything else is skipped unrecorded. So the list never outgrows a
// fixed array, whatever the payload declares.
class EntryList {
public:
    static constexpr std::size_t kTypeSlot = kNames;
    static constexpr std::size_t kIndexSlots = kNames + 1;
    static constexpr std::size_t kOtherSlot = kIndexSlots + kMaxFields;

    // False when the entry is not needed: no variant reads it, or its slot is full.
    bool push(const Entry& e) {
        const std::size_t slot = slot_of(e);
        if (slot == kNone) return false;
        const std::uint8_t limit = slot == kOtherSlot ? 1 : 2;
        if (used_[slot] >= limit) return false;
        ++used_[slot];
        entries_[n_++] = e;
        return true;
    }
    std::size_t size() const { return n_; }
    const Entry& operator[](std::size_t k) const { return entries_[k]; }

private:
    static constexpr std::size_t kNone = ~std::size_t{0};
    static constexpr std::size_t kSlots = kOtherSlot + 1;

    static std::size_t slot_of(const Entry& e) {
        if (e.cls == KeyClass::Index) return e.index < kMaxFields ? kIndexSlots + e.index : kNone;
        if (e.cls == KeyClass::Other) return kOtherSlot;
        const std::string_view n(reinterpret_cast<const char*>(e.name), e.name_len);
        if (n == "type") return kTypeSlot;
        for (std::size_t k = 0; k < kNames; ++k)
            if (kAnyFieldName[k] == n) return k;
        return kNone;
    }

    std::array<Entry, 2 * (kNames + 1 + kMaxFields) + 1> entries_;  // only the first n_ are ever read
    std::array<std::uint8_t, kSlots> used_{};
    std::size_t n_ = 0;
};

bool read_fields(Decoder& d, const EntryList& entries, std::size_t type_at, const Fields& fields) {
    std::uint32_t seen = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k == type_at) continue;
        const Entry& e = entries[k];
        d.seek(e.value);
        if (!take_entry(d, fields, e, seen)) return false;
    }
    return check_required(d, fields, seen);
}

Fields make_fields(std::initializer_list<Field> list) {
    Fields f;
    std::copy(list.begin(), list.end(), f.f.begin());
    f.n = list.size();
    return f;
}

// Selects the variant in `out` and returns where its fields go.
Fields bind(std::size_t variant, L2Message& out) {
    switch (variant) {
        case 0: {
            auto& m = out.value.emplace<L2Message::Depth>();
            return make_fields({{"symbol", FieldKind::Text, true, &m.symbol},
                                {"position", FieldKind::I32, true, &m.position},
                                {"operation", FieldKind::I32, true, &m.operation},
                                {"side", FieldKind::Text, true, &m.side},
                                {"price", FieldKind::F64, true, &m.price},
                                {"size", FieldKind::I64, true, &m.size},
                                {"exchange", FieldKind::Text, false, &m.exchange}});
        }
        case 1: {
            auto& m = out.value.emplace<L2Message::Trade>();
            return make_fields({{"symbol", FieldKind::Text, true, &m.symbol},
                                {"time", FieldKind::Text, true, &m.time},
                                {"price", FieldKind::F64, true, &m.price},
                                {"size", FieldKind::I64, true, &m.size},
                                {"exchange", FieldKind::Text, false, &m.exchange}});
        }
        case 2: {
            auto& m = out.value.emplace<L2Message::RtVolume>();
            return make_fields({{"symbol", FieldKind::Text, true, &m.symbol},
                                {"total_volume", FieldKind::F64, true, &m.total_volume},
                                {"vwap", FieldKind::F64, true, &m.vwap}});
        }
        case 3: {
            auto& m = out.value.emplace<L2Message::ContractInfo>();
            return make_fields({{"symbol", FieldKind::Text, true, &m.symbol},
                                {"long_name", FieldKind::Text, true, &m.long_name},
                                {"industry", FieldKind::Text, true, &m.industry},
                                {"category", FieldKind::Text, true, &m.category}});
        }
        case 4: {
            auto& m = out.value.emplace<L2Message::Snapshot>();
            return make_fields({{"symbol", FieldKind::Text, true, &m.symbol},
                                {"bids", FieldKind::Rows, true, &m.bids},
                                {"asks", FieldKind::Rows, true, &m.asks}});
        }
        case 5: {
            auto& m = out.value.emplace<L2Message::DepthStatus>();
            return make_fields({{"symbol", FieldKind::Text, true, &m.symbol},
                                {"message", FieldKind::Text, true, &m.message}});
        }
        default: {
            auto& m = out.value.emplace<L2Message::Luld>();
            return make_fields({{"symbol", FieldKind::Text, true, &m.symbol},
                                {"limit_up", FieldKind::F64, true, &m.limit_up},
                                {"limit_down", FieldKind::F64, true, &m.limit_down},
                                {"indicator", FieldKind::OptText, false, &m.indicator}});
        }
    }
}

// The variant a "type" value selects.
bool resolve_type(Decoder& d, std::size_t& variant) {
    Head h;
    if (!d.head(h)) return false;
    if (h.kind == Kind::Str || h.kind == Kind::Bin) {
        const std::string_view t(reinterpret_cast<const char*>(h.data), h.count);
        for (std::size_t k = 0; k < 7; ++k) {
            if (kL2TypeNames[k] == t) {
                variant = k;
                return true;
            }
        }
        return d.fail(fmt::format("unknown variant {}, expected one of `depth`, `trade`, `rt_volume`, "
                                  "`contract_info`, `snapshot`, `depth_status`, `luld`",
                                  d.quote(h)));
    }
    if (h.kind == Kind::UInt && (h.byte <= 0x7f || h.byte == 0xcc || h.byte == 0xcf)) {
        if (h.u >= 7) return d.fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 7", h.u));
        variant = static_cast<std::size_t>(h.u);
        return true;
    }
    return d.wrong(h, "a variant name or index");
}

}  // namespace

SnapshotRows::SnapshotRows(std::initializer_list<SnapshotEntry> rows) {
    rows_.reserve(rows.size());
    for (const SnapshotEntry& r : rows) (void)push_back({r.position, r.side, r.price, r.size, r.exchange});
}

SnapshotRowView SnapshotRows::operator[](std::size_t i) const noexcept {
    const Row& r = rows_[i];
    const char* t = texts_.data() + r.text_at;
    return {r.position, std::string_view(t, r.side_len), r.price, r.size, std::string_view(t + r.side_len, r.exchange_len)};
}

bool SnapshotRows::push_back(const SnapshotRowView& row) {
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (row.side.size() + row.exchange.size() > kMax - texts_.size()) return false;
    Row r;
    r.price = row.price;
    r.size = row.size;
    r.position = row.position;
    r.text_at = static_cast<std::uint32_t>(texts_.size());
    r.side_len = static_cast<std::uint32_t>(row.side.size());
    r.exchange_len = static_cast<std::uint32_t>(row.exchange.size());
    texts_.append(row.side);
    texts_.append(row.exchange);
    rows_.push_back(r);
    return true;
}

bool SnapshotRows::operator==(const SnapshotRows& o) const {
    if (size() != o.size() || skipped_ != o.skipped_) return false;
    for (std::size_t i = 0; i < size(); ++i) {
        const SnapshotRowView a = (*this)[i], b = o[i];
        if (a.position != b.position || a.side != b.side || a.price != b.price || a.size != b.size ||
            a.exchange != b.exchange)
            return false;
    }
    return true;
}

Result<L2Envelope, L2DecodeError> decode_l2_envelope(std::span<const std::uint8_t> payload, std::string_view secret) {
    Decoder d(payload.data(), payload.data() + payload.size(), secret);
    L2Envelope env;
    Head top;
    if (!d.head(top)) return Err{L2DecodeError{std::move(d.error)}};
    if (top.kind != Kind::Map) {
        (void)d.wrong(top, "a map");
        return Err{L2DecodeError{std::move(d.error)}};
    }
    if (!d.enter()) return Err{L2DecodeError{std::move(d.error)}};

    // Every entry is read (values checked) before anything about the body is reported. When "type"
    // comes before every field (as the service writes it), the fields are decoded as they are met,
    // and a field's failure is held back until the rest of the payload has been checked; otherwise
    // the entries are recorded and resolved once the whole map is read.
    enum class Mode { Collect, Direct, SkipAll };
    Mode mode = Mode::Collect;
    EntryList entries;
    bool have_seq = false;
    Fields fields;
    std::uint32_t seen = 0;
    std::string held;  // the first failure of the type value, a second "type", or a field
    for (std::uint32_t k = 0; k < top.count; ++k) {
        Entry e;
        if (!d.read_key(e)) return Err{L2DecodeError{std::move(d.error)}};
        if (name_is(e, "seq")) {
            if (have_seq) return Err{L2DecodeError{"duplicate field `seq`"}};
            Head h;
            const std::uint8_t* at = d.pos();
            if (!d.head(h)) return Err{L2DecodeError{std::move(d.error)}};
            if (h.kind == Kind::Str || h.kind == Kind::Bin || h.kind == Kind::Array || h.kind == Kind::Map ||
                h.kind == Kind::Ext) {
                (void)d.wrong(h, "u64");
                return Err{L2DecodeError{std::move(d.error)}};
            }
            d.seek(at);
            if (!d.read_u64(env.seq)) return Err{L2DecodeError{std::move(d.error)}};
            have_seq = true;
            continue;
        }
        const std::uint8_t* at = d.pos();
        const int depth = d.depth();
        if (mode == Mode::Collect && entries.size() == 0 && name_is(e, "type")) {
            std::size_t variant = 0;
            if (resolve_type(d, variant)) {
                fields = bind(variant, env.body);
                mode = Mode::Direct;
                continue;
            }
            held = std::move(d.error);
            d.error.clear();
            d.seek(at);
            if (!d.skip_value()) return Err{L2DecodeError{std::move(d.error)}};
            mode = Mode::SkipAll;
            continue;
        }
        if (mode == Mode::Direct && held.empty()) {
            const int f = name_is(e, "type") ? -3 : select(fields, e);
            if (f == -3) {
                held = "duplicate field `type`";
            } else if (f == -2) {
                (void)bad_key(d, e);
                held = std::move(d.error);
                d.error.clear();
            } else if (f >= 0 && (seen & (1u << f))) {
                held = fmt::format("duplicate field `{}`", fields[static_cast<std::size_t>(f)].name);
            } else if (f >= 0) {
                seen |= 1u << f;
                if (read_field(d, fields[static_cast<std::size_t>(f)])) continue;
                held = std::move(d.error);
                d.error.clear();
                d.seek(at);
                d.set_depth(depth);
            }
        } else if (mode == Mode::Direct && name_is(e, "type") && held.rfind("duplicate field `type`", 0) != 0) {
            // A second "type" is reported before any field's failure.
            held = "duplicate field `type`";
        }
        if (mode == Mode::Collect) {
            e.value = at;
            if (!d.skip_value()) return Err{L2DecodeError{std::move(d.error)}};
            (void)entries.push(e);  // a key no variant reads is dropped here
            continue;
        }
        if (!d.skip_value()) return Err{L2DecodeError{std::move(d.error)}};
    }
    if (!have_seq) return Err{L2DecodeError{"missing field `seq`"}};
    if (mode != Mode::Collect) {
        if (!held.empty()) return Err{L2DecodeError{std::move(held)}};
        if (!check_required(d, fields, seen)) return Err{L2DecodeError{std::move(d.error)}};
        return env;
    }

    std::size_t type_at = entries.size();
    std::size_t variant = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (!name_is(entries[k], "type")) continue;
        if (type_at != entries.size()) return Err{L2DecodeError{"duplicate field `type`"}};
        type_at = k;
        d.seek(entries[k].value);
        if (!resolve_type(d, variant)) return Err{L2DecodeError{std::move(d.error)}};
    }
    if (type_at == entries.size()) return Err{L2DecodeError{"missing field `type`"}};

    fields = bind(variant, env.body);
    if (!read_fields(d, entries, type_at, fields)) return Err{L2DecodeError{std::move(d.error)}};
    return env;
}

}  // namespace varnel::depthwatch
