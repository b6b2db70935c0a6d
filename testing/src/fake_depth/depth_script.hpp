#pragma once
// The fake depth service's transport-neutral parts: what one connection does (its script), what the
// fake saw (the recording), and the TLS identities it serves with. Each transport (WebSocket, QUIC)
// follows the same scripts and fills the same recording.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testing/src/eventually.hpp"
#include "testing/src/test_ca.hpp"

namespace varnel::testing {

struct DepthStep {
    enum class Kind {
        Binary,      // one binary message (an envelope, garbage, anything)
        Text,        // one text message ("Ping", "Status", unknown, not JSON)
        PingFrame,   // a transport-level ping with this payload
        Close,       // a Close frame, then the connection ends once answered (or after a bound)
        Drop,        // the connection ends without a Close
        Wait,        // nothing for `wait`
        AwaitTexts,  // until the client has sent `count` texts on this connection (bounded by `wait`)
        Trickle,     // one binary message in `count` fragments, `wait` apart
        Blast,       // `messages` in turn, `count` rounds, as fast as the connection takes them
        Oversize,    // one binary message of `count` bytes
        Paced,       // `messages` in turn, one every `period` on a fixed schedule from the first;
                     // `on_sent` gets each one's index and the monotonic time (ns) just before its write
    };
    Kind kind = Kind::Binary;
    std::string data;
    std::vector<std::string> messages;
    std::size_t count = 0;
    std::chrono::milliseconds wait{0};
    std::chrono::nanoseconds period{0};
    std::function<void(std::size_t, std::int64_t)> on_sent;

    static DepthStep binary(std::string bytes);
    static DepthStep text(std::string text);
    static DepthStep ping(std::string payload);
    static DepthStep close();
    static DepthStep drop();
    static DepthStep pause(std::chrono::milliseconds d);
    static DepthStep await_texts(std::size_t n, std::chrono::milliseconds limit = kWaitLimit);
    static DepthStep trickle(std::string bytes, std::size_t pieces, std::chrono::milliseconds gap);
    static DepthStep blast(std::vector<std::string> messages, std::size_t rounds);
    static DepthStep oversize(std::size_t bytes);
    static DepthStep paced(std::vector<std::string> messages, std::chrono::nanoseconds period,
                           std::function<void(std::size_t, std::int64_t)> on_sent);
};

struct DepthScript {
    enum class Mode {
        Serve,             // accept, run the steps, then stay open (answering pings) until the client leaves
        Refuse,            // answer the upgrade (or the connection set-up) with a refusal
        HangHandshake,     // take the connection and never answer its handshake
        WrongCertificate,  // TLS with a certificate for another name (WebSocket over TLS only)
    };
    Mode mode = Mode::Serve;
    // False: nothing the client sends is ever read, so its pings go unanswered and, after the steps,
    // the connection stays open and silent (a half-open peer). Its texts are then not recorded.
    bool read_client = true;
    std::vector<DepthStep> steps;
};

// What one connection brought.
struct DepthConnectionRecord {
    std::string target;               // request target (path and query) on the WebSocket
    std::vector<std::string> texts;   // control texts from the client, in order
    std::size_t closes = 0;           // Close frames from the client
    std::size_t pings = 0;            // pings from the client
};

// Thread-safe recording shared by a transport's connections, and the scripts they take in turn.
class DepthRecorder {
public:
    void queue_script(DepthScript s);
    void set_default_script(DepthScript s);
    // The next connection's script: queued ones first, then the default.
    DepthScript next_script();

    // Returns the new connection's index.
    std::size_t open_connection(std::string target);
    void add_text(std::size_t conn, std::string text);
    void add_close(std::size_t conn);
    void add_ping(std::size_t conn);
    void add_attempt();  // any TCP (or QUIC) connection, accepted or not

    std::vector<DepthConnectionRecord> connections() const;
    std::size_t connection_count() const;
    std::size_t attempts() const;
    std::vector<std::string> all_texts() const;
    std::size_t texts_on(std::size_t conn) const;

    // Waits until `pred` holds (checked after every change) or the time runs out.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
    bool wait_texts(std::size_t conn, std::size_t n, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<DepthScript> queued_;
    DepthScript default_;
    std::vector<DepthConnectionRecord> conns_;
    std::size_t attempts_ = 0;
    std::uint64_t changes_ = 0;
};

// The fake's certificates, from the test CA: the loopback one, and one for a name nobody dials.
const TlsIdentity& depth_service_identity();
const TlsIdentity& wrong_name_identity();

}  // namespace varnel::testing
