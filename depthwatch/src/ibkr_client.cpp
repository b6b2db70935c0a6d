#include "depthwatch/src/ibkr_client.hpp"

#include "depthwatch/src/log.hpp"

namespace varnel::depthwatch {

std::string_view ibkr_host(const DepthClientConfig& config) noexcept {
    if (config.ibkr_host) return *config.ibkr_host;
    return kDefaultIbkrHost;
}

boost::asio::awaitable<void> watch_ibkr_release(std::string symbol, ShutdownRx shutdown_rx,
                                                std::shared_ptr<std::atomic<bool>> connected, IbkrClient client) {
    // A closed signal (every sender gone) counts as a stop, as does true; false keeps waiting.
    (void)co_await shutdown_rx.wait_until([](bool stop) { return stop; });
    connected->store(false);
    client.reset();
    log_target("depthwatch::ibkr_client")->info("IBKR direct connection released for {}", symbol);
    co_return;
}

}  // namespace varnel::depthwatch
