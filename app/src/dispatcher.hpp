#pragma once
// The command dispatcher: the one entry through which the interface reaches the core. It knows the
// 42 command names; six run at once on the shell's event-loop thread, the others as tasks on the
// asynchronous runtime, each decoding its own arguments there. Every handled invoke gets exactly one
// answer.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "app/src/command.hpp"

namespace varnel::app {

enum class Command : std::uint8_t {
    connect_broker, disconnect_broker, switch_account, get_trading_state, place_order, cancel_order,
    close_position, close_symbol_position, search_symbol, subscribe_quotes, refresh, get_hotkeys,
    get_short_locate_destinations, get_short_locate_requests, request_short_locate, accept_short_locate,
    decline_short_locate, get_session_orders, diag_log, connect_l1, connect_l2, disconnect_l2, set_l2_depth,
    toggle_depth_off, toggle_depth_on, get_config, save_config, get_l2_settings, save_l2_settings,
    get_version, connect_symbol, close_window, save_theme, get_ui_settings, get_order_settings,
    save_order_settings, save_hotkeys, open_detached_panel, close_detached_panel, open_locator_panel,
    close_locator_panel, toggle_debug,
};

// The kinds of keyed argument. A record (configuration payload, order settings, hotkey list) is
// handed over as the JSON value under its key, for the record's own reader.
enum class ArgType : std::uint8_t { text, f64, opt_f64, i64, usize, boolean, text_list, record };

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// One decoded argument; the alternative follows ArgType (text, f64, opt_f64, i64, usize, boolean,
// text_list, record).
using ArgValue = std::variant<std::string, double, std::optional<double>, std::int64_t, std::uint64_t, bool,
                              std::vector<std::string>, nlohmann::json>;

struct CommandInfo {
    std::string_view name;
    Command command;
    std::span<const ArgSpec> args;  // in decoding order
    bool takes_state;
    bool takes_app;
    bool at_once;  // runs inside the dispatcher call rather than as a task
};

// In the order in which names are compared.
extern const std::array<CommandInfo, 42> kCommandTable;

// Exact, case-sensitive match against the table; none for any other name.
std::optional<Command> find_command(std::string_view name) noexcept;

const CommandInfo& command_info(Command c) noexcept;

// Decodes a command's keyed arguments in order; the first bad one gives its full argument error.
// A command without keyed arguments never looks at the body.
Result<std::vector<ArgValue>, std::string> decode_args(const CommandInfo& info, std::string_view args_json);

// Where task commands run: the asynchronous runtime's executor, made on first use.
using ExecutorSource = std::function<boost::asio::any_io_executor()>;

// Handles one invoke: returns false, leaving the invoke untouched and unanswered, when the name is
// not a command; otherwise answers it at once or moves it into a task that will, and returns true.
bool invoke_handler(const AppPtr& app, shell::Invoke& invoke, const ExecutorSource& executor);

// The dispatcher handed to the shell: invoke_handler, answering an unknown name with
// "Command {} not found".
shell::Dispatcher make_dispatcher(ExecutorSource executor);

// The error text of a command that needs the shared state when none is registered.
inline constexpr std::string_view kStateNotManaged =
    "The application state is not registered yet; the command `{}` cannot run";

}  // namespace varnel::app
