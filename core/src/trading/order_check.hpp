#pragma once
// The broker-neutral check of an order before anything is sent. Every broker and every order command runs it
// first, so bad input is refused in one place with one set of texts, never guessed into an order.
// Pure and thread-safe; called from the blocking pool and from command tasks.
#include <optional>
#include <string_view>

#include "core/src/error.hpp"

namespace varnel::core {

// The largest quantity of one order, in shares. Refused above, never clamped.
inline constexpr double kMaxOrderQuantity = 10'000'000.0;

struct OrderCheck {
    std::string_view side;           // exactly "BUY" or "SELL"
    std::string_view order_type;     // "MARKET", "LIMIT", "STOP_MARKET" or "STOP_LIMIT"
    double quantity = 0;             // finite, above 0, at most kMaxOrderQuantity; fractions allowed
    std::optional<double> price;     // required, finite and above 0 for LIMIT and STOP_LIMIT
    std::optional<double> stop_price;  // required, finite and above 0 for STOP_MARKET and STOP_LIMIT
    std::string_view time_in_force;  // "DAY", "GTC", "IOC" or "GTX"
    // Checked only when given: the account the order goes to must be named.
    std::optional<std::string_view> account_id;
};

bool order_type_uses_limit(std::string_view order_type) noexcept;
bool order_type_uses_stop(std::string_view order_type) noexcept;

// Ok, or a configuration-kind CoreError naming the first bad field.
CoreResult<void> check_order(const OrderCheck& order);

}  // namespace varnel::core
