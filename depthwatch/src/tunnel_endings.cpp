/*
 * Keeps the tunnel's latest reason per client address; every public method locks mu_ and goes
 * through take_locked, so recording replaces any earlier entry for that address, and taking
 * removes the entry it returns.
 */
#include "depthwatch/src/tunnel_endings.hpp"

#include <algorithm>

namespace varnel::depthwatch {

using boost::asio::ip::tcp;

void TunnelEndings::forget(const tcp::endpoint& client) {
    std::lock_guard lk(mu_);
    (void)take_locked(client);
}

void TunnelEndings::record(const tcp::endpoint& client, std::string why) {
    std::lock_guard lk(mu_);
    (void)take_locked(client);
    // Any entry for this client was just removed, so dropping the oldest at kKept keeps the deque
    // at most kKept long.
    if (kept_.size() >= kKept) kept_.pop_front();
    kept_.emplace_back(client, std::move(why));
}

std::optional<std::string> TunnelEndings::take(const tcp::endpoint& client) {
    std::lock_guard lk(mu_);
    return take_locked(client);
}

// The caller must already hold mu_.
std::optional<std::string> TunnelEndings::take_locked(const tcp::endpoint& client) {
    auto it = std::find_if(kept_.begin(), kept_.end(), [&](const auto& e) { return e.first == client; });
    if (it == kept_.end()) return std::nullopt;
    std::string why = std::move(it->second);
    kept_.erase(it);
    return why;
}

}  // namespace varnel::depthwatch
