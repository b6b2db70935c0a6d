/*
 * Reads the push stream's JSON messages into typed records: the envelope, account lists, metrics,
 * routes, settings, search replies, market data and short-locate records. Each reader pairs a
 * constant list of field names and a RecordShape with a callback that read_record calls with a
 * field's index in that list and its value, and the callback's switch stores the field into the
 * record. When read_record reports a failure, the reader returns its error and drops the partly
 * filled record. Nested lists go through json::read_list_of or read_list_into with the same
 * ReadMode, and map-valued bodies go through read_hash_map. The market-data readers are templates
 * defined here and instantiated at the end for json::Value and json::SjValue, so one body serves
 * both kinds of value.
 */
#include "core/src/dxtrade/ws/wire.hpp"

#include "core/src/json/sj_value.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace varnel::core::dxtrade::ws {

using json::assign;
using json::bit;
using json::read_record;
using json::RecordShape;
using json::Status;
using json::Value;

namespace {

// A list of texts, or null for none.
JsonResult<std::optional<std::vector<std::string>>> read_opt_text_list(const Value& v) {
    // JSON null gives an empty optional, which differs from `[]` (an engaged optional holding an
    // empty list); any other value must be a list whose every element reads as a string.
    if (v.is_null()) return std::optional<std::vector<std::string>>{};
    auto r = json::read_list_of(v, json::read_string<Value>);
    // The element reader's error is passed on unchanged, so its location is whatever
    // json::read_list_of gave it.
    if (!r) return Err{std::move(r).error()};
    return std::optional<std::vector<std::string>>{std::move(r).value()};
}

// Unlike read_opt_text_list, there is no null case: the value goes straight to json::read_list_of,
// so null is treated like any other non-list.
JsonResult<std::vector<std::string>> read_text_list(const Value& v) {
    return json::read_list_of(v, json::read_string<Value>);
}

// A map of T read by `elem`, into a hash map. A key given more than once counts with its last
// value only (the earlier values are not read), in one pass whatever the number of members.
template <class Map, class F>
Status read_hash_map(Map& dst, const Value& v, F&& elem) {
    // A value that is not an object fails before `dst` is touched, so on this path the caller's
    // map keeps its old contents.
    if (!v.is_object()) return Err{json::invalid_type(v, "a map")};
    const auto& members = v.members();
    // From here `dst` is cleared and filled as members are read; a failure leaves it holding the
    // members read before it, and every caller in this file then drops it along with the error.
    dst.clear();
    dst.reserve(members.size());
    // Reads one member with `elem` and stores it under its key; emplace never overwrites an
    // existing key, which is why the duplicate path below must visit each key only once.
    const auto read_one = [&](const json::Member& m) -> Status {
        auto r = elem(m.value);
        if (!r) return Err{std::move(r).error()};
        dst.emplace(m.key, std::move(r).value());
        return {};
    };
    // Without repeated keys, every member is read in document order, stopping at the first
    // failure.
    if (!v.has_duplicate_keys()) {
        for (const json::Member& m : members)
            if (auto s = read_one(m); !s) return s;
        return {};
    }
    // With repeated keys, members are walked from last to first and a key already in `dst` is
    // skipped, so its last value wins and earlier ones are never read: for {"a":1,"a":"x"} read as
    // strings, "x" is stored and the 1 raises no type error.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (dst.find(it->key) != dst.end()) continue;
        if (auto s = read_one(*it); !s) return s;
    }
    return {};
}

// Adapts a record type's static read to the one-argument element reader that json::read_list_of
// takes, carrying `mode` into every element.
template <class R>
auto list_reader(ReadMode mode) {
    return [mode](const auto& e) { return R::read(e, mode); };
}

}  // namespace

// ---- envelope ----------------------------------------------------------------------------------

namespace {
// The index read_record passes to a field callback is the position of the field's name in this
// array: 0 is type, 1 is accountId, 2 is body.
constexpr std::string_view kEnvelopeFields[] = {"type", "accountId", "body"};
constexpr RecordShape kEnvelopeShape{"struct WsEnvelope", kEnvelopeFields, bit(0), bit(0),
                                     "struct WsEnvelope with 3 elements"};
}  // namespace

JsonResult<WsEnvelope> WsEnvelope::take(Value&& v, ReadMode mode) {
    WsEnvelope e;
    // Pointers into `v`, set by the callback; a field the record lacks leaves its pointer null.
    const Value* account = nullptr;
    const Value* body = nullptr;
    // The callback only reads type and notes where accountId and body are; nothing is moved while
    // read_record is still walking `v`.
    auto r = read_record(v, kEnvelopeShape, mode, [&](std::size_t field, const Value& f) -> Status {
        switch (field) {
            case 0: return assign(e.type, json::read_string(f));
            case 1: account = &f; return {};
            // The default case stands for index 2, body, as the field list has only three names.
            default: body = &f; return {};
        }
    });
    if (!r) return Err{std::move(r).error()};
    // `v` is ours: the two values are moved out rather than copied (a body can be large).
    if (account) e.accountId = std::move(const_cast<Value&>(*account));
    // An absent field leaves its member at its default. The const_cast is needed because
    // read_record hands out const references, and it is sound here only because `v` was passed in
    // by rvalue.
    if (body) e.body = std::move(const_cast<Value&>(*body));
    return e;
}

// Same shape and field order as WsEnvelope::take, but always in text mode and over the fast
// parser's values. account and body are assigned from the field values rather than moved. Outputs
// for fields the record lacks are not reset, so callers should pass them in empty.
Status read_envelope_view(const json::SjValue& v, std::string& type, std::optional<json::SjValue>& account,
                          std::optional<json::SjValue>& body) {
    return read_record(v, kEnvelopeShape, ReadMode::Text, [&](std::size_t field, const json::SjValue& f) -> Status {
        switch (field) {
            case 0: return assign(type, json::read_string(f));
            case 1: account = f; return {};
            default: body = f; return {};
        }
    });
}

// Parse errors are returned unchanged; a read error is first given the source `text` through
// locate, so that it can be placed within that text.
JsonResult<WsEnvelope> WsEnvelope::from_json_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return Err{std::move(parsed).error()};
    auto r = take(std::move(parsed).value(), ReadMode::Text);
    if (!r) {
        JsonError e = std::move(r).error();
        e.locate(text);
        return Err{std::move(e)};
    }
    return r;
}

// ---- accounts ----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kAccountFields[] = {"id",         "accountCode",     "paperMoney",
                                               "cashType",   "tradeAssetTypes", "currency"};
constexpr RecordShape kAccountShape{"struct DxTradeAccount", kAccountFields, bit(0), bit(0),
                                    "struct DxTradeAccount with 6 elements"};
constexpr std::string_view kAccountsFields[] = {"currentAccount", "availableAccounts"};
constexpr RecordShape kAccountsShape{"struct AccountsBody", kAccountsFields, 0, bit(0),
                                     "struct AccountsBody with 2 elements"};
constexpr std::string_view kMetricsFields[] = {"allMetrics"};
constexpr RecordShape kMetricsShape{"struct AccountMetricsBody", kMetricsFields, 0, 0, {}};
constexpr std::string_view kRoutesFields[] = {"defaultRoutes"};
constexpr RecordShape kRoutesShape{"struct DefaultRoutesBody", kRoutesFields, bit(0), bit(0),
                                   "struct DefaultRoutesBody with 1 element"};
constexpr std::string_view kSettingsFields[] = {"settings"};
constexpr RecordShape kSettingsShape{"struct UserSettingsBody", kSettingsFields, bit(0), bit(0),
                                     "struct UserSettingsBody with 1 element"};
}  // namespace

// tradeAssetTypes goes through read_opt_text_list, so null there is an empty optional while [] is
// an empty list; the other optional fields use the json::read_opt_* readers.
JsonResult<DxTradeAccount> DxTradeAccount::read(const Value& v, ReadMode mode) {
    DxTradeAccount a;
    auto r = read_record(v, kAccountShape, mode, [&](std::size_t field, const Value& f) -> Status {
        switch (field) {
            // id is stored as the value itself, whatever its JSON type; nothing here checks it.
            case 0: a.id = f; return {};
            case 1: return assign(a.accountCode, json::read_opt_string(f));
            case 2: return assign(a.paperMoney, json::read_opt_bool(f));
            case 3: return assign(a.cashType, json::read_opt_string(f));
            case 4: return assign(a.tradeAssetTypes, read_opt_text_list(f));
            default: return assign(a.currency, json::read_opt_string(f));
        }
    });
    if (!r) return Err{std::move(r).error()};
    return a;
}

JsonResult<AccountsBody> AccountsBody::read(const Value& v, ReadMode mode) {
    AccountsBody b;
    auto r = read_record(v, kAccountsShape, mode, [&](std::size_t field, const Value& f) -> Status {
        // A null currentAccount clears the optional instead of being read as an account.
        if (field == 0) {
            if (f.is_null()) {
                b.currentAccount.reset();
                return {};
            }
            return assign(b.currentAccount, DxTradeAccount::read(f, mode));
        }
        // Any other index is availableAccounts: each element is read with DxTradeAccount::read in
        // the same mode, and one bad account fails the whole body.
        return assign(b.availableAccounts, json::read_list_of(f, list_reader<DxTradeAccount>(mode)));
    });
    if (!r) return Err{std::move(r).error()};
    return b;
}

JsonResult<AccountMetricsBody> AccountMetricsBody::read(const Value& v, ReadMode mode) {
    AccountMetricsBody b;
    auto r = read_record(v, kMetricsShape, mode, [&](std::size_t, const Value& f) -> Status {
        // AccountMetrics::from_json_value takes no ReadMode, so `mode` governs only this outer
        // record and not the metrics inside it.
        return assign(b.allMetrics, AccountMetrics::from_json_value(f));
    });
    if (!r) return Err{std::move(r).error()};
    return b;
}

JsonResult<DefaultRoutesBody> DefaultRoutesBody::read(const Value& v, ReadMode mode) {
    DefaultRoutesBody b;
    auto r = read_record(v, kRoutesShape, mode, [&](std::size_t, const Value& f) -> Status {
        // A map of maps of strings: read_hash_map runs at both levels, so a repeated key keeps its
        // last value in the outer map and in each inner one, and an inner failure fails the whole
        // body.
        return read_hash_map(b.defaultRoutes, f, [](const Value& inner) -> JsonResult<TextMap<std::string>> {
            TextMap<std::string> m;
            auto s = read_hash_map(m, inner, json::read_string<Value>);
            if (!s) return Err{std::move(s).error()};
            return m;
        });
    });
    if (!r) return Err{std::move(r).error()};
    return b;
}

JsonResult<UserSettingsBody> UserSettingsBody::read(const Value& v, ReadMode mode) {
    UserSettingsBody b;
    auto r = read_record(v, kSettingsShape, mode, [&](std::size_t, const Value& f) -> Status {
        // A flat map of strings, with read_hash_map's last-value rule for repeated keys.
        return read_hash_map(b.settings, f, json::read_string<Value>);
    });
    if (!r) return Err{std::move(r).error()};
    return b;
}

// ---- search reply --------------------------------------------------------------------------------

namespace {
constexpr std::string_view kSuggestFields[] = {"id", "name", "description", "type", "exchange", "tickSize"};
constexpr RecordShape kSuggestShape{"struct DxTradeSuggest", kSuggestFields, 0, 0, {}};
constexpr std::string_view kRootFields[] = {"suggests"};
constexpr RecordShape kRootShape{"struct MultiAssetRoot", kRootFields, 0, 0, {}};
constexpr std::string_view kResponseFields[] = {"root"};
constexpr RecordShape kResponseShape{"struct MultiAssetSuggestResponse", kResponseFields, 0, 0, {}};
}  // namespace

JsonResult<DxTradeSuggest> DxTradeSuggest::read(const Value& v, ReadMode mode) {
    DxTradeSuggest s;
    auto r = read_record(v, kSuggestShape, mode, [&](std::size_t field, const Value& f) -> Status {
        switch (field) {
            case 0:
                // A null id clears the optional; any other value, of any JSON type, is stored as
                // given.
                if (f.is_null()) s.id.reset();
                else s.id = f;
                return {};
            case 1: return assign(s.name, json::read_opt_string(f));
            case 2: return assign(s.description, json::read_opt_string(f));
            case 3: return assign(s.type, json::read_opt_string(f));
            case 4: return assign(s.exchange, json::read_opt_string(f));
            default: return assign(s.tickSize, json::read_opt_f64(f));
        }
    });
    if (!r) return Err{std::move(r).error()};
    return s;
}

JsonResult<MultiAssetRoot> MultiAssetRoot::read(const Value& v, ReadMode mode) {
    MultiAssetRoot root;
    auto r = read_record(v, kRootShape, mode, [&](std::size_t, const Value& f) -> Status {
        // Each suggestion is read by DxTradeSuggest::read in the same mode; one bad suggestion
        // fails the whole root.
        return assign(root.suggests, json::read_list_of(f, list_reader<DxTradeSuggest>(mode)));
    });
    if (!r) return Err{std::move(r).error()};
    return root;
}

JsonResult<MultiAssetSuggestResponse> MultiAssetSuggestResponse::read(const Value& v, ReadMode mode) {
    MultiAssetSuggestResponse resp;
    auto r = read_record(v, kResponseShape, mode, [&](std::size_t, const Value& f) -> Status {
        return assign(resp.root, MultiAssetRoot::read(f, mode));
    });
    if (!r) return Err{std::move(r).error()};
    return resp;
}

JsonResult<MultiAssetSuggestResponse> MultiAssetSuggestResponse::from_json_text(std::string_view text) {
    // Parsing is left to json::read_text, with read as the reader it calls, instead of the
    // parse-then-locate steps of WsEnvelope::from_json_text.
    return json::read_text(text, [](const Value& v, ReadMode m) { return read(v, m); });
}

// ---- NaN-tolerant number -------------------------------------------------------------------------

namespace {

// Only `a` is lowercased, so `b` must already be lowercase; every caller passes a lowercase
// literal, which lets "INF" or "Nan" match.
bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads a decimal float with the syntax [+-]? (digits [. digits?] | . digits) ([eE][+-]?digits)?
// or [+-]? (inf | infinity | nan), any letter case. Locale-independent.
JsonResult<double> parse_float_literal(std::string_view s) {
    // An empty string gets its own message; a lone sign passes this check and is rejected by the
    // digit count below.
    if (s.empty()) return Err{json::custom_error("cannot parse float from empty string")};
    const auto invalid = [] { return Err{json::custom_error("invalid float literal")}; };
    bool negative = false;
    std::string_view body = s;
    // The sign is removed here because std::from_chars does not accept a leading '+', and it is
    // applied again at the end. A '-' before nan has no effect, since NaN is returned without it.
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // After the sign, "inf" and "infinity" in any letter case give infinity, so "-Infinity" gives
    // minus infinity.
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // The rest must match the grammar before from_chars sees it, so text such as "1.5x" fails with
    // the same message as any other bad literal.
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < body.size() && digit(body[i])) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && digit(body[i])) ++i, ++frac_digits;
    }
    // No digit either before or after the point: ".", "e5" and a lone sign end here.
    if (int_digits + frac_digits == 0) return invalid();
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && digit(body[i])) ++i, ++exp_digits;
        // An exponent marker needs at least one digit, so "2e" and "2e+" fail.
        if (exp_digits == 0) return invalid();
    }
    // Any trailing text fails, including spaces.
    if (i != body.size()) return invalid();

    double value = 0.0;
    // At this point body holds only digits, a point and an exponent. On result_out_of_range,
    // std::from_chars leaves `value` unchanged, hence the explicit choice below.
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: infinity when the magnitude is large, else zero.
        const std::size_t e = body.find_first_of("eE");
        // The exponent's sign decides the result: "1e400" gives infinity and "1e-400" gives 0.0.
        // The leading sign is applied afterwards, so "-1e400" gives minus infinity.
        const bool tiny = e != std::string_view::npos && body.size() > e + 1 && body[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc{} || end != body.data() + body.size()) {
        return invalid();
    }
    // Negating after parsing keeps "-0" as negative zero.
    return negative ? -value : value;
}

}  // namespace

template <class V>
JsonResult<std::optional<double>> read_nan_tolerant_number(const V* v) {
    // A missing value (a null pointer) and JSON null both read as no number.
    if (v == nullptr || v->is_null()) return std::optional<double>{};
    // Any JSON number is returned through as_double with no range or NaN check.
    if (v->is_number()) return std::optional<double>{v->as_double()};
    if (v->is_string()) {
        const std::string_view s = v->as_string();
        // Only these two exact spellings mean no number; other casings go on to
        // parse_float_literal, so "NaN" gives an empty optional while "NAN" gives an optional
        // holding a NaN double.
        if (s == "NaN" || s == "nan") return std::optional<double>{};
        auto r = parse_float_literal(s);
        if (!r) {
            JsonError e = std::move(r).error();
            // parse_float_literal's error has no position of its own, so it is given the offset of
            // the string value.
            e.offset = json::error_offset(*v);
            return Err{std::move(e)};
        }
        return std::optional<double>{r.value()};
    }
    // Booleans, lists and objects fail with a type error.
    return Err{json::invalid_type(*v, "a float or the string \"NaN\"")};
}

// ---- market data ---------------------------------------------------------------------------------

namespace {
constexpr std::string_view kQuoteFields[] = {"symbol", "bid", "ask", "markPrice", "date"};
constexpr RecordShape kQuoteShape{"struct QuoteWire", kQuoteFields, 0, 0, {}};
constexpr std::string_view kTradeFields[] = {"symbol", "last", "volume", "quantity", "time", "lastDirection"};
constexpr RecordShape kTradeShape{"struct TradeWire", kTradeFields, 0, 0, {}};
constexpr std::string_view kSummaryFields[] = {"symbol",        "dayHigh",      "dayLow",       "dayOpen",
                                               "dayClosePrice", "prevDayClose", "openInterest", "quantity"};
constexpr RecordShape kSummaryShape{"struct SummaryWire", kSummaryFields, 0, 0, {}};
constexpr std::string_view kBookFields[] = {"orderBookSymbol", "bids", "asks"};
constexpr RecordShape kBookShape{"struct LadderBookWire", kBookFields, bit(0), bit(0),
                                 "struct LadderBookWire with 3 elements"};
constexpr std::string_view kLadderSymbolFields[] = {"symbol", "modelFilter"};
constexpr RecordShape kLadderSymbolShape{"struct LadderSymbolWire", kLadderSymbolFields, bit(0) | bit(1),
                                         bit(0) | bit(1), "struct LadderSymbolWire with 2 elements"};
constexpr std::string_view kLevelFields[] = {"price", "size", "marketMakerTOs"};
constexpr RecordShape kLevelShape{"struct LadderLevelWire", kLevelFields, bit(0) | bit(1), bit(0) | bit(1),
                                  "struct LadderLevelWire with 3 elements"};
constexpr std::string_view kExchangeFields[] = {"exchangeCode", "size"};
constexpr RecordShape kExchangeShape{"struct LadderExchangeWire", kExchangeFields, bit(0), bit(0),
                                     "struct LadderExchangeWire with 2 elements"};
constexpr std::string_view kTasSymbolFields[] = {"symbol", "list"};
constexpr RecordShape kTasSymbolShape{"struct TimeAndSaleSymbolWire", kTasSymbolFields, bit(0), bit(0),
                                      "struct TimeAndSaleSymbolWire with 2 elements"};
constexpr std::string_view kTasEntryFields[] = {"time", "exchangeCode", "price", "size", "type"};
constexpr RecordShape kTasEntryShape{"struct TimeAndSaleEntryWire", kTasEntryFields, bit(0) | bit(2) | bit(3),
                                     bit(0) | bit(2) | bit(3), "struct TimeAndSaleEntryWire with 5 elements"};
}  // namespace

template <class V>
JsonResult<QuoteWire> QuoteWire::read(const V& v, ReadMode mode) {
    QuoteWire q;
    // Each field is stored with json::read_into into the member matching its index in
    // kQuoteFields; the same body is compiled for both value types.
    auto r = read_record(v, kQuoteShape, mode, [&](std::size_t field, const V& f) -> Status {
        switch (field) {
            case 0: return json::read_into(q.symbol, f);
            case 1: return json::read_into(q.bid, f);
            case 2: return json::read_into(q.ask, f);
            case 3: return json::read_into(q.markPrice, f);
            default: return json::read_into(q.date, f);
        }
    });
    if (!r) return Err{std::move(r).error()};
    return q;
}

template <class V>
JsonResult<TradeWire> TradeWire::read(const V& v, ReadMode mode) {
    TradeWire t;
    auto r = read_record(v, kTradeShape, mode, [&](std::size_t field, const V& f) -> Status {
        switch (field) {
            case 0: return json::read_into(t.symbol, f);
            case 1: return json::read_into(t.last, f);
            case 2: return json::read_into(t.volume, f);
            case 3: return json::read_into(t.quantity, f);
            case 4: return json::read_into(t.time, f);
            default: return json::read_into(t.lastDirection, f);
        }
    });
    if (!r) return Err{std::move(r).error()};
    return t;
}

template <class V>
JsonResult<SummaryWire> SummaryWire::read(const V& v, ReadMode mode) {
    SummaryWire s;
    // The five day-price fields use read_nan_tolerant_number, so they may arrive as numbers,
    // numeric strings, "NaN" or null; openInterest and quantity go through plain read_into.
    auto r = read_record(v, kSummaryShape, mode, [&](std::size_t field, const V& f) -> Status {
        switch (field) {
            case 0: return json::read_into(s.symbol, f);
            case 1: return assign(s.dayHigh, read_nan_tolerant_number(&f));
            case 2: return assign(s.dayLow, read_nan_tolerant_number(&f));
            case 3: return assign(s.dayOpen, read_nan_tolerant_number(&f));
            case 4: return assign(s.dayClosePrice, read_nan_tolerant_number(&f));
            case 5: return assign(s.prevDayClose, read_nan_tolerant_number(&f));
            case 6: return json::read_into(s.openInterest, f);
            default: return json::read_into(s.quantity, f);
        }
    });
    if (!r) return Err{std::move(r).error()};
    return s;
}

template <class V>
JsonResult<LadderSymbolWire> LadderSymbolWire::read(const V& v, ReadMode mode) {
    LadderSymbolWire s;
    auto r = read_record(v, kLadderSymbolShape, mode, [&](std::size_t field, const V& f) -> Status {
        // Index 0 is symbol; the only other index, 1, is modelFilter.
        return field == 0 ? json::read_into(s.symbol, f) : json::read_into(s.modelFilter, f);
    });
    if (!r) return Err{std::move(r).error()};
    return s;
}

namespace {

// The depth and time-and-sale records are filled in place: a ladder holds hundreds of them, and each
// would otherwise be moved out of a result and again into its list.
template <class V>
Status fill_exchange(LadderExchangeWire& x, const V& v, ReadMode mode) {
    return read_record(v, kExchangeShape, mode, [&](std::size_t field, const V& f) -> Status {
        // Index 0 is exchangeCode; the only other index, 1, is size.
        return field == 0 ? json::read_into(x.exchangeCode, f) : json::read_into(x.size, f);
    });
}

template <class V>
Status fill_level(LadderLevelWire& l, const V& v, ReadMode mode) {
    return read_record(v, kLevelShape, mode, [&](std::size_t field, const V& f) -> Status {
        switch (field) {
            case 0: return json::read_into(l.price, f);
            case 1: return json::read_into(l.size, f);
            default:
                // marketMakerTOs is filled element by element in place through fill_exchange, with
                // `mode` carried down.
                return json::read_list_into(l.marketMakerTOs, f, [mode](LadderExchangeWire& x, const V& e) {
                    return fill_exchange(x, e, mode);
                });
        }
    });
}

template <class V>
Status fill_tas_entry(TimeAndSaleEntryWire& e, const V& v, ReadMode mode) {
    return read_record(v, kTasEntryShape, mode, [&](std::size_t field, const V& f) -> Status {
        switch (field) {
            case 0: return json::read_into(e.time, f);
            case 1: return json::read_into(e.exchangeCode, f);
            case 2: return json::read_into(e.price, f);
            case 3: return json::read_into(e.size, f);
            default: return json::read_into(e.type, f);
        }
    });
}

// A record read by `fill`, returned whole.
template <class T, class V, class Fill>
JsonResult<T> filled(const V& v, ReadMode mode, Fill fill) {
    // The record is default-constructed, filled in place and returned only if fill succeeds; on
    // failure the partly filled record is dropped.
    T t;
    auto r = fill(t, v, mode);
    if (!r) return Err{std::move(r).error()};
    return t;
}

}  // namespace

template <class V>
JsonResult<LadderExchangeWire> read_ladder_exchange(const V& v, ReadMode mode) {
    // Returns one whole record for callers that need a result, whereas the list readers fill their
    // elements in place.
    return filled<LadderExchangeWire>(v, mode, fill_exchange<V>);
}

template <class V>
JsonResult<LadderLevelWire> read_ladder_level(const V& v, ReadMode mode) {
    return filled<LadderLevelWire>(v, mode, fill_level<V>);
}

template <class V>
JsonResult<LadderBookWire> LadderBookWire::read(const V& v, ReadMode mode) {
    LadderBookWire b;
    // One fill lambda serves both bids and asks, reading each level into its list slot with
    // fill_level.
    const auto level = [mode](LadderLevelWire& l, const V& e) { return fill_level(l, e, mode); };
    auto r = read_record(v, kBookShape, mode, [&](std::size_t field, const V& f) -> Status {
        switch (field) {
            // orderBookSymbol is read whole through LadderSymbolWire::read and then assigned,
            // unlike the levels.
            case 0: return assign(b.orderBookSymbol, LadderSymbolWire::read(f, mode));
            case 1: return json::read_list_into(b.bids, f, level);
            default: return json::read_list_into(b.asks, f, level);
        }
    });
    if (!r) return Err{std::move(r).error()};
    return b;
}

template <class V>
JsonResult<TimeAndSaleEntryWire> TimeAndSaleEntryWire::read(const V& v, ReadMode mode) {
    return filled<TimeAndSaleEntryWire>(v, mode, fill_tas_entry<V>);
}

template <class V>
JsonResult<TimeAndSaleSymbolWire> TimeAndSaleSymbolWire::read(const V& v, ReadMode mode) {
    TimeAndSaleSymbolWire s;
    auto r = read_record(v, kTasSymbolShape, mode, [&](std::size_t field, const V& f) -> Status {
        if (field == 0) return json::read_into(s.symbol, f);
        // Entries are filled in place in `list` through fill_tas_entry, in the same mode.
        return json::read_list_into(s.list, f, [mode](TimeAndSaleEntryWire& e, const V& item) {
            return fill_tas_entry(e, item, mode);
        });
    });
    if (!r) return Err{std::move(r).error()};
    return s;
}

// The market-data readers, for parsed values and for views into the fast parser's document.
#define VARNEL_MARKET_READERS(V)                                                                          \
    template JsonResult<std::optional<double>> read_nan_tolerant_number<V>(const V*);                     \
    template JsonResult<QuoteWire> QuoteWire::read<V>(const V&, ReadMode);                                \
    template JsonResult<TradeWire> TradeWire::read<V>(const V&, ReadMode);                                \
    template JsonResult<SummaryWire> SummaryWire::read<V>(const V&, ReadMode);                            \
    template JsonResult<LadderSymbolWire> LadderSymbolWire::read<V>(const V&, ReadMode);                  \
    template JsonResult<LadderExchangeWire> read_ladder_exchange<V>(const V&, ReadMode);                  \
    template JsonResult<LadderLevelWire> read_ladder_level<V>(const V&, ReadMode);                        \
    template JsonResult<LadderBookWire> LadderBookWire::read<V>(const V&, ReadMode);                      \
    template JsonResult<TimeAndSaleEntryWire> TimeAndSaleEntryWire::read<V>(const V&, ReadMode);          \
    template JsonResult<TimeAndSaleSymbolWire> TimeAndSaleSymbolWire::read<V>(const V&, ReadMode);
// The market readers are templates defined only in this file, so each value type must be
// instantiated here; using them with another V elsewhere fails at link time.
VARNEL_MARKET_READERS(json::Value)
VARNEL_MARKET_READERS(json::SjValue)
#undef VARNEL_MARKET_READERS

// ---- short locates -------------------------------------------------------------------------------

namespace {
constexpr std::string_view kDestinationsFields[] = {"destinationCodes"};
constexpr RecordShape kDestinationsShape{"struct ShortLocateDestinationsBody", kDestinationsFields, 0, 0, {}};
constexpr std::string_view kLocateOrderFields[] = {
    "orderId",        "accountId",     "accountCode", "createdTime", "state",
    "symbol",         "requestedQuantity", "offerQuantity", "filledQuantity", "offerPrice",
    "fillPrice",      "totalPrice",    "provider",    "expiresIn",   "rejectReason"};
constexpr RecordShape kLocateOrderShape{"struct ShortLocateOrderWire", kLocateOrderFields, bit(0), bit(0),
                                        "struct ShortLocateOrderWire with 15 elements"};
constexpr std::string_view kLocateUpdateFields[] = {
    "id",     "requestId",         "symbol", "requestedQuantity", "quantity",
    "destination", "status",       "availableQuantity", "rate", "ratePerShare",
    "totalCost",   "expiresAt",    "expirationTime", "createdTime", "message"};
constexpr RecordShape kLocateUpdateShape{"struct ShortLocateUpdateBody", kLocateUpdateFields, 0, 0, {}};
}  // namespace

// destinationCodes uses read_text_list, so unlike tradeAssetTypes, null is not turned into an
// empty optional here.
JsonResult<ShortLocateDestinationsBody> ShortLocateDestinationsBody::read(const Value& v, ReadMode mode) {
    ShortLocateDestinationsBody b;
    auto r = read_record(v, kDestinationsShape, mode, [&](std::size_t, const Value& f) -> Status {
        return assign(b.destinationCodes, read_text_list(f));
    });
    if (!r) return Err{std::move(r).error()};
    return b;
}

// Every field except rejectReason goes through a non-optional reader (read_i64, read_f64,
// read_string); only rejectReason uses an optional reader.
JsonResult<ShortLocateOrderWire> ShortLocateOrderWire::read(const Value& v, ReadMode mode) {
    ShortLocateOrderWire o;
    auto r = read_record(v, kLocateOrderShape, mode, [&](std::size_t field, const Value& f) -> Status {
        switch (field) {
            case 0: return assign(o.orderId, json::read_i64(f));
            case 1: return assign(o.accountId, json::read_string(f));
            case 2: return assign(o.accountCode, json::read_string(f));
            case 3: return assign(o.createdTime, json::read_i64(f));
            case 4: return assign(o.state, json::read_string(f));
            case 5: return assign(o.symbol, json::read_string(f));
            case 6: return assign(o.requestedQuantity, json::read_i64(f));
            case 7: return assign(o.offerQuantity, json::read_i64(f));
            case 8: return assign(o.filledQuantity, json::read_i64(f));
            case 9: return assign(o.offerPrice, json::read_f64(f));
            case 10: return assign(o.fillPrice, json::read_f64(f));
            case 11: return assign(o.totalPrice, json::read_f64(f));
            case 12: return assign(o.provider, json::read_string(f));
            case 13: return assign(o.expiresIn, json::read_i64(f));
            default: return assign(o.rejectReason, json::read_opt_string(f));
        }
    });
    if (!r) return Err{std::move(r).error()};
    return o;
}

// Every field uses an optional reader, unlike ShortLocateOrderWire; the default case stands for
// index 14, message.
JsonResult<ShortLocateUpdateBody> ShortLocateUpdateBody::read(const Value& v, ReadMode mode) {
    ShortLocateUpdateBody b;
    auto r = read_record(v, kLocateUpdateShape, mode, [&](std::size_t field, const Value& f) -> Status {
        switch (field) {
            case 0: return assign(b.id, json::read_opt_string(f));
            case 1: return assign(b.requestId, json::read_opt_string(f));
            case 2: return assign(b.symbol, json::read_opt_string(f));
            case 3: return assign(b.requestedQuantity, json::read_opt_i64(f));
            case 4: return assign(b.quantity, json::read_opt_i64(f));
            case 5: return assign(b.destination, json::read_opt_string(f));
            case 6: return assign(b.status, json::read_opt_string(f));
            case 7: return assign(b.availableQuantity, json::read_opt_i64(f));
            case 8: return assign(b.rate, json::read_opt_f64(f));
            case 9: return assign(b.ratePerShare, json::read_opt_f64(f));
            case 10: return assign(b.totalCost, json::read_opt_f64(f));
            case 11: return assign(b.expiresAt, json::read_opt_string(f));
            case 12: return assign(b.expirationTime, json::read_opt_i64(f));
            case 13: return assign(b.createdTime, json::read_opt_i64(f));
            default: return assign(b.message, json::read_opt_string(f));
        }
    });
    if (!r) return Err{std::move(r).error()};
    return b;
}

}  // namespace varnel::core::dxtrade::ws
