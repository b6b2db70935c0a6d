#include "depthwatch/src/ibkr_client.hpp"

#include <variant>

#include <boost/asio/this_coro.hpp>

#include "depthwatch/src/log.hpp"
#include "runtime/src/runtime.hpp"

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

namespace {

// A subscription to no message at all: it ends when the connection does, carrying the reason when
// the connection was lost rather than released.
boost::asio::awaitable<void> await_connection_end(twsapi::Subscription<twsapi::RawMessage> sub, TroubleTx trouble,
                                                  boost::asio::ip::tcp::endpoint local,
                                                  std::shared_ptr<TunnelEndings> tunnel) {
    std::optional<std::string> why;
    while (auto item = co_await sub.next_async()) {
        if (const auto* e = std::get_if<twsapi::TwsError>(&*item)) why = e->text();
    }
    if (!why) co_return;  // released
    // The tunnel's reason was kept before it let the client see the end. Both texts come cleaned.
    std::optional<std::string> tunnel_why = tunnel ? tunnel->take(local) : std::nullopt;
    trouble.send(tunnel_why ? std::move(*tunnel_why) : "Connection to TWS/Gateway lost: " + *why);
}

}  // namespace

void report_ibkr_connection_loss(const IbkrClient& client, TroubleTx trouble, std::shared_ptr<TunnelEndings> tunnel) {
    auto* rt = runtime::Runtime::current();
    if (!client || !rt) return;
    // Named, not a temporary: a coroutine's temporary argument is destroyed twice by this compiler.
    twsapi::Subscription<twsapi::RawMessage> sub = client->subscribe_messages({});
    runtime::spawn(rt->executor(), await_connection_end(std::move(sub), std::move(trouble), client->local_endpoint(),
                                                        std::move(tunnel)))
        .detach();
}

}  // namespace varnel::depthwatch
