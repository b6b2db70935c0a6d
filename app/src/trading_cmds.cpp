#include "app/src/trading_cmds.hpp"

#include "app/src/config_cmds.hpp"

// The broker session is not wired into this build yet: every trading command answers as with no
// session. Arguments are already decoded by the dispatcher, so the interface sees its real
// argument errors.
namespace varnel::app {

CommandTask connect_broker(AppPtr, StatePtr) { co_return not_connected(); }
CommandTask disconnect_broker(AppPtr, StatePtr) { co_return not_connected(); }
CommandTask switch_account(AppPtr, StatePtr, std::string) { co_return not_connected(); }
CommandTask get_trading_state(StatePtr) { co_return not_connected(); }
CommandTask place_order(StatePtr, std::string, std::string, std::string, double, std::optional<double>,
                        std::optional<double>, std::string) {
    co_return not_connected();
}
CommandTask cancel_order(StatePtr, std::string) { co_return not_connected(); }
CommandTask close_position(StatePtr, std::string, std::string) { co_return not_connected(); }
CommandTask close_symbol_position(StatePtr, std::string, double, std::optional<double>) { co_return not_connected(); }
CommandTask search_symbol(StatePtr, std::string) { co_return not_connected(); }
CommandTask subscribe_quotes(StatePtr, std::vector<std::string>) { co_return not_connected(); }
CommandTask refresh(AppPtr, StatePtr) { co_return not_connected(); }
// The hotkey list lives with the other settings.
CommandTask get_hotkeys(StatePtr state) { return get_hotkeys_impl(std::move(state)); }
CommandTask get_short_locate_destinations(AppPtr, StatePtr) { co_return not_connected(); }
CommandTask get_short_locate_requests(AppPtr, StatePtr) { co_return not_connected(); }
CommandTask request_short_locate(StatePtr, std::string, std::int64_t, std::string) { co_return not_connected(); }
CommandTask accept_short_locate(StatePtr, std::string) { co_return not_connected(); }
CommandTask decline_short_locate(StatePtr, std::string) { co_return not_connected(); }
CommandTask get_session_orders() { co_return not_connected(); }
CommandTask diag_log(std::string) { co_return not_connected(); }

}  // namespace varnel::app
