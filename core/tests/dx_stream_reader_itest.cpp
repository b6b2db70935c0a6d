// The reader thread: every pushed message reaches the broker streaming channel in order, silence
// gives Heartbeats, pings get pongs, and every way a stream can end ends the reader, closes the
// stream and reports the end on the channel after every event already read.
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/tests/dx_stream_fixture.hpp"

namespace dxstream {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class DxStreamReader : public ::testing::Test {
protected:
    DxStreamReader() : fake(open_fake_options()) {}

    // Opens a stream whose connection runs `steps` after a short opening with ACCOUNTS.
    dx::OpenedStream open(std::vector<ConnectorStep> steps, dx::DxTradeTimings t = fast_timings()) {
        ConnectorScript s;
        s.opening = false;
        s.steps.push_back(ConnectorStep::text(framed("ACCOUNTS", accounts_body())));
        // What follows waits until the opening has returned, so it is left for the reader.
        s.steps.push_back(ConnectorStep::hold());
        for (auto& step : steps) s.steps.push_back(std::move(step));
        fake.connector().script(std::move(s));
        timings = t;
        auto opened = dx::open_dxtrade_stream(fake.base_url(), "", dx::StreamSetup{t, vt::FakeDxTrade::ca_pem()});
        fake.connector().release_hold();
        EXPECT_TRUE(opened) << opened.error().display();
        return std::move(opened).value();
    }

    varnel::core::BrokerStream start(dx::OpenedStream& opened) {
        dx::DxTradeReaderStarter starter(std::move(opened.stream), timings);
        return starter();
    }

    // The reader loop itself on `opened`, with the test's own stage settings (which must outlive it).
    static varnel::core::BrokerStream start_stages(dx::OpenedStream& opened, const dx::ReaderStages& stages) {
        auto [tx, rx] = varnel::core::make_broker_event_channel();
        std::thread t(dx::dxtrade_reader_loop, std::move(opened.stream), std::move(tx), std::cref(stages));
        return varnel::core::BrokerStream{std::move(rx), varnel::core::FeedThread(std::move(t))};
    }

    struct Run {
        std::vector<BrokerEvent> events;
        bool ended = false;
        std::string err;  // the reader's standard error
    };
    // Starts a reader with `start_reader` and takes its events until the channel ends or `limit` passes.
    template <class Start>
    static Run run(Start start_reader, std::chrono::milliseconds limit) {
        ::testing::internal::CaptureStderr();
        varnel::core::BrokerStream stream = start_reader();
        Run r;
        r.events = drain(stream.events, limit, &r.ended);
        stream.thread.join();
        r.err = ::testing::internal::GetCapturedStderr();
        return r;
    }

    vt::FakeDxTrade fake;
    dx::DxTradeTimings timings = fast_timings();
};

TEST_F(DxStreamReader, EveryPushedMessageArrivesInOrderThenHeartbeatsWhileSilent) {
    auto opened = open({
        ConnectorStep::push({vt::push_envelope("QUOTE", quote_body("AAPL", 187.25)),
                             vt::push_envelope("QUOTE", quote_body("AMD", 150.5))}),
        ConnectorStep::text(framed("ORDERS", "[]", "ACC-1")),
        ConnectorStep::binary("ignored"),
        ConnectorStep::text("12|not an envelope"),  // no usable part: no event
        ConnectorStep::text(framed("ACCOUNT_SWITCHED", R"({"accountId":"ACC-2"})")),
    });
    auto stream = start(opened);
    std::vector<BrokerEvent> got;
    while (got.size() < 4) {
        auto e = next_event(stream.events);
        ASSERT_TRUE(e) << "got " << got.size();
        got.push_back(std::move(*e));
    }
    EXPECT_THAT(event_names(got), ElementsAre("PriceUpdate", "PriceUpdate", "Orders", "AccountSwitched"));
    EXPECT_EQ(got[0].get_if<BrokerEvent::PriceUpdate>()->quote.symbol, "AAPL");
    EXPECT_EQ(got[1].get_if<BrokerEvent::PriceUpdate>()->quote.symbol, "AMD");

    // Silence: only Heartbeats, one per read time-out.
    int heartbeats = 0;
    for (int i = 0; i < 3; ++i) {
        auto r = stream.events.recv_blocking_for(5s);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->is<BrokerEvent::Heartbeat>()) << r->name();
        ++heartbeats;
    }
    EXPECT_EQ(heartbeats, 3);

    // The pump goes away: the reader ends and closes the stream with a Close.
    { auto gone = std::move(stream.events); }
    stream.thread.join();
    EXPECT_TRUE(fake.connector().wait_until([&] { return fake.connector().received_closes() == 1; }, 2s));
}

TEST_F(DxStreamReader, PingGetsAPongWithItsPayload) {
    auto opened = open({ConnectorStep::ping("are-you-there"), ConnectorStep::ping("")});
    auto stream = start(opened);
    EXPECT_TRUE(fake.connector().wait_until([&] { return fake.connector().received_pongs().size() == 2; }, 3s));
    EXPECT_THAT(fake.connector().received_pongs(), ElementsAre("are-you-there", ""));
    { auto gone = std::move(stream.events); }
    stream.thread.join();
}

// Every way the platform can end the stream: the events before the end all arrive, then the channel
// reports the end; the reader says why on standard error.
TEST_F(DxStreamReader, EveryEndingIsReportedAfterEveryEventAlreadyRead) {
    struct Case {
        const char* name;
        ConnectorStep ending;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"close", ConnectorStep::close(), "[ws] Server sent Close frame \xE2\x80\x94 stream ending\n"},
        {"close without end of TCP", ConnectorStep::close_and_hang(),
         "[ws] Server sent Close frame \xE2\x80\x94 stream ending\n"},
        {"dropped TCP", ConnectorStep::drop(), "[ws] Stream error (closing): "},
        {"garbage", ConnectorStep::raw(std::string("\x8f\x05hello", 7)), "[ws] Stream error (closing): "},
    };
    for (const auto& c : cases) {
        std::vector<ConnectorStep> steps;
        for (int i = 0; i < 50; ++i)
            steps.push_back(ConnectorStep::text(framed("QUOTE", quote_body("S" + std::to_string(i), 10.0 + i))));
        steps.push_back(c.ending);
        auto opened = open(std::move(steps));
        const auto [events, ended, err] = run([&] { return start(opened); }, 5s);
        EXPECT_TRUE(ended) << c.name;
        ASSERT_EQ(events.size(), 50u) << c.name;
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(events[i].get_if<BrokerEvent::PriceUpdate>()->quote.symbol, "S" + std::to_string(i)) << c.name;
        EXPECT_THAT(err, HasSubstr(c.line)) << c.name;
    }
}

// A hostile message far above the limit ends the stream cleanly: the events before it arrive, then
// the end, and the process stays up.
TEST_F(DxStreamReader, AnOversizedMessageEndsTheStreamCleanly) {
    std::string huge = "[";
    while (huge.size() < (16u << 20)) huge += "[],";
    huge += "[]]";
    auto opened = open({ConnectorStep::text(framed("QUOTE", quote_body("A", 1.0))),
                        ConnectorStep::text(framed("ORDERS", huge, "ACC-1")),
                        ConnectorStep::text(framed("QUOTE", quote_body("B", 2.0)))});
    const auto [events, ended, err] = run([&] { return start(opened); }, 5s);
    EXPECT_TRUE(ended);
    EXPECT_THAT(event_names(events), ElementsAre("PriceUpdate"));
    EXPECT_THAT(err, HasSubstr("[ws] Stream error (closing): "));
}

// A pump that stalls cannot make the queue grow without end: once it is full the reader ends the
// stream with "event queue overflow", and everything queued before still arrives, in order.
TEST_F(DxStreamReader, AStalledConsumerGetsTheOverflowErrorAndLosesNothingQueued) {
    std::vector<ConnectorStep> steps;
    for (int i = 0; i < 40; ++i)
        steps.push_back(ConnectorStep::text(framed("QUOTE", quote_body("S" + std::to_string(i), 10.0 + i))));
    auto t = fast_timings();
    t.event_queue_bound = 25;
    auto opened = open(std::move(steps), t);
    ::testing::internal::CaptureStderr();
    auto stream = start(opened);
    // Nothing is received until the reader has ended by itself.
    stream.thread.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[ws] Stream error (closing): event queue overflow\n"));
    bool ended = false;
    auto events = drain(stream.events, 5s, &ended, /*skip_heartbeats=*/false);
    EXPECT_TRUE(ended);
    ASSERT_EQ(events.size(), 25u);
    // Heartbeats of silent reads may sit among them; the quotes are the first ones pushed, in order.
    int quotes = 0;
    for (const auto& e : events)
        if (const auto* q = e.get_if<BrokerEvent::PriceUpdate>()) {
            EXPECT_EQ(q->quote.symbol, "S" + std::to_string(quotes++));
        }
    EXPECT_GE(quotes, 15);
    EXPECT_TRUE(fake.connector().wait_until([&] { return fake.connector().received_closes() == 1; }, 2s));
}

// A decode stage slower than the socket: the socket thread waits for room rather than queueing past
// the bound, and every event still arrives once, in the order pushed, before the end.
TEST_F(DxStreamReader, ASlowDecodeHoldsTheSocketBackAndLosesNothing) {
    constexpr std::size_t kMessages = 300;
    constexpr std::size_t kBound = 16;
    std::vector<ConnectorStep> steps;
    for (std::size_t i = 0; i < kMessages; ++i)
        steps.push_back(ConnectorStep::text(framed("QUOTE", quote_body("S" + std::to_string(i), 1.0))));
    steps.push_back(ConnectorStep::close());
    auto opened = open(std::move(steps));

    std::atomic<std::size_t> waits{0};
    std::size_t longest_run = 0;  // the queue's high-water mark; written by the decode thread only
    dx::ReaderStages stages;
    stages.queue_bound = kBound;
    stages.waits_for_room = &waits;
    stages.before_decode = [&](std::size_t run) {
        longest_run = std::max(longest_run, run);
        // The first run is held until the socket thread has found the queue full.
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (waits.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    };
    const auto [events, ended, err] = run([&] { return start_stages(opened, stages); }, 10s);

    EXPECT_TRUE(ended);
    EXPECT_THAT(err, HasSubstr("[ws] Server sent Close frame \xE2\x80\x94 stream ending\n"));
    EXPECT_GT(waits.load(), 0u);
    EXPECT_LE(longest_run, kBound);
    ASSERT_EQ(events.size(), kMessages);
    for (std::size_t i = 0; i < kMessages; ++i)
        EXPECT_EQ(events[i].get_if<BrokerEvent::PriceUpdate>()->quote.symbol, "S" + std::to_string(i));
}

// A fault in the decode stage ends the stream with the reader's error, and the socket thread, waiting
// in a long read on a silent stream, stops at once and closes the stream.
TEST_F(DxStreamReader, AFaultInTheDecodeStageStopsBothStages) {
    auto opened = open({ConnectorStep::text(framed("QUOTE", quote_body("A", 1.0)))});
    opened.stream.set_read_timeout(20s);
    dx::ReaderStages stages;
    stages.before_decode = [](std::size_t) { throw std::runtime_error("decoder broke"); };
    const auto [events, ended, err] = run([&] { return start_stages(opened, stages); }, 5s);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(events.empty());
    EXPECT_THAT(err, HasSubstr("[ws] Stream error (closing): reader failed: decoder broke\n"));
    EXPECT_TRUE(fake.connector().wait_until([&] { return fake.connector().received_closes() == 1; }, 2s));
}

// The overflow ending is the channel's own, for any feed thread.
TEST(BrokerEventChannel, AFullQueueIsAnOverflowAndAGoneReceiverIsClosed) {
    auto [tx, rx] = varnel::core::make_broker_event_channel(3);
    std::vector<BrokerEvent> two(2, BrokerEvent(BrokerEvent::Heartbeat{}));
    EXPECT_EQ(varnel::core::send_feed_events(tx, two), varnel::core::FeedSend::Sent);
    std::vector<BrokerEvent> more(2, BrokerEvent(BrokerEvent::Heartbeat{}));
    EXPECT_EQ(varnel::core::send_feed_events(tx, more), varnel::core::FeedSend::Overflow);
    EXPECT_EQ(rx.size(), 3u);
    { auto gone = std::move(rx); }
    EXPECT_EQ(varnel::core::send_feed_events(tx, more), varnel::core::FeedSend::Closed);
}

TEST_F(DxStreamReader, AGoneReceiverEndsTheReaderSilentlyAndClosesTheStream) {
    auto opened = open({ConnectorStep::push({vt::push_envelope("QUOTE", quote_body("A", 1.0)),
                                             vt::push_envelope("QUOTE", quote_body("B", 2.0))})});
    auto [tx, rx] = varnel::core::make_broker_event_channel();
    { auto gone = std::move(rx); }
    ::testing::internal::CaptureStderr();
    // Runs on this thread: it must return by itself once the batch cannot be sent.
    dx::dxtrade_reader_loop(std::move(opened.stream), std::move(tx));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fake.connector().wait_until([&] { return fake.connector().received_closes() == 1; }, 2s));
}

// The pump goes away while the platform is silent: both threads end without waiting out the read
// time-out, and the stream is closed.
TEST_F(DxStreamReader, AGoneReceiverStopsASilentReaderAtOnce) {
    auto opened = open({ConnectorStep::text(framed("QUOTE", quote_body("A", 1.0)))});
    auto t = timings;
    t.reader_read_timeout = std::chrono::hours(1);
    dx::DxTradeReaderStarter starter(std::move(opened.stream), t);
    auto stream = starter();
    ASSERT_TRUE(next_event(stream.events));
    { auto gone = std::move(stream.events); }
    stream.thread.join();
    EXPECT_TRUE(fake.connector().wait_until([&] { return fake.connector().received_closes() == 1; }, 2s));
}

TEST_F(DxStreamReader, TheStarterIsOneShot) {
    auto opened = open({});
    dx::DxTradeReaderStarter starter(std::move(opened.stream), timings);
    auto first = starter();
    auto second = starter();
    auto r = second.events.recv_blocking_for(1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RecvError::Closed);
    EXPECT_FALSE(second.thread.joinable());
    // The first one reads: a Heartbeat within the read time-out.
    auto hb = first.events.recv_blocking_for(5s);
    ASSERT_TRUE(hb);
    EXPECT_TRUE(hb->is<BrokerEvent::Heartbeat>());
    { auto gone = std::move(first.events); }
    first.thread.join();
}

TEST_F(DxStreamReader, TheReaderSetsItsOwnReadTimeOut) {
    auto opened = open({});
    // Left long by the connect: the reader must not inherit it.
    opened.stream.set_read_timeout(std::chrono::hours(1));
    auto stream = start(opened);
    auto r = stream.events.recv_blocking_for(10s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is<BrokerEvent::Heartbeat>());
    { auto gone = std::move(stream.events); }
    stream.thread.join();
}

}  // namespace
}  // namespace dxstream
