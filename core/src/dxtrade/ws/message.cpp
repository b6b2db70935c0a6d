/*
 * Decodes one push envelope into a DxWsMessage. parse_ws_message matches the type text and calls
 * one decoder per type. Each decoder returns its typed alternative or hands the envelope back
 * through unhandled, which moves its type and body out, so an envelope is spent once decoded.
 * fast_ws_message is a quicker route for ORDERS and the market types while the debug log is off.
 * It shares fill_order_gaps and decode_market_view with the strict path, so both routes build the
 * same message.
 */
#include "core/src/dxtrade/ws/message.hpp"

#include <cstdio>
#include <utility>

#include "core/src/dxtrade/ws/ws_log.hpp"
#include "core/src/json/error.hpp"
#include "core/src/json/sj_value.hpp"

namespace varnel::core::dxtrade::ws {

using json::Value;

namespace detail {

// Moves type and body out of env. Each caller returns the result at once and does not read env
// afterwards.
DxWsMessage unhandled(WsEnvelope& env) {
    return DxWsMessage::Unhandled{std::move(env.type), std::move(env.body)};
}

}  // namespace detail

namespace {

using detail::unhandled;

DxWsMessage decode_accounts(WsEnvelope& env) {
    auto r = AccountsBody::from_json_value(env.body);
    if (!r) {
        VARNEL_WS_DEBUG("[ws] Failed to parse ACCOUNTS body: {}", r.error().message);
        return unhandled(env);
    }
    AccountsBody b = std::move(r).value();
    return DxWsMessage::Accounts{std::move(b.availableAccounts), std::move(b.currentAccount)};
}

DxWsMessage decode_account_switched(WsEnvelope& env) {
    std::string id;
    // A missing or non-text accountId leaves id empty instead of failing, so this type never
    // becomes Unhandled.
    if (const Value* a = env.body.find("accountId"); a && a->is_string()) id = a->as_string();
    VARNEL_WS_DEBUG("[ws] ACCOUNT_SWITCHED to {}", id);
    return DxWsMessage::AccountSwitched{std::move(id)};
}

DxWsMessage decode_account_metrics(WsEnvelope& env, std::string&& account_id) {
    auto r = AccountMetricsBody::from_json_value(env.body);
    if (!r) {
        VARNEL_WS_DEBUG("[ws] Failed to parse ACCOUNT_METRICS body: {}", r.error().message);
        return unhandled(env);
    }
    // A body that reads correctly but has no allMetrics also becomes Unhandled, with no debug
    // line.
    if (!r.value().allMetrics) return unhandled(env);
    return DxWsMessage::AccountMetrics{std::move(*r.value().allMetrics), std::move(account_id)};
}

// Fills what the platform leaves out of its order records but the rest of the system shows.
void fill_order_gaps(Order& o, const std::string& account_id) {
    if (!o.account && !account_id.empty()) o.account = account_id;
    if (!o.instrument && o.instruments && o.instruments->is_object()) {
        // Only an object-valued instruments field is used. Its member picked by
        // smallest_key_member supplies the instrument text.
        if (const json::Member* first = o.instruments->smallest_key_member()) o.instrument = first->key;
    }
    // Side comes from the sign of quantity. For example, -100 gives "SELL", while 0 or 100 gives
    // "BUY". Without a quantity, side stays unset.
    if (!o.side && o.quantity) o.side = *o.quantity < 0 ? "SELL" : "BUY";
    if (!o.tif && o.timeInForce) o.tif = *o.timeInForce;
    if (!o.issueTime && o.createdTime) o.issueTime = format_epoch_millis(*o.createdTime);
    // lastFillTime wins over modifiedTime when both are present. Each is epoch milliseconds turned
    // to text by format_epoch_millis.
    if (!o.transactionTime && (o.lastFillTime || o.modifiedTime))
        o.transactionTime = format_epoch_millis(o.lastFillTime ? *o.lastFillTime : *o.modifiedTime);
}

DxWsMessage decode_orders(WsEnvelope& env, std::string&& account_id) {
    VARNEL_WS_DEBUG("[ws] ORDERS raw body: {}", env.body.dump());
    auto r = Order::from_json_value(env.body);
    if (!r) {
        VARNEL_WS_DEBUG("[ws] Failed to parse ORDERS body: {}", r.error().message);
        return unhandled(env);
    }
    std::vector<Order> orders = std::move(r).value();
    // Every order gets the envelope's account id as a fallback. An empty id leaves an order's
    // account unset.
    for (Order& o : orders) fill_order_gaps(o, account_id);
    return DxWsMessage::Orders{std::move(account_id), std::move(orders)};
}

DxWsMessage decode_positions(WsEnvelope& env, std::string&& account_id) {
    VARNEL_WS_DEBUG("[ws] POSITIONS raw body: {}", env.body.dump());
    auto r = Position::list_from_json_value(env.body);
    if (!r) {
        VARNEL_WS_DEBUG("[ws] Failed to parse POSITIONS body: {}", r.error().message);
        return unhandled(env);
    }
    return DxWsMessage::Positions{std::move(account_id), std::move(r).value()};
}

DxWsMessage decode_instruments(WsEnvelope& env) {
    auto r = Instrument::list_from_json_value(env.body);
    if (!r) {
        VARNEL_WS_DEBUG("[ws] Failed to parse INSTRUMENTS body: {}", r.error().message);
        return unhandled(env);
    }
    return DxWsMessage::Instruments{std::move(r).value()};
}

DxWsMessage decode_default_routes(WsEnvelope& env) {
    auto r = DefaultRoutesBody::from_json_value(env.body);
    if (!r) {
        VARNEL_WS_DEBUG("[ws] Failed to parse ZELT_DEFAULT_BROKERAGE_ROUTING: {}", r.error().message);
        return unhandled(env);
    }
    VARNEL_WS_DEBUG("[ws] DEFAULT_ROUTES: {}", default_routes_debug_text(r.value().defaultRoutes));
    return DxWsMessage::DefaultRoutes{std::move(r.value().defaultRoutes)};
}

DxWsMessage decode_user_settings(WsEnvelope& env) {
    auto r = UserSettingsBody::from_json_value(env.body);
    if (!r) {
        VARNEL_WS_DEBUG("[ws] Failed to parse USER_SETTINGS: {}", r.error().message);
        return unhandled(env);
    }
    VARNEL_WS_DEBUG("[ws] USER_SETTINGS: {} keys", r.value().settings.size());
    return DxWsMessage::UserSettings{std::move(r.value().settings)};
}

// Returns null both when the key is absent and when its value is not a string, so callers treat
// the two cases alike.
const std::string* member_text(const Value& object, std::string_view key) {
    const Value* m = object.find(key);
    return m && m->is_string() ? &m->as_string() : nullptr;
}

DxWsMessage decode_rejections(WsEnvelope& env) {
    // A body that is not an array becomes Unhandled with no debug line.
    if (!env.body.is_array()) return unhandled(env);
    std::vector<OrderRejection> out;
    for (const Value& e : env.body.items()) {
        const std::string* category = member_text(e, "messageCategory");
        // An element counts only if its category is TRADE_LOG, it has parametersTO, its
        // orderStatus is REJECTED and its rejectReason is non-empty. A failed check skips just
        // that element.
        if (!category || *category != "TRADE_LOG") continue;
        const Value* params = e.find("parametersTO");
        if (!params) continue;
        const std::string* status = member_text(*params, "orderStatus");
        if (!status || *status != "REJECTED") continue;
        const std::string* reason = member_text(*params, "rejectReason");
        if (!reason || reason->empty()) continue;
        const std::string* symbol = member_text(*params, "symbol");
        const std::string* code = member_text(*params, "orderKey");
        // orderKey is preferred. orderCode is read only when orderKey is absent or not text, and
        // with neither, code is empty.
        if (!code) code = member_text(*params, "orderCode");
        OrderRejection rej{code ? *code : std::string(), symbol ? *symbol : std::string(), *reason};
        // A refused order must reach the user even with the debug log off.
        const std::string line = fmt::format("[ws] ORDER REJECTED: symbol={} reason={}\n", rej.symbol, rej.reason);
        std::fwrite(line.data(), 1, line.size(), stderr);
        out.push_back(std::move(rej));
    }
    // A MESSAGE push with no qualifying element becomes Unhandled, which keeps OrderRejections
    // from ever being empty.
    if (out.empty()) return unhandled(env);
    return DxWsMessage::OrderRejections{std::move(out)};
}


}  // namespace

std::optional<DxWsMessage> detail::fast_ws_message(std::string_view part) {
    // With the debug log on, the strict path writes its lines.
    if (debug_log_enabled()) return std::nullopt;
    std::optional<DxWsMessage> out;
    json::with_sj_document(part, [&out](const json::SjValue& root) {
        std::string type;
        std::optional<json::SjValue> account;
        std::optional<json::SjValue> body;
        // An envelope that cannot be read, or that has no body, leaves out empty, and the caller
        // falls back to the strict path.
        if (!read_envelope_view(root, type, account, body) || !body) return;
        if (type == "ORDERS") {
            auto r = Order::from_json_value(*body);
            if (!r) return;
            // As in decode_orders, the account id is taken as text and used to fill each order's
            // gaps.
            std::string account_id = account ? json::json_value_text(*account) : std::string();
            std::vector<Order> orders = std::move(r).value();
            for (Order& o : orders) fill_order_gaps(o, account_id);
            out.emplace(DxWsMessage::Orders{std::move(account_id), std::move(orders)});
            return;
        }
        // Types other than the market ones get none from decode_market_view and so go the strict
        // way.
        out = decode_market_view(type, *body);
    });
    return out;
}

// Builds nested braces with ", " between entries. The first flags keep a separator from leading
// each level. An empty map gives "{}", and an account with no routes gives an empty inner pair.
std::string default_routes_debug_text(const DefaultRoutesMap& routes) {
    std::string out = "{";
    bool first = true;
    for (const auto& [account, inner] : routes) {
        if (!first) out += ", ";
        first = false;
        json::append_debug_quoted(out, account);
        out += ": {";
        bool first_inner = true;
        for (const auto& [type, route] : inner) {
            if (!first_inner) out += ", ";
            first_inner = false;
            json::append_debug_quoted(out, type);
            out += ": ";
            json::append_debug_quoted(out, route);
        }
        out += "}";
    }
    out += "}";
    return out;
}

DxWsMessage parse_ws_message(WsEnvelope env) {
    const std::string& t = env.type;
    // Only three cases use the account id, but it is taken first whatever the type.
    auto account_id = [&env] { return json::json_value_text(env.accountId); };
    // Types are matched by exact text. Four short-locate type texts share one decoder. Any text
    // that matches none, including an empty one, becomes Unhandled.
    if (t == "ACCOUNTS") return decode_accounts(env);
    if (t == "ACCOUNT_SWITCHED") return decode_account_switched(env);
    if (t == "ACCOUNT_METRICS") return decode_account_metrics(env, account_id());
    if (t == "ORDERS") return decode_orders(env, account_id());
    if (t == "POSITIONS") return decode_positions(env, account_id());
    if (t == "QUOTE") return detail::decode_quote(env);
    if (t == "TRADE") return detail::decode_trade(env);
    if (t == "SUMMARY") return detail::decode_summary(env);
    if (t == "SHORT_LOCATE_DESTINATIONS") return detail::decode_locate_destinations(env);
    if (t == "SHORT_LOCATE_ORDER") return detail::decode_locate_orders(env);
    if (t == "SHORT_LOCATE_UPDATE" || t == "SHORT_LOCATE_QUOTE" || t == "SHORT_LOCATE_STATUS" ||
        t == "SHORT_LOCATE_REQUEST")
        return detail::decode_locate_update(env);
    if (t == "INSTRUMENTS") return decode_instruments(env);
    if (t == "ZELT_DEFAULT_BROKERAGE_ROUTING") return decode_default_routes(env);
    if (t == "USER_SETTINGS") return decode_user_settings(env);
    if (t == "LADDER") return detail::decode_ladder(env);
    if (t == "TIME_AND_SALE") return detail::decode_time_and_sale(env);
    // MESSAGE pushes are read only for order rejections. Any other content of them ends up
    // Unhandled.
    if (t == "MESSAGE") return decode_rejections(env);
    return unhandled(env);
}

}  // namespace varnel::core::dxtrade::ws
