#pragma once
// Settings commands and the main window's close command. Record arguments (the configuration
// payload, the order settings, the hotkey list) arrive as the JSON value under their key and are read
// here by their own rules.
//
// Secrets never travel to the web view: the broker password and the depth-service API key are
// answered as kSecretMask when one is stored, and a save that sends back exactly kSecretMask keeps
// the stored secret. The credential store is never called while the `config` part is locked, and
// every credential-store call and file write runs on the blocking pool, so a slow or locked keyring
// holds up only the command that waits for it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/src/app_config.hpp"
#include "app/src/command.hpp"

namespace varnel::app {

// Eight U+2022 bullets: what the settings dialog shows in place of a stored secret.
inline constexpr std::string_view kSecretMask =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// ---- payloads ----------------------------------------------------------------------------------

struct ConfigPayload {
    std::string broker_type = "dxtrade";
    std::string base_url;
    std::string username;
    std::string password;  // kSecretMask or "" in answers
    std::string gateway_address;
    std::optional<std::int32_t> client_id;
    std::string account_id;
    bool allow_live = false;
    std::optional<std::string> theme;
    bool auto_connect_broker = false;
    bool auto_reconnect = false;
    std::string debug_log_file;

    bool operator==(const ConfigPayload&) const = default;
};

struct L2SettingsPayload {
    std::string remote;
    std::string api_key;  // kSecretMask or ""
    std::string protocol;
    std::string quic_url;
    std::string tunnel_quic_url;
    std::string tunnel_ibkr_host;
    bool broker_tunnel = false;
    bool luld_enabled = false;
    std::uint64_t depth = 0;
    std::string market_data_source;
};

struct UiSettingsPayload {
    std::uint64_t splash_timeout_secs = 0;
    std::optional<std::string> theme;
    bool auto_connect_broker = false;
};

// Same members, order and types as OrderConfig.
using OrderSettingsPayload = OrderConfig;

// Readers of the record arguments. The error is the reader's reason alone ("missing field `base_url`",
// "invalid type: ..., expected struct ConfigPayload"); the command puts it into its argument error.
Result<ConfigPayload, std::string> read_config_payload(const nlohmann::json& v);
Result<OrderSettingsPayload, std::string> read_order_settings_payload(const nlohmann::json& v);
Result<std::vector<HotkeyBinding>, std::string> read_hotkey_list(const nlohmann::json& v);

// Compact JSON in declaration order; absent optionals as null.
std::string write_config_payload(const ConfigPayload& p);
std::string write_l2_settings_payload(const L2SettingsPayload& p);
std::string write_ui_settings_payload(const UiSettingsPayload& p);
std::string write_order_settings_payload(const OrderSettingsPayload& p);
std::string write_hotkey_list(const std::vector<HotkeyBinding>& list);

// ---- the market-data feed restart ----------------------------------------------------------------

// Restarts the market-data feed of `symbol` (as held in SharedState::l2_symbol) with the settings
// held now; nothing or the start's error text. save_l2_settings awaits it once after a save while a
// feed runs.
using L2FeedStarter =
    std::function<boost::asio::awaitable<Result<void, std::string>>(AppPtr, StatePtr, std::string)>;

// Installs the starter and returns the one it replaces; an empty function restores the default,
// start_l2_for_symbol.
L2FeedStarter set_l2_feed_starter(L2FeedStarter starter);

// ---- commands ----------------------------------------------------------------------------------

CommandTask get_config(StatePtr state);
CommandTask save_config(AppPtr app, StatePtr state, nlohmann::json config);
CommandTask get_l2_settings(StatePtr state);
CommandTask save_l2_settings(AppPtr app, StatePtr state, std::string remote, std::string api_key,
                             std::string protocol, std::string quic_url, std::string tunnel_quic_url,
                             std::string tunnel_ibkr_host, bool broker_tunnel, bool luld_enabled,
                             std::string market_data_source);
CommandTask close_window(AppPtr app);
CommandTask save_theme(StatePtr state, std::string theme);
CommandTask get_ui_settings(StatePtr state);
CommandTask get_order_settings(StatePtr state);
CommandTask save_order_settings(StatePtr state, nlohmann::json settings);
CommandTask save_hotkeys(AppPtr app, StatePtr state, nlohmann::json hotkeys);
// The body of the trading commands' get_hotkeys: the held hotkey list.
CommandTask get_hotkeys_impl(StatePtr state);

}  // namespace varnel::app
