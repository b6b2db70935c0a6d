/*
 * Validates a broker-neutral order field by field and returns a configuration error for the first
 * field that fails. The order is side, type, time in force, quantity, limit price, stop price,
 * then account. Names are matched exactly and case-sensitively against fixed lists. Any value
 * echoed in a message is first shortened and made printable.
 */
#include "core/src/trading/order_check.hpp"

#include <array>
#include <cmath>
#include <string>

#include "core/src/json/writer.hpp"

namespace varnel::core {

namespace {

constexpr std::array<std::string_view, 4> kOrderTypes{"MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT"};
constexpr std::array<std::string_view, 4> kTimesInForce{"DAY", "GTC", "IOC", "GTX"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view v) {
    for (auto s : list)
        if (s == v) return true;
    return false;
}

// Echoed input is cut and kept printable, so a hostile value cannot flood or forge a log line.
std::string shown(std::string_view s) {
    std::string out;
    // At most 64 bytes are copied, with control bytes turned into '?'; a 100-byte value shows as
    // its first 64 bytes followed by "...".
    for (char c : s.substr(0, 64)) {
        auto u = static_cast<unsigned char>(c);
        out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
    }
    if (s.size() > 64) out += "...";
    return out;
}

// NaN and infinities fail isfinite and zero or negatives fail the second test, so only values
// strictly above zero pass.
bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

bool order_type_uses_limit(std::string_view t) noexcept { return t == "LIMIT" || t == "STOP_LIMIT"; }
bool order_type_uses_stop(std::string_view t) noexcept { return t == "STOP_MARKET" || t == "STOP_LIMIT"; }

CoreResult<void> check_order(const OrderCheck& o) {
    if (o.side != "BUY" && o.side != "SELL")
        return Err{CoreError::config("Order side must be \"BUY\" or \"SELL\" (got \"" + shown(o.side) + "\")")};
    if (!listed(kOrderTypes, o.order_type))
        return Err{CoreError::config("Unknown order type \"" + shown(o.order_type) +
                                     "\" (expected MARKET, LIMIT, STOP_MARKET or STOP_LIMIT)")};
    if (!listed(kTimesInForce, o.time_in_force))
        return Err{CoreError::config("Unknown time in force \"" + shown(o.time_in_force) +
                                     "\" (expected DAY, GTC, IOC or GTX)")};
    // Finiteness is checked before the maximum, so NaN, which compares false with everything,
    // cannot slip past the upper bound.
    if (!positive_finite(o.quantity))
        return Err{CoreError::config("Order quantity must be a finite number above zero (got " +
                                     json::format_f64(o.quantity) + ")")};
    if (o.quantity > kMaxOrderQuantity)
        return Err{CoreError::config("Order quantity " + json::format_f64(o.quantity) + " is above the maximum of " +
                                     json::format_f64(kMaxOrderQuantity))};
    // A missing price and a present but invalid one give the same message; for MARKET and
    // STOP_MARKET any price given is not looked at.
    if (order_type_uses_limit(o.order_type) && !(o.price && positive_finite(*o.price)))
        return Err{CoreError::config("A finite limit price above zero is required for " + std::string(o.order_type) +
                                     " orders")};
    if (order_type_uses_stop(o.order_type) && !(o.stop_price && positive_finite(*o.stop_price)))
        return Err{CoreError::config("A finite stop price above zero is required for " + std::string(o.order_type) +
                                     " orders")};
    // An absent account passes; only one that is given but empty is refused.
    if (o.account_id && o.account_id->empty()) return Err{CoreError::config("No account selected for the order")};
    return {};
}

}  // namespace varnel::core
