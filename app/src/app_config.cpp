/*
 * Reads, writes, locates and migrates the application's TOML configuration. Parsing runs in two
 * stages: parse_document checks the syntax, then read_root walks a table of field readers that
 * fill a default-built Varnel2Config, so absent keys keep their defaults. Serializing writes the
 * same sections with core::toml_write::Writer, root values first. Loading tries the application
 * file, then the core file (moving its broker login into the credential store), then the defaults.
 * Saving serializes first, copies an unreadable existing file to a ".bak" sibling, then writes
 * atomically.
 */
#include "app/src/app_config.hpp"

#include <system_error>

#include <spdlog/spdlog.h>

#include "core/src/config/core_config_toml.hpp"
#include "core/src/config/credentials.hpp"
#include "core/src/config/file_io.hpp"

namespace varnel::app {

using namespace core::toml_read;

namespace {

// Adapts a whole sub-record reader into one Field of the parent record: the reader's error is
// passed up unchanged, and the member is assigned only on success.
template <class Rec, class Sub>
Field<Rec> section(std::string_view name, bool required, ReadResult<Sub> (*reader)(const toml::node&), Sub Rec::*member) {
    return {name, required, [reader, member](const toml::node& n, Rec& rec) -> std::optional<ReadError> {
                auto r = reader(n);
                if (!r) return std::move(r).error();
                rec.*member = std::move(r).value();
                return std::nullopt;
            }};
}

ReadResult<L2Config> read_l2(const toml::node& n) {
    // The table is built once, on the first call; every key is optional, so a missing one keeps
    // the value already in L2Config{}.
    static const std::vector<Field<L2Config>> fields = {
        field("depth", false, &read_u64, &L2Config::depth),
        field("protocol", false, &read_string, &L2Config::protocol),
        field("remote", false, &read_string, &L2Config::remote),
        field("quic_url", false, &read_string, &L2Config::quic_url),
        field("luld_enabled", false, &read_bool, &L2Config::luld_enabled),
        field("tunnel_quic_url", false, &read_string, &L2Config::tunnel_quic_url),
        field("tunnel_ibkr_host", false, &read_string, &L2Config::tunnel_ibkr_host),
        field("broker_tunnel", false, &read_bool, &L2Config::broker_tunnel),
        field("market_data_source", false, &read_string, &L2Config::market_data_source),
    };
    return read_record(n, "struct L2Config", fields, L2Config{});
}

ReadResult<UiConfig> read_ui(const toml::node& n) {
    static const std::vector<Field<UiConfig>> fields = {
        optional_field("theme", &read_string, &UiConfig::theme),
        field("splash_timeout_secs", false, &read_u64, &UiConfig::splash_timeout_secs),
        field("auto_connect_broker", false, &read_bool, &UiConfig::auto_connect_broker),
        field("auto_reconnect", false, &read_bool, &UiConfig::auto_reconnect),
    };
    return read_record(n, "struct UiConfig", fields, UiConfig{});
}

ReadResult<OrderConfig> read_orders(const toml::node& n) {
    static const std::vector<Field<OrderConfig>> fields = {
        field("default_order_type", false, &read_string, &OrderConfig::default_order_type),
        field("default_quantity", false, &read_f64, &OrderConfig::default_quantity),
        field("default_tif", false, &read_string, &OrderConfig::default_tif),
        field("default_price_offset", false, &read_f64, &OrderConfig::default_price_offset),
        field("close_order_type", false, &read_string, &OrderConfig::close_order_type),
        field("close_price_offset", false, &read_f64, &OrderConfig::close_price_offset),
    };
    return read_record(n, "struct OrderConfig", fields, OrderConfig{});
}

ReadResult<DebugConfig> read_debug(const toml::node& n) {
    static const std::vector<Field<DebugConfig>> fields = {
        field("log_file", false, &read_string, &DebugConfig::log_file),
    };
    return read_record(n, "struct DebugConfig", fields, DebugConfig{});
}

ReadResult<Varnel2Config> read_root(const toml::node& n) {
    // broker is the only required section; the root theme is separate from ui.theme and each is
    // read and written on its own.
    static const std::vector<Field<Varnel2Config>> fields = {
        section("broker", true, &core::read_broker_config, &Varnel2Config::broker),
        section("account", false, &core::read_account_config, &Varnel2Config::account),
        section("hotkeys", false, &core::read_hotkeys, &Varnel2Config::hotkeys),
        optional_field("theme", &read_string, &Varnel2Config::theme),
        section("l2", false, &read_l2, &Varnel2Config::l2),
        section("ui", false, &read_ui, &Varnel2Config::ui),
        section("orders", false, &read_orders, &Varnel2Config::orders),
        section("debug", false, &read_debug, &Varnel2Config::debug),
    };
    return read_record(n, "struct Varnel2Config", fields, Varnel2Config{});
}

// Reads a file as a configuration of type T; the error names the reason only.
template <class T>
Result<T, std::string> read_config_file(const std::filesystem::path& path,
                                        Result<T, std::string> (*parse)(std::string_view)) {
    // The text is read with a size limit and checked for valid UTF-8 before any parser sees it.
    auto text = core::read_file_limited(path);
    if (!text) return Err{std::move(text).error()};
    if (!core::is_valid_utf8(text.value())) return Err{std::string("stream did not contain valid UTF-8")};
    return parse(text.value());
}

// Appends to the whole file name rather than replacing the extension: config.toml becomes
// config.toml.bak.
std::filesystem::path backup_path_for(const std::filesystem::path& file) {
    auto b = file;
    b += ".bak";
    return b;
}

bool exists_at(const std::filesystem::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present; a missing path
    // or any status error yields false.
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace

Result<Varnel2Config, std::string> parse_app_config(std::string_view toml_text) {
    auto doc = parse_document(toml_text);
    // Syntax errors come straight from parse_document; shape errors from read_root are turned into
    // text below.
    if (!doc) return Err{std::move(doc).error()};
    auto cfg = read_root(doc.value());
    if (!cfg) return Err{cfg.error().text()};
    return std::move(cfg).value();
}

Result<std::string, std::string> serialize_app_config(const Varnel2Config& c) {
    core::toml_write::Writer w;
    // Plain values of the root come before any table.
    if (c.hotkeys.empty()) w.empty_array("hotkeys");
    if (c.theme) w.string("theme", *c.theme);
    core::write_broker_config(w, "broker", c.broker);
    core::write_account_config(w, "account", c.account);
    core::write_hotkey_tables(w, "hotkeys", c.hotkeys);

    // Each table is written in full, including default values, so the file always shows every
    // setting.
    w.header("l2");
    w.unsigned_integer("depth", c.l2.depth);
    w.string("protocol", c.l2.protocol);
    w.string("remote", c.l2.remote);
    w.string("quic_url", c.l2.quic_url);
    w.boolean("luld_enabled", c.l2.luld_enabled);
    w.string("tunnel_quic_url", c.l2.tunnel_quic_url);
    w.string("tunnel_ibkr_host", c.l2.tunnel_ibkr_host);
    w.boolean("broker_tunnel", c.l2.broker_tunnel);
    w.string("market_data_source", c.l2.market_data_source);

    w.header("ui");
    // Written only when set, matching optional_field on the read side.
    if (c.ui.theme) w.string("theme", *c.ui.theme);
    w.unsigned_integer("splash_timeout_secs", c.ui.splash_timeout_secs);
    w.boolean("auto_connect_broker", c.ui.auto_connect_broker);
    w.boolean("auto_reconnect", c.ui.auto_reconnect);

    w.header("orders");
    w.string("default_order_type", c.orders.default_order_type);
    w.floating("default_quantity", c.orders.default_quantity);
    w.string("default_tif", c.orders.default_tif);
    w.floating("default_price_offset", c.orders.default_price_offset);
    w.string("close_order_type", c.orders.close_order_type);
    w.floating("close_price_offset", c.orders.close_price_offset);

    w.header("debug");
    w.string("log_file", c.debug.log_file);
    return std::move(w).finish();
}

std::optional<std::filesystem::path> app_config_dir() {
    auto home = core::user_config_home();
    if (!home) return std::nullopt;
    // No home folder means no path; the folder is not created here.
    return *home / "quorvane" / "varnel2";
}

std::optional<std::filesystem::path> app_config_path() {
    auto dir = app_config_dir();
    if (!dir) return std::nullopt;
    return *dir / "config.toml";
}

namespace {

// The older file: read, migrate the broker login, convert. None when it cannot be used.
std::optional<Varnel2Config> load_from_core_file() {
    // Every step that cannot proceed (no path, no file, unreadable text) returns nullopt so the
    // caller falls back to the defaults.
    auto path = core::core_config_path();
    if (!path) return std::nullopt;
    const auto& file = path.value();
    if (!exists_at(file)) return std::nullopt;
    auto parsed = read_config_file<core::Config>(file, &core::parse_core_config);
    if (!parsed) {
        spdlog::warn("Ignoring configuration file {}: {}", file.string(), parsed.error());
        return std::nullopt;
    }
    core::Config old = std::move(parsed).value();

    // Move the broker login out of the file into the credential store.
    auto username = std::exchange(old.broker.username, std::nullopt);
    auto password = std::exchange(old.broker.password, std::nullopt);
    // An empty username or password is not migrated, and the file is left as it was.
    if (username && password && !username->empty() && !password->empty()) {
        // The file is rewritten without the login only after the credential store has accepted it,
        // so the login is never dropped from both places.
        if (core::save_credentials(*username, *password)) {
            if (core::create_private_directories(file.parent_path())) {
                // Mode 0600: the file held a password until now.
                auto written = core::write_file_atomically(file, core::serialize_core_config(old));
                // A failed rewrite is only logged; the migrated configuration is still returned.
                if (!written) {
                    spdlog::warn("Could not rewrite {} without the broker login: {}", file.string(),
                                 written.error());
                }
            }
        }
    }

    // Only broker, account, hotkeys and theme carry over; l2, ui, orders and debug keep their
    // defaults.
    Varnel2Config cfg;
    cfg.broker = std::move(old.broker);
    cfg.account = std::move(old.account);
    cfg.hotkeys = std::move(old.hotkeys);
    cfg.theme = std::move(old.theme);
    return cfg;
}

}  // namespace

Varnel2Config load_app_config() {
    // An unreadable application file falls through to the core file and then the defaults; it is
    // not renamed or changed here, only reported.
    if (auto path = app_config_path(); path && exists_at(*path)) {
        auto cfg = read_config_file<Varnel2Config>(*path, &parse_app_config);
        if (cfg) return std::move(cfg).value();
        spdlog::warn("Ignoring configuration file {}: {} (it will be kept as {} before the next save)",
                     path->string(), cfg.error(), backup_path_for(*path).string());
    }
    if (auto cfg = load_from_core_file()) return std::move(*cfg);
    return Varnel2Config::defaults();
}

Result<void, std::string> save_app_config_at(const std::filesystem::path& file, const Varnel2Config& config,
                                             const core::AtomicWriteOptions& options) {
    // The folder is created and the text serialized before the existing file is touched, so a
    // failure here leaves the file on disk unchanged.
    if (auto made = core::create_private_directories(file.parent_path()); !made)
        return Err{"Failed to create config dir: " + made.error()};
    auto text = serialize_app_config(config);
    if (!text) return Err{"Failed to serialize config: " + text.error()};

    // A file that could not be read as a configuration holds something the user wrote: keep it. A
    // link to a file not there yet holds nothing: the save creates the file.
    if (exists_at(core::resolve_link(file)) && !read_config_file<Varnel2Config>(file, &parse_app_config)) {
        const auto backup = backup_path_for(file);
        // If the backup cannot be made, the save stops so the unreadable file is not lost under
        // the new text.
        if (auto kept = core::keep_backup(file, backup); !kept) {
            return Err{"Failed to write config: could not keep the unreadable " + file.string() + " as " +
                       backup.string() + ": " + kept.error()};
        }
        spdlog::warn("Kept the unreadable configuration file {} as {}", file.string(), backup.string());
    }

    // options pass straight through to the atomic write.
    if (auto w = core::write_file_atomically(file, text.value(), options); !w) {
        return Err{"Failed to write config: " + w.error()};
    }
    return {};
}

Result<void, std::string> save_app_config(const Varnel2Config& config) {
    auto path = app_config_path();
    if (!path) return Err{std::string("Could not determine config directory")};
    return save_app_config_at(*path, config);
}

}  // namespace varnel::app
