#pragma once
// DxTradeStream: the push stream's WebSocket connection (RFC 6455, over TLS for wss://, plain TCP
// for ws:// to loopback only). Reads block on the caller's thread with a settable time-out; a read
// that times out stays pending and is resumed by the next read, so a frame is never cut in half.
// Pings are answered automatically while reading.
//
// Owned by one thread at a time (the connect, then the reader's socket thread); it may be moved
// between threads but never used by two at once, its read waker aside. All Beast, TLS and coroutine
// code lives in the .cpp.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/dxtrade/timings.hpp"
#include "core/src/error.hpp"

namespace varnel::core::dxtrade {

// The upgrade request of one push-stream opening. Headers go out exactly as Host, Cookie (even
// when empty), Origin, Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key; nothing else.
struct UpgradeRequest {
    std::string url;     // ws://host[:port]/path?query or wss://...
    std::string host;    // the Host value
    std::string cookie;  // the Cookie value
    std::string origin;  // the Origin value
};

struct StreamSetup {
    DxTradeTimings timings;
    // PEM certificates trusted in place of the system's store; only tests fill this.
    std::string trusted_ca_pem;
};

enum class ReadStatus {
    Text,      // a text message; `text` holds it until the next call
    Binary,    // a binary message (dropped)
    TimedOut,  // nothing complete within the read time-out; the read stays pending
    Closed,    // the platform sent Close (answered already); every later read fails
    Failed,    // any other error; `error` says which; every later read fails
};

struct ReadOutcome {
    ReadStatus status = ReadStatus::Failed;
    std::string_view text;
    std::string error;
};

class DxTradeStream {
public:
    // Connects and performs the WebSocket handshake, following up to three redirects that stay on
    // the same origin. Fails with CoreError::WebSocket.
    static CoreResult<DxTradeStream> open(const UpgradeRequest& request, const StreamSetup& setup);

    DxTradeStream(DxTradeStream&&) noexcept;
    DxTradeStream& operator=(DxTradeStream&&) noexcept;
    ~DxTradeStream();

    void set_read_timeout(std::chrono::milliseconds timeout) noexcept;
    std::chrono::milliseconds read_timeout() const noexcept;

    // Waits up to the read time-out for the next message.
    ReadOutcome read();

    // A call that makes a waiting read return TimedOut at once (or the next read, when none is
    // waiting); the read stays pending as after any time-out. The only part of the stream another
    // thread may use, at any time, even after the stream is gone.
    std::function<void()> read_waker() const;

    // Sends one text message; waits up to the write time-out.
    CoreResult<void> send_text(std::string_view text);

    // Starts the closing handshake with a Close frame without a status code, waits a bounded time
    // for the answer and releases the socket. Errors are ignored; calling it again does nothing.
    void close() noexcept;

    // False once the stream has been closed or has failed.
    bool is_open() const noexcept;

    struct Impl;

private:
    explicit DxTradeStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::core::dxtrade
