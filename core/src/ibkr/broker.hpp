#pragma once
// The TWS/Gateway broker session: connect (blocking, on the runtime's blocking pool), the shared
// client slot, and the reads behind the Broker operations. Orders, cancels and the background
// threads build on it.
//
//   auto r = IbkrBroker::connect(broker_cfg, account_cfg);   // {state, broker, starter} or CoreError
//
// Threads: every operation may run on several blocking-pool threads at once. The client slot's lock
// is held only to copy the handle; no lock is held across a request.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "core/src/broker.hpp"
#include "core/src/broker_stream.hpp"
#include "core/src/config/core_config.hpp"
#include "core/src/error.hpp"
#include "core/src/model/app_state.hpp"
#include "twsapi/src/client.hpp"

namespace varnel::core {

struct IbkrTimings {
    std::chrono::milliseconds connect{5000};   // socket, handshake and start-up
    std::chrono::milliseconds request{15000};  // each blocking read
    std::chrono::milliseconds flag_check{1000};       // the worker and P&L threads look at the shutdown flag
    std::chrono::milliseconds position_poll{10000};   // between two position polls
    std::chrono::milliseconds order_idle{100};        // the longest the order-update loop waits for an update
    std::chrono::milliseconds cancel_wait{10000};     // the longest a cancel waits for TWS's answer
    std::chrono::milliseconds write{5000};            // the longest one request may take to be written
    std::chrono::milliseconds pnl_first{2000};        // the connect's wait for the P&L stream's first answer
};

class IbkrBroker;

// What the session's three threads own: the worker hands copies and the subscriptions on.
struct IbkrThreadContext {
    BrokerEventSender events;
    std::optional<twsapi::Subscription<twsapi::RawMessage>> orders;
    std::optional<twsapi::Subscription<twsapi::PnlUpdate>> pnl;
    std::shared_ptr<const IbkrBroker> broker;
    std::shared_ptr<std::atomic<bool>> shutdown;
    std::string pnl_account;  // the connect's account, whose P&L the subscription is
    std::optional<twsapi::PnlUpdate> first_pnl;  // the update the connect already took, handled first
};

// The one-shot worker starter the connect hands out: it owns the order-update and P&L subscriptions
// until the worker takes them over.
class IbkrWorkerStarter {
public:
    IbkrWorkerStarter(twsapi::Subscription<twsapi::RawMessage> orders, twsapi::Subscription<twsapi::PnlUpdate> pnl,
                      std::shared_ptr<const IbkrBroker> broker, std::shared_ptr<std::atomic<bool>> shutdown,
                      std::optional<twsapi::PnlUpdate> first_pnl = std::nullopt);
    // ibkr_worker_start: opens the broker event channel (of `bound` events) and starts the worker
    // thread. A second call, or an operating system that refuses the thread, throws.
    BrokerStream start(std::size_t bound = kBrokerEventQueueBound);

private:
    std::optional<twsapi::Subscription<twsapi::RawMessage>> orders_;
    std::optional<twsapi::Subscription<twsapi::PnlUpdate>> pnl_;
    std::shared_ptr<const IbkrBroker> broker_;
    std::shared_ptr<std::atomic<bool>> shutdown_;
    std::string pnl_account_;
    std::optional<twsapi::PnlUpdate> first_pnl_;
};

BrokerStream ibkr_worker_start(IbkrWorkerStarter& starter);

// The three thread bodies. The worker starts the other two, then polls positions.
void ibkr_position_poller(IbkrThreadContext ctx);
void ibkr_pnl_stream(IbkrThreadContext ctx);
// Pairs open orders (5) and statuses (3) by order id and sends one Orders event per update, until the
// shutdown flag is set, the channel is gone or the stream ends (a lost connection, which ends the
// whole session).
void ibkr_order_stream_loop(twsapi::Subscription<twsapi::RawMessage> stream, const IbkrBroker& broker,
                            BrokerEventSender& events, std::atomic<bool>& shutdown);

struct IbkrConnected {
    AppState state;
    std::shared_ptr<const IbkrBroker> broker;
    std::unique_ptr<IbkrWorkerStarter> starter;
};

class IbkrBroker final : public Broker {
public:
    static CoreResult<IbkrConnected> connect(const BrokerConfig& broker, const AccountConfig& account,
                                             IbkrTimings timings = {});

    IbkrBroker(twsapi::ClientPtr client, std::string account_id, IbkrTimings timings);

    // A handle to the client, or "IBKR client disconnected" once disconnect() ran.
    CoreResult<twsapi::ClientPtr> client() const;
    std::string account_id() const;
    const IbkrTimings& timings() const noexcept { return timings_; }
    const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const noexcept { return shutdown_; }

    CoreResult<std::string> place_order(std::string_view symbol, std::string_view side, std::string_view order_type,
                                        double quantity, std::optional<double> price,
                                        std::optional<double> stop_price, std::string_view time_in_force,
                                        std::optional<std::string_view> position_effect,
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
    std::string_view name() const noexcept override { return "ibkr"; }
    CoreResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override;
    CoreResult<void> short_locate_issue(std::string_view symbol, std::int64_t quantity,
                                        std::string_view destination) const override;
    CoreResult<void> short_locate_accept(std::string_view locate_id) const override;
    CoreResult<void> short_locate_decline(std::string_view locate_id) const override;
    void disconnect() const noexcept override;

private:
    std::shared_ptr<std::atomic<bool>> shutdown_ = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex client_mu_;
    mutable twsapi::ClientPtr client_;
    mutable std::shared_mutex account_mu_;
    mutable std::string account_id_;
    IbkrTimings timings_;
};

// Whether a "host:port" names this computer ("localhost", 127.0.0.0/8, ::1); any other host gets
// one warning line, since the TWS API is neither encrypted nor authenticated.
bool ibkr_gateway_is_loopback(std::string_view address);

// The process-wide connect counter (every IBKR connect adds one to the client id); tests reset it.
void ibkr_reset_connect_counter_for_tests() noexcept;

}  // namespace varnel::core
