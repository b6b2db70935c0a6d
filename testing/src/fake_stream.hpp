#pragma once
// A broker stream for tests of the session and the pump: the starter it hands out gives the pump a
// channel whose sending end the test keeps, so the test pushes events, closes the stream (as a
// platform that hangs up) or makes the start fail (the pump then sees a closed stream at once).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/src/broker_stream.hpp"
#include "testing/src/eventually.hpp"

namespace varnel::testing {

class FakeStream {
public:
    FakeStream();

    // The one-shot starter for a connect; each call of starter() prepares a fresh channel.
    core::BrokerStreamStarter starter();
    // The next start gives a stream that is closed from the outset.
    void fail_start();

    // Waits until the pump has called the starter.
    bool wait_started(std::chrono::milliseconds timeout = kWaitLimit);
    // False once the pump has dropped its end (or before the start).
    bool push(core::BrokerEvent event);
    // Drops the sending end: the pump sees the stream end.
    void close();
    // True once the pump has dropped the receiving end.
    bool receiver_gone();

private:
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<core::BrokerEventSender> tx;
        bool started = false;
        bool fail = false;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace varnel::testing
