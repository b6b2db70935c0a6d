/*
 * Converts orders and their legs between JSON and the Order and OrderLeg records: it writes them
 * as compact text through JsonWriter or as nlohmann values, and reads them from either json::Value
 * or json::SjValue. Reading goes through json::read_record with a field list (kOrderShape,
 * kLegShape), and the callback picks the target by the field's position in that list. Amounts are
 * read leniently, so a non-number empties the field without failing the order. Four fields are
 * read but neither writer emits them: instruments, createdTime, modifiedTime and lastFillTime.
 */
#include "core/src/model/order.hpp"

#include <nlohmann/json.hpp>

#include "core/src/json/interop.hpp"
#include "core/src/json/sj_value.hpp"

namespace varnel::core {

using json::bit;
using json::JsonResult;
using json::ReadMode;
using json::RecordShape;
using json::Status;
using json::Value;

namespace {

// The position of each name is the case number in read_leg's switch, so reordering or inserting
// here shifts every later case: "price" is 2 and is read leniently.
constexpr std::string_view kLegFields[] = {"instrument",     "positionEffect",    "price",       "legRatio",
                                           "quantity",       "filledQuantity",    "remainingQuantity",
                                           "averagePrice"};
constexpr RecordShape kLegShape{"struct OrderLeg", kLegFields};

// Same contract as kLegFields for read_order: index 13 "legs" and 24 "instruments" have special
// cases, and the final name, "lastFillTime", is reached through the switch's default.
constexpr std::string_view kOrderFields[] = {
    "account",      "orderId",         "orderCode",      "version",        "clientOrderId", "actionCode",
    "legCount",     "type",            "instrument",     "status",         "finalStatus",   "side",
    "tif",          "legs",            "issueTime",      "transactionTime", "orderChainId", "quantity",
    "limitPrice",   "averagePrice",    "filledQuantity", "remainingQuantity", "rejectReason", "timeInForce",
    "instruments",  "createdTime",     "modifiedTime",   "lastFillTime"};
constexpr RecordShape kOrderShape{"struct Order", kOrderFields};

// Never fails: a number is stored as a double, and anything else, such as null or a quoted "1.5",
// leaves the field empty instead of rejecting the record.
template <class V>
Status lenient(std::optional<double>& dst, const V& v) {
    if (v.is_number()) dst = v.as_double();
    else dst.reset();
    return {};
}

// Ids are taken through json_opt_text rather than read_into, and this never reports an error, so
// an id of an unexpected type cannot fail the order.
Status identifier(std::optional<std::string>& dst, const Value& v) {
    dst = json::json_opt_text(&v);
    return {};
}

Status identifier(std::optional<std::string>& dst, const json::SjValue& v) {
    dst = json::json_opt_text(v);
    return {};
}

// The platform's own value, kept as sent.
void keep(std::optional<Value>& dst, const Value& v) { dst = v; }
// An SjValue is converted into an owned Value, so the kept copy does not depend on the source it
// was read from.
void keep(std::optional<Value>& dst, const json::SjValue& v) { dst = json::to_value(v); }

}  // namespace

// For example, 12 gives 12.0 and "abc" gives empty; the status of lenient is always success, so it
// is dropped.
std::optional<double> read_lenient_number(const json::Value& v) noexcept {
    std::optional<double> out;
    (void)lenient(out, v);
    return out;
}

// Only malformed text is an error; valid JSON that is not a number gives a successful empty
// result.
json::JsonResult<std::optional<double>> read_lenient_number_text(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return Err{std::move(v).error()};
    return read_lenient_number(v.value());
}

// ---- legs --------------------------------------------------------------------------------------

void OrderLeg::write_json(json::JsonWriter& w) const {
    w.begin_object();
    w.field("instrument", instrument);
    w.field("positionEffect", positionEffect);
    w.field("price", price);
    w.field("legRatio", legRatio);
    w.field("quantity", quantity);
    w.field("filledQuantity", filledQuantity);
    w.field("remainingQuantity", remainingQuantity);
    w.field("averagePrice", averagePrice);
    w.end_object();
}

// Every key is always present, and an empty optional becomes whatever opt_value yields for it, so
// the object always has exactly these eight keys.
nlohmann::json OrderLeg::to_json_value() const {
    nlohmann::json j = nlohmann::json::object();
    j["instrument"] = json::opt_value(instrument);
    j["positionEffect"] = json::opt_value(positionEffect);
    j["price"] = json::opt_value(price);
    j["legRatio"] = json::opt_value(legRatio);
    j["quantity"] = json::opt_value(quantity);
    j["filledQuantity"] = json::opt_value(filledQuantity);
    j["remainingQuantity"] = json::opt_value(remainingQuantity);
    j["averagePrice"] = json::opt_value(averagePrice);
    return j;
}

namespace {

template <class V>
Status read_leg(OrderLeg& leg, const V& v, ReadMode mode) {
    // The switch returns from each case, and any index past 6 lands on averagePrice, so the field
    // count must stay at eight for the default to mean that field.
    return json::read_record(v, kLegShape, mode, [&](std::size_t i, const V& f) -> Status {
        switch (i) {
            case 0: return json::read_into(leg.instrument, f);
            case 1: return json::read_into(leg.positionEffect, f);
            case 2: return lenient(leg.price, f);
            case 3: return lenient(leg.legRatio, f);
            case 4: return lenient(leg.quantity, f);
            case 5: return lenient(leg.filledQuantity, f);
            case 6: return lenient(leg.remainingQuantity, f);
            default: return lenient(leg.averagePrice, f);
        }
    });
}

}  // namespace

// Builds a default leg and fills it; on failure the partly filled leg is dropped and only the
// error is returned.
template <class V>
JsonResult<OrderLeg> OrderLeg::read(const V& v, ReadMode mode) {
    OrderLeg leg;
    auto r = read_leg(leg, v, mode);
    if (!r) return Err{std::move(r).error()};
    return leg;
}

// ---- orders ------------------------------------------------------------------------------------

void Order::write_json(json::JsonWriter& w) const {
    w.begin_object();
    w.field("account", account);
    w.field("orderId", orderId);
    w.field("orderCode", orderCode);
    w.field("version", version);
    w.field("clientOrderId", clientOrderId);
    w.field("actionCode", actionCode);
    w.field("legCount", legCount);
    w.field("type", type);
    w.field("instrument", instrument);
    w.field("status", status);
    w.field("finalStatus", finalStatus);
    w.field("side", side);
    w.field("tif", tif);
    // Legs have no field overload: a present list is written element by element, and an absent one
    // is written as null, never as an empty array.
    w.key("legs");
    if (legs) {
        w.begin_array();
        for (const OrderLeg& l : *legs) l.write_json(w);
        w.end_array();
    } else {
        w.null();
    }
    w.field("issueTime", issueTime);
    w.field("transactionTime", transactionTime);
    w.field("orderChainId", orderChainId);
    w.field("quantity", quantity);
    w.field("limitPrice", limitPrice);
    w.field("averagePrice", averagePrice);
    w.field("filledQuantity", filledQuantity);
    w.field("remainingQuantity", remainingQuantity);
    w.field("rejectReason", rejectReason);
    w.field("timeInForce", timeInForce);
    w.end_object();
}

// The 512 is only a capacity hint; longer orders still grow the string as needed.
std::string Order::to_json_text() const {
    std::string out;
    out.reserve(512);
    json::JsonWriter w(out);
    write_json(w);
    return out;
}

// The key set matches write_json, including null for absent legs, but the order of the keys is
// whatever nlohmann's object keeps, not the order written here.
nlohmann::json Order::to_json_value() const {
    nlohmann::json j = nlohmann::json::object();
    j["account"] = json::opt_value(account);
    j["orderId"] = json::opt_value(orderId);
    j["orderCode"] = json::opt_value(orderCode);
    j["version"] = json::opt_value(version);
    j["clientOrderId"] = json::opt_value(clientOrderId);
    j["actionCode"] = json::opt_value(actionCode);
    j["legCount"] = json::opt_value(legCount);
    j["type"] = json::opt_value(type);
    j["instrument"] = json::opt_value(instrument);
    j["status"] = json::opt_value(status);
    j["finalStatus"] = json::opt_value(finalStatus);
    j["side"] = json::opt_value(side);
    j["tif"] = json::opt_value(tif);
    if (legs) {
        nlohmann::json a = nlohmann::json::array();
        for (const OrderLeg& l : *legs) a.push_back(l.to_json_value());
        j["legs"] = std::move(a);
    } else {
        j["legs"] = nullptr;
    }
    j["issueTime"] = json::opt_value(issueTime);
    j["transactionTime"] = json::opt_value(transactionTime);
    j["orderChainId"] = json::opt_value(orderChainId);
    j["quantity"] = json::opt_value(quantity);
    j["limitPrice"] = json::opt_value(limitPrice);
    j["averagePrice"] = json::opt_value(averagePrice);
    j["filledQuantity"] = json::opt_value(filledQuantity);
    j["remainingQuantity"] = json::opt_value(remainingQuantity);
    j["rejectReason"] = json::opt_value(rejectReason);
    j["timeInForce"] = json::opt_value(timeInForce);
    return j;
}

namespace {

// Fills `o` in place: a list of orders is read without moving each order twice.
template <class V>
Status read_order(Order& o, const V& v, ReadMode mode) {
    // The callback fills o in place, so fields not reached by the callback keep their previous
    // values; Order::read and from_json_value start from a default Order.
    return json::read_record(v, kOrderShape, mode, [&](std::size_t i, const V& f) -> Status {
        switch (i) {
            case 0: return json::read_into(o.account, f);
            case 1: return identifier(o.orderId, f);
            case 2: return json::read_into(o.orderCode, f);
            case 3: return json::read_into(o.version, f);
            case 4: return json::read_into(o.clientOrderId, f);
            case 5: return json::read_into(o.actionCode, f);
            case 6: return json::read_into(o.legCount, f);
            case 7: return json::read_into(o.type, f);
            case 8: return json::read_into(o.instrument, f);
            case 9: return json::read_into(o.status, f);
            case 10: return json::read_into(o.finalStatus, f);
            case 11: return json::read_into(o.side, f);
            case 12: return json::read_into(o.tif, f);
            case 13: {
                // An explicit null clears the list rather than leaving an empty vector, which
                // keeps null and [] apart when written back.
                if (f.is_null()) {
                    o.legs.reset();
                    return {};
                }
                // An existing list is handed to read_list_into as it is and a new one is made only
                // when none exists.
                if (!o.legs) o.legs.emplace();
                return json::read_list_into(*o.legs, f, [mode](OrderLeg& leg, const V& e) {
                    return read_leg(leg, e, mode);
                });
            }
            case 14: return json::read_into(o.issueTime, f);
            case 15: return json::read_into(o.transactionTime, f);
            case 16: return identifier(o.orderChainId, f);
            case 17: return lenient(o.quantity, f);
            case 18: return lenient(o.limitPrice, f);
            case 19: return lenient(o.averagePrice, f);
            case 20: return lenient(o.filledQuantity, f);
            case 21: return lenient(o.remainingQuantity, f);
            case 22: return json::read_into(o.rejectReason, f);
            case 23: return json::read_into(o.timeInForce, f);
            // A null instruments value clears the field; anything else is kept whole as the
            // platform's own value.
            case 24:
                if (f.is_null()) o.instruments.reset();
                else keep(o.instruments, f);
                return {};
            case 25: return json::read_into(o.createdTime, f);
            case 26: return json::read_into(o.modifiedTime, f);
            default: return json::read_into(o.lastFillTime, f);
        }
    });
}

}  // namespace

// Same pattern as OrderLeg::read: a fresh Order is returned only when every field reads without
// error.
template <class V>
JsonResult<Order> Order::read(const V& v, ReadMode mode) {
    Order o;
    auto r = read_order(o, v, mode);
    if (!r) return Err{std::move(r).error()};
    return o;
}

// Parses the text and reads one order; the read mode comes from read_text.
JsonResult<Order> Order::from_json_text(std::string_view text) {
    return json::read_text(text, [](const Value& v, ReadMode m) { return Order::read(v, m); });
}

// Always uses ReadMode::Value for each element, whatever mode the caller might use elsewhere; the
// first failing element makes the whole list an error.
template <class V>
JsonResult<std::vector<Order>> Order::from_json_value(const V& array) {
    std::vector<Order> out;
    auto r = json::read_list_into(out, array, [](Order& o, const V& e) { return read_order(o, e, ReadMode::Value); });
    if (!r) return Err{std::move(r).error()};
    return out;
}

// The template bodies live only in this file, so these two value types, json::Value and
// json::SjValue, are the only ones callers can link against.
template JsonResult<OrderLeg> OrderLeg::read<Value>(const Value&, ReadMode);
template JsonResult<OrderLeg> OrderLeg::read<json::SjValue>(const json::SjValue&, ReadMode);
template JsonResult<Order> Order::read<Value>(const Value&, ReadMode);
template JsonResult<Order> Order::read<json::SjValue>(const json::SjValue&, ReadMode);
template JsonResult<std::vector<Order>> Order::from_json_value<Value>(const Value&);
template JsonResult<std::vector<Order>> Order::from_json_value<json::SjValue>(const json::SjValue&);

// Converts in order and stops at the first exception, returning its message prefixed with
// "Serialize error: " and dropping the values already built.
Result<std::vector<nlohmann::json>, std::string> orders_to_json_values(const std::vector<Order>& orders) {
    std::vector<nlohmann::json> out;
    out.reserve(orders.size());
    try {
        for (const Order& o : orders) out.push_back(o.to_json_value());
    } catch (const std::exception& e) {
        return Err{std::string("Serialize error: ") + e.what()};
    }
    return out;
}

}  // namespace varnel::core
