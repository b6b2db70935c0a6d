/*
 * Opens and serves the TWS/Gateway session behind the IBKR broker. connect dials the gateway with
 * a client id derived from a process-wide counter and fetches and cleans the managed accounts. It
 * then picks one, enforces the paper-account guard and builds the first AppState from accounts,
 * positions, orders and the account summary. It fails if the P&L subscription's first answer is an
 * error or the stream's end, then hands back the broker and a starter that owns the subscriptions.
 * Later reads copy the client handle through client() and report a failed read as an error, never
 * as an empty list.
 */
#include "core/src/ibkr/broker.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "core/src/ibkr/convert.hpp"
#include "core/src/ibkr/reads.hpp"
#include "core/src/model/broker_event.hpp"
#include "runtime/src/peer_text.hpp"

namespace varnel::core {

namespace {

// Each connect takes the current value and adds one; tests reset it to zero.
std::atomic<std::int64_t> g_connects{0};

constexpr const char* kDefaultGateway = "127.0.0.1:4002";
constexpr std::int32_t kDefaultClientId = 2001;

// Picks a hint by case-sensitive substrings of the client's error text; text matching neither pair
// gets no hint.
std::string connect_hint(const std::string& text) {
    if (text.find("fill whole buffer") != std::string::npos || text.find("connection reset") != std::string::npos)
        return " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
               "Check that TWS is running and API connections are enabled.";
    if (text.find("Connection refused") != std::string::npos || text.find("No connection") != std::string::npos)
        return " \u2014 is TWS/Gateway running and accepting API connections?";
    return {};
}

}  // namespace

bool ibkr_gateway_is_loopback(std::string_view address) {
    // Splits at the last colon, so IPv6 needs brackets: "[::1]:4002" yields "::1", while a bare
    // "::1" leaves ":", which neither parse accepts. With no colon the whole string is the host.
    auto colon = address.rfind(':');
    std::string host(address.substr(0, colon == std::string_view::npos ? address.size() : colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

void ibkr_reset_connect_counter_for_tests() noexcept { g_connects.store(0); }

IbkrBroker::IbkrBroker(twsapi::ClientPtr client, std::string account_id, IbkrTimings timings)
    : client_(std::move(client)), account_id_(std::move(account_id)), timings_(timings) {}

CoreResult<twsapi::ClientPtr> IbkrBroker::client() const {
    std::lock_guard lk(client_mu_);
    if (!client_) return Err{CoreError::config("IBKR client disconnected")};
    return client_;
}

std::string IbkrBroker::account_id() const {
    // A shared lock lets reads run together; returning by value means a later change to the id
    // does not alter the caller's copy.
    std::shared_lock lk(account_mu_);
    return account_id_;
}

CoreResult<IbkrConnected> IbkrBroker::connect(const BrokerConfig& bc, const AccountConfig& ac, IbkrTimings timings) {
    const std::string address = bc.gateway_address.value_or(kDefaultGateway);
    // fetch_add returns the count before this connect, so the first connect in the process passes
    // 0 along with the configured id (2001 by default).
    const std::int32_t client_id = twsapi::client_id_after(bc.client_id.value_or(kDefaultClientId), g_connects.fetch_add(1));
    ibkr_line(fmt::format("connecting to {} with client_id={}", address, client_id));
    // A non-loopback gateway still connects; only one warning line is logged per connect.
    if (!ibkr_gateway_is_loopback(address))
        ibkr_line(fmt::format("warning: {} is not this computer; the TWS API connection is neither encrypted nor "
                              "authenticated",
                              address));

    twsapi::ConnectOptions opts;
    opts.address = address;
    opts.client_id = client_id;
    opts.timeout = timings.connect;
    opts.write_timeout = timings.write;
    auto connected = twsapi::Client::connect(opts);
    if (!connected) {
        const std::string& text = connected.error().text();
        return Err{CoreError::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address,
                                                 client_id, text, connect_hint(text)))};
    }
    twsapi::ClientPtr client = std::move(connected.value());
    ibkr_line(fmt::format("connected successfully (server_version={})", client->server_version()));

    auto accounts = client->request_managed_accounts(timings.request);
    if (!accounts) return Err{CoreError::config(fmt::format("Failed to get managed accounts: {}", accounts.error().text()))};
    // An empty list fails here, since front() below needs at least one account.
    if (accounts->empty()) return Err{CoreError::config("No managed accounts returned by TWS")};
    // From here on an id reaches error texts (the live-account guard's), log lines and the page, and
    // comes back from the page for a switch: cleaned once, as every text from TWS is. A real id
    // (letters and digits) stays as it is.
    for (std::string& a : *accounts) a = runtime::log_text(a);

    // The configured id is chosen only on an exact match with a cleaned id; an unknown id falls
    // back to the first account without an error.
    std::string chosen = accounts->front();
    if (ac.id)
        for (const auto& a : *accounts)
            if (a == *ac.id) chosen = a;

    // The first state is built by applying events to a fresh AppState; apply_event's results are
    // discarded.
    AppState state;
    BrokerEvent::Accounts ev;
    for (const auto& a : *accounts) ev.available.push_back(ibkr_account_record(a));
    ev.current = ibkr_account_record(chosen);
    (void)state.apply_event(BrokerEvent(std::move(ev)));

    // Only an explicit true passes: paperMoney false or unknown blocks the connect unless
    // allow_live is set, before positions or orders are read. If no current account was set, the
    // guard is skipped.
    if (!ac.allow_live && state.current_account && state.current_account->paperMoney != std::optional<bool>(true))
        return Err{CoreError::live_account_guard(state.current_account->id, state.current_account->paperMoney)};

    auto positions = ibkr_fetch_positions(*client, chosen, timings.request);
    // A failed or empty read only leaves that part of the state unset; unlike get_positions, the
    // connect does not fail on it.
    if (positions.ok && !positions.value.empty())
        (void)state.apply_event(BrokerEvent(BrokerEvent::Positions{chosen, std::move(positions.value)}));
    auto orders = ibkr_fetch_open_orders(*client, timings.request);
    if (orders.ok && !orders.value.empty())
        (void)state.apply_event(BrokerEvent(BrokerEvent::Orders{chosen, std::move(orders.value)}));
    auto summary = ibkr_account_summary(*client, chosen, timings.request);
    if (summary.value)
        (void)state.apply_event(BrokerEvent(BrokerEvent::AccountMetrics{*summary.value, chosen}));

    // Checked after the reads above, so a connection lost during them fails the connect here.
    if (!client->is_connected())
        return Err{CoreError::config("Failed to start order update stream: not connected to TWS/Gateway")};
    auto order_updates = client->order_updates();
    auto pnl = client->pnl(chosen, "");
    if (!pnl) return Err{CoreError::config(fmt::format("Failed to start P&L stream: {}", pnl.error().text()))};
    // TWS refuses a P&L request at once; a refusal found only by the P&L thread would leave the
    // account figures frozen behind a session that looks fine. Silence goes on: updates may come later.
    std::optional<twsapi::PnlUpdate> first_pnl;
    {
        using S = twsapi::Subscription<twsapi::PnlUpdate>::State;
        // Waits at most pnl_first. End means the connection dropped, and an error item means TWS
        // refused. An update is kept in first_pnl for the P&L thread to handle first. Any other
        // state, such as no answer in time, lets the connect go on.
        auto first = pnl->next_for(timings.pnl_first);
        if (first.state == S::End)
            return Err{CoreError::config("Failed to start P&L stream: the connection to TWS/Gateway was lost")};
        if (first.state == S::Got) {
            if (auto* e = std::get_if<twsapi::TwsError>(&*first.item))
                return Err{CoreError::config(fmt::format("Failed to start P&L stream: {}", e->text()))};
            if (auto* u = std::get_if<twsapi::PnlUpdate>(&*first.item)) first_pnl = std::move(*u);
        }
    }

    // No thread is started here; the worker waits for the starter's start(), which gets the
    // broker's own shutdown flag.
    auto broker = std::make_shared<IbkrBroker>(client, chosen, timings);
    auto starter = std::make_unique<IbkrWorkerStarter>(std::move(order_updates), std::move(*pnl), broker,
                                                       broker->shutdown_flag(), std::move(first_pnl));
    return IbkrConnected{std::move(state), std::move(broker), std::move(starter)};
}

CoreResult<std::vector<SymbolSuggest>> IbkrBroker::search_symbols(std::string_view query) const {
    auto c = client();
    if (!c) return Err{std::move(c).error()};
    auto r = (*c)->matching_symbols(query, timings_.request);
    if (!r) return Err{CoreError::config(fmt::format("Symbol search failed: {}", r.error().text()))};
    std::vector<SymbolSuggest> out;
    out.reserve(r->size());
    for (std::size_t i = 0; i < r->size(); ++i) out.push_back(ibkr_symbol_suggestion((*r)[i]));
    return out;
}

CoreResult<Instrument> IbkrBroker::instrument_info(std::string_view symbol) const {
    auto c = client();
    if (!c) return Err{std::move(c).error()};
    // Looks the symbol up only as a stock contract; a TWS error or a set broken field fails the
    // call, and of several matches only the first is used.
    auto f = (*c)->contract_details_within(twsapi::Contract::stock(std::string(symbol)), timings_.request);
    if (f.error) return Err{CoreError::config(fmt::format("Contract details failed: {}", f.error->text()))};
    if (f.broken) return Err{CoreError::config(fmt::format("Contract details failed: {}", f.broken->text()))};
    // An answer with no items is reported as an error, not as an empty instrument.
    if (f.items.empty()) return Err{CoreError::config(fmt::format("No contract found for {}", symbol))};
    return ibkr_instrument(f.items.front());
}

CoreResult<std::vector<Position>> IbkrBroker::get_positions() const {
    auto c = client();
    if (!c) return Err{std::move(c).error()};
    // Uses the account as read at this call under its shared lock.
    auto r = ibkr_fetch_positions(**c, account_id(), timings_.request);
    // A failed read is not an empty account: the refresh must not show it flat.
    if (!r.ok) return Err{CoreError::config("Failed to get positions from TWS/Gateway")};
    return std::move(r.value);
}

CoreResult<std::vector<Order>> IbkrBroker::get_orders() const {
    auto c = client();
    if (!c) return Err{std::move(c).error()};
    // No account is passed here, unlike the positions read.
    auto r = ibkr_fetch_open_orders(**c, timings_.request);
    if (!r.ok) return Err{CoreError::config("Failed to get open orders from TWS/Gateway")};
    return std::move(r.value);
}

// These four report success without sending any request to TWS.
CoreResult<void> IbkrBroker::subscribe_quotes(TextList) const { return {}; }
CoreResult<void> IbkrBroker::subscribe_depth(TextList, TextList) const { return {}; }
CoreResult<void> IbkrBroker::subscribe_time_and_sales(TextList, TextList) const { return {}; }
CoreResult<void> IbkrBroker::request_order_history(std::int64_t, std::int64_t) const { return {}; }
}  // namespace varnel::core
