#pragma once
// The DXtrade platform's JSON as fixed records: push envelopes, push bodies and the symbol-search
// reply.
//
// Readers are strict about kinds and lenient about absence: unknown keys are ignored, most fields
// may be missing, and every record may also come as a JSON array of its fields in declared order.
// A record that breaks a rule is rejected whole with the JSON reader's one-line error text.
// Push bodies are read from the value parsed with their envelope (`read(v, ReadMode::Value)`, a
// repeated key counts with its last value); the envelope and the search reply from text.
//
// The market-data readers are templates over the value kind: json::Value, or json::SjValue (a view
// into a fast parser's document) for the hot push kinds; both are instantiated in wire.cpp.
//
// Ladder levels and participants are the trading model's own records (LadderLevelWire,
// LadderExchangeWire), so depth events carry them without a copy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/reader.hpp"
#include "core/src/json/value.hpp"
#include "core/src/model/broker_event.hpp"
#include "core/src/model/records.hpp"

namespace varnel::core::json {
class SjValue;
}

namespace varnel::core::dxtrade::ws {

using json::JsonError;
using json::Status;
using json::JsonResult;
using json::ReadMode;

// ---- envelope and account-side bodies ----------------------------------------------------------

// One push envelope. accountId and body are null when absent.
struct WsEnvelope {
    std::string type;
    json::Value accountId;
    json::Value body;

    // From the text of one frame part: a repeated key, a "type" that is no string, or anything but
    // white space after the value fails; the error text ends with its line and column.
    static JsonResult<WsEnvelope> from_json_text(std::string_view text);
    // Reads from a parsed value and takes the account id and body out of it.
    static JsonResult<WsEnvelope> take(json::Value&& v, ReadMode mode);
};

// The same envelope from a view into the fast parser's document (text mode, no positions): the
// type, and views of the account id and body, none when absent.
Status read_envelope_view(const json::SjValue& v, std::string& type, std::optional<json::SjValue>& account,
                          std::optional<json::SjValue>& body);

struct DxTradeAccount {
    json::Value id;  // a number or a text as the platform sent it; null is kept
    std::optional<std::string> accountCode;
    std::optional<bool> paperMoney;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;

    static JsonResult<DxTradeAccount> read(const json::Value& v, ReadMode mode);
    static JsonResult<DxTradeAccount> from_json_value(const json::Value& v) { return read(v, ReadMode::Value); }
    bool operator==(const DxTradeAccount&) const = default;
};

struct AccountsBody {
    std::optional<DxTradeAccount> currentAccount;
    std::vector<DxTradeAccount> availableAccounts;

    static JsonResult<AccountsBody> read(const json::Value& v, ReadMode mode);
    static JsonResult<AccountsBody> from_json_value(const json::Value& v) { return read(v, ReadMode::Value); }
};

struct AccountMetricsBody {
    std::optional<AccountMetrics> allMetrics;

    static JsonResult<AccountMetricsBody> read(const json::Value& v, ReadMode mode);
    static JsonResult<AccountMetricsBody> from_json_value(const json::Value& v) {
        return read(v, ReadMode::Value);
    }
};

struct DefaultRoutesBody {
    DefaultRoutesMap defaultRoutes;  // account id -> instrument type -> route name

    static JsonResult<DefaultRoutesBody> read(const json::Value& v, ReadMode mode);
    static JsonResult<DefaultRoutesBody> from_json_value(const json::Value& v) { return read(v, ReadMode::Value); }
};

struct UserSettingsBody {
    UserSettingsMap settings;

    static JsonResult<UserSettingsBody> read(const json::Value& v, ReadMode mode);
    static JsonResult<UserSettingsBody> from_json_value(const json::Value& v) { return read(v, ReadMode::Value); }
};

// ---- symbol-search reply -------------------------------------------------------------------------

struct DxTradeSuggest {
    std::optional<json::Value> id;  // null gives none
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> type;
    std::optional<std::string> exchange;
    std::optional<double> tickSize;

    static JsonResult<DxTradeSuggest> read(const json::Value& v, ReadMode mode);
};

struct MultiAssetRoot {
    std::vector<DxTradeSuggest> suggests;

    static JsonResult<MultiAssetRoot> read(const json::Value& v, ReadMode mode);
};

struct MultiAssetSuggestResponse {
    MultiAssetRoot root;  // a root without hits when absent

    static JsonResult<MultiAssetSuggestResponse> read(const json::Value& v, ReadMode mode);
    // The reply text of the symbol search; errors end with their line and column.
    static JsonResult<MultiAssetSuggestResponse> from_json_text(std::string_view text);
};

// ---- market data ---------------------------------------------------------------------------------

// The one number kind that may come as text (the daily prices of a summary): null, a missing key,
// "NaN" and "nan" give none; a number its value; any other string is read as a decimal float
// (sign, digits, fraction, exponent, or inf/infinity/nan in any case) or fails with
// "cannot parse float from empty string" / "invalid float literal"; other kinds fail with the
// expectation `a float or the string "NaN"`.
template <class V>
JsonResult<std::optional<double>> read_nan_tolerant_number(const V* v);

struct QuoteWire {
    std::optional<std::string> symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> markPrice;
    std::optional<std::int64_t> date;

    template <class V>
    static JsonResult<QuoteWire> read(const V& v, ReadMode mode);
};

struct TradeWire {
    std::optional<std::string> symbol;
    std::optional<double> last;
    std::optional<std::int64_t> volume;
    std::optional<std::int64_t> quantity;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> lastDirection;

    template <class V>
    static JsonResult<TradeWire> read(const V& v, ReadMode mode);
};

struct SummaryWire {
    std::optional<std::string> symbol;
    std::optional<double> dayHigh;
    std::optional<double> dayLow;
    std::optional<double> dayOpen;
    std::optional<double> dayClosePrice;
    std::optional<double> prevDayClose;
    std::optional<std::int64_t> openInterest;
    std::optional<std::int64_t> quantity;

    template <class V>
    static JsonResult<SummaryWire> read(const V& v, ReadMode mode);
};

struct LadderSymbolWire {
    std::string symbol;
    std::string modelFilter;  // "ORDER" or "COMPOSITE_REGIONAL"

    template <class V>
    static JsonResult<LadderSymbolWire> read(const V& v, ReadMode mode);
    bool operator==(const LadderSymbolWire&) const = default;
};

template <class V>
JsonResult<LadderExchangeWire> read_ladder_exchange(const V& v, ReadMode mode);
template <class V>
JsonResult<LadderLevelWire> read_ladder_level(const V& v, ReadMode mode);

struct LadderBookWire {
    LadderSymbolWire orderBookSymbol;
    std::vector<LadderLevelWire> bids;
    std::vector<LadderLevelWire> asks;

    template <class V>
    static JsonResult<LadderBookWire> read(const V& v, ReadMode mode);
    bool operator==(const LadderBookWire&) const = default;
};

struct TimeAndSaleEntryWire {
    std::int64_t time = 0;  // epoch milliseconds
    std::optional<std::string> exchangeCode;
    double price = 0.0;
    double size = 0.0;
    std::optional<std::string> type;

    template <class V>
    static JsonResult<TimeAndSaleEntryWire> read(const V& v, ReadMode mode);
    bool operator==(const TimeAndSaleEntryWire&) const = default;
};

struct TimeAndSaleSymbolWire {
    std::string symbol;
    std::vector<TimeAndSaleEntryWire> list;

    template <class V>
    static JsonResult<TimeAndSaleSymbolWire> read(const V& v, ReadMode mode);
    bool operator==(const TimeAndSaleSymbolWire&) const = default;
};

// ---- short locates -------------------------------------------------------------------------------

struct ShortLocateDestinationsBody {
    std::vector<std::string> destinationCodes;

    static JsonResult<ShortLocateDestinationsBody> read(const json::Value& v, ReadMode mode);
};

// Defaulted fields take their default only when the key is missing; an explicit null fails.
struct ShortLocateOrderWire {
    std::int64_t orderId = 0;
    std::string accountId;
    std::string accountCode;
    std::int64_t createdTime = 0;
    std::string state;
    std::string symbol;
    std::int64_t requestedQuantity = 0;
    std::int64_t offerQuantity = 0;
    std::int64_t filledQuantity = 0;
    double offerPrice = 0.0;
    double fillPrice = 0.0;
    double totalPrice = 0.0;
    std::string provider;
    std::int64_t expiresIn = 0;
    std::optional<std::string> rejectReason;

    static JsonResult<ShortLocateOrderWire> read(const json::Value& v, ReadMode mode);
};

struct ShortLocateUpdateBody {
    std::optional<std::string> id;
    std::optional<std::string> requestId;
    std::optional<std::string> symbol;
    std::optional<std::int64_t> requestedQuantity;
    std::optional<std::int64_t> quantity;
    std::optional<std::string> destination;
    std::optional<std::string> status;
    std::optional<std::int64_t> availableQuantity;
    std::optional<double> rate;
    std::optional<double> ratePerShare;
    std::optional<double> totalCost;
    std::optional<std::string> expiresAt;
    std::optional<std::int64_t> expirationTime;
    std::optional<std::int64_t> createdTime;
    std::optional<std::string> message;

    static JsonResult<ShortLocateUpdateBody> read(const json::Value& v, ReadMode mode);
};

// A list body: a JSON array whose every element reads as R from a value (expectation
// "a sequence"); the first element that fails fails the list.
template <class R, class V>
JsonResult<std::vector<R>> read_list_body(const V& body) {
    return json::read_list_of(body, [](const V& e) { return R::read(e, ReadMode::Value); });
}

}  // namespace varnel::core::dxtrade::ws
