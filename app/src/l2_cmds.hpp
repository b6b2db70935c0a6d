#pragma once
// Market-data commands: Level-1 and Level-2 feeds for a symbol, depth rows and depth on/off.
#include <cstdint>
#include <string>

#include "app/src/command.hpp"

namespace varnel::app {

CommandTask connect_l1(AppPtr app, StatePtr state, std::string symbol);
CommandTask connect_l2(AppPtr app, StatePtr state, std::string symbol, std::uint64_t depth);
CommandTask disconnect_l2(AppPtr app, StatePtr state);
CommandTask set_l2_depth(AppPtr app, StatePtr state, std::uint64_t depth);
CommandTask toggle_depth_off(AppPtr app, StatePtr state);
CommandTask toggle_depth_on(AppPtr app, StatePtr state);
CommandTask connect_symbol(AppPtr app, StatePtr state, std::string symbol);

}  // namespace varnel::app
