/*
 * Each command is declared as a CommandTask that takes its inputs by value, so the task owns its
 * copies for as long as it runs. Commands that take AppPtr also receive the application handle,
 * while the others work from the shared state alone. get_session_orders and diag_log take neither.
 */
#pragma once
// Trading commands: broker session, trading state, orders, positions, symbol search, quotes, short
// locates, the session's orders and the interface's diagnostic line. Arguments arrive decoded.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/src/command.hpp"

namespace varnel::app {

CommandTask connect_broker(AppPtr app, StatePtr state);
CommandTask disconnect_broker(AppPtr app, StatePtr state);
CommandTask switch_account(AppPtr app, StatePtr state, std::string account_id);
CommandTask get_trading_state(StatePtr state);
// price and stop_price are optional, and quantity is a double here, while request_short_locate
// takes a whole-number quantity.
CommandTask place_order(StatePtr state, std::string symbol, std::string side, std::string order_type,
                        double quantity, std::optional<double> price, std::optional<double> stop_price,
                        std::string tif);
CommandTask cancel_order(StatePtr state, std::string order_chain_id);
CommandTask close_position(StatePtr state, std::string position_code, std::string symbol);
CommandTask close_symbol_position(StatePtr state, std::string symbol, double fraction, std::optional<double> price);
CommandTask search_symbol(StatePtr state, std::string query);
CommandTask subscribe_quotes(StatePtr state, std::vector<std::string> symbols);
CommandTask refresh(AppPtr app, StatePtr state);
CommandTask get_hotkeys(StatePtr state);
CommandTask get_short_locate_destinations(AppPtr app, StatePtr state);
CommandTask get_short_locate_requests(AppPtr app, StatePtr state);
CommandTask request_short_locate(StatePtr state, std::string symbol, std::int64_t quantity, std::string destination);
CommandTask accept_short_locate(StatePtr state, std::string locate_id);
CommandTask decline_short_locate(StatePtr state, std::string locate_id);
CommandTask get_session_orders();
// Writes the message to stderr behind a "[JS] " prefix and answers null.
CommandTask diag_log(std::string msg);

}  // namespace varnel::app
