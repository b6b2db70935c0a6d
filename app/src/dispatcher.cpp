/*
 * Routes a named command from the page to its handler through one table. invoke_handler looks up
 * the name, and commands flagged at once decode their arguments and answer on the calling thread.
 * Every other command is posted to a worker executor, where run_task fetches the shared state if
 * the command takes it, decodes the JSON arguments by the table's specs and awaits the handler.
 * Each path answers the responder with the handler's value or an error message, including when a
 * handler throws.
 */
#include "app/src/dispatcher.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/src/command_args.hpp"
#include "app/src/config_cmds.hpp"
#include "app/src/l2_cmds.hpp"
#include "app/src/panels.hpp"
#include "app/src/shared_state.hpp"
#include "app/src/trading_cmds.hpp"

namespace varnel::app {

using C = Command;
using T = ArgType;

namespace {

// C++ allows no zero-length array, so a one-element array backs the empty span that none()
// returns.
constexpr ArgSpec kNone[1] = {{"", T::text}};  // placeholder storage for commands without arguments
constexpr std::span<const ArgSpec> none() { return std::span<const ArgSpec>(kNone, 0); }

constexpr ArgSpec kAccountId[] = {{"accountId", T::text}};
// The order of a command's specs is the order of its decoded values, which call_handler reads by
// index; here quantity is value 3.
constexpr ArgSpec kPlaceOrder[] = {{"symbol", T::text},    {"side", T::text},         {"orderType", T::text},
                                   {"quantity", T::f64},   {"price", T::opt_f64},     {"stopPrice", T::opt_f64},
                                   {"tif", T::text}};
constexpr ArgSpec kOrderChainId[] = {{"orderChainId", T::text}};
constexpr ArgSpec kClosePosition[] = {{"positionCode", T::text}, {"symbol", T::text}};
constexpr ArgSpec kCloseSymbolPosition[] = {{"symbol", T::text}, {"fraction", T::f64}, {"price", T::opt_f64}};
constexpr ArgSpec kQuery[] = {{"query", T::text}};
constexpr ArgSpec kSymbols[] = {{"symbols", T::text_list}};
constexpr ArgSpec kRequestShortLocate[] = {{"symbol", T::text}, {"quantity", T::i64}, {"destination", T::text}};
constexpr ArgSpec kLocateId[] = {{"locateId", T::text}};
constexpr ArgSpec kMsg[] = {{"msg", T::text}};
constexpr ArgSpec kSymbol[] = {{"symbol", T::text}};
constexpr ArgSpec kSymbolDepth[] = {{"symbol", T::text}, {"depth", T::usize}};
constexpr ArgSpec kDepth[] = {{"depth", T::usize}};
constexpr ArgSpec kConfig[] = {{"config", T::record}};
// These nine values, in this order, reach save_l2_settings as its arguments 0 to 8.
constexpr ArgSpec kL2Settings[] = {{"remote", T::text},           {"apiKey", T::text},
                                   {"protocol", T::text},         {"quicUrl", T::text},
                                   {"tunnelQuicUrl", T::text},    {"tunnelIbkrHost", T::text},
                                   {"brokerTunnel", T::boolean},  {"luldEnabled", T::boolean},
                                   {"marketDataSource", T::text}};
constexpr ArgSpec kTheme[] = {{"theme", T::text}};
constexpr ArgSpec kSettings[] = {{"settings", T::record}};
constexpr ArgSpec kHotkeys[] = {{"hotkeys", T::record}};
constexpr ArgSpec kAlwaysOnTop[] = {{"alwaysOnTop", T::boolean}};

// All three names are true and only label which column a true sits in; no is the false of every
// column.
constexpr bool S = true, A = true, ONCE = true;  // readability of the table's flag columns
constexpr bool no = false;

}  // namespace

//                  name                             command                        arguments            state app  at once
const std::array<CommandInfo, 42> kCommandTable{{
    {"connect_broker",                C::connect_broker,                none(),               S,  A,  no},
    {"disconnect_broker",             C::disconnect_broker,             none(),               S,  A,  no},
    {"switch_account",                C::switch_account,                kAccountId,           S,  A,  no},
    {"get_trading_state",             C::get_trading_state,             none(),               S,  no, no},
    {"place_order",                   C::place_order,                   kPlaceOrder,          S,  no, no},
    {"cancel_order",                  C::cancel_order,                  kOrderChainId,        S,  no, no},
    {"close_position",                C::close_position,                kClosePosition,       S,  no, no},
    {"close_symbol_position",         C::close_symbol_position,         kCloseSymbolPosition, S,  no, no},
    {"search_symbol",                 C::search_symbol,                 kQuery,               S,  no, no},
    {"subscribe_quotes",              C::subscribe_quotes,              kSymbols,             S,  no, no},
    {"refresh",                       C::refresh,                       none(),               S,  A,  no},
    {"get_hotkeys",                   C::get_hotkeys,                   none(),               S,  no, no},
    {"get_short_locate_destinations", C::get_short_locate_destinations, none(),               S,  A,  no},
    {"get_short_locate_requests",     C::get_short_locate_requests,     none(),               S,  A,  no},
    {"request_short_locate",          C::request_short_locate,          kRequestShortLocate,  S,  no, no},
    {"accept_short_locate",           C::accept_short_locate,           kLocateId,            S,  no, no},
    {"decline_short_locate",          C::decline_short_locate,          kLocateId,            S,  no, no},
    {"get_session_orders",            C::get_session_orders,            none(),               no, no, no},
    {"diag_log",                      C::diag_log,                      kMsg,                 no, no, no},
    {"connect_l1",                    C::connect_l1,                    kSymbol,              S,  A,  no},
    {"connect_l2",                    C::connect_l2,                    kSymbolDepth,         S,  A,  no},
    {"disconnect_l2",                 C::disconnect_l2,                 none(),               S,  A,  no},
    {"set_l2_depth",                  C::set_l2_depth,                  kDepth,               S,  A,  no},
    {"toggle_depth_off",              C::toggle_depth_off,              none(),               S,  A,  no},
    {"toggle_depth_on",               C::toggle_depth_on,               none(),               S,  A,  no},
    {"get_config",                    C::get_config,                    none(),               S,  no, no},
    {"save_config",                   C::save_config,                   kConfig,              S,  A,  no},
    {"get_l2_settings",               C::get_l2_settings,               none(),               S,  no, no},
    {"save_l2_settings",              C::save_l2_settings,              kL2Settings,          S,  A,  no},
    {"get_version",                   C::get_version,                   none(),               no, no, ONCE},
    {"connect_symbol",                C::connect_symbol,                kSymbol,              S,  A,  no},
    {"close_window",                  C::close_window,                  none(),               no, A,  no},
    {"save_theme",                    C::save_theme,                    kTheme,               S,  no, no},
    {"get_ui_settings",               C::get_ui_settings,               none(),               S,  no, no},
    {"get_order_settings",            C::get_order_settings,            none(),               S,  no, no},
    {"save_order_settings",           C::save_order_settings,           kSettings,            S,  no, no},
    {"save_hotkeys",                  C::save_hotkeys,                  kHotkeys,             S,  A,  no},
    {"open_detached_panel",           C::open_detached_panel,           kAlwaysOnTop,         no, A,  ONCE},
    {"close_detached_panel",          C::close_detached_panel,          none(),               no, A,  ONCE},
    {"open_locator_panel",            C::open_locator_panel,            kAlwaysOnTop,         no, A,  ONCE},
    {"close_locator_panel",           C::close_locator_panel,           none(),               no, A,  ONCE},
    {"toggle_debug",                  C::toggle_debug,                  none(),               no, no, ONCE},
}};

// A linear scan over the table; names must match exactly, case included.
std::optional<Command> find_command(std::string_view name) noexcept {
    for (const auto& info : kCommandTable)
        if (info.name == name) return info.command;
    return std::nullopt;
}

// The table is indexed by the enum's value, so each row must sit at its command's place and the
// array must hold one row per command.
const CommandInfo& command_info(Command c) noexcept { return kCommandTable[static_cast<std::size_t>(c)]; }

Result<std::vector<ArgValue>, std::string> decode_args(const CommandInfo& info, std::string_view args_json) {
    std::vector<ArgValue> out;
    // Argument-less commands return before any parsing, so their JSON, well-formed or not, is
    // never read.
    if (info.args.empty()) return out;
    const ArgBody body = ArgBody::parse(args_json);
    ArgReader a(info.name, body);
    out.reserve(info.args.size());
    for (const ArgSpec& arg : info.args) {
        switch (arg.type) {
            // Each case appends the reader's value even when reading failed; the a.ok() check
            // below then ends the loop.
            case T::text: out.emplace_back(a.text(arg.key)); break;
            case T::f64: out.emplace_back(a.f64(arg.key)); break;
            case T::opt_f64: out.emplace_back(a.opt_f64(arg.key)); break;
            case T::i64: out.emplace_back(a.i64(arg.key)); break;
            case T::usize: out.emplace_back(a.usize(arg.key)); break;
            case T::boolean: out.emplace_back(a.boolean(arg.key)); break;
            case T::text_list: out.emplace_back(a.text_list(arg.key)); break;
            case T::record: out.emplace_back(a.record(arg.key)); break;
        }
        // Decoding stops at the first bad argument and reports only that one.
        if (!a.ok()) return Err{a.error()};
    }
    return out;
}

namespace {

// A result holding a value resolves the call; an error rejects it with the error's text.
void answer(shell::Responder& responder, CommandResult result) {
    if (result) responder.resolve(std::move(result).value());
    else responder.reject(std::move(result).error());
}

// Takes the decoded argument i out of the list by its type.
template <class V>
V arg(std::vector<ArgValue>& v, std::size_t i) {
    // std::get throws std::bad_variant_access when the stored type differs; on the task path
    // run_task turns that into a rejection.
    return std::get<V>(std::move(v[i]));
}

using Text = std::string;
using OptF64 = std::optional<double>;

// Runs a task command's handler with its decoded arguments.
CommandTask call_handler(Command c, AppPtr app, StatePtr state, std::vector<ArgValue> v) {
    // Every index and type below must agree with the command's spec row; for connect_l2, value 1
    // is the usize depth, taken as std::uint64_t.
    switch (c) {
        case C::connect_broker: return connect_broker(app, state);
        case C::disconnect_broker: return disconnect_broker(app, state);
        case C::switch_account: return switch_account(app, state, arg<Text>(v, 0));
        case C::get_trading_state: return get_trading_state(state);
        case C::place_order:
            return place_order(state, arg<Text>(v, 0), arg<Text>(v, 1), arg<Text>(v, 2), arg<double>(v, 3),
                               arg<OptF64>(v, 4), arg<OptF64>(v, 5), arg<Text>(v, 6));
        case C::cancel_order: return cancel_order(state, arg<Text>(v, 0));
        case C::close_position: return close_position(state, arg<Text>(v, 0), arg<Text>(v, 1));
        case C::close_symbol_position:
            return close_symbol_position(state, arg<Text>(v, 0), arg<double>(v, 1), arg<OptF64>(v, 2));
        case C::search_symbol: return search_symbol(state, arg<Text>(v, 0));
        case C::subscribe_quotes: return subscribe_quotes(state, arg<std::vector<std::string>>(v, 0));
        case C::refresh: return refresh(app, state);
        case C::get_hotkeys: return get_hotkeys(state);
        case C::get_short_locate_destinations: return get_short_locate_destinations(app, state);
        case C::get_short_locate_requests: return get_short_locate_requests(app, state);
        case C::request_short_locate:
            return request_short_locate(state, arg<Text>(v, 0), arg<std::int64_t>(v, 1), arg<Text>(v, 2));
        case C::accept_short_locate: return accept_short_locate(state, arg<Text>(v, 0));
        case C::decline_short_locate: return decline_short_locate(state, arg<Text>(v, 0));
        case C::get_session_orders: return get_session_orders();
        case C::diag_log: return diag_log(arg<Text>(v, 0));
        case C::connect_l1: return connect_l1(app, state, arg<Text>(v, 0));
        case C::connect_l2: return connect_l2(app, state, arg<Text>(v, 0), arg<std::uint64_t>(v, 1));
        case C::disconnect_l2: return disconnect_l2(app, state);
        case C::set_l2_depth: return set_l2_depth(app, state, arg<std::uint64_t>(v, 0));
        case C::toggle_depth_off: return toggle_depth_off(app, state);
        case C::toggle_depth_on: return toggle_depth_on(app, state);
        case C::get_config: return get_config(state);
        case C::save_config: return save_config(app, state, arg<nlohmann::json>(v, 0));
        case C::get_l2_settings: return get_l2_settings(state);
        case C::save_l2_settings:
            return save_l2_settings(app, state, arg<Text>(v, 0), arg<Text>(v, 1), arg<Text>(v, 2), arg<Text>(v, 3),
                                    arg<Text>(v, 4), arg<Text>(v, 5), arg<bool>(v, 6), arg<bool>(v, 7),
                                    arg<Text>(v, 8));
        case C::connect_symbol: return connect_symbol(app, state, arg<Text>(v, 0));
        case C::close_window: return close_window(app);
        case C::save_theme: return save_theme(state, arg<Text>(v, 0));
        case C::get_ui_settings: return get_ui_settings(state);
        case C::get_order_settings: return get_order_settings(state);
        case C::save_order_settings: return save_order_settings(state, arg<nlohmann::json>(v, 0));
        case C::save_hotkeys: return save_hotkeys(app, state, arg<nlohmann::json>(v, 0));
        // At-once commands never reach this switch; if one did, the logic_error below would become
        // a failed answer in run_task.
        case C::get_version:
        case C::open_detached_panel:
        case C::close_detached_panel:
        case C::open_locator_panel:
        case C::close_locator_panel:
        case C::toggle_debug: break;
    }
    throw std::logic_error("not a task command");
}

// Inside the task: the state, then the arguments in order, then the handler.
CommandTask run_task_command(Command c, AppPtr app, std::string_view args_json) {
    const CommandInfo& info = command_info(c);
    StatePtr state;
    // Only commands flagged as taking state look it up; for the others the state pointer stays
    // null.
    if (info.takes_state) {
        state = app->state<SharedState>();
        // A missing state is reported before the arguments are decoded, so it wins over bad
        // arguments.
        if (!state) co_return Err{fmt::format(fmt::runtime(kStateNotManaged), info.name)};
    }
    auto decoded = decode_args(info, args_json);
    if (!decoded) co_return Err{std::move(decoded).error()};
    // The decoded list is moved into call_handler, where arg moves each value out to the handler.
    co_return co_await call_handler(c, std::move(app), std::move(state), std::move(decoded).value());
}

boost::asio::awaitable<void> run_task(Command c, AppPtr app, shell::Invoke invoke) {
    // The result is kept outside the try so that one answer call covers both the normal path and
    // the failing one.
    std::optional<CommandResult> result;
    try {
        // args_json views the invoke held in this coroutine's frame, which outlives the awaited
        // task.
        result.emplace(co_await run_task_command(c, std::move(app), invoke.args_json));
    } catch (const std::exception& e) {
        // A fault inside a handler still answers the call, so the page never waits forever.
        spdlog::error("command {} failed: {}", invoke.command, e.what());
        // The message names the command and the exception's text; the same text goes to the error
        // log first.
        result.emplace(Err{fmt::format("Command {} failed: {}", invoke.command, e.what())});
    }
    // A call with no responder runs for its effect alone and is never answered.
    if (invoke.responder) answer(*invoke.responder, std::move(*result));
    // A task that never suspended would have co_spawn post its ending to the runtime, which wakes
    // another worker just as the next command's hand-over needs one. Deferring finishes it on this
    // worker's own queue instead, with no wake-up; the answer has already gone.
    co_await boost::asio::defer(boost::asio::use_awaitable);
}

CommandResult run_at_once(Command c, const AppPtr& app, const shell::Invoke& invoke) {
    // Decoding comes first, so a bad alwaysOnTop is rejected before any panel code runs.
    auto decoded = decode_args(command_info(c), invoke.args_json);
    if (!decoded) return Err{std::move(decoded).error()};
    auto& v = decoded.value();
    switch (c) {
        // get_version and toggle_debug take no arguments, so their decoded list is empty.
        case C::get_version: return get_version();
        case C::toggle_debug: return toggle_debug();
        case C::open_detached_panel: return open_detached_panel(app, arg<bool>(v, 0));
        case C::close_detached_panel: return close_detached_panel(app);
        case C::open_locator_panel: return open_locator_panel(app, arg<bool>(v, 0));
        case C::close_locator_panel: return close_locator_panel(app);
        // This is reached only if a task command is sent here; invoke_handler routes by the
        // at_once flag and sends none.
        default: return Err{fmt::format("Command {} is not run at once", invoke.command)};
    }
}

}  // namespace

bool invoke_handler(const AppPtr& app, shell::Invoke& invoke, const ExecutorSource& executor) {
    const auto c = find_command(invoke.command);
    // This returns false only for an unknown name; invoke has then not been moved from, so the
    // caller may still use its responder.
    if (!c) return false;
    if (command_info(*c).at_once) {
        auto result = run_at_once(*c, app, invoke);
        // The answer goes out before returning, on the caller's thread.
        if (invoke.responder) answer(*invoke.responder, std::move(result));
        return true;
    }
    // No decoding and no JSON work here: the task does both, so the event loop is never held up.
    // One hand-over to a worker, which then starts the task inline: the task's frames are made and
    // its completion queued on that worker's own thread, so the event loop pays one post.
    auto ex = executor();
    // After this move the caller must not read invoke again; returning true keeps make_dispatcher
    // from doing so.
    boost::asio::post(ex, [ex, c = *c, app, invoke = std::move(invoke)]() mutable {
        // detached discards the coroutine's completion, since run_task answers the call itself.
        boost::asio::co_spawn(ex, run_task(c, std::move(app), std::move(invoke)), boost::asio::detached);
    });
    return true;
}

// Wraps invoke_handler as the shell's dispatcher and adds the not-found rejection for unknown
// names.
shell::Dispatcher make_dispatcher(ExecutorSource executor) {
    // The executor source is moved into the closure, and every dispatched call shares that
    // closure.
    return [executor = std::move(executor)](std::shared_ptr<shell::AppHandle> app, shell::Invoke invoke) {
        // && stops before the responder is touched whenever the handler took the command, since
        // invoke may have been moved from by then.
        if (!invoke_handler(app, invoke, executor) && invoke.responder)
            invoke.responder->reject(shell::command_not_found(invoke.command));
    };
}

}  // namespace varnel::app
