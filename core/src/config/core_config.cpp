/*
 * Reads, writes and locates the core's older TOML configuration file. Reading parses the text with
 * parse_document and hands the root table to read_config, which uses read_record with one static
 * field table per record; nested tables and the hotkey array are read by their own readers, and
 * their errors come back as the reader's message text. Writing goes through a toml_write::Writer:
 * first the root-level keys, then the [broker], [account] and [tui] tables, then one [[hotkeys]]
 * table per binding. The file's location is resolved from APPDATA, then XDG_CONFIG_HOME, then
 * HOME, then the password database.
 */
#include "core/src/config/core_config.hpp"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include "core/src/config/core_config_toml.hpp"

namespace varnel::core {

using namespace toml_read;

// Any value other than Ibkr yields "dxtrade"; read_broker_type accepts exactly these two names
// back.
std::string_view broker_type_name(BrokerType t) noexcept {
    return t == BrokerType::Ibkr ? "ibkr" : "dxtrade";
}

// A new vector on each call, so every default-constructed Config gets its own list; the key and
// action texts are passed through uninterpreted.
std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
}

// ---- reading ----

ReadResult<BrokerType> read_broker_type(const toml::node& n) {
    // A non-string such as `broker_type = 1` fails as a type error. Matching is exact and
    // case-sensitive, so "IBKR" is refused with the accepted names listed.
    const auto* s = n.as_string();
    if (!s) return Err{invalid_type(n, "enum BrokerType")};
    if (s->get() == "dxtrade") return BrokerType::DxTrade;
    if (s->get() == "ibkr") return BrokerType::Ibkr;
    ReadError e{"unknown variant `" + s->get() + "`, expected `dxtrade` or `ibkr`", {}, std::nullopt};
    // The position is attached only when the parser recorded where the node began.
    if (n.source().begin) e.where = n.source().begin;
    return Err{std::move(e)};
}

ReadResult<BrokerConfig> read_broker_config(const toml::node& n) {
    // Static, so the table is built on the first call and shared by every later one. username and
    // password are read here although write_broker_config never writes them back.
    static const std::vector<Field<BrokerConfig>> fields = {
        field("broker_type", false, &read_broker_type, &BrokerConfig::broker_type),
        field("base_url", true, &read_string, &BrokerConfig::base_url),
        optional_field("gateway_address", &read_string, &BrokerConfig::gateway_address),
        optional_field("client_id", &read_i32, &BrokerConfig::client_id),
        optional_field("username", &read_string, &BrokerConfig::username),
        optional_field("password", &read_string, &BrokerConfig::password),
    };
    // Starts from a default record, so any key the file leaves out and read_record accepts keeps
    // its default, e.g. broker_type stays DxTrade.
    return read_record(n, "struct BrokerConfig", fields, BrokerConfig{});
}

ReadResult<AccountConfig> read_account_config(const toml::node& n) {
    static const std::vector<Field<AccountConfig>> fields = {
        optional_field("id", &read_string, &AccountConfig::id),
        field("allow_live", false, &read_bool, &AccountConfig::allow_live),
    };
    return read_record(n, "struct AccountConfig", fields, AccountConfig{});
}

ReadResult<HotkeyBinding> read_hotkey_binding(const toml::node& n) {
    static const std::vector<Field<HotkeyBinding>> fields = {
        field("key", true, &read_string, &HotkeyBinding::key),
        field("action", true, &read_string, &HotkeyBinding::action),
        optional_field("quantity", &read_f64, &HotkeyBinding::quantity),
        optional_field("price_offset", &read_f64, &HotkeyBinding::price_offset),
    };
    return read_record(n, "struct HotkeyBinding", fields, HotkeyBinding{});
}

ReadResult<std::vector<HotkeyBinding>> read_hotkeys(const toml::node& n) {
    const toml::array* arr = n.as_array();
    if (!arr) return Err{invalid_type(n, "a sequence")};
    std::vector<HotkeyBinding> out;
    out.reserve(arr->size());
    for (size_t i = 0; i < arr->size(); ++i) {
        // The first bad element ends the read. Its error is tagged with its index, so a bad
        // quantity in the third binding is reported under "[2]".
        auto b = read_hotkey_binding(*arr->get(i));
        if (!b) {
            ReadError e = std::move(b).error();
            e.under("[" + std::to_string(i) + "]");
            return Err{std::move(e)};
        }
        out.push_back(std::move(b).value());
    }
    return out;
}

ReadResult<TuiConfig> read_tui_config(const toml::node& n) {
    static const std::vector<Field<TuiConfig>> fields = {
        field("refresh_ms", false, &read_u64, &TuiConfig::refresh_ms),
        optional_field("debug_log", &read_string, &TuiConfig::debug_log),
    };
    return read_record(n, "struct TuiConfig", fields, TuiConfig{});
}

static ReadResult<Config> read_config(const toml::node& n) {
    // Nested records go through lambdas that store the parsed record into the Config or return its
    // error unchanged. A missing `hotkeys` key keeps default_hotkeys(), while `hotkeys = []`
    // replaces it with an empty list.
    static const std::vector<Field<Config>> fields = {
        {"broker", true,
         [](const toml::node& v, Config& c) -> std::optional<ReadError> {
             auto r = read_broker_config(v);
             if (!r) return std::move(r).error();
             c.broker = std::move(r).value();
             return std::nullopt;
         }},
        {"account", false,
         [](const toml::node& v, Config& c) -> std::optional<ReadError> {
             auto r = read_account_config(v);
             if (!r) return std::move(r).error();
             c.account = std::move(r).value();
             return std::nullopt;
         }},
        {"tui", false,
         [](const toml::node& v, Config& c) -> std::optional<ReadError> {
             auto r = read_tui_config(v);
             if (!r) return std::move(r).error();
             c.tui = std::move(r).value();
             return std::nullopt;
         }},
        {"hotkeys", false,
         [](const toml::node& v, Config& c) -> std::optional<ReadError> {
             auto r = read_hotkeys(v);
             if (!r) return std::move(r).error();
             c.hotkeys = std::move(r).value();
             return std::nullopt;
         }},
        optional_field("theme", &read_string, &Config::theme),
    };
    return read_record(n, "struct Config", fields, Config{});
}

Result<Config, std::string> parse_core_config(std::string_view toml_text) {
    auto doc = parse_document(toml_text);
    if (!doc) return Err{std::move(doc).error()};
    auto cfg = read_config(doc.value());
    // Record errors are flattened to text, so both failure kinds reach the caller as one string.
    if (!cfg) return Err{cfg.error().text()};
    return std::move(cfg).value();
}

// ---- writing ----

void write_broker_config(toml_write::Writer& w, std::string_view key, const BrokerConfig& b) {
    w.header(key);
    w.string("broker_type", broker_type_name(b.broker_type));
    w.string("base_url", b.base_url);
    if (b.gateway_address) w.string("gateway_address", *b.gateway_address);
    if (b.client_id) w.integer("client_id", *b.client_id);
}

void write_account_config(toml_write::Writer& w, std::string_view key, const AccountConfig& a) {
    w.header(key);
    if (a.id) w.string("id", *a.id);
    w.boolean("allow_live", a.allow_live);
}

void write_hotkey_tables(toml_write::Writer& w, std::string_view key, const std::vector<HotkeyBinding>& list) {
    for (const auto& h : list) {
        w.array_header(key);
        w.string("key", h.key);
        w.string("action", h.action);
        if (h.quantity) w.floating("quantity", *h.quantity);
        if (h.price_offset) w.floating("price_offset", *h.price_offset);
    }
}

std::string serialize_core_config(const Config& c) {
    toml_write::Writer w;
    // Root keys must come before the first [table] header, or TOML would put them inside that
    // table. An empty list is written as `hotkeys = []` so that reading it back gives an empty
    // list rather than the six defaults.
    if (c.hotkeys.empty()) w.empty_array("hotkeys");
    if (c.theme) w.string("theme", *c.theme);
    write_broker_config(w, "broker", c.broker);
    write_account_config(w, "account", c.account);
    w.header("tui");
    w.unsigned_integer("refresh_ms", c.tui.refresh_ms);
    if (c.tui.debug_log) w.string("debug_log", *c.tui.debug_log);
    write_hotkey_tables(w, "hotkeys", c.hotkeys);
    auto out = std::move(w).finish();
    // A writer failure yields an empty string, not an error.
    return out ? std::move(out).value() : std::string();
}

// ---- locations ----

static std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    // Unset, empty, non-UTF-8 or relative values all count as absent.
    if (!v || !*v || !is_valid_utf8(v)) return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> user_config_home() {
    if (auto x = absolute_env("XDG_CONFIG_HOME")) return x;
    // E.g. HOME=/home/u gives /home/u/.config.
    if (auto h = absolute_env("HOME")) return *h / ".config";
    // No HOME in the environment: ask the password database.
    struct passwd pw {};
    struct passwd* found = nullptr;
    // Scratch space for the strings getpwuid_r fills in; a failed lookup, a missing entry or a
    // relative home all end in none.
    std::string buf(16384, '\0');
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
        std::filesystem::path home(found->pw_dir);
        if (home.is_absolute()) return home / ".config";
    }
    return std::nullopt;
}

CoreResult<std::filesystem::path> core_config_path() {
    // An empty or relative APPDATA would name a file relative to whatever the current folder is.
    if (auto appdata = absolute_env("APPDATA")) return *appdata / "varnel" / "config.toml";
    if (auto home = user_config_home()) return *home / "varnel" / "config.toml";
    return Err{CoreError::config("Cannot determine APPDATA directory")};
}

}  // namespace varnel::core
