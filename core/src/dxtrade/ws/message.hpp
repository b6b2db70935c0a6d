#pragma once
// Typed push messages: one DxWsMessage per push envelope, by its type text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/dxtrade/ws/wire.hpp"
#include "core/src/json/value.hpp"
#include "core/src/model/broker_event.hpp"
#include "core/src/model/order.hpp"
#include "core/src/model/records.hpp"

namespace varnel::core::dxtrade::ws {

// One rejected order reported by a MESSAGE push. reason is never empty.
struct OrderRejection {
    std::string code;
    std::string symbol;
    std::string reason;
    bool operator==(const OrderRejection&) const = default;
};

class DxWsMessage {
public:
    struct Accounts {  // "ACCOUNTS"
        std::vector<DxTradeAccount> available;
        std::optional<DxTradeAccount> current;
    };
    struct AccountSwitched {  // "ACCOUNT_SWITCHED"
        std::string account_id;  // empty when the body named none as text
    };
    struct AccountMetrics {  // "ACCOUNT_METRICS"
        ::varnel::core::AccountMetrics metrics;
        std::string account_id;
    };
    struct Orders {  // "ORDERS"
        std::string account_id;
        std::vector<Order> orders;
    };
    struct Positions {  // "POSITIONS"
        std::string account_id;
        std::vector<Position> positions;
    };
    struct Instruments {  // "INSTRUMENTS"
        std::vector<Instrument> instruments;
    };
    struct Quote {  // "QUOTE"
        std::vector<PriceQuote> quotes;
    };
    struct Trade {  // "TRADE"
        std::vector<PriceQuote> quotes;
    };
    struct Summary {  // "SUMMARY": always empty, a summary carries nothing the state keeps
        std::vector<PriceQuote> quotes;
    };
    struct ShortLocateDestinations {  // "SHORT_LOCATE_DESTINATIONS"
        std::vector<std::string> destinations;
    };
    struct ShortLocateUpdate {  // "SHORT_LOCATE_UPDATE", "_QUOTE", "_STATUS", "_REQUEST"
        ShortLocateRequest request;
    };
    struct ShortLocateOrders {  // "SHORT_LOCATE_ORDER"
        std::vector<ShortLocateRequest> requests;
    };
    struct DefaultRoutes {  // "ZELT_DEFAULT_BROKERAGE_ROUTING"
        DefaultRoutesMap routes;
    };
    struct UserSettings {  // "USER_SETTINGS"
        UserSettingsMap settings;
    };
    struct Ladder {  // "LADDER": books of every model, as read
        std::vector<LadderBookWire> books;
    };
    struct TimeAndSale {  // "TIME_AND_SALE"
        std::vector<TimeAndSaleSymbolWire> groups;
    };
    struct OrderRejections {  // "MESSAGE": never empty
        std::vector<OrderRejection> rejections;
    };
    // Unknown type texts and bodies that did not decode: the envelope's type and body as received.
    struct Unhandled {
        std::string type;
        json::Value body;
    };

    using Variant = std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instruments, Quote,
                                 Trade, Summary, ShortLocateDestinations, ShortLocateUpdate, ShortLocateOrders,
                                 DefaultRoutes, UserSettings, Ladder, TimeAndSale, OrderRejections, Unhandled>;

    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, DxWsMessage> && std::is_constructible_v<Variant, T &&>)
    DxWsMessage(T&& payload) : v(std::forward<T>(payload)) {}

    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(v); }
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&v); }
    template <class T>
    T* get_if() noexcept { return std::get_if<T>(&v); }

    Variant v;
};

// Decodes one envelope by its type text. Never fails: a body that does not suit its type becomes
// Unhandled (with a debug line); an unknown type becomes Unhandled silently.
DxWsMessage parse_ws_message(WsEnvelope envelope);

// ---- pieces of the decoders, exposed for the tests ----------------------------------------------

// None when the element has no symbol.
std::optional<PriceQuote> price_quote_from_quote_wire(QuoteWire&& w);
std::optional<PriceQuote> price_quote_from_trade_wire(TradeWire&& w);

// Order states of SHORT_LOCATE_ORDER elements; unknown states are PENDING.
ShortLocateStatus order_state_to_status(std::string_view state) noexcept;
// Status words of the four generic short-locate types; absent and unknown words are PENDING.
ShortLocateStatus status_word_to_status(std::optional<std::string_view> word) noexcept;
// UTC "%Y-%m-%dT%H:%M:%SZ" of epoch milliseconds, milliseconds dropped; empty for a negative
// sub-second part or a time beyond the calendar.
std::string locate_time_text(std::int64_t ms);
ShortLocateRequest short_locate_from_order_wire(ShortLocateOrderWire&& w);
std::optional<ShortLocateRequest> short_locate_from_update_body(ShortLocateUpdateBody&& b);

// Debug form of the routes map ({"acc": {"STOCK": "ROUTE"}}), entries in the map's order.
std::string default_routes_debug_text(const DefaultRoutesMap& routes);

namespace detail {
DxWsMessage decode_quote(WsEnvelope& env);
DxWsMessage decode_trade(WsEnvelope& env);
DxWsMessage decode_summary(WsEnvelope& env);
DxWsMessage decode_ladder(WsEnvelope& env);
DxWsMessage decode_time_and_sale(WsEnvelope& env);
DxWsMessage decode_locate_destinations(WsEnvelope& env);
DxWsMessage decode_locate_orders(WsEnvelope& env);
DxWsMessage decode_locate_update(WsEnvelope& env);
DxWsMessage unhandled(WsEnvelope& env);

// The message of one frame part read through the fast parser, for the busy kinds (ORDERS and the
// market data); none for any other type, for any text or body the strict path would refuse, and
// while the debug log is on. A part without one goes the strict way, which names every error and
// writes every debug line, so the result never depends on which way a part went.
std::optional<DxWsMessage> fast_ws_message(std::string_view part);
// QUOTE, TRADE, SUMMARY, LADDER and TIME_AND_SALE bodies; none for other types or a failed read.
std::optional<DxWsMessage> decode_market_view(std::string_view type, const json::SjValue& body);
}  // namespace detail

}  // namespace varnel::core::dxtrade::ws
