#pragma once
// The broker-neutral trading records (besides orders): accounts, positions, instruments, account
// figures, last prices and short locates. Shaped like the DXtrade platform's JSON; used unchanged by
// both brokers, the trading state and the interface.
//
// Writing (both forms): every field in declaration order, absent values as null, non-finite floats
// as null. The value form (nlohmann::json) keeps keys sorted by key text.
// Reading (Position, PositionKey, Instrument, AccountMetrics): strict kinds, unknown keys skipped,
// a missing key or null leaves the field absent, object or array form.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/src/json/reader.hpp"
#include "core/src/json/value.hpp"
#include "core/src/json/writer.hpp"

namespace varnel::core {

// A map from text to text that keeps the broker's key order (a repeated key keeps its first place
// and its last value).
using OrderedTextMap = std::vector<std::pair<std::string, std::string>>;

// Heterogeneous lookup for maps keyed by text, so a std::string_view finds without copying.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct Account {
    std::string id;
    std::optional<std::string> accountCode;
    std::optional<bool> paperMoney;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;

    void write_json(json::JsonWriter& w) const;
    nlohmann::json to_json_value() const;
    bool operator==(const Account&) const = default;
};

struct PositionKey {
    std::optional<std::string> instrumentId;  // matched against Instrument::id
    std::optional<std::string> positionCode;

    void write_json(json::JsonWriter& w) const;
    nlohmann::json to_json_value() const;
    // Both fields are identifiers: a number keeps its digits as text. Expectation "struct PositionKey".
    static json::JsonResult<PositionKey> read(const json::Value& v, json::ReadMode mode);
    bool operator==(const PositionKey&) const = default;
};

struct Position {
    std::optional<std::string> uid;
    std::optional<std::string> accountId;
    std::optional<PositionKey> positionKey;
    std::optional<double> quantity;
    std::optional<double> cost;
    std::optional<double> costBasis;
    std::optional<double> openCost;
    std::optional<double> marginRate;
    std::optional<std::int64_t> time;          // the broker's time value, passed through
    std::optional<std::int64_t> modifiedTime;  // the broker's time value, passed through
    std::optional<std::string> userLogin;
    std::optional<json::Value> takeProfit;  // any JSON value, written back unchanged
    std::optional<json::Value> stopLoss;    // any JSON value, written back unchanged
    std::optional<std::string> symbol;      // filled from the instruments when the broker leaves it out

    void write_json(json::JsonWriter& w) const;
    nlohmann::json to_json_value() const;
    // Expectation "struct Position".
    static json::JsonResult<Position> read(const json::Value& v, json::ReadMode mode);
    static json::JsonResult<Position> from_json_text(std::string_view text);
    // An array of positions (expectation "a sequence"); the first failure fails the list.
    static json::JsonResult<std::vector<Position>> list_from_json_value(const json::Value& array);
    bool operator==(const Position&) const = default;
};

struct Instrument {
    std::optional<std::string> id;  // identifier: a number keeps its digits as text
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> type;
    std::optional<std::string> subtype;
    std::optional<std::string> currency;
    std::optional<std::int32_t> currencyPrecision;
    std::optional<std::int32_t> precision;
    std::optional<double> pipsSize;
    std::optional<double> quantityIncrement;
    std::optional<std::int32_t> quantityPrecision;
    std::optional<double> priceIncrement;
    std::optional<double> lotSize;
    std::optional<double> multiplier;
    std::optional<bool> open;
    std::optional<std::string> tradingHours;
    std::optional<OrderedTextMap> additionalFields;  // in the broker's key order

    void write_json(json::JsonWriter& w) const;
    nlohmann::json to_json_value() const;
    // Expectation "struct Instrument". From a value every additionalFields member must be a string;
    // from text (the instrument-information reply) null members are dropped.
    static json::JsonResult<Instrument> read(const json::Value& v, json::ReadMode mode);
    static json::JsonResult<Instrument> from_json_text(std::string_view text);
    static json::JsonResult<std::vector<Instrument>> list_from_json_value(const json::Value& array);
    bool operator==(const Instrument&) const = default;
};

struct AccountMetrics {
    std::optional<double> availableFunds;
    std::optional<double> openPl;
    std::optional<double> equity;
    std::optional<double> initialMargin;
    std::optional<double> maintenanceMargin;
    std::optional<double> netLiquidation;
    std::optional<double> cashWithoutLoan;
    std::optional<double> stockBuyingPower;
    std::optional<double> settledFunds;
    std::optional<double> dayClosedPl;
    std::optional<double> dayNetPl;
    std::optional<double> dayOpenPl;

    void write_json(json::JsonWriter& w) const;
    nlohmann::json to_json_value() const;
    // Expectation "struct AccountMetrics"; each figure "f64" or null.
    static json::JsonResult<AccountMetrics> read(const json::Value& v, json::ReadMode mode);
    static json::JsonResult<AccountMetrics> from_json_text(std::string_view text);
    // null gives none; otherwise as `read` in value mode.
    static json::JsonResult<std::optional<AccountMetrics>> from_json_value(const json::Value& v);
    bool operator==(const AccountMetrics&) const = default;
};

struct PriceQuote {
    std::string symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    std::optional<std::int64_t> timestamp;  // the broker's time value, passed through
    std::optional<std::int64_t> volume;

    void write_json(json::JsonWriter& w) const;
    nlohmann::json to_json_value() const;
    bool operator==(const PriceQuote&) const = default;
};

enum class ShortLocateStatus : std::uint8_t { Pending, Quoted, Accepted, Declined, Expired, Failed };

// "PENDING" ... "FAILED".
std::string_view short_locate_status_word(ShortLocateStatus s) noexcept;
// Pending ... Failed (trace lines).
std::string_view short_locate_status_name(ShortLocateStatus s) noexcept;
// The platform's status text, compared exactly; no text and unknown texts give Pending.
ShortLocateStatus short_locate_status_from_broker(std::optional<std::string_view> text) noexcept;

struct ShortLocateQuote {
    std::int64_t availableQuantity = 0;
    double ratePerShare = 0.0;
    double totalCost = 0.0;
    std::string expiresAt;

    void write_json(json::JsonWriter& w) const;
    nlohmann::json to_json_value() const;
    bool operator==(const ShortLocateQuote&) const = default;
};

struct ShortLocateRequest {
    std::string id;  // the state replaces a request by it
    std::string symbol;
    std::int64_t requestedQuantity = 0;
    std::string destination;
    ShortLocateStatus status = ShortLocateStatus::Pending;
    std::optional<ShortLocateQuote> quote;
    std::string createdAt;

    void write_json(json::JsonWriter& w) const;
    nlohmann::json to_json_value() const;
    bool operator==(const ShortLocateRequest&) const = default;
};

// UTC "%Y-%m-%dT%H:%M:%SZ" of `ms` milliseconds after the epoch, milliseconds dropped (truncated
// toward zero); the empty text when the date cannot be represented.
std::string format_epoch_millis(std::int64_t ms);

// "ETB" or "HTB" from the first entry (in the broker's order) whose key contains "EASY_TO_BORROW":
// value exactly "true" gives "ETB", anything else "HTB". No map or no such key: none.
std::optional<std::string> instrument_borrow_status(const std::optional<OrderedTextMap>& additional_fields);

}  // namespace varnel::core
