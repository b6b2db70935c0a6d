#include "app/src/l2_cmds.hpp"

// No market-data feed is wired into this build yet: the commands answer as with no feed.
namespace varnel::app {

CommandTask connect_l1(AppPtr, StatePtr, std::string) { co_return not_connected(); }
CommandTask connect_l2(AppPtr, StatePtr, std::string, std::uint64_t) { co_return not_connected(); }
CommandTask disconnect_l2(AppPtr, StatePtr) { co_return not_connected(); }
CommandTask set_l2_depth(AppPtr, StatePtr, std::uint64_t) { co_return not_connected(); }
CommandTask toggle_depth_off(AppPtr, StatePtr) { co_return not_connected(); }
CommandTask toggle_depth_on(AppPtr, StatePtr) { co_return not_connected(); }
CommandTask connect_symbol(AppPtr, StatePtr, std::string) { co_return not_connected(); }

}  // namespace varnel::app
