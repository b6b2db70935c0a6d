#pragma once
// The application's configuration: the record, its TOML form, where the file lives, loading (with the
// fallback to and migration from the trading core's older file) and saving.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/config/core_config.hpp"
#include "core/src/config/file_io.hpp"
#include "runtime/src/result.hpp"

namespace varnel::app {

using core::AccountConfig;
using core::BrokerConfig;
using core::HotkeyBinding;

// Default endpoints of the depth service.
inline constexpr std::string_view kDefaultL2Remote = "wss://depth.quorvane.com/api/ws/l2";
inline constexpr std::string_view kDefaultL2QuicUrl = "quic://depth.quorvane.com:4433";
inline constexpr std::string_view kDefaultDebugLogFile = "./varnel2-debug.log";

struct L2Config {
    std::uint64_t depth = 10;
    std::string protocol = "quic";
    std::string remote = std::string(kDefaultL2Remote);
    std::string quic_url = std::string(kDefaultL2QuicUrl);
    bool luld_enabled = false;
    std::string tunnel_quic_url = std::string(kDefaultL2QuicUrl);
    std::string tunnel_ibkr_host;
    bool broker_tunnel = false;
    std::string market_data_source = "ibkr";

    static L2Config defaults() { return {}; }
    bool operator==(const L2Config&) const = default;
};

struct UiConfig {
    std::optional<std::string> theme;
    std::uint64_t splash_timeout_secs = 60;
    bool auto_connect_broker = false;
    bool auto_reconnect = false;

    static UiConfig defaults() { return {}; }
    bool operator==(const UiConfig&) const = default;
};

struct OrderConfig {
    std::string default_order_type = "limit";
    double default_quantity = 1.0;
    std::string default_tif = "DAY";
    double default_price_offset = 0.0;
    std::string close_order_type = "limit";
    double close_price_offset = 0.0;

    static OrderConfig defaults() { return {}; }
    bool operator==(const OrderConfig&) const = default;
};

struct DebugConfig {
    std::string log_file = std::string(kDefaultDebugLogFile);

    static DebugConfig defaults() { return {}; }
    bool operator==(const DebugConfig&) const = default;
};

struct Varnel2Config {
    BrokerConfig broker;  // default: dxtrade, empty base_url
    AccountConfig account;
    std::vector<HotkeyBinding> hotkeys = core::default_hotkeys();
    std::optional<std::string> theme;
    L2Config l2;
    UiConfig ui;
    OrderConfig orders;
    DebugConfig debug;

    // The whole-record default used when no file can be read.
    static Varnel2Config defaults() { return {}; }
    bool operator==(const Varnel2Config&) const = default;
};

// TOML text to the record; the error is the reader's message (with line and column where known).
Result<Varnel2Config, std::string> parse_app_config(std::string_view toml_text);
// The record as TOML text: plain root values first, then the tables in declaration order.
Result<std::string, std::string> serialize_app_config(const Varnel2Config& config);

// $XDG_CONFIG_HOME (else ~/.config)/quorvane/varnel2; none when no home folder is known.
std::optional<std::filesystem::path> app_config_dir();
// app_config_dir()/config.toml.
std::optional<std::filesystem::path> app_config_path();

// Start-up loading; never fails. The application file, else the older core file (moving its broker
// login into the credential store), else the defaults. A file that exists but cannot be used is named
// in one WARN line of the console log and left untouched.
Varnel2Config load_app_config();

// Writes the whole record to app_config_path() through a temporary file that is flushed and renamed
// over the old one (mode 0600). If the file on disk cannot be read as a configuration, it is first
// kept as config.toml.bak. Errors: "Could not determine config directory", "Failed to create config
// dir: {}", "Failed to serialize config: {}", "Failed to write config: {}".
Result<void, std::string> save_app_config(const Varnel2Config& config);

// save_app_config on a given file; `options` lets tests interrupt the write before the rename.
Result<void, std::string> save_app_config_at(const std::filesystem::path& file, const Varnel2Config& config,
                                             const core::AtomicWriteOptions& options = {});

}  // namespace varnel::app
