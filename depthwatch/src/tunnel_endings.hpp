#pragma once
// Why the local tunnel ended a client's connection, kept by the client's socket address, so that a
// client which sees its connection end can learn the tunnel's reason (the direct feed asks for its own
// socket's). The tunnel writes an entry before it closes or shuts the client's side, so the entry is
// there by the time the client sees the end. Only sessions that failed before the relay or lost the
// service leave one; a session starting from an address forgets what an earlier connection from it
// left. The oldest entries go first beyond a small number. Thread-safe.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace varnel::depthwatch {

class TunnelEndings {
public:
    static constexpr std::size_t kKept = 64;

    void forget(const boost::asio::ip::tcp::endpoint& client);
    void record(const boost::asio::ip::tcp::endpoint& client, std::string why);
    // The reason kept for `client`, removed from the record; none when the tunnel gave none.
    std::optional<std::string> take(const boost::asio::ip::tcp::endpoint& client);

private:
    std::optional<std::string> take_locked(const boost::asio::ip::tcp::endpoint& client);

    std::mutex mu_;
    std::deque<std::pair<boost::asio::ip::tcp::endpoint, std::string>> kept_;  // oldest first
};

}  // namespace varnel::depthwatch
