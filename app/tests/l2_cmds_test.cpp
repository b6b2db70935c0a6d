// The market-data commands and the feed start on the real runtime, through the dispatcher, with
// depth-service feeds whose channels the test holds, a fake broker, a fake key store and a real
// configuration file in a private home.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "app/src/config_cmds.hpp"
#include "app/src/l2_cmds.hpp"
#include "app/tests/settings_fixture.hpp"
#include "depthwatch/tests/support/log_capture.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_broker.hpp"
#include "testing/src/fake_secret_store.hpp"

namespace varnel::app {
namespace {

using namespace std::chrono_literals;
using settings_test::Harness;
using testing::FakeBroker;
using Op = testing::FakeBroker::Op;
using L = spdlog::level::level_enum;
namespace asio = boost::asio;
using asio::ip::tcp;

// The largest depth a command can carry: a Level-2 start keeps it as the row count, the tunnel's
// IBKR settings cap it at the int32 maximum, and set_l2_depth refuses it.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// TearDown looks for "SENTINEL" in every captured log line, so any log line that echoes this key
// fails whichever test stored it.
const std::string kSentinel = "SENTINEL-key-7f3a";

using testing::eventually;

// Depth-service feeds and a tunnel whose far ends the test holds.
struct FakeFeeds {
    // One record per service feed started through spawn_ws_feed or spawn_quic_feed, holding the
    // arguments exactly as the application passed them.
    struct Spawn {
        std::string kind;  // "ws" or "quic"
        std::string url;
        std::string symbol;
        std::optional<std::string> key;
        // Whether the start asked for limit-up/limit-down data (from luldEnabled) and whether it
        // was a Level-1 start.
        bool luld = false;
        bool l1 = false;
    };

    // Guards every vector below and tunnel_answer; the hooks run on the application's threads
    // while the test thread reads the records.
    std::mutex mu;
    std::vector<Spawn> spawns;
    // Index-aligned with spawns: the test pushes depth, trades and trouble through these and reads
    // the depth commands the application sends to that feed.
    std::vector<depthwatch::FeedSenders> producers;  // per spawn
    // Filled by feed spawns and tunnel starts in call order, so it lines up with spawns only when
    // no tunnel was started.
    std::vector<ShutdownRx> stops;                   // each feed's or tunnel's stop signal
    std::vector<std::string> tunnels;                // "url|key|service"
    // Every tunnel start returns this. The default error makes a tunnel start fail with "Failed to
    // start tunnel: no tunnel here" unless the test sets an endpoint.
    Result<tcp::endpoint, std::string> tunnel_answer{Err{std::string("no tunnel here")}};
    // Recorded before the connect is tried, so a test can still check the host, port and row count
    // after the connect has failed.
    std::vector<depthwatch::DepthClientConfig> ibkr_configs;

    // Builds the hooks that SetUp installs. Each hook records into this object, so the object has
    // to outlive them until TearDown puts the previous sources back.
    FeedSources sources() {
        FeedSources s;
        // kind is captured by value, so the ws and quic hooks share one body and differ only in
        // the kind they record.
        auto spawner = [this](std::string kind) {
            return [this, kind](std::string url, std::string symbol, std::optional<std::string> key, bool luld, bool l1,
                                ShutdownRx stop) {
                // The application gets the handle end as the feed it reads from. The sending end
                // stays here, so the test acts as the service.
                depthwatch::FeedChannels ch = depthwatch::make_feed_channels();
                std::lock_guard lk(mu);
                spawns.push_back({kind, std::move(url), std::move(symbol), std::move(key), luld, l1});
                producers.push_back(std::move(ch.task));
                stops.push_back(std::move(stop));
                return std::move(ch.handle);
            };
        };
        s.spawn_ws_feed = spawner("ws");
        s.spawn_quic_feed = spawner("quic");
        // Opens nothing: it records "url|key|service" and the stop signal, then returns
        // tunnel_answer as it stands under the lock.
        s.start_tunnel = [this](std::string url, std::string key, std::string service, ShutdownRx stop,
                                std::shared_ptr<depthwatch::TunnelEndings>)
            -> asio::awaitable<Result<tcp::endpoint, std::string>> {
            std::lock_guard lk(mu);
            tunnels.push_back(url + "|" + key + "|" + service);
            stops.push_back(std::move(stop));
            co_return tunnel_answer;
        };
        // The real TWS/Gateway feed, its settings recorded, with a short time limit per connect.
        s.start_ibkr_feed = [this](std::string symbol, depthwatch::DepthClientConfig config, ShutdownRx stop, bool l1,
                                   std::shared_ptr<depthwatch::TunnelEndings> tunnel)
            -> asio::awaitable<Result<depthwatch::IbkrFeedHandle, std::string>> {
            {
                std::lock_guard lk(mu);
                ibkr_configs.push_back(config);
            }
            // The real IBKR start, given a 20 ms retry wait and a 300 ms connect limit so that a
            // refused or unreachable port fails quickly.
            auto feed = co_await depthwatch::start_ibkr_feed(std::move(symbol), config, std::move(stop), l1,
                                                             {.retry_wait = 20ms, .connect_timeout = 300ms},
                                                             std::move(tunnel));
            // The error is reduced to its text, which the commands put into answers such as "IBKR
            // connect via tunnel failed: ...".
            if (!feed) co_return Err{feed.error().text()};
            co_return std::move(feed).value();
        };
        return s;
    }
    // open() calls this before each new application, so spawn and stop indices restart at 0.
    // tunnel_answer is kept across the call.
    void clear() {
        std::lock_guard lk(mu);
        spawns.clear();
        producers.clear();
        stops.clear();
        tunnels.clear();
        ibkr_configs.clear();
    }
    std::size_t spawn_count() {
        std::lock_guard lk(mu);
        return spawns.size();
    }
    Spawn spawn(std::size_t i) {
        std::lock_guard lk(mu);
        return spawns.at(i);
    }
    // The reference points into the vector, and a later spawn may move it. After a new start the
    // tests fetch it again by index.
    depthwatch::FeedSenders& producer(std::size_t i) {
        std::lock_guard lk(mu);
        return producers.at(i);
    }
    // Returns a copy of the stop receiver, so a test can check whether it was signalled or closed.
    ShutdownRx stop(std::size_t i) {
        std::lock_guard lk(mu);
        return stops.at(i);
    }
};

// Each test runs real commands against a Harness. The fake feeds, the captured logs and the key
// store belong to the fixture and outlive every application that open() replaces.
struct L2Cmds : ::testing::Test {
    std::shared_ptr<depthwatch::test::CaptureSink> logs = depthwatch::test::capture_logs();
    std::shared_ptr<testing::FakeSecretStore> store = std::make_shared<testing::FakeSecretStore>();
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
    FakeFeeds feeds;
    std::optional<Harness> h;
    // The sources that were installed before SetUp; TearDown restores them so the fake hooks do
    // not leak into other tests.
    FeedSources prev;

    void SetUp() override {
        logs->clear();
        // set_feed_sources returns the sources it replaces, and those are kept in prev.
        prev = set_feed_sources(feeds.sources());
    }
    void TearDown() override {
        // The feed is stopped through the command before the application is destroyed. Its sources
        // are then restored and the log lines are scanned.
        if (h) {
            h->call("disconnect_l2");
            h.reset();
        }
        set_feed_sources(prev);
        // Runs for every test, which is why the key tests need no log check of their own.
        for (const auto& l : logs->lines()) EXPECT_EQ(l.text.find("SENTINEL"), std::string::npos) << l.text;
    }

    // A fresh application whose settings are `edit`ed defaults; the key store holds `key` if given.
    void open(const std::function<void(L2Config&)>& edit = {}, std::optional<std::string> key = std::nullopt) {
        // Any previous application is stopped and destroyed first, as in TearDown, so a loop of
        // open() calls leaves no feed running.
        if (h) {
            h->call("disconnect_l2");
            h.reset();
        }
        // The three service URLs point at loopback ports 1, 2 and 3, so the URL recorded by a
        // spawn or tunnel shows which setting reached it. The edit runs afterwards and can
        // override any of them.
        Varnel2Config c = Varnel2Config::defaults();
        c.l2.protocol = "ws";
        c.l2.remote = "ws://127.0.0.1:1/ws";
        c.l2.quic_url = "quic://127.0.0.1:2";
        c.l2.tunnel_quic_url = "quic://127.0.0.1:3";
        if (edit) edit(c.l2);
        feeds.clear();
        h.emplace(c);
        // A fresh key store per application, so its read counts start at zero. The key is filed
        // under service "varnel2-l2", account "api-key", and the store is installed as the backend
        // once the harness has been built.
        store = std::make_shared<testing::FakeSecretStore>();
        if (key) store->put("varnel2-l2", "api-key", *key);
        core::set_secret_backend(store);
        // Clears what the application logged while it started, so log_count only sees what the
        // test's own commands produce.
        logs->clear();
    }
    // Only sets the two state fields the commands look at; nothing talks to the fake broker until
    // a subscription is made.
    void connect_broker() {
        *h->state->broker_connected.lock_blocking() = true;
        *h->state->broker.lock_blocking() = broker;
    }

    // Arguments are sent as JSON text. Answers come back as "ok:<json>" or "err:<text>", as the
    // comparisons show.
    std::string call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        return h->call(cmd, args.dump());
    }
    // "event payload" of every emitted event with this name.
    std::vector<std::string> events(const std::string& name) const {
        // Payloads stay as JSON text in emission order, so tests compare them byte for byte.
        std::vector<std::string> out;
        for (const auto& e : h->shell->emitted())
            if (e.event == name) out.push_back(e.payload_json);
        return out;
    }
    // The names of the emitted events among `names`, in order.
    std::vector<std::string> event_names(const std::vector<std::string>& names) const {
        // Keeps only the listed names, so a test can check the relative order of two kinds of
        // event.
        std::vector<std::string> out;
        for (const auto& e : h->shell->emitted())
            if (std::find(names.begin(), names.end(), e.event) != names.end()) out.push_back(e.event);
        return out;
    }
    std::size_t log_count(L level, const std::string& part) { return logs->count(level, part); }
    std::uint64_t rows() { return *h->state->depth_rows.lock_blocking(); }
    std::optional<std::string> symbol() { return *h->state->l2_symbol.lock_blocking(); }
    bool connected() { return *h->state->l2_connected.lock_blocking(); }
    bool has_shutdown_tx() { return h->state->feed_shutdown_tx.lock_blocking()->has_value(); }
    bool has_depth_cmd_tx() { return h->state->depth_cmd_tx.lock_blocking()->has_value(); }
    // The argument lists of every recorded call of one operation, in order; subscribe_depth's two
    // lists read as the symbols added, then those removed.
    std::vector<std::vector<std::string>> broker_calls(Op op) {
        std::vector<std::vector<std::string>> out;
        for (auto& c : broker->calls(op)) out.push_back(c.args);
        return out;
    }
};

// ordered_json keeps the insertion order connected, symbol, protocol, level, which must match the
// emitted payload exactly because the strings are compared whole.
std::string status(bool connected, const std::string& symbol, const std::string& protocol, const std::string& level) {
    return nlohmann::ordered_json{{"connected", connected}, {"symbol", symbol}, {"protocol", protocol}, {"level", level}}
        .dump();
}

// ---- source choice ----

TEST_F(L2Cmds, SourceTableIsExactByteForByte) {
    // Each row gives the configured source and protocol and the feed that should start. Only the
    // exact "broker" selects the broker, and only the exact "quic" selects QUIC; "Broker", "broker
    // " and "QUIC" fall through.
    struct Row {
        std::string source, protocol, started;  // "broker", "ws", "quic"
    };
    // For example, {"ibkr", "QUIC"} starts a WS feed, and {"broker", "quic"} starts no feed at all
    // because the source wins over the protocol.
    const Row table[] = {
        {"broker", "quic", "broker"}, {"Broker", "quic", "quic"}, {"broker ", "ws", "ws"}, {"ibkr", "quic", "quic"},
        {"ibkr", "QUIC", "ws"},       {"ibkr", "", "ws"},          {"ibkr", "ws", "ws"},    {"", " quic", "ws"},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.source + "/" + r.protocol);
        // LULD is switched on so the spawn record shows that the setting reaches the feed.
        open([&](L2Config& c) {
            c.market_data_source = r.source;
            c.protocol = r.protocol;
            c.luld_enabled = true;
        });
        // Counted before each start, because open() clears the feeds and the count should only
        // cover this row's start.
        const std::size_t before = feeds.spawn_count();
        EXPECT_EQ(call("connect_l2", {{"symbol", "aapl"}, {"depth", 12}}), "ok:null");
        EXPECT_EQ(symbol(), "AAPL");
        EXPECT_TRUE(connected());
        if (r.started == "broker") {
            // The broker source spawns nothing and leaves no shutdown or depth-command sender,
            // even though no broker is connected here.
            EXPECT_EQ(feeds.spawn_count(), before);
            EXPECT_FALSE(has_shutdown_tx());
            EXPECT_FALSE(has_depth_cmd_tx());
            EXPECT_EQ(events("l2-connection-status"), std::vector<std::string>{status(true, "AAPL", "broker", "l2")});
            EXPECT_EQ(log_count(L::info, "L2: using broker depth + T&S for AAPL"), 1u);
            continue;
        }
        ASSERT_EQ(feeds.spawn_count(), before + 1);
        const auto s = feeds.spawn(before);
        EXPECT_EQ(s.kind, r.started);
        EXPECT_EQ(s.url, r.started == "quic" ? "quic://127.0.0.1:2" : "ws://127.0.0.1:1/ws");
        EXPECT_EQ(s.symbol, "AAPL");
        // No key is stored for these rows, so the feed gets none.
        EXPECT_EQ(s.key, std::nullopt);
        EXPECT_TRUE(s.luld);
        EXPECT_FALSE(s.l1);
        EXPECT_TRUE(has_shutdown_tx());
        EXPECT_TRUE(has_depth_cmd_tx());
        // A depth of 12 is at or above the minimum of 10, so it is kept as the row count.
        EXPECT_EQ(rows(), 12u);
        // The protocol is announced as configured.
        EXPECT_EQ(events("l2-connection-status"), std::vector<std::string>{status(true, "AAPL", r.protocol, "l2")});
        EXPECT_EQ(log_count(L::info, r.started == "quic" ? "L2: connecting via QUIC to quic://127.0.0.1:2 for AAPL"
                                                         : "L2: connecting via WS to ws://127.0.0.1:1/ws for AAPL"),
                  1u);
    }
}

// The key goes to the feed unchanged, while TearDown proves no log line carried it.
TEST_F(L2Cmds, ApiKeyReachesTheFeedButNoLogLine) {
    open({}, kSentinel);
    EXPECT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
    ASSERT_EQ(feeds.spawn_count(), 1u);
    EXPECT_EQ(feeds.spawn(0).key, kSentinel);
    // TearDown checks every line for the sentinel.
}

// A symbol change does not go to the credential store again: the key read by the first start is
// kept until the settings store a new one, and a key that was not there is looked for at every start.
TEST_F(L2Cmds, TheKeyIsReadOnceUntilTheSettingsStoreAnother) {
    // Counts only the reads for service "varnel2-l2", the key's service.
    auto key_reads = [&] {
        std::size_t n = 0;
        for (const auto& c : store->calls()) n += c.op == "read" && c.service == "varnel2-l2";
        return n;
    };
    // Trace: the first start finds no key (read 1, spawn key none). The key is stored, and MSFT
    // reads it because the last read found nothing (read 2). AAPL reuses the held key (no read),
    // so the total is 2.
    open();
    EXPECT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
    store->put("varnel2-l2", "api-key", "first-key");
    EXPECT_EQ(call("connect_l2", {{"symbol", "MSFT"}, {"depth", 10}}), "ok:null");
    EXPECT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
    EXPECT_EQ(key_reads(), 2u);

    const nlohmann::json args{{"remote", "ws://127.0.0.1:9/ws"}, {"apiKey", "second-key"},
                              {"protocol", "ws"},                 {"quicUrl", "quic://127.0.0.1:2"},
                              {"tunnelQuicUrl", "quic://127.0.0.1:3"}, {"tunnelIbkrHost", ""},
                              {"brokerTunnel", false},            {"luldEnabled", false},
                              {"marketDataSource", "ibkr"}};
    // Saving stores "second-key" in the credential store. The restart and the next start together
    // read only once more, and both spawns carry the new key.
    EXPECT_EQ(call("save_l2_settings", args), "ok:null");  // restarts the running feed
    EXPECT_EQ(call("connect_l2", {{"symbol", "MSFT"}, {"depth", 10}}), "ok:null");
    EXPECT_EQ(key_reads(), 3u);

    // Three connects, the restart caused by the save, and the final connect make five spawns.
    ASSERT_EQ(feeds.spawn_count(), 5u);
    const std::optional<std::string> keys[] = {std::nullopt, "first-key", "first-key", "second-key", "second-key"};
    for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(feeds.spawn(i).key, keys[i]) << i;
}

// ---- symbols and row counts ----

TEST_F(L2Cmds, SymbolsAreTrimmedAndUpperCasedOrRefused) {
    // Non-breaking and ideographic spaces are trimmed like ASCII whitespace, and "ß" upper-cases
    // to "SS". A symbol that is empty after trimming is refused.
    struct Row {
        std::string typed;
        std::optional<std::string> normal;  // none: refused
    };
    const Row table[] = {
        {"  aapl\t", "AAPL"}, {"\u00a0msft\u3000", "MSFT"}, {"stra\u00dfe", "STRASSE"}, {"   ", std::nullopt},
        {"\u3000\u00a0", std::nullopt}, {"", std::nullopt},
    };
    // All three start commands share the same symbol rule.
    for (const char* cmd : {"connect_l2", "connect_l1", "connect_symbol"}) {
        for (const Row& r : table) {
            SCOPED_TRACE(std::string(cmd) + " [" + r.typed + "]");
            open();
            *h->state->depth_rows.lock_blocking() = 5;
            // The row count was set to 5 beforehand, so a refused start can be seen to leave it
            // alone; only connect_l2 takes a depth argument.
            nlohmann::json args{{"symbol", r.typed}};
            if (std::string(cmd) == "connect_l2") args["depth"] = 5;
            const std::string answer = call(cmd, args);
            // A refused symbol spawns nothing, keeps the rows and emits no event of any kind.
            if (!r.normal) {
                EXPECT_EQ(answer, "err:Symbol cannot be empty");
                EXPECT_EQ(feeds.spawn_count(), 0u);
                EXPECT_EQ(rows(), 5u);
                EXPECT_TRUE(h->shell->emitted().empty());
                continue;
            }
            EXPECT_EQ(answer, "ok:null");
            EXPECT_EQ(symbol(), r.normal);
            // Index 0 is always the first start, because open() cleared the feeds.
            EXPECT_EQ(feeds.spawn(0).symbol, *r.normal);
        }
    }
}

// connect_l2 sets the rows to max(depth, 10), so 0→10, 5→10 even from 25, and 11→11; the 64-bit
// maximum is kept as is. connect_symbol raises values below 10 to 10 and keeps 25. connect_l1
// leaves the rows alone.
TEST_F(L2Cmds, RowCountsOfTheStarts) {
    struct Row {
        const char* cmd;
        std::uint64_t before;
        std::optional<std::uint64_t> depth;  // connect_l2 only
        std::uint64_t after;
    };
    const Row rows_table[] = {
        {"connect_l2", 25, 0, 10},          {"connect_l2", 25, 5, 10},       {"connect_l2", 5, 10, 10},
        {"connect_l2", 5, 11, 11},          {"connect_l2", 5, 50, 50},       {"connect_l2", 5, kMax64, kMax64},
        {"connect_symbol", 5, {}, 10},      {"connect_symbol", 25, {}, 25},  {"connect_l1", 5, {}, 5},
    };
    for (const Row& r : rows_table) {
        SCOPED_TRACE(std::string(r.cmd) + " " + std::to_string(r.before));
        open();
        *h->state->depth_rows.lock_blocking() = r.before;
        nlohmann::json args{{"symbol", "AAPL"}};
        if (r.depth) args["depth"] = *r.depth;
        EXPECT_EQ(call(r.cmd, args), "ok:null");
        EXPECT_EQ(rows(), r.after);
    }
}

// ---- the Level-1 start ----

TEST_F(L2Cmds, LevelOneStart) {
    // A Level-1 service start uses the configured protocol and sets the l1 flag. It creates no
    // depth command channel and no depth task, but it does start the trades and LULD forwarders
    // and their shutdown sender.
    open([](L2Config& c) { c.protocol = "quic"; });
    EXPECT_EQ(call("connect_l1", {{"symbol", " spy "}}), "ok:null");
    ASSERT_EQ(feeds.spawn_count(), 1u);
    EXPECT_EQ(feeds.spawn(0).kind, "quic");
    EXPECT_TRUE(feeds.spawn(0).l1);
    EXPECT_FALSE(has_depth_cmd_tx());
    EXPECT_FALSE(h->state->depth_task.lock_blocking()->has_value());
    EXPECT_TRUE(h->state->trades_task.lock_blocking()->has_value());
    EXPECT_TRUE(h->state->luld_task.lock_blocking()->has_value());
    EXPECT_TRUE(h->state->forwarders_shutdown_tx.lock_blocking()->has_value());
    EXPECT_EQ(events("l2-connection-status"), std::vector<std::string>{status(true, "SPY", "quic", "l1")});
    EXPECT_EQ(log_count(L::info, "L1: connecting via QUIC to quic://127.0.0.1:2 for SPY"), 1u);

    // The broker source is a Level-2 feed whichever command starts it.
    open([](L2Config& c) { c.market_data_source = "broker"; });
    // With the broker source, connect_l1 still subscribes depth, time and sales, and quotes, and
    // it announces level "l2".
    connect_broker();
    EXPECT_EQ(call("connect_l1", {{"symbol", "spy"}}), "ok:null");
    EXPECT_EQ(events("l2-connection-status"), std::vector<std::string>{status(true, "SPY", "broker", "l2")});
    EXPECT_EQ(broker_calls(Op::subscribe_depth), (std::vector<std::vector<std::string>>{{"[\"SPY\"]", "[]"}}));
    EXPECT_EQ(broker_calls(Op::subscribe_time_and_sales), (std::vector<std::vector<std::string>>{{"[\"SPY\"]", "[]"}}));
    EXPECT_EQ(broker_calls(Op::subscribe_quotes), (std::vector<std::vector<std::string>>{{"[\"SPY\"]"}}));
    EXPECT_EQ(log_count(L::info, "L1: using broker depth + T&S for SPY"), 1u);
}

// A service may send depth to a Level-1 subscription: the feed takes it and drops it, so the
// client neither ends nor redials.
TEST_F(L2Cmds, ALevelOneServiceFeedTakesTheDepthItIsSent) {
    // 3000 depth rows, each of which must be sent within 10 s, although no depth task forwards
    // them for a Level-1 start. Every send succeeds only if the feed keeps taking and dropping the
    // rows. The trade that follows proves the feed still works, and no depth-update reaches the
    // interface.
    for (const char* protocol : {"ws", "quic"}) {
        SCOPED_TRACE(protocol);
        open([&](L2Config& c) { c.protocol = protocol; });
        EXPECT_EQ(call("connect_l1", {{"symbol", "SPY"}}), "ok:null");
        auto& p = feeds.producer(0);
        for (int i = 0; i < 3000; ++i) {
            auto sent = p.depth_tx.send_blocking_for(depthwatch::DepthEvent{"NSDQ", 100.0 + i, 10, 0}, 10s);
            ASSERT_TRUE(sent.ok()) << i;
        }
        ASSERT_TRUE(p.trade_tx.send_blocking_for(depthwatch::TradeUpdatePayload{"t", 1.5, 100, "X"}, 10s).ok());
        ASSERT_TRUE(h->shell->wait_events("trades-batch", 1));
        EXPECT_TRUE(events("depth-update").empty());
        EXPECT_EQ(call("disconnect_l2"), "ok:null");
        // Once disconnected, the feed's receiver goes away and a send eventually fails; eventually
        // retries until it does.
        EXPECT_TRUE(eventually([&] { return !p.depth_tx.send_blocking_for(depthwatch::DepthEvent{}, 10s).ok(); }));
    }
}

// What the running feed reports of its source reaches the interface as the feed's status with
// `error`, only while that feed runs.
TEST_F(L2Cmds, AFeedsTroubleIsShownWithItsStatusUntilTheFeedStops) {
    // Event count trace: the start's status (1), the trouble text as "error" (2), and nullopt
    // clearing it (3). The new start's status (4) and its trouble (5) follow.
    for (const char* cmd : {"connect_l2", "connect_l1"}) {
        SCOPED_TRACE(cmd);
        const std::string level = std::string(cmd) == "connect_l1" ? "l1" : "l2";
        open([](L2Config& c) { c.protocol = "quic"; });
        ASSERT_EQ(call(cmd, {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
        auto with_error = [&](const std::string& text) {
            auto j = nlohmann::ordered_json::parse(status(true, "AAPL", "quic", level));
            j["error"] = text;
            return j.dump();
        };
        // The trouble text is passed through as it stands.
        feeds.producer(0).trouble_tx.send("Reconnecting in 3s: QUIC auth failed: ***");
        ASSERT_TRUE(h->shell->wait_events("l2-connection-status", 2));
        feeds.producer(0).trouble_tx.send(std::nullopt);
        ASSERT_TRUE(h->shell->wait_events("l2-connection-status", 3));
        EXPECT_EQ(events("l2-connection-status"),
                  (std::vector<std::string>{status(true, "AAPL", "quic", level),
                                            with_error("Reconnecting in 3s: QUIC auth failed: ***"),
                                            status(true, "AAPL", "quic", level)}));

        // A new start: the old feed's trouble is no longer shown, the new one's is.
        ASSERT_EQ(call(cmd, {{"symbol", "MSFT"}, {"depth", 10}}), "ok:null");
        // send returns false because the first feed's trouble receiver was dropped when the new
        // start replaced it.
        EXPECT_FALSE(feeds.producer(0).trouble_tx.send("from the old feed"));  // nobody listens any more
        feeds.producer(1).trouble_tx.send("Reconnecting in 3s: timed out");
        ASSERT_TRUE(h->shell->wait_events("l2-connection-status", 5));
        const auto last = nlohmann::json::parse(events("l2-connection-status").back());
        EXPECT_EQ(last["symbol"], "MSFT");
        EXPECT_EQ(last["error"], "Reconnecting in 3s: timed out");
        EXPECT_EQ(call("disconnect_l2"), "ok:null");
        // Disconnecting also ends the task that forwards trouble into status events.
        EXPECT_FALSE(h->state->feed_trouble_task.lock_blocking()->has_value());
    }
}

// ---- the broker source ----

TEST_F(L2Cmds, BrokerSourceSubscribesOnlyWithAConnectedBroker) {
    // Without a connected broker the start makes no broker call, yet it still counts as connected.
    open([](L2Config& c) { c.market_data_source = "broker"; });
    EXPECT_EQ(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}}), "ok:null");
    EXPECT_TRUE(broker->calls().empty());
    EXPECT_TRUE(connected());

    // Every call is made even when the ones before fail; no failure is reported.
    connect_broker();
    // Depth fails with an error and time and sales throws. Every subscription is still made and
    // the start still answers ok.
    broker->fail(Op::subscribe_depth, core::CoreError::http("refused"));
    broker->throw_on(Op::subscribe_time_and_sales, "boom");
    EXPECT_EQ(call("connect_l2", {{"symbol", "msft"}, {"depth", 10}}), "ok:null");
    // The stop drops AAPL, then the start subscribes MSFT.
    EXPECT_EQ(broker_calls(Op::subscribe_depth),
              (std::vector<std::vector<std::string>>{{"[]", "[\"AAPL\"]"}, {"[\"MSFT\"]", "[]"}}));
    EXPECT_EQ(broker_calls(Op::subscribe_quotes), (std::vector<std::vector<std::string>>{{"[\"MSFT\"]"}}));
    // Every broker call is made off the runtime's worker threads.
    for (const auto& c : broker->calls()) EXPECT_FALSE(c.on_runtime_worker);
    EXPECT_EQ(events("l2-connection-status").back(), status(true, "MSFT", "broker", "l2"));
}

// Two starts at once: the second waits for the first, and no part is locked while the broker works.
TEST_F(L2Cmds, StartsTakeTurnsAndHoldNoPartDuringABrokerCall) {
    // The first start is parked inside the held depth subscription, and a second start is issued
    // behind it.
    open([](L2Config& c) { c.market_data_source = "broker"; });
    connect_broker();
    broker->hold(Op::subscribe_depth);
    auto first = h->start("connect_l2", R"({"symbol":"AAPL","depth":10})");
    ASSERT_TRUE(broker->wait_held(Op::subscribe_depth, 1));
    auto second = h->start("connect_l2", R"({"symbol":"MSFT","depth":10})");
    // Only the connect lock is held while the broker call runs. The configuration, symbol and
    // broker fields stay free, so other commands are not blocked.
    for (auto* part : {&h->state->config}) EXPECT_TRUE(part->try_lock().has_value());
    EXPECT_TRUE(h->state->l2_symbol.try_lock().has_value());
    EXPECT_TRUE(h->state->broker.try_lock().has_value());
    EXPECT_FALSE(h->state->l2_connect_lock.try_lock().has_value());
    broker->release(Op::subscribe_depth);
    // Both starts finish, one after the other, and the later one decides the final symbol and
    // status.
    EXPECT_EQ(settings_test::outcome(*first->wait(20s)), "ok:null");
    EXPECT_EQ(settings_test::outcome(*second->wait(20s)), "ok:null");
    EXPECT_EQ(events("l2-connection-status").back(), status(true, "MSFT", "broker", "l2"));
    EXPECT_EQ(symbol(), "MSFT");
}

// ---- the tunnel's checks and failures ----

TEST_F(L2Cmds, TunnelSettingsAreCheckedKeyFirst) {
    // Each row gives the stored key, the tunnel IBKR host and the expected answer. A missing or
    // empty key is refused before the host is checked; with both present the tunnel is started and
    // fails with tunnel_answer's text.
    struct Row {
        std::optional<std::string> key;
        std::string host;
        std::string answer;
    };
    const Row rows[] = {
        {std::nullopt, "", "err:API key is required for quic-tunnel mode"},
        {std::string(""), "gw", "err:API key is required for quic-tunnel mode"},
        {std::nullopt, "gw", "err:API key is required for quic-tunnel mode"},
        {kSentinel, "", "err:Tunnel IBKR Host is required for quic-tunnel mode"},
        {kSentinel, "gw", "err:Failed to start tunnel: no tunnel here"},
    };
    for (const char* cmd : {"connect_l2", "connect_l1"}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(cmd) + " " + r.answer);
            // The key, if any, is put into the store by open(), under the same service the
            // application reads.
            open(
                [&](L2Config& c) {
                    c.protocol = "quic-tunnel";
                    c.tunnel_ibkr_host = r.host;
                },
                r.key);
            nlohmann::json args{{"symbol", "AAPL"}};
            if (std::string(cmd) == "connect_l2") args["depth"] = 10;
            EXPECT_EQ(call(cmd, args), r.answer);
            // A failed start: the new symbol, nothing connected, no signal left behind, no event.
            EXPECT_EQ(symbol(), "AAPL");
            EXPECT_FALSE(connected());
            EXPECT_FALSE(has_shutdown_tx());
            EXPECT_TRUE(events("l2-connection-status").empty());
            // The test reads the tunnel records directly under the fake's lock. The guard ends
            // with the loop body, before the next open() clears the fake, which takes the same
            // lock.
            std::lock_guard lk(feeds.mu);
            if (r.answer.find("Failed to start tunnel") != std::string::npos) {
                // The tunnel was asked for the tunnel QUIC URL, the key and service "ibkr".
                EXPECT_EQ(feeds.tunnels, std::vector<std::string>{"quic://127.0.0.1:3|" + kSentinel + "|ibkr"});
            } else {
                EXPECT_TRUE(feeds.tunnels.empty());
            }
        }
    }
}

// The IBKR connect fails after the tunnel started: the start's own signal stops the tunnel at once.
TEST_F(L2Cmds, FailedConnectThroughTheTunnelStopsTheTunnel) {
    // The fake tunnel reports a loopback port where nothing listens, so the real IBKR connect
    // behind it fails.
    for (const char* cmd : {"connect_l2", "connect_l1"}) {
        SCOPED_TRACE(cmd);
        open(
            [](L2Config& c) {
                c.protocol = "quic-tunnel";
                c.tunnel_ibkr_host = "gw.example";
            },
            kSentinel);
        // A port that was free a moment ago: the connect is refused.
        std::uint16_t port;
        {
            // Binding to port 0 gets a free port from the system. Closing the acceptor at the end
            // of the block leaves the port free, so a connect to it is refused.
            asio::io_context io;
            tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            port = a.local_endpoint().port();
        }
        {
            std::lock_guard lk(feeds.mu);
            feeds.tunnel_answer = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
            // Only the tunnel registers a stop signal before the failing connect, so index 0 is
            // the tunnel's stop.
            feeds.stops.clear();
        }
        nlohmann::json args{{"symbol", "AAPL"}};
        if (std::string(cmd) == "connect_l2") args["depth"] = 10;
        const std::string answer = call(cmd, args);
        const std::string prefix =
            std::string(cmd) == "connect_l2" ? "err:IBKR connect via tunnel failed: " : "err:IBKR L1 connect via tunnel failed: ";
        EXPECT_TRUE(answer.starts_with(prefix)) << answer;
        ShutdownRx tunnel_stop = feeds.stop(0);
        // The failed start signals or drops the tunnel's stop, and either one ends the tunnel.
        EXPECT_TRUE(tunnel_stop.get() || tunnel_stop.is_closed());
        EXPECT_FALSE(has_shutdown_tx());
        EXPECT_EQ(log_count(L::info, std::string(cmd) == "connect_l2"
                                         ? "L2: tunnel started on 127.0.0.1:" + std::to_string(port) +
                                               " -> quic://127.0.0.1:3 -> gw.example"
                                         : "L1: tunnel started on 127.0.0.1:" + std::to_string(port) +
                                               " -> quic://127.0.0.1:3 -> gw.example"),
                  1u);
        // The connection went to the tunnel, not to the configured host; the rows saturate.
        std::lock_guard lk(feeds.mu);
        // The IBKR client was pointed at the tunnel's loopback endpoint, not at the configured
        // gw.example.
        const auto& cfg = feeds.ibkr_configs.back();
        EXPECT_EQ(cfg.ibkr_host, std::optional<std::string>("127.0.0.1"));
        EXPECT_EQ(cfg.ibkr_port, std::optional<std::uint16_t>(port));
    }
}

// The 64-bit depth is narrowed to the int32 row count that the IBKR settings carry, capped at the
// int32 maximum: 25→25, 2^31 (one past the maximum)→2147483647, and the 64-bit maximum→2147483647.
TEST_F(L2Cmds, TunnelRowCountSaturates) {
    open(
        [](L2Config& c) {
            c.protocol = "quic-tunnel";
            c.tunnel_ibkr_host = "gw";
        },
        kSentinel);
    {
        std::lock_guard lk(feeds.mu);
        // Port 1 makes the connect fail. The answer is ignored because only the recorded
        // configuration matters here.
        feeds.tunnel_answer = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1);
    }
    struct Row {
        std::uint64_t depth;
        std::int32_t sent;
    };
    for (const Row r : {Row{25, 25}, Row{std::uint64_t{1} << 31, std::numeric_limits<std::int32_t>::max()},
                        Row{kMax64, std::numeric_limits<std::int32_t>::max()}}) {
        (void)call("connect_l2", {{"symbol", "AAPL"}, {"depth", r.depth}});
        std::lock_guard lk(feeds.mu);
        EXPECT_EQ(feeds.ibkr_configs.back().ibkr_depth_rows, r.sent) << r.depth;
    }
}

// ---- connect_symbol ----

TEST_F(L2Cmds, ConnectSymbolGoesOnWithTheBrokerWhenTheStartFails) {
    // Without a key the quic-tunnel start fails. connect_symbol logs a warning and continues with
    // the broker alone.
    open([](L2Config& c) { c.protocol = "quic-tunnel"; });
    connect_broker();
    // The four VWAP and volume totals are set to 5.0 so that their reset to 0.0 by the new symbol
    // can be checked.
    for (auto* part : {&h->state->vwap, &h->state->vwap_notional, &h->state->vwap_volume, &h->state->total_volume})
        *part->lock_blocking() = 5.0;
    EXPECT_EQ(call("connect_symbol", {{"symbol", " aapl "}}), "ok:null");
    EXPECT_EQ(log_count(L::warn, "L2 connection failed for AAPL: API key is required for quic-tunnel mode \u2014 "
                                 "continuing with broker only"),
              1u);
    EXPECT_EQ(symbol(), "AAPL");
    EXPECT_FALSE(connected());
    // The failure status carries nulls, and its keys come out in alphabetical order, not in
    // status()'s order.
    EXPECT_EQ(events("l2-connection-status"),
              std::vector<std::string>{R"({"connected":false,"level":null,"protocol":null,"symbol":"AAPL"})"});
    // The broker quote subscription is still made for the new symbol.
    EXPECT_EQ(broker_calls(Op::subscribe_quotes), (std::vector<std::vector<std::string>>{{"[\"AAPL\"]"}}));
    for (auto* part : {&h->state->vwap, &h->state->vwap_notional, &h->state->vwap_volume, &h->state->total_volume})
        EXPECT_EQ(*part->lock_blocking(), 0.0);

    // A start that succeeds adds nothing of its own; a refused quote subscription is not reported.
    open();
    connect_broker();
    broker->clear_calls();
    broker->fail(Op::subscribe_quotes, core::CoreError::http("refused"));
    EXPECT_EQ(call("connect_symbol", {{"symbol", "msft"}}), "ok:null");
    EXPECT_EQ(events("l2-connection-status"), std::vector<std::string>{status(true, "MSFT", "ws", "l2")});
    EXPECT_EQ(log_count(L::warn, "L2 connection failed"), 0u);
    EXPECT_EQ(broker->calls(Op::subscribe_quotes).size(), 1u);
}

// ---- set_l2_depth ----

TEST_F(L2Cmds, DepthRowsTellARunningServiceFeed) {
    // Each row gives the requested depth, the answer and the stored count. 0 and 9 are raised to
    // 10, 15 and 30 are kept, and anything above 30 is refused and leaves 30 stored.
    open();
    EXPECT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
    struct Row {
        std::uint64_t depth;
        std::string answer;
        std::uint64_t stored;
    };
    const Row rows_table[] = {
        {0, "ok:null", 10}, {9, "ok:null", 10}, {15, "ok:null", 15}, {30, "ok:null", 30},
        {31, "err:Maximum depth is 30 levels", 30}, {kMax64, "err:Maximum depth is 30 levels", 30},
    };
    // The depth command channel's receiving end, kept by the fake, so every accepted count sent to
    // the feed can be read back.
    auto& cmd_rx = feeds.producer(0).depth_cmd_rx;
    for (const Row& r : rows_table) {
        SCOPED_TRACE(r.depth);
        // The count is stored in the state and saved to the configuration file.
        EXPECT_EQ(call("set_l2_depth", {{"depth", r.depth}}), r.answer);
        EXPECT_EQ(rows(), r.stored);
        EXPECT_EQ(h->file_config().l2.depth, r.stored);
        if (r.depth <= 30) {
            // Accepted counts, including the raised 10s, are sent to the running feed as int32,
            // and the feed is not restarted.
            EXPECT_EQ(cmd_rx.try_recv().value(), static_cast<std::int32_t>(r.stored));
        }
    }
    // Each refusal also emits its text as a depth-status event, so two refusals give two events.
    EXPECT_EQ(events("depth-status"), std::vector<std::string>(2, "\"Maximum depth is 30 levels\""));
    EXPECT_EQ(feeds.spawn_count(), 1u);
    EXPECT_EQ(log_count(L::info, "Reconnecting L2"), 0u);
}

// A closed or full depth-command channel restarts the feed, so the count applies; a full channel no
// longer holds up the stop.
TEST_F(L2Cmds, DepthRowsRestartWhenTheFeedCannotBeTold) {
    // Two ways the command cannot be delivered: the receiver is dropped, or the channel is left
    // full.
    for (const std::string how : {"closed", "full"}) {
        SCOPED_TRACE(how);
        open();
        EXPECT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
        if (how == "closed") {
            // Assigning an empty receiver drops the fake's end, so the next send reports the
            // channel closed.
            feeds.producer(0).depth_cmd_rx = {};
        } else {
            // Nobody reads the channel, so sixteen unread commands fill it and the next send fails
            // as full.
            for (int i = 0; i < 16; ++i) EXPECT_EQ(call("set_l2_depth", {{"depth", 12}}), "ok:null");
        }
        // The undeliverable count still answers ok: it is logged, the feed restarts with depth 20,
        // and the count is saved.
        EXPECT_EQ(call("set_l2_depth", {{"depth", 20}}), "ok:null");
        EXPECT_EQ(log_count(L::info, "Failed to send depth command (not connected?): channel " + how), 1u);
        EXPECT_EQ(log_count(L::info, "Reconnecting L2 for AAPL with new depth 20"), 1u);
        EXPECT_EQ(feeds.spawn_count(), 2u);
        EXPECT_EQ(h->file_config().l2.depth, 20u);
        EXPECT_TRUE(connected());
    }
}

// With only a symbol set and no feed running, a new count is stored and saved, and nothing starts.
TEST_F(L2Cmds, DepthRowsWithoutADepthChannel) {
    // No feed: stored and saved only.
    open();
    *h->state->l2_symbol.lock_blocking() = "AAPL";
    EXPECT_EQ(call("set_l2_depth", {{"depth", 12}}), "ok:null");
    EXPECT_EQ(feeds.spawn_count(), 0u);
    EXPECT_EQ(h->file_config().l2.depth, 12u);

    // A Level-1 feed restarts as a Level-2 feed of the active symbol.
    EXPECT_EQ(call("connect_l1", {{"symbol", "AAPL"}}), "ok:null");
    EXPECT_EQ(call("set_l2_depth", {{"depth", 14}}), "ok:null");
    ASSERT_EQ(feeds.spawn_count(), 2u);
    EXPECT_FALSE(feeds.spawn(1).l1);
    EXPECT_EQ(log_count(L::info, "Reconnecting L2 for AAPL with new depth 14"), 1u);

    // The broker feed restarts with its subscriptions; a failed save is logged, the count still applies.
    open([](L2Config& c) { c.market_data_source = "broker"; });
    connect_broker();
    EXPECT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
    // The configuration directory is made unwritable, so the save fails. It is logged as a warning
    // while the held configuration and the row count still take 25.
    h->block_config_dir();
    EXPECT_EQ(call("set_l2_depth", {{"depth", 25}}), "ok:null");
    EXPECT_EQ(rows(), 25u);
    EXPECT_EQ(h->held().l2.depth, 25u);
    EXPECT_EQ(log_count(L::warn, "Could not save the depth setting: Failed to create config dir: "), 1u);
    // The three depth subscriptions are the start, the stop's removal and the restart.
    EXPECT_EQ(broker->calls(Op::subscribe_depth).size(), 3u);  // start, the stop's removal, restart
}

// ---- depth off and on ----

TEST_F(L2Cmds, DepthOffKeepsAServiceFeedDrainedUntilItStops) {
    // After depth is toggled off the depth task is gone, yet the service feed goes on running
    // until disconnect.
    open();
    EXPECT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
    EXPECT_EQ(call("toggle_depth_off"), "ok:null");
    EXPECT_FALSE(h->state->depth_task.lock_blocking()->has_value());
    EXPECT_EQ(log_count(L::info, "Depth toggled OFF for Some(\"AAPL\")"), 1u);
    // Depth off announces level "l1".
    EXPECT_EQ(events("depth-toggle"), std::vector<std::string>{R"({"level":"l1"})"});
    // Far more rows than the channel holds still go: nothing redials the service meanwhile.
    auto& depth_tx = feeds.producer(0).depth_tx;
    // 3000 rows, far more than the channel holds, must each be accepted within 10 s, so the rows
    // are drained even without a depth task and the service is not redialled.
    for (int i = 0; i < 3000; ++i) {
        auto sent = depth_tx.send_blocking_for(depthwatch::DepthEvent{"NSDQ", 100.0 + i, 10, 0}, 10s);
        ASSERT_TRUE(sent.ok()) << i;
    }
    EXPECT_TRUE(connected());
    EXPECT_EQ(call("disconnect_l2"), "ok:null");
    // After disconnect the drained receiver is gone too, and a send eventually fails.
    EXPECT_TRUE(eventually([&] { return !depth_tx.send_blocking_for(depthwatch::DepthEvent{}, 10s).ok(); }));
}

// Without an active symbol, depth off still logs and announces level "l1", while depth on is
// refused.
TEST_F(L2Cmds, DepthOffAndOnCommands) {
    open();
    // No active symbol.
    EXPECT_EQ(call("toggle_depth_off"), "ok:null");
    EXPECT_EQ(log_count(L::info, "Depth toggled OFF for None"), 1u);
    EXPECT_EQ(call("toggle_depth_on"), "err:No active symbol");
    EXPECT_EQ(events("depth-toggle"), std::vector<std::string>{R"({"level":"l1"})"});

    // A service feed: depth on restarts it.
    EXPECT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
    // Clears what was emitted so far, so only depth on's events are compared below.
    h->shell->clear_records();
    EXPECT_EQ(call("toggle_depth_on"), "ok:null");
    // With no IBKR client to ask for depth, depth on restarts the service feed as spawn 2 and
    // emits its status before depth-toggle. It also sets depth_dirty.
    EXPECT_EQ(log_count(L::info, "No direct IBKR client \u2014 reconnecting L2 for depth toggle on"), 1u);
    EXPECT_EQ(log_count(L::info, "Depth toggled ON for AAPL"), 1u);
    EXPECT_EQ(feeds.spawn_count(), 2u);
    EXPECT_EQ(event_names({"l2-connection-status", "depth-toggle"}),
              (std::vector<std::string>{"l2-connection-status", "depth-toggle"}));
    EXPECT_EQ(events("depth-toggle"), std::vector<std::string>{R"({"level":"l2"})"});
    EXPECT_TRUE(h->state->depth_dirty.load());

    // A restart that fails answers its text and sends no depth-toggle.
    open([](L2Config& c) { c.protocol = "quic-tunnel"; });
    *h->state->l2_symbol.lock_blocking() = "AAPL";
    // The failed restart's own error becomes the answer, and no depth-toggle follows.
    EXPECT_EQ(call("toggle_depth_on"), "err:API key is required for quic-tunnel mode");
    EXPECT_TRUE(events("depth-toggle").empty());
}

// With the broker source and no broker connected, both toggles make no broker call but still
// announce l1, then l2.
TEST_F(L2Cmds, BrokerDepthOffAndOn) {
    open([](L2Config& c) { c.market_data_source = "broker"; });
    EXPECT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
    // Not connected: no broker call, the ladder state is still emptied and announced.
    EXPECT_EQ(call("toggle_depth_off"), "ok:null");
    EXPECT_EQ(call("toggle_depth_on"), "ok:null");
    EXPECT_TRUE(broker->calls().empty());
    EXPECT_EQ(events("depth-toggle"), (std::vector<std::string>{R"({"level":"l1"})", R"({"level":"l2"})"}));

    // With a broker connected, off removes AAPL's depth and on adds it back, in that order.
    connect_broker();
    EXPECT_EQ(call("toggle_depth_off"), "ok:null");
    EXPECT_EQ(call("toggle_depth_on"), "ok:null");
    EXPECT_EQ(broker_calls(Op::subscribe_depth),
              (std::vector<std::vector<std::string>>{{"[]", "[\"AAPL\"]"}, {"[\"AAPL\"]", "[]"}}));
}

// A toggle holds the connect lock for its whole run: a start issued meanwhile runs after it.
TEST_F(L2Cmds, TogglesAndStartsDoNotInterleave) {
    // The toggle is parked in the held depth removal while it holds the connect lock but not the
    // configuration.
    open([](L2Config& c) { c.market_data_source = "broker"; });
    EXPECT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
    connect_broker();
    broker->hold(Op::subscribe_depth);
    h->shell->clear_records();
    auto toggle = h->start("toggle_depth_off");
    ASSERT_TRUE(broker->wait_held(Op::subscribe_depth, 1));
    EXPECT_FALSE(h->state->l2_connect_lock.try_lock().has_value());
    EXPECT_TRUE(h->state->config.try_lock().has_value());
    // The start is issued during the toggle. The toggle's depth-toggle comes out before the
    // start's status, and the start decides the symbol.
    auto start = h->start("connect_l2", R"({"symbol":"MSFT","depth":10})");
    broker->release(Op::subscribe_depth);
    EXPECT_EQ(settings_test::outcome(*toggle->wait(20s)), "ok:null");
    EXPECT_EQ(settings_test::outcome(*start->wait(20s)), "ok:null");
    EXPECT_EQ(event_names({"l2-connection-status", "depth-toggle"}),
              (std::vector<std::string>{"depth-toggle", "l2-connection-status"}));
    EXPECT_EQ(symbol(), "MSFT");
}

// ---- the settings restart ----

TEST_F(L2Cmds, SavingTheSettingsRestartsTheFeedThroughTheSymbolStart) {
    // The stored symbol " aapl " is untrimmed and the feed is marked connected, so saving restarts
    // it.
    open();
    *h->state->l2_symbol.lock_blocking() = " aapl ";
    *h->state->l2_connected.lock_blocking() = true;
    *h->state->depth_rows.lock_blocking() = 5;
    const nlohmann::json args{{"remote", "ws://127.0.0.1:9/ws"}, {"apiKey", kSentinel},
                              {"protocol", "ws"},                 {"quicUrl", "quic://127.0.0.1:2"},
                              {"tunnelQuicUrl", "quic://127.0.0.1:3"}, {"tunnelIbkrHost", ""},
                              {"brokerTunnel", false},            {"luldEnabled", false},
                              {"marketDataSource", "ibkr"}};
    // The restart goes through the symbol start: the symbol is trimmed to AAPL, the new remote and
    // key are used, and the rows rise from 5 to 10 as with connect_symbol.
    EXPECT_EQ(call("save_l2_settings", args), "ok:null");
    ASSERT_EQ(feeds.spawn_count(), 1u);
    EXPECT_EQ(feeds.spawn(0).symbol, "AAPL");
    EXPECT_EQ(feeds.spawn(0).url, "ws://127.0.0.1:9/ws");
    EXPECT_EQ(feeds.spawn(0).key, kSentinel);
    EXPECT_EQ(rows(), 10u);
}

}  // namespace
}  // namespace varnel::app
