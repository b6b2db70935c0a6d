#pragma once
// A UDP relay on 127.0.0.1 between one client and a server on loopback, for tests where the order of
// packets matters: loopback never reorders, a real path does. While armed, the server's packets larger
// than a threshold reach the client `delay` later (what a lost and resent packet does to them), while
// smaller ones pass at once and so overtake them. The client's packets always pass at once.
// drop_all() makes the path go silent both ways (a service that died, a cable pulled): unlike a
// server that only stops reading, nothing at all reaches either side. hold() keeps every packet of the
// server back until it is turned off, then lets them all reach the client at once, in order: what the
// service sent apart lands together, as after a stall on a real path.
//
// It runs on its own thread; arm(), drop_all() and hold() may be called from the test thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace varnel::testing {

class UdpDelayRelay {
public:
    UdpDelayRelay(std::uint16_t server_port, std::size_t larger_than, std::chrono::milliseconds delay);
    ~UdpDelayRelay();
    UdpDelayRelay(const UdpDelayRelay&) = delete;
    UdpDelayRelay& operator=(const UdpDelayRelay&) = delete;

    std::uint16_t port() const;
    // "quic://127.0.0.1:<port>", for a QUIC client that should go through the relay.
    std::string quic_url() const;
    void arm(bool on);
    // While on, every packet is dropped both ways, those held back included.
    void drop_all(bool on);
    // Server packets held back so far.
    std::size_t delayed() const;
    void hold(bool on);
    // Server packets kept back by hold() now that are larger than `size` bytes.
    std::size_t held_larger_than(std::size_t size) const;

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace varnel::testing
