// QUOTE, TRADE, SUMMARY, LADDER and TIME_AND_SALE bodies.
#include <utility>

#include "core/src/dxtrade/ws/message.hpp"
#include "core/src/dxtrade/ws/ws_log.hpp"
#include "core/src/json/sj_value.hpp"

namespace varnel::core::dxtrade::ws {

// A QUOTE element without a symbol gives none and is dropped from the list rather than failing it.
// markPrice fills last and date fills timestamp.
std::optional<PriceQuote> price_quote_from_quote_wire(QuoteWire&& w) {
    if (!w.symbol) return std::nullopt;
    PriceQuote q;
    q.symbol = std::move(*w.symbol);
    q.bid = w.bid;
    q.ask = w.ask;
    q.last = w.markPrice;
    q.timestamp = w.date;
    return q;
}

// TRADE elements follow the same symbol rule. Only last, time and volume are set, so bid and ask
// keep PriceQuote's defaults.
std::optional<PriceQuote> price_quote_from_trade_wire(TradeWire&& w) {
    if (!w.symbol) return std::nullopt;
    PriceQuote q;
    q.symbol = std::move(*w.symbol);
    q.last = w.last;
    q.timestamp = w.time;
    q.volume = w.volume;
    return q;
}

namespace detail {

namespace {

// Reads an array of Wire elements and converts each one. An element that Wire::read refuses fails
// the whole list with its error. An element the converter refuses is skipped. For example,
// [{symbol A}, {no symbol}, {symbol B}] gives two quotes, A then B. A non-array body fails with an
// invalid-type error naming "a sequence".
template <class Wire, class V, class Convert>
JsonResult<std::vector<PriceQuote>> read_prices(const V& body, Convert convert) {
    if (!body.is_array()) return Err{json::invalid_type(body, "a sequence")};
    std::vector<PriceQuote> out;
    const auto items = body.items();
    // Each element gives at most one quote, so the element count is an upper bound for the
    // reservation.
    out.reserve(items.size());
    for (const auto& e : items) {
        auto w = Wire::read(e, ReadMode::Value);
        if (!w) return Err{std::move(w).error()};
        if (auto q = convert(std::move(w).value())) out.push_back(std::move(*q));
    }
    return out;
}

}  // namespace

// On a failed read, the envelope goes back whole as Unhandled, keeping its type and body so the
// event layer can log them.
DxWsMessage decode_quote(WsEnvelope& env) {
    auto r = read_prices<QuoteWire>(env.body, price_quote_from_quote_wire);
    if (!r) {
        VARNEL_WS_DEBUG("[ws] Failed to parse QUOTE body: {}", r.error().message);
        return unhandled(env);
    }
    return DxWsMessage::Quote{std::move(r).value()};
}

DxWsMessage decode_trade(WsEnvelope& env) {
    auto r = read_prices<TradeWire>(env.body, price_quote_from_trade_wire);
    if (!r) {
        VARNEL_WS_DEBUG("[ws] Failed to parse TRADE body: {}", r.error().message);
        return unhandled(env);
    }
    return DxWsMessage::Trade{std::move(r).value()};
}

DxWsMessage decode_summary(WsEnvelope& env) {
    // Read whole so that a malformed summary is still reported; nothing of it is kept.
    auto r = read_list_body<SummaryWire>(env.body);
    if (!r) {
        VARNEL_WS_DEBUG("[ws] Failed to parse SUMMARY body: {}", r.error().message);
        return unhandled(env);
    }
    return DxWsMessage::Summary{};
}

// Books of every model are kept here. The filter to the "ORDER" model is applied later, when
// events are made.
DxWsMessage decode_ladder(WsEnvelope& env) {
    auto r = read_list_body<LadderBookWire>(env.body);
    if (!r) {
        VARNEL_WS_DEBUG("[ws] Failed to parse LADDER body: {}", r.error().message);
        return unhandled(env);
    }
    return DxWsMessage::Ladder{std::move(r).value()};
}

// Groups stay as read. They are split into one event per print only when events are made.
DxWsMessage decode_time_and_sale(WsEnvelope& env) {
    auto r = read_list_body<TimeAndSaleSymbolWire>(env.body);
    if (!r) {
        VARNEL_WS_DEBUG("[ws] Failed to parse TIME_AND_SALE body: {}", r.error().message);
        return unhandled(env);
    }
    return DxWsMessage::TimeAndSale{std::move(r).value()};
}

// Decodes the same five types as the functions above, but from a fast-parser view and without
// logging. A failed read or another type gives none, so the caller can fall back to the strict
// path, which logs the error.
std::optional<DxWsMessage> decode_market_view(std::string_view type, const json::SjValue& body) {
    if (type == "QUOTE") {
        auto r = read_prices<QuoteWire>(body, price_quote_from_quote_wire);
        if (r) return DxWsMessage::Quote{std::move(r).value()};
    } else if (type == "TRADE") {
        auto r = read_prices<TradeWire>(body, price_quote_from_trade_wire);
        if (r) return DxWsMessage::Trade{std::move(r).value()};
    } else if (type == "SUMMARY") {
        // The read only decides success, and the summary's content is not kept, matching
        // decode_summary.
        if (read_list_body<SummaryWire>(body)) return DxWsMessage::Summary{};
    } else if (type == "LADDER") {
        auto r = read_list_body<LadderBookWire>(body);
        if (r) return DxWsMessage::Ladder{std::move(r).value()};
    } else if (type == "TIME_AND_SALE") {
        auto r = read_list_body<TimeAndSaleSymbolWire>(body);
        if (r) return DxWsMessage::TimeAndSale{std::move(r).value()};
    }
    return std::nullopt;
}

}  // namespace detail
}  // namespace varnel::core::dxtrade::ws
