/*
 * Logs in, opens the push stream, switches to the target account when one is known, refuses a live
 * account unless allowed, makes sure a default stock route exists, and packs the result into a
 * DxTradeConnection. A ConnectRun carries the login session, the stream setup and the opened
 * stream through these stages. account_stage may replace the opened stream and its state, so every
 * later stage reads run.opened afresh. The guard runs after the switch so that it judges the state
 * the new stream reported. The route stage writes over whichever stream is open by then.
 */
#include "core/src/dxtrade/connect.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/src/debug_log.hpp"
#include "core/src/stderr_line.hpp"
#include "core/src/dxtrade/session.hpp"
#include "core/src/dxtrade/stream.hpp"
#include "core/src/json/error.hpp"
#include "core/src/json/writer.hpp"

namespace varnel::core::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

// For account "A1" this gives "DEFAULT_ORDER_ROUTE_A1 STOCK"; the space before STOCK is part of
// the key.
std::string stock_route_key(std::string_view account_id) {
    return "DEFAULT_ORDER_ROUTE_" + std::string(account_id) + " STOCK";
}

// Everything the connect holds while it runs.
struct ConnectRun {
    LoginSession session;
    StreamSetup setup;
    OpenedStream opened;
};

// For log lines only, e.g. "2 destinations, 0 requests".
std::string sizes(const AppState& s) {
    return std::to_string(s.short_locate_destinations.size()) + " destinations, " +
           std::to_string(s.short_locate_requests.size()) + " requests";
}

// Switch request, pause, drain and, when the account really changes, a new push stream that keeps
// the short-locate data the old one brought.
CoreResult<void> account_stage(ConnectRun& run, const std::string& target) {
    AppState& state = run.opened.state;
    const std::optional<std::string> current = state.current_account_id();
    // With no current account, or a different one, the old stream is replaced after the drain;
    // when the target is already current, the stream is kept and only switched and drained.
    const bool needs_new_stream = !current || *current != target;
    const DxTradeTimings& t = run.setup.timings;

    stderr_line("[connect] Account switch: target=" + target + ", current=" + debug_optional(current) +
                ", needs_new_ws=" + (needs_new_stream ? "true" : "false"));
    stderr_line("[connect] Pre-drain short locate: " + sizes(state));

    // A refused switch fails here: the session must never trade on an account it did not get.
    if (auto r = switch_account(*run.session.agent, run.session.base_url, run.session.csrf_token, target,
                                run.session.jar);
        !r)
        return r;

    // After the configured pause, text frames are applied to the state until drain_length passes
    // or the stream closes or fails; binary frames and read time-outs just loop again.
    std::this_thread::sleep_for(t.switch_pause);

    DxTradeStream& stream = run.opened.stream;
    // A short read time-out lets a quiet stream still reach the deadline check; the later time-out
    // is set back afterwards for the reader that takes over the stream.
    stream.set_read_timeout(t.drain_read_timeout);
    const auto deadline = Clock::now() + t.drain_length;
    bool ended = false;
    while (!ended && Clock::now() < deadline) {
        ReadOutcome r = stream.read();
        switch (r.status) {
            // A frame that fails to apply is ignored so the drain keeps going.
            case ReadStatus::Text: (void)apply_ws_text(state, r.text); break;
            case ReadStatus::Binary:
            case ReadStatus::TimedOut: break;
            case ReadStatus::Closed:
            case ReadStatus::Failed: ended = true; break;
        }
    }
    stream.set_read_timeout(t.after_drain_read_timeout);
    stderr_line("[connect] Post-drain short locate: " + sizes(state));

    if (needs_new_stream) {
        // Copies are taken before the close because the assignment to run.opened below drops the
        // old state.
        std::vector<std::string> saved_destinations = state.short_locate_destinations;
        std::vector<ShortLocateRequest> saved_requests = state.short_locate_requests;
        stderr_line("[connect] Saved " + std::to_string(saved_destinations.size()) + " destinations and " +
                    std::to_string(saved_requests.size()) + " locates before new WS");
        stream.close();
        auto fresh = open_dxtrade_stream(run.session.base_url, cookie_header(run.session.jar), run.setup);
        // The old stream is already closed here, so a failed reopen fails the whole connect.
        if (!fresh) return Err{std::move(fresh).error()};
        run.opened = std::move(fresh).value();
        AppState& now = run.opened.state;
        stderr_line("[connect] New WS handshake: " + sizes(now));
        // The saved lists fill in only when the new handshake brought none; a non-empty new list
        // is kept as it is.
        if (now.short_locate_destinations.empty() && !saved_destinations.empty()) {
            log_debug_line("[connect] Merging " + std::to_string(saved_destinations.size()) +
                           " saved short locate destinations from pre-switch WS");
            now.short_locate_destinations = std::move(saved_destinations);
        }
        if (now.short_locate_requests.empty() && !saved_requests.empty()) {
            log_debug_line("[connect] Merging " + std::to_string(saved_requests.size()) +
                           " saved short locate requests from pre-switch WS");
            now.short_locate_requests = std::move(saved_requests);
        }
    }
    stderr_line("[connect] Final short locate: " + sizes(run.opened.state));
    return {};
}

// Makes sure the platform has a default stock route for the target account; never fails. Answers
// the order route the client will use.
std::optional<std::string> default_route_stage(ConnectRun& run, const std::optional<std::string>& target) {
    const AppState& state = run.opened.state;
    std::optional<std::string> route = default_stock_route(state);
    const bool user_has_route = state.has_default_stock_route();
    log_debug_line("[connect] default_stock_route=" + debug_optional(route) +
                   " user_has_stock_route=" + (user_has_route ? "true" : "false"));
    // With no target nothing is written. When the user already has a stock route, the route read
    // from the state is answered unchanged.
    if (!target || user_has_route) return route;

    // "SMART" is written unless the state's default_routes already holds a STOCK entry for the
    // target. For example, a "STOCK" entry of "NSDQ" gives the key above = "NSDQ".
    std::string to_write = "SMART";
    if (auto acc = state.default_routes.find(*target); acc != state.default_routes.end()) {
        if (auto stock = acc->second.find("STOCK"); stock != acc->second.end()) to_write = stock->second;
    }
    const std::string key = stock_route_key(*target);
    log_debug_line("[connect] USER_SETTINGS missing STOCK route \xE2\x80\x94 setting " + key + "=" + to_write);
    const std::string message = settings_message(key, to_write);
    log_debug_line("[ws] Writing user settings: " + message);

    // The stream is tried first; only a failed send falls back to a REST PUT. A REST failure is
    // logged and never returned, so the connect goes on.
    if (auto sent = run.opened.stream.send_text(message)) {
        log_debug_line("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route");
        std::this_thread::sleep_for(run.setup.timings.settings_pause);
    } else {
        log_debug_line("[connect] WS settings write failed: " + sent.error().display() + " \xE2\x80\x94 trying REST fallback");
        const HeaderList headers = {
            {"Content-Type", "application/json; charset=UTF-8"},
            {"X-CSRF-Token", run.session.csrf_token},
            {"Cookie", cookie_header(run.session.jar)},
        };
        const std::string body = settings_body(key, to_write);
        auto reply = run.session.agent->send(
            {"PUT", run.session.base_url + "/api/users/settings", &headers, std::string_view(body)});
        if (reply) {
            log_debug_line("[connect] userSettings REST response: " + first_chars(reply->body, 200));
        } else {
            stderr_line("[connect] WARNING: Could not set default stock route via REST: " + reply.error().description);
        }
    }
    // A route already read from the state wins; otherwise the client uses the value just written.
    if (!route) route = to_write;
    return route;
}

}  // namespace

// Gives "None" for an empty value, otherwise "Some(" plus the value quoted by append_debug_quoted
// plus ")".
std::string debug_optional(const std::optional<std::string>& v) {
    if (!v) return "None";
    std::string out = "Some(";
    json::append_debug_quoted(out, *v);
    out += ')';
    return out;
}

// The configured account id wins over whichever account the platform reports as current.
std::optional<std::string> order_account(const AppState& state, const AccountConfig& account) {
    if (account.id) return account.id;
    return state.current_account_id();
}

namespace {

// The accounts the guard knows: the current one first, then the platform's list.
std::vector<Account> known_accounts(const AppState& state) {
    // No duplicates are removed: the current account may also appear again in the list.
    std::vector<Account> out;
    if (state.current_account) out.push_back(*state.current_account);
    out.insert(out.end(), state.accounts.begin(), state.accounts.end());
    return out;
}

}  // namespace

// Fails, through paper_account_guard, for a missing id, an id not among the known accounts, or an
// account whose paperMoney is not true.
CoreResult<void> live_account_guard(const AppState& state, const std::optional<std::string>& id) {
    return paper_account_guard(known_accounts(state), id);
}

// Answers none at each missing level: no current account, no routes for it, or no STOCK entry.
std::optional<std::string> default_stock_route(const AppState& state) {
    const auto current = state.current_account_id();
    if (!current) return std::nullopt;
    auto acc = state.default_routes.find(*current);
    if (acc == state.default_routes.end()) return std::nullopt;
    auto stock = acc->second.find("STOCK");
    if (stock == acc->second.end()) return std::nullopt;
    return stock->second;
}

// Gives {"settings":{key:route}}, the REST form of the setting.
std::string settings_body(std::string_view key, std::string_view route) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    w.key("settings");
    w.begin_object();
    w.field(key, route);
    w.end_object();
    w.end_object();
    return out;
}

// The settings object is inserted raw because settings_body has already written it as JSON; keys
// come out as body, then type.
std::string settings_message(std::string_view key, std::string_view route) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    w.key("body");
    w.raw(settings_body(key, route));
    w.field("type", std::string_view("SAVE_USER_SETTINGS"));
    w.end_object();
    return out;
}

CoreResult<DxTradeConnection> dxtrade_connect(const BrokerConfig& broker, const AccountConfig& account,
                                              const DxConnectOptions& options) {
    // The stream opens with the cookies the login left in the jar.
    auto session = login(broker, options.transport, options.credentials);
    if (!session) return Err{std::move(session).error()};

    StreamSetup setup{options.timings, options.transport.trusted_ca_pem};
    auto opened = open_dxtrade_stream(session->base_url, cookie_header(session->jar), setup);
    if (!opened) return Err{std::move(opened).error()};
    ConnectRun run{std::move(session).value(), std::move(setup), std::move(opened).value()};
    // The password is not needed past the login.
    run.session.password.assign(run.session.password.size(), '\0');
    run.session.password.clear();

    // With neither a configured id nor a current account reported by the platform, there is no
    // switch and no route write.
    const std::optional<std::string> target = account.id ? account.id : run.opened.state.current_account_id();
    if (target) {
        if (auto r = account_stage(run, *target); !r) return Err{std::move(r).error()};
    }

    // The guard looks at the account that orders will carry, not only at what the platform shows.
    const std::optional<std::string> orders_go_to = order_account(run.opened.state, account);
    // The guard is skipped only when live trading is allowed. A refusal ends the connect after the
    // stream is already open.
    if (!account.allow_live) {
        if (auto r = live_account_guard(run.opened.state, orders_go_to); !r) return Err{std::move(r).error()};
    }

    std::optional<std::string> route = default_route_stage(run, target);

    write_debug_log_line("[connect] Final cookie keys: " + cookie_names_debug(cookie_header(run.session.jar)));

    DxTradeClient::Parts parts;
    parts.base_url = run.session.base_url;
    parts.csrf_token = run.session.csrf_token;
    parts.tracking_id = run.opened.tracking_id;
    parts.order_route = std::move(route);
    parts.agent = run.session.agent;
    parts.jar = std::move(run.session.jar);
    // The client starts on the account that orders carry. Its account list is the one the guard
    // used, so a later switch_account is checked against the same accounts.
    parts.current_account = orders_go_to;
    parts.allow_live = account.allow_live;
    parts.accounts = known_accounts(run.opened.state);
    // One const client serves as both the client and the broker of the connection.
    auto client = std::make_shared<const DxTradeClient>(std::move(parts));

    DxTradeConnection out;
    out.state = std::move(run.opened.state);
    out.client = client;
    out.broker = client;
    // The stream moves into the reader starter, so nothing below this line may use
    // run.opened.stream.
    out.start_reader = BrokerStreamStarter(DxTradeReaderStarter(std::move(run.opened.stream), run.setup.timings));
    return out;
}

}  // namespace varnel::core::dxtrade
