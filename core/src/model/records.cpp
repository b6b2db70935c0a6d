/*
 * Writes, converts and reads the broker-neutral trading records. Each record streams its fields to
 * a JsonWriter in declaration order through write_json, and builds an nlohmann object through
 * to_json_value. The readable records pair a table of field names with a RecordShape and give
 * json::read_record a callback that receives each field's index in that table and its value. The
 * callback fills a local record, which is returned only when the whole read succeeds. Text readers
 * go through json::read_text, and list readers go through json::read_list_of in value mode.
 */
#include "core/src/model/records.hpp"

#include <unordered_map>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/src/json/interop.hpp"

namespace varnel::core {

using json::JsonResult;
using json::ReadMode;
using json::RecordShape;
using json::Status;
using json::Value;
using json::opt_value;

namespace {

// Accepts any kind of value and never fails, so an identifier of an unexpected kind cannot reject
// the record; json_opt_text decides what text, if any, each kind gives.
Status identifier(std::optional<std::string>& dst, const Value& v) {
    dst = json::json_opt_text(&v);
    return {};
}

// Keeps a non-null value whole and turns null into absent; it never fails, so takeProfit and
// stopLoss pass any JSON shape through.
Status any_value(std::optional<Value>& dst, const Value& v) {
    if (v.is_null()) dst.reset();
    else dst = v;
    return {};
}

// An absent list becomes JSON null rather than an empty array, so absent and empty stay distinct
// in the value form.
nlohmann::json list_value(const std::optional<std::vector<std::string>>& v) {
    if (!v) return nullptr;
    return nlohmann::json(*v);
}

}  // namespace

// ---- Account -----------------------------------------------------------------------------------

void Account::write_json(json::JsonWriter& w) const {
    w.begin_object();
    w.field("id", id);
    w.field("accountCode", accountCode);
    w.field("paperMoney", paperMoney);
    w.field("cashType", cashType);
    w.field("tradeAssetTypes", tradeAssetTypes);
    w.field("currency", currency);
    w.end_object();
}

nlohmann::json Account::to_json_value() const {
    nlohmann::json j = nlohmann::json::object();
    // id is a plain string, not optional, so it is always written as text and never as null.
    j["id"] = id;
    j["accountCode"] = opt_value(accountCode);
    j["paperMoney"] = opt_value(paperMoney);
    j["cashType"] = opt_value(cashType);
    j["tradeAssetTypes"] = list_value(tradeAssetTypes);
    j["currency"] = opt_value(currency);
    return j;
}

// ---- PositionKey -------------------------------------------------------------------------------

namespace {
// The read callback maps index 0 to instrumentId and every other index to positionCode, so these
// two names must stay in this order.
constexpr std::string_view kPositionKeyFields[] = {"instrumentId", "positionCode"};
constexpr RecordShape kPositionKeyShape{"struct PositionKey", kPositionKeyFields};
}  // namespace

void PositionKey::write_json(json::JsonWriter& w) const {
    w.begin_object();
    w.field("instrumentId", instrumentId);
    w.field("positionCode", positionCode);
    w.end_object();
}

nlohmann::json PositionKey::to_json_value() const {
    nlohmann::json j = nlohmann::json::object();
    j["instrumentId"] = opt_value(instrumentId);
    j["positionCode"] = opt_value(positionCode);
    return j;
}

JsonResult<PositionKey> PositionKey::read(const Value& v, ReadMode mode) {
    PositionKey k;
    auto r = json::read_record(v, kPositionKeyShape, mode, [&](std::size_t i, const Value& f) -> Status {
        return identifier(i == 0 ? k.instrumentId : k.positionCode, f);
    });
    if (!r) return Err{std::move(r).error()};
    return k;
}

// ---- Position ----------------------------------------------------------------------------------

namespace {
// The switch in Position::read follows this order case by case; symbol, at index 13, is reached
// through its default branch, so a new name must not be appended after it without a matching case.
constexpr std::string_view kPositionFields[] = {"uid",        "accountId",  "positionKey", "quantity",
                                                "cost",       "costBasis",  "openCost",    "marginRate",
                                                "time",       "modifiedTime", "userLogin", "takeProfit",
                                                "stopLoss",   "symbol"};
constexpr RecordShape kPositionShape{"struct Position", kPositionFields};
}  // namespace

void Position::write_json(json::JsonWriter& w) const {
    w.begin_object();
    w.field("uid", uid);
    w.field("accountId", accountId);
    // The nested key is written as the whole PositionKey object, or as null when absent.
    w.key("positionKey");
    if (positionKey) positionKey->write_json(w);
    else w.null();
    w.field("quantity", quantity);
    w.field("cost", cost);
    w.field("costBasis", costBasis);
    w.field("openCost", openCost);
    w.field("marginRate", marginRate);
    w.field("time", time);
    w.field("modifiedTime", modifiedTime);
    w.field("userLogin", userLogin);
    w.field("takeProfit", takeProfit);
    w.field("stopLoss", stopLoss);
    w.field("symbol", symbol);
    w.end_object();
}

nlohmann::json Position::to_json_value() const {
    nlohmann::json j = nlohmann::json::object();
    j["uid"] = opt_value(uid);
    j["accountId"] = opt_value(accountId);
    j["positionKey"] = positionKey ? positionKey->to_json_value() : nlohmann::json(nullptr);
    j["quantity"] = opt_value(quantity);
    j["cost"] = opt_value(cost);
    j["costBasis"] = opt_value(costBasis);
    j["openCost"] = opt_value(openCost);
    j["marginRate"] = opt_value(marginRate);
    j["time"] = opt_value(time);
    j["modifiedTime"] = opt_value(modifiedTime);
    j["userLogin"] = opt_value(userLogin);
    // Any JSON shape is converted unchanged into the value form; absent becomes null.
    j["takeProfit"] = takeProfit ? json::to_nlohmann(*takeProfit) : nlohmann::json(nullptr);
    j["stopLoss"] = stopLoss ? json::to_nlohmann(*stopLoss) : nlohmann::json(nullptr);
    j["symbol"] = opt_value(symbol);
    return j;
}

JsonResult<Position> Position::read(const Value& v, ReadMode mode) {
    Position p;
    auto r = json::read_record(v, kPositionShape, mode, [&](std::size_t i, const Value& f) -> Status {
        switch (i) {
            case 0: return json::assign(p.uid, json::read_opt_string(f));
            case 1: return json::assign(p.accountId, json::read_opt_string(f));
            case 2:
                // Null is handled here, so it leaves positionKey absent instead of being passed to
                // the nested reader; any other value is read with the same mode as the outer
                // record.
                if (f.is_null()) {
                    p.positionKey.reset();
                    return {};
                }
                return json::assign(p.positionKey, PositionKey::read(f, mode));
            case 3: return json::assign(p.quantity, json::read_opt_f64(f));
            case 4: return json::assign(p.cost, json::read_opt_f64(f));
            case 5: return json::assign(p.costBasis, json::read_opt_f64(f));
            case 6: return json::assign(p.openCost, json::read_opt_f64(f));
            case 7: return json::assign(p.marginRate, json::read_opt_f64(f));
            case 8: return json::assign(p.time, json::read_opt_i64(f));
            case 9: return json::assign(p.modifiedTime, json::read_opt_i64(f));
            case 10: return json::assign(p.userLogin, json::read_opt_string(f));
            case 11: return any_value(p.takeProfit, f);
            case 12: return any_value(p.stopLoss, f);
            default: return json::assign(p.symbol, json::read_opt_string(f));
        }
    });
    // On failure the partly filled record is dropped and only the error is returned.
    if (!r) return Err{std::move(r).error()};
    return p;
}

JsonResult<Position> Position::from_json_text(std::string_view text) {
    return json::read_text(text, [](const Value& v, ReadMode m) { return Position::read(v, m); });
}

JsonResult<std::vector<Position>> Position::list_from_json_value(const Value& array) {
    // Every element is read in value mode, whatever produced the array.
    return json::read_list_of(array, [](const Value& e) { return Position::read(e, ReadMode::Value); });
}

// ---- Instrument --------------------------------------------------------------------------------

namespace {
// There are 17 names; additionalFields at index 16 is the switch's default branch in
// Instrument::read.
constexpr std::string_view kInstrumentFields[] = {
    "id",       "symbol",           "description", "type",           "subtype",           "currency",
    "currencyPrecision", "precision", "pipsSize",  "quantityIncrement", "quantityPrecision", "priceIncrement",
    "lotSize",  "multiplier",       "open",        "tradingHours",   "additionalFields"};
constexpr RecordShape kInstrumentShape{"struct Instrument", kInstrumentFields};

JsonResult<OrderedTextMap> read_additional_fields(const Value& v, ReadMode mode) {
    // Only an object is accepted, so an array form of the map fails with expectation "a map".
    if (!v.is_object()) return Err{json::invalid_type(v, "a map")};
    // A repeated key keeps its first place and its last value; a null (from text) leaves it out.
    // Repeats are found through a hash of the keys, so a hostile map costs linear time.
    std::vector<std::pair<std::string_view, std::optional<std::string>>> entries;
    entries.reserve(v.members().size());
    std::unordered_map<std::string_view, std::size_t> first_place;
    // Checked once, so the hash map is filled only when the object really repeats a key; otherwise
    // every member is appended directly.
    const bool repeats = v.has_duplicate_keys();
    for (const json::Member& m : v.members()) {
        std::optional<std::string> text;
        // In text mode a null member becomes an absent entry. In value mode null goes to
        // read_string like any other member.
        if (mode == ReadMode::Text && m.value.is_null()) {
            // The instrument-information reply sends empty fields as null: leave them out.
        } else {
            auto r = json::read_string(m.value);
            if (!r) return Err{std::move(r).error()};
            text = std::move(r).value();
        }
        if (repeats) {
            // The stored index is where the key's first entry sits; for {"a":"1","b":"2","a":"3"}
            // the entries end as a→"3", b→"2", in that order.
            auto [at, fresh] = first_place.try_emplace(m.key, entries.size());
            if (!fresh) {
                entries[at->second].second = std::move(text);
                continue;
            }
        }
        // Keys are string_views into v's members; they are copied into owned strings only when the
        // result is built below.
        entries.emplace_back(m.key, std::move(text));
    }
    OrderedTextMap out;
    out.reserve(entries.size());
    // Absent entries are dropped only after repeats are merged. In text mode {"a":"1","a":null}
    // therefore gives an empty map: the later null erases the earlier value.
    for (auto& [key, text] : entries)
        if (text) out.emplace_back(std::string(key), std::move(*text));
    return out;
}

// Absent writes null; a present map is written as an object in its stored order.
void write_text_map(json::JsonWriter& w, const std::optional<OrderedTextMap>& m) {
    if (!m) {
        w.null();
        return;
    }
    w.begin_object();
    for (const auto& [k, val] : *m) w.field(k, val);
    w.end_object();
}
}  // namespace

void Instrument::write_json(json::JsonWriter& w) const {
    w.begin_object();
    w.field("id", id);
    w.field("symbol", symbol);
    w.field("description", description);
    w.field("type", type);
    w.field("subtype", subtype);
    w.field("currency", currency);
    w.field("currencyPrecision", currencyPrecision);
    w.field("precision", precision);
    w.field("pipsSize", pipsSize);
    w.field("quantityIncrement", quantityIncrement);
    w.field("quantityPrecision", quantityPrecision);
    w.field("priceIncrement", priceIncrement);
    w.field("lotSize", lotSize);
    w.field("multiplier", multiplier);
    w.field("open", open);
    w.field("tradingHours", tradingHours);
    w.key("additionalFields");
    write_text_map(w, additionalFields);
    w.end_object();
}

nlohmann::json Instrument::to_json_value() const {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = opt_value(id);
    j["symbol"] = opt_value(symbol);
    j["description"] = opt_value(description);
    j["type"] = opt_value(type);
    j["subtype"] = opt_value(subtype);
    j["currency"] = opt_value(currency);
    j["currencyPrecision"] = opt_value(currencyPrecision);
    j["precision"] = opt_value(precision);
    j["pipsSize"] = opt_value(pipsSize);
    j["quantityIncrement"] = opt_value(quantityIncrement);
    j["quantityPrecision"] = opt_value(quantityPrecision);
    j["priceIncrement"] = opt_value(priceIncrement);
    j["lotSize"] = opt_value(lotSize);
    j["multiplier"] = opt_value(multiplier);
    j["open"] = opt_value(open);
    j["tradingHours"] = opt_value(tradingHours);
    if (additionalFields) {
        nlohmann::json m = nlohmann::json::object();
        // Keys are assigned into an nlohmann object, which sorts them, so the broker's order kept
        // in the map is not kept in the value form.
        for (const auto& [k, val] : *additionalFields) m[k] = val;
        j["additionalFields"] = std::move(m);
    } else {
        j["additionalFields"] = nullptr;
    }
    return j;
}

JsonResult<Instrument> Instrument::read(const Value& v, ReadMode mode) {
    Instrument in;
    auto r = json::read_record(v, kInstrumentShape, mode, [&](std::size_t i, const Value& f) -> Status {
        switch (i) {
            // A numeric id keeps its digits as text, so it can be matched against
            // PositionKey::instrumentId.
            case 0: return identifier(in.id, f);
            case 1: return json::assign(in.symbol, json::read_opt_string(f));
            case 2: return json::assign(in.description, json::read_opt_string(f));
            case 3: return json::assign(in.type, json::read_opt_string(f));
            case 4: return json::assign(in.subtype, json::read_opt_string(f));
            case 5: return json::assign(in.currency, json::read_opt_string(f));
            case 6: return json::assign(in.currencyPrecision, json::read_opt_i32(f));
            case 7: return json::assign(in.precision, json::read_opt_i32(f));
            case 8: return json::assign(in.pipsSize, json::read_opt_f64(f));
            case 9: return json::assign(in.quantityIncrement, json::read_opt_f64(f));
            case 10: return json::assign(in.quantityPrecision, json::read_opt_i32(f));
            case 11: return json::assign(in.priceIncrement, json::read_opt_f64(f));
            case 12: return json::assign(in.lotSize, json::read_opt_f64(f));
            case 13: return json::assign(in.multiplier, json::read_opt_f64(f));
            case 14: return json::assign(in.open, json::read_opt_bool(f));
            case 15: return json::assign(in.tradingHours, json::read_opt_string(f));
            default:
                // Null is handled before read_additional_fields, which rejects anything that is
                // not an object.
                if (f.is_null()) {
                    in.additionalFields.reset();
                    return {};
                }
                return json::assign(in.additionalFields, read_additional_fields(f, mode));
        }
    });
    if (!r) return Err{std::move(r).error()};
    return in;
}

JsonResult<Instrument> Instrument::from_json_text(std::string_view text) {
    return json::read_text(text, [](const Value& v, ReadMode m) { return Instrument::read(v, m); });
}

JsonResult<std::vector<Instrument>> Instrument::list_from_json_value(const Value& array) {
    return json::read_list_of(array, [](const Value& e) { return Instrument::read(e, ReadMode::Value); });
}

// ---- AccountMetrics ----------------------------------------------------------------------------

namespace {
constexpr std::string_view kMetricsFields[] = {"availableFunds",    "openPl",         "equity",
                                               "initialMargin",     "maintenanceMargin", "netLiquidation",
                                               "cashWithoutLoan",   "stockBuyingPower", "settledFunds",
                                               "dayClosedPl",       "dayNetPl",       "dayOpenPl"};
constexpr RecordShape kMetricsShape{"struct AccountMetrics", kMetricsFields};

// Parallel to kMetricsFields: entry i of each names the same figure, and the write, value and read
// code all index both tables by the same i.
std::optional<double> AccountMetrics::*const kMetricsMembers[] = {
    &AccountMetrics::availableFunds,  &AccountMetrics::openPl,           &AccountMetrics::equity,
    &AccountMetrics::initialMargin,   &AccountMetrics::maintenanceMargin, &AccountMetrics::netLiquidation,
    &AccountMetrics::cashWithoutLoan, &AccountMetrics::stockBuyingPower, &AccountMetrics::settledFunds,
    &AccountMetrics::dayClosedPl,     &AccountMetrics::dayNetPl,         &AccountMetrics::dayOpenPl};
}  // namespace

void AccountMetrics::write_json(json::JsonWriter& w) const {
    w.begin_object();
    // 12 is the length of both tables; adding a figure means changing this count and the one in
    // to_json_value.
    for (std::size_t i = 0; i < 12; ++i) w.field(kMetricsFields[i], this->*kMetricsMembers[i]);
    w.end_object();
}

nlohmann::json AccountMetrics::to_json_value() const {
    nlohmann::json j = nlohmann::json::object();
    for (std::size_t i = 0; i < 12; ++i) j[std::string(kMetricsFields[i])] = opt_value(this->*kMetricsMembers[i]);
    return j;
}

JsonResult<AccountMetrics> AccountMetrics::read(const Value& v, ReadMode mode) {
    AccountMetrics m;
    auto r = json::read_record(v, kMetricsShape, mode, [&](std::size_t i, const Value& f) -> Status {
        // Every figure has the same kind, so the field index picks the member directly and no
        // switch is needed.
        return json::assign(m.*kMetricsMembers[i], json::read_opt_f64(f));
    });
    if (!r) return Err{std::move(r).error()};
    return m;
}

JsonResult<AccountMetrics> AccountMetrics::from_json_text(std::string_view text) {
    return json::read_text(text, [](const Value& v, ReadMode m) { return AccountMetrics::read(v, m); });
}

JsonResult<std::optional<AccountMetrics>> AccountMetrics::from_json_value(const Value& v) {
    // Null gives an empty optional rather than an error; any other value must be a full record in
    // object or array form.
    if (v.is_null()) return std::optional<AccountMetrics>();
    auto r = read(v, ReadMode::Value);
    if (!r) return Err{std::move(r).error()};
    return std::optional<AccountMetrics>(std::move(r).value());
}

// ---- PriceQuote --------------------------------------------------------------------------------

void PriceQuote::write_json(json::JsonWriter& w) const {
    w.begin_object();
    w.field("symbol", symbol);
    w.field("bid", bid);
    w.field("ask", ask);
    w.field("last", last);
    w.field("timestamp", timestamp);
    w.field("volume", volume);
    w.end_object();
}

nlohmann::json PriceQuote::to_json_value() const {
    nlohmann::json j = nlohmann::json::object();
    j["symbol"] = symbol;
    j["bid"] = opt_value(bid);
    j["ask"] = opt_value(ask);
    j["last"] = opt_value(last);
    j["timestamp"] = opt_value(timestamp);
    j["volume"] = opt_value(volume);
    return j;
}

// ---- short locates -----------------------------------------------------------------------------

std::string_view short_locate_status_word(ShortLocateStatus s) noexcept {
    switch (s) {
        case ShortLocateStatus::Pending: return "PENDING";
        case ShortLocateStatus::Quoted: return "QUOTED";
        case ShortLocateStatus::Accepted: return "ACCEPTED";
        case ShortLocateStatus::Declined: return "DECLINED";
        case ShortLocateStatus::Expired: return "EXPIRED";
        case ShortLocateStatus::Failed: return "FAILED";
    }
    // Reached only for a value outside the six enumerators, for example one cast from a raw byte.
    return "PENDING";
}

std::string_view short_locate_status_name(ShortLocateStatus s) noexcept {
    switch (s) {
        case ShortLocateStatus::Pending: return "Pending";
        case ShortLocateStatus::Quoted: return "Quoted";
        case ShortLocateStatus::Accepted: return "Accepted";
        case ShortLocateStatus::Declined: return "Declined";
        case ShortLocateStatus::Expired: return "Expired";
        case ShortLocateStatus::Failed: return "Failed";
    }
    return "Pending";
}

ShortLocateStatus short_locate_status_from_broker(std::optional<std::string_view> text) noexcept {
    if (!text) return ShortLocateStatus::Pending;
    std::string_view t = *text;
    // Comparisons are exact and case-sensitive: "FILLED" gives Accepted, while "filled" falls
    // through to Pending.
    if (t == "QUOTED" || t == "OFFER" || t == "AVAILABLE") return ShortLocateStatus::Quoted;
    if (t == "ACCEPTED" || t == "FILLED" || t == "CONFIRMED") return ShortLocateStatus::Accepted;
    // "REJECTED_BY_USER" is tested here, before the plain "REJECTED" in the Failed test, so the
    // two map to different statuses.
    if (t == "DECLINED" || t == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
    if (t == "EXPIRED" || t == "TIMEOUT") return ShortLocateStatus::Expired;
    if (t == "FAILED" || t == "REJECTED" || t == "ERROR") return ShortLocateStatus::Failed;
    return ShortLocateStatus::Pending;  // "PENDING", "SUBMITTED", "PROCESSING" and anything unknown
}

void ShortLocateQuote::write_json(json::JsonWriter& w) const {
    w.begin_object();
    w.field("availableQuantity", availableQuantity);
    w.field("ratePerShare", ratePerShare);
    w.field("totalCost", totalCost);
    w.field("expiresAt", expiresAt);
    w.end_object();
}

nlohmann::json ShortLocateQuote::to_json_value() const {
    nlohmann::json j = nlohmann::json::object();
    j["availableQuantity"] = availableQuantity;
    // The doubles go through f64_value, which writes non-finite values as null; the quantity and
    // expiry are always written as they are.
    j["ratePerShare"] = json::f64_value(ratePerShare);
    j["totalCost"] = json::f64_value(totalCost);
    j["expiresAt"] = expiresAt;
    return j;
}

void ShortLocateRequest::write_json(json::JsonWriter& w) const {
    w.begin_object();
    w.field("id", id);
    w.field("symbol", symbol);
    w.field("requestedQuantity", requestedQuantity);
    w.field("destination", destination);
    // The upper-case word is written, not the trace name from short_locate_status_name.
    w.field("status", short_locate_status_word(status));
    w.key("quote");
    if (quote) quote->write_json(w);
    else w.null();
    w.field("createdAt", createdAt);
    w.end_object();
}

nlohmann::json ShortLocateRequest::to_json_value() const {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = id;
    j["symbol"] = symbol;
    j["requestedQuantity"] = requestedQuantity;
    j["destination"] = destination;
    j["status"] = std::string(short_locate_status_word(status));
    j["quote"] = quote ? quote->to_json_value() : nlohmann::json(nullptr);
    j["createdAt"] = createdAt;
    return j;
}

// ---- helpers -----------------------------------------------------------------------------------

std::string format_epoch_millis(std::int64_t ms) {
    // Days since the epoch to a civil date (proleptic Gregorian), after H. Hinnant's algorithm.
    std::int64_t secs = ms / 1000;  // truncated toward zero: the milliseconds are dropped
    // For ms = -1000, secs is -1, days is 0 and rem is -1; the fix-up below turns this into day -1
    // at 86399 seconds, which is 1969-12-31T23:59:59Z.
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Dates beyond what a calendar library represents (about +-262,000 years) have no text.
    constexpr std::int64_t kMaxDays = 95'000'000;
    // This bound on days is coarse, about 260,000 years; the exact year limit is checked after the
    // civil year has been computed.
    if (days > kMaxDays || days < -kMaxDays) return {};
    // The count is shifted so day 0 is 0000-03-01. This makes the leap day the last day of each
    // computed year.
    std::int64_t z = days + 719468;
    // Floor division into 400-year eras of 146097 days; the subtraction makes a negative z round
    // down rather than toward zero.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // Because the computed year begins in March, January and February belong to the following
    // civil year. For day -1, m is 12 and y stays 1969.
    if (m <= 2) ++y;
    if (y > 262142 || y < -262143) return {};
    // Four-digit years fit the fixed 20-character pattern, so no formatting call is needed.
    if (y >= 0 && y <= 9999) {
        // The common case, written digit by digit: every order of a busy list carries two of these.
        char out[20] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0', '0', ':', '0', '0', ':', '0', '0', 'Z'};
        // Writes v as two decimal digits at position at; v is always below 100 here.
        const auto two = [&out](std::size_t at, std::int64_t v) {
            out[at] = static_cast<char>('0' + v / 10);
            out[at + 1] = static_cast<char>('0' + v % 10);
        };
        // For y = 2024, the two calls write "20" and then "24".
        two(0, y / 100);
        two(2, y % 100);
        two(5, m);
        two(8, d);
        two(11, rem / 3600);
        two(14, rem / 60 % 60);
        two(17, rem % 60);
        return std::string(out, sizeof out);
    }
    char buf[48];
    // %+05lld forces a sign and pads to at least four digits: y = -1 gives "-0001" and y = 10000
    // gives "+10000". The longest possible text, about 23 characters, fits in the 48-byte buffer.
    const int n = std::snprintf(buf, sizeof buf, "%+05lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                          static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                          static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
    // n is the length snprintf reports, so the text ends at the final 'Z' without a trailing
    // terminator.
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> instrument_borrow_status(const std::optional<OrderedTextMap>& additional_fields) {
    if (!additional_fields) return std::nullopt;
    for (const auto& [key, value] : *additional_fields)
        if (key.find("EASY_TO_BORROW") != std::string::npos) return std::string(value == "true" ? "ETB" : "HTB");
    return std::nullopt;
}

}  // namespace varnel::core
