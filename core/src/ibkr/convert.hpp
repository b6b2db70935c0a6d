#pragma once
// TWS/Gateway records to the broker-neutral trading records. Pure and thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/broker.hpp"
#include "core/src/model/order.hpp"
#include "core/src/model/records.hpp"
#include "twsapi/src/messages.hpp"

namespace varnel::core {

// id and accountCode the id; paperMoney true exactly when it begins with "DU"; currency "USD".
Account ibkr_account_record(std::string_view account_id);
// TWS status word → the Order status words; others upper-cased in full.
std::string ibkr_status_to_order_status(std::string_view status);
// One open order, with the status record of the same order when the caller holds one.
Order ibkr_order_to_order(const twsapi::OpenOrder& order, const twsapi::OrderStatus* status);
// A position row of the wanted account with its quantity and average cost (the caller filters).
Position ibkr_position(const twsapi::PositionRow& row);
// A value as a standard text-to-double conversion reads it, in any locale: the whole text, one optional
// sign, the inf/nan words; no blanks, grouping or hex.
std::optional<double> ibkr_summary_number(std::string_view text);
// One search hit; `exchange` is the primary exchange, absent when empty.
SymbolSuggest ibkr_symbol_suggestion(const twsapi::SymbolSample& s);
// The security type's name ("STK" → "Stock").
std::string ibkr_sec_type_name(std::string_view sec_type);
Instrument ibkr_instrument(const twsapi::ContractDetails& d);

}  // namespace varnel::core
