#pragma once
// The broker-neutral trading state of one broker connection and the snapshot the interface gets.
// No locking of its own: while shared it lives behind the trading-state mutex of the application
// state, and a broker client's private copy during connect is used by one task alone.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/src/json/writer.hpp"
#include "core/src/model/broker_event.hpp"
#include "core/src/model/order.hpp"
#include "core/src/model/records.hpp"

namespace varnel::core {

class AppState {
public:
    // ---- the snapshot, in the order it is written --------------------------------------------
    std::optional<Account> current_account;
    std::vector<Account> accounts;
    std::optional<AccountMetrics> metrics;     // of the current account
    std::vector<Position> positions;           // of the current account
    std::vector<Order> orders;                 // of the current account
    // At most one per symbol, in order of first arrival. Change it through apply_event (an
    // index keeps symbol and id look-ups fast; it notices appends made directly, not in-place
    // renames).
    std::vector<Instrument> instruments;
    TextMap<PriceQuote> prices;                // symbol -> last prices
    bool connected = false;                    // set by the connection owner
    std::string status = "Disconnected";       // set by the connection owner
    std::vector<ShortLocateRequest> short_locate_requests;  // at most one per id (indexed by id)
    // ---- internal, never written --------------------------------------------------------------
    std::vector<std::string> short_locate_destinations;
    TextMap<AccountMetrics> metrics_cache;                // account id -> last metrics
    TextMap<std::vector<Position>> pending_positions;     // held back while no account is current
    TextMap<std::vector<Order>> pending_orders;           // held back while no account is current
    DefaultRoutesMap default_routes;
    UserSettingsMap user_settings;

    AppState() = default;

    // A copy of the current account's id.
    std::optional<std::string> current_account_id() const;
    // True while no account is current; otherwise false for "" and true for the current id.
    bool is_current_account(std::string_view account_id) const noexcept;
    // Whether user_settings holds "DEFAULT_ORDER_ROUTE_{current id} STOCK".
    bool has_default_stock_route() const;

    // Folds one event in; true when the part the interface sees may have changed.
    bool apply_event(BrokerEvent event);

    // The first instrument with this symbol / this id, or nullptr.
    const Instrument* find_instrument_by_symbol(std::string_view symbol) const;
    const Instrument* find_instrument_by_id(std::string_view id) const;

    // The snapshot as compact text, keys in snapshot order (the "state" of "state-update").
    void write_json(json::JsonWriter& w) const;
    std::string to_json_text() const;
    // The snapshot as a key-sorted value (the answer of get_trading_state).
    nlohmann::json to_json_value() const;

private:
    struct InstrumentIndex {
        TextMap<std::size_t> by_symbol;
        std::optional<std::size_t> no_symbol;  // the entry whose symbol is absent
        TextMap<std::size_t> by_id;            // first entry per id
        std::size_t indexed = 0;               // instruments covered by by_symbol/no_symbol
        std::size_t ids_indexed = 0;           // instruments covered by by_id
        bool ids_valid = false;
    };
    void sync_symbol_index() const;
    void sync_id_index() const;
    void upsert_instrument(Instrument&& inst);
    void fill_symbols(std::vector<Position>& list) const;

    bool apply(BrokerEvent::Accounts&& e);
    bool apply(BrokerEvent::AccountSwitched&& e);
    bool apply(BrokerEvent::AccountMetrics&& e);
    bool apply(BrokerEvent::Orders&& e);
    bool apply(BrokerEvent::Positions&& e);
    bool apply(BrokerEvent::Instruments&& e);
    bool apply(BrokerEvent::PriceUpdate&& e);
    bool apply(BrokerEvent::ShortLocateDestinations&& e);
    bool apply(BrokerEvent::ShortLocateUpdate&& e);
    bool apply(BrokerEvent::OrderRejection&& e);
    bool apply(BrokerEvent::DefaultRoutes&& e);
    bool apply(BrokerEvent::UserSettings&& e);

    struct LocateIndex {
        TextMap<std::size_t> by_id;
        std::size_t indexed = 0;  // requests covered by by_id
    };
    // The position of the request with this id, or none.
    std::optional<std::size_t> find_locate(std::string_view id) const;

    mutable InstrumentIndex index_;
    mutable LocateIndex locate_index_;
};

namespace detail {
// Test hook for the "[state]" trace lines: `enabled` overrides the VARNEL_DEBUG switch (nullopt
// restores it) and, when `capture` is set, lines are appended there instead of standard error.
void set_state_trace_for_testing(std::optional<bool> enabled, std::string* capture);
}  // namespace detail

}  // namespace varnel::core
