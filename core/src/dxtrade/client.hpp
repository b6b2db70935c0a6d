#pragma once
// DxTradeClient: the DXtrade platform as a Broker, over its JSON REST calls with the headers the
// platform's own page sends. One per connection, shared by every worker that calls an operation.
#include <atomic>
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

// Refuses what must never reach the platform: a quantity that is not a finite number above zero, a
// side other than "BUY"/"SELL", a LIMIT or STOP_LIMIT order without a finite limit price, a stop price
// that is not finite.
CoreResult<void> validate_order(const OrderRequest& order);
// The compact order body, keys in byte order. Call validate_order first.
std::string order_body(const OrderRequest& order, std::string_view account_id, std::string_view request_id,
                       const std::optional<std::string>& order_route);
// A signed decimal in the 64-bit range ("+7", "-7", "12345"); none for anything else.
std::optional<std::int64_t> parse_instrument_id(std::string_view text);
// The close body: {"positionKey":{"accountId"?,"positionCode","symbol"},"requestId"}.
std::string close_position_body(const std::optional<std::string>& account_id, std::string_view position_code,
                                std::string_view symbol, std::string_view request_id);
// A random version-4 UUID in its 36-character lower-case form.
std::string random_uuid();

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

    // A request id "gwt-uid-{n}-{suffix}" whose n is never repeated within this session.
    std::string next_request_id(std::string_view suffix) const;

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
    mutable std::atomic<std::uint64_t> next_request_number_;
};

}  // namespace varnel::core::dxtrade
