#pragma once
// Settings commands and the main window's close command. Record arguments (the configuration
// payload, the order settings, the hotkey list) arrive as the JSON value under their key; their
// readers belong with the payload records.
#include <string>

#include <nlohmann/json.hpp>

#include "app/src/command.hpp"

namespace varnel::app {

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

}  // namespace varnel::app
