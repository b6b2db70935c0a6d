/*
 * Builds the steps a fake depth connection runs and keeps the recording that all of a transport's
 * connections share. Each DepthStep factory sets the kind and only the fields that kind reads, so
 * `count` and `wait` change meaning from kind to kind. DepthRecorder hands out scripts (queued
 * ones first, then the default) and records connections, texts, pings, closes and attempts under
 * one mutex. Every record also bumps a change counter, which wait_until sleeps on, so a waiting
 * test re-checks its predicate after each change.
 */
#include "testing/src/fake_depth/depth_script.hpp"

namespace varnel::testing {

DepthStep DepthStep::binary(std::string bytes) {
    DepthStep s;
    s.kind = Kind::Binary;
    s.data = std::move(bytes);
    return s;
}
DepthStep DepthStep::text(std::string text) {
    DepthStep s;
    s.kind = Kind::Text;
    s.data = std::move(text);
    return s;
}
DepthStep DepthStep::ping(std::string payload) {
    DepthStep s;
    s.kind = Kind::PingFrame;
    s.data = std::move(payload);
    return s;
}
DepthStep DepthStep::close() {
    DepthStep s;
    s.kind = Kind::Close;
    return s;
}
DepthStep DepthStep::drop() {
    DepthStep s;
    s.kind = Kind::Drop;
    return s;
}
DepthStep DepthStep::pause(std::chrono::milliseconds d) {
    DepthStep s;
    s.kind = Kind::Wait;
    s.wait = d;
    return s;
}
// `wait` is reused here as the upper bound on the wait for texts, not as a pause.
DepthStep DepthStep::await_texts(std::size_t n, std::chrono::milliseconds limit) {
    DepthStep s;
    s.kind = Kind::AwaitTexts;
    s.count = n;
    s.wait = limit;
    return s;
}
// `count` is the number of fragments and `wait` is the gap between them.
DepthStep DepthStep::trickle(std::string bytes, std::size_t pieces, std::chrono::milliseconds gap) {
    DepthStep s;
    s.kind = Kind::Trickle;
    s.data = std::move(bytes);
    s.count = pieces;
    s.wait = gap;
    return s;
}
DepthStep DepthStep::blast(std::vector<std::string> messages, std::size_t rounds) {
    DepthStep s;
    s.kind = Kind::Blast;
    s.messages = std::move(messages);
    s.count = rounds;
    return s;
}
// `count` is the message length in bytes, not a repeat count.
DepthStep DepthStep::oversize(std::size_t bytes) {
    DepthStep s;
    s.kind = Kind::Oversize;
    s.count = bytes;
    return s;
}
DepthStep DepthStep::paced(std::vector<std::string> messages, std::chrono::nanoseconds period,
                           std::function<void(std::size_t, std::int64_t)> on_sent) {
    DepthStep s;
    s.kind = Kind::Paced;
    s.messages = std::move(messages);
    s.period = period;
    s.on_sent = std::move(on_sent);
    return s;
}

void DepthRecorder::queue_script(DepthScript s) {
    std::lock_guard lk(mu_);
    queued_.push_back(std::move(s));
}
void DepthRecorder::set_default_script(DepthScript s) {
    std::lock_guard lk(mu_);
    default_ = std::move(s);
}
// A queued script is used by exactly one connection, in FIFO order; once the queue is empty every
// connection gets a copy of the default.
DepthScript DepthRecorder::next_script() {
    std::lock_guard lk(mu_);
    if (queued_.empty()) return default_;
    DepthScript s = std::move(queued_.front());
    queued_.pop_front();
    return s;
}

// The index is the record's position in conns_, and it stays valid because records are only ever
// appended; it starts with no texts and zero counters.
std::size_t DepthRecorder::open_connection(std::string target) {
    std::lock_guard lk(mu_);
    conns_.push_back({std::move(target), {}, 0, 0});
    ++changes_;
    cv_.notify_all();
    return conns_.size() - 1;
}
// at() throws std::out_of_range for an index that open_connection never returned.
void DepthRecorder::add_text(std::size_t conn, std::string text) {
    std::lock_guard lk(mu_);
    conns_.at(conn).texts.push_back(std::move(text));
    ++changes_;
    cv_.notify_all();
}
void DepthRecorder::add_close(std::size_t conn) {
    std::lock_guard lk(mu_);
    ++conns_.at(conn).closes;
    ++changes_;
    cv_.notify_all();
}
void DepthRecorder::add_ping(std::size_t conn) {
    std::lock_guard lk(mu_);
    ++conns_.at(conn).pings;
    ++changes_;
    cv_.notify_all();
}
void DepthRecorder::add_attempt() {
    std::lock_guard lk(mu_);
    ++attempts_;
    ++changes_;
    cv_.notify_all();
}

// Returns a copy, so the caller can read it after the lock is released.
std::vector<DepthConnectionRecord> DepthRecorder::connections() const {
    std::lock_guard lk(mu_);
    return conns_;
}
std::size_t DepthRecorder::connection_count() const {
    std::lock_guard lk(mu_);
    return conns_.size();
}
std::size_t DepthRecorder::attempts() const {
    std::lock_guard lk(mu_);
    return attempts_;
}
std::vector<std::string> DepthRecorder::all_texts() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& c : conns_) out.insert(out.end(), c.texts.begin(), c.texts.end());
    return out;
}
// An index that is not yet open reads as 0 texts, so waiting on a connection that has not arrived
// simply keeps waiting.
std::size_t DepthRecorder::texts_on(std::size_t conn) const {
    std::lock_guard lk(mu_);
    return conn < conns_.size() ? conns_[conn].texts.size() : 0;
}

// The predicate runs without mu_ held, because it usually calls locking accessors such as texts_on
// and the mutex is not recursive. The change count is taken before the predicate runs, so a change
// that lands between the check and the sleep leaves changes_ != seen and the wait returns at once.
// On timeout the predicate is checked one last time.
bool DepthRecorder::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lk(mu_);
            seen = changes_;
        }
        if (pred()) return true;
        std::unique_lock lk(mu_);
        if (!cv_.wait_until(lk, end, [&] { return changes_ != seen; })) {
            lk.unlock();
            return pred();
        }
    }
}

bool DepthRecorder::wait_texts(std::size_t conn, std::size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return texts_on(conn) >= n; }, timeout);
}

// The depth service serves the shared loopback certificate from the test CA.
const TlsIdentity& depth_service_identity() { return loopback_identity(); }

const TlsIdentity& wrong_name_identity() {
    static const TlsIdentity id = test_ca().issue({"wrong.example"}, {});
    return id;
}

}  // namespace varnel::testing
