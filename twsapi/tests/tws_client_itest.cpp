// The client against the fake TWS/Gateway: set-up, each request's wire fields, routing, the end of
// streams, and hostile input.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "runtime/src/runtime.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_tws/fake_tws.hpp"
#include "twsapi/src/client.hpp"

using namespace varnel::twsapi;
using namespace std::chrono_literals;
using varnel::testing::FakeHandshake;
using varnel::testing::FakeTws;
using varnel::testing::FakeTwsConnection;
using varnel::testing::FakeTwsOptions;
using varnel::testing::Fields;
namespace frames = varnel::testing::tws_frames;

namespace {

// Builds connect options aimed at the fake's own address. The default client id 1100 is the one
// the "id in use" case below lists as taken. The 5 s timeout bounds set-up only when a test does
// not pass its own.
ConnectOptions opts(const FakeTws& tws, int client_id = 1100, std::chrono::milliseconds timeout = 5s) {
    ConnectOptions o;
    o.address = tws.address();
    o.client_id = client_id;
    o.timeout = timeout;
    return o;
}

// On a failed connect this records a non-fatal failure carrying the error text and returns
// nullptr. Callers then stop at ASSERT_TRUE(c) instead of dereferencing a null client.
ClientPtr must_connect(const FakeTws&, ConnectOptions o) {
    auto c = Client::connect(o);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
    return c.ok() ? *c : nullptr;
}

// Unwraps one stream item into its data alternative. An empty optional or another alternative
// records a failure and returns a default T, so the test goes on and fails on the field it checks
// next. The message is the TwsError text, or "notice" for any other alternative.
template <class T>
T data_of(std::optional<Item<T>> item) {
    EXPECT_TRUE(item.has_value());
    if (!item) return {};
    EXPECT_TRUE(std::holds_alternative<T>(*item)) << (std::holds_alternative<TwsError>(*item)
                                                          ? std::get<TwsError>(*item).text()
                                                          : "notice");
    return std::holds_alternative<T>(*item) ? std::get<T>(std::move(*item)) : T{};
}

}  // namespace

// No server_version is set here, so 176 is the version the fake answers with by default.
// next_valid_id 77 must come back unchanged as the next order id.
TEST(TwsClient, SetUpNegotiatesAndReadsStartUp) {
    FakeTwsOptions o;
    o.next_valid_id = 77;
    o.accounts = {"DU1", "U2"};
    FakeTws tws(o);
    auto c = must_connect(tws, opts(tws, 1234));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->server_version(), 176);
    EXPECT_EQ(c->next_order_id(), 77);
    // The fake records each client id it received during set-up, so this shows 1234 went over the
    // wire exactly once.
    EXPECT_EQ(tws.client_ids(), (std::vector<std::int32_t>{1234}));
    // Accounts come right after the next valid id; the reader may still be on its way.
    EXPECT_TRUE(varnel::testing::eventually([&] { return !c->managed_accounts().empty(); }));
    EXPECT_EQ(c->managed_accounts(), (std::vector<std::string>{"DU1", "U2"}));
}

// Each case names the fake's handshake behaviour, its server version and taken ids. It also gives
// the kind the failed connect must report and substrings its text must contain.
TEST(TwsClient, SetUpFailuresAreClearAndNeverHang) {
    struct Case {
        const char* name;
        FakeHandshake mode;
        int version;
        std::set<int> in_use;
        ErrorKind kind;
        std::vector<std::string> markers;
    };
    const std::vector<Case> cases = {
        {"old server", FakeHandshake::Normal, 150, {}, ErrorKind::Version, {"150", "176"}},
        {"garbage version", FakeHandshake::GarbageVersion, 176, {}, ErrorKind::Protocol, {"abc"}},
        {"close at hello", FakeHandshake::CloseAtHello, 176, {}, ErrorKind::EarlyEnd, {"early eof", "fill whole buffer"}},
        {"close after version", FakeHandshake::CloseAfterVersion, 176, {}, ErrorKind::EarlyEnd, {"early eof"}},
        {"reset", FakeHandshake::ResetAtHello, 176, {}, ErrorKind::Reset, {"connection reset"}},
        {"silent at hello", FakeHandshake::SilentAtHello, 176, {}, ErrorKind::TimedOut, {"timed out"}},
        {"silent after version", FakeHandshake::SilentAfterVersion, 176, {}, ErrorKind::TimedOut, {"timed out"}},
        {"id in use", FakeHandshake::Normal, 176, {1100}, ErrorKind::Rejected, {"326", "already in use"}},
    };
    // Every case gets a fresh fake, so each failed set-up is checked against its own first and
    // only connection.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeTwsOptions o;
        o.handshake = k.mode;
        o.server_version = k.version;
        o.client_ids_in_use = k.in_use;
        FakeTws tws(o);
        // Only a silent peer needs the limit; the others end on what the peer does, however loaded
        // the machine is.
        auto c = Client::connect(opts(tws, 1100, k.kind == ErrorKind::TimedOut ? 100ms : 10s));
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error().kind(), k.kind) << c.error().text();
        for (const auto& m : k.markers) EXPECT_NE(c.error().text().find(m), std::string::npos) << c.error().text();
        // No error text may carry the address the client dialled.
        EXPECT_EQ(c.error().text().find(tws.address()), std::string::npos);
        if (k.kind == ErrorKind::Rejected) {
            EXPECT_EQ(c.error().code(), 326);
        }
        // The fake must see its first connection closed, so a failed set-up leaves no socket open
        // behind it.
        EXPECT_TRUE(tws.wait_ended(1));
    }
    // Nothing listening: the refused text, without the address.
    std::string address;
    {
        // The fake is destroyed at the end of this block, so its address is free and the connect
        // below finds nothing listening.
        FakeTws gone;
        address = gone.address();
    }
    ConnectOptions o;
    o.address = address;
    auto c = Client::connect(o);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), ErrorKind::Connect);
    EXPECT_NE(c.error().text().find("Connection refused"), std::string::npos);
    EXPECT_EQ(c.error().text().find(address), std::string::npos);
}

// Each request's fields are compared whole, so any change in field order or in a default value
// shows up as a mismatch.
TEST(TwsClient, RequestsCarryTheirWireFieldsAndDropSendsTheCancel) {
    FakeTws tws;
    auto c = must_connect(tws, opts(tws));
    ASSERT_TRUE(c);
    const Contract aapl = Contract::stock("AAPL");
    {
        auto depth = c->market_depth(aapl, 10, true);
        ASSERT_TRUE(depth.ok());
        // wait_request blocks until the fake has received a request with that message id, and
        // returns its fields.
        auto r = tws.wait_request(msg::kReqMktDepth);
        ASSERT_TRUE(r);
        const Fields want = {"10", "5", std::to_string(depth->request_id()), "0", "AAPL", "STK", "", "0", "", "",
                             "SMART", "", "USD", "", "", "10", "1", ""};
        EXPECT_EQ(r->fields, want);
        // Request ids handed out start at kFirstRequestId, so this one cannot be below it.
        EXPECT_GE(depth->request_id(), kFirstRequestId);
    }
    // The depth subscription was dropped at the closing brace, and that drop alone must produce
    // this cancel.
    auto cancel = tws.wait_request(msg::kCancelMktDepth);
    ASSERT_TRUE(cancel);
    // The cancel carries, in field 2, the same request id that the request it ends carried there.
    EXPECT_EQ(cancel->fields[2], tws.requests(msg::kReqMktDepth)[0].fields[2]);
    EXPECT_EQ(cancel->fields[3], "1");

    {
        auto tbt = c->tick_by_tick_trades(aapl, "AllLast");
        ASSERT_TRUE(tbt.ok());
        auto r = tws.wait_request(msg::kReqTickByTick);
        ASSERT_TRUE(r);
        const Fields want = {"97", std::to_string(tbt->request_id()), "0", "AAPL", "STK", "", "0", "", "", "SMART",
                             "", "USD", "", "", "AllLast", "0", "0"};
        EXPECT_EQ(r->fields, want);
    }
    // Dropping the tick-by-tick subscription at the brace must likewise send its cancel.
    ASSERT_TRUE(tws.wait_request(msg::kCancelTickByTick));

    {
        auto md = c->market_data(aapl, "233");
        ASSERT_TRUE(md.ok());
        auto r = tws.wait_request(msg::kReqMktData);
        ASSERT_TRUE(r);
        const Fields want = {"1",     "11", std::to_string(md->request_id()), "0", "AAPL", "STK", "", "0", "", "",
                             "SMART", "",   "USD", "", "", "0", "233", "0", "0", ""};
        EXPECT_EQ(r->fields, want);
    }
    // The market-data subscription, also dropped at its brace, must send a cancel as well.
    auto mdc = tws.wait_request(msg::kCancelMktData);
    ASSERT_TRUE(mdc);
    EXPECT_EQ(mdc->fields[1], "2");

    // The handler answers with two detail rows and then the end marker, all with the id read from
    // field 2 of the request. contract_details blocks and collects rows until the end marker
    // arrives.
    tws.on(msg::kReqContractData, [](FakeTwsConnection& conn, const Fields& f) {
        const int id = std::stoi(f[2]);
        conn.send(frames::contract_data(id, {"AAPL", "APPLE INC", "Technology", "Computers", 265598, {}}) +
                  frames::contract_data(id, {"AAPL", "APPLE INC (2)", "", "", 1, {}}) + frames::contract_data_end(id));
    });
    auto details = c->contract_details(aapl);
    ASSERT_TRUE(details.ok());
    // Both rows arrive before the end marker, so exactly two come back, in the order sent.
    ASSERT_EQ(details->size(), 2u);
    EXPECT_EQ((*details)[0].long_name, "APPLE INC");
    auto r = tws.wait_request(msg::kReqContractData);
    ASSERT_TRUE(r);
    // The request id is copied from the captured request, because the call above returns no handle
    // to read it from.
    const Fields want = {"9", "8", r->fields[2], "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "",
                         "0", "", "", ""};
    EXPECT_EQ(r->fields, want);
}

TEST(TwsClient, RoutesRepliesNoticesAndErrorsByRequest) {
    FakeTws tws;
    auto c = must_connect(tws, opts(tws));
    ASSERT_TRUE(c);
    auto a = c->market_depth(Contract::stock("AAPL"), 10, true);
    auto b = c->market_depth(Contract::stock("MSFT"), 10, true);
    ASSERT_TRUE(a.ok() && b.ok());
    const int ia = a->request_id(), ib = b->request_id();
    // Frames for both ids are interleaved in one write. Each subscription must receive only its
    // own, in the order sent.
    tws.send(frames::market_depth(ib, 0, 0, 1, 20.0, 5) + frames::market_depth_l2(ia, 1, "ARCA", 1, 0, 10.0, 7) +
             frames::error(ia, 2152, "Exchanges - Depth: ARCA") + frames::error(ia, 317, "Market depth data has been RESET") +
             frames::market_depth(ia, 2, 2, 1, 9.0, 0) + frames::error(ib, 354, "Requested market data is not subscribed"));

    auto r1 = data_of<DepthRow>(a->next());
    EXPECT_EQ(r1.market_maker, "ARCA");
    EXPECT_EQ(r1.price, 10.0);
    // Code 2152 is delivered as a Notice, not an error, and the stream stays open.
    auto n = a->next();
    ASSERT_TRUE(n && std::holds_alternative<Notice>(*n));
    EXPECT_EQ(std::get<Notice>(*n).code, 2152);
    auto running = a->next();  // 317 leaves the request open
    ASSERT_TRUE(running && std::holds_alternative<TwsError>(*running));
    EXPECT_EQ(std::get<TwsError>(*running).code(), 317);
    // The row sent after the 317 still arrives, which shows the stream survived that error.
    EXPECT_EQ(data_of<DepthRow>(a->next()).operation, 2);

    EXPECT_EQ(data_of<DepthRow>(b->next()).price, 20.0);
    auto last = b->next();  // any other error ends the stream after it
    ASSERT_TRUE(last && std::holds_alternative<TwsError>(*last));
    EXPECT_EQ(std::get<TwsError>(*last).code(), 354);
    // After the 354 error nothing more comes: next returns an empty optional, which marks the end
    // of the stream.
    EXPECT_FALSE(b->next().has_value());
    // a is still open but empty. try_next and a 1 ms next_for both report Pending rather than End.
    EXPECT_EQ(a->try_next().state, Subscription<DepthRow>::State::Pending);
    EXPECT_EQ(a->next_for(1ms).state, Subscription<DepthRow>::State::Pending);
}

TEST(TwsClient, HostileFramesAreSkippedAndTheNextDecoded) {
    FakeTws tws;
    auto c = must_connect(tws, opts(tws));
    ASSERT_TRUE(c);
    auto a = c->market_depth(Contract::stock("AAPL"), 10, true);
    ASSERT_TRUE(a.ok());
    const std::string id = std::to_string(a->request_id());
    // Every malformed frame before the last must be dropped without ending the connection. The
    // length-3 frame "12a" fills exactly its declared length, so the reader picks up again at the
    // next length prefix.
    tws.send(frames::raw({"12", "1", id, "0", "0", "1", "NaN", "1"}) +            // NaN price
             frames::raw({"12", "1", id, "0"}) +                                   // truncated
             frames::raw({"12", "1", id, "zero", "0", "1", "1.5", "1"}) +          // non-numeric
             frames::raw({"9999", "1"}) + frames::raw({"x"}) +                     // unknown ids
             frames::length_prefix(3) + std::string("12a") +                       // no closing NUL
             frames::market_depth(a->request_id(), 4, 0, 1, 3.5, 2));
    // Position 4 belongs to the last frame, so none of the frames before it produced an item.
    EXPECT_EQ(data_of<DepthRow>(a->next()).position, 4);
    EXPECT_TRUE(c->is_connected());
}

// max_frame is 1024 and the announced length is 0x7fffffff, far above it. The whole connection
// must end, not just the frame.
TEST(TwsClient, OversizedFrameEndsTheConnectionAndEveryStream) {
    FakeTws tws;
    auto o = opts(tws);
    o.max_frame = 1024;
    auto c = must_connect(tws, o);
    ASSERT_TRUE(c);
    auto a = c->market_depth(Contract::stock("AAPL"), 10, true);
    ASSERT_TRUE(a.ok());
    tws.send(frames::length_prefix(0x7fffffff));
    auto e = a->next();
    ASSERT_TRUE(e && std::holds_alternative<TwsError>(*e));
    EXPECT_EQ(std::get<TwsError>(*e).kind(), ErrorKind::FrameTooLarge);
    // After the FrameTooLarge error the stream ends, and every later request is refused with
    // NotConnected.
    EXPECT_FALSE(a->next().has_value());
    EXPECT_FALSE(c->is_connected());
    EXPECT_TRUE(tws.wait_ended(1));
    auto again = c->market_depth(Contract::stock("AAPL"), 10, true);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::NotConnected);
}

// Error 1101 arrives with id -1, addressed to the connection rather than to any one request.
TEST(TwsClient, ResetAndDataLostEndStreams) {
    FakeTws tws;
    auto c = must_connect(tws, opts(tws));
    ASSERT_TRUE(c);
    auto depth = c->market_depth(Contract::stock("AAPL"), 10, true);
    auto ticks = c->tick_by_tick_trades(Contract::stock("AAPL"));
    auto details = c->contract_details_stream(Contract::stock("AAPL"));
    ASSERT_TRUE(depth.ok() && ticks.ok() && details.ok());
    // 1101: market-data streams end (their owners subscribe again); other requests stay.
    tws.send(frames::error(-1, 1101, "Connectivity between IB and TWS has been restored - data lost."));
    EXPECT_FALSE(depth->next().has_value());
    EXPECT_FALSE(ticks->next().has_value());
    // The contract-details stream is not a market-data stream, so it outlives the 1101 and is
    // still waiting 5 ms later.
    EXPECT_EQ(details->next_for(5ms).state, Subscription<ContractDetails>::State::Pending);
    // The fake resets the connection. The still-open details stream then gets one TwsError and
    // ends after it.
    tws.reset();
    auto e = details->next();
    ASSERT_TRUE(e && std::holds_alternative<TwsError>(*e));
    EXPECT_FALSE(details->next().has_value());
}

// queue_capacity is 4 and the burst is 10 rows. The first four, positions 0 to 3, are kept, then
// come one Overflow error and the end of the stream.
TEST(TwsClient, OverflowEndsTheSubscriptionWithAnErrorAndCancelsIt) {
    FakeTws tws;
    auto o = opts(tws);
    o.queue_capacity = 4;
    auto c = must_connect(tws, o);
    ASSERT_TRUE(c);
    auto a = c->market_depth(Contract::stock("AAPL"), 10, true);
    ASSERT_TRUE(a.ok());
    std::string burst;
    for (int i = 0; i < 10; ++i) burst += frames::market_depth(a->request_id(), i, 0, 1, 1.0 + i, 1);
    tws.send(burst);
    // The cancel arrives before anything is read, so the client sends it when the queue overflows,
    // not when the consumer drains it.
    ASSERT_TRUE(tws.wait_request(msg::kCancelMktDepth));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(data_of<DepthRow>(a->next()).position, i);
    auto e = a->next();
    ASSERT_TRUE(e && std::holds_alternative<TwsError>(*e));
    EXPECT_EQ(std::get<TwsError>(*e).kind(), ErrorKind::Overflow);
    EXPECT_FALSE(a->next().has_value());
    // Exactly one cancel is seen even after a is used up: the overflow already ended the request,
    // so its end sends nothing more.
    EXPECT_EQ(tws.requests(msg::kCancelMktDepth).size(), 1u);  // dropping it later sends no second cancel
}

// copy holds a second reference, so releasing c leaves the connection open. Releasing copy then
// ends it even though subscription a is still alive.
TEST(TwsClient, LastClientReferenceClosesTheConnectionAndSubscriptionsHoldItWeakly) {
    FakeTws tws;
    auto c = must_connect(tws, opts(tws));
    ASSERT_TRUE(c);
    auto a = c->market_depth(Contract::stock("AAPL"), 10, true);
    ASSERT_TRUE(a.ok());
    auto copy = c;
    c.reset();
    EXPECT_FALSE(tws.ended(1));
    copy.reset();
    EXPECT_TRUE(tws.wait_ended(1));
    // The subscription did not keep the client alive, so its stream simply ends.
    EXPECT_FALSE(a->next().has_value());
}

// With one worker thread, every co_await in run shares that thread with the rest of the runtime's
// work.
TEST(TwsClient, AwaitableNextNeverBlocksAWorker) {
    FakeTws tws;
    varnel::runtime::RuntimeOptions ro;
    ro.worker_threads = 1;
    varnel::runtime::Runtime rt(ro);
    auto run = [&]() -> boost::asio::awaitable<int> {
        auto c = co_await Client::connect_async(opts(tws));
        // Each failing step returns its own negative value, so a wrong result names the step that
        // failed.
        if (!c) co_return -1;
        auto sub = (*c)->tick_by_tick_trades(Contract::stock("AAPL"));
        if (!sub) co_return -2;
        // The tick is sent only after the subscription exists, so it is routed to sub under its
        // request id.
        tws.send(frames::tick_by_tick_last(sub->request_id(), 2, 1700000000, 1.5, 100, 0, "NYSE"));
        auto item = co_await sub->next_async();
        if (!item || !std::holds_alternative<TradeTick>(*item)) co_return -3;
        auto details = co_await (*c)->contract_details_async(Contract::stock("NOPE"));
        // Error 200 on a contract-details request must turn into a failed result that carries the
        // code.
        if (details.ok() || details.error().code() != 200) co_return -4;
        // A result of 100 means the tick's size went through decoding intact.
        co_return static_cast<int>(std::get<TradeTick>(*item).size.value_or(0));
    };
    // The handler is registered before block_on runs, so it is in place when run sends the
    // contract request.
    tws.on(msg::kReqContractData, [](FakeTwsConnection& conn, const Fields& f) {
        conn.send(frames::error(std::stoll(f[2]), 200, "No security definition has been found for the request"));
    });
    auto r = rt.block_on(run());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 100);
}

// Order ids are 1 to 999,999,999, below the request ids, read at whatever width TWS writes them: any
// other would collide with a request id once handed out as 32 bits (-3294967295 is the first request
// id), or be an id whose rejection is taken for a connection-wide error (-1). A connection that places
// no orders takes any (TWS keeps the sequence per client id across sessions, and another program may
// have moved it on) and keeps none outside them.
TEST(TwsClient, NextValidIdMustBeAnOrderId) {
    struct Case {
        std::int64_t id;
        bool ok;
    };
    // Only 1 and 999,999,999 are accepted. All the others fall outside that range, just below it
    // or above it at various widths.
    const Case cases[] = {{1, true},           {999'999'999, true},     {0, false},
                          {-1, false},         {-3'294'967'296, false}, {-3'294'967'295, false},
                          {1'000'000'000, false}, {2'000'000'000, false}, {2'147'483'648, false},
                          {4'294'967'297, false}};
    const OrderTicket ticket{"BUY", 1, "MKT", std::nullopt, "DAY", "DU1"};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        FakeTwsOptions o;
        o.next_valid_id = k.id;
        FakeTws tws(o);
        // A connection that places no orders must succeed for every id. Its next_order_id is the
        // id when in range and 0 otherwise, as the check below shows.
        ConnectOptions no_orders = opts(tws, 1200);
        no_orders.places_orders = false;
        auto feed = Client::connect(no_orders);
        ASSERT_TRUE(feed.ok()) << feed.error().text();
        EXPECT_EQ((*feed)->next_order_id(), k.ok ? k.id : 0);
        // This second connection uses client id 1100 and the default options, and its success has
        // to match k.ok.
        auto c = Client::connect(opts(tws));
        ASSERT_EQ(c.ok(), k.ok);
        if (k.ok) {
            // Every id handed out is one; past the last one an order is refused, not sent.
            const std::int32_t first = (*c)->take_order_id();
            EXPECT_EQ(first, k.id);
            EXPECT_TRUE((*c)->place_order(first, Contract::stock("XYZ"), ticket).ok());
            auto next = (*c)->place_order((*c)->take_order_id(), Contract::stock("XYZ"), ticket);
            EXPECT_EQ(next.ok(), k.id < 999'999'999);
            continue;
        }
        EXPECT_EQ(c.error().kind(), ErrorKind::Protocol);
        EXPECT_EQ(c.error().text(), "TWS/Gateway gave next valid order id " + std::to_string(k.id) +
                                        ", outside 1 to 999999999: reset the API order ID sequence in TWS/Gateway's "
                                        "API settings, or use another client id");
        // The refused second connection must be closed; it is the fake's second one.
        EXPECT_TRUE(tws.wait_ended(2));
    }
    // Later in a session such ids move nothing, on either kind of connection; a good one after them
    // still does.
    for (const bool places_orders : {true, false}) {
        FakeTws tws;
        ConnectOptions o = opts(tws);
        o.places_orders = places_orders;
        auto c = must_connect(tws, o);
        ASSERT_TRUE(c);
        // Out-of-range ids sent during a session are ignored, and only 50 moves the next order id.
        tws.send(frames::next_valid_id(1'000'000'000) + frames::next_valid_id(-3'294'967'295) +
                 frames::next_valid_id(0) + frames::next_valid_id(50));
        // eventually polls, because the ids are read on the reader's own thread.
        EXPECT_TRUE(varnel::testing::eventually([&] { return c->next_order_id() == 50; }));
    }
}

// A gateway that begins a frame and does not finish it in time, all at once or a byte at a time, ends
// the connection as a lost one does; one that is merely quiet between frames does not.
TEST(TwsClient, FrameBegunAndNotFinishedInTimeEndsTheConnection) {
    struct Case {
        const char* name;
        std::string bytes;  // sent at once
        bool trickle;       // then a byte every 20 ms of a frame that never ends
        bool ends;
    };
    // The row uses kFirstRequestId, which the first subscription in each fresh fake is checked to
    // get, so the row reaches depth.
    const std::string depth_row = frames::market_depth(kFirstRequestId, 0, 0, 1, 1.0, 1);
    const Case cases[] = {
        {"part of a length", frames::length_prefix(100).substr(0, 2), false, true},
        {"10 bytes of a large frame", frames::length_prefix(1'000'000) + std::string(10, 'x'), false, true},
        {"a whole frame, then part of one", depth_row + frames::length_prefix(100) + "12", false, true},
        {"a frame a byte at a time", frames::length_prefix(100), true, true},
        {"whole frames, then quiet", depth_row, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeTws tws;
        auto o = opts(tws);
        // The 300 ms frame limit is the figure the error text below must state.
        o.frame_timeout = 300ms;
        auto c = must_connect(tws, o);
        ASSERT_TRUE(c);
        auto depth = c->market_depth(Contract::stock("AAPL"), 10, true);
        ASSERT_TRUE(depth.ok());
        ASSERT_EQ(depth->request_id(), kFirstRequestId);
        tws.send(k.bytes);
        // The destructor closes the fake before joining, so the trickle loop, which waits for the
        // end of the fake's first connection, also stops when an assertion leaves early or the
        // client never ends the connection.
        struct Trickle {
            FakeTws& tws;
            std::thread t;
            ~Trickle() {
                if (!t.joinable()) return;
                tws.close();  // ends it also when the client never did
                t.join();
            }
        } trickle{tws, {}};
        if (k.trickle)
            trickle.t = std::thread([&] {
                // One byte of a declared 100-byte frame every 20 ms would need about 2 s to
                // finish. A steady trickle therefore still crosses the 300 ms limit, because the
                // limit counts from the start of the frame.
                while (!tws.ended(1)) {
                    tws.send("1");
                    std::this_thread::sleep_for(20ms);
                }
            });
        if (!k.ends) {
            EXPECT_EQ(data_of<DepthRow>(depth->next()).price, 1.0);
            // One second of quiet, more than three times the frame limit, must neither end the
            // stream nor the connection when no frame is begun.
            EXPECT_EQ(depth->next_for(1s).state, Subscription<DepthRow>::State::Pending);
            EXPECT_TRUE(c->is_connected());
            continue;
        }
        using S = Subscription<DepthRow>::State;
        // Rows that arrived whole, as in the third case, are skipped until the timeout error
        // appears.
        auto n = depth->next_for(varnel::testing::kWaitLimit);
        while (n.state == S::Got && std::holds_alternative<DepthRow>(*n.item))
            n = depth->next_for(varnel::testing::kWaitLimit);
        ASSERT_EQ(n.state, S::Got);
        ASSERT_TRUE(std::holds_alternative<TwsError>(*n.item));
        EXPECT_EQ(std::get<TwsError>(*n.item).kind(), ErrorKind::TimedOut);
        EXPECT_EQ(std::get<TwsError>(*n.item).text(), "TWS/Gateway sent part of a message and not the rest within 300 ms");
        EXPECT_EQ(depth->next_for(varnel::testing::kWaitLimit).state, S::End);
        EXPECT_FALSE(c->is_connected());
        EXPECT_TRUE(tws.wait_ended(1));
    }
}

// A gateway that stops reading (frozen, or a modal dialog open) fails the write that cannot finish at
// the write limit and ends the connection; a sender that comes at the same time is not held forever.
TEST(TwsClient, FrozenGatewayFailsWritesInTimeAndEndsTheConnection) {
    FakeTwsOptions fo;
    // A 4096-byte receive buffer on the fake makes the socket fill quickly once the fake stops
    // reading.
    fo.receive_buffer = 4096;
    FakeTws tws(fo);
    auto o = opts(tws);
    o.write_timeout = 200ms;
    auto c = must_connect(tws, o);
    ASSERT_TRUE(c);
    auto depth = c->market_depth(Contract::stock("AAPL"), 10, true);
    ASSERT_TRUE(depth.ok());
    ASSERT_TRUE(tws.wait_request(msg::kReqMktDepth));
    tws.stop_reading();

    // Far more than the socket buffers hold: this write cannot finish.
    const std::string big(32u << 20, 'A');
    // Two senders run at once. The second may be queued behind the stuck first one and must still
    // return.
    auto first = std::async(std::launch::async, [&] {
        return c->send(kReqMatchingSymbols, std::vector<FieldValue>{{"req_id", 1}, {"pattern", big}});
    });
    auto second = std::async(std::launch::async, [&] {
        return c->place_order(1, Contract::stock("XYZ"), OrderTicket{"BUY", 1, "MKT", std::nullopt, "DAY", "DU1"});
    });
    // Both waits are bounded at 10 s. If either sender is still stuck, resetting the fake releases
    // it so the futures can be joined.
    const bool first_ended = first.wait_for(10s) == std::future_status::ready;
    const bool second_ended = second.wait_for(10s) == std::future_status::ready;
    if (!first_ended || !second_ended) tws.reset();  // frees the writers, so the test can end
    ASSERT_TRUE(first_ended) << "a write to a gateway that stopped reading never ended";
    ASSERT_TRUE(second_ended) << "a write queued behind a stuck one never ended";
    auto r = first.get();
    ASSERT_FALSE(r.ok());
    // The write limit set in the options, 200 ms, appears in the error text.
    EXPECT_EQ(r.error().text(), "TWS/Gateway did not accept data within 200 ms");
    (void)second.get();  // written before the stuck one, or failed with the connection: either way, it ended

    // The connection ends as a lost one does: every stream ends, giving the reason.
    auto e = depth->next();
    ASSERT_TRUE(e && std::holds_alternative<TwsError>(*e));
    EXPECT_EQ(std::get<TwsError>(*e).text(), "TWS/Gateway did not accept data within 200 ms");
    EXPECT_FALSE(depth->next().has_value());
    EXPECT_FALSE(c->is_connected());
    // Once the fake reads again, it can see that the client has closed its end.
    tws.resume_reading();
    EXPECT_TRUE(tws.wait_ended(1));  // the client closed its end
}
