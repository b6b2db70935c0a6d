/*
 * Converts TWS/Gateway records into the broker-neutral records: account ids, open orders with
 * their optional status, position rows, summary and multiplier numbers, symbol search samples and
 * contract details. Each function is a stateless mapping from its arguments alone.
 * ibkr_sec_type_name is shared by the symbol suggestion and instrument conversions, and
 * ibkr_summary_number also parses a contract's multiplier text. For an order, a status record,
 * when given, takes precedence over the open order's own status word.
 */
#include "core/src/ibkr/convert.hpp"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/src/trading/symbol_text.hpp"

namespace varnel::core {

// The id fills both id and accountCode; "DU123" gives paperMoney true, "U1" false, and a
// one-character id fails the size test before substr is reached.
Account ibkr_account_record(std::string_view id) {
    Account a;
    a.id = std::string(id);
    a.accountCode = std::string(id);
    a.paperMoney = id.size() >= 2 && id.substr(0, 2) == "DU";
    a.currency = "USD";
    return a;
}

// Unlisted words fall back to upper_case of the word, so a word outside these lists passes through
// upper-cased rather than being rejected.
std::string ibkr_status_to_order_status(std::string_view s) {
    if (s == "ApiPending" || s == "PendingSubmit" || s == "PreSubmitted") return "PENDING";
    if (s == "Submitted") return "WORKING";
    if (s == "Filled") return "FILLED";
    if (s == "Cancelled" || s == "ApiCancelled") return "CANCELLED";
    if (s == "Inactive") return "REJECTED";
    return upper_case(s);
}

namespace {
// Unlisted TWS types pass through unchanged, e.g. "TRAIL" stays "TRAIL".
std::string order_type(std::string_view t) {
    if (t == "MKT") return "MARKET";
    if (t == "LMT") return "LIMIT";
    if (t == "STP") return "STOP";
    if (t == "STP LMT") return "STOP_LIMIT";
    return std::string(t);
}
// Any other value, including an empty one, becomes "DAY".
std::string tif(std::string_view t) {
    if (t == "GTC" || t == "IOC" || t == "GTD") return std::string(t);
    return "DAY";
}
}  // namespace

// Any action other than "BUY" becomes SELL. With st, status and fill quantities come from it and
// averagePrice is set only for a positive fill price; without st, the open order's own status word
// is used and the fill fields keep their defaults.
Order ibkr_order_to_order(const twsapi::OpenOrder& o, const twsapi::OrderStatus* st) {
    Order out;
    out.account = o.account;
    out.orderId = std::to_string(o.order_id);
    out.orderChainId = out.orderId;
    out.instrument = o.contract.symbol;
    out.side = o.action == "BUY" ? "BUY" : "SELL";
    out.type = order_type(o.order_type);
    out.tif = tif(o.tif);
    out.timeInForce = out.tif;
    out.quantity = o.total_quantity;
    out.limitPrice = o.lmt_price;
    if (st) {
        out.status = ibkr_status_to_order_status(st->status);
        out.filledQuantity = st->filled;
        out.remainingQuantity = st->remaining;
        if (st->avg_fill_price > 0) out.averagePrice = st->avg_fill_price;
    } else {
        out.status = ibkr_status_to_order_status(o.status);
    }
    return out;
}

// Account "U1" with con_id 42 gives uid "U1-42". Unset quantity or cost become 0 here, although
// ibkr_fetch_positions skips such rows first.
Position ibkr_position(const twsapi::PositionRow& row) {
    Position p;
    const std::string con_id = std::to_string(row.contract.con_id);
    p.uid = fmt::format("{}-{}", row.account, con_id);
    p.accountId = row.account;
    p.positionKey = PositionKey{con_id, row.contract.symbol};
    const double quantity = row.position.value_or(0.0), avg_cost = row.avg_cost.value_or(0.0);
    p.quantity = quantity;
    // Cost uses the absolute quantity: a short of -10 at 5.0 gives cost 50 and costBasis 5.
    p.cost = std::fabs(quantity) * avg_cost;
    p.costBasis = avg_cost;
    p.symbol = row.contract.symbol;
    return p;
}

std::optional<double> ibkr_summary_number(std::string_view text) {
    // Never through the C library: the program runs in the user's locale, where "100000.25" may not
    // be a number at all.
    auto v = twsapi::parse_plain_double(text);
    // The protocol's "no value" is not a figure.
    if (v && std::isfinite(*v) && std::fabs(*v) >= twsapi::kUnsetDouble) return std::nullopt;
    return v;
}

// Unknown codes pass through unchanged.
std::string ibkr_sec_type_name(std::string_view t) {
    if (t == "STK") return "Stock";
    if (t == "OPT") return "Option";
    if (t == "FUT") return "Future";
    if (t == "IND") return "Index";
    if (t == "CASH") return "Forex";
    if (t == "BOND") return "Bond";
    if (t == "WAR") return "Warrant";
    if (t == "FUND") return "MutualFund";
    if (t == "CRYPTO") return "Crypto";
    return std::string(t);
}

// Description and exchange are set only when non-empty, otherwise keeping their defaults.
SymbolSuggest ibkr_symbol_suggestion(const twsapi::SymbolSample& s) {
    SymbolSuggest out;
    out.id = std::to_string(s.contract.con_id);
    out.name = s.contract.symbol;
    if (!s.description.empty()) out.description = s.description;
    out.type = ibkr_sec_type_name(s.contract.sec_type);
    if (!s.contract.primary_exchange.empty()) out.exchange = s.contract.primary_exchange;
    return out;
}

Instrument ibkr_instrument(const twsapi::ContractDetails& d) {
    Instrument i;
    i.id = std::to_string(d.contract.con_id);
    i.symbol = d.contract.symbol;
    i.description = d.long_name;  // the answer carries no contract description
    i.type = ibkr_sec_type_name(d.contract.sec_type);
    i.currency = d.contract.currency;
    // A zero or negative tick leaves priceIncrement unset.
    if (d.min_tick > 0) i.priceIncrement = d.min_tick;
    // Unparseable or unset multiplier text leaves multiplier unset.
    if (!d.contract.multiplier.empty())
        if (auto m = ibkr_summary_number(d.contract.multiplier)) i.multiplier = *m;
    // Splits on ';', drops empty segments and rejoins with "; ": "A;;B;" gives "A; B".
    std::vector<std::string_view> hours;
    std::string_view all = d.trading_hours;
    while (!all.empty()) {
        auto semi = all.find(';');
        auto one = all.substr(0, semi);
        if (!one.empty()) hours.push_back(one);
        if (semi == std::string_view::npos) break;
        all.remove_prefix(semi + 1);
    }
    if (!hours.empty()) i.tradingHours = fmt::format("{}", fmt::join(hours, "; "));
    return i;
}

}  // namespace varnel::core
