/*
 * Turns split TWS frames into the records of messages.hpp, and builds the contract fields that
 * requests send. Fixed-layout messages are checked once by need and then read by position through
 * field_index or field_at. Messages whose later parts depend on earlier values are walked in order
 * by Cursor; its first failure sticks, so a decoder checks ok() once at the end. Every kept text
 * goes through set_text or valid_utf8, and every count read from the wire is bounded by the fields
 * still present before anything is reserved. A matching-symbols answer is validated whole and kept
 * as bytes, and each sample is rebuilt when asked for.
 */
#include "twsapi/src/messages.hpp"

#include <fmt/format.h>

#include "runtime/src/peer_text.hpp"
#include "twsapi/src/text.hpp"

namespace varnel::twsapi {

// Fills only symbol, sec_type, exchange and currency; every other field keeps its default, so
// con_id and strike stay 0.
Contract Contract::stock(std::string symbol, std::string exchange, std::string currency) {
    Contract c;
    c.symbol = std::move(symbol);
    c.sec_type = "STK";
    c.exchange = std::move(exchange);
    c.currency = std::move(currency);
    return c;
}

// Pairs each Contract field with its name, in the order requests carry them, so reordering this
// list changes what a request sends.
std::vector<FieldValue> contract_values(const Contract& c) {
    return {{"con_id", c.con_id},         {"symbol", c.symbol},
            {"sec_type", c.sec_type},     {"last_trade_date", c.last_trade_date},
            {"strike", c.strike},         {"right", c.right},
            {"multiplier", c.multiplier}, {"exchange", c.exchange},
            {"primary_exchange", c.primary_exchange}, {"currency", c.currency},
            {"local_symbol", c.local_symbol}, {"trading_class", c.trading_class}};
}

namespace {

// Binds var to a TwsResult's value, or returns its error from the enclosing function. It declares
// var and var_r in the current scope, so each name can be used only once per scope; this is why
// each case of decode_market_tick has its own braces.
#define TRY_ASSIGN(var, expr)                          \
    auto var##_r = (expr);                             \
    if (!var##_r) return Err{std::move(var##_r).error()}; \
    auto var = *var##_r

// Field 0 of a frame is the message id, so a layout of n fields needs n + 1 + extra entries. For
// example, 5 fields and no extra need a frame of at least 6. Longer frames pass, and their extra
// fields are ignored.
TwsResult<void> need(const Frame& f, const MessageLayout& l, std::size_t extra = 0) {
    if (f.size() < l.fields.size() + 1 + extra)
        return Err{TwsError(ErrorKind::Protocol, fmt::format("truncated message {}: {} fields, {} expected", l.id,
                                                             f.size(), l.fields.size() + 1 + extra))};
    return {};
}

// Every text a record keeps is valid UTF-8.
void set_text(std::string& out, std::string_view in) { assign_valid_utf8(out, in); }

// Typed reads at a compile-time frame index I. The layout's field I - 1 names the field in errors,
// because frame index 0 holds the id. No bounds check is done here, so callers run need first.
template <const MessageLayout& L>
struct At {
    const Frame& f;
    template <std::size_t I>
    TwsResult<int> i32() const {
        auto r = parse_int(f[I], L.fields[I - 1].name);
        if (!r) return Err{std::move(r).error()};
        // parse_int gives a wider integer; a value outside int32 becomes a Protocol error instead
        // of being truncated.
        if (*r < INT32_MIN || *r > INT32_MAX)
            return Err{TwsError(ErrorKind::Protocol, fmt::format("field {} is out of range", L.fields[I - 1].name))};
        return static_cast<int>(*r);
    }
    template <std::size_t I>
    TwsResult<double> d() const { return parse_double(f[I], L.fields[I - 1].name); }
    template <std::size_t I>
    TwsResult<std::optional<double>> opt() const { return parse_optional_double(f[I], L.fields[I - 1].name); }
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
    TRY_ASSIGN(size, (a.opt<field_index(kMarketDepth, "size")>()));
    row.position = pos;
    row.operation = op;
    row.side = side;
    row.price = price;
    row.size = size.value_or(0.0);  // every row has a size: an unset one is none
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
    TRY_ASSIGN(size, (a.opt<field_index(kMarketDepthL2, "size")>()));
    // is_smart_depth is read directly with parse_bool, because At has no bool reader.
    TRY_ASSIGN(smart, parse_bool(f[field_index(kMarketDepthL2, "is_smart_depth")], "is_smart_depth"));
    row.position = pos;
    row.operation = op;
    row.side = side;
    row.price = price;
    row.size = size.value_or(0.0);  // every row has a size: an unset one is none
    set_text(row.market_maker, f[field_index(kMarketDepthL2, "market_maker")]);
    // The flag is set for every message 13, even when the market maker field is empty;
    // decode_market_depth leaves it false.
    row.has_market_maker = true;
    row.smart_depth = smart;
    return row;
}

TwsResult<TradeTick> decode_trade_tick(const Frame& f) {
    if (auto r = need(f, kTickByTick); !r) return Err{std::move(r).error()};
    At<kTickByTick> a{f};
    TRY_ASSIGN(type, (a.i32<field_index(kTickByTick, "tick_type")>()));
    // Any tick type other than 1 or 2 is refused as a Protocol error before the body is read.
    if (type != 1 && type != 2)
        return Err{TwsError(ErrorKind::Protocol, fmt::format("tick-by-tick type {} is not a trade", type))};
    TRY_ASSIGN(time, parse_int(f[field_index(kTickByTick, "time")], "time"));
    // The Last body's fields come after the head's fields in the same frame, so each body position
    // is field_at into kTickByTickLast offset by the head's length.
    const std::size_t base = kTickByTick.fields.size();  // body fields follow the head
    // need covered only the head, so the body's length is checked here before body() indexes into
    // the frame.
    if (f.size() < base + 1 + kTickByTickLast.fields.size())
        return Err{TwsError(ErrorKind::Protocol, "truncated message 99")};
    auto body = [&](std::string_view name) { return f[base + field_at(kTickByTickLast, name)]; };
    TradeTick t;
    t.tick_type = type;
    t.time = time;
    TRY_ASSIGN(price, parse_double(body("price"), "price"));
    TRY_ASSIGN(size, parse_optional_double(body("size"), "size"));
    TRY_ASSIGN(mask, parse_int(body("attr_mask"), "attr_mask"));
    t.price = price;
    t.size = size;
    t.attr_mask = static_cast<int>(mask);
    set_text(t.exchange, body("exchange"));
    set_text(t.special_conditions, body("special_conditions"));
    return t;
}

TwsResult<MarketTick> decode_market_tick(const Frame& f) {
    MarketTick t;
    // The message id picks the layout. Each case checks its own length with need, because the four
    // tick messages differ in size.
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
            set_text(t.text, f[field_index(kTickString, "value")]);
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
    set_text(c.symbol, at("symbol"));
    set_text(c.sec_type, at("sec_type"));
    set_text(c.last_trade_date, at("last_trade_date"));
    TRY_ASSIGN(strike, parse_optional_double(at("strike"), "strike"));
    // An unset strike becomes 0, since Contract has no absent strike; min_tick is handled the same
    // way below.
    c.strike = strike.value_or(0);
    set_text(c.right, at("right"));
    set_text(c.exchange, at("exchange"));
    set_text(c.currency, at("currency"));
    set_text(c.local_symbol, at("local_symbol"));
    set_text(d.market_name, at("market_name"));
    set_text(c.trading_class, at("trading_class"));
    TRY_ASSIGN(con_id, parse_int(at("con_id"), "con_id"));
    c.con_id = con_id;
    TRY_ASSIGN(min_tick, parse_optional_double(at("min_tick"), "min_tick"));
    d.min_tick = min_tick.value_or(0);
    set_text(c.multiplier, at("multiplier"));
    set_text(d.order_types, at("order_types"));
    set_text(d.valid_exchanges, at("valid_exchanges"));
    TRY_ASSIGN(under, parse_int(at("under_con_id"), "under_con_id"));
    d.under_con_id = under;
    d.long_name = unescape_tws_text(at("long_name"));
    set_text(c.primary_exchange, at("primary_exchange"));
    set_text(d.contract_month, at("contract_month"));
    set_text(d.industry, at("industry"));
    set_text(d.category, at("category"));
    set_text(d.subcategory, at("subcategory"));
    set_text(d.time_zone_id, at("time_zone_id"));
    set_text(d.trading_hours, at("trading_hours"));
    set_text(d.liquid_hours, at("liquid_hours"));
    // The securities ids follow as count pairs of fields, and each pair becomes one entry of
    // sec_ids.
    TRY_ASSIGN(count, parse_int(at("sec_id_list_count"), "sec_id_list_count"));
    const std::size_t after = field_index(kContractData, "sec_id_list_count") + 1;
    // need has already shown that the frame reaches sec_id_list_count, so this cannot underflow.
    // With 7 fields left, a count of 3 passes and a count of 4 fails, because 4 > 7 / 2.
    const std::size_t left = f.size() - after;
    // The count is bounded by the fields actually present, so a hostile count allocates nothing.
    if (count < 0 || static_cast<std::uint64_t>(count) > left / 2)
        return Err{TwsError(ErrorKind::Protocol,
                            fmt::format("sec_id_list_count {} exceeds the {} fields left", count, left))};
    d.sec_ids.reserve(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i)
        d.sec_ids.emplace_back(valid_utf8(f[after + 2 * i]), valid_utf8(f[after + 2 * i + 1]));
    const std::size_t tail = after + 2 * static_cast<std::size_t>(count);
    // The - 1 turns field_index's frame position, which counts the id as 0, into an offset from
    // tail, the first field after the securities ids.
    const std::size_t stock_type = tail + field_index(kContractDataTail, "stock_type") - 1;
    // A frame that ends before stock_type is accepted; stock_type is read only when it is present
    // and otherwise stays empty.
    if (stock_type < f.size()) set_text(d.stock_type, f[stock_type]);
    return d;
}

// f.size() is compared with the field count without the id's slot, so a frame one field short of
// the full layout still passes.
TwsResult<ErrorMessage> decode_error(const Frame& f) {
    // The last field (advanced reject JSON) may be missing in older forms.
    if (f.size() < kErrMsg.fields.size())
        return Err{TwsError(ErrorKind::Protocol, "truncated message 4")};
    ErrorMessage e;
    TRY_ASSIGN(id, parse_int(f[field_index(kErrMsg, "id")], "id"));
    TRY_ASSIGN(code, parse_int(f[field_index(kErrMsg, "code")], "code"));
    // code must fit the int in ErrorMessage; id keeps its full 64-bit value without a range check.
    if (code < INT32_MIN || code > INT32_MAX) return Err{TwsError(ErrorKind::Protocol, "error code out of range")};
    e.id = id;
    e.code = static_cast<int>(code);
    // Cleaned once, here: every log line, error text and event that carries it gets it fit for one line
    // and within the bound, whatever the gateway wrote.
    e.message = runtime::log_text(unescape_tws_text(f[field_index(kErrMsg, "message")]));
    return e;
}

namespace {

// Reads a frame field by field where parts depend on earlier values. The first failure sticks and
// every later read returns a zero value.
class Cursor {
public:
    // at is the frame index of the first field to read; decoders pass 1 to start after the message
    // id.
    Cursor(const Frame& f, std::size_t at) : f_(f), at_(at) {}
    bool ok() const noexcept { return !err_; }
    // Returns a default TwsError (kind Io, empty text) when nothing failed, so callers check ok()
    // first.
    TwsError error() const { return err_ ? *err_ : TwsError(); }
    // The fields not yet read, and 0 once the cursor has reached the end.
    std::size_t left() const noexcept { return at_ < f_.size() ? f_.size() - at_ : 0; }
    std::size_t index() const noexcept { return at_; }

    // Returns the next field and advances. Past the end it records a Protocol error that names the
    // missing field and the message id taken from f_[0].
    std::string_view text(std::string_view name) {
        if (err_) return {};
        if (at_ >= f_.size()) {
            err_ = TwsError(ErrorKind::Protocol, fmt::format("truncated message {}: no field {}", f_[0], name));
            return {};
        }
        return f_[at_++];
    }
    // A failed text read or a failed parse both set err_ and return 0, so callers can chain reads
    // and check once.
    std::int64_t i64(std::string_view name) {
        auto t = text(name);
        if (err_) return 0;
        auto r = parse_int(t, name);
        if (!r) {
            err_ = std::move(r).error();
            return 0;
        }
        return *r;
    }
    // The range is checked only when the read itself succeeded, so the first error recorded is the
    // one kept.
    std::int32_t i32(std::string_view name) {
        auto v = i64(name);
        if (!err_ && (v < INT32_MIN || v > INT32_MAX)) {
            err_ = TwsError(ErrorKind::Protocol, fmt::format("field {} is out of range", name));
            return 0;
        }
        return static_cast<std::int32_t>(v);
    }
    std::optional<double> opt(std::string_view name) {
        auto t = text(name);
        if (err_) return std::nullopt;
        auto r = parse_optional_double(t, name);
        if (!r) {
            err_ = std::move(r).error();
            return std::nullopt;
        }
        return *r;
    }
    // A figure: an unset one reads as 0 where the record has no "absent".
    double num(std::string_view name) { return opt(name).value_or(0); }
    // The fields [from, from + n) of `part` (all of them by default), read and dropped.
    void skip(const MessageLayout& part, std::size_t from = 0, std::size_t n = SIZE_MAX) {
        // Each field is read rather than jumped over, so a truncation inside the span still sets
        // the error. n counts fields: from = 1 with n = 3 reads fields 1 to 3 of part.
        for (std::size_t i = from; i < part.fields.size() && i - from < n; ++i) (void)text(part.fields[i].name);
    }
    // A count of groups of `width` fields: bounded by the fields left after `reserve` more that must
    // follow, so a hostile count allocates nothing.
    std::size_t count(std::string_view name, std::size_t width, std::size_t reserve = 0) {
        // Example: 10 fields left, reserve 2 and width 4 give room 8, so at most 2 groups. A count
        // of 3, or any negative count, is a Protocol error and yields 0. A width of 0 checks only
        // the sign.
        auto n = i64(name);
        if (err_) return 0;
        const std::size_t room = left() > reserve ? left() - reserve : 0;
        if (n < 0 || (width > 0 && static_cast<std::uint64_t>(n) > room / width)) {
            err_ = TwsError(ErrorKind::Protocol, fmt::format("{} {} exceeds the {} fields left", name, n, left()));
            return 0;
        }
        return static_cast<std::size_t>(n);
    }

private:
    const Frame& f_;
    std::size_t at_;
    std::optional<TwsError> err_;
};

}  // namespace

TwsResult<OrderStatus> decode_order_status(const Frame& f) {
    // need with no extra demands every layout field, but a frame exactly one short is still
    // accepted. Either way, reads stop at why_held.
    if (auto r = need(f, kOrderStatus, 0); !r) {
        // The last field (market-cap price) is optional in older forms.
        if (f.size() < kOrderStatus.fields.size()) return Err{std::move(r).error()};
    }
    // Reads go in wire order and any failure sticks, so the single ok() check after why_held
    // covers all of them.
    Cursor c(f, 1);
    OrderStatus s;
    s.order_id = c.i32("order_id");
    set_text(s.status, c.text("status"));
    s.filled = c.opt("filled");
    s.remaining = c.opt("remaining");
    s.avg_fill_price = c.num("avg_fill_price");
    s.perm_id = c.i64("perm_id");
    s.parent_id = c.i32("parent_id");
    s.last_fill_price = c.num("last_fill_price");
    s.client_id = c.i32("client_id");
    set_text(s.why_held, c.text("why_held"));
    if (!c.ok()) return Err{c.error()};
    return s;
}

TwsResult<OpenOrder> decode_open_order(const Frame& f) {
    if (auto r = need(f, kOpenOrder); !r) return Err{std::move(r).error()};
    auto at = [&](std::string_view n) { return f[field_at(kOpenOrder, n)]; };
    OpenOrder o;
    // order_id and con_id are read from frame positions 1 and 2 with a Cursor, which gives the
    // int32 range check; the rest of the fixed part is read by position through at.
    Cursor head(f, 1);
    o.order_id = head.i32("order_id");
    o.contract.con_id = head.i64("con_id");
    if (!head.ok()) return Err{head.error()};
    Contract& k = o.contract;
    set_text(k.symbol, at("symbol"));
    set_text(k.sec_type, at("sec_type"));
    set_text(k.last_trade_date, at("last_trade_date"));
    set_text(k.right, at("right"));
    set_text(k.multiplier, at("multiplier"));
    set_text(k.exchange, at("exchange"));
    set_text(k.currency, at("currency"));
    set_text(k.local_symbol, at("local_symbol"));
    set_text(k.trading_class, at("trading_class"));
    set_text(o.action, at("action"));
    set_text(o.order_type, at("order_type"));
    set_text(o.tif, at("tif"));
    set_text(o.account, at("account"));
    TRY_ASSIGN(strike, parse_optional_double(at("strike"), "strike"));
    k.strike = strike.value_or(0);
    TRY_ASSIGN(qty, parse_optional_double(at("total_quantity"), "total_quantity"));
    o.total_quantity = qty.value_or(0);
    TRY_ASSIGN(lmt, parse_optional_double(at("lmt_price"), "lmt_price"));
    TRY_ASSIGN(aux, parse_optional_double(at("aux_price"), "aux_price"));
    o.lmt_price = lmt;
    o.aux_price = aux;
    TRY_ASSIGN(cid, parse_int(at("client_id"), "client_id"));
    TRY_ASSIGN(perm, parse_int(at("perm_id"), "perm_id"));
    o.client_id = static_cast<std::int32_t>(cid);
    o.perm_id = perm;

    // The parts that depend on earlier values, in wire order, up to the order state's status.
    Cursor c(f, kOpenOrder.fields.size() + 1);
    // The delta-neutral block is present only when delta_neutral_order_type, read from the fixed
    // part, is non-empty.
    if (!at("delta_neutral_order_type").empty()) c.skip(kOpenOrderDeltaNeutral);
    // Reads every field of kOpenOrderMid except its last; the next read is combo_legs_count.
    for (std::size_t i = 0; i + 1 < kOpenOrderMid.fields.size(); ++i) (void)c.text(kOpenOrderMid.fields[i].name);
    const std::size_t legs = c.count("combo_legs_count", kOpenOrderComboLeg.fields.size());
    // Each loop also stops as soon as c.ok() is false. After a failure, every read yields empty or
    // 0, so the conditional parts below take their short path and the error surfaces at the check
    // before the return.
    for (std::size_t i = 0; i < legs && c.ok(); ++i) c.skip(kOpenOrderComboLeg);
    const std::size_t leg_prices = c.count("order_combo_legs_count", 1);
    for (std::size_t i = 0; i < leg_prices && c.ok(); ++i) (void)c.text("order_combo_leg_price");
    const std::size_t params = c.count("smart_combo_routing_params_count", 2);
    for (std::size_t i = 0; i < params && c.ok(); ++i) {
        (void)c.text("tag");
        (void)c.text("value");
    }
    (void)c.text("scale_init_level_size");
    (void)c.text("scale_subs_level_size");
    const auto increment = c.opt("scale_price_increment");
    // The extra scale fields follow only when the increment is set and above 0; an unset increment
    // or 0 skips them.
    if (increment && *increment > 0) c.skip(kOpenOrderScaleMore);
    if (!c.text("hedge_type").empty()) (void)c.text("hedge_param");
    (void)c.text("opt_out_smart_routing");
    (void)c.text("clearing_account");
    (void)c.text("clearing_intent");
    (void)c.text("not_held");
    // A nonzero flag brings three fields of the delta-neutral contract.
    if (c.i64("delta_neutral_contract_present") != 0) {
        (void)c.text("dn_contract_con_id");
        (void)c.text("dn_contract_delta");
        (void)c.text("dn_contract_price");
    }
    // A count and its tag/value pairs follow only a non-empty algo_strategy.
    if (!c.text("algo_strategy").empty()) {
        const std::size_t n = c.count("algo_params_count", 2);
        for (std::size_t i = 0; i < n && c.ok(); ++i) {
            (void)c.text("tag");
            (void)c.text("value");
        }
    }
    (void)c.text("solicited");
    (void)c.text("what_if");
    // Decoding stops at the order state's status; later fields are not read and do not affect the
    // result.
    set_text(o.status, c.text("status"));
    if (!c.ok()) return Err{c.error()};
    return o;
}

// A fixed layout read by position. con_id keeps its full 64 bits, and position and avg_cost stay
// absent when unset instead of becoming 0.
TwsResult<PositionRow> decode_position(const Frame& f) {
    if (auto r = need(f, kPositionData); !r) return Err{std::move(r).error()};
    auto at = [&](std::string_view n) { return f[field_at(kPositionData, n)]; };
    PositionRow p;
    set_text(p.account, at("account"));
    TRY_ASSIGN(con_id, parse_int(at("con_id"), "con_id"));
    p.contract.con_id = con_id;
    set_text(p.contract.symbol, at("symbol"));
    set_text(p.contract.sec_type, at("sec_type"));
    set_text(p.contract.exchange, at("exchange"));
    set_text(p.contract.currency, at("currency"));
    set_text(p.contract.local_symbol, at("local_symbol"));
    set_text(p.contract.trading_class, at("trading_class"));
    TRY_ASSIGN(position, parse_optional_double(at("position"), "position"));
    TRY_ASSIGN(cost, parse_optional_double(at("avg_cost"), "avg_cost"));
    p.position = position;
    p.avg_cost = cost;
    return p;
}

TwsResult<AccountSummaryRow> decode_account_summary(const Frame& f) {
    if (auto r = need(f, kAccountSummary); !r) return Err{std::move(r).error()};
    // Every field is copied as valid UTF-8. value stays text with no number parsing, so every
    // tag's value passes.
    auto at = [&](std::string_view n) { return valid_utf8(f[field_at(kAccountSummary, n)]); };
    return AccountSummaryRow{at("account"), at("tag"), at("value"), at("currency")};
}

namespace {
// The fields one symbol sample takes at the least: its head, no derivative types, its tail.
constexpr std::size_t kSampleFields = kSymbolSample.fields.size() + kSymbolSampleTail.fields.size();
}  // namespace

TwsResult<SymbolSamples> decode_symbol_samples(const Frame& f) {
    Cursor c(f, 1);
    (void)c.i64("req_id");
    // Every sample takes at least kSampleFields fields, so the count can be at most the fields
    // left divided by that.
    const std::size_t n = c.count("sample_count", kSampleFields);
    SymbolSamples out;
    if (!c.ok() || n == 0) {
        if (!c.ok()) return Err{c.error()};
        return out;
    }
    // Every sample is checked here, so building one later cannot fail.
    const char* const base = f.payload().data();
    // Frame fields are views into the payload, so a field's offset is its data pointer minus the
    // payload's start; first is the offset where the first sample begins.
    const std::size_t first = static_cast<std::size_t>(f[c.index()].data() - base);
    out.starts_.reserve(n);
    for (std::size_t i = 0; i < n && c.ok(); ++i) {
        // Each start is stored relative to first, because fields_ will begin at first.
        out.starts_.push_back(static_cast<std::uint32_t>(static_cast<std::size_t>(f[c.index()].data() - base) - first));
        (void)c.i64("con_id");
        // Reads the head's fields between con_id and the derivative count, that is, every field
        // except its first and its last.
        c.skip(kSymbolSample, 1, kSymbolSample.fields.size() - 2);  // up to its derivative count
        // The derivative count is bounded after reserving this sample's tail plus the minimum
        // fields of every sample still to come. For example, with n = 3 and i = 0, it reserves the
        // tail plus 2 * kSampleFields.
        const std::size_t d = c.count("deriv_count", 1, kSymbolSampleTail.fields.size() + kSampleFields * (n - i - 1));
        for (std::size_t j = 0; j < d && c.ok(); ++j) (void)c.text("deriv_sec_type");
        c.skip(kSymbolSampleTail);
    }
    if (!c.ok()) return Err{c.error()};
    // end is the payload offset of the first field after the samples, or the payload's end when
    // the samples run to the last field. fields_ keeps the bytes in between, separators included.
    const std::size_t end = c.index() < f.size() ? static_cast<std::size_t>(f[c.index()].data() - base) : f.payload().size();
    out.fields_.assign(f.payload().substr(first, end - first));
    return out;
}

// Splits fields_ at NULs, starting at starts_[i]. decode_symbol_samples has already parsed each
// con_id and derivative count, so the fallbacks to 0 below are not taken for a decoded answer.
SymbolSample SymbolSamples::operator[](std::size_t i) const {
    std::string_view rest = std::string_view(fields_).substr(starts_[i]);
    auto next = [&rest] {
        const std::size_t nul = rest.find('\0');
        std::string_view v = rest.substr(0, nul);
        // A field with no NUL after it empties rest, so every later next() call yields an empty
        // view.
        rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
        return v;
    };
    SymbolSample s;
    auto con_id = parse_int(next(), "con_id");
    s.contract.con_id = con_id ? *con_id : 0;
    set_text(s.contract.symbol, next());
    set_text(s.contract.sec_type, next());
    set_text(s.contract.primary_exchange, next());
    set_text(s.contract.currency, next());
    // The exchange is not read from the sample; every sample is given SMART.
    s.contract.exchange = "SMART";
    auto count = parse_int(next(), "deriv_count");
    const std::int64_t d = count ? *count : 0;
    for (std::int64_t j = 0; j < d; ++j) s.derivative_sec_types.push_back(valid_utf8(next()));
    set_text(s.description, next());
    set_text(s.issuer_id, next());
    return s;
}

// Skips i NUL-terminated fields. For payload "4\0a\0b\0", field(2) is "b", field(3) is empty, and
// field(4) is empty because the fourth NUL is not found.
std::string_view RawMessage::field(std::size_t i) const noexcept {
    std::string_view rest = payload;
    for (; i > 0; --i) {
        const std::size_t nul = rest.find('\0');
        if (nul == std::string_view::npos) return {};
        rest.remove_prefix(nul + 1);
    }
    return rest.substr(0, rest.find('\0'));
}

// Only daily is required. unrealized and realized are read only while fields remain, so a frame
// ending after daily leaves both absent, just as an unset marker in either does.
TwsResult<PnlUpdate> decode_pnl(const Frame& f) {
    Cursor c(f, 1);
    (void)c.i64("req_id");
    PnlUpdate p;
    // num turns an unset daily figure into 0.
    p.daily = c.num("daily_pnl");
    if (c.left() > 0) p.unrealized = c.opt("unrealized_pnl");
    if (c.left() > 0) p.realized = c.opt("realized_pnl");
    if (!c.ok()) return Err{c.error()};
    return p;
}

}  // namespace varnel::twsapi
