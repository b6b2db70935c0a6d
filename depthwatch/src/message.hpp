#pragma once
// The depth service's messages: one MessagePack map per payload holding "seq", "type" and the fields
// of that type. The decoder reads the payload once, in place: values it does not need are checked
// and skipped (never built into a tree), so a depth message allocates nothing beyond its texts, and
// no payload makes the decoder hold more than a few times its own size.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/src/peer_text.hpp"
#include "runtime/src/result.hpp"

namespace varnel::depthwatch {

// One book row of a snapshot; its own `side` text decides its side, not the list it stands in.
struct SnapshotEntry {
    std::int32_t position = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;  // empty when absent
    bool operator==(const SnapshotEntry&) const = default;
};

// A snapshot row as stored or as read: the texts point into the payload or into a SnapshotRows.
struct SnapshotRowView {
    std::int32_t position = 0;
    std::string_view side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string_view exchange;
};

// The rows a snapshot keeps per side: the application's book holds no more. Rows past it are still
// checked (one bad row fails the message) but not stored.
inline constexpr std::size_t kMaxRowsPerSide = 10'000;

// One side of a snapshot, compact: 32 bytes of numbers per row and all texts in one buffer, so that
// a snapshot never takes much more memory than the payload it came in (a row needs 5 bytes there).
class SnapshotRows {
public:
    SnapshotRows() = default;
    SnapshotRows(std::initializer_list<SnapshotEntry> rows);

    std::size_t size() const noexcept { return rows_.size(); }
    bool empty() const noexcept { return rows_.empty(); }
    // Valid while this object is neither changed nor destroyed.
    SnapshotRowView operator[](std::size_t i) const noexcept;
    SnapshotEntry entry(std::size_t i) const { return to_entry((*this)[i]); }
    // Rows that arrived past kMaxRowsPerSide and were left out.
    std::size_t skipped() const noexcept { return skipped_; }

    void reserve(std::size_t rows) { rows_.reserve(rows); }
    void reserve_texts(std::size_t bytes) { texts_.reserve(bytes); }
    // False (nothing stored) when the texts would pass the 4 GiB this form can address.
    bool push_back(const SnapshotRowView& row);
    void skip_one() noexcept { ++skipped_; }

    bool operator==(const SnapshotRows& o) const;

private:
    static SnapshotEntry to_entry(const SnapshotRowView& v) {
        return {v.position, std::string(v.side), v.price, v.size, std::string(v.exchange)};
    }
    struct Row {
        double price;
        std::int64_t size;
        std::int32_t position;
        std::uint32_t text_at;  // side, then exchange, in texts_
        std::uint32_t side_len;
        std::uint32_t exchange_len;
    };
    static_assert(sizeof(Row) == 32);
    std::vector<Row> rows_;
    std::string texts_;
    std::size_t skipped_ = 0;
};

// The seven message kinds; reached as L2Message::Depth and so on.
struct L2Depth {
    std::string symbol;
    std::int32_t position = 0;
    std::int32_t operation = 0;  // 0 insert, 2 delete, anything else update
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    bool operator==(const L2Depth&) const = default;
};
struct L2Trade {
    std::string symbol;
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    bool operator==(const L2Trade&) const = default;
};
struct L2RtVolume {
    std::string symbol;
    double total_volume = 0.0;
    double vwap = 0.0;
    bool operator==(const L2RtVolume&) const = default;
};
struct L2ContractInfo {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;
    bool operator==(const L2ContractInfo&) const = default;
};
struct L2Snapshot {
    std::string symbol;
    SnapshotRows bids;
    SnapshotRows asks;
    bool operator==(const L2Snapshot&) const = default;
};
struct L2DepthStatus {
    std::string symbol;
    std::string message;
    bool operator==(const L2DepthStatus&) const = default;
};
struct L2Luld {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;
    bool operator==(const L2Luld&) const = default;
};

struct L2Message {
    using Depth = L2Depth;
    using Trade = L2Trade;
    using RtVolume = L2RtVolume;
    using ContractInfo = L2ContractInfo;
    using Snapshot = L2Snapshot;
    using DepthStatus = L2DepthStatus;
    using Luld = L2Luld;

    // In the order of the "type" indexes 0..6.
    using Variant = std::variant<L2Depth, L2Trade, L2RtVolume, L2ContractInfo, L2Snapshot, L2DepthStatus, L2Luld>;
    Variant value;
    bool operator==(const L2Message&) const = default;
};

struct L2Envelope {
    std::uint64_t seq = 0;
    L2Message body;
    bool operator==(const L2Envelope&) const = default;
};

// One line naming what went wrong, fit for a log line; callers only print it.
struct L2DecodeError {
    std::string message;
};

// The "type" texts, by variant index.
inline constexpr std::string_view kL2TypeNames[7] = {"depth",    "trade",        "rt_volume", "contract_info",
                                                     "snapshot", "depth_status", "luld"};

// Decodes one whole payload; bytes after the top-level map are not read. An error that quotes a text
// of the payload quotes it as log_text gives it, `secret` (the key the service was given) masked in
// the whole text before it is cut, so the error is fit for a log line as it is.
Result<L2Envelope, L2DecodeError> decode_l2_envelope(std::span<const std::uint8_t> payload,
                                                     std::string_view secret = {});
inline Result<L2Envelope, L2DecodeError> decode_l2_envelope(std::string_view payload, std::string_view secret = {}) {
    return decode_l2_envelope(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), secret);
}

// True only for exactly "bid".
inline bool is_bid_side(std::string_view side) noexcept { return side == "bid"; }

using runtime::is_utf8;

}  // namespace varnel::depthwatch
