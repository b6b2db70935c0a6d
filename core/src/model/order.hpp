#pragma once
// The broker-neutral order record and its legs, shaped like the DXtrade platform's order JSON:
// every field optional, every key the platform's camelCase name.
//
// Reading is lenient where the platform is loose: amounts take any JSON number and treat any other
// kind (null, "NaN", true, objects) as absent; identifiers (orderId, orderChainId) take any kind and
// keep a number's digits exactly as sent. Texts, integers, the flag and the leg list are strict.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/src/json/reader.hpp"
#include "core/src/json/value.hpp"
#include "core/src/json/writer.hpp"

namespace varnel::core {

struct OrderLeg {
    std::optional<std::string> instrument;
    std::optional<std::string> positionEffect;  // "OPENING" or "CLOSING"
    std::optional<double> price;
    std::optional<double> legRatio;
    std::optional<double> quantity;
    std::optional<double> filledQuantity;
    std::optional<double> remainingQuantity;
    std::optional<double> averagePrice;

    // The 8 members in declaration order; absent values as null.
    void write_json(json::JsonWriter& w) const;
    nlohmann::json to_json_value() const;
    // An object of the 8 keys or an array of at most 8 values; expectation "struct OrderLeg".
    // `V` is json::Value or json::SjValue (both instantiated).
    template <class V>
    static json::JsonResult<OrderLeg> read(const V& v, json::ReadMode mode);

    bool operator==(const OrderLeg&) const = default;
};

struct Order {
    std::optional<std::string> account;
    std::optional<std::string> orderId;  // identifier
    std::optional<std::string> orderCode;
    std::optional<std::int64_t> version;
    std::optional<std::string> clientOrderId;
    std::optional<std::string> actionCode;
    std::optional<std::int64_t> legCount;
    std::optional<std::string> type;
    std::optional<std::string> instrument;
    std::optional<std::string> status;
    std::optional<bool> finalStatus;
    std::optional<std::string> side;
    std::optional<std::string> tif;
    std::optional<std::vector<OrderLeg>> legs;
    std::optional<std::string> issueTime;
    std::optional<std::string> transactionTime;
    std::optional<std::string> orderChainId;  // identifier; cancelling names the order by it
    std::optional<double> quantity;
    std::optional<double> limitPrice;
    std::optional<double> averagePrice;
    std::optional<double> filledQuantity;
    std::optional<double> remainingQuantity;
    std::optional<std::string> rejectReason;
    std::optional<std::string> timeInForce;
    // Read, never written:
    std::optional<json::Value> instruments;  // whatever the platform sends (an object keyed by symbol)
    std::optional<std::int64_t> createdTime;   // epoch milliseconds
    std::optional<std::int64_t> modifiedTime;  // epoch milliseconds
    std::optional<std::int64_t> lastFillTime;  // epoch milliseconds

    // The 24 written members in declaration order, compact, absent values as null.
    void write_json(json::JsonWriter& w) const;
    std::string to_json_text() const;
    // The same 24 members as a key-sorted value.
    nlohmann::json to_json_value() const;

    // One order from text (the journal's raw_json): nothing but white space may follow it.
    static json::JsonResult<Order> from_json_text(std::string_view text);
    // The elements of an array value, each one order, in order; the first failure fails the list.
    // A value that is not an array fails with expectation "a sequence".
    template <class V = json::Value>
    static json::JsonResult<std::vector<Order>> from_json_value(const V& array);
    // One order given as an object or the array form; expectation "struct Order".
    template <class V>
    static json::JsonResult<Order> read(const V& v, json::ReadMode mode);

    bool operator==(const Order&) const = default;
};

// The rule for amounts: a JSON number gives its value as a double (integers converted, rounding
// beyond 2^53); every other kind gives absent. Never fails on a parsed value.
std::optional<double> read_lenient_number(const json::Value& v) noexcept;
// The same rule from JSON text; fails only on malformed JSON.
json::JsonResult<std::optional<double>> read_lenient_number_text(std::string_view text);

// The session-orders answer: each order's value form, in order; a failure reads
// "Serialize error: {}".
Result<std::vector<nlohmann::json>, std::string> orders_to_json_values(const std::vector<Order>& orders);

}  // namespace varnel::core
