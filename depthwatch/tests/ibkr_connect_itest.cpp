// The direct feed's connect with client-id retry, the release of the shared connection and the watch
// on its loss, against the fake TWS/Gateway.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "depthwatch/src/ibkr.hpp"
#include "depthwatch/src/ibkr_client.hpp"
#include "depthwatch/src/log.hpp"
#include "runtime/src/runtime.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_tws/fake_tws.hpp"

using namespace varnel::depthwatch;
using namespace std::chrono_literals;
using varnel::runtime::Runtime;
using varnel::runtime::Watch;
using varnel::testing::FakeHandshake;
using varnel::testing::FakeTws;
using varnel::testing::FakeTwsOptions;
namespace twsapi = varnel::twsapi;

namespace {

// Captures one log target's lines (level and text) for the life of the object.
class LogCapture {
public:
    // Appends a 64-line ring-buffer sink to the target's logger, and the destructor pops the last
    // sink. Captures must therefore end in reverse order of creation, with no other sink pushed in
    // between.
    explicit LogCapture(std::string_view target) : logger_(log_target(target)) {
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() { logger_->sinks().pop_back(); }
    // Each line is the level name, a space and the raw payload, without the logger's pattern, in
    // the order logged; only the last 64 are kept.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& m : sink_->last_raw())
            out.push_back(std::string(spdlog::level::to_string_view(m.level).data()) + " " +
                          std::string(m.payload.begin(), m.payload.end()));
        return out;
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Defaults pointed at the fake's loopback listener; the client id stays at the default base 1100.
DepthClientConfig config_for(const FakeTws& tws) {
    DepthClientConfig c = DepthClientConfig::defaults();
    c.ibkr_host = "127.0.0.1";
    c.ibkr_port = tws.port();
    return c;
}

// The outer ok is block_on's result and the inner one is the connect's. A failure records a test
// failure and returns a null client.
IbkrClient connect(Runtime& rt, const DepthClientConfig& c) {
    auto r = rt.block_on(connect_ibkr(c));
    EXPECT_TRUE(r.ok() && r->ok());
    return r.ok() && r->ok() ? r->value() : nullptr;
}

// The watch must start on a runtime thread.
boost::asio::awaitable<void> watch_loss(IbkrClient client, TroubleTx trouble, std::shared_ptr<TunnelEndings> tunnel) {
    // Called inside a coroutine run by block_on, so the watch starts on a runtime thread. The
    // coroutine returns at once and the watch keeps running after it.
    report_ibkr_connection_loss(client, std::move(trouble), std::move(tunnel));
    co_return;
}

}  // namespace

// An id that is in use, or a connection the peer closes during set-up, makes connect_ibkr try the
// next id, up to ten ids in all (1100 to 1109). A garbage version reply fails after a single
// attempt. Each case uses a fresh fake and a fresh capture.
TEST(IbkrConnect, RetriesRefusedIdsAndLogsEachAttempt) {
    struct Case {
        const char* name;
        std::set<int> in_use;
        FakeHandshake mode;
        bool connects;
        std::int32_t final_id;
        std::vector<std::string> log;  // with "{a}" for the address
    };
    const std::vector<Case> cases = {
        {"first id free", {}, FakeHandshake::Normal, true, 1100,
         {"info Connecting to IBKR at {a} (client_id=1100)", "info Connected to IBKR at {a}"}},
        {"first id in use", {1100}, FakeHandshake::Normal, true, 1101,
         {"info Connecting to IBKR at {a} (client_id=1100)", "warning Client ID 1100 in use, trying 1101",
          "info Connecting to IBKR at {a} (client_id=1101, retry 2/10)",
          "warning Connected with alternate client_id=1101 (original 1100 was in use)"}},
        {"closed during set-up", {}, FakeHandshake::CloseAfterVersion, false, 1109, {}},
        {"every id in use", {1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108, 1109}, FakeHandshake::Normal,
         false, 1109, {}},
        {"version refused: not retried", {}, FakeHandshake::GarbageVersion, false, 1100,
         {"info Connecting to IBKR at {a} (client_id=1100)"}},
    };
    Runtime rt;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeTwsOptions o;
        o.client_ids_in_use = k.in_use;
        o.handshake = k.mode;
        FakeTws tws(o);
        LogCapture log("depthwatch::ibkr");
        // Generous: no case here waits for the limit, and a loaded machine must not turn a slow set-up into a time-out.
        auto r = rt.block_on(connect_ibkr(config_for(tws), 2000ms));
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->ok(), k.connects);
        if (k.connects) {
            EXPECT_EQ(r->value()->client_id(), k.final_id);
        } else if (k.mode == FakeHandshake::CloseAfterVersion || !k.in_use.empty()) {
            // Ten attempts, ids in order, nine retry lines, the tenth failure unchanged.
            EXPECT_EQ(tws.connections(), 10);
            // Ten attempts give ten connect lines, and nine "trying" warnings sit between them: 10
            // + 9 = 19 lines. The last is the tenth attempt's connect line.
            const auto lines = log.lines();
            ASSERT_EQ(lines.size(), 19u);
            EXPECT_EQ(lines[18], "info Connecting to IBKR at " + tws.address() + " (client_id=1109, retry 10/10)");
            EXPECT_EQ(lines[17], "warning Client ID 1108 in use, trying 1109");
            // The final error keeps the last attempt's own text: an early end when the peer
            // closed, or the code 326 when every id was in use.
            const std::string marker = k.in_use.empty() ? "early eof" : "326";
            EXPECT_NE(r->error().text().find(marker), std::string::npos) << r->error().text();
            continue;
        } else {
            // A refused version is never retried, so only one connection reached the fake.
            EXPECT_EQ(tws.connections(), 1);
        }
        // {a} is replaced by the fake's actual address. The lists are compared whole, so no extra
        // line may appear.
        std::vector<std::string> want;
        for (std::string line : k.log) {
            if (auto at = line.find("{a}"); at != std::string::npos) line.replace(at, 3, tws.address());
            want.push_back(line);
        }
        EXPECT_EQ(log.lines(), want);
    }
}

// Each retry's id is the base plus the attempt, exactly while that fits in 32 bits, wrapping past them.
TEST(IbkrConnect, RetryIdsAreTheBasePlusTheAttempt) {
    struct Case {
        std::int32_t base;
        std::set<int> in_use;
        std::int32_t connected_id;
        std::string retry_line;  // the last one
    };
    // Base -1 with -1 and 0 taken connects as 1 after two retries. INT32_MAX taken wraps to
    // INT32_MIN on the first retry instead of overflowing.
    const Case cases[] = {
        {-1, {-1, 0}, 1, "warning Client ID 0 in use, trying 1"},
        {INT32_MAX, {INT32_MAX}, INT32_MIN, "warning Client ID 2147483647 in use, trying -2147483648"},
    };
    Runtime rt;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.base);
        FakeTwsOptions o;
        o.client_ids_in_use = k.in_use;
        FakeTws tws(o);
        auto c = config_for(tws);
        c.ibkr_client_id = k.base;
        LogCapture log("depthwatch::ibkr");
        auto client = connect(rt, c);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->client_id(), k.connected_id);
        const auto lines = log.lines();
        ASSERT_GE(lines.size(), 3u);
        // Third from last is the final retry warning, followed by that retry's connect line and
        // the alternate-id warning.
        EXPECT_EQ(lines[lines.size() - 3], k.retry_line);
    }
}

// A peer that answers the version and then falls silent hits the 50 ms limit with kind TimedOut
// after one connection, so a timeout is not retried.
TEST(IbkrConnect, SilentPeerTimesOutOnceAndRefusalIsNotRetried) {
    Runtime rt;
    {
        FakeTwsOptions o;
        o.handshake = FakeHandshake::SilentAfterVersion;
        FakeTws tws(o);
        auto r = rt.block_on(connect_ibkr(config_for(tws), 50ms));
        ASSERT_TRUE(r.ok());
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error().kind(), twsapi::ErrorKind::TimedOut);
        EXPECT_EQ(tws.connections(), 1);
    }
    // c keeps the port of a fake that has already been destroyed, so nothing listens there.
    DepthClientConfig c;
    {
        FakeTws gone;
        c = config_for(gone);
    }
    LogCapture log("depthwatch::ibkr");
    auto r = rt.block_on(connect_ibkr(c, 1s));
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->ok());
    EXPECT_NE(r->error().text().find("Connection refused"), std::string::npos);
    // One connect line and no retry: a refused TCP connect fails at once.
    EXPECT_EQ(log.lines().size(), 1u);
}

// ibkr_connect_retryable goes by the error's kind and code. A service error with code 326 and an
// early end are retried. A connect error whose text merely contains 326, and a service error with
// another code, are not.
TEST(IbkrConnect, RetryLooksAtTheCodeNotAPortInTheText) {
    // A rejection whose text holds "326" only by chance (here: as a port) is not a refused id.
    EXPECT_FALSE(ibkr_connect_retryable(twsapi::TwsError(twsapi::ErrorKind::Connect, "refused at port 3260")));
    EXPECT_FALSE(ibkr_connect_retryable(twsapi::TwsError::from_tws(502, "Already in use elsewhere")));
    EXPECT_TRUE(ibkr_connect_retryable(twsapi::TwsError::from_tws(326, "client id is already in use")));
    EXPECT_TRUE(ibkr_connect_retryable(twsapi::TwsError(twsapi::ErrorKind::EarlyEnd, "early eof")));
}

TEST(IbkrHost, DefaultsOnlyWhenAbsent) {
    DepthClientConfig c = DepthClientConfig::defaults();
    EXPECT_EQ(ibkr_host(c), "127.0.0.1");
    c.ibkr_host = "10.1.2.3";
    EXPECT_EQ(ibkr_host(c), "10.1.2.3");
    c.ibkr_host = "";
    EXPECT_EQ(ibkr_host(c), "");
    // The address then reads ":" and the port; with neither host nor port set it is the default one.
    Runtime rt;
    LogCapture log("depthwatch::ibkr");
    // An empty host with port 1: the connect fails within 50 ms and its result is ignored, since
    // only the logged address is checked.
    c.ibkr_port = 1;
    (void)rt.block_on(connect_ibkr(c, 50ms));
    // With both unset, the log shows the default host and port together.
    c.ibkr_host.reset();
    c.ibkr_port.reset();
    (void)rt.block_on(connect_ibkr(c, 50ms));
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "info Connecting to IBKR at :1 (client_id=1100)");
    EXPECT_EQ(lines[1], "info Connecting to IBKR at 127.0.0.1:4001 (client_id=1100)");
}

// watch_ibkr_release waits for true on the watch, or for the sender to go. It then stores false
// into connected and logs one release line. The connection itself ends only when the last shared
// client reference is dropped.
TEST(IbkrRelease, ConnectionEndsOnlyAfterTheLastHolderDrops) {
    struct Case {
        const char* name;
        int how;  // 0: send true, 1: drop the sender, 2: true before the watcher starts, 3: false then true
    };
    const Case cases[] = {{"true", 0}, {"sender dropped", 1}, {"true before the first wait", 2}, {"false first", 3}};
    Runtime rt;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeTws tws;
        auto client = connect(rt, config_for(tws));
        ASSERT_TRUE(client);
        auto connected = std::make_shared<std::atomic<bool>>(true);
        auto [tx, rx] = Watch<bool>::create(false);
        // Kept in an optional so the sender-dropped case can destroy it.
        std::optional<decltype(tx)> sender(std::move(tx));
        LogCapture log("depthwatch::ibkr_client");
        auto task_holder = client;  // a stream task's own reference
        // True is set before the watcher starts, so its first wait must already see it.
        if (k.how == 2) sender->send(true);
        auto h = rt.spawn(watch_ibkr_release("AAPL", std::move(rx), connected, client));
        // From here the watcher and task_holder are the only holders of the client.
        client.reset();
        // False does not release: after 20 ms the watcher is still waiting, connected is still
        // true and nothing is logged.
        if (k.how == 3) {
            sender->send(false);
            EXPECT_FALSE(h.join_blocking_for(20ms).has_value());
            EXPECT_TRUE(connected->load());
            EXPECT_TRUE(log.lines().empty());
        }
        if (k.how == 1) sender.reset();
        else if (k.how != 2) sender->send(true);
        ASSERT_TRUE(h.join_blocking_for(5s).has_value());
        EXPECT_FALSE(connected->load());
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"info IBKR direct connection released for AAPL"}));
        // Released but not ended, because task_holder still shares the client. Dropping it next
        // ends the fake's connection.
        EXPECT_FALSE(tws.ended(1));  // the stream task still holds the connection
        task_holder.reset();
        EXPECT_TRUE(tws.wait_ended(1));
    }
}

// Shutting the runtime down destroys the watcher while it waits. Its client reference goes and the
// fake sees the end, but connected stays true and no release line is logged.
TEST(IbkrRelease, DroppedWatcherOnlyLetsGo) {
    FakeTws tws;
    auto connected = std::make_shared<std::atomic<bool>>(true);
    LogCapture log("depthwatch::ibkr_client");
    auto [tx, rx] = Watch<bool>::create(false);
    {
        Runtime rt;
        auto client = connect(rt, config_for(tws));
        ASSERT_TRUE(client);
        auto h = rt.spawn(watch_ibkr_release("AAPL", std::move(rx), connected, std::move(client)));
        rt.shutdown();  // destroys the waiting watcher
    }
    EXPECT_TRUE(tws.wait_ended(1));
    EXPECT_TRUE(connected->load());
    EXPECT_TRUE(log.lines().empty());
}

// A connection that ends is reported however early it ended, before the watch began included, with
// the same texts; a release raises nothing.
TEST(IbkrConnectionLoss, AnEndIsReportedHoweverEarlyAndAReleaseIsNot) {
    enum class End { BeforeTheWatch, UnderTheWatch, Released };
    struct Case {
        const char* name;
        End end;
        std::optional<std::string> tunnel_why;  // what the tunnel kept for the feed's socket
        std::optional<std::string> trouble;
    };
    const std::string closed = "Connection to TWS/Gateway lost: TWS/Gateway closed the connection";
    const std::string tunnel_lost = "Tunnel connection lost: the service went silent";
    const std::vector<Case> cases = {
        {"ended before the watch", End::BeforeTheWatch, std::nullopt, closed},
        {"ended by the tunnel before the watch", End::BeforeTheWatch, tunnel_lost, tunnel_lost},
        {"ended under the watch", End::UnderTheWatch, std::nullopt, closed},
        {"released", End::Released, std::nullopt, std::nullopt},
    };
    Runtime rt;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeTws tws;
        auto client = connect(rt, config_for(tws));
        ASSERT_TRUE(client);
        // TunnelEndings records, by the socket's local endpoint, why the tunnel ended it. When a
        // reason is recorded, it replaces the closed-by-gateway text in the report.
        auto endings = std::make_shared<TunnelEndings>();
        if (k.tunnel_why) endings->record(client->local_endpoint(), *k.tunnel_why);
        // The connection is closed, and seen closed, before the watch starts, so the watch must
        // still report an end that already happened.
        if (k.end == End::BeforeTheWatch) {
            tws.close(1);
            ASSERT_TRUE(varnel::testing::eventually([&] { return !client->is_connected(); }));
        }
        // The trouble watch starts empty, and a loss report sets it to the loss text.
        auto [tx, rx] = Watch<FeedTrouble>::create(std::nullopt);
        ASSERT_TRUE(rt.block_on(watch_loss(client, std::move(tx), endings)).ok());
        if (k.end == End::UnderTheWatch) tws.close(1);
        // Dropping the last reference releases the connection, and the watch must end without
        // raising trouble.
        if (k.end == End::Released) client.reset();
        // A change when trouble is raised; else the watch ends with the connection, its signal closed.
        EXPECT_EQ(rx.changed_blocking_for(varnel::testing::kWaitLimit), std::optional<bool>(k.trouble.has_value()));
        // The watch holds the reported text, or stays empty after a release.
        EXPECT_EQ(rx.get(), k.trouble);
    }
}
