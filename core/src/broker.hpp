#pragma once
// The one interface through which the core sends requests to a broker session. What the broker
// reports afterwards (orders, positions, quotes, ...) arrives as BrokerEvents on the streaming
// channel, never as the result of an operation here.
//
// The object is held through std::shared_ptr<const Broker> and used from several blocking-pool
// threads at once: every operation is const and each implementation guards its own mutable state.
// Every operation but name() and disconnect() may block for a network round trip.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"

namespace varnel::core {

struct Order;
struct Position;
struct Instrument;

// One hit of a symbol search; every field is optional.
struct SymbolSuggest {
    std::optional<std::string> id;           // the broker's id of the instrument
    std::optional<std::string> name;         // the instrument's symbol
    std::optional<std::string> description;  // its descriptive name
    std::optional<std::string> type;         // the instrument type
    std::optional<std::string> exchange;
    std::optional<double> tickSize;          // the price increment

    bool operator==(const SymbolSuggest&) const = default;
};

class Broker {
public:
    using TextList = std::span<const std::string_view>;

    virtual ~Broker() = default;

    // side "BUY"/"SELL"; order type "MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT";
    // time in force "DAY", "GTC", "IOC" or "GTX"; position effect "CLOSING" or absent (opening).
    // Success means the broker took the request; the answer is its reply text.
    virtual CoreResult<std::string> place_order(std::string_view symbol, std::string_view side,
                                                std::string_view order_type, double quantity,
                                                std::optional<double> price, std::optional<double> stop_price,
                                                std::string_view time_in_force,
                                                std::optional<std::string_view> position_effect,
                                                std::optional<std::string_view> instrument_id) const = 0;
    virtual CoreResult<std::string> cancel_order(std::string_view account_id,
                                                 std::string_view order_chain_id) const = 0;
    virtual CoreResult<std::string> close_position(std::string_view position_code,
                                                   std::string_view symbol) const = 0;
    virtual CoreResult<std::vector<SymbolSuggest>> search_symbols(std::string_view query) const = 0;
    virtual CoreResult<Instrument> instrument_info(std::string_view symbol) const = 0;
    virtual CoreResult<void> switch_account(std::string_view account_id) const = 0;
    virtual CoreResult<void> subscribe_quotes(TextList symbols) const = 0;
    virtual CoreResult<void> subscribe_depth(TextList add, TextList remove) const = 0;
    virtual CoreResult<void> subscribe_time_and_sales(TextList add, TextList remove) const = 0;
    virtual CoreResult<std::vector<Position>> get_positions() const = 0;
    virtual CoreResult<std::vector<Order>> get_orders() const = 0;
    // "dxtrade" or "ibkr"; never fails, never blocks.
    virtual std::string_view name() const noexcept = 0;
    // True when positions and orders reach the state only through the stream, so the empty lists of
    // get_positions/get_orders say nothing and a refresh must not apply them. Never blocks.
    virtual bool positions_and_orders_from_stream() const noexcept { return false; }
    // Milliseconds since the Unix epoch; the orders of the period arrive through the stream.
    virtual CoreResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const = 0;
    virtual CoreResult<void> short_locate_issue(std::string_view symbol, std::int64_t quantity,
                                                std::string_view destination) const = 0;
    virtual CoreResult<void> short_locate_accept(std::string_view locate_id) const = 0;
    virtual CoreResult<void> short_locate_decline(std::string_view locate_id) const = 0;
    // Releases what the implementation holds itself; never fails and never waits for the broker.
    // Calls still running on other threads keep a valid object.
    virtual void disconnect() const noexcept = 0;
};

using BrokerPtr = std::shared_ptr<const Broker>;

}  // namespace varnel::core
