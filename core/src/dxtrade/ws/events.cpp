/*
 * Turns decoded push messages into broker events, appended to a list the caller owns.
 * append_ws_message_events dispatches on the message's variant alternative through a compile-time
 * chain of branches. Most alternatives give exactly one event. Quote, Trade, Summary,
 * ShortLocateOrders and OrderRejections give one event per element, Ladder and TimeAndSale go
 * through their helpers, and Unhandled gives none. Fields are moved out of the message as they are
 * used, so the message is spent once it has been appended.
 */
#include "core/src/dxtrade/ws/events.hpp"

#include <type_traits>
#include <utility>

#include "core/src/dxtrade/ws/push_text.hpp"
#include "core/src/dxtrade/ws/ws_log.hpp"

namespace varnel::core::dxtrade::ws {

// The id is turned into text with json_value_text. The other fields carry over by name, strings
// and lists by move.
Account account_from_dxtrade(DxTradeAccount a) {
    Account out;
    out.id = json::json_value_text(a.id);
    out.accountCode = std::move(a.accountCode);
    out.paperMoney = a.paperMoney;
    out.cashType = std::move(a.cashType);
    out.tradeAssetTypes = std::move(a.tradeAssetTypes);
    out.currency = std::move(a.currency);
    return out;
}

void ladder_events(std::vector<LadderBookWire>&& books, std::vector<BrokerEvent>& out) {
    for (LadderBookWire& b : books) {
        // The comparison is exact and case-sensitive, so a book with any other model text,
        // including an empty one, adds nothing to out.
        if (b.orderBookSymbol.modelFilter != "ORDER") continue;
        out.emplace_back(BrokerEvent::Depth{std::move(b.orderBookSymbol.symbol), std::move(b.bids), std::move(b.asks)});
    }
}

void time_and_sale_events(std::vector<TimeAndSaleSymbolWire>&& groups, std::vector<BrokerEvent>& out) {
    for (TimeAndSaleSymbolWire& g : groups) {
        for (TimeAndSaleEntryWire& p : g.list) {
            // The group symbol is copied rather than moved because every print in g.list needs it.
            // For example, a group with three prints gives three events that share one symbol. A
            // print without an exchange code gets an empty string.
            out.emplace_back(BrokerEvent::TimeAndSale{g.symbol, p.exchangeCode ? std::move(*p.exchangeCode) : std::string(),
                                                      p.time, p.price, p.size});
        }
    }
}

void append_ws_message_events(DxWsMessage&& message, std::vector<BrokerEvent>& out) {
    using M = DxWsMessage;
    std::visit(
        [&out](auto&& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::Accounts>) {
                BrokerEvent::Accounts e;
                // current is optional. Without it, e.current keeps its default and only the
                // available list is filled.
                if (m.current) e.current = account_from_dxtrade(std::move(*m.current));
                e.available.reserve(m.available.size());
                for (DxTradeAccount& a : m.available) e.available.push_back(account_from_dxtrade(std::move(a)));
                out.emplace_back(std::move(e));
            } else if constexpr (std::is_same_v<T, M::AccountSwitched>) {
                out.emplace_back(BrokerEvent::AccountSwitched{std::move(m.account_id)});
            } else if constexpr (std::is_same_v<T, M::AccountMetrics>) {
                out.emplace_back(BrokerEvent::AccountMetrics{std::move(m.metrics), std::move(m.account_id)});
            } else if constexpr (std::is_same_v<T, M::Orders>) {
                out.emplace_back(BrokerEvent::Orders{std::move(m.account_id), std::move(m.orders)});
            } else if constexpr (std::is_same_v<T, M::Positions>) {
                out.emplace_back(BrokerEvent::Positions{std::move(m.account_id), std::move(m.positions)});
            } else if constexpr (std::is_same_v<T, M::Instruments>) {
                out.emplace_back(BrokerEvent::Instruments{std::move(m.instruments)});
            } else if constexpr (std::is_same_v<T, M::Quote> || std::is_same_v<T, M::Trade> ||
                                 std::is_same_v<T, M::Summary>) {
                // Summary decodes with an empty list, so it adds nothing here. Quote and Trade add
                // one PriceUpdate per quote, in list order.
                for (PriceQuote& q : m.quotes) out.emplace_back(BrokerEvent::PriceUpdate{std::move(q)});
            } else if constexpr (std::is_same_v<T, M::ShortLocateDestinations>) {
                out.emplace_back(BrokerEvent::ShortLocateDestinations{std::move(m.destinations)});
            } else if constexpr (std::is_same_v<T, M::ShortLocateUpdate>) {
                out.emplace_back(BrokerEvent::ShortLocateUpdate{std::move(m.request)});
            } else if constexpr (std::is_same_v<T, M::ShortLocateOrders>) {
                // Each request of a SHORT_LOCATE_ORDER becomes its own ShortLocateUpdate, the same
                // event kind that the single-update types give.
                for (ShortLocateRequest& r : m.requests) out.emplace_back(BrokerEvent::ShortLocateUpdate{std::move(r)});
            } else if constexpr (std::is_same_v<T, M::DefaultRoutes>) {
                out.emplace_back(BrokerEvent::DefaultRoutes{std::move(m.routes)});
            } else if constexpr (std::is_same_v<T, M::UserSettings>) {
                out.emplace_back(BrokerEvent::UserSettings{std::move(m.settings)});
            } else if constexpr (std::is_same_v<T, M::Ladder>) {
                ladder_events(std::move(m.books), out);
            } else if constexpr (std::is_same_v<T, M::TimeAndSale>) {
                time_and_sale_events(std::move(m.groups), out);
            } else if constexpr (std::is_same_v<T, M::OrderRejections>) {
                for (OrderRejection& r : m.rejections)
                    out.emplace_back(
                        BrokerEvent::OrderRejection{std::move(r.code), std::move(r.symbol), std::move(r.reason)});
            } else {
                // Any alternative without a branch above fails to compile here, so a new message
                // kind must get its own branch.
                static_assert(std::is_same_v<T, M::Unhandled>);
                // The body is serialised only when the debug log is on, and at most 200 characters
                // of it are written.
                if (debug_log_enabled()) {
                    const std::string body = m.body.dump();
                    log_debug_line(
                        fmt::format("[ws] Unhandled message type={} body={}", m.type, cut_chars(body, 200)));
                }
            }
        },
        std::move(message.v));
}

// Builds a fresh list. A reader that reuses storage calls append_ws_message_events instead.
std::vector<BrokerEvent> ws_message_events(DxWsMessage message) {
    std::vector<BrokerEvent> out;
    append_ws_message_events(std::move(message), out);
    return out;
}

}  // namespace varnel::core::dxtrade::ws
