// search_symbol and subscribe_quotes.
#include "app/src/trading_cmds.hpp"
#include "app/src/trading_frame.hpp"
#include "core/src/json/writer.hpp"
#include "core/src/trading/symbol_text.hpp"

namespace varnel::app {

namespace {

// {"borrow_status":..,"description":..,"symbol":..}: keys in ascending order.
std::string search_answer(const std::optional<std::string>& symbol, const std::optional<std::string>& description,
                          const std::optional<std::string>& borrow_status) {
    // A missing symbol or description is written as an empty string rather than left out, while
    // the borrow status goes to the writer still optional.
    std::string out;
    core::json::JsonWriter w(out);
    w.begin_object();
    w.field("borrow_status", borrow_status);
    w.field("description", description.value_or(std::string()));
    w.field("symbol", symbol.value_or(std::string()));
    w.end_object();
    return out;
}

// The answer from the trading state's instruments, or none. An instrument whose symbol only begins
// with the query is answered without a borrow status: a badge must belong to the symbol asked for.
std::optional<std::string> from_state(const core::AppState& st, const std::string& upper) {
    // The exact lookup runs before the prefix scan, so for query "AB" with instruments "ABC" then
    // "AB", "AB" is answered even though "ABC" comes first in the list.
    if (const core::Instrument* exact = st.find_instrument_by_symbol(upper))
        return search_answer(exact->symbol, exact->description, core::instrument_borrow_status(exact->additionalFields));
    for (const core::Instrument& inst : st.instruments) {
        if (!inst.symbol) continue;
        // Both sides are compared upper-cased: the caller has already upper-cased the query.
        const std::string own = core::upper_case(*inst.symbol);
        if (own.starts_with(upper)) {
            // After a prefix match, equal length means the same symbol once upper-cased, such as a
            // stored "abc" for the query "ABC", which still gets its borrow status.
            const bool same_symbol = own.size() == upper.size();
            return search_answer(inst.symbol, inst.description,
                                 same_symbol ? core::instrument_borrow_status(inst.additionalFields) : std::nullopt);
        }
    }
    return std::nullopt;
}

}  // namespace

// The query is upper-cased once here and that form is used for the state lookup and both broker
// calls.
CommandTask search_symbol(StatePtr state, std::string query) {
    const std::string upper = core::upper_case(query);
    {
        // The trading state is locked only inside this block and released before any broker call.
        auto st = co_await state->trading_state.lock();
        if (*st) {
            if (auto found = from_state(**st, upper)) co_return std::move(*found);
        }
    }
    // Without a local answer the broker is asked; failing to get one ends the command with that
    // error.
    auto broker = co_await clone_broker(*state);
    if (!broker) co_return Err{std::move(broker).error()};

    auto search = [upper](const core::Broker& b) { return b.search_symbols(upper); };
    // The outer result fails when the call itself could not run, which is a command error; an
    // inner broker failure instead falls through to the instrument-information lookup.
    auto hits = co_await run_broker_call(broker.value(), std::move(search));
    if (!hits) co_return Err{std::move(hits).error()};
    if (hits->ok() && !hits->value().empty()) {
        const auto& list = hits->value();
        // The first hit is the default, but a hit whose name equals the query wins: query "AB"
        // with hits "ABC", "AB" answers "AB". Broker hits carry no borrow status.
        const core::SymbolSuggest* pick = &list.front();
        for (const auto& h : list) {
            if (h.name == upper) {
                pick = &h;
                break;
            }
        }
        co_return search_answer(pick->name, pick->description, std::nullopt);
    }
    // An empty or failed search falls back to the instrument information.
    auto describe = [upper](const core::Broker& b) { return b.instrument_info(upper); };
    // The broker is moved into this last call, as nothing uses it afterwards.
    auto info = co_await run_broker_call(std::move(broker).value(), std::move(describe));
    if (!info) co_return Err{std::move(info).error()};
    // A broker that cannot describe the symbol answers null, not an error.
    if (!info->ok()) co_return answer_null();
    const core::Instrument& inst = info->value();
    co_return search_answer(inst.symbol, inst.description, core::instrument_borrow_status(inst.additionalFields));
}

CommandTask subscribe_quotes(StatePtr state, std::vector<std::string> symbols) {
    // The lambda owns the symbols, and the views are built inside it, so they point at strings
    // that live as long as the call.
    auto call = [symbols = std::move(symbols)](const core::Broker& b) {
        std::vector<std::string_view> views(symbols.begin(), symbols.end());
        return b.subscribe_quotes(views);
    };
    auto reply = co_await call_broker(*state, std::move(call));
    if (!reply) co_return Err{std::move(reply).error()};
    // A broker-side failure is reported through the "Subscribe failed: {}" text.
    co_return answer_broker_void(std::move(reply).value(), "Subscribe failed: {}");
}

}  // namespace varnel::app
