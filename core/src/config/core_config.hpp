#pragma once
// The trading core's configuration records: the broker, account and hotkey records shared with the
// application's own file, and the core's older file (`Config`), read only to migrate from it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"

namespace varnel::core {

enum class BrokerType { DxTrade, Ibkr };

// "dxtrade" or "ibkr".
std::string_view broker_type_name(BrokerType t) noexcept;

struct BrokerConfig {
    BrokerType broker_type = BrokerType::DxTrade;
    std::string base_url;                     // required in every file
    std::optional<std::string> gateway_address;  // "host:port"; the IBKR client uses 127.0.0.1:4002 when absent
    std::optional<std::int32_t> client_id;       // the IBKR client uses 2001 when absent
    // Read from the older file only so they can be moved into the credential store; never written.
    std::optional<std::string> username;
    std::optional<std::string> password;

    bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;

    bool operator==(const AccountConfig&) const = default;
};

struct HotkeyBinding {
    std::string key;     // e.g. "Shift+!" or "Alt+1"; meaning belongs to the interface
    std::string action;  // e.g. "limit_buy"
    std::optional<double> quantity;
    std::optional<double> price_offset;

    bool operator==(const HotkeyBinding&) const = default;
};

// The built-in list: a fresh copy of the six default bindings on every call.
std::vector<HotkeyBinding> default_hotkeys();

struct TuiConfig {
    std::uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;

    bool operator==(const TuiConfig&) const = default;
};

// The root of the older core file.
struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    std::vector<HotkeyBinding> hotkeys = default_hotkeys();
    std::optional<std::string> theme;

    bool operator==(const Config&) const = default;
};

// Reads the older file's text. The error is the reader's message (with line and column where known).
Result<Config, std::string> parse_core_config(std::string_view toml_text);
// Writes the older file's form: broker, account, tui, hotkeys, theme (the login is never written).
std::string serialize_core_config(const Config& config);

// Where the older file lives: $APPDATA/varnel/config.toml when APPDATA is set and absolute, else
// $XDG_CONFIG_HOME (or ~/.config)/varnel/config.toml. Fails with "Cannot determine APPDATA directory"
// when neither can be found.
CoreResult<std::filesystem::path> core_config_path();

// The user's configuration base folder: $XDG_CONFIG_HOME when set and absolute, else $HOME/.config
// (HOME from the environment or the password database); none when no absolute home is known.
std::optional<std::filesystem::path> user_config_home();

}  // namespace varnel::core
