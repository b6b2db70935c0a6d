#pragma once
// DxTradeClient: the DXtrade platform as a Broker, over its JSON REST calls with the headers the
// platform's own page sends. One per connection, shared by every worker that calls an operation.
#include <bitset>
#include <span>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/broker.hpp"
#include "core/src/dxtrade/http_agent.hpp"
#include "core/src/dxtrade/session.hpp"
#include "core/src/json/reader.hpp"
#include "core/src/model/records.hpp"
#include "core/src/trading/order_check.hpp"

namespace varnel::core::dxtrade {

// One hit of the platform's symbol search, as Broker::search_symbols answers it.
using SymbolSearchResult = SymbolSuggest;

// The hits of a search reply ({"root":{"suggests":[...]}}), read strictly; a reply without root or
// suggests has none.
json::JsonResult<std::vector<SymbolSearchResult>> read_search_reply(std::string_view text);

// An order as the platform's order endpoints take it.
struct OrderRequest {
    std::string_view symbol;
    std::string_view side;
    std::string_view order_type;
    double quantity = 0;
    std::optional<double> price;
    std::optional<double> stop_price;
    std::string_view time_in_force;
    std::optional<std::string_view> position_effect;
    std::optional<std::string_view> instrument_id;
};

// The broker-neutral check of the order (core/src/trading/order_check.hpp) for this account.
CoreResult<void> validate_order(const OrderRequest& order, std::string_view account_id);
// The compact order body, keys in byte order. Call validate_order first: the quantity is sent as
// given, negative for a sale.
std::string order_body(const OrderRequest& order, std::string_view account_id, std::string_view request_id,
                       const std::optional<std::string>& order_route);
// A signed decimal in the 64-bit range ("+7", "-7", "12345"); none for anything else.
std::optional<std::int64_t> parse_instrument_id(std::string_view text);
// The close body: {"positionKey":{"accountId"?,"positionCode","symbol"},"requestId"}.
std::string close_position_body(const std::optional<std::string>& account_id, std::string_view position_code,
                                std::string_view symbol, std::string_view request_id);
// A random version-4 UUID in its 36-character lower-case form.
std::string random_uuid();

// Refuses, unless live trading is allowed, an account that is not known as a paper account: none at
// all ("unknown", None), one missing from `accounts` (its id, None), or one whose paperMoney is not
// true (its id, its paperMoney).
CoreResult<void> paper_account_guard(std::span<const Account> accounts, const std::optional<std::string>& account_id);

// The reply of a call that changes orders or positions, as success only when the platform took it:
// a 2xx whose body is JSON or empty. Anything else (an HTML page, a redirect, a time-out after the
// request went out) is a failure saying so.
CoreResult<std::string> trading_reply(HttpResult reply);

class DxTradeClient final : public Broker {
public:
    struct Parts {
        std::string base_url;  // trailing '/' removed here too
        std::string csrf_token;
        std::string tracking_id;
        std::optional<std::string> order_route;
        std::shared_ptr<const HttpAgent> agent;
        CookieJar jar;
        std::optional<std::string> current_account;
        // The runtime account switch applies the connect's live-account guard over these accounts
        // (those known at the connect) unless live trading is allowed.
        bool allow_live = false;
        std::vector<Account> accounts;
    };

    explicit DxTradeClient(Parts parts);

    CoreResult<std::string> place_order(std::string_view symbol, std::string_view side, std::string_view order_type,
                                        double quantity, std::optional<double> price, std::optional<double> stop_price,
                                        std::string_view time_in_force, std::optional<std::string_view> position_effect,
                                        std::optional<std::string_view> instrument_id) const override;
    CoreResult<std::string> cancel_order(std::string_view account_id, std::string_view order_chain_id) const override;
    CoreResult<std::string> close_position(std::string_view position_code, std::string_view symbol) const override;
    CoreResult<std::vector<SymbolSuggest>> search_symbols(std::string_view query) const override;
    CoreResult<Instrument> instrument_info(std::string_view symbol) const override;
    CoreResult<void> switch_account(std::string_view account_id) const override;
    CoreResult<void> subscribe_quotes(TextList symbols) const override;
    CoreResult<void> subscribe_depth(TextList add, TextList remove) const override;
    CoreResult<void> subscribe_time_and_sales(TextList add, TextList remove) const override;
    CoreResult<std::vector<Position>> get_positions() const override;
    CoreResult<std::vector<Order>> get_orders() const override;
    std::string_view name() const noexcept override { return "dxtrade"; }
    // Positions and orders come with the push stream; get_positions/get_orders answer [] at once.
    bool positions_and_orders_from_stream() const noexcept override { return true; }
    CoreResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override;
    CoreResult<void> short_locate_issue(std::string_view symbol, std::int64_t quantity,
                                        std::string_view destination) const override;
    CoreResult<void> short_locate_accept(std::string_view locate_id) const override;
    CoreResult<void> short_locate_decline(std::string_view locate_id) const override;
    void disconnect() const noexcept override {}

    // The 16 XHR headers with the values held now (the Cookie made under the jar's lock).
    HeaderList with_xhr_headers() const;

    const std::string& base_url() const { return base_url_; }
    const std::string& csrf_token() const { return csrf_token_; }
    const std::string& tracking_id() const { return tracking_id_; }
    const std::optional<std::string>& order_route() const { return order_route_; }
    const HttpAgent& agent() const { return *agent_; }
    std::optional<std::string> current_account() const;
    std::string cookie_header_now() const;

    // A request id "gwt-uid-{n}-{suffix}": n in 1000..9999 from the cryptographic source, never one
    // of the last kRecentRequestNumbers used by this client.
    std::string next_request_id(std::string_view suffix) const;
    static constexpr std::size_t kRecentRequestNumbers = 1000;

private:
    CoreResult<void> subscription_call(std::string_view tag, std::string_view path, std::string_view body,
                                       std::string_view response_text, std::string_view failure_text) const;
    enum class LocateOp { Issue, Accept, Decline };
    CoreResult<void> short_locate(LocateOp op, std::string_view symbol_or_id, std::string url) const;

    const std::string base_url_;
    const std::string csrf_token_;
    const std::string tracking_id_;
    const std::optional<std::string> order_route_;
    const std::shared_ptr<const HttpAgent> agent_;

    mutable std::mutex jar_mutex_;
    mutable CookieJar jar_;
    mutable std::mutex account_mutex_;
    mutable std::optional<std::string> current_account_;
    const bool allow_live_;
    const std::vector<Account> accounts_;

    mutable std::mutex request_number_mutex_;
    mutable std::vector<std::uint16_t> recent_numbers_;  // a ring of the last ones used
    mutable std::size_t recent_next_ = 0;
    mutable std::bitset<9000> recent_used_;
};

}  // namespace varnel::core::dxtrade
