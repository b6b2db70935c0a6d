/*
 * Implements the wire format declared in the header. On the way out, encode calls append_fields,
 * which places named values by matching them against a MessageLayout, and frame_payload then adds
 * the 4-byte big-endian length. On the way in, FrameReader collects bytes through prepare/commit
 * or append, and next() cuts out one payload at a time. Frame::assign records where each field
 * ends, and parse_int, parse_double, parse_optional_double and parse_bool read single fields. A
 * payload from next() points into the reader's buffer and a Frame holds only offsets into it, so
 * both must be used before the reader's next prepare or append.
 */
#include "twsapi/src/wire.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "twsapi/src/text.hpp"

namespace varnel::twsapi {

const char* to_string(ErrorKind k) noexcept {
    switch (k) {
        case ErrorKind::Resolve: return "resolve";
        case ErrorKind::Connect: return "connect";
        case ErrorKind::TimedOut: return "timed out";
        case ErrorKind::EarlyEnd: return "early end";
        case ErrorKind::Reset: return "reset";
        case ErrorKind::Version: return "version";
        case ErrorKind::Rejected: return "rejected";
        case ErrorKind::Protocol: return "protocol";
        case ErrorKind::FrameTooLarge: return "frame too large";
        case ErrorKind::NotConnected: return "not connected";
        case ErrorKind::InvalidArgument: return "invalid argument";
        case ErrorKind::Overflow: return "overflow";
        case ErrorKind::Io: return "io";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

TwsError::TwsError(ErrorKind kind, std::string text, int code)
    : kind_(kind), code_(code), text_(std::move(text)) {
    // Only text holding a byte of 0x80 or above is repaired, so an ASCII text is kept as it was
    // moved in.
    for (char c : text_)
        if (static_cast<unsigned char>(c) >= 0x80) {
            text_ = valid_utf8(text_);
            break;
        }
}

TwsError TwsError::from_tws(int code, std::string_view message) {
    return TwsError(ErrorKind::Rejected, fmt::format("TWS error {}: {}", code, message), code);
}

namespace {

// find_layout scans this list, so a layout missing from it cannot be found by id. Ids repeat
// across directions (1 is both kReqMktData and kTickPrice), which is why the direction is part of
// the lookup. Parts with id 0 are not listed.
constexpr const MessageLayout* kAll[] = {
    &kStartApi,    &kReqMktData,     &kCancelMktData,   &kReqIds,         &kReqContractData,
    &kReqMktDepth, &kCancelMktDepth, &kReqManagedAccts, &kReqTickByTick,  &kCancelTickByTick,
    &kTickPrice,   &kTickSize,       &kErrMsg,          &kNextValidId,    &kContractData,
    &kMarketDepth, &kMarketDepthL2,  &kManagedAccts,    &kTickGeneric,    &kTickString,
    &kContractDataEnd, &kMarketDataType, &kTickReqParams, &kTickByTick,
    &kReqAllOpenOrders, &kReqPositions, &kCancelPositions, &kReqAccountSummary, &kCancelAccountSummary,
    &kReqMatchingSymbols, &kReqPnl, &kCancelPnl, &kOrderStatus, &kOpenOrder, &kPositionData, &kPositionEnd,
    &kAccountSummary, &kAccountSummaryEnd, &kOpenOrderEnd, &kSymbolSamples, &kPnl, &kPlaceOrder, &kCancelOrder,
};

TwsError bad_text(std::string_view field) {
    return TwsError(ErrorKind::InvalidArgument,
                    fmt::format("field {} holds a NUL byte, which the protocol cannot carry", field));
}

void put_int(std::string& out, std::int64_t v) {
    // The longest int64, its minimum with the sign, is 20 characters, so 24 always suffices.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

const MessageLayout* find_layout(Direction dir, int id) noexcept {
    for (const MessageLayout* l : kAll)
        if (l->dir == dir && l->id == id) return l;
    return nullptr;
}

std::string format_double(double v) {
    // This also catches -0.0, so a negative zero is written as "0". to_chars without a format
    // gives the shortest text that reads back exactly.
    if (v == 0) return "0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

TwsResult<void> append_fields(std::string& out, const MessageLayout& layout, std::span<const FieldValue> values) {
    // Each value's place in the layout, found once (the last of a repeated name wins).
    constexpr std::size_t kInline = 160;
    // Layouts of up to 160 fields keep their slots in this null-filled array; larger ones use the
    // vector. Each slot points at the value given for that field, or stays null.
    std::array<const FieldValue*, kInline> inline_slots{};
    std::vector<const FieldValue*> heap_slots;
    std::span<const FieldValue*> given(inline_slots.data(), layout.fields.size());
    if (layout.fields.size() > kInline) {
        heap_slots.assign(layout.fields.size(), nullptr);
        given = heap_slots;
    }
    for (const FieldValue& v : values) {
        std::size_t at = layout.fields.size();
        // This is a linear search per value, about values times fields comparisons, which suits
        // layouts this small.
        for (std::size_t i = 0; i < layout.fields.size(); ++i)
            if (layout.fields[i].name == v.name) {
                at = i;
                break;
            }
        if (at == layout.fields.size())
            return Err{TwsError(ErrorKind::InvalidArgument,
                                fmt::format("{} has no field {}", layout.name, v.name))};
        // Only text values can hold a NUL; numbers and bools are formatted here.
        if (auto* s = std::get_if<std::string_view>(&v.value); s && s->find('\0') != std::string_view::npos)
            return Err{bad_text(v.name)};
        // A later value with the same name overwrites the slot.
        given[at] = &v;
    }
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
        const FieldSpec& f = layout.fields[i];
        // A fixed text is written only when no value was given: transmit goes out as "1" unless
        // {"transmit", false} sends "0".
        if (!f.fixed.empty() && !given[i]) {
            out.append(f.fixed);
        } else if (!given[i]) {
            // An unnamed text field is written empty, and an unnamed Int, Double or Bool is
            // written as "0".
            if (f.type == FieldType::Int || f.type == FieldType::Double || f.type == FieldType::Bool) out += '0';
        } else {
            std::visit(
                [&](const auto& x) {
                    using X = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<X, std::int64_t>) put_int(out, x);
                    else if constexpr (std::is_same_v<X, double>) out += format_double(x);
                    else if constexpr (std::is_same_v<X, bool>) out += x ? '1' : '0';
                    else out.append(x);
                },
                given[i]->value);
        }
        // The last field ends with a NUL as well, which Frame::assign requires.
        out += '\0';
    }
    return {};
}

TwsResult<void> append_fields(std::string& out, const MessageLayout& layout, std::initializer_list<FieldValue> values) {
    return append_fields(out, layout, std::span<const FieldValue>(values.begin(), values.size()));
}

std::string frame_payload(std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 4);
    // Big-endian: a 300-byte payload gets 00 00 01 2C.
    const auto n = static_cast<std::uint32_t>(payload.size());
    out += static_cast<char>((n >> 24) & 0xff);
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out.append(payload);
    return out;
}

TwsResult<std::string> encode(const MessageLayout& layout, std::span<const FieldValue> values) {
    std::string payload;
    // The id goes first as field 0, followed by the layout's fields.
    put_int(payload, layout.id);
    payload += '\0';
    auto r = append_fields(payload, layout, values);
    if (!r) return Err{std::move(r).error()};
    return frame_payload(payload);
}

TwsResult<std::string> encode(const MessageLayout& layout, std::initializer_list<FieldValue> values) {
    return encode(layout, std::span<const FieldValue>(values.begin(), values.size()));
}

TwsResult<std::string> frame_fields(std::span<const std::string> fields) {
    std::string payload;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The error names the field by its position, as in "#2".
        if (fields[i].find('\0') != std::string::npos) return Err{bad_text(fmt::format("#{}", i))};
        payload += fields[i];
        payload += '\0';
    }
    return frame_payload(payload);
}

TwsResult<void> Frame::assign(std::string_view payload) {
    // Clearing first means that a failed assign leaves size() at 0.
    ends_.clear();
    payload_ = payload;
    if (payload.empty() || payload.back() != '\0')
        return Err{TwsError(ErrorKind::Protocol, "malformed frame: fields must end with a NUL byte")};
    // ends_ holds 32-bit offsets, so a longer payload could not be indexed.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max())
        return Err{TwsError(ErrorKind::Protocol, "malformed frame: longer than any frame can be")};
    // Fields are short: a plain scan beats a library call per field.
    const char* const base = payload.data();
    const std::size_t n = payload.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (base[i] != '\0') continue;
        // The check comes before the push, so a frame holds at most kMaxFrameFields. On overflow
        // the frame is left with no fields.
        if (ends_.size() == kMaxFrameFields) {
            ends_.clear();
            return Err{TwsError(ErrorKind::Protocol,
                                fmt::format("malformed frame: more than {} fields", kMaxFrameFields))};
        }
        // The payload "4\0x\0" gives ends {1, 3}, so field 0 is "4" and field 1 is "x".
        ends_.push_back(static_cast<std::uint32_t>(i));
    }
    return {};
}

void Frame::trim() noexcept {
    // Room for any ordinary reply stays; what a frame of thousands of fields needed goes back.
    constexpr std::size_t kKeep = 1024;
    // Both members are dropped together so that size() is 0 and no stale view remains; a capacity
    // of up to 1024 ends is kept.
    if (ends_.capacity() > kKeep) {
        ends_ = std::vector<std::uint32_t>();
        payload_ = {};
    }
}

TwsResult<Frame> Frame::split(std::string_view payload) {
    Frame f;
    if (auto r = f.assign(payload); !r) return Err{std::move(r).error()};
    return f;
}

TwsResult<std::int64_t> parse_int(std::string_view text, std::string_view field) {
    if (text.empty()) return std::int64_t{0};
    // Most fields are a few plain digits.
    if (text.size() <= 18) {
        std::size_t i = text[0] == '-' ? 1 : 0;
        std::int64_t v = 0;
        bool digits = i < text.size();
        for (; i < text.size() && digits; ++i) {
            const unsigned d = static_cast<unsigned char>(text[i]) - '0';
            digits = d <= 9;
            v = v * 10 + static_cast<std::int64_t>(d);
        }
        if (digits) return text[0] == '-' ? -v : v;
    }
    std::int64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // Trailing characters such as "12x" fail here, and so does a value out of range.
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size())
        return Err{TwsError(ErrorKind::Protocol, fmt::format("field {} is not an integer: \"{}\"", field,
                                                             quote_field(text)))};
    return v;
}

namespace {
// Plain decimals of at most 15 digits ("101.25", "-3"): an exact integer divided by an exact power of
// ten is one correctly rounded division, the same value the full parser gives.
bool fast_decimal(std::string_view text, double& out) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    // The caller has already refused empty text, so text[0] can be read.
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    std::int64_t mant = 0;
    int digits = 0, frac = -1;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && frac < 0) {
            frac = 0;
            continue;
        }
        const unsigned d = static_cast<unsigned char>(c) - '0';
        // Fifteen digits stay below 2^53, so mant is exact. A second '.' is not a digit, which
        // makes the function return false, and so does a 16th digit.
        if (d > 9 || ++digits > 15) return false;
        mant = mant * 10 + static_cast<std::int64_t>(d);
        if (frac >= 0) ++frac;
    }
    // "." and "-." hold no digit.
    if (digits == 0) return false;
    double v = static_cast<double>(mant);
    // "101.25" gives 10125 / 1e2 = 101.25. "5." has frac 0 and needs no division.
    if (frac > 0) v /= kPow10[frac];
    out = text[0] == '-' ? -v : v;
    return true;
}
}  // namespace

bool is_unset_marker(double v) noexcept {
    // 9223372036854775807 reads as 2^63, the nearest double.
    return v == kUnsetDouble || v == 2147483647.0 || v == 9223372036854775808.0;
}

namespace {
// A number of a field, or nullopt when the text is not one; `out_of_range` when beyond any double.
TwsResult<double> read_number(std::string_view text, std::string_view field, bool& out_of_range) {
    out_of_range = false;
    if (double quick; fast_decimal(text, quick)) return quick;
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // The flag is set only when the whole text was consumed as a number that is too large or too
    // small.
    if (r.ec == std::errc::result_out_of_range && r.ptr == text.data() + text.size()) {
        out_of_range = true;
        return 0.0;
    }
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size())
        return Err{TwsError(ErrorKind::Protocol, fmt::format("field {} is not a number: \"{}\"", field,
                                                             quote_field(text)))};
    return v;
}
}  // namespace

TwsResult<std::optional<double>> parse_optional_double(std::string_view text, std::string_view field) {
    if (text.empty()) return std::optional<double>();  // IB's client reads an empty field as unset
    bool beyond = false;
    auto v = read_number(text, field, beyond);
    if (!v) return Err{std::move(v).error()};
    // Text such as "inf" or "nan" that from_chars accepts fails isfinite, so it also reads as no
    // value.
    if (beyond || !std::isfinite(*v) || *v >= kUnsetDouble || *v <= -kUnsetDouble || is_unset_marker(*v))
        return std::optional<double>();
    return std::optional<double>(*v);
}

TwsResult<double> parse_double(std::string_view text, std::string_view field) {
    // Checked here because parse_optional_double would turn empty text into no value, and with it
    // an error.
    if (text.empty()) return 0.0;
    auto r = parse_optional_double(text, field);
    if (!r) return Err{std::move(r).error()};
    if (!*r) return Err{TwsError(ErrorKind::Protocol, fmt::format("field {} holds no value: \"{}\"", field,
                                                                  quote_field(text)))};
    return **r;
}

namespace {
// What a decimal text too large or too small for a double stands for: an infinity or a zero with its
// sign, as the C library's conversion gives it. The decimal exponent of the first significant digit
// decides (digits before the point count up, zeros after it count down, the written exponent adds).
double beyond_range(std::string_view s) {
    // Called only after from_chars took the whole text, so `s` is a well-formed decimal that may
    // have a sign and an exponent.
    const bool negative = !s.empty() && s.front() == '-';
    if (negative) s.remove_prefix(1);
    long long magnitude = 0;
    bool significant = false, point = false;
    std::size_t i = 0;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
        const char c = s[i];
        if (c == '.') {
            point = true;
        } else if (!significant) {
            // Zeros after the point and before the first significant digit count down. "0.001"
            // ends with magnitude -3, the first significant digit counting as well.
            if (point) --magnitude;
            significant = c != '0';
        } else if (!point) {
            ++magnitude;
        }
    }
    long long exponent = 0;
    bool exponent_negative = false;
    if (i < s.size()) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) exponent_negative = s[i++] == '-';
        // Capping at 1,000,000 keeps the exponent from overflowing, and the sign test is
        // unaffected.
        for (; i < s.size(); ++i) exponent = std::min<long long>(exponent * 10 + (s[i] - '0'), 1'000'000);
    }
    // "123e400" has magnitude 2 plus 400, which is above 0, so it reads as infinity. "0.001e-400"
    // gives -3 - 400, so it reads as zero.
    const bool overflow = magnitude + (exponent_negative ? -exponent : exponent) > 0;
    const double v = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -v : v;
}
}  // namespace

std::optional<double> parse_plain_double(std::string_view text) noexcept {
    std::string_view body = text;
    // A leading '+' is accepted here although from_chars would refuse it; "+-" stays refused.
    if (!body.empty() && body.front() == '+') {
        body.remove_prefix(1);
        if (!body.empty() && body.front() == '-') return std::nullopt;
    }
    // from_chars takes "nan(chars)" as well: only the plain words are numbers here.
    if (body.empty() || body.find('(') != std::string_view::npos) return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (end != body.data() + body.size()) return std::nullopt;
    // A number beyond the range of a double becomes an infinity or a signed zero instead of
    // failing.
    if (ec == std::errc::result_out_of_range) return beyond_range(body);
    if (ec != std::errc{}) return std::nullopt;
    return v;
}

TwsResult<bool> parse_bool(std::string_view text, std::string_view field) {
    auto r = parse_int(text, field);
    if (!r) return Err{std::move(r).error()};
    // Any nonzero integer is true, and empty text reads as false.
    return *r != 0;
}

void FrameReader::compact() {
    if (pos_ == 0) return;
    // The unread bytes move to the front of the buffer.
    if (pos_ < used_) std::memmove(buf_.data(), buf_.data() + pos_, used_ - pos_);
    used_ -= pos_;
    pos_ = 0;
}

namespace {
std::uint32_t length_at(const char* p) noexcept {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}
}  // namespace

std::span<char> FrameReader::prepare(std::size_t min) {
    const std::size_t avail = used_ - pos_;
    // A frame begun and not yet whole grows its buffer as its bytes come, doubling up to the frame's
    // size: memory follows the bytes received, never the length a peer declares. Room for the read
    // itself always, which may carry more than the rest of the frame.
    const std::size_t least = avail + min;  // what the buffer must hold for this read
    std::size_t target = least;             // its size when it has to change
    if (avail >= 4) {
        // A declared length over max_frame_ does not drive growth; next() refuses it instead.
        const std::size_t whole = 4 + std::size_t{length_at(buf_.data() + pos_)};
        // With 100 bytes held of a 10004-byte frame and min 4096, least is 4196 and min(10004,
        // 200) is 200, so target is 4196. Growth follows the bytes held and never jumps to the
        // declared size.
        if (whole - 4 <= max_frame_ && whole > avail) target = std::max(least, std::min(whole, 2 * avail));
    }
    const std::size_t room = least - avail;
    // Grown for a large frame that has been read: the memory goes back.
    const bool oversized = buf_.size() > 2 * target;
    if (oversized || buf_.size() - used_ < room) {
        // When the buffer is already large enough, sliding the unread bytes to the front is enough
        // to free room.
        if (!oversized && buf_.size() >= least) {
            compact();
        } else {
            std::vector<char> fresh;
            fresh.reserve(target);
            fresh.insert(fresh.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                         buf_.begin() + static_cast<std::ptrdiff_t>(used_));
            // target is at least least, so the room asked for always fits.
            fresh.resize(target);
            buf_.swap(fresh);
            used_ = avail;
            pos_ = 0;
        }
    }
    return {buf_.data() + used_, buf_.size() - used_};
}

void FrameReader::append(std::string_view bytes) {
    if (bytes.empty()) return;
    auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

TwsResult<std::optional<std::string_view>> FrameReader::next() {
    const std::size_t avail = used_ - pos_;
    if (avail < 4) return std::optional<std::string_view>();
    const std::uint32_t n = length_at(buf_.data() + pos_);
    // A zero length is refused.
    if (n == 0) return Err{TwsError(ErrorKind::Protocol, "malformed frame: zero length")};
    // This is checked before waiting for the body, so an oversized length fails as soon as its
    // four bytes arrive.
    if (n > max_frame_)
        return Err{TwsError(ErrorKind::FrameTooLarge,
                            fmt::format("frame of {} bytes is over the limit of {} bytes", n, max_frame_))};
    if (avail - 4 < n) return std::optional<std::string_view>();
    std::string_view payload(buf_.data() + pos_ + 4, n);
    // The frame's bytes stay in buf_ until the next prepare compacts the buffer or replaces it.
    pos_ += 4 + std::size_t{n};
    return std::optional<std::string_view>(payload);
}

}  // namespace varnel::twsapi
