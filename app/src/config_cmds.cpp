/*
 * Implements the settings commands and their JSON payload readers and writers. Each get_ command
 * copies fields out of the shared configuration inside a short locked scope, then serializes them
 * after the lock is gone. Each save_ command reads and checks its arguments before taking any
 * lock. It then builds a next configuration from the held one and writes it to file through
 * write_config while the lock is still held. The held copy is replaced only on success.
 * save_l2_settings may end by awaiting the feed starter chosen by current_starter(), which
 * set_l2_feed_starter can replace under its own mutex.
 */
#include "app/src/config_cmds.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/src/command_args.hpp"
#include "app/src/console_log.hpp"
#include "app/src/events.hpp"
#include "app/src/l2_cmds.hpp"
#include "app/src/shared_state.hpp"
#include "core/src/config/credentials.hpp"
#include "core/src/debug_log.hpp"
#include "core/src/json/interop.hpp"
#include "core/src/json/reader.hpp"
#include "core/src/json/writer.hpp"
#include "core/src/trading/symbol_text.hpp"
#include "runtime/src/runtime.hpp"

namespace varnel::app {

namespace json = core::json;
using json::bit;
using json::JsonError;
using json::RecordShape;
using json::Status;
using json::Value;

namespace {

// Log target for the warning save_l2_settings writes when the API key cannot be stored.
constexpr std::string_view kTarget = "varnel2::config_cmds";

// The reader's reason as the interface sees it. A JSON null is called "null", as in the
// dispatcher's own argument errors.
std::string reason(const JsonError& e) {
    // Only a message that starts with this prefix is rewritten. For example, "invalid type: unit
    // value, expected a string" becomes "invalid type: null, expected a string", and any other
    // message passes through unchanged.
    constexpr std::string_view unit = "invalid type: unit value,";
    std::string m = e.message;
    if (m.starts_with(unit)) m.replace(0, unit.size(), "invalid type: null,");
    return m;
}

// Runs a blocking call (credential store, file write) on the blocking pool and waits for it without
// holding up a worker thread. The job captures what it needs by value: it may outlive a command that
// is cancelled while it runs.
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&>, std::string>> off_worker(F f) {
    // Two layers of failure: the outer one is the pool's join, the inner one is whatever the job
    // itself returns. A failed join becomes text such as "Task join error: ..." and never reaches
    // the job's own result type.
    auto joined = co_await runtime::spawn_blocking(std::move(f)).join();
    if (!joined) co_return Err{fmt::format("Task join error: {}", joined.error().what())};
    // A void job has no value to hand back, so a successful join alone is the success.
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) co_return Result<void, std::string>{};
    else co_return std::move(joined).value();
}

// A held configuration is replaced only after its file was written: a failed save leaves memory as
// it was, so the next unrelated save cannot write values the user was told were not saved.
boost::asio::awaitable<Result<void, std::string>> write_config(const Varnel2Config& next) {
    // A named job: a lambda built inside the co_await expression is destroyed twice by this compiler.
    auto job = [next] { return save_app_config(next); };
    // A join failure comes back as its text. Otherwise the save's own result is returned as the
    // result of the whole write.
    auto r = co_await off_worker(std::move(job));
    if (!r) co_return Err{std::move(r).error()};
    co_return std::move(r).value();
}

// A null app skips the event, and a failure to emit is ignored, so a save that already succeeded
// is never turned into an error here.
void announce_hotkeys(const AppPtr& app) {
    if (app) (void)emit_unit_event(*app, "hotkeys-updated");
}

// ---- the feed restart seam ----

std::mutex g_starter_mu;
// Empty until set_l2_feed_starter installs a starter; an empty value means the default is used.
L2FeedStarter g_starter;

// Returns a copy taken under the mutex, so the caller can await it without the lock while another
// thread swaps the starter.
L2FeedStarter current_starter() {
    std::lock_guard lk(g_starter_mu);
    return g_starter ? g_starter : L2FeedStarter(start_l2_for_symbol);
}

// ---- record shapes ----

constexpr std::string_view kConfigPayloadFields[] = {
    "broker_type", "base_url", "username",    "password",            "gateway_address", "client_id",
    "account_id",  "allow_live", "theme",     "auto_connect_broker", "auto_reconnect",  "debug_log_file"};
// Bits index kConfigPayloadFields: 1, 2, 3, 6 and 7 are base_url, username, password, account_id
// and allow_live. broker_type (bit 0) is not among them, so a payload without it keeps
// ConfigPayload's default "dxtrade".
constexpr std::uint64_t kConfigRequired = bit(1) | bit(2) | bit(3) | bit(6) | bit(7);
// The shape's names appear in the reader's error text. The field index handed to the callback is
// the position in kConfigPayloadFields, so the switch in read_config_payload must follow this
// order.
constexpr RecordShape kConfigShape{"struct ConfigPayload", kConfigPayloadFields, kConfigRequired, kConfigRequired,
                                   "struct ConfigPayload with 12 elements"};

constexpr std::string_view kOrderFields[] = {"default_order_type",   "default_quantity", "default_tif",
                                             "default_price_offset", "close_order_type", "close_price_offset"};
// All six order fields are marked in both masks.
constexpr std::uint64_t kAllSix = bit(0) | bit(1) | bit(2) | bit(3) | bit(4) | bit(5);
constexpr RecordShape kOrderShape{"struct OrderSettingsPayload", kOrderFields, kAllSix, kAllSix,
                                  "struct OrderSettingsPayload with 6 elements"};

constexpr std::string_view kHotkeyFields[] = {"key", "action", "quantity", "price_offset"};
// Only key and action are marked; quantity and price_offset are read as optional numbers.
constexpr RecordShape kHotkeyShape{"struct HotkeyBinding", kHotkeyFields, bit(0) | bit(1), bit(0) | bit(1),
                                   "struct HotkeyBinding with 4 elements"};

// Reads one hotkey object by field index. The JsonError is returned untouched; read_hotkey_list
// applies reason() to it once for the whole list.
json::JsonResult<HotkeyBinding> read_hotkey(const Value& v) {
    HotkeyBinding h;
    auto r = json::read_record(v, kHotkeyShape, json::ReadMode::Value, [&](std::size_t f, const Value& x) -> Status {
        switch (f) {
            case 0: return json::assign(h.key, json::read_string(x));
            case 1: return json::assign(h.action, json::read_string(x));
            case 2: return json::assign(h.quantity, json::read_opt_f64(x));
            default: return json::assign(h.price_offset, json::read_opt_f64(x));
        }
    });
    if (!r) return Err{std::move(r).error()};
    return h;
}

// ---- credential store ----

std::string credentials_error(const core::CoreError& e) { return "Failed to save credentials: " + e.display(); }

// The login of the payload into the store. A password equal to the mask is what get_config showed:
// the stored password stays and only the user name is written.
Result<void, std::string> store_login(const std::string& username, const std::string& password) {
    // Any password other than the mask, including an empty one, is saved together with the user
    // name by save_credentials.
    if (password != kSecretMask) {
        auto r = core::save_credentials(username, password);
        if (!r) return Err{credentials_error(r.error())};
        return {};
    }
    // The mask path writes only the user name, as the password of the "username" entry. A failed
    // entry lookup is carried into the same error as a failed write.
    auto entry = core::credential_entry("username");
    Result<void, core::StoreError> w = entry ? entry->set_password(username) : Result<void, core::StoreError>(Err{entry.error()});
    // The result reads "Failed to save credentials: " followed by the config error's display of
    // the keyring text.
    if (!w)
        return Err{credentials_error(core::CoreError::config("Failed to save username to keyring: " +
                                                             w.error().description()))};
    return {};
}

// Stores a non-empty key or deletes the entry for an empty one. Deleting what is not there is success.
Result<void, core::StoreError> store_api_key(const std::string& key) {
    // Every API-key operation works on the single entry named by kL2ApiKeyService and
    // kL2ApiKeyUser.
    auto entry = core::credential_entry(core::kL2ApiKeyService, core::kL2ApiKeyUser);
    if (!entry) return Err{entry.error()};
    if (!key.empty()) return entry->set_password(key);
    auto r = entry->delete_credential();
    // Clearing a key that was never stored returns success. Any other delete failure is passed up
    // unchanged.
    if (!r && r.error().kind == core::StoreError::Kind::NoEntry) return {};
    return r;
}

}  // namespace

// ---- readers ------------------------------------------------------------------------------------

Result<ConfigPayload, std::string> read_config_payload(const nlohmann::json& j) {
    // The nlohmann value is converted to the core Value so that the shared record reader and its
    // error wording apply.
    const Value v = json::from_nlohmann(j);
    ConfigPayload p;
    auto r = json::read_record(v, kConfigShape, json::ReadMode::Value, [&](std::size_t f, const Value& x) -> Status {
        switch (f) {
            case 0: return json::assign(p.broker_type, json::read_string(x));
            case 1: return json::assign(p.base_url, json::read_string(x));
            case 2: return json::assign(p.username, json::read_string(x));
            case 3: return json::assign(p.password, json::read_string(x));
            case 4: return json::assign(p.gateway_address, json::read_string(x));
            // client_id may be null or absent; read_opt_i32 keeps it optional.
            case 5: return json::assign(p.client_id, json::read_opt_i32(x));
            case 6: return json::assign(p.account_id, json::read_string(x));
            case 7: return json::assign(p.allow_live, json::read_bool(x));
            case 8: return json::assign(p.theme, json::read_opt_string(x));
            case 9: return json::assign(p.auto_connect_broker, json::read_bool(x));
            case 10: return json::assign(p.auto_reconnect, json::read_bool(x));
            // The default branch is index 11, debug_log_file, the last of the twelve fields.
            default: return json::assign(p.debug_log_file, json::read_string(x));
        }
    });
    // Only the reason comes back; save_config wraps it with the key and command name.
    if (!r) return Err{reason(r.error())};
    return p;
}

Result<OrderSettingsPayload, std::string> read_order_settings_payload(const nlohmann::json& j) {
    const Value v = json::from_nlohmann(j);
    OrderSettingsPayload p;
    auto r = json::read_record(v, kOrderShape, json::ReadMode::Value, [&](std::size_t f, const Value& x) -> Status {
        switch (f) {
            case 0: return json::assign(p.default_order_type, json::read_string(x));
            case 1: return json::assign(p.default_quantity, json::read_f64(x));
            case 2: return json::assign(p.default_tif, json::read_string(x));
            case 3: return json::assign(p.default_price_offset, json::read_f64(x));
            case 4: return json::assign(p.close_order_type, json::read_string(x));
            // Index 5, close_price_offset, the last of the six order fields.
            default: return json::assign(p.close_price_offset, json::read_f64(x));
        }
    });
    if (!r) return Err{reason(r.error())};
    return p;
}

Result<std::vector<HotkeyBinding>, std::string> read_hotkey_list(const nlohmann::json& j) {
    // read_hotkey is applied to each element of the list; an element's failure comes back with
    // reason() applied.
    auto r = json::read_list_of(json::from_nlohmann(j), read_hotkey);
    if (!r) return Err{reason(r.error())};
    return std::move(r).value();
}

// ---- writers ------------------------------------------------------------------------------------

std::string write_config_payload(const ConfigPayload& p) {
    // The writer appends into out, which is returned once the object is closed.
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    w.field("broker_type", p.broker_type);
    w.field("base_url", p.base_url);
    w.field("username", p.username);
    w.field("password", p.password);
    w.field("gateway_address", p.gateway_address);
    // client_id is optional; the header states that absent optionals are written as null.
    w.field("client_id", p.client_id);
    w.field("account_id", p.account_id);
    w.field("allow_live", p.allow_live);
    w.field("theme", p.theme);
    w.field("auto_connect_broker", p.auto_connect_broker);
    w.field("auto_reconnect", p.auto_reconnect);
    w.field("debug_log_file", p.debug_log_file);
    w.end_object();
    return out;
}

std::string write_l2_settings_payload(const L2SettingsPayload& p) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    w.field("remote", p.remote);
    w.field("api_key", p.api_key);
    w.field("protocol", p.protocol);
    w.field("quic_url", p.quic_url);
    w.field("tunnel_quic_url", p.tunnel_quic_url);
    w.field("tunnel_ibkr_host", p.tunnel_ibkr_host);
    w.field("broker_tunnel", p.broker_tunnel);
    w.field("luld_enabled", p.luld_enabled);
    // depth is reported here, but save_l2_settings takes no depth argument, so the value written
    // is always the held one.
    w.field("depth", p.depth);
    w.field("market_data_source", p.market_data_source);
    w.end_object();
    return out;
}

std::string write_ui_settings_payload(const UiSettingsPayload& p) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    w.field("splash_timeout_secs", p.splash_timeout_secs);
    w.field("theme", p.theme);
    w.field("auto_connect_broker", p.auto_connect_broker);
    w.end_object();
    return out;
}

std::string write_order_settings_payload(const OrderSettingsPayload& p) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    w.field("default_order_type", p.default_order_type);
    w.field("default_quantity", p.default_quantity);
    w.field("default_tif", p.default_tif);
    w.field("default_price_offset", p.default_price_offset);
    w.field("close_order_type", p.close_order_type);
    w.field("close_price_offset", p.close_price_offset);
    w.end_object();
    return out;
}

std::string write_hotkey_list(const std::vector<HotkeyBinding>& list) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_array();
    // One object per binding, in list order.
    for (const auto& h : list) {
        w.begin_object();
        w.field("key", h.key);
        w.field("action", h.action);
        w.field("quantity", h.quantity);
        w.field("price_offset", h.price_offset);
        w.end_object();
    }
    w.end_array();
    return out;
}

L2FeedStarter set_l2_feed_starter(L2FeedStarter starter) {
    std::lock_guard lk(g_starter_mu);
    // The swap happens under the same mutex that current_starter reads under, and the previous
    // starter is handed back to the caller.
    return std::exchange(g_starter, std::move(starter));
}

// ---- broker and general settings ------------------------------------------------------------------

CommandTask get_config(StatePtr state) {
    // The store is read before the lock is taken: a keyring that is slow to answer (locked, prompting)
    // must not hold the configuration, and with it every other settings command, hostage.
    auto login = co_await off_worker([] { return core::load_credentials(); });
    // A failed load, or no stored login, leaves both fields empty. A stored login with an empty
    // password answers its user name and an empty password, not the mask.
    std::string username, password;
    if (login && login.value()) {
        username = login.value()->username;
        if (!login.value()->password.empty()) password = std::string(kSecretMask);
    }

    ConfigPayload p;
    {
        // The lock lives only for this block, so serializing the payload happens without holding
        // the configuration.
        auto cfg = co_await state->config.lock();
        // The broker type is answered by name; save_config maps only "ibkr" back to Ibkr.
        p.broker_type = std::string(core::broker_type_name(cfg->broker.broker_type));
        p.base_url = cfg->broker.base_url;
        // An absent gateway is answered as ""; save_config turns "" back into an absent gateway.
        p.gateway_address = cfg->broker.gateway_address.value_or("");
        p.client_id = cfg->broker.client_id;
        p.account_id = cfg->account.id.value_or("");
        p.allow_live = cfg->account.allow_live;
        p.theme = cfg->theme;
        p.auto_connect_broker = cfg->ui.auto_connect_broker;
        p.auto_reconnect = cfg->ui.auto_reconnect;
        p.debug_log_file = cfg->debug.log_file;
    }
    // The credential fields are filled after the lock is released, from values read before it was
    // taken.
    p.username = std::move(username);
    p.password = std::move(password);
    co_return write_config_payload(p);
}

CommandTask save_config(AppPtr app, StatePtr state, nlohmann::json config) {
    auto decoded = read_config_payload(config);
    // The error reads like "invalid args `config` for command `save_config`: missing field
    // `base_url`".
    if (!decoded) co_return Err{invalid_args("config", "save_config", decoded.error())};
    ConfigPayload p = std::move(decoded).value();

    // When both fields are empty, the store is left untouched.
    if (!p.username.empty() || !p.password.empty()) {
        auto job = [username = p.username, password = p.password] { return store_login(username, password); };
        // This runs before the configuration lock. A config write that fails later does not undo
        // the stored login.
        auto stored = co_await off_worker(std::move(job));
        if (!stored) co_return Err{"Failed to save credentials: " + stored.error()};
        // The outer check catches a failed join, which gets its prefix here. The inner check
        // catches store_login's own error, which already carries the prefix.
        if (!stored.value()) co_return Err{stored.value().error()};
    }

    BrokerConfig broker;
    // The comparison is exact: "ibkr" selects Ibkr, and every other text, including "IBKR" or "",
    // selects DxTrade.
    broker.broker_type = p.broker_type == "ibkr" ? core::BrokerType::Ibkr : core::BrokerType::DxTrade;
    broker.base_url = p.base_url;
    if (!p.gateway_address.empty()) broker.gateway_address = p.gateway_address;
    broker.client_id = p.client_id;

    // The lock is held from here until the unlock after the file write, so other settings commands
    // wait on the whole save.
    auto cfg = co_await state->config.lock();
    // Built fresh rather than copied: any member not assigned below keeps Varnel2Config's default
    // instead of the held value.
    Varnel2Config next;
    next.broker = std::move(broker);
    // An empty account id is stored as absent, the reverse of get_config's value_or("").
    next.account.id = p.account_id.empty() ? std::nullopt : std::optional<std::string>(p.account_id);
    next.account.allow_live = p.allow_live;
    next.hotkeys = cfg->hotkeys;
    // The payload's theme goes to the top-level theme; ui.theme keeps the held value and is what
    // get_ui_settings prefers.
    next.theme = p.theme;
    next.l2 = cfg->l2;
    next.ui.theme = cfg->ui.theme;
    next.ui.splash_timeout_secs = cfg->ui.splash_timeout_secs;
    next.ui.auto_connect_broker = p.auto_connect_broker;
    next.ui.auto_reconnect = p.auto_reconnect;
    next.orders = cfg->orders;
    // An empty path keeps the held path, so the payload cannot clear the log file.
    next.debug.log_file = p.debug_log_file.empty() ? cfg->debug.log_file : p.debug_log_file;

    // The debug log follows the new path at once and keeps its on/off state, even if the file write
    // below fails.
    if (next.debug.log_file != cfg->debug.log_file) core::set_debug_log(next.debug.log_file, core::debug_log_enabled());

    // On failure the guard is released as the coroutine returns and the held configuration is left
    // as it was.
    auto written = co_await write_config(next);
    if (!written) co_return Err{"Failed to save config: " + written.error()};
    *cfg = std::move(next);
    // Released before the event is emitted, so listeners that read the configuration do not wait
    // on this command.
    cfg.unlock();

    // Sent after every successful save_config, whether or not the hotkeys changed.
    announce_hotkeys(app);
    co_return answer_null();
}

// ---- market-data settings -----------------------------------------------------------------------

CommandTask get_l2_settings(StatePtr state) {
    // Read before the lock, as in get_config.
    auto key = co_await off_worker([] { return core::load_l2_api_key(); });
    // True only when the load succeeded, found an entry, and that entry is non-empty.
    const bool have_key = key && key.value() && !key.value()->empty();

    L2SettingsPayload p;
    {
        auto cfg = co_await state->config.lock();
        const L2Config& l2 = cfg->l2;
        p.remote = l2.remote;
        p.protocol = l2.protocol;
        p.quic_url = l2.quic_url;
        p.tunnel_quic_url = l2.tunnel_quic_url;
        p.tunnel_ibkr_host = l2.tunnel_ibkr_host;
        p.broker_tunnel = l2.broker_tunnel;
        p.luld_enabled = l2.luld_enabled;
        p.depth = l2.depth;
        p.market_data_source = l2.market_data_source;
    }
    // The API key is never answered, only whether one is stored.
    p.api_key = have_key ? std::string(kSecretMask) : std::string();
    co_return write_l2_settings_payload(p);
}

CommandTask save_l2_settings(AppPtr app, StatePtr state, std::string remote, std::string api_key,
                             std::string protocol, std::string quic_url, std::string tunnel_quic_url,
                             std::string tunnel_ibkr_host, bool broker_tunnel, bool luld_enabled,
                             std::string market_data_source) {
    // The mask is what get_l2_settings showed: the stored key (or the older tool's) stays as it is.
    if (api_key != kSecretMask) {
        // The key is captured by value so that the job owns its copy if the command is cancelled.
        auto job = [api_key] { return store_api_key(api_key); };
        auto stored = co_await off_worker(std::move(job));
        // Whatever the store holds now, the next feed start reads it there.
        state->l2_api_key.forget();
        // The failure can come from two sources: a join error, or the store's own error, described
        // as text.
        std::optional<std::string> failure;
        if (!stored) failure = stored.error();
        else if (!stored.value()) failure = stored.value().error().description();
        if (failure) {
            // The key itself is never logged.
            log_target(kTarget)->warn("Could not store the depth-service API key: {}", *failure);
            co_return Err{"Failed to save API key: " + *failure};
        }
    }

    {
        auto cfg = co_await state->config.lock();
        // A copy of the held configuration, so depth and every other member not assigned here keep
        // their held values.
        Varnel2Config next = *cfg;
        L2Config& l2 = next.l2;
        l2.remote = std::move(remote);
        l2.protocol = std::move(protocol);
        l2.quic_url = std::move(quic_url);
        l2.tunnel_quic_url = std::move(tunnel_quic_url);
        l2.tunnel_ibkr_host = std::move(tunnel_ibkr_host);
        l2.broker_tunnel = broker_tunnel;
        l2.luld_enabled = luld_enabled;
        l2.market_data_source = std::move(market_data_source);
        auto written = co_await write_config(next);
        // The file write failed, so the held configuration is unchanged, but any API-key change
        // above is already in the store.
        if (!written) co_return Err{written.error()};
        *cfg = std::move(next);
    }

    std::optional<std::string> active;
    {
        // The symbol is copied out and its lock released before the connection flag is locked, so
        // the two locks are never held together.
        auto g = co_await state->l2_symbol.lock();
        active = *g;
    }
    // With no active symbol, no feed is running and there is nothing to restart.
    if (!active) co_return answer_null();
    {
        auto g = co_await state->l2_connected.lock();
        // A feed that is not connected is not restarted.
        if (!*g) co_return answer_null();
    }
    const L2FeedStarter starter = current_starter();  // kept alive across the wait
    // The starter reads the settings saved above, since the configuration lock was released before
    // this call.
    auto started = co_await starter(app, state, std::move(*active));
    // The settings stay saved; only the restart's error text is returned.
    if (!started) co_return Err{std::move(started).error()};
    co_return answer_null();
}

// ---- interface settings and window ----------------------------------------------------------------

CommandTask get_ui_settings(StatePtr state) {
    UiSettingsPayload p;
    {
        auto cfg = co_await state->config.lock();
        p.splash_timeout_secs = cfg->ui.splash_timeout_secs;
        // ui.theme takes precedence when set; otherwise the top-level theme is answered, which may
        // also be absent.
        p.theme = cfg->ui.theme ? cfg->ui.theme : cfg->theme;
        p.auto_connect_broker = cfg->ui.auto_connect_broker;
    }
    co_return write_ui_settings_payload(p);
}

CommandTask save_theme(StatePtr state, std::string theme) {
    auto cfg = co_await state->config.lock();
    Varnel2Config next = *cfg;
    // Both "" and "default" clear the theme, so either answers as an absent theme afterwards.
    if (theme.empty() || theme == "default") next.theme.reset();
    else next.theme = std::move(theme);
    auto written = co_await write_config(next);
    // The lock is held across the write; on failure the held configuration is untouched.
    if (!written) co_return Err{"Failed to save config: " + written.error()};
    *cfg = std::move(next);
    co_return answer_null();
}

// Ends the application exactly as closing the main window does: nothing is saved or disconnected.
CommandTask close_window(AppPtr app) {
    // The command still answers null after asking the app to exit.
    app->exit(0);
    co_return answer_null();
}

// ---- order settings -----------------------------------------------------------------------------

CommandTask get_order_settings(StatePtr state) {
    OrderSettingsPayload p;
    {
        auto cfg = co_await state->config.lock();
        // OrderSettingsPayload is OrderConfig, so the held settings are copied whole.
        p = cfg->orders;
    }
    co_return write_order_settings_payload(p);
}

CommandTask save_order_settings(StatePtr state, nlohmann::json settings) {
    auto decoded = read_order_settings_payload(settings);
    // The argument is read and checked before the lock is taken, so a bad payload never waits on
    // the configuration.
    if (!decoded) co_return Err{invalid_args("settings", "save_order_settings", decoded.error())};

    auto cfg = co_await state->config.lock();
    Varnel2Config next = *cfg;
    next.orders = std::move(decoded).value();
    auto written = co_await write_config(next);
    // The write error is returned without a prefix, unlike in save_config and save_theme.
    if (!written) co_return Err{written.error()};
    *cfg = std::move(next);
    co_return answer_null();
}

// ---- hotkeys ------------------------------------------------------------------------------------

CommandTask get_hotkeys_impl(StatePtr state) {
    std::vector<HotkeyBinding> list;
    {
        auto cfg = co_await state->config.lock();
        // The list is copied under the lock and serialized after it is released.
        list = cfg->hotkeys;
    }
    co_return write_hotkey_list(list);
}

CommandTask save_hotkeys(AppPtr app, StatePtr state, nlohmann::json hotkeys) {
    // A bad element refuses the whole list before anything is locked or written.
    auto decoded = read_hotkey_list(hotkeys);
    if (!decoded) co_return Err{invalid_args("hotkeys", "save_hotkeys", decoded.error())};

    {
        auto cfg = co_await state->config.lock();
        Varnel2Config next = *cfg;
        // The decoded list replaces the held list whole; bindings not in it are dropped.
        next.hotkeys = std::move(decoded).value();
        auto written = co_await write_config(next);
        if (!written) co_return Err{written.error()};
        *cfg = std::move(next);
    }
    // Sent only after the file write and the in-memory replacement have both succeeded.
    announce_hotkeys(app);
    co_return answer_null();
}

}  // namespace varnel::app
