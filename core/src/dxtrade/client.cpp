/*
 * A client for the platform's web API, built on a shared HTTP agent: pure helpers build JSON
 * request bodies and judge replies, and DxTradeClient sends order, cancel, close, search,
 * subscription and short-locate requests with the browser-style XHR headers. State shared across
 * threads sits in the client behind separate mutexes: the cookie jar, the current account and the
 * ring of recent request numbers. Every request reads the jar afresh for its Cookie header, and
 * replies that set cookies are merged back under the jar lock. Trading replies go through
 * trading_reply, while subscription and history requests only log their outcome.
 */
#include "core/src/dxtrade/client.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "core/src/debug_log.hpp"
#include "core/src/stderr_line.hpp"
#include "core/src/dxtrade/auth.hpp"
#include "core/src/dxtrade/ws/wire.hpp"
#include "core/src/json/writer.hpp"
#include "core/src/model/order.hpp"
#include "core/src/model/records.hpp"

namespace varnel::core::dxtrade {

namespace {

// Short-locate lines: always on standard error, in the debug-log file only while debug logging is on.
void sls_line(std::string_view line) {
    // With debug logging on, write_debug_log_line sends the line to standard error and to the log
    // file. Otherwise the same formatted line goes to standard error only.
    if (debug_log_enabled()) {
        write_debug_log_line(line);
    } else {
        std::string s = format_debug_line(line);
        std::fwrite(s.data(), 1, s.size(), stderr);
    }
}

void random_bytes(unsigned char* out, std::size_t n) {
    // RAND_bytes returns 1 on success. On any other result, every byte comes from
    // std::random_device instead.
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
    std::random_device rd;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd());
}

// 1000..9999, uniform: 16 random bits below 63000 (seven times 9000) taken modulo 9000.
std::uint16_t random_request_number() {
    while (true) {
        unsigned char b[2];
        random_bytes(b, sizeof b);
        const unsigned v = (unsigned{b[0]} << 8) | b[1];
        // 63000 is the largest multiple of 9000 that fits in 16 bits, so each of the 9000 results
        // has exactly seven source values, and the 2536 values from 63000 up are drawn again. For
        // example, v = 9001 gives 9001 % 9000 + 1000 = 1001.
        if (v < 63000) return static_cast<std::uint16_t>(v % 9000 + 1000);
    }
}

std::string text_list_json(Broker::TextList list) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_array();
    // For example, {"AAPL","MSFT"} gives ["AAPL","MSFT"].
    for (auto s : list) w.string(s);
    w.end_array();
    return out;
}

void ladder_entries(json::JsonWriter& w, Broker::TextList list) {
    w.begin_array();
    for (auto s : list) {
        // Each symbol appears twice, once per model filter, so one symbol yields two objects, and
        // removing it removes both.
        for (std::string_view model : {"ORDER", "COMPOSITE_REGIONAL"}) {
            w.begin_object();
            w.field("modelFilter", model);
            w.field("symbol", s);
            w.end_object();
        }
    }
    w.end_array();
}

// The description of a failure as the agent gives it.
const std::string& describe(const HttpFailure& f) { return f.description; }

// A body that must be JSON: the reader's error, or the time-out when reading the body timed out.
CoreError body_failure(const HttpFailure& f) {
    // When only the reading of the body timed out, the agent's description becomes an I/O error
    // instead of whatever to_core_error would choose.
    if (f.body_timed_out) return CoreError::io(f.description);
    return f.to_core_error();
}

}  // namespace

// --- pure helpers ------------------------------------------------------------------------------

std::string random_uuid() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    // Sets the version nibble to 4 and the top two bits of byte 8 to 10, which is the layout of a
    // version-4 random UUID.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 15]);
    }
    return out;
}

std::optional<std::int64_t> parse_instrument_id(std::string_view text) {
    std::string_view s = text;
    bool neg = false;
    // At most one leading sign is taken and no spaces are allowed. A lone "+" or "-" is refused by
    // the empty check below.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate negatively so that INT64_MIN fits.
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // The overflow test runs before the step: v * 10 - d stays at or above INT64_MIN exactly
        // when v >= (INT64_MIN + d) / 10 under truncating division.
        if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!neg) {
        // "9223372036854775808" accumulates to INT64_MIN, which has no positive counterpart, so it
        // is refused. The same digits with a minus sign are accepted.
        if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        v = -v;
    }
    return v;
}

CoreResult<void> validate_order(const OrderRequest& o, std::string_view account_id) {
    return check_order({o.side, o.order_type, o.quantity, o.price, o.stop_price, o.time_in_force, account_id});
}

std::string order_body(const OrderRequest& o, std::string_view account_id, std::string_view request_id,
                       const std::optional<std::string>& order_route) {
    const bool uses_limit = order_type_uses_limit(o.order_type);
    const bool uses_stop = order_type_uses_stop(o.order_type);
    // The side is also carried in the sign of the quantity: SELL 100 is sent as -100.
    const double s = o.side == "SELL" ? -o.quantity : o.quantity;

    std::string out;
    out.reserve(384);
    json::JsonWriter w(out);
    w.begin_object();
    w.field("accountId", account_id);
    if (order_route) {
        w.key("additionalParameters");
        w.begin_object();
        w.field("DXBRO_ROUTING", *order_route);
        w.end_object();
    }
    w.key("legs");
    w.begin_array();
    w.begin_object();
    if (o.instrument_id) {
        // An instrument id that does not parse is left out of the leg rather than failing the
        // order.
        if (auto id = parse_instrument_id(*o.instrument_id)) w.field("instrumentId", *id);
    }
    w.field("positionEffect", o.position_effect.value_or("OPENING"));
    w.field("ratioQuantity", std::int64_t{1});
    w.field("symbol", o.symbol);
    w.end_object();
    w.end_array();
    // A price is sent only when the order type uses it. A price given for a type that does not use
    // it is dropped.
    if (uses_limit && o.price) w.field("limitPrice", *o.price);
    w.field("orderSide", o.side);
    w.field("orderType", o.order_type);
    w.key("quantity");
    // For example, 100 goes out as the integer 100, while 0.5, or any value beyond
    // kMaxOrderQuantity, goes out as a float.
    if (std::isfinite(s) && s == std::floor(s) && std::fabs(s) <= kMaxOrderQuantity) {
        // Whole share counts go out as integers; the check bounds the quantity, so the cast is defined.
        w.int64(static_cast<std::int64_t>(s));
    } else {
        w.float64(s);
    }
    w.field("requestId", request_id);
    if (uses_stop && o.stop_price) w.field("stopPrice", *o.stop_price);
    w.field("timeInForce", o.time_in_force);
    w.end_object();
    return out;
}

std::string close_position_body(const std::optional<std::string>& account_id, std::string_view position_code,
                                std::string_view symbol, std::string_view request_id) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    w.key("positionKey");
    w.begin_object();
    // Without a current account, the position key has no accountId at all.
    if (account_id) w.field("accountId", *account_id);
    w.field("positionCode", position_code);
    w.field("symbol", symbol);
    w.end_object();
    w.field("requestId", request_id);
    w.end_object();
    return out;
}

CoreResult<void> paper_account_guard(std::span<const Account> accounts, const std::optional<std::string>& id) {
    // The guard passes only when the account is in the list and its paperMoney is true. No account
    // id, an unknown id, or a live or unmarked account each fail with the live-account guard
    // error.
    if (!id) return Err{CoreError::live_account_guard("unknown", std::nullopt)};
    for (const Account& a : accounts) {
        if (a.id != *id) continue;
        if (a.paperMoney == true) return {};
        return Err{CoreError::live_account_guard(*id, a.paperMoney)};
    }
    return Err{CoreError::live_account_guard(*id, std::nullopt)};
}

CoreResult<std::string> trading_reply(HttpResult reply) {
    if (!reply) {
        const HttpFailure& f = reply.error();
        // A transport failure after the request went out leaves the outcome unknown, so the
        // message warns that the order may exist.
        if (f.kind == HttpFailure::Kind::Transport && f.request_sent)
            return Err{CoreError::http(f.description + "; order may have been placed; check orders")};
        return Err{f.to_core_error()};
    }
    HttpResponse& r = *reply;
    const bool two_hundred = r.status >= 200 && r.status < 300;
    const bool blank = r.body.find_first_not_of(" \t\r\n") == std::string::npos;
    // A 2xx reply counts only when its body is empty, all whitespace or parses as JSON. An HTML
    // page sent with status 200, for instance, is refused.
    if (two_hundred && (blank || json::parse(r.body))) return std::move(r.body);
    return Err{CoreError::http("Unexpected reply from " + r.url + " (status " + std::to_string(r.status) +
                               "), not the platform's JSON: " + cut_for_log(r.body, 300))};
}

json::JsonResult<std::vector<SymbolSearchResult>> read_search_reply(std::string_view text) {
    auto reply = ws::MultiAssetSuggestResponse::from_json_text(text);
    if (!reply) return Err{std::move(reply).error()};
    std::vector<SymbolSearchResult> hits;
    hits.reserve(reply->root.suggests.size());
    for (auto& s : reply->root.suggests) {
        SymbolSearchResult r;
        // The id is optional and is turned into text by json_opt_text; the other fields are moved
        // across unchanged.
        if (s.id) r.id = json::json_opt_text(*s.id);
        r.name = std::move(s.name);
        r.description = std::move(s.description);
        r.type = std::move(s.type);
        r.exchange = std::move(s.exchange);
        r.tickSize = s.tickSize;
        hits.push_back(std::move(r));
    }
    return hits;
}

// --- the client --------------------------------------------------------------------------------

DxTradeClient::DxTradeClient(Parts parts)
    : base_url_(trim_base_url(parts.base_url)),
      csrf_token_(std::move(parts.csrf_token)),
      tracking_id_(std::move(parts.tracking_id)),
      order_route_(std::move(parts.order_route)),
      agent_(parts.agent ? std::move(parts.agent) : std::make_shared<HttpAgent>()),
      jar_(std::move(parts.jar)),
      current_account_(std::move(parts.current_account)),
      allow_live_(parts.allow_live),
      accounts_(std::move(parts.accounts)) {}

HeaderList DxTradeClient::with_xhr_headers() const {
    // The Cookie header is built at call time under the jar lock, so each request carries the
    // cookies merged so far.
    return xhr_headers(base_url_, csrf_token_, tracking_id_, cookie_header_now());
}

std::string DxTradeClient::cookie_header_now() const {
    std::lock_guard lk(jar_mutex_);
    return cookie_header(jar_);
}

std::optional<std::string> DxTradeClient::current_account() const {
    std::lock_guard lk(account_mutex_);
    return current_account_;
}

// The number is chosen under request_number_mutex_, so concurrent requests never draw the same
// recent number.
std::string DxTradeClient::next_request_id(std::string_view suffix) const {
    std::uint16_t n = 0;
    {
        std::lock_guard lk(request_number_mutex_);
        // The draw repeats until the number is not among the recent ones. recent_used_ mirrors
        // recent_numbers_ as a bitset indexed by n - 1000.
        do n = random_request_number();
        while (recent_used_.test(n - 1000u));
        // At most 1,000 of the 9,000 numbers are taken, so a free one comes within a few draws.
        if (recent_numbers_.size() < kRecentRequestNumbers) {
            recent_numbers_.push_back(n);
        } else {
            // Once the ring is full, the oldest number's bit is cleared and its slot reused, so a
            // number becomes drawable again after kRecentRequestNumbers newer ones.
            recent_used_.reset(recent_numbers_[recent_next_] - 1000u);
            recent_numbers_[recent_next_] = n;
            recent_next_ = (recent_next_ + 1) % kRecentRequestNumbers;
        }
        recent_used_.set(n - 1000u);
    }
    // For example, "gwt-uid-4821-" followed by the suffix.
    std::string out = "gwt-uid-";
    out += std::to_string(n);
    out += '-';
    out += suffix;
    return out;
}

CoreResult<std::string> DxTradeClient::place_order(std::string_view symbol, std::string_view side,
                                                   std::string_view order_type, double quantity,
                                                   std::optional<double> price, std::optional<double> stop_price,
                                                   std::string_view time_in_force,
                                                   std::optional<std::string_view> position_effect,
                                                   std::optional<std::string_view> instrument_id) const {
    OrderRequest order{symbol, side, order_type, quantity, price, stop_price, time_in_force, position_effect,
                       instrument_id};
    // Without a current account, the empty id goes to validation, which decides whether the order
    // may go out.
    const std::string account = current_account().value_or("");
    if (auto ok = validate_order(order, account); !ok) return Err{std::move(ok).error()};
    // The request id is made once, so the pre-check and the order carry the same id.
    const std::string body = order_body(order, account, next_request_id(tracking_id_), order_route_);
    const HeaderList headers = with_xhr_headers();
    stderr_line("[order] payload: " + body);

    const std::string precheck_url = base_url_ + "/api/prospectiveMetrics/orders/single";
    stderr_line("[order] POST " + precheck_url + " (pre-check)");
    // The pre-check uses the same body and headers as the order. Its outcome is only logged and
    // never stops the order.
    auto pre = agent_->send({"POST", precheck_url, &headers, std::string_view(body)});
    if (pre) {
        const std::string& text = pre->body;
        auto parsed = json::parse(text);
        const json::Value* bp = parsed ? parsed->find("resultingBP") : nullptr;
        if (bp && bp->is_number()) {
            const json::Value* effect = parsed->find("estimatedBPEffect");
            const json::Value* metrics = parsed->find("metrics");
            const json::Value* pdt = metrics ? metrics->find("potentialDayTrader") : nullptr;
            // For example, "[order] pre-check: resultingBP=1234.50, estimatedBPEffect=-0.1250,
            // PDT=false". A missing effect prints as 0, and a missing or non-boolean flag prints
            // as false.
            stderr_line(fmt::format("[order] pre-check: resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}",
                                    bp->as_double(), effect && effect->is_number() ? effect->as_double() : 0.0,
                                    pdt && pdt->is_bool() && pdt->as_bool()));
        } else {
            stderr_line("[order] pre-check response: " + first_chars(text, 500));
        }
    } else {
        stderr_line("[order] pre-check failed (continuing): " + describe(pre.error()));
    }

    const std::string order_url = base_url_ + "/api/orders/single";
    stderr_line("[order] POST " + order_url + " (order)");
    // Only this second reply decides the result.
    return trading_reply(agent_->send({"POST", order_url, &headers, std::string_view(body)}));
}

CoreResult<std::string> DxTradeClient::cancel_order(std::string_view account_id,
                                                    std::string_view order_chain_id) const {
    // Both ids are percent-encoded as query values.
    std::string url = base_url_ + "/api/orders/cancel?accountId=" + encode_query_component(account_id) +
                      "&orderChainId=" + encode_query_component(order_chain_id);
    const HeaderList headers = with_xhr_headers();
    return trading_reply(agent_->send({"DELETE", std::move(url), &headers, std::nullopt}));
}

CoreResult<std::string> DxTradeClient::close_position(std::string_view position_code, std::string_view symbol) const {
    const std::optional<std::string> account = current_account();
    // Close requests use a random UUID as the request-id suffix, where orders use the tracking id.
    const std::string body = close_position_body(account, position_code, symbol, next_request_id(random_uuid()));
    const HeaderList headers = with_xhr_headers();
    return trading_reply(agent_->send({"POST", base_url_ + "/api/positions/close", &headers, std::string_view(body)}));
}

CoreResult<std::vector<SymbolSuggest>> DxTradeClient::search_symbols(std::string_view query) const {
    std::string url = base_url_ + "/api/suggest/multiasset?text=" + encode_query_component(query) +
                      "&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE";
    const HeaderList headers = with_xhr_headers();
    auto reply = agent_->send({"GET", std::move(url), &headers, std::nullopt});
    // A failed request becomes an error through body_failure, and a reply that does not read into
    // the expected type becomes an I/O error; instrument_info below follows the same pattern.
    if (!reply) return Err{body_failure(reply.error())};
    auto hits = read_search_reply(reply->body);
    if (!hits) return Err{CoreError::io("Failed to read JSON: " + hits.error().to_string())};
    return std::move(hits).value();
}

CoreResult<Instrument> DxTradeClient::instrument_info(std::string_view symbol) const {
    std::string url = base_url_ + "/api/instruments/info?symbol=" + encode_query_component(symbol) +
                      "&timezoneOffset=-300&withExDividends=true";
    const HeaderList headers = with_xhr_headers();
    auto reply = agent_->send({"GET", std::move(url), &headers, std::nullopt});
    if (!reply) return Err{body_failure(reply.error())};
    auto inst = Instrument::from_json_text(reply->body);
    if (!inst) return Err{CoreError::io("Failed to read JSON: " + inst.error().to_string())};
    return std::move(inst).value();
}

CoreResult<void> DxTradeClient::switch_account(std::string_view account_id) const {
    if (!allow_live_) {
        // Unless live trading is allowed, the target must be a known paper account before any
        // request is made.
        if (auto r = paper_account_guard(accounts_, std::string(account_id)); !r) return r;
    }
    // The request runs on a copy of the jar, so orders on other threads never wait for it; what its
    // reply set is merged in afterwards under a short lock.
    CookieJar before;
    {
        std::lock_guard lk(jar_mutex_);
        // Only the copy is taken under the lock; the request below runs on it with no lock held.
        before = jar_;
    }
    CookieJar after = before;
    auto r = dxtrade::switch_account(*agent_, base_url_, csrf_token_, account_id, after);
    {
        std::lock_guard lk(jar_mutex_);
        for (auto& [name, value] : after.cookies) {
            auto was = before.cookies.find(name);
            // Only cookies that this request added or changed are written back, so a value another
            // thread merged meanwhile is not overwritten by the copy. The merge runs whether or
            // not the switch succeeded.
            if (was == before.cookies.end() || was->second != value) jar_.cookies[name] = std::move(value);
        }
    }
    if (!r) return r;
    std::lock_guard lk(account_mutex_);
    // The current account changes only after the platform has accepted the switch.
    current_account_ = std::string(account_id);
    return {};
}

CoreResult<void> DxTradeClient::subscription_call(std::string_view tag, std::string_view path, std::string_view body,
                                                  std::string_view response_text,
                                                  std::string_view failure_text) const {
    const std::string url = base_url_ + std::string(path);
    // Logging is checked again after the request, so turning debug logging off while the request
    // runs skips the reply line.
    if (debug_log_enabled()) log_debug_line(fmt::format("{} PUT {} body={}", tag, url, body));
    const HeaderList headers = with_xhr_headers();
    auto reply = agent_->send({"PUT", url, &headers, body});
    // The result is success whatever the reply; failures show only in the debug log.
    if (!debug_log_enabled()) return {};
    if (reply) {
        log_debug_line(std::string(response_text) + first_chars(reply->body, 500));
    } else {
        log_debug_line(std::string(failure_text) + describe(reply.error()));
    }
    return {};
}

CoreResult<void> DxTradeClient::subscribe_quotes(TextList symbols) const {
    // The same list feeds both bodies, e.g. {"instruments":["AAPL"]} and
    // {"symbolsToAdd":["AAPL"],"symbolsToRemove":[]}.
    const std::string list = text_list_json(symbols);
    (void)subscription_call("[instruments]", "/api/instruments/subscribeInstrumentSymbols",
                            "{\"instruments\":" + list + "}", "[instruments] subscribe response: ",
                            "[instruments] subscribe failed: ");
    (void)subscription_call("[quotes]", "/api/marketdata", "{\"symbolsToAdd\":" + list + ",\"symbolsToRemove\":[]}",
                            "[quotes] marketdata subscribe response: ", "[quotes] marketdata subscribe failed: ");
    return {};
}

CoreResult<void> DxTradeClient::subscribe_depth(TextList add, TextList remove) const {
    // The body has the shape {"symbolsToAdd":[...],"symbolsToRemove":[...]}, with each list built
    // by ladder_entries.
    std::string body;
    json::JsonWriter w(body);
    w.begin_object();
    w.key("symbolsToAdd");
    ladder_entries(w, add);
    w.key("symbolsToRemove");
    ladder_entries(w, remove);
    w.end_object();
    // subscription_call always returns success, so this call never reports a failure.
    return subscription_call("[depth]", "/api/marketdepth", body, "[depth] marketdepth subscribe response: ",
                             "[depth] marketdepth subscribe failed: ");
}

CoreResult<void> DxTradeClient::subscribe_time_and_sales(TextList add, TextList remove) const {
    std::string body = "{\"symbolsToAdd\":" + text_list_json(add) + ",\"symbolsToRemove\":" + text_list_json(remove) + "}";
    return subscription_call("[tas]", "/api/timeandsale", body, "[tas] timeandsale subscribe response: ",
                             "[tas] timeandsale subscribe failed: ");
}

CoreResult<std::vector<Position>> DxTradeClient::get_positions() const { return std::vector<Position>{}; }

CoreResult<std::vector<Order>> DxTradeClient::get_orders() const { return std::vector<Order>{}; }

CoreResult<void> DxTradeClient::request_order_history(std::int64_t from_ms, std::int64_t to_ms) const {
    const std::string url =
        base_url_ + "/api/orders/historyToOrders?from=" + std::to_string(from_ms) + "&to=" + std::to_string(to_ms);
    if (debug_log_enabled()) log_debug_line("[orders] POST " + url);
    const HeaderList headers = with_xhr_headers();
    // This is a POST with an empty body. Its outcome is only logged, and the result is always
    // success.
    auto reply = agent_->send({"POST", url, &headers, std::string_view()});
    if (reply) {
        // log_debug_line checks the switch itself, so no test is needed on this branch.
        log_debug_line("[orders] historyToOrders request accepted");
    } else if (debug_log_enabled()) {
        log_debug_line("[orders] historyToOrders failed: " + describe(reply.error()));
    }
    return {};
}

// --- short locates -----------------------------------------------------------------------------

namespace {

// "REJECTED: {context} rejected by broker ({message or error})" when the detail is a JSON object with
// a non-empty "message" or "error" text.
std::optional<std::string> short_locate_reject_text(std::string_view detail, std::string_view context) {
    auto parsed = json::parse(detail);
    // A detail that is not a JSON object, such as the empty detail of a connection failure, gives
    // no reject text.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value* taken = nullptr;
    // "message" wins over "error", and an empty string counts as absent. For example, {"error":"no
    // shares"} on an issue for X gives "REJECTED: Short locate for X rejected by broker (no
    // shares)".
    if (const auto* m = parsed->find("message"); m && m->is_string() && !m->as_string().empty()) taken = m;
    else if (const auto* e = parsed->find("error"); e && e->is_string() && !e->as_string().empty()) taken = e;
    if (!taken) return std::nullopt;
    return "REJECTED: " + std::string(context) + " rejected by broker (" + cut_for_log(taken->as_string()) + ")";
}

}  // namespace

CoreResult<void> DxTradeClient::short_locate(LocateOp op, std::string_view subject, std::string url) const {
    // Issue, accept and decline share one request path; the name only labels log lines and
    // messages.
    const std::string_view name = op == LocateOp::Issue ? "issue" : op == LocateOp::Accept ? "accept" : "decline";
    sls_line("[sls] POST " + url + " (" + std::string(name) + ")");
    {
        std::string header = cookie_header_now();
        // Only the cookie names and the header length are logged, never the cookie values.
        sls_line("[sls] Cookie keys: " + cookie_names_debug(header) + " (len=" + std::to_string(header.size()) + ")");
    }
    const HeaderList headers = with_xhr_headers();
    auto reply = agent_->send({"POST", url, &headers, std::string_view()});

    if (reply) {
        const auto cookies = reply->set_cookie_values();
        {
            std::lock_guard lk(jar_mutex_);
            // Cookies are merged before the body is judged, so a rejection in the body still keeps
            // any cookies the reply set.
            merge_set_cookies(jar_, cookies);
        }
        if (op == LocateOp::Issue && !cookies.empty())
            sls_line("[sls] issue Set-Cookie received: " + std::to_string(cookies.size()) + " cookies updated");
        sls_line("[sls] " + std::string(name) + " response (" + std::to_string(reply->status) +
                 "): " + first_chars(reply->body, 500));
        auto parsed = json::parse(reply->body);
        // A body that is not a JSON object, or that has no status of FAILED or ERROR, counts as
        // success.
        if (!parsed || !parsed->is_object()) return {};
        const json::Value* status = parsed->find("status");
        if (!status || !status->is_string() || (status->as_string() != "FAILED" && status->as_string() != "ERROR"))
            return {};
        const json::Value* m = parsed->find("message");
        const std::string message = m && m->is_string() ? cut_for_log(m->as_string()) : "unknown error";
        switch (op) {
            case LocateOp::Issue:
                sls_line("[sls] issue REJECTED by server: " + message);
                // A body rejection of an issue uses the same "REJECTED: Short locate for ..." form
                // as a refusal by status, so callers see one kind of text.
                return Err{CoreError::http("REJECTED: Short locate for " + std::string(subject) +
                                           " rejected by broker (" + message + ")")};
            case LocateOp::Accept: return Err{CoreError::http("Short locate accept rejected: " + message)};
            case LocateOp::Decline: return Err{CoreError::http("Short locate decline rejected: " + message)};
        }
        return {};
    }

    const HttpFailure& f = reply.error();
    std::string detail;
    // Only a refusal by status has a reply body. A connection failure or time-out leaves detail
    // empty, so the reject text finds nothing and the generic failure message is returned.
    if (f.kind == HttpFailure::Kind::Status) {
        {
            std::lock_guard lk(jar_mutex_);
            merge_set_cookies(jar_, f.response);
        }
        detail = f.response.body;
        sls_line("[sls] HTTP " + std::to_string(f.response.status) + " response body: " + first_chars(detail, 500));
    } else {
        sls_line("[sls] Non-HTTP error (connection/timeout): " + f.description);
    }
    sls_line("[sls] " + std::string(name) + " FAILED: " + f.description + " body=" + first_chars(detail, 500));
    // An issue names the symbol; accept and decline name the operation and the locate id, e.g.
    // "Short locate decline (L1)".
    std::string context = op == LocateOp::Issue ? "Short locate for " + std::string(subject)
                                                : "Short locate " + std::string(name) + " (" + std::string(subject) + ")";
    if (auto rejected = short_locate_reject_text(detail, context)) return Err{CoreError::http(std::move(*rejected))};
    return Err{CoreError::http("Short locate " + std::string(name) + " failed: " + f.description)};
}

CoreResult<void> DxTradeClient::short_locate_issue(std::string_view symbol, std::int64_t quantity,
                                                   std::string_view /*destination: the platform picks it*/) const {
    // The destination argument is unused. Without a current account, the accountId parameter is
    // empty.
    std::string url = base_url_ + "/api/shortlocate/issue?accountId=" +
                      encode_query_component(current_account().value_or("")) +
                      "&symbol=" + encode_query_component(symbol) + "&quantity=" + std::to_string(quantity);
    return short_locate(LocateOp::Issue, symbol, std::move(url));
}

CoreResult<void> DxTradeClient::short_locate_accept(std::string_view locate_id) const {
    // Accept passes the id as shortLocateOrderId, while decline passes it as locateId.
    std::string url = base_url_ + "/api/shortlocate/accept?accountId=" +
                      encode_query_component(current_account().value_or("")) +
                      "&shortLocateOrderId=" + encode_query_component(locate_id);
    return short_locate(LocateOp::Accept, locate_id, std::move(url));
}

CoreResult<void> DxTradeClient::short_locate_decline(std::string_view locate_id) const {
    std::string url = base_url_ + "/api/shortlocate/decline?accountId=" +
                      encode_query_component(current_account().value_or("")) +
                      "&locateId=" + encode_query_component(locate_id);
    return short_locate(LocateOp::Decline, locate_id, std::move(url));
}

}  // namespace varnel::core::dxtrade
