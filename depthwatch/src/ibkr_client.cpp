#include "depthwatch/src/ibkr_client.hpp"

#include "depthwatch/src/log.hpp"

namespace varnel::depthwatch {

std::string_view ibkr_host(const DepthClientConfig& config) noexcept {
    if (config.ibkr_host) return *config.ibkr_host;
    return kDefaultIbkrHost;
}

boost::asio::awaitable<void> watch_ibkr_release(std::string symbol, runtime::WatchReceiver<bool> shutdown_rx,
                                                std::shared_ptr<std::atomic<bool>> connected, IbkrClient client) {
    for (;;) {
        if (!co_await shutdown_rx.changed()) break;  // every sender gone: a stop
        if (shutdown_rx.get()) break;
    }
    connected->store(false);
    client.reset();
    log_target("depthwatch::ibkr_client")->info("IBKR direct connection released for {}", symbol);
}

}  // namespace varnel::depthwatch
