/*
 * A Shared block, held by both FakeStream and the starter closure, links the test side to the pump
 * and outlives either of them. starter() installs a fresh sender and clears started. Running the
 * returned starter sets started, wakes wait_started, and drops the sender if fail_start was
 * called.
 */
#include "testing/src/fake_stream.hpp"

namespace varnel::testing {

FakeStream::FakeStream() : shared_(std::make_shared<Shared>()) {}

core::BrokerStreamStarter FakeStream::starter() {
    auto [tx, rx] = core::make_broker_event_channel();
    {
        std::lock_guard lk(shared_->mu);
        shared_->tx.emplace(std::move(tx));
        shared_->started = false;
    }
    return core::BrokerStreamStarter([shared = shared_, rx = std::move(rx)]() mutable {
        std::lock_guard lk(shared->mu);
        shared->started = true;
        // With the sender dropped here, the pump's receiver finds a closed channel on its first
        // read.
        if (shared->fail) shared->tx.reset();
        shared->cv.notify_all();
        return core::BrokerStream{std::move(rx), core::FeedThread()};
    });
}

void FakeStream::fail_start() {
    std::lock_guard lk(shared_->mu);
    shared_->fail = true;
}

bool FakeStream::wait_started(std::chrono::milliseconds timeout) {
    std::unique_lock lk(shared_->mu);
    return shared_->cv.wait_for(lk, timeout, [&] { return shared_->started; });
}

bool FakeStream::push(core::BrokerEvent event) {
    std::lock_guard lk(shared_->mu);
    if (!shared_->tx) return false;
    // send_blocking runs with mu held, so close, receiver_gone and other pushes wait until it
    // returns.
    return shared_->tx->send_blocking(std::move(event)).ok();
}

void FakeStream::close() {
    std::lock_guard lk(shared_->mu);
    shared_->tx.reset();
}

bool FakeStream::receiver_gone() {
    std::lock_guard lk(shared_->mu);
    return !shared_->tx || shared_->tx->is_closed();
}

}  // namespace varnel::testing
