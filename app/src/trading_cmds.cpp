#include "app/src/trading_cmds.hpp"

#include "app/src/config_cmds.hpp"
#include "core/src/stderr_line.hpp"

// The broker session, the state query, the refresh and the journal query are not wired into this
// build yet: they answer as with no session. Arguments are already decoded by the dispatcher, so the
// interface sees its real argument errors. The other trading commands live in order_cmds,
// search_cmds and locate_cmds.
namespace varnel::app {

CommandTask connect_broker(AppPtr, StatePtr) { co_return not_connected(); }
CommandTask disconnect_broker(AppPtr, StatePtr) { co_return not_connected(); }
CommandTask switch_account(AppPtr, StatePtr, std::string) { co_return not_connected(); }
CommandTask get_trading_state(StatePtr) { co_return not_connected(); }
CommandTask refresh(AppPtr, StatePtr) { co_return not_connected(); }
// The hotkey list lives with the other settings.
CommandTask get_hotkeys(StatePtr state) { return get_hotkeys_impl(std::move(state)); }
CommandTask get_session_orders() { co_return not_connected(); }

// The interface's own trace line, whatever the debug-log switch says.
CommandTask diag_log(std::string msg) {
    core::stderr_line("[JS] " + msg);
    co_return answer_null();
}

}  // namespace varnel::app
