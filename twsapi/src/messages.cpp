#include "twsapi/src/messages.hpp"

#include <fmt/format.h>

namespace varnel::twsapi {

Contract Contract::stock(std::string symbol, std::string exchange, std::string currency) {
    Contract c;
    c.symbol = std::move(symbol);
    c.sec_type = "STK";
    c.exchange = std::move(exchange);
    c.currency = std::move(currency);
    return c;
}

std::vector<FieldValue> contract_values(const Contract& c) {
    return {{"con_id", c.con_id},         {"symbol", c.symbol},
            {"sec_type", c.sec_type},     {"last_trade_date", c.last_trade_date},
            {"strike", c.strike},         {"right", c.right},
            {"multiplier", c.multiplier}, {"exchange", c.exchange},
            {"primary_exchange", c.primary_exchange}, {"currency", c.currency},
            {"local_symbol", c.local_symbol}, {"trading_class", c.trading_class}};
}

namespace {

#define TRY_ASSIGN(var, expr)                          \
    auto var##_r = (expr);                             \
    if (!var##_r) return Err{std::move(var##_r).error()}; \
    auto var = *var##_r

TwsResult<void> need(const Frame& f, const MessageLayout& l, std::size_t extra = 0) {
    if (f.size() < l.fields.size() + 1 + extra)
        return Err{TwsError(ErrorKind::Protocol, fmt::format("truncated message {}: {} fields, {} expected", l.id,
                                                             f.size(), l.fields.size() + 1 + extra))};
    return {};
}

template <const MessageLayout& L>
struct At {
    const Frame& f;
    template <std::size_t I>
    TwsResult<int> i32() const {
        auto r = parse_int(f[I], L.fields[I - 1].name);
        if (!r) return Err{std::move(r).error()};
        if (*r < INT32_MIN || *r > INT32_MAX)
            return Err{TwsError(ErrorKind::Protocol, fmt::format("field {} is out of range", L.fields[I - 1].name))};
        return static_cast<int>(*r);
    }
    template <std::size_t I>
    TwsResult<double> d() const { return parse_double(f[I], L.fields[I - 1].name); }
};

}  // namespace

TwsResult<DepthRow> decode_market_depth(const Frame& f) {
    if (auto r = need(f, kMarketDepth); !r) return Err{std::move(r).error()};
    At<kMarketDepth> a{f};
    DepthRow row;
    TRY_ASSIGN(pos, (a.i32<field_index(kMarketDepth, "position")>()));
    TRY_ASSIGN(op, (a.i32<field_index(kMarketDepth, "operation")>()));
    TRY_ASSIGN(side, (a.i32<field_index(kMarketDepth, "side")>()));
    TRY_ASSIGN(price, (a.d<field_index(kMarketDepth, "price")>()));
    TRY_ASSIGN(size, (a.d<field_index(kMarketDepth, "size")>()));
    row.position = pos;
    row.operation = op;
    row.side = side;
    row.price = price;
    row.size = size;
    return row;
}

TwsResult<DepthRow> decode_market_depth_l2(const Frame& f) {
    if (auto r = need(f, kMarketDepthL2); !r) return Err{std::move(r).error()};
    At<kMarketDepthL2> a{f};
    DepthRow row;
    TRY_ASSIGN(pos, (a.i32<field_index(kMarketDepthL2, "position")>()));
    TRY_ASSIGN(op, (a.i32<field_index(kMarketDepthL2, "operation")>()));
    TRY_ASSIGN(side, (a.i32<field_index(kMarketDepthL2, "side")>()));
    TRY_ASSIGN(price, (a.d<field_index(kMarketDepthL2, "price")>()));
    TRY_ASSIGN(size, (a.d<field_index(kMarketDepthL2, "size")>()));
    TRY_ASSIGN(smart, parse_bool(f[field_index(kMarketDepthL2, "is_smart_depth")], "is_smart_depth"));
    row.position = pos;
    row.operation = op;
    row.side = side;
    row.price = price;
    row.size = size;
    row.market_maker.assign(f[field_index(kMarketDepthL2, "market_maker")]);
    row.has_market_maker = true;
    row.smart_depth = smart;
    return row;
}

TwsResult<TradeTick> decode_trade_tick(const Frame& f) {
    if (auto r = need(f, kTickByTick); !r) return Err{std::move(r).error()};
    At<kTickByTick> a{f};
    TRY_ASSIGN(type, (a.i32<field_index(kTickByTick, "tick_type")>()));
    if (type != 1 && type != 2)
        return Err{TwsError(ErrorKind::Protocol, fmt::format("tick-by-tick type {} is not a trade", type))};
    TRY_ASSIGN(time, parse_int(f[field_index(kTickByTick, "time")], "time"));
    const std::size_t base = kTickByTick.fields.size();  // body fields follow the head
    if (f.size() < base + 1 + kTickByTickLast.fields.size())
        return Err{TwsError(ErrorKind::Protocol, "truncated message 99")};
    auto body = [&](std::string_view name) { return f[base + field_at(kTickByTickLast, name)]; };
    TradeTick t;
    t.tick_type = type;
    t.time = time;
    TRY_ASSIGN(price, parse_double(body("price"), "price"));
    TRY_ASSIGN(size, parse_double(body("size"), "size"));
    TRY_ASSIGN(mask, parse_int(body("attr_mask"), "attr_mask"));
    t.price = price;
    t.size = size;
    t.attr_mask = static_cast<int>(mask);
    t.exchange.assign(body("exchange"));
    t.special_conditions.assign(body("special_conditions"));
    return t;
}

TwsResult<MarketTick> decode_market_tick(const Frame& f) {
    MarketTick t;
    TRY_ASSIGN(id, parse_int(f[0], "id"));
    switch (id) {
        case msg::kTickPrice: {
            if (auto r = need(f, kTickPrice); !r) return Err{std::move(r).error()};
            t.kind = MarketTick::Kind::Price;
            TRY_ASSIGN(type, parse_int(f[field_index(kTickPrice, "tick_type")], "tick_type"));
            TRY_ASSIGN(price, parse_optional_double(f[field_index(kTickPrice, "price")], "price"));
            TRY_ASSIGN(size, parse_optional_double(f[field_index(kTickPrice, "size")], "size"));
            TRY_ASSIGN(mask, parse_int(f[field_index(kTickPrice, "attr_mask")], "attr_mask"));
            t.tick_type = static_cast<int>(type);
            t.price = price;
            t.size = size;
            t.attr_mask = static_cast<int>(mask);
            return t;
        }
        case msg::kTickSize: {
            if (auto r = need(f, kTickSize); !r) return Err{std::move(r).error()};
            t.kind = MarketTick::Kind::Size;
            TRY_ASSIGN(type, parse_int(f[field_index(kTickSize, "tick_type")], "tick_type"));
            TRY_ASSIGN(size, parse_optional_double(f[field_index(kTickSize, "size")], "size"));
            t.tick_type = static_cast<int>(type);
            t.size = size;
            return t;
        }
        case msg::kTickString: {
            if (auto r = need(f, kTickString); !r) return Err{std::move(r).error()};
            t.kind = MarketTick::Kind::String;
            TRY_ASSIGN(type, parse_int(f[field_index(kTickString, "tick_type")], "tick_type"));
            t.tick_type = static_cast<int>(type);
            t.text.assign(f[field_index(kTickString, "value")]);
            return t;
        }
        case msg::kTickGeneric: {
            if (auto r = need(f, kTickGeneric); !r) return Err{std::move(r).error()};
            t.kind = MarketTick::Kind::Generic;
            TRY_ASSIGN(type, parse_int(f[field_index(kTickGeneric, "tick_type")], "tick_type"));
            TRY_ASSIGN(value, parse_double(f[field_index(kTickGeneric, "value")], "value"));
            t.tick_type = static_cast<int>(type);
            t.value = value;
            return t;
        }
        default: break;
    }
    return Err{TwsError(ErrorKind::Protocol, fmt::format("message {} is not a market-data tick", id))};
}

TwsResult<ContractDetails> decode_contract_details(const Frame& f) {
    if (auto r = need(f, kContractData); !r) return Err{std::move(r).error()};
    auto at = [&](std::string_view n) { return f[field_at(kContractData, n)]; };
    ContractDetails d;
    Contract& c = d.contract;
    c.symbol.assign(at("symbol"));
    c.sec_type.assign(at("sec_type"));
    c.last_trade_date.assign(at("last_trade_date"));
    TRY_ASSIGN(strike, parse_optional_double(at("strike"), "strike"));
    c.strike = strike.value_or(0);
    c.right.assign(at("right"));
    c.exchange.assign(at("exchange"));
    c.currency.assign(at("currency"));
    c.local_symbol.assign(at("local_symbol"));
    d.market_name.assign(at("market_name"));
    c.trading_class.assign(at("trading_class"));
    TRY_ASSIGN(con_id, parse_int(at("con_id"), "con_id"));
    c.con_id = con_id;
    TRY_ASSIGN(min_tick, parse_optional_double(at("min_tick"), "min_tick"));
    d.min_tick = min_tick.value_or(0);
    c.multiplier.assign(at("multiplier"));
    d.order_types.assign(at("order_types"));
    d.valid_exchanges.assign(at("valid_exchanges"));
    TRY_ASSIGN(under, parse_int(at("under_con_id"), "under_con_id"));
    d.under_con_id = under;
    d.long_name.assign(at("long_name"));
    c.primary_exchange.assign(at("primary_exchange"));
    d.contract_month.assign(at("contract_month"));
    d.industry.assign(at("industry"));
    d.category.assign(at("category"));
    d.subcategory.assign(at("subcategory"));
    d.time_zone_id.assign(at("time_zone_id"));
    d.trading_hours.assign(at("trading_hours"));
    d.liquid_hours.assign(at("liquid_hours"));
    TRY_ASSIGN(count, parse_int(at("sec_id_list_count"), "sec_id_list_count"));
    const std::size_t after = field_index(kContractData, "sec_id_list_count") + 1;
    const std::size_t left = f.size() - after;
    // The count is bounded by the fields actually present, so a hostile count allocates nothing.
    if (count < 0 || static_cast<std::uint64_t>(count) > left / 2)
        return Err{TwsError(ErrorKind::Protocol,
                            fmt::format("sec_id_list_count {} exceeds the {} fields left", count, left))};
    d.sec_ids.reserve(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i)
        d.sec_ids.emplace_back(std::string(f[after + 2 * i]), std::string(f[after + 2 * i + 1]));
    const std::size_t tail = after + 2 * static_cast<std::size_t>(count);
    const std::size_t stock_type = tail + field_index(kContractDataTail, "stock_type") - 1;
    if (stock_type < f.size()) d.stock_type.assign(f[stock_type]);
    return d;
}

TwsResult<ErrorMessage> decode_error(const Frame& f) {
    // The last field (advanced reject JSON) may be missing in older forms.
    if (f.size() < kErrMsg.fields.size())
        return Err{TwsError(ErrorKind::Protocol, "truncated message 4")};
    ErrorMessage e;
    TRY_ASSIGN(id, parse_int(f[field_index(kErrMsg, "id")], "id"));
    TRY_ASSIGN(code, parse_int(f[field_index(kErrMsg, "code")], "code"));
    if (code < INT32_MIN || code > INT32_MAX) return Err{TwsError(ErrorKind::Protocol, "error code out of range")};
    e.id = id;
    e.code = static_cast<int>(code);
    e.message.assign(f[field_index(kErrMsg, "message")]);
    return e;
}

}  // namespace varnel::twsapi
