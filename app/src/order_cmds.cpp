// The order commands: place_order, cancel_order, close_position and close_symbol_position. None
// changes the trading state or emits: the order and its later states come through the broker's push
// stream. Every order is checked by the core's order check before the broker sees it.
#include <charconv>
#include <cmath>

#include "app/src/trading_cmds.hpp"
#include "app/src/trading_frame.hpp"
#include "core/src/debug_log.hpp"
#include "core/src/json/writer.hpp"
#include "core/src/trading/order_check.hpp"
#include "core/src/trading/symbol_text.hpp"

namespace varnel::app {

namespace {

// The quantity as people write it: 100, 0.5 (no exponent, no trailing ".0").
std::string plain_number(double v) {
    // Non-finite values are spelled out here; to_chars is only given finite ones.
    if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
    char buf[400];
    // With no precision, to_chars gives the shortest round-trip digits, so 0.5 stays "0.5" and 100
    // stays "100". 400 bytes holds the longest fixed double.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// A price: None, or Some(12.0) with at least one digit after the point.
std::string shown_price(std::optional<double> v) {
    if (!v) return "None";
    // Non-finite prices go through plain_number, so they read "inf" or "NaN" inside Some(...).
    if (!std::isfinite(*v)) return "Some(" + plain_number(*v) + ")";
    return "Some(" + core::json::format_f64(*v) + ")";
}

std::optional<std::string> instrument_id_for(const core::AppState& st, std::string_view symbol) {
    const core::Instrument* inst = st.find_instrument_by_symbol(symbol);
    return inst ? inst->id : std::nullopt;
}

// "CLOSING" when the first position in `symbol` is reduced by an order on `side`.
std::optional<std::string> position_effect_for(const core::AppState& st, std::string_view symbol,
                                                std::string_view side) {
    // Only the first position with this symbol decides. A long 100 with SELL gives "CLOSING", and
    // a long 100 with BUY gives none; later positions are not looked at.
    for (const core::Position& p : st.positions) {
        if (p.symbol != symbol) continue;
        if (p.quantity && ((*p.quantity > 0 && side == "SELL") || (*p.quantity < 0 && side == "BUY")))
            return std::string("CLOSING");
        return std::nullopt;
    }
    return std::nullopt;
}

using OptText = std::optional<std::string>;
// The view borrows from the optional it is given, so that optional must outlive the call that
// reads it.
std::optional<std::string_view> view(const OptText& t) {
    return t ? std::optional<std::string_view>(*t) : std::nullopt;
}

// The number of shares a close sends: all of |q| for a fraction of 1 or more; otherwise the
// fraction's share rounded up, at least one share and never more than the position.
double close_quantity(double q, double fraction) {
    // Example: q = −7 and fraction 0.5 give a = 7 and ceil(3.5) = 4. A fraction of 0, or NaN,
    // gives 1. q = 0.4 with fraction 0.5 gives ceil(0.2) = 1, capped to 0.4.
    const double a = std::fabs(q);
    if (fraction >= 1) return a;
    double n = std::ceil(a * fraction);
    if (!(n >= 1)) n = 1;
    if (n >= a) n = a;
    return n;
}

}  // namespace

CommandTask place_order(StatePtr state, std::string symbol, std::string side, std::string order_type,
                        double quantity, std::optional<double> price, std::optional<double> stop_price,
                        std::string tif) {
    // Logged before any check, so rejected orders appear in the debug log too.
    core::log_debug_line("[order] place_order: symbol=" + symbol + " side=" + side + " type=" + order_type +
                         " qty=" + plain_number(quantity) + " price=" + shown_price(price) +
                         " stop=" + shown_price(stop_price) + " tif=" + tif);
    // Bad input never reaches a broker: a broker may read any side but "BUY" as a sell.
    if (core::trim_white_space(symbol).empty()) co_return Err{std::string("Symbol cannot be empty")};
    if (auto checked = core::check_order({side, order_type, quantity, price, stop_price, tif, std::nullopt});
        !checked)
        co_return Err{checked.error().display()};

    OptText instrument_id, effect;
    {
        // The lock is held only for the lookups and is released at the end of the block, before
        // the broker call is awaited.
        auto st = co_await state->trading_state.lock();
        // Without a trading state, the instrument ID and effect stay none, and the order is still
        // handed to call_broker.
        if (*st) {
            // Instruments and positions are matched on the upper-cased symbol, while the broker
            // gets the symbol as typed.
            const std::string upper = core::upper_case(symbol);
            instrument_id = instrument_id_for(**st, upper);
            effect = position_effect_for(**st, upper, side);
        }
    }
    // The lambda owns every string. The views passed to the broker borrow from its captures, which
    // live as long as the call.
    auto call = [symbol = std::move(symbol), side = std::move(side), order_type = std::move(order_type), quantity,
                 price, stop_price, tif = std::move(tif), effect = std::move(effect),
                 instrument_id = std::move(instrument_id)](const core::Broker& b) {
        return b.place_order(symbol, side, order_type, quantity, price, stop_price, tif, view(effect),
                             view(instrument_id));
    };
    auto reply = co_await call_broker(*state, std::move(call));
    if (!reply) co_return Err{std::move(reply).error()};
    co_return answer_broker_text(std::move(reply).value());
}

CommandTask cancel_order(StatePtr state, std::string order_chain_id) {
    // The broker is cloned before the account is read, so a broker error is reported ahead of a
    // missing account.
    auto broker = co_await clone_broker(*state);
    if (!broker) co_return Err{std::move(broker).error()};
    OptText account;
    {
        auto st = co_await state->trading_state.lock();
        if (*st) account = (*st)->current_account_id();
    }
    if (!account) co_return Err{std::string("No account ID available")};
    auto call = [account = std::move(*account), id = std::move(order_chain_id)](const core::Broker& b) {
        return b.cancel_order(account, id);
    };
    auto reply = co_await run_broker_call(std::move(broker).value(), std::move(call));
    if (!reply) co_return Err{std::move(reply).error()};
    co_return answer_broker_text(std::move(reply).value());
}

CommandTask close_position(StatePtr state, std::string position_code, std::string symbol) {
    auto call = [code = std::move(position_code), symbol = std::move(symbol)](const core::Broker& b) {
        return b.close_position(code, symbol);
    };
    auto reply = co_await call_broker(*state, std::move(call));
    if (!reply) co_return Err{std::move(reply).error()};
    co_return answer_broker_text(std::move(reply).value());
}

CommandTask close_symbol_position(StatePtr state, std::string symbol, double fraction, std::optional<double> price) {
    const std::string upper = core::upper_case(symbol);
    double q = 0;
    {
        auto st = co_await state->trading_state.lock();
        if (!*st) co_return not_connected();
        const core::Position* found = nullptr;
        for (const core::Position& p : (*st)->positions) {
            // A position matches either by symbol or by its position code, both compared
            // upper-cased.
            if (p.symbol == upper || (p.positionKey && p.positionKey->positionCode == upper)) {
                found = &p;
                break;
            }
        }
        if (!found) co_return Err{"No position found for " + symbol};
        // A missing quantity counts as zero and is rejected, since a close of zero shares has no
        // side.
        q = found->quantity.value_or(0.0);
        if (q == 0) co_return Err{"Position for " + symbol + " has zero quantity"};
    }
    // The first lock was released, so the state is locked again, and the instrument may now differ
    // from the one at the position lookup.
    auto broker = co_await clone_broker(*state);
    if (!broker) co_return Err{std::move(broker).error()};
    OptText instrument_id;
    {
        auto st = co_await state->trading_state.lock();
        if (*st) instrument_id = instrument_id_for(**st, upper);
    }
    // A long position is closed by selling and a short one by buying.
    const std::string side = q > 0 ? "SELL" : "BUY";
    const double n = close_quantity(q, fraction);
    const std::string order_type = price ? "LIMIT" : "MARKET";
    // The computed close goes through the same order check as place_order, with no stop price and
    // a DAY time in force.
    if (auto checked = core::check_order({side, order_type, n, price, std::nullopt, "DAY", std::nullopt}); !checked)
        co_return Err{checked.error().display()};

    auto call = [upper, side, order_type, n, price, instrument_id = std::move(instrument_id)](const core::Broker& b) {
        // Always marked "CLOSING", so the broker sees it as reducing the position.
        return b.place_order(upper, side, order_type, n, price, std::nullopt, "DAY", "CLOSING", view(instrument_id));
    };
    auto reply = co_await run_broker_call(std::move(broker).value(), std::move(call));
    if (!reply) co_return Err{std::move(reply).error()};
    co_return answer_broker_text(std::move(reply).value());
}

}  // namespace varnel::app
