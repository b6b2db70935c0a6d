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

// The runtime above is abandoned at exit with its tasks still running (a feed's TLS handshake or
// read), so the TLS library must not free its global state in an exit handler under them. Only the
// library's first initialisation decides: call this first thing in main.
void keep_tls_state_at_exit();

}  // namespace varnel::app
