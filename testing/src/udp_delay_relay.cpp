#include "testing/src/udp_delay_relay.hpp"

#include <array>
#include <deque>
#include <span>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace varnel::testing {

namespace asio = boost::asio;
using asio::ip::udp;

struct UdpDelayRelay::State {
    asio::io_context io;
    udp::socket front{io};  // the client's side
    udp::socket back{io};   // connected to the server
    asio::steady_timer timer{io};
    std::optional<udp::endpoint> client;
    std::size_t larger_than = 0;
    std::chrono::milliseconds delay{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> dropping{false};
    std::atomic<std::size_t> held{0};
    // Packets held back, oldest first; one delay for all keeps them in their order.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<std::uint8_t>>> queue;
    std::array<std::uint8_t, 65536> from_client{};
    std::array<std::uint8_t, 65536> from_server{};
    udp::endpoint sender;
    std::thread thread;

    // The handlers hold `this` only: the owner stops the loop and joins its thread before the state goes.
    void read_client() {
        front.async_receive_from(asio::buffer(from_client), sender, [this](auto ec, std::size_t n) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec && !dropping.load()) {
                client = sender;
                boost::system::error_code ignored;
                back.send(asio::buffer(from_client.data(), n), 0, ignored);
            }
            read_client();
        });
    }

    void read_server() {
        back.async_receive(asio::buffer(from_server), [this](auto ec, std::size_t n) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec && client) {
                if (armed.load() && n > larger_than) {
                    ++held;
                    queue.emplace_back(std::chrono::steady_clock::now() + delay,
                                       std::vector<std::uint8_t>(from_server.begin(), from_server.begin() + n));
                    if (queue.size() == 1) release_due();
                } else {
                    to_client({from_server.data(), n});
                }
            }
            read_server();
        });
    }

    void release_due() {
        if (queue.empty()) return;
        timer.expires_at(queue.front().first);
        timer.async_wait([this](auto ec) {
            if (ec == asio::error::operation_aborted) return;
            const auto now = std::chrono::steady_clock::now();
            while (!queue.empty() && queue.front().first <= now) {
                to_client(queue.front().second);
                queue.pop_front();
            }
            release_due();
        });
    }

    void to_client(std::span<const std::uint8_t> packet) {
        if (dropping.load()) return;
        boost::system::error_code ignored;
        front.send_to(asio::buffer(packet.data(), packet.size()), *client, 0, ignored);
    }
};

UdpDelayRelay::UdpDelayRelay(std::uint16_t server_port, std::size_t larger_than, std::chrono::milliseconds delay)
    : st_(std::make_shared<State>()) {
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    st_->larger_than = larger_than;
    st_->delay = delay;
    st_->front.open(udp::v4());
    st_->front.bind(udp::endpoint(loopback, 0));
    st_->back.open(udp::v4());
    st_->back.bind(udp::endpoint(loopback, 0));
    st_->back.connect(udp::endpoint(loopback, server_port));
    st_->read_client();
    st_->read_server();
    st_->thread = std::thread([st = st_.get()] { st->io.run(); });
}

UdpDelayRelay::~UdpDelayRelay() {
    st_->io.stop();
    st_->thread.join();
}

std::uint16_t UdpDelayRelay::port() const { return st_->front.local_endpoint().port(); }

std::string UdpDelayRelay::quic_url() const { return "quic://127.0.0.1:" + std::to_string(port()); }

void UdpDelayRelay::arm(bool on) { st_->armed.store(on); }

void UdpDelayRelay::drop_all(bool on) { st_->dropping.store(on); }

std::size_t UdpDelayRelay::delayed() const { return st_->held.load(); }

}  // namespace varnel::testing
