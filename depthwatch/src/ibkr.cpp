#include "depthwatch/src/ibkr.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "depthwatch/src/ibkr_client.hpp"
#include "depthwatch/src/log.hpp"

namespace varnel::depthwatch {

bool ibkr_connect_retryable(const twsapi::TwsError& e) noexcept {
    // The code and the kind, not the text: a port number in a text could hold "326".
    return e.code() == twsapi::kClientIdInUse || e.kind() == twsapi::ErrorKind::EarlyEnd;
}

boost::asio::awaitable<twsapi::TwsResult<IbkrClient>> connect_ibkr(const DepthClientConfig& config,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::shared_ptr<TunnelEndings> tunnel) {
    const std::string address =
        fmt::format("{}:{}", ibkr_host(config), config.ibkr_port.value_or(kDefaultIbkrPort));
    const std::int32_t base = config.ibkr_client_id;
    auto log = log_target("depthwatch::ibkr");
    for (int i = 0; i < kIbkrConnectAttempts; ++i) {
        const std::int32_t id = twsapi::client_id_after(base, i);
        const std::string suffix = i == 0 ? std::string() : fmt::format(", retry {}/10", i + 1);
        log->info("Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
        twsapi::ConnectOptions opts;
        opts.address = address;
        opts.client_id = id;
        opts.timeout = timeout;
        // Shared with the connect's thread, which outlives this frame when the start is dropped.
        auto socket = std::make_shared<std::optional<boost::asio::ip::tcp::endpoint>>();
        if (tunnel) opts.on_socket = [socket](const boost::asio::ip::tcp::endpoint& ep) { *socket = ep; };
        opts.places_orders = false;  // whatever order id TWS/Gateway's sequence has reached is no concern here
        auto r = co_await twsapi::Client::connect_async(std::move(opts));
        if (r) {
            if (i > 0) log->warn("Connected with alternate client_id={} (original {} was in use)", id, base);
            else log->info("Connected to IBKR at {}", address);
            co_return std::move(r.value());
        }
        // Taken for every failed attempt, so that none is left behind in the record.
        const std::optional<std::string> tunnel_why = tunnel && *socket ? tunnel->take(**socket) : std::nullopt;
        if (i < kIbkrConnectAttempts - 1 && ibkr_connect_retryable(r.error())) {
            log->warn("Client ID {} in use, trying {}", id, twsapi::client_id_after(id, 1));
            continue;
        }
        if (tunnel_why) co_return Err{twsapi::TwsError(r.error().kind(), *tunnel_why, r.error().code())};
        co_return Err{std::move(r).error()};
    }
    co_return Err{twsapi::TwsError(twsapi::ErrorKind::Connect, "no connect attempt made")};  // not reached
}

}  // namespace varnel::depthwatch
