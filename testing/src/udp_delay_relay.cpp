/*
 * Relays UDP between one client and a loopback server on one asio thread. The front socket takes
 * client packets and forwards them through the back socket, which is connected to the server.
 * Server packets go to the last client endpoint seen in one of three ways: at once, through a
 * time-ordered queue that one timer releases, or into a kept list while holding. The test thread
 * only flips atomic flags, reads counters, or posts hold changes to the relay thread and waits for
 * them. The delay queue and the holding flag are therefore touched only on the relay thread.
 */
#include "testing/src/udp_delay_relay.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
    // Set by each client packet that is read while not dropping; server packets that arrive before
    // the first one are discarded.
    std::optional<udp::endpoint> client;
    std::size_t larger_than = 0;
    std::chrono::milliseconds delay{0};
    // Written from the test thread by arm() and drop_all() and read on the relay thread, hence
    // atomic.
    std::atomic<bool> armed{false};
    std::atomic<bool> dropping{false};
    // Counts packets ever put in the delay queue; it never goes down, even as they are released.
    std::atomic<std::size_t> held{0};
    bool holding = false;  // on the relay's thread
    mutable std::mutex kept_mu;
    std::vector<std::vector<std::uint8_t>> kept;  // by hold(), oldest first
    // Packets held back, oldest first; one delay for all keeps them in their order.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<std::uint8_t>>> queue;
    // 64 KiB buffers hold any UDP datagram. There is one per direction because both receives are
    // in flight at the same time.
    std::array<std::uint8_t, 65536> from_client{};
    std::array<std::uint8_t, 65536> from_server{};
    // Written by every receive_from; it is copied into client only when the read succeeded.
    udp::endpoint sender;
    std::thread thread;

    // The handlers hold `this` only: the owner stops the loop and joins its thread before the state goes.
    void read_client() {
        // Each completion re-arms the read, so exactly one receive is pending on front for the
        // relay's whole life.
        front.async_receive_from(asio::buffer(from_client), sender, [this](auto ec, std::size_t n) {
            // An aborted operation means the loop is being torn down; returning without re-arming
            // ends the chain.
            if (ec == asio::error::operation_aborted) return;
            // While dropping, client packets are still read but discarded, so nothing reaches the
            // server.
            if (!ec && !dropping.load()) {
                client = sender;
                boost::system::error_code ignored;
                // Send errors are ignored: a packet that fails to go is simply lost, as on a path.
                back.send(asio::buffer(from_client.data(), n), 0, ignored);
            }
            // The read is re-armed after errors too, so one failed read does not stop the relay.
            read_client();
        });
    }

    void read_server() {
        back.async_receive(asio::buffer(from_server), [this](auto ec, std::size_t n) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec && client) {
                // Holding is checked first: while it is on, every server packet is kept, small
                // ones included and whatever arm() says.
                if (holding) {
                    std::lock_guard lk(kept_mu);
                    kept.emplace_back(from_server.begin(), from_server.begin() + n);
                } else if (armed.load() && n > larger_than) {
                    ++held;
                    queue.emplace_back(std::chrono::steady_clock::now() + delay,
                                       std::vector<std::uint8_t>(from_server.begin(), from_server.begin() + n));
                    // Only the packet that makes the queue non-empty starts the timer. With one
                    // delay for all, later packets fall due after it, and the timer chain reaches
                    // them.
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
        // Waits until the oldest packet is due. The handler then releases every packet due by now,
        // in order, and rearms for the next one.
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

    // Runs only on the relay thread, posted by hold(), so holding needs no atomic and no lock.
    void set_holding(bool on) {
        holding = on;
        if (on) return;
        std::vector<std::vector<std::uint8_t>> out;
        {
            std::lock_guard lk(kept_mu);
            // Swapping under the lock empties kept, both for held_larger_than and for the next
            // hold.
            out.swap(kept);
        }
        // A non-empty kept list implies a client was seen, since read_server keeps packets only
        // once client is set; *client below relies on that. While dropping, the kept packets are
        // discarded.
        if (out.empty() || dropping.load()) return;
        // One system call for all, so they wait together in the client's socket when it wakes.
        const udp::endpoint to = *client;
        std::vector<iovec> iov(out.size());
        std::vector<mmsghdr> msgs(out.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            iov[i] = iovec{out[i].data(), out[i].size()};
            msgs[i] = mmsghdr{};
            // Every message shares the one destination address taken from client.
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
            msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        for (std::size_t sent = 0; sent < msgs.size();) {
            // sendmmsg may send only some of the messages. The loop resumes after the last one
            // sent, retries on EINTR, and gives up on any other failure or on zero.
            const int n = ::sendmmsg(front.native_handle(), msgs.data() + sent, static_cast<unsigned>(msgs.size() - sent), 0);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                break;  // lost like any packet on a path
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    void to_client(std::span<const std::uint8_t> packet) {
        // Checked again at send time, so packets delayed before drop_all(true) are dropped too
        // when their time comes.
        if (dropping.load()) return;
        boost::system::error_code ignored;
        front.send_to(asio::buffer(packet.data(), packet.size()), *client, 0, ignored);
    }
};

UdpDelayRelay::UdpDelayRelay(std::uint16_t server_port, std::size_t larger_than, std::chrono::milliseconds delay)
    : st_(std::make_shared<State>()) {
    // Both sockets bind to port 0 on loopback, so the system picks free ports; port() reports the
    // front one.
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    st_->larger_than = larger_than;
    st_->delay = delay;
    st_->front.open(udp::v4());
    st_->front.bind(udp::endpoint(loopback, 0));
    st_->back.open(udp::v4());
    st_->back.bind(udp::endpoint(loopback, 0));
    // Connecting the back socket lets it use plain send and receive, and limits what it accepts to
    // the server's address.
    st_->back.connect(udp::endpoint(loopback, server_port));
    // Both reads are queued before the thread starts, so run() has work and does not return at
    // once.
    st_->read_client();
    st_->read_server();
    // The thread captures the raw State pointer. The destructor joins it before st_ is released,
    // so the pointer stays valid while the thread runs.
    st_->thread = std::thread([st = st_.get()] { st->io.run(); });
}

UdpDelayRelay::~UdpDelayRelay() {
    // stop() makes run() return on the relay thread, and join waits for that, so no handler runs
    // once State is freed.
    st_->io.stop();
    st_->thread.join();
}

std::uint16_t UdpDelayRelay::port() const { return st_->front.local_endpoint().port(); }

std::string UdpDelayRelay::quic_url() const { return "quic://127.0.0.1:" + std::to_string(port()); }

void UdpDelayRelay::arm(bool on) { st_->armed.store(on); }

void UdpDelayRelay::drop_all(bool on) { st_->dropping.store(on); }

std::size_t UdpDelayRelay::delayed() const { return st_->held.load(); }

void UdpDelayRelay::hold(bool on) {
    // On the relay's thread, so that no packet read before the call passes after it.
    std::promise<void> done;
    // done is captured by reference; the wait below keeps it alive until the handler has set it.
    asio::post(st_->io, [st = st_.get(), on, &done] {
        st->set_holding(on);
        done.set_value();
    });
    done.get_future().wait();
}

std::size_t UdpDelayRelay::held_larger_than(std::size_t size) const {
    // The lock is needed because kept is filled on the relay thread while this reads it from the
    // test thread.
    std::lock_guard lk(st_->kept_mu);
    return static_cast<std::size_t>(
        std::count_if(st_->kept.begin(), st_->kept.end(), [size](const auto& p) { return p.size() > size; }));
}

}  // namespace varnel::testing
