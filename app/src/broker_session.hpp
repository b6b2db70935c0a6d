#pragma once
// The broker session: what connect_broker reaches outside the application (the two broker connects,
// the broker tunnel, the depth-service API key, the configuration folder) as replaceable function
// objects, the session's timings, the broker event pump and the state refresh.
//
// The real connects and the tunnel are the defaults; tests install fakes with set_session_hooks.
// The pump runs on the blocking pool for a whole session and serves only the session it was started
// for (SharedState::broker_session).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/src/command.hpp"
#include "core/src/broker.hpp"
#include "core/src/broker_stream.hpp"
#include "core/src/config/core_config.hpp"
#include "core/src/model/app_state.hpp"
#include "runtime/src/watch.hpp"

namespace varnel::app {

// What a broker connect hands back.
struct BrokerSession {
    core::AppState state;
    core::BrokerPtr broker;
    core::BrokerStreamStarter start_stream;  // one-shot; the pump calls it
};

// Blocking; runs on the blocking pool.
using BrokerConnector = std::function<core::CoreResult<BrokerSession>(const core::Config&)>;
// Starts the broker tunnel (QUIC URL, API key, service name, shutdown signal) and answers the local
// listener's "ip:port", or the error's text.
using TunnelStarter = std::function<boost::asio::awaitable<Result<std::string, std::string>>(
    std::string quic_url, std::string api_key, std::string service, runtime::WatchReceiver<bool> shutdown)>;

struct SessionTimings {
    std::chrono::milliseconds receive{5000};          // the pump looks at its stop flag at least this often
    std::chrono::milliseconds disconnect_wait{10000};  // the longest disconnect_broker waits for the pump
    std::chrono::milliseconds exit_drain{3000};        // the longest the journal gets to drain at exit
};

struct SessionHooks {
    BrokerConnector connect_dxtrade;
    BrokerConnector connect_ibkr;
    TunnelStarter start_tunnel;
    std::function<std::optional<std::string>()> load_api_key;
    std::function<std::optional<std::filesystem::path>()> config_dir;
    SessionTimings timings;

    // The real ones.
    static SessionHooks defaults();
};

// Replaces the process-wide hooks and returns the previous ones.
SessionHooks set_session_hooks(SessionHooks hooks);
SessionHooks session_hooks();

// The broker event pump of one session; blocking, on the blocking pool.
void broker_event_pump(AppPtr app, StatePtr state, core::BrokerStreamStarter start, std::uint64_t session);

// Fetches positions, orders and today's order history from the stored broker, folds them into the
// trading state, journals the orders and sends "state-update". Failures go to standard error.
boost::asio::awaitable<void> refresh_state(AppPtr app, StatePtr state);

// At program exit: tells the journal writer to stop and gives it up to the exit-drain time.
void drain_journal_at_exit(SharedState& state);

}  // namespace varnel::app
