#include "app/src/trading_cmds.hpp"

#include "app/src/config_cmds.hpp"
#include "core/src/stderr_line.hpp"

// The hotkey list and the interface's diagnostic line. The other trading commands live in
// session_cmds, order_cmds, search_cmds and locate_cmds.
namespace varnel::app {

// The hotkey list lives with the other settings.
CommandTask get_hotkeys(StatePtr state) { return get_hotkeys_impl(std::move(state)); }

// The interface's own trace line, whatever the debug-log switch says.
CommandTask diag_log(std::string msg) {
    core::stderr_line("[JS] " + msg);
    co_return answer_null();
}

}  // namespace varnel::app
