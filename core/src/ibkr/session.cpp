// The live TWS/Gateway session: placing and cancelling, the three background threads that keep
// orders, positions and account figures current, and the remaining Broker operations.
#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/src/ibkr/broker.hpp"
#include "core/src/ibkr/convert.hpp"
#include "core/src/ibkr/reads.hpp"
#include "core/src/trading/order_check.hpp"
#include "twsapi/src/wire.hpp"

namespace varnel::core {

namespace {

using Clock = std::chrono::steady_clock;

// Sends one event. False when the thread must end: the pump is gone, or the queue is full, which
// ends the whole session so the pump reports the end and the session reconnects and refreshes.
bool send_event(BrokerEventSender& tx, BrokerEvent ev, std::atomic<bool>& shutdown) {
    switch (send_feed_events(tx, std::span<BrokerEvent>(&ev, 1))) {
        case FeedSend::Sent: return true;
        case FeedSend::Closed: return false;
        case FeedSend::Overflow:
            if (!shutdown.exchange(true)) ibkr_line(fmt::format("stream error (closing): {}", kEventQueueOverflow));
            return false;
    }
    return false;
}

std::string_view field(const twsapi::RawMessage& m, std::size_t at) { return m.field(at); }

// The order id of a chain id: an optional sign, then decimal digits only, within 32 bits.
std::optional<std::int32_t> parse_order_id(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        if (v > std::int64_t{INT32_MAX} + 1) return std::nullopt;
    }
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

CoreError cancel_failed(std::string_view why) { return CoreError::config(fmt::format("Failed to cancel order: {}", why)); }

// Waits `total` in slices, looking at the flag before each; false when the flag was set.
bool wait_unless(const std::atomic<bool>& flag, std::chrono::milliseconds total, std::chrono::milliseconds slice) {
    const auto step = std::max(slice, std::chrono::milliseconds(1));
    for (std::chrono::milliseconds waited{0}; waited < total; waited += step) {
        if (flag.load()) return false;
        std::this_thread::sleep_for(std::min(step, total - waited));
    }
    return !flag.load();
}

}  // namespace

// ---- placing and cancelling ----

CoreResult<std::string> IbkrBroker::place_order(std::string_view symbol, std::string_view side,
                                                std::string_view order_type, double quantity,
                                                std::optional<double> price, std::optional<double>,
                                                std::string_view time_in_force, std::optional<std::string_view>,
                                                std::optional<std::string_view>) const {
    twsapi::OrderTicket t;
    if (order_type == "MARKET") {
        t.order_type = "MKT";
    } else if (order_type == "LIMIT") {
        if (!price) return Err{CoreError::config("Limit price required for LIMIT orders")};
        t.order_type = "LMT";
        t.lmt_price = price;
    } else {
        return Err{CoreError::config(fmt::format("Unsupported order type: {}", order_type))};
    }
    // Side, quantity, price and time in force are checked before an order id is taken; a market
    // order's stray limit price is ignored, as is any stop price.
    OrderCheck check;
    check.side = side;
    check.order_type = order_type;
    check.quantity = quantity;
    check.price = t.lmt_price;
    check.time_in_force = time_in_force;
    if (auto ok = check_order(check); !ok) return Err{std::move(ok).error()};
    t.action = std::string(side);
    t.total_quantity = quantity;
    // GTX has no TWS counterpart: it goes as a day order.
    t.tif = time_in_force == "GTX" ? std::string("DAY") : std::string(time_in_force);
    t.account = account_id();

    auto c = client();
    if (!c) return Err{std::move(c).error()};
    const std::int32_t id = (*c)->take_order_id();
    if (auto r = (*c)->place_order(id, twsapi::Contract::stock(std::string(symbol)), t); !r)
        return Err{CoreError::config(fmt::format("Failed to place order: {}", r.error().text()))};
    return fmt::format("Order {} submitted", id);
}

CoreResult<std::string> IbkrBroker::cancel_order(std::string_view, std::string_view order_chain_id) const {
    auto id = parse_order_id(order_chain_id);
    if (!id) return Err{CoreError::config(fmt::format("Invalid order ID: {}", order_chain_id))};
    auto c = client();
    if (!c) return Err{std::move(c).error()};
    auto sub = (*c)->cancel_order(*id);
    if (!sub) return Err{cancel_failed(sub.error().text())};

    // Only TWS's word that the order is cancelled confirms the cancel; anything else that ends the
    // wait is reported as the failure it is.
    const auto deadline = Clock::now() + timings_.cancel_wait;
    constexpr std::size_t kStatus = twsapi::field_index(twsapi::kOrderStatus, "status");
    constexpr std::size_t kCode = twsapi::field_index(twsapi::kErrMsg, "code");
    constexpr std::size_t kMessage = twsapi::field_index(twsapi::kErrMsg, "message");
    using S = twsapi::Subscription<twsapi::RawMessage>::State;
    for (;;) {
        const auto now = Clock::now();
        auto n = sub->next_for(deadline > now ? deadline - now : Clock::duration::zero());
        if (n.state == S::Pending)
            return Err{cancel_failed(fmt::format("no answer from TWS/Gateway within {} ms",
                                                 timings_.cancel_wait.count()))};
        if (n.state == S::End) return Err{cancel_failed("the connection to TWS/Gateway was lost")};
        if (auto* e = std::get_if<twsapi::TwsError>(&*n.item)) return Err{cancel_failed(e->text())};
        auto* m = std::get_if<twsapi::RawMessage>(&*n.item);
        if (!m) continue;
        if (m->id == twsapi::msg::kOrderStatus) {
            const auto status = field(*m, kStatus);
            if (status == "Cancelled" || status == "ApiCancelled") return fmt::format("Order {} cancelled", *id);
            if (status == "Filled" || status == "Inactive")
                return Err{cancel_failed(fmt::format("order {} is {}", *id, status))};
        } else if (m->id == twsapi::msg::kErrMsg) {
            int code = 0;
            const auto text = field(*m, kCode);
            std::from_chars(text.data(), text.data() + text.size(), code);
            if (code == 202) return fmt::format("Order {} cancelled", *id);
            if (code >= 2100 && code <= 2199) continue;  // a notice, not an answer
            return Err{cancel_failed(fmt::format("TWS error {}: {}", code, field(*m, kMessage)))};
        }
    }
}

// ---- the remaining operations ----

CoreResult<std::string> IbkrBroker::close_position(std::string_view, std::string_view symbol) const {
    return Err{CoreError::config(fmt::format("Use close_symbol_position for {} instead", symbol))};
}

CoreResult<void> IbkrBroker::switch_account(std::string_view account_id) const {
    std::unique_lock lk(account_mu_);
    account_id_ = std::string(account_id);
    return {};
}

CoreResult<void> IbkrBroker::short_locate_issue(std::string_view, std::int64_t, std::string_view) const {
    return Err{CoreError::http("Short locate not supported")};
}
CoreResult<void> IbkrBroker::short_locate_accept(std::string_view) const {
    return Err{CoreError::http("Short locate not supported")};
}
CoreResult<void> IbkrBroker::short_locate_decline(std::string_view) const {
    return Err{CoreError::http("Short locate not supported")};
}

void IbkrBroker::disconnect() const noexcept {
    ibkr_line("disconnect: setting shutdown flag");
    shutdown_->store(true);
    twsapi::ClientPtr gone;
    {
        std::lock_guard lk(client_mu_);
        gone = std::move(client_);
    }
    ibkr_line(gone ? "disconnect: client dropped, subscriptions will unblock" : "disconnect: client already gone");
    // `gone` closes the connection here when it was the last holder, outside the lock.
}

// ---- the worker start and the threads ----

IbkrWorkerStarter::IbkrWorkerStarter(twsapi::Subscription<twsapi::RawMessage> orders,
                                     twsapi::Subscription<twsapi::PnlUpdate> pnl, std::shared_ptr<const IbkrBroker> broker,
                                     std::shared_ptr<std::atomic<bool>> shutdown)
    : orders_(std::move(orders)),
      pnl_(std::move(pnl)),
      broker_(std::move(broker)),
      shutdown_(std::move(shutdown)),
      pnl_account_(broker_->account_id()) {}

BrokerStream IbkrWorkerStarter::start(std::size_t bound) {
    if (!broker_) throw std::logic_error("the IBKR worker was already started");
    auto [tx, rx] = make_broker_event_channel(bound);
    IbkrThreadContext ctx{std::move(tx), std::move(orders_), std::move(pnl_), std::move(broker_), std::move(shutdown_),
                          pnl_account_};
    orders_.reset();
    pnl_.reset();
    std::thread worker(ibkr_position_poller, std::move(ctx));
    return BrokerStream{std::move(rx), FeedThread(std::move(worker))};
}

BrokerStream ibkr_worker_start(IbkrWorkerStarter& starter) { return starter.start(); }

void ibkr_order_stream_loop(twsapi::Subscription<twsapi::RawMessage> stream, const IbkrBroker& broker,
                            BrokerEventSender& events, std::atomic<bool>& shutdown) {
    std::unordered_map<std::int32_t, twsapi::OpenOrder> opens;
    std::unordered_map<std::int32_t, twsapi::OrderStatus> statuses;
    using S = twsapi::Subscription<twsapi::RawMessage>::State;
    twsapi::Frame frame;
    const auto idle = broker.timings().order_idle;
    std::string end_reason;
    while (!shutdown.load()) {
        // A wait for the next update, not a blind sleep: an update is handled at once, the flag is
        // still seen within the idle time.
        auto n = stream.next_for(idle);
        if (n.state == S::Pending) continue;
        if (n.state == S::End) {
            if (end_reason.empty()) end_reason = "the connection to TWS/Gateway was lost";
            break;
        }
        if (auto* e = std::get_if<twsapi::TwsError>(&*n.item)) {
            end_reason = e->text();  // the stream's last item: its end follows
            continue;
        }
        auto* m = std::get_if<twsapi::RawMessage>(&*n.item);
        if (!m || (m->id != twsapi::msg::kOpenOrder && m->id != twsapi::msg::kOrderStatus)) continue;
        if (!frame.assign(m->payload)) continue;
        std::optional<Order> order;
        if (m->id == twsapi::msg::kOrderStatus) {
            auto st = twsapi::decode_order_status(frame);
            if (!st) continue;
            const std::int32_t id = st->order_id;
            auto& stored = statuses[id] = std::move(*st);
            if (auto it = opens.find(id); it != opens.end()) order = ibkr_order_to_order(it->second, &stored);
        } else {
            auto oo = twsapi::decode_open_order(frame);
            if (!oo) continue;
            const std::int32_t id = oo->order_id;
            auto& stored = opens[id] = std::move(*oo);
            auto st = statuses.find(id);
            order = ibkr_order_to_order(stored, st == statuses.end() ? nullptr : &st->second);
        }
        frame.trim();
        if (!order) continue;
        std::vector<Order> one;
        one.push_back(std::move(*order));
        if (!send_event(events, BrokerEvent(BrokerEvent::Orders{broker.account_id(), std::move(one)}), shutdown))
            return;
    }
    // A lost connection ends the session: the other threads follow, the pump sees the end.
    if (!end_reason.empty() && !shutdown.exchange(true))
        ibkr_line(fmt::format("order stream ended: {}", end_reason));
}

namespace {
void ibkr_order_stream(IbkrThreadContext ctx) {
    ibkr_order_stream_loop(std::move(*ctx.orders), *ctx.broker, ctx.events, *ctx.shutdown);
    ibkr_line("order stream thread exited");
}
}  // namespace

void ibkr_pnl_stream(IbkrThreadContext ctx) {
    // The connect's account, whose P&L subscription this is, also after a switch.
    const std::string account = ctx.pnl_account;
    const auto& timings = ctx.broker->timings();
    using S = twsapi::Subscription<twsapi::PnlUpdate>::State;
    while (!ctx.shutdown->load()) {
        auto n = ctx.pnl->next_for(timings.flag_check);
        if (n.state == S::Pending) continue;
        if (n.state == S::End) break;
        auto* u = std::get_if<twsapi::PnlUpdate>(&*n.item);
        if (!u) continue;  // an error is the subscription's last item; its end follows
        AccountMetrics m;
        {
            auto c = ctx.broker->client();
            if (!c) break;
            auto summary = ibkr_account_summary(**c, account, timings.request);
            if (summary.value) m = *summary.value;
        }
        m.openPl = u->unrealized;
        m.dayClosedPl = u->realized.value_or(0.0);
        m.dayNetPl = u->daily;
        m.settledFunds.reset();
        m.dayOpenPl.reset();
        if (!send_event(ctx.events, BrokerEvent(BrokerEvent::AccountMetrics{std::move(m), account}), *ctx.shutdown))
            break;
    }
    ibkr_line("P&L stream thread exited");
}

void ibkr_position_poller(IbkrThreadContext ctx) {
    try {
        IbkrThreadContext orders{ctx.events, std::move(ctx.orders), std::nullopt, ctx.broker, ctx.shutdown, {}};
        std::thread(ibkr_order_stream, std::move(orders)).detach();
        IbkrThreadContext pnl{ctx.events, std::nullopt, std::move(ctx.pnl), ctx.broker, ctx.shutdown, ctx.pnl_account};
        std::thread(ibkr_pnl_stream, std::move(pnl)).detach();
    } catch (const std::system_error& e) {
        // A session without its order updates would look alive with frozen orders: end it.
        ctx.shutdown->store(true);
        ibkr_line(fmt::format("could not start a session thread: {}", e.what()));
    }

    const auto& timings = ctx.broker->timings();
    for (;;) {
        if (!wait_unless(*ctx.shutdown, timings.position_poll, timings.flag_check)) break;
        auto c = ctx.broker->client();
        if (!c) break;
        const std::string account = ctx.broker->account_id();
        auto positions = ibkr_fetch_positions(**c, account, timings.request);
        // A failed fetch says nothing about the account: it must not show it flat.
        if (!positions.ok) continue;
        if (!send_event(ctx.events, BrokerEvent(BrokerEvent::Positions{account, std::move(positions.value)}),
                        *ctx.shutdown))
            break;
    }
    ibkr_line("position polling thread exited");
}

}  // namespace varnel::core
