// Orders on the wire: place order (3) and cancel order (4) against golden frames written by hand,
// the order-id counter, and the cancel's reply stream by order id.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "testing/src/eventually.hpp"
#include "testing/src/fake_tws/fake_tws.hpp"
#include "twsapi/src/client.hpp"
#include "twsapi/src/wire.hpp"

using namespace varnel::twsapi;
using namespace std::chrono_literals;
using varnel::testing::FakeTws;
using varnel::testing::FakeTwsOptions;
using varnel::testing::Fields;
namespace frames = varnel::testing::tws_frames;

namespace {

ClientPtr connect_to(const FakeTws& tws, int client_id = 9) {
    ConnectOptions o;
    o.address = tws.address();
    o.client_id = client_id;
    auto c = Client::connect(o);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
}

// A stock order at version 176, field by field as the published layout has it: no message version,
// the order id, the contract with its security-id pair, the order's fields with the API's defaults.
Fields golden(const std::string& id, const std::string& symbol, const std::string& action, const std::string& qty,
              const std::string& type, const std::string& lmt, const std::string& tif, const std::string& account) {
    Fields f{"3", id,
             // contract: con id, symbol, sec type, expiry, strike, right, multiplier, exchange, primary
             // exchange, currency, local symbol, trading class, sec id type, sec id
             "0", symbol, "STK", "", "0", "", "", "SMART", "", "USD", "", "", "", "",
             // action, quantity, type, limit price, aux price
             action, qty, type, lmt, "",
             // tif, oca group, account, open/close, origin, order ref, transmit, parent id, block, sweep,
             // display size, trigger method, outside rth, hidden
             tif, "", account, "", "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
             "",                  // shares allocation
             "0", "", "",         // discretionary amount, good after, good till
             "", "", "", "",      // FA group, method, percentage, profile
             "",                  // model code
             "0", "", "-1",       // short sale slot, designated location, exempt code
             // oca type, rule 80A, settling firm, all or none, min qty, percent offset, e-trade only,
             // firm quote only, NBBO cap, auction strategy, starting price, stock ref price, delta,
             // stock range lower, upper, override constraints, volatility, volatility type,
             // delta-neutral type, delta-neutral aux price
             "0", "", "", "0", "", "", "0", "0", "", "0", "", "", "", "", "", "0", "", "", "", "",
             "0", "", "", "",     // continuous update, reference price type, trail stop, trailing percent
             "", "", "",          // scale init level size, subs level size, price increment
             "", "", "",          // scale table, active start, active stop
             "",                  // hedge type
             "0",                 // opt out smart routing
             "", "",              // clearing account, intent
             "0",                 // not held
             "0",                 // no delta-neutral contract
             "", "",              // algo strategy, algo id
             "0", "", "0", "0", "0",  // what-if, misc options, solicited, randomize size, price
             "0",                 // conditions
             "", "", "", "", "", "", "0",  // adjusted type, trigger, limit offset, stop, stop limit, trail, unit
             "",                  // ext operator
             "", "",              // soft dollar tier
             "",                  // cash qty
             "", "", "", "",      // MiFID II decision maker, algo, execution trader, algo
             "1",                 // don't use auto price for hedge
             "0", "0", "", "", "", "0", "", ""};  // OMS container, discretionary up to limit, price
                                                  // mgmt algo, duration, post to ATS, auto cancel
                                                  // parent, advanced error override, manual order time
    return f;
}

}  // namespace

TEST(TwsOrders, PlaceOrderMatchesGoldenFrames) {
    FakeTwsOptions o;
    o.next_valid_id = 7;
    FakeTws tws(o);
    auto c = connect_to(tws);
    ASSERT_TRUE(c);
    struct Case {
        OrderTicket ticket;
        std::string symbol;
        Fields want;
    };
    const Case cases[] = {
        {{"BUY", 100, "MKT", std::nullopt, "DAY", "DU1234567"}, "AAPL",
         golden("7", "AAPL", "BUY", "100", "MKT", "", "DAY", "DU1234567")},
        {{"SELL", 0.5, "LMT", 10.25, "GTC", "DU7"}, "XYZ", golden("8", "XYZ", "SELL", "0.5", "LMT", "10.25", "GTC", "DU7")},
    };
    std::size_t n = 0;
    for (const auto& k : cases) {
        const std::int32_t id = c->take_order_id();
        ASSERT_TRUE(c->place_order(id, Contract::stock(k.symbol), k.ticket).ok());
        auto req = tws.wait_request(msg::kPlaceOrder, 5s, n++);
        ASSERT_TRUE(req);
        EXPECT_EQ(req->fields, k.want);
        EXPECT_EQ(req->fields.size(), kPlaceOrder.fields.size() + 1);
    }
    // A NUL byte in a text cannot split the frame into other fields.
    EXPECT_FALSE(c->place_order(9, Contract::stock(std::string("A\0B", 3)), cases[0].ticket).ok());
}

TEST(TwsOrders, CancelSendsGoldenFrameAndStreamsThatOrderOnly) {
    FakeTws tws;
    auto c = connect_to(tws);
    ASSERT_TRUE(c);
    auto sub = c->cancel_order(12);
    ASSERT_TRUE(sub.ok());
    auto req = tws.wait_request(msg::kCancelOrder);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->fields, (Fields{"4", "1", "12", ""}));
    // Another order's status and error, then this order's: only the latter arrive.
    tws.send(frames::order_status(13, "Cancelled", 0, 1, 0) + frames::error(13, 202, "other") +
             frames::order_status(12, "PendingCancel", 0, 1, 0) + frames::error(12, 202, "Order Canceled"));
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
        auto item = sub->next_for(5s);
        ASSERT_EQ(item.state, Subscription<RawMessage>::State::Got);
        const auto& m = std::get<RawMessage>(*item.item);
        got.push_back(m.fields.at(0) + ":" + m.fields.at(m.id == msg::kErrMsg ? 3 : 2));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"3:PendingCancel", "4:202"}));
    // The stream ends with the connection.
    tws.close();
    for (;;) {
        auto item = sub->next_for(5s);
        ASSERT_NE(item.state, Subscription<RawMessage>::State::Pending);
        if (item.state == Subscription<RawMessage>::State::End) break;
    }
}

TEST(TwsOrders, OrderIdsAreDistinctAcrossThreadsAndNeverGoBack) {
    FakeTwsOptions o;
    o.next_valid_id = 100;
    FakeTws tws(o);
    auto c = connect_to(tws);
    ASSERT_TRUE(c);
    std::vector<std::int32_t> ids(4 * 250);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) ids[static_cast<std::size_t>(t * 250 + i)] = c->take_order_id();
        });
    for (auto& t : threads) t.join();
    std::set<std::int32_t> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size());
    EXPECT_EQ(*distinct.begin(), 100);
    EXPECT_EQ(*distinct.rbegin(), 1099);
    // A late next-valid-id below what was handed out does not move the counter back; a higher one does.
    tws.send(frames::next_valid_id(5) + frames::next_valid_id(5000));
    EXPECT_TRUE(varnel::testing::eventually([&] { return c->next_order_id() == 5000; }));
    EXPECT_EQ(c->take_order_id(), 5000);
}
