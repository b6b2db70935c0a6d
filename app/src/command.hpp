#pragma once
// What every interface command shares: the handles it is given and the form of its answer.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/src/result.hpp"
#include "shell/src/api.hpp"

namespace varnel::app {

struct SharedState;

using AppPtr = std::shared_ptr<shell::AppHandle>;
using StatePtr = std::shared_ptr<SharedState>;

// A command's answer: the JSON text of its value, or the plain error text the interface shows.
using CommandResult = Result<std::string, std::string>;
// A command that runs as a task on the asynchronous runtime.
using CommandTask = boost::asio::awaitable<CommandResult>;

inline CommandResult answer_null() { return std::string("null"); }

// The answer of a command that needs a broker or feed session this build cannot reach yet.
inline constexpr std::string_view kNotConnected = "Not connected";
inline CommandResult not_connected() { return Err{std::string(kNotConnected)}; }

}  // namespace varnel::app
