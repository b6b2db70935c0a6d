#pragma once
// One broker message as the trading state consumes it. Broker clients build these on their reader
// or worker threads and move them over the broker event channel to the pump.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/model/order.hpp"
#include "core/src/model/records.hpp"

namespace varnel::core {

// One market participant at a ladder level (DXtrade "marketMakerTOs" entry).
struct LadderExchangeWire {
    std::string exchangeCode;
    std::int64_t size = 0;
    bool operator==(const LadderExchangeWire&) const = default;
};

// One price level of a DXtrade depth ladder side, in the platform's order.
struct LadderLevelWire {
    double price = 0.0;
    std::int64_t size = 0;
    std::vector<LadderExchangeWire> marketMakerTOs;
    bool operator==(const LadderLevelWire&) const = default;
};

// Account id -> (instrument type -> route name).
using DefaultRoutesMap = TextMap<TextMap<std::string>>;
// Setting name -> value.
using UserSettingsMap = TextMap<std::string>;

class BrokerEvent {
public:
    struct Accounts {
        std::vector<Account> available;
        std::optional<Account> current;
    };
    struct AccountSwitched {
        std::string account_id;  // may be empty
    };
    struct AccountMetrics {
        ::varnel::core::AccountMetrics metrics;
        std::string account_id;  // empty: no account
    };
    struct Orders {
        std::string account_id;  // empty: no account
        std::vector<Order> orders;  // the account's complete list
    };
    struct Positions {
        std::string account_id;  // empty: no account
        std::vector<Position> positions;  // the account's complete list
    };
    struct Instruments {
        std::vector<Instrument> instruments;
    };
    struct PriceUpdate {
        PriceQuote quote;
    };
    struct ShortLocateDestinations {
        std::vector<std::string> destinations;
    };
    struct ShortLocateUpdate {
        ShortLocateRequest request;
    };
    struct OrderRejection {
        std::string code;    // the rejected order's code or id; may be empty
        std::string symbol;  // may be empty
        std::string reason;
    };
    struct Depth {
        std::string symbol;
        std::vector<LadderLevelWire> bids;
        std::vector<LadderLevelWire> asks;
    };
    struct TimeAndSale {
        std::string symbol;
        std::string exchange;  // empty when the print names none
        std::int64_t time = 0;  // epoch milliseconds
        double price = 0.0;
        double size = 0.0;
    };
    struct DefaultRoutes {
        DefaultRoutesMap routes;
    };
    struct UserSettings {
        UserSettingsMap settings;
    };
    struct Heartbeat {};

    // Alternatives in the declared order of the variants.
    using Variant = std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instruments,
                                 PriceUpdate, ShortLocateDestinations, ShortLocateUpdate, OrderRejection, Depth,
                                 TimeAndSale, DefaultRoutes, UserSettings, Heartbeat>;

    BrokerEvent() : v(Heartbeat{}) {}
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, BrokerEvent> && std::is_constructible_v<Variant, T &&>)
    BrokerEvent(T&& payload) : v(std::forward<T>(payload)) {}

    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(v); }
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&v); }
    template <class T>
    T* get_if() noexcept { return std::get_if<T>(&v); }

    // "Accounts", "AccountSwitched", ... "Heartbeat".
    std::string_view name() const noexcept;

    Variant v;
};

}  // namespace varnel::core
