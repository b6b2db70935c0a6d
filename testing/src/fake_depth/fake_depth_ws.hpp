#pragma once
// The fake depth service's WebSocket endpoint on 127.0.0.1 (a port of the system's choosing), plain
// or TLS with the test CA. Each connection follows the next script of its recorder (see
// depth_script.hpp) and records its target, the client's texts, pings and closes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "testing/src/fake_depth/depth_script.hpp"

namespace varnel::testing {

class FakeDepthWs {
public:
    explicit FakeDepthWs(bool tls);
    ~FakeDepthWs();
    FakeDepthWs(const FakeDepthWs&) = delete;
    FakeDepthWs& operator=(const FakeDepthWs&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:<port><path>" or "wss://..."
    std::string url(std::string_view path = "/api/ws/l2") const;
    DepthRecorder& recorder();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::testing
