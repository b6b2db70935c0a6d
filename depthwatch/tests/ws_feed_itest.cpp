// The WebSocket feed against the fake depth service on loopback, over ws and wss: streaming and
// dispatch, texts and pings, depth commands, reconnects after every kind of loss, refused and hanging
// services, the shutdown signal at each stage, slow consumers. Waits are milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "depthwatch/src/message.hpp"
#include "depthwatch/src/ws_client.hpp"
#include "depthwatch/tests/support/log_capture.hpp"
#include "runtime/src/runtime.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_depth/fake_depth_ws.hpp"
#include "testing/src/msgpack_writer.hpp"

namespace varnel::depthwatch {
namespace {

using namespace std::chrono_literals;
using testing::DepthScript;
using testing::DepthStep;
using testing::FakeDepthWs;
using L = spdlog::level::level_enum;

// Every character that must be percent-encoded, and a word no captured line may contain.
constexpr auto kWait = varnel::testing::kWaitLimit;  // a guard against hangs, never a timing goal
// TearDown fails on any captured line holding "SENTINEL", so a leak of the whole key is caught.
// The connection test expects its &, #, % and space to be sent as %26, %23, %25 and %20.
const std::string kKey = "SENTINEL-k&y#1% x";

// Quick retries; the limits that end a healthy connection when the machine is slow stay long, and the
// tests of those limits shorten them.
WsFeedTimings fast() {
    // Each test that needs a longer pause, or a shorter handshake or read window, copies these
    // timings and changes one field.
    WsFeedTimings t;
    t.reconnect_pause = 20ms;
    t.read_window = 10s;
    t.connect_timeout = 10s;
    t.handshake_timeout = 10s;
    t.close_timeout = 200ms;
    return t;
}

DepthStep bin(std::string b) { return DepthStep::binary(std::move(b)); }
// depth(seq, pos) sends an AAPL bid row at position pos, with price 10.0 + pos and size 100 + pos,
// from NSDQ. For example, depth(5, 1) arrives as NSDQ, 11.0, 101, position 1, an Insert.
DepthStep depth(std::uint64_t seq, std::int32_t pos = 0) {
    return bin(testing::depth_msg(seq, "AAPL", pos, 0, "bid", 10.0 + pos, 100 + pos, "NSDQ"));
}

class WsFeed : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing drops lines left by earlier tests, so the exact counts below see only this
        // test's lines.
        logs = test::capture_logs();
        logs->clear();
    }
    void TearDown() override {
        // Runs after every test: a captured line that shows the key, or its start, fails here.
        // Masked forms show *** instead.
        for (const auto& l : logs->lines()) EXPECT_EQ(l.text.find("SENTINEL"), std::string::npos) << l.text;
    }

    L2FeedHandle start(const std::string& url, bool luld = false, bool l1 = false, WsFeedTimings t = fast()) {
        // Each start makes a new stop watch holding false and keeps its sender. A test then ends
        // the feed by sending true or by dropping stop_tx.
        auto [tx, rx] = runtime::Watch<bool>::create(false);
        stop_tx = std::move(tx);
        WsFeedOptions o;
        o.timings = t;
        o.extra_ca_pem = testing::test_ca().cert_pem();
        o.executor = rt.executor();
        return spawn_ws_feed(url, "AAPL", kKey, luld, l1, std::move(rx), o);
    }

    template <class T>
    T next(FeedReceiver<T>& rx) {
        // A timeout fails the test but returns a default T, so the checks that follow still run.
        auto r = rx.recv_blocking_for(kWait);
        EXPECT_TRUE(r.ok());
        return r.ok() ? std::move(r.value()) : T{};
    }

    // The task has ended: every receiver reports the end and commands fail.
    void expect_ended(L2FeedHandle& h) {
        // Drains depth_rx until a receive fails, either because the channel closed or because
        // kWait ran out. The trade receiver must then report Closed, not a timeout.
        while (h.depth_rx.recv_blocking_for(kWait).ok()) {
        }
        EXPECT_EQ(h.trade_rx.recv_blocking_for(kWait).error(), runtime::RecvError::Closed);
        // Some tests have already reset the command sender. A sender that is still valid must
        // refuse a send once the task is gone.
        if (h.depth_cmd_tx.valid()) {
            EXPECT_FALSE(h.depth_cmd_tx.try_send(5).ok());
        }
    }

    std::shared_ptr<test::CaptureSink> logs;
    // Two workers run the feed tasks while the test thread blocks in receives and waits.
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
    runtime::WatchSender<bool> stop_tx;
};

TEST_F(WsFeed, StreamsRecordsTextsAndCommandsOverWsAndWss) {
    // Each pass uses a new fake and a cleared log, so the exact counts hold for ws and for wss
    // alike.
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        logs->clear();
        FakeDepthWs fake(tls);
        DepthScript sc;
        // The first wait holds the records until both subscribe texts arrive. Sequence numbers run
        // 5, 9, 10 to 13, then 7 and 8, so only 5 to 9 is a gap. The bad msgpack, the status text
        // carrying the key, the lowercase ping and the text that is not JSON each exercise one
        // logging path. The second wait keeps depth(8, 2) back until the pong.
        sc.steps = {DepthStep::await_texts(2),
                    depth(5, 1),
                    bin(testing::trade_msg(9, "AAPL", "09:30:00", 10.5, 300, "Q")),
                    bin(testing::rt_volume_msg(10, "AAPL", 5000, 10.2)),
                    bin(testing::contract_info_msg(11, "AAPL", "Apple", "Tech", "Computers")),
                    bin(testing::depth_status_msg(12, "AAPL", "halted")),
                    bin(testing::luld_msg(13, "AAPL", 11, 9, "A")),
                    bin(testing::snapshot_msg(7, "AAPL", {{0, "bid", 9.9, 10, {}, true}}, {{0, "ask", 10.1, 20, "ARCA"}})),
                    bin("\xc1 garbage"),
                    DepthStep::text(R"({"type":"Ping","ts":1})"),
                    DepthStep::text("{\"type\":\"Status\",\n\"note\":\"SENTINEL-k&y#1% x\"}"),
                    DepthStep::text(R"({"type":"ping"})"),
                    DepthStep::text("not json"),
                    DepthStep::ping("hello"),
                    DepthStep::await_texts(3),
                    depth(8, 2)};
        fake.recorder().queue_script(sc);
        // luld true adds the subscribe_luld text. The URL already has a query, so the key is
        // joined with & rather than ?.
        L2FeedHandle h = start(fake.url("/api/ws/l2?v=1"), true, false);

        EXPECT_EQ(next(h.depth_rx), (DepthEvent{"NSDQ", 11.0, 101, 1, DepthSide::Bid, DepthOperation::Insert}));
        EXPECT_EQ(next(h.trade_rx), (TradeUpdatePayload{"09:30:00", 10.5, 300, "Q"}));
        EXPECT_EQ(next(h.volume_rx), (VolumeUpdate{5000, 10.2}));
        EXPECT_EQ(next(h.contract_info_rx), (CompanyInfoData{"Apple", "Tech", "Computers"}));
        EXPECT_EQ(next(h.status_rx), "halted");
        EXPECT_EQ(next(h.luld_rx), (LuldBands{11, 9}));
        // A snapshot becomes one Insert per row, bids before asks. The bid row gave no exchange,
        // so it arrives as an empty string.
        EXPECT_EQ(next(h.depth_rx), (DepthEvent{"", 9.9, 10, 0, DepthSide::Bid, DepthOperation::Insert}));
        EXPECT_EQ(next(h.depth_rx), (DepthEvent{"ARCA", 10.1, 20, 0, DepthSide::Ask, DepthOperation::Insert}));
        // Waiting for the pong first makes set_depth the fourth text of the connection, as the
        // list below expects.
        ASSERT_TRUE(fake.recorder().wait_texts(0, 3, kWait));  // the pong
        ASSERT_TRUE(h.depth_cmd_tx.send_blocking(25).ok());
        EXPECT_EQ(next(h.depth_rx).position, 2);

        ASSERT_TRUE(fake.recorder().wait_texts(0, 4, kWait));
        const auto conn = fake.recorder().connections().at(0);
        EXPECT_EQ(conn.target, "/api/ws/l2?v=1&api_key=SENTINEL-k%26y%231%25%20x");
        EXPECT_EQ(conn.texts, (std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})",
                                                        R"({"action":"subscribe_luld","symbol":"AAPL"})",
                                                        R"({"action":"pong"})",
                                                        R"({"action":"set_depth","depth":25,"symbol":"AAPL"})"}));
        EXPECT_EQ(logs->count(L::info, "L2 WS connected, subscribed to AAPL (with LULD)"), 1u);
        // From 5 to 9 the numbers 6, 7 and 8 are missed: 9 - 5 - 1 = 3.
        EXPECT_EQ(logs->count(L::warn, "L2 seq gap: 3 messages missed (last=5, got=9)"), 1u);
        EXPECT_EQ(logs->count(L::warn, "L2 seq gap"), 1u);  // 13 then 7 then 8: no gap
        EXPECT_EQ(logs->count(L::debug, "Failed to decode msgpack L2 message: invalid type: reserved byte 0xc1"), 1u);
        // The logged status text shows its newline as backslash-n and the key as ***.
        EXPECT_EQ(logs->count(L::debug, "L2 WS status message: {\"type\":\"Status\",\\n\"note\":\"***\"}"), 1u);
        EXPECT_EQ(logs->count(L::debug, R"(L2 WS unknown text message: {"type":"ping"})"), 1u);
        // A text that is not JSON produces no debug line quoting it.
        EXPECT_EQ(logs->count(L::debug, "not json"), 0u);
        EXPECT_TRUE(logs->wait_for(L::debug, "L2 WS: sent set_depth 25 for AAPL"));

        // A stop must close the one connection with a close frame and must not reconnect, so
        // closes reaches 1 and the count stays at one.
        stop_tx.send(true);
        EXPECT_TRUE(logs->wait_for(L::info, "L2 WS task: shutdown signal for AAPL, closing"));
        expect_ended(h);
        EXPECT_TRUE(fake.recorder().wait_until([&] { return fake.recorder().connections()[0].closes == 1; }, kWait));
        EXPECT_EQ(fake.recorder().connection_count(), 1u);
    }
}

// Payloads the decoder refuses, quoting a text that holds the key: the key is masked in the whole text
// before the quote is cut (the cut falls where it stood), and the quote is escaped once.
TEST_F(WsFeed, DecodeFailuresShowNoPartOfTheKey) {
    const std::string variants =
        ", expected one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, `depth_status`, `luld`";
    const auto with_type = [](const std::string& type) {
        // A two-key map with seq 1 and the given type, so the only fault the decoder can find is
        // in the type string.
        return testing::MsgPackWriter().map(2).key("seq").uint(1).key("type").str(type).take();
    };
    std::string escapes;
    // Twenty four-character \x1b texts: this is how the third case's twenty ESC bytes appear in
    // the error.
    for (int i = 0; i < 20; ++i) escapes += "\\x1b";
    struct Case {
        const char* name;
        std::string payload;
        std::string error;
    };
    // The key is 17 bytes, so the first type is 50 + 17 + 100 = 167 bytes. Masked, it is 50 + 3 +
    // 100 = 153, the size the error reports, and the quote keeps 50 t, the mask and 60 u before
    // the ellipsis. The other two cases put the key before a byte that is not UTF-8, 0xff or 0xc0,
    // which the error shows escaped.
    const std::vector<Case> cases = {
        {"key at the cut of an unknown type", with_type(std::string(50, 't') + kKey + std::string(100, 'u')),
         "unknown variant \"" + std::string(50, 't') + "***" + std::string(60, 'u') + "... (153 bytes)\"" + variants},
        {"key before a byte that is not UTF-8", testing::depth_status_msg(2, "AAPL", std::string(50, 'm') + kKey + "\xff"),
         "invalid value: \"" + std::string(50, 'm') + "***\\xff\" is not UTF-8, expected a string"},
        {"key between escapes", testing::depth_status_msg(3, std::string(20, '\x1b') + kKey + "\xc0", "m"),
         "invalid value: \"" + escapes + "***\\xc0\" is not UTF-8, expected a string"},
    };
    FakeDepthWs fake(false);
    DepthScript sc;
    // With neither LULD nor L1 the feed sends one subscribe text, so the fake starts right after
    // it.
    sc.steps = {DepthStep::await_texts(1)};
    for (const Case& c : cases) sc.steps.push_back(bin(c.payload));
    sc.steps.push_back(depth(5));
    fake.recorder().queue_script(sc);
    L2FeedHandle h = start(fake.url());
    EXPECT_EQ(next(h.depth_rx).position, 0);  // every payload before it has been handled
    for (const Case& c : cases)
        EXPECT_EQ(logs->count(L::debug, "Failed to decode msgpack L2 message: " + c.error), 1u) << c.name;
    // Stricter than TearDown: no 8-byte window of the key may appear. For the 17-byte key these
    // are the windows starting at 0 through 9.
    for (const auto& l : logs->lines())
        for (std::size_t at = 0; at + 8 <= kKey.size(); ++at)
            EXPECT_EQ(l.text.find(kKey.substr(at, 8)), std::string::npos) << l.text;
    stop_tx.send(true);
    expect_ended(h);
}

TEST_F(WsFeed, ReconnectsAfterEveryLossAndCountsSequencesPerConnection) {
    struct Case {
        const char* name;
        DepthScript first;
        const char* error;  // the ERROR line expected, if any
    };
    DepthScript half_open;
    // With read_client false the fake does not read what the feed sends. Once the read window is
    // cut to 200 ms below, the feed ends the connection and logs the error the case names.
    half_open.read_client = false;
    half_open.steps = {depth(50)};
    // Each case ends the first connection a different way after one record at sequence 50. The
    // aggregate fields are mode, read_client and steps.
    const std::vector<Case> cases = {
        {"service close frame", {DepthScript::Mode::Serve, true, {depth(50), DepthStep::close()}}, nullptr},
        {"dropped without close", {DepthScript::Mode::Serve, true, {depth(50), DepthStep::drop()}}, nullptr},
        {"message past the limit", {DepthScript::Mode::Serve, true, {depth(50), DepthStep::oversize(kWsReadMessageMax + 1)}},
         "L2 WS error: "},
        {"half-open peer", half_open, "no frame from the service within 200 ms after a ping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        FakeDepthWs fake(true);
        fake.recorder().queue_script(c.first);
        DepthScript second;
        second.steps = {depth(900, 1)};  // far from 50: the first envelope of a connection never warns
        fake.recorder().set_default_script(second);
        WsFeedTimings t = fast();
        // Only the half-open case shortens the read window. The others keep 10 s, so a slow
        // machine cannot trip it.
        if (!c.first.read_client) t.read_window = 200ms;
        L2FeedHandle h = start(fake.url(), false, false, t);
        EXPECT_EQ(next(h.depth_rx).position, 0);
        // The lost connection's rows are void: a Clear stands ahead of the next connection's.
        EXPECT_EQ(next(h.depth_rx).operation, DepthOperation::Clear);
        EXPECT_EQ(next(h.depth_rx).position, 1);
        EXPECT_EQ(logs->count(L::info, "L2 WS disconnected for AAPL, reconnecting in 5s..."), 1u);
        EXPECT_EQ(logs->count(L::warn, "L2 seq gap"), 0u);
        // An empty text matches every error line, so this counts all of them: one when the case
        // names an error, none otherwise.
        EXPECT_EQ(logs->count(L::err, ""), c.error ? 1u : 0u);
        if (c.error) {
            EXPECT_EQ(logs->count(L::err, c.error), 1u);
        }
        stop_tx.send(true);
        expect_ended(h);
    }
}

TEST_F(WsFeed, ConnectFailuresRetryUntilShutdown) {
    struct Case {
        const char* name;
        bool tls;
        DepthScript::Mode mode;
        const char* error;
    };
    // The 300 ms handshake limit set below is what ends the two hanging cases. Both TLS failures
    // are logged naming the loopback address.
    const std::vector<Case> cases = {
        {"refused upgrade", false, DepthScript::Mode::Refuse, "Handshake refused: HTTP 403"},
        {"hanging handshake", false, DepthScript::Mode::HangHandshake, "timed out"},
        {"hanging TLS handshake", true, DepthScript::Mode::HangHandshake, "TLS handshake with 127.0.0.1"},
        {"certificate for another name", true, DepthScript::Mode::WrongCertificate, "TLS handshake with 127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        FakeDepthWs fake(c.tls);
        fake.recorder().set_default_script({c.mode, true, {}});
        WsFeedTimings t = fast();
        t.handshake_timeout = 300ms;
        L2FeedHandle h = start(fake.url(), false, false, t);
        // Two attempts show the feed retried after its first failure. With the 20 ms pause this
        // comes quickly.
        ASSERT_TRUE(fake.recorder().wait_until([&] { return fake.recorder().attempts() >= 2; }, kWait));
        EXPECT_TRUE(logs->wait_for(L::warn, "L2 WS connect failed (" + fake.url() + "): "));
        EXPECT_GE(logs->count(L::warn, c.error), 1u);
        EXPECT_GE(logs->count(L::info, "L2 WS disconnected for AAPL, reconnecting in 5s..."), 1u);
        // Attempts reach the fake, but none becomes a recorded connection.
        EXPECT_EQ(fake.recorder().connection_count(), 0u);
        stop_tx.send(true);
        expect_ended(h);
    }
}

TEST_F(WsFeed, PlainWsOnlyToLoopback) {
    // A plain ws URL to a host that is not loopback fails as a connect failure, with a warning
    // that names the host.
    L2FeedHandle h = start("ws://example.invalid/api/ws/l2");
    EXPECT_TRUE(logs->wait_for(L::warn, "L2 WS connect failed (ws://example.invalid/api/ws/l2): plain ws:// is allowed "
                                        "only to loopback hosts, not example.invalid"));
    stop_tx.send(true);
    expect_ended(h);
}

TEST_F(WsFeed, ShutdownAtEachStage) {
    // Already true: one line, nothing connects.
    {
        FakeDepthWs fake(false);
        // The watch starts true, so the feed sees the stop before its first connect. No key is
        // given.
        auto [tx, rx] = runtime::Watch<bool>::create(true);
        WsFeedOptions o;
        o.timings = fast();
        o.executor = rt.executor();
        L2FeedHandle h = spawn_ws_feed(fake.url(), "AAPL", std::nullopt, false, false, std::move(rx), o);
        expect_ended(h);
        EXPECT_EQ(logs->count(L::info, "L2 WS task: shutdown before connect for AAPL"), 1u);
        EXPECT_EQ(fake.recorder().attempts(), 0u);
    }
    // During a hanging connect: a stored false does not end it, true does at once.
    {
        FakeDepthWs fake(false);
        fake.recorder().set_default_script({DepthScript::Mode::HangHandshake, true, {}});
        WsFeedTimings t = fast();
        // A 60 s handshake limit leaves the stop as the only thing that can end the connect within
        // kWait.
        t.handshake_timeout = 60s;
        L2FeedHandle h = start(fake.url(), false, false, t);
        ASSERT_TRUE(fake.recorder().wait_until([&] { return fake.recorder().attempts() == 1; }, kWait));
        stop_tx.send(false);
        // Within 50 ms no record arrives and the channel stays open, so storing false changes
        // nothing.
        EXPECT_FALSE(h.depth_rx.recv_blocking_for(50ms).ok() || h.depth_rx.is_closed());
        stop_tx.send(true);
        expect_ended(h);
        EXPECT_EQ(logs->count(L::info, "L2 WS task: shutdown during connect for AAPL"), 1u);
    }
    // During the pause after a refusal: no further line; the owner gone counts as a stop too.
    for (bool drop_owner : {false, true}) {
        logs->clear();
        FakeDepthWs fake(false);
        fake.recorder().set_default_script({DepthScript::Mode::Refuse, true, {}});
        WsFeedTimings t = fast();
        // A 60 s pause keeps the feed waiting after the refusal until the stop, or the dropped
        // sender, ends it.
        t.reconnect_pause = 60s;
        L2FeedHandle h = start(fake.url(), false, false, t);
        ASSERT_TRUE(logs->wait_for(L::info, "L2 WS disconnected for AAPL"));
        stop_tx.send(false);
        EXPECT_FALSE(h.depth_rx.recv_blocking_for(50ms).ok() || h.depth_rx.is_closed());
        // Resetting the sender drops the watch's owner, which the feed must treat as a stop.
        if (drop_owner) stop_tx = {};
        else stop_tx.send(true);
        expect_ended(h);
        // The log, cleared at the start of each pass, holds exactly two lines, and a single
        // attempt shows the pause never turned into a retry.
        EXPECT_EQ(logs->lines().size(), 2u);
        EXPECT_EQ(fake.recorder().attempts(), 1u);
    }
}

TEST_F(WsFeed, ReceiverGoneEndsTheTaskOnlyForDepthTradeAndVolume) {
    FakeDepthWs fake(false);
    // The fake sends only after the receivers are gone: a depth command (the second text) is sent
    // once they are dropped, so a slow test thread cannot let the messages in before.
    DepthScript sc;
    // Status and contract info go to receivers that are gone without ending the task. The depth
    // record is what ends it.
    sc.steps = {DepthStep::await_texts(2), bin(testing::depth_status_msg(1, "AAPL", "lost")),
                bin(testing::contract_info_msg(2, "AAPL", "a", "b", "c")), depth(3)};
    fake.recorder().queue_script(sc);
    L2FeedHandle h = start(fake.url());
    // Three receivers are dropped; the trade and volume receivers stay held.
    h.status_rx = {};
    h.contract_info_rx = {};
    h.depth_rx = {};
    ASSERT_TRUE(h.depth_cmd_tx.send_blocking(25).ok());
    EXPECT_TRUE(logs->wait_for(L::debug, "Receiver dropped, closing WS"));
    // The task's end closes the trade channel even though its receiver is still held.
    EXPECT_EQ(h.trade_rx.recv_blocking_for(kWait).error(), runtime::RecvError::Closed);
    EXPECT_TRUE(fake.recorder().wait_until([&] { return fake.recorder().connections()[0].closes == 1; }, kWait));
    EXPECT_EQ(fake.recorder().connection_count(), 1u);
    // A receiver that is gone ends the feed for good, so no reconnect line appears.
    EXPECT_EQ(logs->count(L::info, "reconnecting"), 0u);
}

TEST_F(WsFeed, SlowConsumerLosesNothingAndCommandsWaitForTheNextConnection) {
    FakeDepthWs fake(false);
    std::vector<std::string> burst;
    // Positions equal sequence numbers, 1 to 2500, so both order and loss can be read from the
    // position.
    for (std::uint64_t k = 1; k <= 2500; ++k) burst.push_back(testing::depth_msg(k, "AAPL", static_cast<std::int32_t>(k), 1, "ask", 1, 1));
    DepthScript first;
    first.steps = {DepthStep::blast(burst, 1),
                   DepthStep::trickle(testing::depth_msg(2501, "AAPL", 2501, 1, "ask", 1, 1), 4, 30ms),
                   DepthStep::close()};
    fake.recorder().queue_script(first);
    DepthScript second;
    // The second connection waits for three texts: subscribe_l1 and the two commands queued during
    // the pause.
    second.steps = {DepthStep::await_texts(3), depth(1, 7)};
    fake.recorder().set_default_script(second);
    WsFeedTimings t = fast();
    // A 300 ms pause gives the test time to queue commands between the two connections.
    t.reconnect_pause = 300ms;
    // l1 true makes the subscribe text subscribe_l1 and makes the connected line name L1.
    L2FeedHandle h = start(fake.url(), false, true, t);
    // The feed waits on the full channel; nothing is dropped and nothing grows.
    ASSERT_TRUE(varnel::testing::eventually([&] { return h.depth_rx.size() == kDepthCapacity; }));
    // Every position from 1 to 2501 arrives once, in order, after the consumer starts reading.
    for (std::int32_t k = 1; k <= 2501; ++k) ASSERT_EQ(next(h.depth_rx).position, k);
    // Commands given while paused go out on the next connection, in order, after its subscription.
    ASSERT_TRUE(logs->wait_for(L::info, "L2 WS disconnected for AAPL"));
    h.depth_cmd_tx.try_send(11).value();
    h.depth_cmd_tx.try_send(12).value();
    EXPECT_EQ(next(h.depth_rx).operation, DepthOperation::Clear);
    EXPECT_EQ(next(h.depth_rx).position, 7);
    ASSERT_TRUE(fake.recorder().wait_texts(1, 3, kWait));
    EXPECT_EQ(fake.recorder().connections().at(1).texts,
              (std::vector<std::string>{R"({"action":"subscribe_l1","symbol":"AAPL"})",
                                        R"({"action":"set_depth","depth":11,"symbol":"AAPL"})",
                                        R"({"action":"set_depth","depth":12,"symbol":"AAPL"})"}));
    // One connected line per connection, two in all.
    EXPECT_EQ(logs->count(L::info, "L1 WS connected, subscribed to AAPL"), 2u);
    EXPECT_EQ(logs->count(L::err, ""), 0u);
    // Dropping the command sender is logged once and does not end the task; only the stop does.
    h.depth_cmd_tx = {};
    EXPECT_TRUE(logs->wait_for(L::debug, "L2 WS: command channel closed for AAPL"));
    stop_tx.send(true);
    expect_ended(h);
    EXPECT_EQ(logs->count(L::debug, "command channel closed"), 1u);
}

TEST(WsFeedSetup, DefaultsAndConnectionUrl) {
    const WsFeedTimings t;
    // These are the defaults that fast() overrides.
    EXPECT_EQ(t.reconnect_pause, 5s);
    EXPECT_EQ(t.read_window, 60s);
    EXPECT_EQ(kWsReadMessageMax, 2u * 1024 * 1024);
    // No key leaves the URL unchanged, and an existing query gets & instead of ?. An empty key
    // still adds api_key=. Each of &, #, %, space, /, + and = is percent-encoded.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
        {"wss://h/api/ws/l2", std::nullopt, "wss://h/api/ws/l2"},
        {"wss://h/api/ws/l2", "abc", "wss://h/api/ws/l2?api_key=abc"},
        {"wss://h/p?x=1", "abc", "wss://h/p?x=1&api_key=abc"},
        {"wss://h/p", "", "wss://h/p?api_key="},
        {"wss://h/p", "a&b#c%d e/+=", "wss://h/p?api_key=a%26b%23c%25d%20e%2F%2B%3D"},
    };
    for (const auto& [url, key, want] : cases) EXPECT_EQ(ws_connection_url(url, key), want);
}

// The largest message the service sends, a snapshot of two full sides in the widest canonical form,
// fits the limit with room to spare.
TEST(WsFeedSetup, LimitHoldsTheWidestFullSnapshot) {
    using W = testing::MsgPackWriter::Width;
    testing::MsgPackWriter w;
    // Every number uses its widest encoding and each row map has five keys, so the rows are as
    // large as a valid snapshot allows.
    w.map(5).key("seq").uint(~0ull, W::W64).key("type").str("snapshot").key("symbol").str("BRK.B");
    std::size_t rows_at = 0;
    for (const char* side : {"bids", "asks"}) {
        w.key(side).array(static_cast<std::uint32_t>(kMaxRowsPerSide), W::W32);
        // Set only for the first side: the offset just after its array header and before any row.
        if (!rows_at) rows_at = w.bytes().size();
        for (std::size_t k = 0; k < kMaxRowsPerSide; ++k) {
            // Bytes per row: map header 1, position key 9 and int64 9, side key 5 and value 4,
            // price key 6 and f64 9, size key 5 and int64 9, exchange key 9 and its 15-byte value
            // 16. That makes 82.
            w.map(5).key("position").sint(static_cast<std::int64_t>(k), W::W64).key("side").str(side[0] == 'b' ? "bid" : "ask");
            w.key("price").f64(187.25).key("size").sint(1'000'000, W::W64).key("exchange").str("EXCHANGE-CODE15");
        }
    }
    const std::string bytes = w.take();
    // The 10 bytes taken away are the asks key (1 + 4) and its 32-bit array header (1 + 4), which
    // sit between the two sides' rows.
    EXPECT_EQ((bytes.size() - rows_at - 10) / (2 * kMaxRowsPerSide), 82u);  // bytes per row
    // Two sides of kMaxRowsPerSide rows at 82 bytes each, plus the header, must fit in
    // kWsReadMessageMax.
    EXPECT_LE(bytes.size(), kWsReadMessageMax);
    auto r = decode_l2_envelope(bytes);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Every ask row is kept, so a full side decodes without loss.
    EXPECT_EQ(std::get<L2Message::Snapshot>(r->body.value).asks.size(), kMaxRowsPerSide);
}

}  // namespace
}  // namespace varnel::depthwatch
