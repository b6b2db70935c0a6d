/*
 * Keeps the core's application state and applies broker events to it. `apply_event` routes each
 * event to an `apply` overload that updates accounts, metrics, positions, orders, instruments,
 * prices, short-locate requests, routes or settings, and the overload's bool goes back to the
 * caller. Positions and orders that arrive for an account before any account is current are held
 * per account in pending maps, and an Accounts event naming that account moves them in.
 * Instruments and locate requests are found through index caches that const methods update: the
 * caches follow appends and rebuild themselves when a hit is stale. Optional "[state]" trace lines
 * go to stderr or a test capture string. Snapshots come out either as compact text through
 * `JsonWriter` or as an nlohmann::json value.
 */
#include "core/src/model/app_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/src/error.hpp"
#include "core/src/json/error.hpp"

namespace varnel::core {

// ---- "[state]" trace lines ---------------------------------------------------------------------
namespace {

// When set, this replaces the environment check. Only `set_state_trace_for_testing` assigns it.
std::optional<bool> g_trace_override;
// When non-null, trace lines are appended to this string instead of stderr. It is not owned here.
std::string* g_trace_capture = nullptr;

bool trace_enabled() {
    // The environment variable is read once, into a function-local static. Any set value that is
    // valid UTF-8 turns tracing on, and later changes to the variable are not seen.
    if (g_trace_override) return *g_trace_override;
    // Fixed at the first use, after start-up has set VARNEL_DEBUG for --debug.
    static const bool on = [] {
        const char* v = std::getenv("VARNEL_DEBUG");
        return v != nullptr && is_valid_utf8(v);
    }();
    return on;
}

void trace(const std::string& line) {
    if (g_trace_capture) {
        g_trace_capture->append(line);
        return;
    }
    // Each line already ends in "\n", so it is written as it stands.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Optional text as "Some(\"x\")" / "None", quotes, backslashes and control characters escaped.

std::string debug_opt(const std::optional<std::string>& s) {
    if (!s) return "None";
    std::string out = "Some(";
    json::append_debug_quoted(out, *s);
    out.push_back(')');
    return out;
}

std::string debug_f64(double d) {
    // NaN and the infinities get their own names here. `format_f64` would write all of them as
    // "null".
    if (d != d) return "NaN";
    if (d - d != 0) return d > 0 ? "inf" : "-inf";
    return json::format_f64(d);
}

std::string debug_opt(const std::optional<double>& d) {
    if (!d) return "None";
    return "Some(" + debug_f64(*d) + ")";
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

template <class Map>
void append_debug_text_map(std::string& out, const Map& m) {
    // Writes pairs in the map's iteration order as {"k": "v", "k2": "v2"}, with both keys and
    // values quoted and escaped.
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out += ", ";
        first = false;
        json::append_debug_quoted(out, k);
        out += ": ";
        json::append_debug_quoted(out, v);
    }
    out.push_back('}');
}

}  // namespace

namespace detail {
void set_state_trace_for_testing(std::optional<bool> enabled, std::string* capture) {
    // Passing nullopt and nullptr returns to stderr tracing driven by the environment. The cached
    // environment result in `trace_enabled` is not reset.
    g_trace_override = enabled;
    g_trace_capture = capture;
}
}  // namespace detail

// ---- queries -----------------------------------------------------------------------------------

std::optional<std::string> AppState::current_account_id() const {
    if (!current_account) return std::nullopt;
    return current_account->id;
}

bool AppState::is_current_account(std::string_view account_id) const noexcept {
    // With no current account every id counts as current, the empty one included. With one, an
    // empty id never matches: for current "A", "A" gives true and "" gives false.
    if (!current_account) return true;
    if (account_id.empty()) return false;
    return account_id == current_account->id;
}

bool AppState::has_default_stock_route() const {
    if (!current_account) return false;
    // For account "A1" the key is "DEFAULT_ORDER_ROUTE_A1 STOCK". Only its presence is checked,
    // not its value.
    std::string key = "DEFAULT_ORDER_ROUTE_" + current_account->id + " STOCK";
    return user_settings.find(key) != user_settings.end();
}

// ---- instrument index --------------------------------------------------------------------------
// Upserts by symbol and the symbol fill by id are look-ups, not scans, so a large instrument list
// never makes one event cost more than its own size. The index follows appends made directly to
// `instruments` and rebuilds itself when a hit no longer matches.

void AppState::sync_symbol_index() const {
    // `indexed` above the list size means the list shrank, or a caller marked the index stale by
    // setting it to size + 1. Either way it is cleared and everything is indexed again.
    if (index_.indexed > instruments.size()) {
        index_.by_symbol.clear();
        index_.no_symbol.reset();
        index_.indexed = 0;
    }
    // Only entries appended since the last sync are visited. `no_symbol` records the first
    // instrument that has no symbol.
    for (std::size_t i = index_.indexed; i < instruments.size(); ++i) {
        const auto& sym = instruments[i].symbol;
        if (sym) index_.by_symbol.emplace(*sym, i);  // the first entry of a symbol wins
        else if (!index_.no_symbol) index_.no_symbol = i;
    }
    index_.indexed = instruments.size();
}

void AppState::sync_id_index() const {
    // A cleared `ids_valid` forces a full rebuild. `upsert_instrument` clears it when a replaced
    // slot changes id, because that slot's old id entry would otherwise stay behind.
    if (!index_.ids_valid) {
        index_.by_id.clear();
        for (std::size_t i = 0; i < instruments.size(); ++i)
            if (instruments[i].id) index_.by_id.emplace(*instruments[i].id, i);
        index_.ids_valid = true;
        index_.ids_indexed = instruments.size();
        return;
    }
    if (index_.ids_indexed > instruments.size()) {
        // The list shrank: marking the index invalid makes the recursive call take the
        // full-rebuild branch, so the recursion goes only one level deep.
        index_.ids_valid = false;
        sync_id_index();
        return;
    }
    for (std::size_t i = index_.ids_indexed; i < instruments.size(); ++i)
        if (instruments[i].id) index_.by_id.emplace(*instruments[i].id, i);
    index_.ids_indexed = instruments.size();
}

const Instrument* AppState::find_instrument_by_symbol(std::string_view symbol) const {
    sync_symbol_index();
    auto it = index_.by_symbol.find(symbol);
    if (it == index_.by_symbol.end()) return nullptr;
    // The index stores positions, which go stale if `instruments` is edited or reordered in place,
    // so each hit is checked against the list. Setting `indexed` to size + 1 makes the next sync
    // clear the index and rebuild it.
    if (it->second < instruments.size() && instruments[it->second].symbol == symbol) return &instruments[it->second];
    // Someone changed the list in place: start over.
    index_.indexed = instruments.size() + 1;
    sync_symbol_index();
    it = index_.by_symbol.find(symbol);
    // After a full rebuild the index matches the current list, so the hit is not checked again.
    return it == index_.by_symbol.end() ? nullptr : &instruments[it->second];
}

const Instrument* AppState::find_instrument_by_id(std::string_view id) const {
    sync_id_index();
    auto it = index_.by_id.find(id);
    if (it == index_.by_id.end()) return nullptr;
    if (it->second < instruments.size() && instruments[it->second].id == id) return &instruments[it->second];
    // Same check as the symbol look-up, but a stale id hit forces a rebuild through `ids_valid`.
    index_.ids_valid = false;
    sync_id_index();
    it = index_.by_id.find(id);
    return it == index_.by_id.end() ? nullptr : &instruments[it->second];
}

void AppState::upsert_instrument(Instrument&& inst) {
    sync_symbol_index();
    // `at` is the slot to overwrite: the instrument with the same symbol or, for an instrument
    // without a symbol, the first one without a symbol. For the list [AAPL, MSFT], upserting MSFT
    // replaces slot 1 and upserting TSLA appends at slot 2.
    std::optional<std::size_t> at;
    if (inst.symbol) {
        auto it = index_.by_symbol.find(*inst.symbol);
        if (it != index_.by_symbol.end()) {
            if (it->second < instruments.size() && instruments[it->second].symbol == inst.symbol) {
                at = it->second;
            } else {
                index_.indexed = instruments.size() + 1;
                sync_symbol_index();
                auto again = index_.by_symbol.find(*inst.symbol);
                if (again != index_.by_symbol.end()) at = again->second;
            }
        }
    } else if (index_.no_symbol && *index_.no_symbol < instruments.size() &&
               !instruments[*index_.no_symbol].symbol) {
        at = index_.no_symbol;
    }
    if (at) {
        Instrument& slot = instruments[*at];
        // The symbol stays the same, so the symbol index remains right, but a different id leaves
        // `by_id` pointing at an old key.
        if (slot.id != inst.id) index_.ids_valid = false;
        slot = std::move(inst);
        return;
    }
    instruments.push_back(std::move(inst));
    // Indexes the appended entry at once, so a second instrument with the same symbol in one event
    // finds it.
    sync_symbol_index();
}

void AppState::fill_symbols(std::vector<Position>& list) const {
    for (Position& p : list) {
        // Only positions without a symbol but with an instrument id in their key are filled. An
        // unknown id leaves the symbol empty, and an instrument found without a symbol fills
        // nothing.
        if (p.symbol || !p.positionKey || !p.positionKey->instrumentId) continue;
        if (const Instrument* in = find_instrument_by_id(*p.positionKey->instrumentId)) p.symbol = in->symbol;
    }
}

// ---- the applier -------------------------------------------------------------------------------

bool AppState::apply_event(BrokerEvent event) {
    return std::visit(
        [this](auto&& e) -> bool {
            using T = std::decay_t<decltype(e)>;
            // Depth, TimeAndSale and Heartbeat leave the state untouched. Every other event
            // alternative needs an `apply` overload, or this fails to compile.
            if constexpr (std::is_same_v<T, BrokerEvent::Depth> || std::is_same_v<T, BrokerEvent::TimeAndSale> ||
                          std::is_same_v<T, BrokerEvent::Heartbeat>) {
                return false;  // the pump uses these itself
            } else {
                return apply(std::move(e));
            }
        },
        std::move(event.v));
}

bool AppState::apply(BrokerEvent::Accounts&& e) {
    std::optional<std::string> old_id = current_account_id();
    std::optional<std::string> new_id;
    if (e.current) new_id = e.current->id;
    if (trace_enabled())
        trace("[state] ACCOUNTS: old_current=" + debug_opt(old_id) + " new_current=" + debug_opt(new_id) +
              " available=" + std::to_string(e.available.size()) + "\n");
    // A change of id, including between none and some, drops the metrics and both lists. The
    // cached metrics of the new account are restored when there are any. An unchanged id keeps
    // everything.
    if (old_id != new_id) {
        metrics.reset();
        if (new_id) {
            auto it = metrics_cache.find(*new_id);
            if (it != metrics_cache.end()) metrics = it->second;
        }
        positions.clear();
        orders.clear();
        if (trace_enabled())
            trace(std::string("[state] Account changed \xE2\x80\x94 metrics_cached=") + yes_no(metrics.has_value()) +
                  "\n");
    }
    // The current account and the available list are replaced even when the id did not change.
    current_account = std::move(e.current);
    accounts = std::move(e.available);
    if (new_id) {
        const std::string& x = *new_id;
        // A list held back for the new current account replaces the live one, even when the
        // account did not change. For example, positions for "A" that arrived while no account was
        // current are applied here once an Accounts event makes "A" current.
        if (auto it = pending_positions.find(x); it != pending_positions.end()) {
            std::vector<Position> list = std::move(it->second);
            pending_positions.erase(it);
            // Symbols are filled now rather than when the list was held, since instruments may
            // have arrived in between.
            fill_symbols(list);
            if (trace_enabled())
                trace("[state] Applying " + std::to_string(list.size()) + " buffered positions for account " + x +
                      "\n");
            positions = std::move(list);
        }
        if (auto it = pending_orders.find(x); it != pending_orders.end()) {
            std::vector<Order> list = std::move(it->second);
            pending_orders.erase(it);
            if (trace_enabled())
                trace("[state] Applying " + std::to_string(list.size()) + " buffered orders for account " + x +
                      "\n");
            orders = std::move(list);
        }
    }
    return true;
}

bool AppState::apply(BrokerEvent::AccountSwitched&& e) {
    const std::string& id = e.account_id;
    if (trace_enabled())
        trace("[state] ACCOUNT_SWITCHED: old=" + debug_opt(current_account_id()) + " new=" + id + "\n");
    const Account* found = nullptr;
    for (const Account& a : accounts)
        if (a.id == id) {
            found = &a;
            break;
        }
    // The account must be in the known list. Otherwise the switch is refused, returns false and
    // changes nothing.
    if (!found) {
        if (trace_enabled()) trace("[state] ACCOUNT_SWITCHED: account " + id + " not found in accounts list\n");
        return false;
    }
    const bool same = current_account && current_account->id == id;
    current_account = *found;
    // Metrics are reloaded from the cache even when the switch names the current account.
    // Positions and orders are cleared only on a real change.
    metrics.reset();
    if (auto it = metrics_cache.find(id); it != metrics_cache.end()) metrics = it->second;
    if (!same) {
        positions.clear();
        orders.clear();
    }
    // Lists held back for this account stay until the next Accounts event applies them or a list
    // for it is applied directly: a platform that sends the lists before the switch still shows them.
    if (trace_enabled())
        trace("[state] Switched to account " + id + ", same=" + yes_no(same) +
              ", metrics_cached=" + yes_no(metrics.has_value()) + "\n");
    return true;
}

bool AppState::apply(BrokerEvent::AccountMetrics&& e) {
    const bool matches = is_current_account(e.account_id);
    if (trace_enabled())
        trace("[state] ACCOUNT_METRICS accountId=" + e.account_id + " current=" + debug_opt(current_account_id()) +
              " matches=" + yes_no(matches) + "\n");
    // The cache is kept for every non-empty account id, whether or not it is current, so a later
    // switch can restore it.
    if (!e.account_id.empty()) {
        auto it = metrics_cache.find(e.account_id);
        // The cache gets a copy first, because `e.metrics` is moved into `metrics` further down.
        if (it != metrics_cache.end()) it->second = e.metrics;
        else metrics_cache.emplace(e.account_id, e.metrics);
    }
    // `matches` also holds for an empty id, or for any id while no account is current. In those
    // cases the live metrics are replaced and true is returned.
    if (matches) {
        if (trace_enabled())
            trace("[state] Metrics values: equity=" + debug_opt(e.metrics.equity) +
                  " bp=" + debug_opt(e.metrics.stockBuyingPower) + " openPl=" + debug_opt(e.metrics.openPl) +
                  " dayRpl=" + debug_opt(e.metrics.dayClosedPl) + "\n");
        metrics = std::move(e.metrics);
    }
    return matches;
}

bool AppState::apply(BrokerEvent::Orders&& e) {
    if (!current_account && !e.account_id.empty()) {
        // With no current account, the list is held per account id. A later list for the same
        // account replaces the held one. A list with an empty id is not held and falls through to
        // be applied.
        pending_orders.insert_or_assign(std::move(e.account_id), std::move(e.orders));
        return false;
    }
    if (!is_current_account(e.account_id)) return false;
    // A list applied directly is the freshest: a held-back one must never replace it later.
    if (!e.account_id.empty()) pending_orders.erase(e.account_id);
    orders = std::move(e.orders);
    return true;
}

bool AppState::apply(BrokerEvent::Positions&& e) {
    if (!current_account && !e.account_id.empty()) {
        pending_positions.insert_or_assign(std::move(e.account_id), std::move(e.positions));
        return false;
    }
    // Same rules as Orders. Symbols are filled before the list is stored.
    if (!is_current_account(e.account_id)) return false;
    if (!e.account_id.empty()) pending_positions.erase(e.account_id);
    fill_symbols(e.positions);
    positions = std::move(e.positions);
    return true;
}

bool AppState::apply(BrokerEvent::Instruments&& e) {
    // Read once for the whole batch instead of once per instrument.
    const bool tracing = trace_enabled();
    for (Instrument& inst : e.instruments) {
        if (tracing) {
            std::string line = "[state] INSTRUMENT sym=" + debug_opt(inst.symbol) + " additionalFields=";
            if (inst.additionalFields) {
                line += "Some(";
                append_debug_text_map(line, *inst.additionalFields);
                line += ")";
            } else {
                line += "None";
            }
            line += "\n";
            trace(line);
        }
        // Instruments are upserted in order, so a later entry with the same symbol in one event
        // replaces the earlier one.
        upsert_instrument(std::move(inst));
    }
    return true;
}

bool AppState::apply(BrokerEvent::PriceUpdate&& e) {
    PriceQuote& q = e.quote;
    if (trace_enabled())
        trace("[state] PRICE_UPDATE symbol=" + q.symbol + " bid=" + debug_opt(q.bid) + " ask=" + debug_opt(q.ask) +
              " last=" + debug_opt(q.last) + "\n");
    auto it = prices.find(q.symbol);
    if (it == prices.end()) {
        // The key gets its own copy of the symbol before `q` is moved into the map.
        std::string key = q.symbol;
        prices.emplace(std::move(key), std::move(q));
        return true;
    }
    PriceQuote& s = it->second;
    // Later updates merge field by field and absent fields keep their stored values. A quote
    // carrying only a bid leaves the stored ask, last price, timestamp and volume as they were.
    if (q.bid) s.bid = q.bid;
    if (q.ask) s.ask = q.ask;
    if (q.last) s.last = q.last;
    if (q.timestamp) s.timestamp = q.timestamp;
    if (q.volume) s.volume = q.volume;
    return true;
}

bool AppState::apply(BrokerEvent::ShortLocateDestinations&& e) {
    if (trace_enabled()) {
        std::string line = "[state] SHORT_LOCATE_DESTINATIONS: [";
        for (std::size_t i = 0; i < e.destinations.size(); ++i) {
            if (i) line += ", ";
            json::append_debug_quoted(line, e.destinations[i]);
        }
        line += "]\n";
        trace(line);
    }
    // The whole list is replaced, and false is returned.
    short_locate_destinations = std::move(e.destinations);
    return false;
}

bool AppState::apply(BrokerEvent::ShortLocateUpdate&& e) {
    ShortLocateRequest& r = e.request;
    if (trace_enabled())
        trace("[state] SHORT_LOCATE_UPDATE: id=" + r.id + " symbol=" + r.symbol +
              " status=" + std::string(short_locate_status_name(r.status)) + "\n");
    // An update for a known id replaces that request where it stands. A new id is appended.
    if (const auto at = find_locate(r.id)) {
        short_locate_requests[*at] = std::move(r);
        return true;
    }
    // The index entry is added before `push_back`, so `size()` is the new element's position.
    // Advancing `indexed` keeps the next `find_locate` from indexing it again.
    locate_index_.by_id.emplace(r.id, short_locate_requests.size());
    short_locate_requests.push_back(std::move(r));
    locate_index_.indexed = short_locate_requests.size();
    return true;
}

std::optional<std::size_t> AppState::find_locate(std::string_view id) const {
    auto& ix = locate_index_;
    const auto& list = short_locate_requests;
    // At most two passes. Each pass rebuilds a stale index, indexes appended entries, then looks
    // up the id and checks the hit. A second pass happens only when the id is in the list but the
    // index missed it or pointed elsewhere.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (ix.indexed > list.size()) {
            ix.by_id.clear();
            ix.indexed = 0;
        }
        for (std::size_t i = ix.indexed; i < list.size(); ++i) ix.by_id.emplace(list[i].id, i);  // first wins
        ix.indexed = list.size();
        const auto it = ix.by_id.find(id);
        if (it != ix.by_id.end() && it->second < list.size() && list[it->second].id == id) return it->second;
        // A miss is checked against the list itself (a new id comes once per request; its updates
        // then hit): if the list was changed directly, index it again.
        if (it == ix.by_id.end() &&
            std::none_of(list.begin(), list.end(), [id](const ShortLocateRequest& x) { return x.id == id; }))
            return std::nullopt;
        // Marks the index stale, so the next pass clears it and indexes the whole list again.
        ix.indexed = list.size() + 1;
    }
    return std::nullopt;
}

bool AppState::apply(BrokerEvent::OrderRejection&& e) {
    if (trace_enabled())
        trace("[state] ORDER_REJECTION: code=" + e.code + " symbol=" + e.symbol + " reason=" + e.reason + "\n");
    bool marked = false;
    for (Order& o : orders) {
        // A rejection code matches either the order's code or its id. Every matching order gets
        // the reason, not only the first.
        bool by_code = !e.code.empty() && (o.orderCode == e.code || o.orderId == e.code);
        // By symbol alone only an order still without a reason: an older rejection keeps its own.
        bool by_symbol = !by_code && !e.symbol.empty() && o.instrument == e.symbol && o.status == "REJECTED" &&
                         (!o.rejectReason || o.rejectReason->empty());
        // For example, a rejection with no code and symbol "AAPL" marks every REJECTED AAPL order
        // that has no reason yet. The return value tells whether any order was marked.
        if (by_code || by_symbol) {
            o.rejectReason = e.reason;
            marked = true;
        }
    }
    return marked;
}

bool AppState::apply(BrokerEvent::DefaultRoutes&& e) {
    if (trace_enabled()) {
        std::string line = "[state] DEFAULT_ROUTES: {";
        bool first = true;
        for (const auto& [account, routes] : e.routes) {
            if (!first) line += ", ";
            first = false;
            json::append_debug_quoted(line, account);
            line += ": ";
            append_debug_text_map(line, routes);
        }
        line += "}\n";
        trace(line);
    }
    // The whole route map is replaced, and false is returned.
    default_routes = std::move(e.routes);
    return false;
}

bool AppState::apply(BrokerEvent::UserSettings&& e) {
    if (trace_enabled()) trace("[state] USER_SETTINGS: " + std::to_string(e.settings.size()) + " keys\n");
    // Replaced as a whole. `has_default_stock_route` looks keys up here.
    user_settings = std::move(e.settings);
    return false;
}

// ---- snapshot ----------------------------------------------------------------------------------

void AppState::write_json(json::JsonWriter& w) const {
    // Keys are written in a fixed order. An absent current account or absent metrics becomes null,
    // and prices form an object keyed by symbol in the map's iteration order.
    w.begin_object();
    w.key("current_account");
    if (current_account) current_account->write_json(w);
    else w.null();
    w.key("accounts");
    w.begin_array();
    for (const Account& a : accounts) a.write_json(w);
    w.end_array();
    w.key("metrics");
    if (metrics) metrics->write_json(w);
    else w.null();
    w.key("positions");
    w.begin_array();
    for (const Position& p : positions) p.write_json(w);
    w.end_array();
    w.key("orders");
    w.begin_array();
    for (const Order& o : orders) o.write_json(w);
    w.end_array();
    w.key("instruments");
    w.begin_array();
    for (const Instrument& i : instruments) i.write_json(w);
    w.end_array();
    w.key("prices");
    w.begin_object();
    for (const auto& [symbol, quote] : prices) {
        w.key(symbol);
        quote.write_json(w);
    }
    w.end_object();
    w.field("connected", connected);
    w.field("status", status);
    w.key("short_locate_requests");
    w.begin_array();
    for (const ShortLocateRequest& r : short_locate_requests) r.write_json(w);
    w.end_array();
    w.end_object();
}

std::string AppState::to_json_text() const {
    std::string out;
    // A capacity guess from rough per-item sizes. It limits nothing, since the string grows as
    // needed.
    out.reserve(1024 + orders.size() * 600 + instruments.size() * 400 + positions.size() * 350 + prices.size() * 100);
    json::JsonWriter w(out);
    write_json(w);
    return out;
}

nlohmann::json AppState::to_json_value() const {
    // Same keys as `write_json`, but nlohmann::json keeps object keys sorted, so this value's
    // serialized key order differs from the text snapshot.
    nlohmann::json j = nlohmann::json::object();
    j["current_account"] = current_account ? current_account->to_json_value() : nlohmann::json(nullptr);
    nlohmann::json a = nlohmann::json::array();
    for (const Account& x : accounts) a.push_back(x.to_json_value());
    j["accounts"] = std::move(a);
    j["metrics"] = metrics ? metrics->to_json_value() : nlohmann::json(nullptr);
    nlohmann::json ps = nlohmann::json::array();
    for (const Position& p : positions) ps.push_back(p.to_json_value());
    j["positions"] = std::move(ps);
    nlohmann::json os = nlohmann::json::array();
    for (const Order& o : orders) os.push_back(o.to_json_value());
    j["orders"] = std::move(os);
    nlohmann::json is = nlohmann::json::array();
    for (const Instrument& i : instruments) is.push_back(i.to_json_value());
    j["instruments"] = std::move(is);
    nlohmann::json pr = nlohmann::json::object();
    for (const auto& [symbol, quote] : prices) pr[symbol] = quote.to_json_value();
    j["prices"] = std::move(pr);
    j["connected"] = connected;
    j["status"] = status;
    nlohmann::json sl = nlohmann::json::array();
    for (const ShortLocateRequest& r : short_locate_requests) sl.push_back(r.to_json_value());
    j["short_locate_requests"] = std::move(sl);
    return j;
}

}  // namespace varnel::core
