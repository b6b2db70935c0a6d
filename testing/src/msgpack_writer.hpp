#pragma once
// A MessagePack writer for tests, benchmarks and the fake depth service: every integer width, str or
// bin keys, and shapes no honest encoder writes (counts that lie, the reserved byte, deep nesting).
// Plus the depth service's messages in their canonical form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::testing {

class MsgPackWriter {
public:
    enum class Width { Fix, W8, W16, W32, W64 };  // Fix: the shortest form for the value

    MsgPackWriter& map(std::uint32_t n, Width w = Width::Fix);
    MsgPackWriter& array(std::uint32_t n, Width w = Width::Fix);
    MsgPackWriter& str(std::string_view s, Width w = Width::Fix);
    MsgPackWriter& bin(std::string_view b, Width w = Width::W8);
    // Positive integers as positive fixint or uint 8..64 (Fix: the shortest).
    MsgPackWriter& uint(std::uint64_t v, Width w = Width::Fix);
    // Signed integers as negative fixint / positive fixint or int 8..64 (Fix: the shortest fixint or int form).
    MsgPackWriter& sint(std::int64_t v, Width w = Width::Fix);
    MsgPackWriter& f64(double v);
    MsgPackWriter& f32(float v);
    MsgPackWriter& nil();
    MsgPackWriter& boolean(bool b);
    MsgPackWriter& ext(std::int8_t type, std::string_view data);
    MsgPackWriter& raw(std::string_view bytes);
    // `levels` arrays nested inside one another, the innermost empty.
    MsgPackWriter& nested_arrays(std::size_t levels);

    // A str key followed by nothing (the caller writes the value).
    MsgPackWriter& key(std::string_view k) { return str(k); }

    const std::string& bytes() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void be(std::uint64_t v, int n);
    std::string out_;
};

struct WireRow {
    std::int32_t position = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::optional<std::string> exchange;
    bool as_array = false;
};

// Canonical messages as the service writes them (str keys, "seq" first, then "type", then the fields).
std::string depth_msg(std::uint64_t seq, std::string_view symbol, std::int32_t position, std::int32_t operation,
                      std::string_view side, double price, std::int64_t size,
                      std::optional<std::string_view> exchange = std::nullopt);
std::string trade_msg(std::uint64_t seq, std::string_view symbol, std::string_view time, double price,
                      std::int64_t size, std::optional<std::string_view> exchange = std::nullopt);
std::string rt_volume_msg(std::uint64_t seq, std::string_view symbol, double total_volume, double vwap);
std::string contract_info_msg(std::uint64_t seq, std::string_view symbol, std::string_view long_name,
                              std::string_view industry, std::string_view category);
std::string snapshot_msg(std::uint64_t seq, std::string_view symbol, const std::vector<WireRow>& bids,
                         const std::vector<WireRow>& asks);
std::string depth_status_msg(std::uint64_t seq, std::string_view symbol, std::string_view message);
std::string luld_msg(std::uint64_t seq, std::string_view symbol, double up, double down,
                     std::optional<std::string_view> indicator = std::nullopt);

// A snapshot with `rows` rows per side, as maps (`as_arrays` false) or arrays.
std::string sample_snapshot(std::uint64_t seq, std::size_t rows, bool as_arrays = false);

}  // namespace varnel::testing
