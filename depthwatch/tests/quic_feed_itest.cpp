// The QUIC feed against the fake depth service's QUIC half over verified QUIC: subscription lines,
// datagrams and frames into records, depth commands, every authentication reply, bad frames, closing,
// refusing and dead services, hostile close reasons and stalled frames, and the shutdown signal at
// each stage. Waits are milliseconds.
#include "testing/src/counting_new.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "depthwatch/src/message.hpp"
#include "depthwatch/src/quic_client.hpp"
#include "depthwatch/tests/support/hostile_text.hpp"
#include "depthwatch/tests/support/log_capture.hpp"
#include "depthwatch/tests/support/silence.hpp"
#include "runtime/src/runtime.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_depth_quic/fake_depth_quic.hpp"
#include "testing/src/msgpack_writer.hpp"
#include "testing/src/udp_delay_relay.hpp"

namespace varnel::depthwatch {
namespace {

using namespace std::chrono_literals;
using testing::FakeQuicDepth;
using testing::FakeQuicDepthOptions;
using testing::QuicAuthReply;
using testing::UniEnd;
using L = spdlog::level::level_enum;

constexpr auto kWait = varnel::testing::kWaitLimit;  // a guard against hangs, never a timing goal
const std::string kKey = "SENTINEL-quic-key";

// Quick retries; the limits that end a healthy connection when the machine is slow stay long, and the
// tests of those limits shorten them.
QuicFeedTimings fast() {
    QuicFeedTimings t;
    t.reconnect_pause = 20ms;
    t.auth_reply_timeout = 10s;
    t.frame_stall_timeout = 10s;
    return t;
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> depth(std::uint64_t seq, double price) {
    return bytes(testing::depth_msg(seq, "AAPL", 0, 0, "bid", price, 100, "NSDQ"));
}
// A frame's start: its header, then n of the bytes it declares.
std::vector<std::uint8_t> with_bytes(std::vector<std::uint8_t> header, std::size_t n) {
    header.resize(header.size() + n, 0x80);
    return header;
}

class QuicFeed : public ::testing::Test {
protected:
    void SetUp() override {
        logs = test::capture_logs();
        logs->clear();
    }
    void TearDown() override {
        for (const auto& l : logs->lines()) EXPECT_EQ(l.text.find("SENTINEL"), std::string::npos) << l.text;
    }

    L2FeedHandle start(const std::string& url, std::string symbol = "AAPL", bool luld = false, bool l1 = false,
                       QuicFeedTimings t = fast(), std::optional<std::string> key = kKey) {
        auto [tx, rx] = runtime::Watch<bool>::create(false);
        stop_tx = std::move(tx);
        QuicFeedOptions o;
        o.timings = t;
        o.extra_ca_pem = testing::test_ca().cert_pem();
        o.executor = rt.executor();
        return quic_client::spawn_quic_feed(url, std::move(symbol), std::move(key), luld, l1, std::move(rx), o);
    }

    // A Level-2 feed of AAPL on `fake` whose frames may stall for `stall`, once it has subscribed.
    L2FeedHandle subscribed(const FakeQuicDepth& fake, std::chrono::milliseconds stall) {
        QuicFeedTimings t = fast();
        t.frame_stall_timeout = stall;
        auto h = start(fake.url(), "AAPL", false, false, t);
        EXPECT_TRUE(wait(L::info, "L2 QUIC: authenticated and subscribed to AAPL"));
        return h;
    }

    DepthEvent next_depth(L2FeedHandle& h) {
        auto r = h.depth_rx.recv_blocking_for(kWait);
        EXPECT_TRUE(r.ok());
        return r.ok() ? std::move(r.value()) : DepthEvent{};
    }

    // The task has ended: the receivers report the end.
    void expect_ended(L2FeedHandle& h) {
        while (h.depth_rx.recv_blocking_for(kWait).ok()) {
        }
        EXPECT_EQ(h.trade_rx.recv_blocking_for(kWait).error(), runtime::RecvError::Closed);
    }

    bool wait(L level, const std::string& part) { return logs->wait_for(level, part); }

    std::shared_ptr<test::CaptureSink> logs;
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
    runtime::WatchSender<bool> stop_tx;
};

TEST_F(QuicFeed, SubscribesStreamsForwardsDepthAndStopsWithCloseCodeZero) {
    FakeQuicDepth fake;
    auto h = start(fake.url(), "AAPL", /*luld=*/true, /*l1=*/true);
    ASSERT_TRUE(wait(L::info, "L1 QUIC: authenticated and subscribed to AAPL (with LULD)"));
    EXPECT_EQ(logs->count(L::info, "L2 QUIC: connected to 127.0.0.1:" + std::to_string(fake.port())), 1u);
    ASSERT_TRUE(fake.wait_lines(0, 3));
    EXPECT_EQ(fake.lines(0), (std::vector<std::string>{"{\"action\":\"auth\",\"api_key\":\"" + kKey + "\"}",
                                                       "{\"action\":\"subscribe_l1\",\"symbol\":\"AAPL\"}",
                                                       "{\"action\":\"subscribe_luld\",\"symbol\":\"AAPL\"}"}));

    ASSERT_TRUE(fake.send_datagram(0, depth(1, 10.5)));
    EXPECT_EQ(next_depth(h).price, 10.5);
    ASSERT_TRUE(fake.send_datagram(0, bytes("garbage")));
    ASSERT_TRUE(wait(L::debug, "Failed to decode QUIC datagram: "));
    ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(depth(5, 11.5))));
    EXPECT_EQ(next_depth(h).price, 11.5);
    EXPECT_EQ(logs->count(L::warn, "L2 QUIC seq gap: 3 messages missed (last=1, got=5)"), 1u);

    // More streams than may be open at once: each finished one makes room for the next.
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(depth(6 + i, i))));
    for (int i = 0; i < 150; ++i) ASSERT_EQ(next_depth(h).price, i);

    ASSERT_TRUE(h.depth_cmd_tx.try_send(25).ok());
    ASSERT_TRUE(fake.wait_lines(0, 4));
    EXPECT_EQ(fake.lines(0)[3], "{\"action\":\"set_depth\",\"symbol\":\"AAPL\",\"depth\":25}");
    ASSERT_TRUE(wait(L::debug, "L2 QUIC: sent set_depth 25 for AAPL"));
    h.depth_cmd_tx = {};
    ASSERT_TRUE(wait(L::debug, "L2 QUIC: command channel closed for AAPL"));
    ASSERT_TRUE(fake.send_datagram(0, depth(200, 12.5)));
    EXPECT_EQ(next_depth(h).price, 12.5);

    stop_tx.send(true);
    ASSERT_TRUE(fake.wait_closed(0));
    auto c = fake.close_of(0);
    EXPECT_TRUE(c->by_peer && c->application);
    EXPECT_EQ(c->code, 0u);
    EXPECT_EQ(c->reason, "shutdown");
    expect_ended(h);
    EXPECT_EQ(logs->count(L::info, "L2 QUIC: shutdown signal for AAPL"), 1u);
    EXPECT_EQ(logs->count(L::info, "L2 QUIC: clean disconnect for AAPL"), 1u);
    EXPECT_EQ(logs->count(L::info, "reconnecting in 3s"), 0u);
}

// A burst of datagrams larger than the depth channel, depth rows mixed with prints and undecodable
// datagrams: every record arrives once and in order on its channel, and no sequence number is missed.
TEST_F(QuicFeed, DatagramBurstKeepsEveryRecordInOrder) {
    FakeQuicDepth fake;
    auto h = start(fake.url());
    ASSERT_TRUE(fake.wait_lines(0, 2));
    constexpr int kCount = 4000;  // four times the depth channel's capacity
    std::vector<std::vector<std::uint8_t>> burst;
    std::vector<double> depth_prices, trade_prices;
    std::uint64_t seq = 0;
    for (int i = 0; i < kCount; ++i) {
        const double price = i;
        if (i % 50 == 17) {
            burst.push_back(bytes("garbage"));
        } else if (i % 9 == 4) {
            burst.push_back(bytes(testing::trade_msg(++seq, "AAPL", "10:00:00", price, 1, "NSDQ")));
            trade_prices.push_back(price);
        } else {
            burst.push_back(depth(++seq, price));
            depth_prices.push_back(price);
        }
    }
    ASSERT_EQ(fake.send_datagrams(0, burst), burst.size());
    std::vector<double> got;
    while (got.size() < depth_prices.size()) {
        auto d = h.depth_rx.recv_blocking_for(kWait);
        ASSERT_TRUE(d.ok()) << "depth rows received: " << got.size() << " of " << depth_prices.size();
        got.push_back(d.value().price);
    }
    EXPECT_EQ(got, depth_prices);
    got.clear();
    while (got.size() < trade_prices.size()) {
        auto t = h.trade_rx.recv_blocking_for(kWait);
        ASSERT_TRUE(t.ok()) << "prints received: " << got.size() << " of " << trade_prices.size();
        got.push_back(t.value().price);
    }
    EXPECT_EQ(got, trade_prices);
    EXPECT_EQ(h.depth_rx.try_recv().error(), runtime::RecvError::Empty);
    EXPECT_EQ(logs->count(L::warn, "L2 QUIC seq gap"), 0u);
}

TEST_F(QuicFeed, BadFramesCostOnlyTheirStream) {
    FakeQuicDepth fake;
    auto h = subscribed(fake, 2s);  // the stalled frame's wait; a healthy megabyte never pauses that long
    auto two = FakeQuicDepth::frame(depth(0, 1.0));
    auto second = FakeQuicDepth::frame(depth(0, 99.0));
    two.insert(two.end(), second.begin(), second.end());
    auto truncated = FakeQuicDepth::frame_header(50);
    truncated.push_back(0x80);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        UniEnd end;
        L level;
        const char* line;  // nullptr: no line
        bool delivers = false;
    } cases[] = {
        {"length 1,000,000 is read", [] {
             auto f = FakeQuicDepth::frame_header(1'000'000);
             f.resize(4 + 1'000'000, 0xc1);
             return f;
         }(), UniEnd::Finish, L::debug, "Failed to decode QUIC stream payload: ", false},
        {"length 1,000,001 is refused", FakeQuicDepth::frame_header(1'000'001), UniEnd::Finish, L::warn,
         "QUIC reliable stream payload too large: 1000001 bytes", false},
        {"length 0", FakeQuicDepth::frame_header(0), UniEnd::Finish, L::debug, "Failed to decode QUIC stream payload: ",
         false},
        {"two frames: only the first", two, UniEnd::Finish, L::debug, nullptr, true},
        {"truncated", truncated, UniEnd::Finish, L::debug, nullptr, false},
        {"stalled", truncated, UniEnd::Stall, L::debug, nullptr, false},
        {"reset", truncated, UniEnd::Reset, L::debug, nullptr, false},
    };
    // The healthy frame's stream was opened after the bad one's, so it comes after it: at once behind a
    // bad frame, at the stall limit behind a stalled one.
    double price = 100;
    for (auto& c : cases) {
        const std::size_t before = c.line ? logs->count(c.level, c.line) : 0;
        ASSERT_TRUE(fake.send_uni(0, c.bytes, c.end)) << c.what;
        ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(depth(0, ++price)))) << c.what;
        std::vector<double> got{next_depth(h).price};
        if (c.delivers) got.push_back(next_depth(h).price);
        const std::vector<double> want = c.delivers ? std::vector<double>{1.0, price} : std::vector<double>{price};
        EXPECT_EQ(got, want) << c.what;
        if (c.line) {
            EXPECT_TRUE(varnel::testing::eventually([&] { return logs->count(c.level, c.line) == before + 1; }))
                << c.what;
        }
    }
    EXPECT_EQ(fake.connection_count(), 1u);
    stop_tx.send(true);
    expect_ended(h);
}

TEST_F(QuicFeed, AuthenticationReplies) {
    struct Case {
        QuicAuthReply reply;
        const char* symbol;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {QuicAuthReply::Ok, "OK1", nullptr},
        {QuicAuthReply::Len4096, "LONG", nullptr},
        {QuicAuthReply::OkFalse, "FALSE", "QUIC auth failed: {\"ok\":false}"},
        {QuicAuthReply::Okay, "OKAY", "QUIC auth failed: {\"status\":\"okay\"}"},
        {QuicAuthReply::Empty, "EMPTY", "L2 QUIC connection error for EMPTY: QUIC auth failed: "},
        {QuicAuthReply::Len4097, "HUGE", "Response too large"},
        {QuicAuthReply::InvalidUtf8, "UTF", "invalid utf-8"},
        {QuicAuthReply::FinNoNewline, "FIN", "read_line failed: stream finished early"},
        {QuicAuthReply::Silence, "SILENT", "read_line failed: timed out"},
    };
    for (auto& c : cases) {
        FakeQuicDepthOptions o;
        o.auth = c.reply;
        FakeQuicDepth fake(o);
        QuicFeedTimings t = fast();
        if (c.reply == QuicAuthReply::Silence) t.auth_reply_timeout = 500ms;
        auto h = start(fake.url(), c.symbol, false, false, t);
        if (!c.error) {
            EXPECT_TRUE(wait(L::info, std::string("QUIC: authenticated and subscribed to ") + c.symbol)) << c.symbol;
        } else {
            EXPECT_TRUE(wait(L::warn, std::string("L2 QUIC connection error for ") + c.symbol + ": ")) << c.symbol;
            EXPECT_GE(logs->count(L::warn, c.error), 1u) << c.symbol;
            // And again after the pause, until stopped.
            EXPECT_TRUE(wait(L::info, std::string("L2 QUIC disconnected for ") + c.symbol + ", reconnecting in 3s..."));
            EXPECT_TRUE(fake.wait_connections(2)) << c.symbol;
        }
        stop_tx.send(true);
        expect_ended(h);
    }
}

TEST_F(QuicFeed, ServiceCloseDeadServiceAndNoServiceReconnect) {
    {
        FakeQuicDepth fake;
        auto h = start(fake.url(), "CLS");
        ASSERT_TRUE(wait(L::info, "authenticated and subscribed to CLS"));
        fake.close(0, 9, "maintenance");
        const std::string text = "QUIC datagram read error: closed by peer: application code 9 (maintenance)";
        ASSERT_TRUE(wait(L::err, text));
        ASSERT_TRUE(wait(L::warn, "L2 QUIC connection error for CLS: " + text));
        ASSERT_TRUE(fake.wait_lines(1, 2));  // authenticated and subscribed again
        stop_tx.send(true);
        expect_ended(h);
    }
    {
        // The service falls silent (nothing comes through the path either way): the feed shows it lost
        // within the idle time-out of the service's last packet, not a third later.
        constexpr auto kIdle = test::kSilentIdle;
        FakeQuicDepthOptions fo;
        fo.idle_timeout = kIdle;
        FakeQuicDepth fake(fo);
        testing::UdpDelayRelay path(fake.port(), 0, 0ms);
        QuicFeedTimings t = fast();
        t.idle_timeout = kIdle;
        auto h = start(path.quic_url(), "DEAD", false, false, t);
        ASSERT_TRUE(wait(L::info, "authenticated and subscribed to DEAD"));
        ASSERT_TRUE(fake.send_datagram(0, depth(1, 10.5)));
        EXPECT_EQ(next_depth(h).price, 10.5);
        path.drop_all(true);
        const auto silent_from = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait(L::err, "QUIC datagram read error: connection lost: timed out"));
        const auto lost_after = std::chrono::steady_clock::now() - silent_from;
        EXPECT_LT(lost_after, test::kSilentBound)
            << std::chrono::duration_cast<std::chrono::milliseconds>(lost_after).count() << " ms";
        ASSERT_TRUE(wait(L::warn, "L2 QUIC connection error for DEAD: "));
        ASSERT_TRUE(logs->wait_for(L::info, "L2 QUIC disconnected for DEAD, reconnecting in 3s..."));
        stop_tx.send(true);
        expect_ended(h);
    }
    {
        // Nothing listens on the port: every attempt fails, until stopped.
        std::string url;
        {
            FakeQuicDepth gone;
            url = gone.url();
        }
        QuicFeedTimings t = fast();
        t.idle_timeout = 200ms;
        auto h = start(url, "NONE", false, false, t);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(wait(L::warn, "L2 QUIC connection error for NONE: "));
        stop_tx.send(true);
        expect_ended(h);
    }
}

// A service that closes with a reason holding the key, a forged line, terminal escapes and bytes that
// are not UTF-8, or a kilobyte of text: the log lines and the trouble shown to the user carry the
// reason cleaned, masked and cut.
TEST_F(QuicFeed, HostileCloseReasonIsCleanedInEveryLineAndTheTrouble) {
    QuicFeedTimings t = fast();
    t.reconnect_pause = 600s;  // the trouble stays up until the feed is stopped
    const std::string shown = "QUIC datagram read error: closed by peer: application code 9 (";
    std::size_t n = 0;
    for (const auto& c : test::hostile_texts(kKey)) {
        FakeQuicDepth fake;
        const std::string symbol = "CLOSE" + std::to_string(++n);
        auto h = start(fake.url(), symbol, false, false, t);
        ASSERT_TRUE(wait(L::info, "authenticated and subscribed to " + symbol)) << c.what;
        const std::size_t from = logs->lines().size();
        fake.close(0, 9, c.text);
        ASSERT_TRUE(wait(L::warn, "L2 QUIC connection error for " + symbol + ": " + shown)) << c.what;
        EXPECT_EQ(logs->count(L::err, shown), n) << c.what;
        FeedTrouble trouble;
        ASSERT_TRUE(h.trouble_rx.wait_until_blocking([&](const FeedTrouble& v) {
            trouble = v;
            return v.has_value();
        }));
        EXPECT_TRUE(trouble->starts_with("Reconnecting in 600s: " + shown)) << *trouble;
        EXPECT_TRUE(test::fit_for_a_line(*trouble, kKey)) << c.what;
        const auto lines = logs->lines();
        for (std::size_t k = from; k < lines.size(); ++k) {
            if (lines[k].text.find("closed by peer") == std::string::npos) continue;
            EXPECT_TRUE(test::fit_for_a_line(lines[k].text, kKey)) << c.what;
        }
        stop_tx.send(true);
        expect_ended(h);
    }
}

// A stream whose frame stalls (its header declares a megabyte and a few bytes follow, only part of a
// header comes, or the stream is opened and never used, so that only later streams show it) holds the
// frames of later streams until the stall limit ends it: the service's data is applied in the order it
// was sent. A datagram waits no longer than that, and the stalled frame costs only the bytes it sent,
// not what it declares.
TEST_F(QuicFeed, StalledFrameHoldsLaterFramesUntilTheStallLimitAndCostsWhatItSent) {
    FakeQuicDepth fake;
    constexpr auto kStall = 400ms;
    auto h = subscribed(fake, kStall);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stalled;
    } cases[] = {
        {"declares 1,000,000, sends 6", with_bytes(FakeQuicDepth::frame_header(1'000'000), 6)},
        {"declares 1,000,000, sends nothing", FakeQuicDepth::frame_header(1'000'000)},
        {"declares 600,000, sends 1,000", with_bytes(FakeQuicDepth::frame_header(600'000), 1'000)},
        {"half a header", {0x00, 0x0f}},
        {"opened and never used", {}},
    };
    double price = 0;
    for (const auto& c : cases) {
        const std::size_t grew = testing::heap::peak_growth([&] {
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_TRUE(fake.send_uni(0, c.stalled, UniEnd::Stall)) << c.what;
            // A frame behind it and a datagram: the frame only once the stalled one has ended.
            const double behind = ++price;
            ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(depth(0, behind)))) << c.what;
            ASSERT_TRUE(fake.send_datagram(0, depth(0, ++price))) << c.what;
            // Both wait: the datagram came after the frame's stream, which came after the stalled one.
            std::vector<double> got{next_depth(h).price};
            EXPECT_GE(std::chrono::steady_clock::now() - sent, kStall) << c.what;
            got.push_back(next_depth(h).price);
            ASSERT_EQ(got, (std::vector<double>{behind, price})) << c.what;
            ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(depth(0, ++price)))) << c.what;
            ASSERT_EQ(next_depth(h).price, price) << c.what;
        });
        ASSERT_FALSE(HasFatalFailure()) << c.what;
        EXPECT_LT(grew, 256u * 1024) << c.what;
    }
    EXPECT_EQ(fake.connection_count(), 1u);
    stop_tx.send(true);
    expect_ended(h);
}

// Behind one stalled stream, more finished frames than the service may have streams open at once:
// the feed holds no more of them than that (the service waits for room), and hands every one on in
// the order of its stream once the stall limit has ended the first.
TEST_F(QuicFeed, FramesBehindAStalledStreamKeepTheirOrderAndTheirBound) {
    FakeQuicDepth fake;
    constexpr std::chrono::milliseconds kStall = 1s;
    auto h = subscribed(fake, kStall);
    const auto stalled_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame_header(50), UniEnd::Stall));
    constexpr int kBehind = 250;  // the transport lets the service open 100 at once, the stalled one included
    std::atomic<int> pushed{0};
    std::thread sender([&] {
        for (int i = 0; i < kBehind; ++i) {
            ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(depth(0, i)))) << i;
            ++pushed;
        }
    });
    // Nothing is handed on, so nothing is let go, before the limit: the service is held at its count.
    // (Judged only when both were looked at before the limit: a busy machine may oversleep.)
    std::this_thread::sleep_until(stalled_at + kStall * 9 / 10);
    const int held = pushed.load();
    auto early = h.depth_rx.try_recv();
    if (std::chrono::steady_clock::now() < stalled_at + kStall) {
        EXPECT_LE(held, 99);
        EXPECT_FALSE(early.ok());
    }
    int i = 0;
    if (early.ok()) {
        ASSERT_EQ(early.value().price, i++);
    }
    for (; i < kBehind; ++i) ASSERT_EQ(next_depth(h).price, i);
    EXPECT_GE(std::chrono::steady_clock::now() - stalled_at, kStall);
    sender.join();
    stop_tx.send(true);
    expect_ended(h);
}

// A path that holds back the service's large packets (as a lost and resent packet is) lets a small
// update on a later stream arrive before the snapshot on the stream before it; the update is still
// applied last, so the ladder shows it and not the snapshot's older price.
TEST_F(QuicFeed, AnUpdateThatOvertakesTheSnapshotOnThePathIsStillAppliedAfterIt) {
    FakeQuicDepth fake;
    testing::UdpDelayRelay path(fake.port(), 1'000, 300ms);
    auto h = start(path.quic_url());
    ASSERT_TRUE(wait(L::info, "L2 QUIC: authenticated and subscribed to AAPL"));
    constexpr std::size_t kRows = 5'000;  // about 200 kB
    for (int trial = 0; trial < 4; ++trial) {
        const double price = 100 + trial;
        std::vector<testing::WireRow> bids;
        for (std::size_t k = 0; k < kRows; ++k)
            bids.push_back({static_cast<std::int32_t>(k), "bid", price - 0.01 * static_cast<double>(k), 100, "NSDQ"});
        path.arm(true);
        ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(bytes(testing::snapshot_msg(1, "AAPL", bids, {})))));
        // An update of the best bid (operation 1), small enough to pass the path at once.
        const auto update = bytes(testing::depth_msg(2, "AAPL", 0, 1, "bid", price + 0.5, 100, "NSDQ"));
        ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(update)));
        DepthEvent last;
        for (std::size_t k = 0; k <= kRows; ++k) last = next_depth(h);
        path.arm(false);
        EXPECT_EQ(last.price, price + 0.5) << "trial " << trial;
        EXPECT_EQ(last.operation, DepthOperation::Update) << "trial " << trial;
    }
    EXPECT_GT(path.delayed(), 0u);
    stop_tx.send(true);
    expect_ended(h);
}

// An update D that the service sends before a snapshot on its next stream is applied before it, so the
// ladder ends on the snapshot's newer price, whatever hands on no frame ahead of both (the turn passes
// it and D's turn comes at that moment), and when D and the snapshot's stream land together while the
// feed is between taking datagrams and accepting streams. The relay keeps the service's packets of a
// round back and lets them land together; the feed's own arrival numbers show that D reached the
// transport before the snapshot's stream.
TEST_F(QuicFeed, AnUpdateSentBeforeASnapshotIsAppliedBeforeItWhateverPassesAheadOfThem) {
    enum class Ahead { Reset, Stalled, MissingThenReset, Between };
    struct Case {
        const char* what;
        Ahead ahead;
        int rounds;
    } cases[] = {
        {"a stream reset before its first byte", Ahead::Reset, 20},
        {"a stream stalled past the limit", Ahead::Stalled, 20},
        {"a missing stream, then a reset one", Ahead::MissingThenReset, 20},
        {"D and the snapshot's stream landing between the feed's take and its accept", Ahead::Between, 200},
    };
    // A packet that carries D is larger than one of acknowledgements, a reset or a frame's header alone.
    constexpr std::size_t kLargerThanAnyButD = 90;
    constexpr std::size_t kFiller = 1'000;
    constexpr int kFillers = 4;
    constexpr std::size_t kShortBytes = 20'000;
    for (const auto& c : cases) {
        FakeQuicDepth fake;
        testing::UdpDelayRelay path(fake.port(), 0, 0ms);
        auto [tx, rx] = runtime::Watch<bool>::create(false);
        stop_tx = std::move(tx);
        QuicFeedOptions o;
        o.timings = fast();
        o.timings.frame_stall_timeout = 300ms;
        o.extra_ca_pem = testing::test_ca().cert_pem();
        o.executor = rt.executor();
        std::mutex mu;
        std::vector<std::uint64_t> opened_after;  // of each frame handed on
        o.on_frame = [&](std::int64_t, std::uint64_t after) {
            std::lock_guard lk(mu);
            opened_after.push_back(after);
        };
        auto h = quic_client::spawn_quic_feed(path.quic_url(), "AAPL", kKey, false, false, std::move(rx), o);
        ASSERT_TRUE(wait(L::info, "L2 QUIC: authenticated and subscribed to AAPL")) << c.what;
        std::uint64_t seq = 0;
        std::uint64_t datagrams = 0;  // sent on the connection so far: D's arrival number
        int older = 0;
        int placed = 0;  // rounds in which D reached the transport before the snapshot's stream
        for (int round = 0; placed < c.rounds; ++round) {
            // A round whose D left the service after the snapshot's stream tells nothing; few do.
            ASSERT_LT(round, 2 * c.rounds) << c.what << ": D reached the feed after the snapshot's stream too often";
            const double old_price = 100 + round, new_price = 200 + round;
            path.hold(true);
            switch (c.ahead) {
                case Ahead::Reset: ASSERT_TRUE(fake.send_uni(0, {}, UniEnd::Reset)); break;
                case Ahead::Stalled:
                    ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame_header(50), UniEnd::Stall));
                    break;
                case Ahead::MissingThenReset:
                    ASSERT_TRUE(fake.send_uni(0, {}, UniEnd::Stall));  // opened, never a byte on the wire
                    ASSERT_TRUE(fake.send_uni(0, {}, UniEnd::Reset));
                    break;
                case Ahead::Between: {
                    // Datagrams that are no message wake the feed; then a stream whose frame ends short
                    // keeps the transport reading while the feed takes no datagram and its accept of
                    // that stream waits for the transport's turn, in which D and the snapshot's stream
                    // land.
                    const std::size_t before = path.held_larger_than(kFiller);
                    for (int i = 0; i < kFillers; ++i)
                        ASSERT_TRUE(fake.send_datagram(0, std::vector<std::uint8_t>(kFiller, 0xc1)));
                    datagrams += kFillers;
                    ASSERT_TRUE(fake.send_uni(0, with_bytes(FakeQuicDepth::frame_header(100'000), kShortBytes)));
                    // The datagrams and most of the stream's packets on the wire.
                    ASSERT_TRUE(testing::eventually([&] {
                        return path.held_larger_than(kFiller) >= before + kFillers + kShortBytes / 1'500;
                    })) << c.what;
                    break;
                }
            }
            const std::size_t before = path.held_larger_than(kLargerThanAnyButD);
            const std::uint64_t d_number = datagrams++;
            ASSERT_TRUE(fake.send_datagram(0, bytes(testing::depth_msg(++seq, "AAPL", 0, 1, "bid", old_price, 100))));
            // D on the wire before the snapshot's stream opens (the service's transport would otherwise
            // send stream data waiting beside it first).
            ASSERT_TRUE(testing::eventually([&] { return path.held_larger_than(kLargerThanAnyButD) > before; }))
                << c.what;
            ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(bytes(testing::snapshot_msg(
                                             ++seq, "AAPL", {{0, "bid", new_price, 100, "NSDQ"}}, {})))));
            path.hold(false);

            DepthEvent last;
            for (int rows = 2; rows > 0; --rows) last = next_depth(h);
            EXPECT_TRUE(last.price == old_price || last.price == new_price) << c.what << ", round " << round;
            // The feed's arrival numbers tell whether D reached the transport before the snapshot's stream.
            std::lock_guard lk(mu);
            ASSERT_EQ(opened_after.size(), static_cast<std::size_t>(round + 1)) << c.what;
            if (opened_after.back() <= d_number) continue;
            ++placed;
            if (last.price == old_price) ++older;
        }
        EXPECT_EQ(older, 0) << c.what << ": rounds whose ladder ended on D's older price, of " << c.rounds;
        stop_tx.send(true);
        expect_ended(h);
        logs->clear();
    }
}

// The stall limit still ends a stalled frame: with every stream the feed lets the service open at
// once stalled, the next frame gets through once the limit has released them.
TEST_F(QuicFeed, StalledFramesEndAtTheStallLimit) {
    FakeQuicDepth fake;
    auto h = subscribed(fake, 300ms);
    constexpr int kOpenAtOnce = 100;  // the transport's bound on incoming streams
    for (int i = 0; i < kOpenAtOnce; ++i)
        ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame_header(50), UniEnd::Stall)) << i;
    ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(depth(0, 42.0))));
    EXPECT_EQ(next_depth(h).price, 42.0);
    EXPECT_EQ(fake.connection_count(), 1u);
    stop_tx.send(true);
    expect_ended(h);
}

// Stalled streams and streams that never showed up, one after another, ahead of a whole frame and a
// datagram: the frame and the datagram wait one stall limit from when they arrived, not one for each
// stream ahead of them.
TEST_F(QuicFeed, WhatWaitsBehindSeveralStalledAndMissingStreamsWaitsOneStallLimit) {
    FakeQuicDepth fake;
    constexpr auto kStall = 1s;
    auto h = subscribed(fake, kStall);
    for (const auto& ahead : {FakeQuicDepth::frame_header(50), std::vector<std::uint8_t>{},
                              with_bytes(FakeQuicDepth::frame_header(50), 6), std::vector<std::uint8_t>{}}) {
        ASSERT_TRUE(fake.send_uni(0, ahead, UniEnd::Stall));
    }
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(depth(0, 1.0))));
    ASSERT_TRUE(fake.send_datagram(0, depth(0, 2.0)));
    EXPECT_EQ(next_depth(h).price, 1.0);
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(next_depth(h).price, 2.0);
    EXPECT_GE(waited, kStall);
    EXPECT_LT(waited, 2 * kStall) << "waited "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    stop_tx.send(true);
    expect_ended(h);
}

// A service that resets stream after stream before its first byte, behind a stalled one: each settles
// its turn at once and costs nothing while the feed waits, and the next real frame still comes.
TEST_F(QuicFeed, StreamsResetBeforeTheirFirstByteCostNothingWhileTheFeedWaits) {
    FakeQuicDepth fake;
    auto h = subscribed(fake, 2s);
    const std::size_t grew = testing::heap::peak_growth([&] {
        ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame_header(50), UniEnd::Stall));
        for (int i = 0; i < 3'000; ++i) ASSERT_TRUE(fake.send_uni(0, {}, UniEnd::Reset)) << i;
        ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(depth(0, 7.0))));
        EXPECT_EQ(next_depth(h).price, 7.0);
    });
    EXPECT_LT(grew, 1024u * 1024);
    stop_tx.send(true);
    expect_ended(h);
}

// Datagrams that come while a frame is on its way wait behind it, all of them: the feed takes them
// off the transport (whose own queue is smaller) into its own, and hands them on in order once the
// frame is through. When even that bound is reached, the oldest go, and one warning says how many.
TEST_F(QuicFeed, DatagramsThatWaitBehindAFrameAreAllHandedOnInOrderAfterIt) {
    constexpr int kDatagrams = 30'000;  // about 2.9 MB
    constexpr std::size_t kPerTick = 200;  // 20,000 a second: the 30,000 take 1.5 s
    constexpr auto kTick = 10ms;
    struct Case {
        const char* what;
        std::size_t bound;
        bool drops;
    } cases[] = {
        {"the feed's bound", QuicFeedOptions{}.waiting_datagram_bytes, false},
        {"a bound of 300 kB", 300'000, true},
    };
    for (const auto& c : cases) {
        FakeQuicDepth fake;
        auto [tx, rx] = runtime::Watch<bool>::create(false);
        stop_tx = std::move(tx);
        QuicFeedOptions o;
        o.timings = fast();
        o.extra_ca_pem = testing::test_ca().cert_pem();
        o.executor = rt.executor();
        o.waiting_datagram_bytes = c.bound;
        auto h = quic_client::spawn_quic_feed(fake.url(), "WAIT", kKey, false, false, std::move(rx), o);
        ASSERT_TRUE(wait(L::info, "L2 QUIC: authenticated and subscribed to WAIT")) << c.what;
        const auto frame = FakeQuicDepth::frame(depth(1, 0.5));
        const std::size_t part = frame.size() / 2;
        ASSERT_TRUE(fake.send_uni(0, {frame.begin(), frame.begin() + part}, UniEnd::Stall)) << c.what;
        std::vector<std::vector<std::uint8_t>> all;
        for (int i = 0; i < kDatagrams; ++i) all.push_back(depth(2 + i, i));
        // The frame stalls while all of them arrive, at a pace a reading feed keeps up with on two busy
        // cores: what is tested is the wait, not how soon the feed's task runs after a burst. Over the
        // stall that is still more than twice what the transport's own queue holds, so a feed that
        // stopped taking datagrams while the frame waits loses some. A late tick sends no catch-up
        // burst: a slow machine only makes the pace gentler.
        const std::span<const std::vector<std::uint8_t>> left(all);
        auto tick = std::chrono::steady_clock::now();
        for (std::size_t sent = 0; sent < left.size();) {
            const std::size_t n = std::min(kPerTick, left.size() - sent);
            ASSERT_EQ(fake.send_datagrams(0, left.subspan(sent, n)), n) << c.what;
            sent += n;
            tick = std::max(tick + kTick, std::chrono::steady_clock::now());
            std::this_thread::sleep_until(tick);
        }
        ASSERT_TRUE(fake.finish_stalled(0, {frame.begin() + part, frame.end()})) << c.what;

        EXPECT_EQ(next_depth(h).price, 0.5) << c.what;
        std::vector<double> got;
        while (got.empty() || got.back() < kDatagrams - 1) {
            auto d = h.depth_rx.recv_blocking_for(kWait);
            ASSERT_TRUE(d.ok()) << c.what << ": rows after the frame: " << got.size();
            got.push_back(d.value().price);
        }
        const std::size_t dropped = kDatagrams - got.size();
        for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], double(dropped + k)) << c.what;
        if (c.drops) {
            EXPECT_GT(dropped, 0u) << c.what;
            EXPECT_EQ(logs->count(L::warn, " datagrams dropped for WAIT while they waited for an earlier stream"), 1u)
                << c.what;
            EXPECT_EQ(logs->count(L::warn, "L2 QUIC seq gap: " + std::to_string(dropped) +
                                               " messages missed (last=1, got=" + std::to_string(dropped + 2) + ")"),
                      1u)
                << c.what;
        } else {
            EXPECT_EQ(dropped, 0u) << c.what;
            EXPECT_EQ(logs->count(L::warn, "datagrams dropped"), 0u) << c.what;
            EXPECT_EQ(logs->count(L::warn, "L2 QUIC seq gap"), 0u) << c.what;
        }
        stop_tx.send(true);
        expect_ended(h);
        logs->clear();
    }
}

// A service whose end of each stream goes alone, while the feed's packets are lost around it: the
// feed's request to stop sending is lost and the end is acknowledged first, so no reset follows.
// Each stream still makes room for the next when the feed lets it go: all of them come through.
TEST_F(QuicFeed, StreamsWhoseEndComesAloneStillMakeRoomForTheNext) {
    FakeQuicDepth fake;
    auto h = subscribed(fake, 10s);
    constexpr int kStreams = 150;  // more than the 100 the service may have open
    for (int i = 0; i < kStreams; ++i) {
        ASSERT_TRUE(fake.send_uni_end_alone(0, FakeQuicDepth::frame(depth(0, i)), 15ms)) << i;
        ASSERT_EQ(next_depth(h).price, i);
    }
    stop_tx.send(true);
    expect_ended(h);
}

TEST_F(QuicFeed, ShutdownAtEachStage) {
    FakeQuicDepth fake;
    {
        auto [tx, rx] = runtime::Watch<bool>::create(true);
        QuicFeedOptions o;
        o.executor = rt.executor();
        auto h = quic_client::spawn_quic_feed(fake.url(), "EARLY", std::nullopt, false, false, std::move(rx), o);
        expect_ended(h);
        EXPECT_EQ(logs->count(L::info, "L2 QUIC task: shutdown before connect for EARLY"), 1u);
    }
    {
        // During the handshake (the service drops everything): clean end, no reconnect.
        fake.set_drop_all(true);
        auto h = start(fake.url(), "HS");
        ASSERT_TRUE(varnel::testing::eventually([&] { return fake.dropped_packets() > 0; }));
        stop_tx.send(false);  // another value is no reason to stop
        stop_tx.send(true);
        expect_ended(h);
        EXPECT_EQ(logs->count(L::info, "L2 QUIC: clean disconnect for HS"), 1u);
        EXPECT_EQ(logs->count(L::info, "L2 QUIC disconnected for HS"), 0u);
        fake.set_drop_all(false);
    }
    {
        // The signal's owner gone while subscribed: clean end, the reconnect line, then the task ends.
        auto h = start(fake.url(), "GONE", false, false, fast(), std::nullopt);
        ASSERT_TRUE(wait(L::info, "authenticated and subscribed to GONE"));
        EXPECT_EQ(fake.keys().back(), "");  // no key: the empty-key line is sent
        stop_tx = {};
        expect_ended(h);
        EXPECT_EQ(logs->count(L::info, "L2 QUIC: clean disconnect for GONE"), 1u);
        EXPECT_EQ(logs->count(L::info, "L2 QUIC disconnected for GONE, reconnecting in 3s..."), 1u);
    }
}

// The command channel keeps its capacity of 16 while a session runs: with the session held up by a
// full depth channel, a seventeenth command finds the channel full (the depth command's cue to restart
// the feed), and the sixteen go out in order once the application drains the rows. The snapshot that
// holds the session up has one row past the kept count, which is left out with one debug line.
TEST_F(QuicFeed, CommandChannelKeepsItsCapacityDuringASession) {
    FakeQuicDepth fake;
    auto h = start(fake.url());
    ASSERT_TRUE(wait(L::info, "L2 QUIC: authenticated and subscribed to AAPL"));
    std::vector<testing::WireRow> bids;
    for (std::size_t k = 0; k <= kMaxRowsPerSide; ++k)
        bids.push_back({static_cast<std::int32_t>(k), "bid", 1.0, 1, std::nullopt, true});
    ASSERT_TRUE(fake.send_uni(0, FakeQuicDepth::frame(bytes(testing::snapshot_msg(1, "AAPL", bids, {})))));
    ASSERT_TRUE(testing::eventually([&] { return h.depth_rx.blocked_senders() == 1; }))
        << "the feed never waited for room in the depth channel";
    // Four times the capacity, one at a time: only the first sixteen find room.
    std::vector<DepthCommand> accepted;
    for (DepthCommand n = 1; n <= 64; ++n) {
        auto r = h.depth_cmd_tx.try_send(n);
        if (r.ok()) accepted.push_back(n);
        else EXPECT_EQ(r.error().reason, runtime::SendFailure::Full) << n;
        std::this_thread::yield();
    }
    ASSERT_EQ(accepted.size(), 16u);
    EXPECT_EQ(accepted.back(), 16);

    for (std::size_t k = 0; k < kMaxRowsPerSide; ++k) ASSERT_EQ(next_depth(h).position, static_cast<std::int32_t>(k));
    ASSERT_TRUE(fake.wait_lines(0, 2 + 16));
    const auto lines = fake.lines(0);
    for (int n = 1; n <= 16; ++n)
        EXPECT_EQ(lines[1 + n], "{\"action\":\"set_depth\",\"symbol\":\"AAPL\",\"depth\":" + std::to_string(n) + "}");
    EXPECT_EQ(logs->count(L::debug, "L2 QUIC snapshot for AAPL: 1 rows past 10000 per side skipped"), 1u);
    stop_tx.send(true);
    expect_ended(h);
}

// A command that waits in its channel when a session starts (the user changed the row count while
// the feed was connecting) goes out after the subscription, and the session goes on: taking it must
// not wait on anything the session itself holds.
TEST_F(QuicFeed, CommandWaitingAtTheStartGoesOutAfterTheSubscription) {
    FakeQuicDepth fake;
    auto h = start(fake.url());
    ASSERT_TRUE(h.depth_cmd_tx.try_send(30).ok());
    ASSERT_TRUE(fake.wait_lines(0, 3));
    EXPECT_EQ(fake.lines(0)[2], "{\"action\":\"set_depth\",\"symbol\":\"AAPL\",\"depth\":30}");
    ASSERT_TRUE(fake.send_datagram(0, depth(1, 7.5)));
    EXPECT_EQ(next_depth(h).price, 7.5);
    stop_tx.send(true);
    expect_ended(h);
}

// The service stops reading the control stream: the next depth command is reported as not sent,
// with the reason, and the session goes on.
TEST_F(QuicFeed, DepthCommandAfterTheServiceStopsReadingFailsWithTheReason) {
    FakeQuicDepth fake;
    auto h = start(fake.url());
    ASSERT_TRUE(wait(L::info, "L2 QUIC: authenticated and subscribed to AAPL"));
    ASSERT_TRUE(fake.stop_reading_control(0));
    ASSERT_TRUE(h.depth_cmd_tx.try_send(25).ok());
    ASSERT_TRUE(wait(L::warn, "L2 QUIC: failed to send set_depth: stream stopped by peer"));
    EXPECT_EQ(logs->count(L::debug, "L2 QUIC: sent set_depth"), 0u);
    ASSERT_TRUE(fake.send_datagram(0, depth(1, 7.5)));
    EXPECT_EQ(next_depth(h).price, 7.5);
    stop_tx.send(true);
    expect_ended(h);
}

TEST_F(QuicFeed, GoneConsumerDropsTheConnectionAndReconnects) {
    FakeQuicDepth fake;
    auto h = start(fake.url(), "NOBODY");
    ASSERT_TRUE(wait(L::info, "authenticated and subscribed to NOBODY"));
    h.depth_rx = {};
    ASSERT_TRUE(fake.send_datagram(0, depth(1, 1.0)));
    ASSERT_TRUE(wait(L::info, "L2 QUIC: clean disconnect for NOBODY"));
    ASSERT_TRUE(wait(L::info, "L2 QUIC disconnected for NOBODY, reconnecting in 3s..."));
    ASSERT_TRUE(fake.wait_connections(2));
    stop_tx.send(true);
    EXPECT_EQ(h.trade_rx.recv_blocking_for(kWait).error(), runtime::RecvError::Closed);
}

}  // namespace
}  // namespace varnel::depthwatch
