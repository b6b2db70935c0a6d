#pragma once
// TOML forms of the records shared by the core's and the application's configuration files.
#include <string_view>
#include <vector>

#include "core/src/config/core_config.hpp"
#include "core/src/config/toml_read.hpp"
#include "core/src/config/toml_write.hpp"

namespace varnel::core {

toml_read::ReadResult<BrokerType> read_broker_type(const toml::node& n);
toml_read::ReadResult<BrokerConfig> read_broker_config(const toml::node& n);
toml_read::ReadResult<AccountConfig> read_account_config(const toml::node& n);
toml_read::ReadResult<HotkeyBinding> read_hotkey_binding(const toml::node& n);
// An array of bindings, read in file order; the first bad element refuses the list.
toml_read::ReadResult<std::vector<HotkeyBinding>> read_hotkeys(const toml::node& n);
toml_read::ReadResult<TuiConfig> read_tui_config(const toml::node& n);

// [key] with broker_type, base_url, gateway_address and client_id when present; never the login.
void write_broker_config(toml_write::Writer& w, std::string_view key, const BrokerConfig& b);
// [key] with id when present, allow_live.
void write_account_config(toml_write::Writer& w, std::string_view key, const AccountConfig& a);
// One [[key]] table per binding. An empty list must be written by the caller as a plain `key = []`
// ahead of the tables.
void write_hotkey_tables(toml_write::Writer& w, std::string_view key, const std::vector<HotkeyBinding>& list);

}  // namespace varnel::core
