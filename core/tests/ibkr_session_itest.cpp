// The live IBKR session against the fake TWS/Gateway: placing and cancelling, the order-update
// stream, the three threads' lifecycle, and the remaining broker operations.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/ibkr/broker.hpp"
#include "core/src/ibkr/reads.hpp"
#include "core/tests/support/ibkr_lines.hpp"
#include "testing/src/fake_tws/fake_tws.hpp"
#include "twsapi/src/wire.hpp"

using namespace varnel::core;
using namespace std::chrono_literals;
using varnel::testing::FakeBrokerData;
using varnel::testing::FakeOrders;
using varnel::testing::FakeTws;
using varnel::testing::FakeTwsConnection;
using varnel::testing::Fields;
namespace frames = varnel::testing::tws_frames;
namespace tws = varnel::twsapi;

namespace {

// connect, request, flag check, position poll, order idle, cancel wait, write, first P&L answer
const IbkrTimings kFast{2000ms, 500ms, 5ms, 20ms, 100ms, 300ms, 5s, 20ms};

using Lines = varnel::core::test::IbkrLines;

// A fake with the broker half and the order desk, and a connected session.
struct Session {
    // `script` changes the fake's answers before the connect.
    explicit Session(IbkrTimings t = kFast, FakeBrokerData data = {}, std::function<void(FakeTws&)> script = {}) {
        // The broker half is installed before the order desk, and the script runs after both, so
        // whatever the script sets is already in place when `connect` performs its handshake
        // against the fake.
        varnel::testing::install_broker(tws, std::move(data));
        desk = varnel::testing::install_orders(tws);
        if (script) script(tws);
        connect(t);
    }
    // Points a fresh IBKR config at the fake's address with client id 7. The ASSERT returns early
    // from this void method on failure, which leaves `broker` null. The destructor checks for that
    // before disconnecting. `connect` can be called again after a disconnect to open a second
    // session on the same fake.
    void connect(IbkrTimings t = kFast) {
        BrokerConfig b;
        b.broker_type = BrokerType::Ibkr;
        b.gateway_address = tws.address();
        b.client_id = 7;
        auto r = IbkrBroker::connect(b, AccountConfig{}, t);
        ASSERT_TRUE(r.ok()) << r.error().message();
        broker = r->broker;
        starter = std::move(r->starter);
    }
    // Hands the starter's stream to this fixture and returns its receiver. `bound` caps the event
    // queue; the overflow test passes 1 so the second queued event overflows it.
    BrokerEventReceiver& start(std::size_t bound = kBrokerEventQueueBound) {
        stream = starter->start(bound);
        return stream.events;
    }
    // The next event of kind E, skipping the others.
    template <class E>
    std::optional<E> next(std::chrono::milliseconds limit = 5s) {
        // Each receive waits only for the time left before the shared deadline. Events of other
        // kinds are consumed and dropped, not put back, so a test that waits for one kind loses
        // the events of every other kind that arrived in between. Any failed receive, whether
        // timeout or closed, ends the wait at once with nullopt.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto r = stream.events.recv_blocking_for(end - std::chrono::steady_clock::now());
            if (!r) return std::nullopt;
            if (auto* e = r.value().template get_if<E>()) return std::move(*e);
        }
        return std::nullopt;
    }
    // True once the channel has ended (every thread gone).
    bool ends(std::chrono::milliseconds limit = 5s) {
        // Keeps receiving and discarding events until a receive fails with Closed. Other failures,
        // such as a timeout slice, just loop again until the deadline passes.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto r = stream.events.recv_blocking_for(end - std::chrono::steady_clock::now());
            if (!r && r.error() == varnel::runtime::RecvError::Closed) return true;
        }
        return false;
    }
    // Disconnects first, then drains the channel to its end, so the session's threads are gone
    // before the members are destroyed. Members are destroyed in reverse order, which puts the
    // fake last.
    ~Session() {
        if (broker) broker->disconnect();
        if (stream.events.valid()) (void)ends();
    }

    // Declared first so it is destroyed last, after every object that talks to it.
    FakeTws tws;
    std::shared_ptr<FakeOrders> desk;
    std::shared_ptr<const IbkrBroker> broker;
    std::unique_ptr<IbkrWorkerStarter> starter;
    BrokerStream stream;
    Lines lines;
};

// Folds success and failure into one string, so the table below can compare the submit text and
// the error texts alike. `XYZ` is the symbol every case uses.
std::string place(const IbkrBroker& b, std::string_view side, std::string_view type, double qty,
                  std::optional<double> price, std::string_view tif, std::optional<double> stop = std::nullopt) {
    auto r = b.place_order("XYZ", side, type, qty, price, stop, tif, std::nullopt, std::nullopt);
    return r.ok() ? *r : "error: " + r.error().message();
}

}  // namespace

// The order id reported before any placement is the id the first accepted case must receive.
TEST(IbkrPlace, SendsWhatTheArgumentsSayAndRefusesBadInputBeforeTakingAnId) {
    Session s;
    const auto first = s.broker->client().value()->next_order_id();
    struct Case {
        std::string side, type;
        double qty;
        std::optional<double> price;
        std::string tif;
        std::optional<double> stop;
        std::string want;  // "action type lmt tif qty", or the error's start
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // For accepted rows, `want` joins action, type, limit price, tif and quantity with single
    // spaces. Market orders have an empty limit price, hence the double space. GTX goes out as
    // DAY. Error rows that hold only "error: " match any refusal, because the check is a prefix
    // match.
    const Case cases[] = {
        {"BUY", "MARKET", 100, 10.5, "DAY", {}, "BUY MKT  DAY 100"},
        {"SELL", "LIMIT", 0.5, 10.25, "GTC", {}, "SELL LMT 10.25 GTC 0.5"},
        {"SELL", "MARKET", 3, {}, "IOC", {}, "SELL MKT  IOC 3"},
        {"BUY", "MARKET", 1, {}, "GTX", {}, "BUY MKT  DAY 1"},
        {"BUY", "LIMIT", 1, {}, "DAY", {}, "error: Limit price required for LIMIT orders"},
        {"BUY", "STOP_LIMIT", 1, 5, "DAY", 4, "error: Unsupported order type: STOP_LIMIT"},
        {"BUY", "market", 1, {}, "DAY", {}, "error: Unsupported order type: market"},
        {"buy", "MARKET", 1, {}, "DAY", {}, "error: "},
        {"", "MARKET", 1, {}, "DAY", {}, "error: "},
        {"SSHORT", "MARKET", 1, {}, "DAY", {}, "error: "},
        {"BUY", "MARKET", nan, {}, "DAY", {}, "error: "},
        {"BUY", "MARKET", -1, {}, "DAY", {}, "error: "},
        {"BUY", "LIMIT", 1, nan, "DAY", {}, "error: "},
        {"BUY", "MARKET", 1, {}, "FOK", {}, "error: "},
        {"BUY", "MARKET", 1, {}, "GTD", {}, "error: "},
        {"BUY", "MARKET", 1, {}, "day", {}, "error: "},
        {"BUY", "MARKET", 1, {}, "", {}, "error: "},
    };
    // `next` advances only on accepted rows, so every refusal must leave the broker's next id
    // where it was.
    std::int64_t next = first;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.side + "/" + k.type + "/" + k.tif);
        const std::string got = place(*s.broker, k.side, k.type, k.qty, k.price, k.tif, k.stop);
        if (k.want.rfind("error: ", 0) == 0) {
            EXPECT_EQ(got.rfind(k.want, 0), 0u) << got;
            EXPECT_EQ(s.broker->client().value()->next_order_id(), next);  // no id consumed
            continue;
        }
        EXPECT_EQ(got, "Order " + std::to_string(next) + " submitted");
        // The desk sees the order under exactly the id named in the submit text; its fields are
        // then joined in the same layout as `want`.
        auto o = s.desk->wait_order(static_cast<std::int32_t>(next));
        ASSERT_TRUE(o);
        EXPECT_EQ(o->action + " " + o->order_type + " " + o->lmt_price + " " + o->tif + " " + tws::format_double(o->quantity),
                  k.want);
        EXPECT_EQ(o->account, "DU1234567");
        ++next;
    }
    // Only the four accepted rows reached the desk, so none of the thirteen refusals sent
    // anything.
    EXPECT_EQ(s.desk->orders().size(), 4u);
    // After a switch the next order carries the new account, managed or not.
    ASSERT_TRUE(s.broker->switch_account("DU999").ok());
    EXPECT_EQ(place(*s.broker, "BUY", "MARKET", 1, {}, "DAY"), "Order " + std::to_string(next) + " submitted");
    EXPECT_EQ(s.desk->wait_order(static_cast<std::int32_t>(next))->account, "DU999");
    // Disconnected: argument refusals first, then the client's error.
    s.broker->disconnect();
    EXPECT_EQ(place(*s.broker, "BUY", "LIMIT", 1, {}, "DAY"), "error: Limit price required for LIMIT orders");
    EXPECT_EQ(place(*s.broker, "BUY", "MARKET", 1, {}, "DAY"), "error: IBKR client disconnected");
}

TEST(IbkrCancel, AnswersTruthfully) {
    Session s;
    auto cancel = [&](std::string_view chain) {
        auto r = s.broker->cancel_order("DU1234567", chain);
        return r.ok() ? *r : "error: " + r.error().message();
    };
    // Each of these texts is refused before any request is sent. "2147483648" is one past the
    // largest 32-bit int, and padded, hex, doubled-sign and bare-sign texts are refused as well.
    for (std::string bad : {"", "+", " 1", "12a", "2147483648", "1 ", "0x1", "--1"})
        EXPECT_EQ(cancel(bad), "error: Invalid order ID: " + bad);
    auto placed = [&] {
        auto r = s.broker->place_order("XYZ", "BUY", "LIMIT", 10, 5.0, {}, "DAY", {}, {});
        EXPECT_TRUE(r.ok());
        // `substr(6)` skips "Order ". `stoi` then stops at the space before "submitted", and
        // `to_string` gives back bare digits.
        return std::to_string(std::stoi(r.ok() ? r->substr(6) : "0"));
    };
    // The error stream is subscribed before the placement, so the 202 that answers the first
    // cancel cannot arrive before anyone listens.
    auto errors = s.broker->client().value()->subscribe_messages({tws::msg::kErrMsg});
    const std::string a = placed();
    EXPECT_EQ(cancel(a), "Order " + a + " cancelled");
    // TWS's 202 follows the status that ended that wait; once it has been routed, the next cancel of
    // the same order cannot take it for its own answer.
    for (bool seen = false; !seen;) {
        auto n = errors.next_for(5s);
        ASSERT_EQ(n.state, tws::Subscription<tws::RawMessage>::State::Got) << "no 202 for the first cancel";
        const auto* m = std::get_if<tws::RawMessage>(&*n.item);
        seen = m && m->field(tws::field_index(tws::kErrMsg, "id")) == a && m->field(tws::field_index(tws::kErrMsg, "code")) == "202";
    }
    // "+" alone was refused above, but a plus sign followed by digits names the same order, so TWS
    // answers it with 161.
    EXPECT_EQ(cancel("+" + a).rfind("error: Failed to cancel order: TWS error 161: ", 0), 0u);  // already cancelled
    // An id the desk never issued draws TWS error 10147.
    EXPECT_EQ(cancel("987654").rfind("error: Failed to cancel order: TWS error 10147: ", 0), 0u);
    const std::string filled = placed();
    ASSERT_TRUE(s.desk->wait_order(std::stoi(filled)));
    ASSERT_TRUE(s.desk->fill(std::stoi(filled), 10, 5));
    // TWS refuses (161), or the fill's own status reaches the wait first: a failure either way.
    EXPECT_EQ(cancel(filled).rfind("error: Failed to cancel order: ", 0), 0u);

    // Each fake cancel reply gives a different failure. Silence runs into the 300 ms cancel wait
    // from the timings, an error alone is passed through, and a Filled status ends the wait as a
    // failure. "{}" is replaced by the id placed for that row.
    struct Case {
        FakeOrders::CancelReply reply;
        std::string want;
    };
    const Case cases[] = {
        {FakeOrders::CancelReply::Silent, "error: Failed to cancel order: no answer from TWS/Gateway within 300 ms"},
        {FakeOrders::CancelReply::ErrorOnly, "error: Failed to cancel order: TWS error 10148: "},
        {FakeOrders::CancelReply::FilledStatus, "error: Failed to cancel order: order {} is Filled"},
    };
    for (const auto& k : cases) {
        s.desk->set_cancel_reply(k.reply);
        const std::string id = placed();
        std::string want = k.want;
        if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, id);
        EXPECT_EQ(cancel(id).rfind(want, 0), 0u) << cancel(id);
    }
    // The connection lost mid-cancel ends the wait with that failure.
    s.desk->set_cancel_reply(FakeOrders::CancelReply::Silent);
    const std::string lost = placed();
    // Counting only cancels that reached TWS, there are: the first one, "+a", 987654, the filled
    // order, the three table rows, and this one. The invalid texts above were never sent. Index 7
    // is therefore the eighth.
    std::thread closer([&] {
        // Closed once this cancel (the eighth sent here) has reached TWS, not before it is sent.
        (void)s.tws.wait_request(tws::msg::kCancelOrder, 5s, 7);
        s.tws.close();
    });
    EXPECT_EQ(cancel(lost), "error: Failed to cancel order: TWS/Gateway closed the connection");
    closer.join();
    s.broker->disconnect();
    // After a disconnect even a well-formed id gets the client's error.
    EXPECT_EQ(cancel("5"), "error: IBKR client disconnected");
}

TEST(IbkrOrderStream, PairsOpenOrdersAndStatusesOneOrderPerEvent) {
    Session s;
    // The stream is started before the placement, so both the open order and its status reach the
    // queue.
    s.start();
    // A placed order: its open order, then its status.
    auto placed = s.broker->place_order("XYZ", "BUY", "LIMIT", 10, 5.0, {}, "DAY", {}, {});
    ASSERT_TRUE(placed.ok());
    const auto id = std::to_string(std::stoi(placed->substr(6)));
    ASSERT_TRUE(s.desk->wait_order(std::stoi(id)));
    // The open order comes first and carries no filled quantity yet. The status that follows
    // supplies WORKING and the remaining 10.
    auto e1 = s.next<BrokerEvent::Orders>();
    ASSERT_TRUE(e1);
    ASSERT_EQ(e1->orders.size(), 1u);
    EXPECT_EQ(e1->account_id, "DU1234567");
    EXPECT_EQ(e1->orders[0].orderChainId, id);
    EXPECT_FALSE(e1->orders[0].filledQuantity);
    auto e2 = s.next<BrokerEvent::Orders>();
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2->orders[0].status, "WORKING");
    EXPECT_EQ(e2->orders[0].remainingQuantity, 10.0);
    EXPECT_EQ(e2->orders[0].side, "BUY");
    // A fill: execution and commission change nothing; the status and the open order report it.
    ASSERT_TRUE(s.desk->fill(std::stoi(id), 10, 5));
    // The fill yields three order events, each already showing FILLED with 10 filled.
    for (int i = 0; i < 3; ++i) {  // status, open order, status
        auto e = s.next<BrokerEvent::Orders>();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->orders[0].status, "FILLED");
        EXPECT_EQ(e->orders[0].filledQuantity, 10.0);
    }
    // A status before its open order is kept and used when the open order comes; the later of two wins.
    frames::OpenOrderSpec o;
    // Order 14 was never placed through the broker. Its two statuses are sent ahead of its open
    // order, and the event that follows shows 40 filled, taken from the later Submitted status
    // rather than the earlier PreSubmitted with 0.
    o.order_id = 14;
    o.symbol = "ABC";
    o.quantity = 100;
    o.account = "DU1234567";
    s.tws.send(frames::order_status(14, "PreSubmitted", 0, 100, 0) + frames::order_status(14, "Submitted", 40, 60, 1.5) +
               frames::open_order(o));
    auto e3 = s.next<BrokerEvent::Orders>();
    ASSERT_TRUE(e3);
    EXPECT_EQ(e3->orders[0].orderChainId, "14");
    EXPECT_EQ(e3->orders[0].filledQuantity, 40.0);
    // After a switch, the event goes under the new account; the order keeps its own.
    ASSERT_TRUE(s.broker->switch_account("DU2").ok());
    s.tws.send(frames::order_status(14, "Cancelled", 40, 0, 1.5));
    auto e4 = s.next<BrokerEvent::Orders>();
    ASSERT_TRUE(e4);
    EXPECT_EQ(e4->account_id, "DU2");
    EXPECT_EQ(e4->orders[0].account, "DU1234567");
}

TEST(IbkrThreads, DisconnectRightAfterConnectEndsAllThree) {
    // The 10 s poll interval keeps the position thread from polling during the test.
    Session s(IbkrTimings{2000ms, 500ms, 5ms, 10s, 100ms, 300ms, 5s, 20ms});
    s.start();
    // The second disconnect must be harmless. It is what logs "client already gone".
    s.broker->disconnect();
    s.broker->disconnect();
    EXPECT_TRUE(s.ends());
    for (const char* l : {"disconnect: setting shutdown flag", "disconnect: client dropped, subscriptions will unblock",
                          "disconnect: client already gone", "position polling thread exited",
                          "order stream thread exited", "P&L stream thread exited"})
        EXPECT_TRUE(s.lines.wait(std::string("[ibkr] ") + l)) << l;
    // Only the connect's positions request was sent, proving that the polling thread exited
    // without polling.
    EXPECT_EQ(s.tws.requests(tws::msg::kReqPositions).size(), 1u);  // the connect's, no poll
}

TEST(IbkrThreads, LostConnectionEndsTheSession) {
    Session s;
    s.start();
    s.tws.close();
    EXPECT_TRUE(s.ends());
    // A lost connection can surface in either of two ways, so either log line is accepted. `has`
    // checks at once, and `wait` waits for the second form.
    EXPECT_TRUE(s.lines.has("[ibkr] order stream ended: the connection to TWS/Gateway was lost") ||
                s.lines.wait("[ibkr] order stream ended: TWS/Gateway closed the connection"))
        << ::testing::PrintToString(s.lines.get());
}

TEST(IbkrThreads, FullQueueEndsTheSessionWithOverflow) {
    Session s(IbkrTimings{2000ms, 500ms, 5ms, 10s, 100ms, 300ms, 5s, 20ms});
    // A queue bound of 1 lets the placement's first event in and overflows on the next.
    s.start(1);
    ASSERT_TRUE(s.broker->place_order("XYZ", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {}).ok());
    EXPECT_TRUE(s.lines.wait("[ibkr] stream error (closing): event queue overflow"));
    // `ends` discards the event still queued before it sees the channel close.
    EXPECT_TRUE(s.ends());  // the queued event first, then the end
}

TEST(IbkrThreads, GonePumpEndsTheThreads) {
    Session s(IbkrTimings{2000ms, 500ms, 5ms, 20ms, 100ms, 300ms, 5s, 20ms});
    s.start();
    // Replacing the receiver drops the pump's end of the channel. The order's event then has
    // nowhere to go, which ends the order thread, and the 20 ms poll interval soon ends the
    // position thread too.
    s.stream.events = {};  // the pump is gone
    ASSERT_TRUE(s.broker->place_order("XYZ", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {}).ok());
    EXPECT_TRUE(s.lines.wait("[ibkr] order stream thread exited"));
    EXPECT_TRUE(s.lines.wait("[ibkr] position polling thread exited"));
}

TEST(IbkrThreads, FailedPollSendsNothingAndPollsFollowTheAccount) {
    FakeBrokerData data;
    data.position_frames = {frames::position("DU1234567", 42, "XYZ", 5, 10),
                            frames::position("DU2", 43, "ABC", 7, 10)};
    Session s(kFast, data);
    // The second positions request (the first poll) gets no answer and fails.
    const std::string whole = data.position_frames[0] + data.position_frames[1] + frames::position_end();
    // The handler is installed after the connect, so the first request it sees is the first poll.
    // Its `fetch_add` returns 1, and that request goes unanswered. Every later poll gets 2, 3 and
    // so on, and is answered with both positions and the end marker.
    auto calls = std::make_shared<std::atomic<int>>(1);
    s.tws.on(tws::msg::kReqPositions, [calls, whole](FakeTwsConnection& c, const Fields&) {
        if (calls->fetch_add(1) != 1) c.send(whole);
    });
    s.start();
    // A positions event needs a third request at least: the connect's, the failed poll, and an
    // answered one. Of the two sent positions, only the current account's is kept.
    auto p = s.next<BrokerEvent::Positions>();
    ASSERT_TRUE(p);
    EXPECT_GE(s.tws.requests(tws::msg::kReqPositions).size(), 3u);
    ASSERT_EQ(p->positions.size(), 1u);
    EXPECT_EQ(p->account_id, "DU1234567");
    ASSERT_TRUE(s.broker->switch_account("DU2").ok());
    std::optional<BrokerEvent::Positions> switched;
    // Polls already in flight at the switch may still carry the old account. Up to 100 events are
    // read until one is under DU2, and that one must hold only the ABC position.
    for (int i = 0; i < 100 && !switched; ++i) {
        auto q = s.next<BrokerEvent::Positions>();
        ASSERT_TRUE(q);
        if (q->account_id == "DU2") switched = std::move(q);
    }
    ASSERT_TRUE(switched) << "no poll after the switch carried the new account";
    ASSERT_EQ(switched->positions.size(), 1u);
    EXPECT_EQ(switched->positions[0].symbol, "ABC");
}

TEST(IbkrThreads, PnlUpdatesKeepTheConnectsAccount) {
    FakeBrokerData data;
    data.summary = {{"DU1234567", "NetLiquidation", "1000", "USD"}};
    data.silent_pnl = true;  // the updates come from the test
    Session s(kFast, data);
    s.start();
    // The switch happens before the P&L request is answered. The update below must still be filed
    // under the account the connect used, not DU2.
    ASSERT_TRUE(s.broker->switch_account("DU2").ok());
    auto req = s.tws.wait_request(tws::msg::kReqPnl);
    ASSERT_TRUE(req);
    // The update must echo the request's own id, which is read from the fields of the request the
    // fake received.
    const int id = std::stoi(req->fields.at(tws::field_index(tws::kReqPnl, "req_id")));
    s.tws.send(frames::pnl(id, 12.5));
    auto m = s.next<BrokerEvent::AccountMetrics>();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->account_id, "DU1234567");
    EXPECT_EQ(m->metrics.dayNetPl, 12.5);
    EXPECT_EQ(m->metrics.dayClosedPl, 0.0);
    EXPECT_FALSE(m->metrics.openPl);
    EXPECT_EQ(m->metrics.netLiquidation, 1000.0);
}

// The P&L stream's first update, which the connect takes while it looks for a refusal, is not lost.
TEST(IbkrThreads, FirstPnlUpdateReachesTheAccountFigures) {
    FakeBrokerData data;
    data.summary = {{"DU1234567", "NetLiquidation", "1000", "USD"}};
    // The last timing, which is the wait for the first P&L answer, is raised to 5 s. The script
    // answers each P&L request at once with 7.5, so that update arrives while the connect is still
    // waiting on it.
    Session s(IbkrTimings{2000ms, 500ms, 5ms, 10s, 100ms, 300ms, 5s, 5s}, data, [](FakeTws& fake) {
        fake.on(tws::msg::kReqPnl, [](FakeTwsConnection& c, const Fields& f) {
            c.send(frames::pnl(std::stoi(f.at(tws::field_index(tws::kReqPnl, "req_id"))), 7.5));
        });
    });
    s.start();
    auto m = s.next<BrokerEvent::AccountMetrics>();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->metrics.dayNetPl, 7.5);
    EXPECT_EQ(m->metrics.netLiquidation, 1000.0);
}

// A gateway that stops reading ends the session as a lost connection does, instead of leaving every
// order, cancel and subscription blocked behind the first stuck write.
TEST(IbkrThreads, FrozenGatewayEndsTheSessionLikeALostConnection) {
    // The seventh timing, the write limit, is cut to 200 ms, and polling is pushed out to 10 s.
    Session s(IbkrTimings{2000ms, 500ms, 5ms, 10s, 100ms, 300ms, 200ms, 20ms});
    s.start();
    ASSERT_TRUE(s.broker->place_order("XYZ", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {}).ok());
    // The first order is confirmed at the desk before the fake stops reading, so later writes only
    // fail once the buffers are full.
    ASSERT_TRUE(s.desk->wait_order(1));
    s.tws.stop_reading();
    // Orders until the socket buffers are full and one cannot be written.
    auto placing = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1'000'000; ++i) {
            auto r = s.broker->place_order("XYZ", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
            if (!r.ok()) return r.error().message();
        }
        return std::string("every order was written");
    });
    const bool ended = placing.wait_for(30s) == std::future_status::ready;
    // If placing is still blocked after 30 s, resetting the fake releases the stuck write so the
    // async task can finish and the test can report the failure.
    if (!ended) s.tws.reset();  // frees the stuck write, so the test can end
    ASSERT_TRUE(ended) << "placing blocked on a gateway that stopped reading";
    // The failure names the 200 ms write limit configured above.
    EXPECT_EQ(placing.get(), "Failed to place order: TWS/Gateway did not accept data within 200 ms");
    EXPECT_TRUE(s.ends());
    EXPECT_TRUE(s.lines.wait("[ibkr] order stream ended: TWS/Gateway did not accept data within 200 ms"))
        << ::testing::PrintToString(s.lines.get());
}

TEST(IbkrSession, OrderIdsAreNotReusedAcrossReconnects) {
    Session s;
    auto first = s.broker->place_order("XYZ", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(s.desk->wait_order(std::stoi(first->substr(6))));
    s.broker->disconnect();
    // The old starter is released before the reconnect replaces it.
    s.starter.reset();
    s.connect();
    auto second = s.broker->place_order("XYZ", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
    ASSERT_TRUE(second.ok());
    // The second session must issue an id above the first session's, since the desk holds both and
    // an id reused across the reconnect would clash.
    EXPECT_GT(std::stoi(second->substr(6)), std::stoi(first->substr(6)));
    EXPECT_TRUE(s.desk->wait_order(std::stoi(second->substr(6))));
    EXPECT_EQ(s.desk->orders().size(), 2u);
}

TEST(IbkrSession, RemainingOperations) {
    Session s;
    // Closing by position id is refused as a configuration error that points to
    // `close_symbol_position` with the symbol.
    auto pc = s.broker->close_position("42", "XYZ");
    ASSERT_FALSE(pc.ok());
    EXPECT_EQ(pc.error().message(), "Use close_symbol_position for XYZ instead");
    EXPECT_EQ(pc.error().kind(), CoreError::Kind::Config);
    // Round 0 runs connected and ends with a disconnect. Round 1 repeats the calls while
    // disconnected. The short-locate refusals, the subscriptions, order history, account switch
    // and name give the same answers in both rounds, and only the reads that need the client start
    // to fail.
    for (int round = 0; round < 2; ++round) {
        for (auto r : {s.broker->short_locate_issue("XYZ", 100, "X"), s.broker->short_locate_accept("1"),
                       s.broker->short_locate_decline("")}) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), CoreError::Kind::Http);
            EXPECT_EQ(r.error().message(), "Short locate not supported");
        }
        EXPECT_TRUE(s.broker->subscribe_quotes({}).ok());
        const std::string_view some[] = {"A", "B"};
        EXPECT_TRUE(s.broker->subscribe_depth(some, {}).ok());
        EXPECT_TRUE(s.broker->subscribe_time_and_sales({}, some).ok());
        EXPECT_TRUE(s.broker->request_order_history(0, 1).ok());
        EXPECT_TRUE(s.broker->switch_account("DU1234567").ok());
        EXPECT_EQ(s.broker->name(), "ibkr");
        if (round == 0) {
            EXPECT_TRUE(s.broker->get_positions().ok());
            EXPECT_TRUE(s.broker->get_orders().ok());
            s.broker->disconnect();
        } else {
            EXPECT_EQ(s.broker->get_positions().error().message(), "IBKR client disconnected");
            EXPECT_EQ(s.broker->get_orders().error().message(), "IBKR client disconnected");
            EXPECT_EQ(s.broker->search_symbols("X").error().message(), "IBKR client disconnected");
        }
    }
}
