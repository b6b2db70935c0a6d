#pragma once
// The IBKR broker's reads: open orders, positions and the account summary. Each blocks its caller
// for at most `limit` and never fails it: what could not be read is reported through `ok` (false
// when the request could not be made or its reply broke off) and, where the broker's progress lines
// say so, one "[ibkr]" line.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/model/order.hpp"
#include "core/src/model/records.hpp"
#include "twsapi/src/client.hpp"

namespace varnel::core {

// The "[ibkr]" progress, failure and exit lines: one whole line each on standard error. Tests
// install a sink; nullptr restores standard error.
void ibkr_line(std::string_view text);
void set_ibkr_line_sink(std::function<void(std::string_view)> sink);

inline constexpr std::chrono::milliseconds kIbkrRequestLimit{15'000};

template <class T>
struct IbkrRead {
    T value{};
    bool ok = true;  // false: the request failed or its reply broke off
};

// Every open order in arrival order, each paired with the last status seen before it.
IbkrRead<std::vector<Order>> ibkr_fetch_open_orders(twsapi::Client& client,
                                                   std::chrono::milliseconds limit = kIbkrRequestLimit);
// The account's non-zero positions in arrival order.
IbkrRead<std::vector<Position>> ibkr_fetch_positions(twsapi::Client& client, std::string_view account,
                                                     std::chrono::milliseconds limit = kIbkrRequestLimit);
// The account's figures, or nothing when no numeric row of it arrived.
IbkrRead<std::optional<AccountMetrics>> ibkr_account_summary(twsapi::Client& client, std::string_view account,
                                                             std::chrono::milliseconds limit = kIbkrRequestLimit);
// The 30 tags the summary asks for, joined with ",".
extern const std::string_view kIbkrSummaryTags;

// Pairs open orders with the last status seen before them, in arrival order, as they are read.
class IbkrOrderPairing {
public:
    void add(twsapi::OrderItem&& item);
    std::vector<Order> take() { return std::move(orders_); }

private:
    std::unordered_map<std::int32_t, twsapi::OrderStatus> statuses_;
    std::vector<Order> orders_;
};

}  // namespace varnel::core
