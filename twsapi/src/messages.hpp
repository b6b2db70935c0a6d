#pragma once
// Records the client sends and delivers, and the decoders from frames to records (wire.hpp holds
// the field orders they read). Every text of a record is valid UTF-8 (text.hpp); a size, quantity or
// price that TWS may leave unset is read by parse_optional_double, IB's four unset markers included.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "twsapi/src/error.hpp"
#include "twsapi/src/wire.hpp"

namespace varnel::twsapi {

struct Contract {
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date;
    double strike = 0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;

    // A stock: security type "STK", exchange "SMART" and currency "USD" unless given.
    static Contract stock(std::string symbol, std::string exchange = "SMART", std::string currency = "USD");
    bool operator==(const Contract&) const = default;
};

// One row of market depth (message 12, or 13 with a market maker).
struct DepthRow {
    int position = 0;
    int operation = 0;  // 0 insert, 1 update, 2 delete
    int side = 0;       // 1 bid, 0 ask
    double price = 0;
    double size = 0;           // 0 when TWS leaves it unset
    std::string market_maker;  // empty for message 12
    bool has_market_maker = false;
    bool smart_depth = false;
};

// One tick-by-tick print ("Last" or "AllLast").
struct TradeTick {
    int tick_type = 0;       // 1 Last, 2 AllLast
    std::int64_t time = 0;   // seconds since the Unix epoch
    double price = 0;
    std::optional<double> size;  // absent when TWS leaves it unset
    int attr_mask = 0;       // bit 0 past limit, bit 1 unreported
    std::string exchange;
    std::string special_conditions;
};

// One item of a market-data request.
struct MarketTick {
    enum class Kind { Price, Size, String, Generic };
    Kind kind = Kind::Price;
    int tick_type = 0;
    std::optional<double> price;  // Price; absent when TWS sends no value
    std::optional<double> size;   // Price (its size) and Size
    std::string text;             // String (e.g. RT Volume, tick type 48)
    double value = 0;             // Generic
    int attr_mask = 0;
};

struct ContractDetails {
    Contract contract;
    std::string market_name;
    double min_tick = 0;
    std::string order_types;
    std::string valid_exchanges;
    std::int64_t under_con_id = 0;
    std::string long_name;
    std::string contract_month;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
    std::string trading_hours;
    std::string liquid_hours;
    std::vector<std::pair<std::string, std::string>> sec_ids;
    std::string stock_type;
};

// An open order (message 5), as far as this client reads it: up to the order state's status.
struct OpenOrder {
    std::int32_t order_id = 0;
    Contract contract;
    std::string action;  // "BUY", "SELL", "SSHORT", "SLONG"
    double total_quantity = 0;
    std::string order_type;
    std::optional<double> lmt_price;  // absent when TWS leaves it unset
    std::optional<double> aux_price;
    std::string tif;
    std::string account;
    std::int32_t client_id = 0;
    std::int64_t perm_id = 0;
    std::string status;  // the order state's status
};

// An order status (message 3).
struct OrderStatus {
    std::int32_t order_id = 0;
    std::string status;
    std::optional<double> filled;     // absent when TWS leaves it unset
    std::optional<double> remaining;  // likewise
    double avg_fill_price = 0;
    std::int64_t perm_id = 0;
    std::int32_t parent_id = 0;
    double last_fill_price = 0;
    std::int32_t client_id = 0;
    std::string why_held;
};

using OrderItem = std::variant<OpenOrder, OrderStatus>;

// One position row (message 61).
struct PositionRow {
    std::string account;
    Contract contract;
    std::optional<double> position;  // absent when TWS leaves it unset
    std::optional<double> avg_cost;  // likewise
};

// One account-summary row (message 63).
struct AccountSummaryRow {
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
};

// One hit of a matching-symbols answer (message 79).
struct SymbolSample {
    Contract contract;  // con_id, symbol, sec_type, primary_exchange, currency; exchange "SMART"
    std::vector<std::string> derivative_sec_types;
    std::string description;
    std::string issuer_id;
};

// A whole matching-symbols answer: the samples' fields kept as they came, in one buffer, each sample
// built when asked for. So a hostile sample count costs no more memory than the bytes that carry it.
class SymbolSamples {
public:
    std::size_t size() const noexcept { return starts_.size(); }
    bool empty() const noexcept { return starts_.empty(); }
    SymbolSample operator[](std::size_t i) const;  // i < size()

private:
    friend TwsResult<SymbolSamples> decode_symbol_samples(const Frame& f);
    std::string fields_;                 // every sample's fields, a NUL after each
    std::vector<std::uint32_t> starts_;  // where each sample's first field begins
};

// One profit-and-loss update (message 94).
struct PnlUpdate {
    double daily = 0;
    std::optional<double> unrealized;
    std::optional<double> realized;
};

// A TWS message that reports without failing (codes 2100-2199 for a request). Its text, like every
// error text from TWS, is cleaned for a log line (see decode_error).
struct Notice {
    int code = 0;
    std::string message;
};

// Any frame kept whole, for subscribers by message id (id-less replies and what this client does not
// decode): one buffer holding the payload as it came, a NUL after each field. Decoders take it through
// Frame::assign(payload).
struct RawMessage {
    int id = 0;
    std::string payload;
    // Field i (0 is the message id), found by a scan; empty past the last field.
    std::string_view field(std::size_t i) const noexcept;
};

// What a subscription yields: data, a notice, or an error that TWS or the client reported.
template <class T>
using Item = std::variant<T, Notice, TwsError>;

// ---- decoders; each takes a split frame whose id matched ----
TwsResult<DepthRow> decode_market_depth(const Frame& f);     // 12
TwsResult<DepthRow> decode_market_depth_l2(const Frame& f);  // 13
TwsResult<TradeTick> decode_trade_tick(const Frame& f);      // 99 with tick type 1 or 2
TwsResult<MarketTick> decode_market_tick(const Frame& f);    // 1, 2, 45, 46
TwsResult<ContractDetails> decode_contract_details(const Frame& f);  // 10
struct ErrorMessage {
    std::int64_t id = -1;
    int code = 0;
    std::string message;  // unescaped, then as runtime::log_text gives it: one line, at most 600 bytes
};
TwsResult<ErrorMessage> decode_error(const Frame& f);  // 4
TwsResult<OrderStatus> decode_order_status(const Frame& f);      // 3
TwsResult<OpenOrder> decode_open_order(const Frame& f);          // 5
TwsResult<PositionRow> decode_position(const Frame& f);          // 61
TwsResult<AccountSummaryRow> decode_account_summary(const Frame& f);  // 63
TwsResult<SymbolSamples> decode_symbol_samples(const Frame& f);  // 79
TwsResult<PnlUpdate> decode_pnl(const Frame& f);                 // 94

// The fields after the request id of a contract, in the order requests carry them.
std::vector<FieldValue> contract_values(const Contract& c);

}  // namespace varnel::twsapi
