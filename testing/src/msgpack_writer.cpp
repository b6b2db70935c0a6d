/*
 * Encodes MessagePack by appending bytes to one internal string, with every writer method
 * returning the writer so calls can be chained. A Width argument picks a header form: Fix picks
 * the shortest form, and an explicit width is used as given even when the value does not fit. The
 * free functions build depth-service messages. Each starts with head(), which writes the map
 * header and the seq and type pairs, then adds its own key and value pairs and moves the bytes out
 * with take().
 */
#include "testing/src/msgpack_writer.hpp"

#include <cstring>
#include <stdexcept>

namespace varnel::testing {

void MsgPackWriter::be(std::uint64_t v, int n) {
    // Writes the low n bytes of v, most significant first. For example, v=0x1234 with n=2 writes
    // 0x12 0x34. Any higher bytes are dropped, which is how an explicit narrow width produces a
    // count that does not match.
    for (int k = n - 1; k >= 0; --k) out_.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

namespace {
MsgPackWriter::Width shortest(std::uint64_t n) {
    // Never picks W64; only str and bin use this, and their largest header form holds 32 bits.
    if (n <= 0xff) return MsgPackWriter::Width::W8;
    if (n <= 0xffff) return MsgPackWriter::Width::W16;
    return MsgPackWriter::Width::W32;
}
}  // namespace

MsgPackWriter& MsgPackWriter::map(std::uint32_t n, Width w) {
    // Fix falls back to the 16-bit or 32-bit header when n is too large; n=20 gives 0xde 0x00
    // 0x14. An explicit W8 or W64 takes the 32-bit form, since maps have no 8-bit form.
    if (w == Width::Fix && n <= 15) {
        out_.push_back(static_cast<char>(0x80 | n));
    } else if (w == Width::W16 || (w == Width::Fix && n <= 0xffff)) {
        out_.push_back('\xde');
        be(n, 2);
    } else {
        out_.push_back('\xdf');
        be(n, 4);
    }
    return *this;
}

MsgPackWriter& MsgPackWriter::array(std::uint32_t n, Width w) {
    // Same header choice as map, with the array type bytes.
    if (w == Width::Fix && n <= 15) {
        out_.push_back(static_cast<char>(0x90 | n));
    } else if (w == Width::W16 || (w == Width::Fix && n <= 0xffff)) {
        out_.push_back('\xdc');
        be(n, 2);
    } else {
        out_.push_back('\xdd');
        be(n, 4);
    }
    return *this;
}

MsgPackWriter& MsgPackWriter::str(std::string_view s, Width w) {
    // Up to 31 bytes fit the one-byte fixstr header. A 40-byte string instead gets 0xd9 0x28
    // through shortest().
    if (w == Width::Fix && s.size() <= 31) {
        out_.push_back(static_cast<char>(0xa0 | s.size()));
    } else {
        if (w == Width::Fix) w = shortest(s.size());
        if (w == Width::W8) { out_.push_back('\xd9'); be(s.size(), 1); }
        else if (w == Width::W16) { out_.push_back('\xda'); be(s.size(), 2); }
        else { out_.push_back('\xdb'); be(s.size(), 4); }
    }
    out_.append(s);
    return *this;
}

MsgPackWriter& MsgPackWriter::bin(std::string_view b, Width w) {
    // bin has no fix form, so Fix resolves to the shortest length header; an explicit W64 writes
    // the 32-bit one.
    if (w == Width::Fix) w = shortest(b.size());
    if (w == Width::W8) { out_.push_back('\xc4'); be(b.size(), 1); }
    else if (w == Width::W16) { out_.push_back('\xc5'); be(b.size(), 2); }
    else { out_.push_back('\xc6'); be(b.size(), 4); }
    out_.append(b);
    return *this;
}

MsgPackWriter& MsgPackWriter::uint(std::uint64_t v, Width w) {
    if (w == Width::Fix) {
        // Values up to 127 are a single positive fixint byte; 300 becomes 0xcd 0x01 0x2c.
        if (v <= 0x7f) { out_.push_back(static_cast<char>(v)); return *this; }
        w = v <= 0xff ? Width::W8 : v <= 0xffff ? Width::W16 : v <= 0xffffffffull ? Width::W32 : Width::W64;
    }
    switch (w) {
        case Width::W8: out_.push_back('\xcc'); be(v, 1); break;
        case Width::W16: out_.push_back('\xcd'); be(v, 2); break;
        case Width::W32: out_.push_back('\xce'); be(v, 4); break;
        default: out_.push_back('\xcf'); be(v, 8); break;
    }
    return *this;
}

MsgPackWriter& MsgPackWriter::sint(std::int64_t v, Width w) {
    if (w == Width::Fix) {
        // The int8 cast keeps the two's-complement byte, so -5 is written as 0xfb, a negative
        // fixint.
        if (v >= -32 && v <= 0x7f) { out_.push_back(static_cast<char>(static_cast<std::int8_t>(v))); return *this; }
        w = (v >= -128 && v <= 127) ? Width::W8 : (v >= -32768 && v <= 32767) ? Width::W16
            : (v >= INT32_MIN && v <= INT32_MAX) ? Width::W32 : Width::W64;
    }
    // be writes the low bytes of the two's-complement value, so -200 at W16 becomes 0xd1 0xff
    // 0x38.
    const auto u = static_cast<std::uint64_t>(v);
    switch (w) {
        case Width::W8: out_.push_back('\xd0'); be(u, 1); break;
        case Width::W16: out_.push_back('\xd1'); be(u, 2); break;
        case Width::W32: out_.push_back('\xd2'); be(u, 4); break;
        default: out_.push_back('\xd3'); be(u, 8); break;
    }
    return *this;
}

MsgPackWriter& MsgPackWriter::f64(double v) {
    std::uint64_t bits;
    // Copies the raw IEEE bits and writes them big-endian after the type byte.
    std::memcpy(&bits, &v, 8);
    out_.push_back('\xcb');
    be(bits, 8);
    return *this;
}

MsgPackWriter& MsgPackWriter::f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    out_.push_back('\xca');
    be(bits, 4);
    return *this;
}

MsgPackWriter& MsgPackWriter::nil() {
    out_.push_back('\xc0');
    return *this;
}
MsgPackWriter& MsgPackWriter::boolean(bool b) {
    out_.push_back(b ? '\xc3' : '\xc2');
    return *this;
}

MsgPackWriter& MsgPackWriter::ext(std::int8_t type, std::string_view data) {
    out_.push_back('\xc7');
    // Always uses the ext 8 form with a one-byte length, so data longer than 255 bytes gets a
    // wrapped length.
    be(data.size(), 1);
    out_.push_back(static_cast<char>(type));
    out_.append(data);
    return *this;
}

MsgPackWriter& MsgPackWriter::raw(std::string_view bytes) {
    // Appends bytes with no header, for shapes the typed methods cannot write.
    out_.append(bytes);
    return *this;
}

MsgPackWriter& MsgPackWriter::nested_arrays(std::size_t levels) {
    // levels-1 one-element arrays (0x91) around a final empty array (0x90): 3 gives 91 91 90, and
    // 0 writes nothing.
    for (std::size_t k = 0; k + 1 < levels; ++k) out_.push_back('\x91');
    if (levels) out_.push_back('\x90');
    return *this;
}

namespace {
void head(MsgPackWriter& w, std::uint32_t fields, std::uint64_t seq, std::string_view type) {
    // The map count is the caller's field count plus 2 for seq and type. Each caller must pass
    // exactly the number of pairs it writes next, or the map count will not match.
    w.map(fields + 2).key("seq").uint(seq).key("type").str(type);
}
void row(MsgPackWriter& w, const WireRow& r) {
    if (r.as_array) {
        // The array form is positional: position, side, price, size, then exchange only when it is
        // present.
        w.array(r.exchange ? 5 : 4).sint(r.position).str(r.side).f64(r.price).sint(r.size);
        if (r.exchange) w.str(*r.exchange);
        return;
    }
    w.map(r.exchange ? 5 : 4).key("position").sint(r.position).key("side").str(r.side).key("price").f64(r.price);
    w.key("size").sint(r.size);
    if (r.exchange) w.key("exchange").str(*r.exchange);
}
}  // namespace

std::string depth_msg(std::uint64_t seq, std::string_view symbol, std::int32_t position, std::int32_t operation,
                      std::string_view side, double price, std::int64_t size, std::optional<std::string_view> exchange) {
    MsgPackWriter w;
    // Six fixed fields (symbol, position, operation, side, price, size), and a seventh when
    // exchange is present.
    head(w, exchange ? 7 : 6, seq, "depth");
    w.key("symbol").str(symbol).key("position").sint(position).key("operation").sint(operation);
    w.key("side").str(side).key("price").f64(price).key("size").sint(size);
    if (exchange) w.key("exchange").str(*exchange);
    return w.take();
}

std::string trade_msg(std::uint64_t seq, std::string_view symbol, std::string_view time, double price,
                      std::int64_t size, std::optional<std::string_view> exchange) {
    MsgPackWriter w;
    head(w, exchange ? 5 : 4, seq, "trade");
    w.key("symbol").str(symbol).key("time").str(time).key("price").f64(price).key("size").sint(size);
    if (exchange) w.key("exchange").str(*exchange);
    return w.take();
}

std::string rt_volume_msg(std::uint64_t seq, std::string_view symbol, double total_volume, double vwap) {
    MsgPackWriter w;
    head(w, 3, seq, "rt_volume");
    w.key("symbol").str(symbol).key("total_volume").f64(total_volume).key("vwap").f64(vwap);
    return w.take();
}

std::string contract_info_msg(std::uint64_t seq, std::string_view symbol, std::string_view long_name,
                              std::string_view industry, std::string_view category) {
    MsgPackWriter w;
    head(w, 4, seq, "contract_info");
    w.key("symbol").str(symbol).key("long_name").str(long_name).key("industry").str(industry);
    w.key("category").str(category);
    return w.take();
}

std::string snapshot_msg(std::uint64_t seq, std::string_view symbol, const std::vector<WireRow>& bids,
                         const std::vector<WireRow>& asks) {
    MsgPackWriter w;
    head(w, 3, seq, "snapshot");
    // Each side's array count is the row vector's size, narrowed to 32 bits.
    w.key("symbol").str(symbol).key("bids").array(static_cast<std::uint32_t>(bids.size()));
    for (const auto& r : bids) row(w, r);
    w.key("asks").array(static_cast<std::uint32_t>(asks.size()));
    for (const auto& r : asks) row(w, r);
    return w.take();
}

std::string depth_status_msg(std::uint64_t seq, std::string_view symbol, std::string_view message) {
    MsgPackWriter w;
    head(w, 2, seq, "depth_status");
    w.key("symbol").str(symbol).key("message").str(message);
    return w.take();
}

std::string luld_msg(std::uint64_t seq, std::string_view symbol, double up, double down,
                     std::optional<std::string_view> indicator) {
    MsgPackWriter w;
    head(w, indicator ? 4 : 3, seq, "luld");
    w.key("symbol").str(symbol).key("limit_up").f64(up).key("limit_down").f64(down);
    if (indicator) w.key("indicator").str(*indicator);
    return w.take();
}

std::string sample_snapshot(std::uint64_t seq, std::size_t rows, bool as_arrays) {
    std::vector<WireRow> bids, asks;
    for (std::size_t k = 0; k < rows; ++k) {
        // Row k is priced away from the touch by one cent per level, with size 100(k+1). For k=2
        // that gives bid 99.98 and ask 100.03, each of size 300. Every row carries an exchange, so
        // it has five entries.
        bids.push_back({static_cast<std::int32_t>(k), "bid", 100.0 - 0.01 * static_cast<double>(k),
                        100 * static_cast<std::int64_t>(k + 1), std::string("NSDQ"), as_arrays});
        asks.push_back({static_cast<std::int32_t>(k), "ask", 100.01 + 0.01 * static_cast<double>(k),
                        100 * static_cast<std::int64_t>(k + 1), std::string("ARCA"), as_arrays});
    }
    return snapshot_msg(seq, "AAPL", bids, asks);
}

}  // namespace varnel::testing
