/*
 * Reads open orders, positions and the account summary through a twsapi::Client and turns the rows
 * into core records with the convert functions. Each fetch fills an IbkrRead, whose ok is false
 * when the request errored and otherwise follows whether the reply broke off, so a broken reply
 * still returns what arrived. IbkrOrderPairing collects items inside the all_open_orders callback
 * and is emptied once with take afterwards. Log lines gain a "[ibkr] " prefix and go to an
 * installed sink or, without one, to standard error.
 */
#include "core/src/ibkr/reads.hpp"

#include "core/src/stderr_line.hpp"

#include <unistd.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/src/ibkr/convert.hpp"
#include "runtime/src/peer_text.hpp"

namespace varnel::core {

namespace {
// Guards g_sink so installing a sink and logging from other threads do not race.
std::mutex g_sink_mu;
std::function<void(std::string_view)> g_sink;
}  // namespace

// The sink runs with g_sink_mu held, so it must not call ibkr_line or set_ibkr_line_sink; the
// standard error path runs after the lock is released.
void ibkr_line(std::string_view text) {
    std::string line = "[ibkr] ";
    line.append(text);
    {
        std::lock_guard lk(g_sink_mu);
        if (g_sink) {
            g_sink(line);
            return;
        }
    }
    stderr_line(line);
}

void set_ibkr_line_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lk(g_sink_mu);
    g_sink = std::move(sink);
}

// Passed as the tags argument of the summary request in ibkr_account_summary.
const std::string_view kIbkrSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

// An open order is converted at once with the status last stored for its id, so a status arriving
// after its open order is not applied to it.
void IbkrOrderPairing::add(twsapi::OrderItem&& item) {
    if (auto* s = std::get_if<twsapi::OrderStatus>(&item)) {
        const std::int32_t id = s->order_id;
        statuses_.insert_or_assign(id, std::move(*s));  // a later status replaces an earlier one
        return;
    }
    const auto& o = std::get<twsapi::OpenOrder>(item);
    auto it = statuses_.find(o.order_id);
    orders_.push_back(ibkr_order_to_order(o, it == statuses_.end() ? nullptr : &it->second));
}

// On a request error the value stays empty and ok is false; on a broken reply the orders gathered
// so far are kept with ok false.
IbkrRead<std::vector<Order>> ibkr_fetch_open_orders(twsapi::Client& client, std::chrono::milliseconds limit) {
    IbkrOrderPairing pairing;
    auto f = client.all_open_orders(limit, [&](twsapi::OrderItem&& item) { pairing.add(std::move(item)); });
    IbkrRead<std::vector<Order>> r;
    if (f.error) {
        ibkr_line("failed to fetch open orders: " + f.error->text());
        r.ok = false;
        return r;
    }
    r.value = pairing.take();
    r.ok = !f.broken;
    return r;
}

IbkrRead<std::vector<Position>> ibkr_fetch_positions(twsapi::Client& client, std::string_view account,
                                                     std::chrono::milliseconds limit) {
    auto f = client.positions(limit);
    IbkrRead<std::vector<Position>> r;
    if (f.error) {
        ibkr_line("failed to fetch positions: " + f.error->text());
        r.ok = false;
        return r;
    }
    for (const auto& row : f.items) {
        if (row.account != account) continue;
        if (!row.position || !row.avg_cost) {
            // An unset figure is no position to show, and none to show as flat either.
            ibkr_line(fmt::format("warning: skipped the position of {} in {}: TWS/Gateway left its {} unset",
                                  runtime::log_text(row.contract.symbol), runtime::log_text(account),
                                  row.position ? "average cost" : "quantity"));
            continue;
        }
        // Rows with a zero quantity are dropped without a log line.
        if (*row.position != 0) r.value.push_back(ibkr_position(row));
    }
    r.ok = !f.broken;
    return r;
}

// Asks for "All" accounts and keeps only rows of the given one; unlike the other fetches, a
// request error logs nothing.
IbkrRead<std::optional<AccountMetrics>> ibkr_account_summary(twsapi::Client& client, std::string_view account,
                                                             std::chrono::milliseconds limit) {
    auto f = client.account_summary("All", kIbkrSummaryTags, limit);
    IbkrRead<std::optional<AccountMetrics>> r;
    if (f.error) {
        r.ok = false;
        return r;
    }
    r.ok = !f.broken;
    // std::less<> lets get look tags up by string_view; a repeated tag keeps the later row's
    // value.
    std::map<std::string, double, std::less<>> values;
    for (const auto& row : f.items) {
        if (row.account != account) continue;
        if (auto v = ibkr_summary_number(row.value)) values[row.tag] = *v;
    }
    // With no usable row the value stays nullopt while ok still reflects a broken reply.
    if (values.empty()) return r;
    auto get = [&](std::string_view tag) -> std::optional<double> {
        auto it = values.find(tag);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    // Tags absent from the reply leave their fields nullopt.
    AccountMetrics m;
    m.availableFunds = get("AvailableFunds");
    m.openPl = get("UnrealizedPnL");
    m.equity = get("EquityWithLoanValue");
    m.initialMargin = get("InitMarginReq");
    m.maintenanceMargin = get("MaintMarginReq");
    m.netLiquidation = get("NetLiquidation");
    m.cashWithoutLoan = get("TotalCashValue");
    m.stockBuyingPower = get("BuyingPower");
    m.dayClosedPl = get("RealizedPnL");
    r.value = m;
    return r;
}

}  // namespace varnel::core
