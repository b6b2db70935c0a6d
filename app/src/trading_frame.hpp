#pragma once
// What every trading command shares: taking the broker out of the shared state and running one
// blocking broker call on the blocking pool, and the answers made of the outcome.
//
//   auto call = [id](const core::Broker& b) { return b.cancel_order(account, id); };
//   auto r = co_await call_broker(*state, std::move(call));
//   if (!r) co_return Err{r.error()};              // "Not connected" or "Task join error: ..."
//   co_return answer_broker_text(std::move(*r));  // the operation's own value or CoreError
//
// The `broker` part is held only while its pointer is copied; no part of the state is held during
// the call, which gets its own copies of the arguments and may run beside other calls on the same
// broker. The command's task waits for the call without a time limit and without blocking a worker.
//
// Pass the callable as a named local (std::move(call)), never as a lambda written inside the
// co_await expression: GCC 12 destroys such a temporary twice when it holds texts.
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "app/src/command.hpp"
#include "app/src/shared_state.hpp"
#include "core/src/broker.hpp"
#include "core/src/error.hpp"
#include "runtime/src/runtime.hpp"

namespace varnel::app {

// The connected broker, or "Not connected".
boost::asio::awaitable<Result<core::BrokerPtr, std::string>> clone_broker(SharedState& state);

// Runs f(broker) on the blocking pool. A job that failed to join (threw or was cancelled) gives
// "Task join error: {}"; otherwise the operation's own result.
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&, const core::Broker&>, std::string>> run_broker_call(
    core::BrokerPtr broker, F f) {
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    auto job = [broker = std::move(broker), f = std::move(f)]() mutable { return f(*broker); };
    auto joined = co_await runtime::run_blocking(std::move(job));
    if (!joined) co_return Err{fmt::format("Task join error: {}", joined.error().what())};
    co_return std::move(joined).value();
}

// clone_broker, then run_broker_call.
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&, const core::Broker&>, std::string>> call_broker(
    SharedState& state, F f) {
    auto broker = co_await clone_broker(state);
    if (!broker) co_return Err{std::move(broker).error()};
    co_return co_await run_broker_call(std::move(broker).value(), std::move(f));
}

// A text as its JSON string.
std::string json_text(std::string_view text);

// The broker's reply text as the JSON answer; a broker error as its display text.
CommandResult answer_broker_text(core::CoreResult<std::string> reply);
// Null on success; a broker error as its display text inside `prefix` ("{}": none).
CommandResult answer_broker_void(core::CoreResult<void> reply, std::string_view prefix = "{}");

// The console log target of the trading commands.
inline constexpr std::string_view kTradingTarget = "varnel2::trading_cmds";

}  // namespace varnel::app
