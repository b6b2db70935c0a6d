#pragma once
// The application's one asynchronous runtime, which carries command tasks, feeds and forwarders.
// It is made on first use and lives until the process ends.
#include <boost/asio/any_io_executor.hpp>

#include "runtime/src/runtime.hpp"

namespace varnel::app {

runtime::Runtime& app_runtime();

// The executor that task commands are spawned on: commands come from the event loop and are waited
// on, so they are handed over to a worker rather than posted.
boost::asio::any_io_executor command_executor();

}  // namespace varnel::app
