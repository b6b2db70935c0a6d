#include "app/src/config_cmds.hpp"

namespace varnel::app {

// The settings commands are not wired into this build yet; they answer as the other commands
// without a session do.
CommandTask get_config(StatePtr) { co_return not_connected(); }
CommandTask save_config(AppPtr, StatePtr, nlohmann::json) { co_return not_connected(); }
CommandTask get_l2_settings(StatePtr) { co_return not_connected(); }
CommandTask save_l2_settings(AppPtr, StatePtr, std::string, std::string, std::string, std::string, std::string,
                             std::string, bool, bool, std::string) {
    co_return not_connected();
}
CommandTask save_theme(StatePtr, std::string) { co_return not_connected(); }
CommandTask get_ui_settings(StatePtr) { co_return not_connected(); }
CommandTask get_order_settings(StatePtr) { co_return not_connected(); }
CommandTask save_order_settings(StatePtr, nlohmann::json) { co_return not_connected(); }
CommandTask save_hotkeys(AppPtr, StatePtr, nlohmann::json) { co_return not_connected(); }

// Ends the application exactly as closing the main window does: nothing is saved or disconnected.
CommandTask close_window(AppPtr app) {
    app->exit(0);
    co_return answer_null();
}

}  // namespace varnel::app
