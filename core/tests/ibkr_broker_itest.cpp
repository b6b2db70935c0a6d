// The IBKR broker against the fake TWS/Gateway: the connect sequence, the reads and their tables,
// search and instrument information.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/src/ibkr/broker.hpp"
#include "core/src/ibkr/reads.hpp"
#include "core/tests/support/ibkr_lines.hpp"
#include "core/src/model/order.hpp"
#include "testing/src/comma_locale.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_tws/fake_tws.hpp"

using namespace varnel::core;
using namespace std::chrono_literals;
using varnel::testing::FakeBrokerData;
using varnel::testing::FakeTws;
using varnel::testing::FakeTwsOptions;
namespace frames = varnel::testing::tws_frames;
namespace tws = varnel::twsapi;

namespace {

using Lines = varnel::core::test::IbkrLines;

// The two values fill the connect and request limits. Half a second keeps the failing cases short,
// and pnl_first keeps its default.
const IbkrTimings kFast{500ms, 500ms};

// The client id defaults to 7, which is why the first test expects 7, 8, 9. The Case loop passes
// its own base here instead.
BrokerConfig broker_at(const FakeTws& tws, std::optional<std::int32_t> id = 7) {
    BrokerConfig b;
    b.broker_type = BrokerType::Ibkr;
    b.gateway_address = tws.address();
    b.client_id = id;
    return b;
}

// Symbol, contract id, quantity and limit are fixed; only the id, account and status vary, so the
// read tests can tell entries apart by them.
frames::OpenOrderSpec order(std::int32_t id, std::string account = "DU1", std::string status = "PreSubmitted") {
    frames::OpenOrderSpec o;
    o.order_id = id;
    o.symbol = "XYZ";
    o.con_id = 42;
    o.quantity = 100;
    o.lmt_price = "12.5";
    o.account = std::move(account);
    o.status = std::move(status);
    return o;
}

// A bare twsapi client with client id 1 skips IbkrBroker's connect sequence, so each read function
// can be driven alone. On failure it records a non-fatal check and returns null, which callers
// stop on with ASSERT_TRUE(c).
tws::ClientPtr connect_client(const FakeTws& tws) {
    tws::ConnectOptions o;
    o.address = tws.address();
    o.client_id = 1;
    auto c = tws::Client::connect(o);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
}

}  // namespace

TEST(IbkrConnect, AddressIdsAndProgressLines) {
    // The counter is zeroed so that the first connect uses the configured id unchanged. Each later
    // connect adds one, so three connects from base 7 reach the fake as 7, 8 and 9.
    ibkr_reset_connect_counter_for_tests();
    FakeTws tws;
    FakeBrokerData data;
    data.accounts = {"DU1"};
    varnel::testing::install_broker(tws, data);
    // Lines collects the log lines written from here on, so l[0] and l[1] are the first connect's
    // two progress lines. The server version in them comes from the fake.
    Lines lines;
    for (int i = 0; i < 3; ++i) {
        auto r = IbkrBroker::connect(broker_at(tws), AccountConfig{}, kFast);
        ASSERT_TRUE(r.ok()) << r.error().message();
    }
    EXPECT_EQ(tws.client_ids(), (std::vector<std::int32_t>{7, 8, 9}));
    const auto l = lines.get();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], "[ibkr] connecting to " + tws.address() + " with client_id=7");
    EXPECT_EQ(l[1], "[ibkr] connected successfully (server_version=176)");

    // The base plus the connects before, exactly while that fits in 32 bits; past them it wraps.
    struct Case {
        std::int32_t base;
        std::vector<std::int32_t> ids;
    };
    // From base -1 the ids run -1, 0, 1. From INT32_MAX - 1 they run INT32_MAX - 1, INT32_MAX, and
    // the third wraps to INT32_MIN.
    const Case cases[] = {{-1, {-1, 0, 1}},
                          {-2, {-2, -1, 0}},
                          {INT32_MAX - 1, {INT32_MAX - 1, INT32_MAX, INT32_MIN}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.base);
        // Each case starts from a zeroed counter and a fresh fake, so client_ids() lists only that
        // case's connects.
        ibkr_reset_connect_counter_for_tests();
        FakeTws ids;
        varnel::testing::install_broker(ids, data);
        for (std::size_t i = 0; i < k.ids.size(); ++i) {
            auto r = IbkrBroker::connect(broker_at(ids, k.base), AccountConfig{}, kFast);
            ASSERT_TRUE(r.ok()) << r.error().message();
        }
        EXPECT_EQ(ids.client_ids(), k.ids);
    }

    // Defaults: 127.0.0.1:4002 and 2001 (the counter moves on failures too).
    ibkr_reset_connect_counter_for_tests();
    // A config with neither address nor client id shows the defaults in the first line. The
    // connect's result is discarded because only that line is checked, and the 50 ms limits keep
    // the attempt short whether or not anything listens there.
    Lines again;
    BrokerConfig none;
    none.broker_type = BrokerType::Ibkr;
    (void)IbkrBroker::connect(none, AccountConfig{}, IbkrTimings{50ms, 50ms});
    EXPECT_EQ(again.get().at(0), "[ibkr] connecting to 127.0.0.1:4002 with client_id=2001");
}

TEST(IbkrConnect, FailuresCarryHintsAndLeaveNoConnection) {
    ibkr_reset_connect_counter_for_tests();
    std::string gone_address;
    {
        // The fake is destroyed at the end of this block, leaving an address where nothing
        // listens, so the connect below is refused.
        FakeTws gone;
        gone_address = gone.address();
    }
    // No client id is set, so the message names the default 2001. rfind(prefix, 0) == 0 checks
    // that the message starts with that prefix.
    BrokerConfig refused;
    refused.gateway_address = gone_address;
    auto a = IbkrBroker::connect(refused, AccountConfig{}, kFast);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message().rfind("Failed to connect to TWS/Gateway at " + gone_address + " (client_id=2001): ", 0), 0u);
    EXPECT_NE(a.error().message().find("Connection refused \u2014 is TWS/Gateway running and accepting API connections?"),
              std::string::npos)
        << a.error().message();

    FakeTwsOptions o;
    // The fake closes the socket right after the version exchange. The error then carries the
    // short-read text together with the hint that the gateway may have rejected the connection.
    o.handshake = varnel::testing::FakeHandshake::CloseAfterVersion;
    FakeTws closing(o);
    auto b = IbkrBroker::connect(broker_at(closing), AccountConfig{}, kFast);
    ASSERT_FALSE(b.ok());
    EXPECT_NE(b.error().message().find("fill whole buffer"), std::string::npos);
    EXPECT_NE(b.error().message().find("\u2014 TWS/Gateway may have rejected the connection"), std::string::npos);

    // No accounts; a refused P&L subscription: the connection is closed again.
    FakeTws empty;
    // An empty account list must fail the connect. wait_ended(1) then confirms that the one
    // connection the fake saw was closed.
    FakeBrokerData none;
    none.accounts = {};
    varnel::testing::install_broker(empty, none);
    auto c = IbkrBroker::connect(broker_at(empty), AccountConfig{}, kFast);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "No managed accounts returned by TWS");
    EXPECT_TRUE(empty.wait_ended(1));

    FakeTws no_pnl;
    FakeBrokerData refuse;
    refuse.refuse_pnl = true;
    varnel::testing::install_broker(no_pnl, refuse);
    // The refusal is sent as error 321 on the request id taken from field 1 of the P&L request, so
    // it is routed to that subscription.
    no_pnl.on(tws::msg::kReqPnl, [](varnel::testing::FakeTwsConnection& conn, const varnel::testing::Fields& f) {
        conn.send(frames::error(std::stoi(f[1]), 321, "P&L not available"));
    });
    // Its refusal comes as the subscription's first answer: the connect waits for it and fails.
    auto d = IbkrBroker::connect(broker_at(no_pnl), AccountConfig{}, IbkrTimings{.connect = 500ms, .request = 500ms,
                                                                                   .pnl_first = 5s});
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "Failed to start P&L stream: TWS error 321: P&L not available");
    EXPECT_TRUE(no_pnl.wait_ended(1));
    // A P&L stream that stays silent is no refusal.
    FakeTws quiet;
    // With a 20 ms wait for a first P&L answer that never comes, the connect stops waiting and
    // still succeeds.
    FakeBrokerData silent;
    silent.silent_pnl = true;
    varnel::testing::install_broker(quiet, silent);
    EXPECT_TRUE(IbkrBroker::connect(broker_at(quiet), AccountConfig{}, IbkrTimings{.pnl_first = 20ms}).ok());

    // A next valid order id outside the order ids ends the connect (in the request-id range its
    // orders' rejections would be routed as request errors and never reach the user), saying what to
    // do: TWS keeps the sequence per client id across sessions, and another program may have moved it.
    for (const std::int64_t id : {std::int64_t{0}, std::int64_t{1'000'000'000}, std::int64_t{2'000'000'000}}) {
        // 0 lies below the range; 1'000'000'000 is the first value above 999999999; 2'000'000'000
        // lies further out. Each case must end with the same advice text and leave no connection
        // open.
        SCOPED_TRACE(id);
        FakeTwsOptions high;
        high.next_valid_id = id;
        FakeTws beyond(high);
        auto e = IbkrBroker::connect(broker_at(beyond), AccountConfig{}, kFast);
        ASSERT_FALSE(e.ok());
        EXPECT_TRUE(e.error().message().ends_with(
            "): TWS/Gateway gave next valid order id " + std::to_string(id) +
            ", outside 1 to 999999999: reset the API order ID sequence in TWS/Gateway's API settings, or use another "
            "client id"))
            << e.error().message();
        EXPECT_TRUE(beyond.wait_ended(1));
    }
}

// An account id from TWS is cleaned where it enters: none forges a line or floods the live-account
// guard's text or the state the page gets, and a real one stays as it is.
TEST(IbkrConnect, AccountIdsAreCleanedWhereTheyEnter) {
    // The id is one mebibyte minus 64 bytes, so it travels in a single frame.
    const std::size_t big = (1u << 20) - 64;  // within one frame
    struct Case {
        const char* name;
        std::string id;
        std::string shown;
    };
    // A newline becomes the two characters \n and control bytes become \x escapes. A huge id keeps
    // its first 581 characters, followed by its byte count.
    const Case cases[] = {
        {"a real id", "U2", "U2"},
        {"a forged line", "U2\n[2026-01-01 00:00:00.000] [info] FORGED", "U2\\n[2026-01-01 00:00:00.000] [info] FORGED"},
        {"terminal escapes", "U2\x1b[2J\x07", "U2\\x1b[2J\\x07"},
        {"a mebibyte", std::string(big, 'U'), std::string(581, 'U') + "... (" + std::to_string(big) + " bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTws tws;
        FakeBrokerData data;
        data.accounts = {c.id};
        varnel::testing::install_broker(tws, data);
        AccountConfig ac;
        // The default AccountConfig leaves allow_live off. None of these ids starts with DU, so
        // each counts as live and the guard fails with the cleaned id in its text.
        auto guarded = IbkrBroker::connect(broker_at(tws), ac, IbkrTimings{});  // wide limits: an id may be a mebibyte
        ASSERT_FALSE(guarded.ok());
        EXPECT_EQ(guarded.error().display(), "live account guard: account " + c.shown +
                                                 " is not a paper account (paperMoney=Some(false)). Set allow_live = "
                                                 "true to trade on live accounts.");
        // The same fake is reused with the guard off. The cleaned id must then appear unchanged in
        // both the state's account list and the broker's account_id().
        ac.allow_live = true;
        auto r = IbkrBroker::connect(broker_at(tws), ac, IbkrTimings{});
        ASSERT_TRUE(r.ok()) << r.error().display();
        ASSERT_EQ(r->state.accounts.size(), 1u);
        EXPECT_EQ(r->state.accounts[0].id, c.shown);
        EXPECT_EQ(r->broker->account_id(), c.shown);
        r->broker->disconnect();
    }
}

// GTK puts the real program in the user's locale: every fractional figure must still be read.
TEST(IbkrConnect, FiguresReadTheSameInACommaLocale) {
    // The comma locale is switched on for this scope only. ok() fails the test at once if the
    // system cannot provide it.
    varnel::testing::ScopedCommaLocale de;
    ASSERT_TRUE(de.ok()) << de.error();
    FakeTws tws;
    FakeBrokerData data;
    data.accounts = {"DU1"};
    data.summary = {{"DU1", "NetLiquidation", "100000.25", "USD"},
                    {"DU1", "AvailableFunds", "1,234", "USD"},
                    {"DU1", "UnrealizedPnL", "-12.5", "USD"}};
    // Half a share at 10.25 checks that the position frame's fractional fields parse with a dot
    // too.
    data.position_frames = {frames::position("DU1", 42, "XYZ", 0.5, 10.25)};
    varnel::testing::install_broker(tws, data);
    auto r = IbkrBroker::connect(broker_at(tws), AccountConfig{}, kFast);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const AppState& s = r->state;
    ASSERT_TRUE(s.metrics);
    EXPECT_EQ(s.metrics->netLiquidation, 100000.25);
    EXPECT_EQ(s.metrics->openPl, -12.5);
    EXPECT_FALSE(s.metrics->availableFunds);  // grouping is no number, in any locale
    ASSERT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.positions[0].quantity, 0.5);
    EXPECT_EQ(s.positions[0].costBasis, 10.25);
    r->broker->disconnect();
}

TEST(IbkrConnect, AccountChoiceGuardAndInitialState) {
    FakeTws tws;
    FakeBrokerData data;
    data.accounts = {"DU1", "U2"};
    // Only DU1's nonzero position may reach the state: U2's row belongs to another account, and
    // the zero-quantity ZERO row is dropped.
    data.position_frames = {frames::position("DU1", 42, "XYZ", 3, 20), frames::position("U2", 42, "XYZ", 5, 20),
                            frames::position("DU1", 43, "ZERO", 0, 1)};
    data.summary = {{"DU1", "NetLiquidation", "1000", "USD"}, {"U2", "NetLiquidation", "5", "USD"}};
    // The Submitted status arrives before its open order and pairs with it, so the state shows
    // WORKING rather than the order's own PreSubmitted.
    data.order_frames = {frames::order_status(1, "Submitted", 0, 100, 0), frames::open_order(order(1))};
    varnel::testing::install_broker(tws, data);

    struct Case {
        const char* name;
        std::optional<std::string> id;
        bool allow_live;
        bool ok;
        const char* current;
    };
    // An id that matches no reported account falls back to the first account, DU1, which is paper,
    // so the guard passes.
    const Case cases[] = {
        {"no id: the first (paper)", std::nullopt, false, true, "DU1"},
        {"id names the live one, guard on", "U2", false, false, "U2"},
        {"id names the live one, allowed", "U2", true, true, "U2"},
        {"unknown id: the first", "NOPE", false, true, "DU1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        AccountConfig ac;
        ac.id = k.id;
        ac.allow_live = k.allow_live;
        auto r = IbkrBroker::connect(broker_at(tws), ac, kFast);
        ASSERT_EQ(r.ok(), k.ok);
        if (!k.ok) {
            EXPECT_EQ(r.error().kind(), CoreError::Kind::LiveAccountGuard);
            // wait_ended(tws.connections()) waits until every connection the fake has accepted so
            // far has ended, including this failed one.
            EXPECT_TRUE(tws.wait_ended(tws.connections()));  // the failed connect leaves no connection
            continue;
        }
        const AppState& s = r->state;
        ASSERT_TRUE(s.current_account);
        EXPECT_EQ(s.current_account->id, k.current);
        EXPECT_EQ(s.accounts.size(), 2u);
        EXPECT_EQ(r->broker->account_id(), k.current);
        // Only DU1 has positions, orders and a summary in the fake data, so the figures are
        // checked for that choice only.
        if (std::string(k.current) == "DU1") {
            ASSERT_EQ(s.positions.size(), 1u);
            EXPECT_EQ(s.positions[0].quantity, 3);
            ASSERT_EQ(s.orders.size(), 1u);
            EXPECT_EQ(s.orders[0].status, "WORKING");
            ASSERT_TRUE(s.metrics);
            EXPECT_EQ(s.metrics->netLiquidation, 1000);
        }
        r->broker->disconnect();
        // After disconnect, client() reports the disconnect as an error instead of handing out the
        // closed client.
        auto gone = r->broker->client();
        ASSERT_FALSE(gone.ok());
        EXPECT_EQ(gone.error().message(), "IBKR client disconnected");
    }
}

TEST(IbkrReads, OpenOrdersPairForwardsAndKeepEverything) {
    FakeTws tws;
    FakeBrokerData data;
    // Order 7's two statuses come before it, so the later Filled one wins. Order 8's Cancelled
    // comes after it and is not applied. Order 7 is reported again later, and the error with id -1
    // (code 2104) does not end the read.
    data.order_frames = {
        frames::order_status(7, "PreSubmitted", 0, 100, 0), frames::order_status(7, "Filled", 100, 0, 12.5),
        frames::open_order(order(7)),                        frames::open_order(order(8, "U2", "Submitted")),
        frames::order_status(8, "Cancelled", 0, 0, 0),       frames::open_order(order(7)),
        frames::error(-1, 2104, "Market data farm connection is OK"),
    };
    // Parts that depend on earlier values: delta neutral, combo legs, scale, algo.
    auto complex = order(9);
    complex.delta_neutral_order_type = "LMT";
    complex.combo_legs = 2;
    complex.scale_price_increment = "0.5";
    complex.algo_strategy = "Vwap";
    // The unset marker in the limit field must read as no limit price, not as a number.
    complex.lmt_price = frames::kUnset;
    data.order_frames.push_back(frames::open_order(complex));
    varnel::testing::install_broker(tws, data);
    auto c = connect_client(tws);
    ASSERT_TRUE(c);
    auto r = ibkr_fetch_open_orders(*c, 2s);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.value.size(), 4u);
    EXPECT_EQ(r.value[0].status, "FILLED");  // the second status before it wins
    EXPECT_EQ(r.value[0].averagePrice, 12.5);
    EXPECT_EQ(r.value[1].account, "U2");     // other accounts are kept
    EXPECT_EQ(r.value[1].status, "WORKING");  // its status came after it
    EXPECT_FALSE(r.value[1].filledQuantity);
    EXPECT_EQ(r.value[2].orderId, "7");      // reported twice: two entries
    EXPECT_EQ(r.value[3].orderId, "9");
    EXPECT_EQ(r.value[3].status, "PENDING");
    EXPECT_FALSE(r.value[3].limitPrice);     // the unset marker reads as absent
}

TEST(IbkrReads, FailuresAndBrokenReplies) {
    FakeTws tws;
    auto c = connect_client(tws);
    ASSERT_TRUE(c);
    // Nobody answers: the time limit ends the read like a broken reply.
    Lines lines;
    // No handler is installed, so the fake never answers. The 30 ms limit ends the read with ok
    // false, an empty result and no log line.
    auto orders = ibkr_fetch_open_orders(*c, 30ms);
    EXPECT_FALSE(orders.ok);
    EXPECT_TRUE(orders.value.empty());
    auto positions = ibkr_fetch_positions(*c, "DU1", 30ms);
    EXPECT_FALSE(positions.ok);
    EXPECT_TRUE(lines.get().empty());  // a broken reply writes nothing
    // The request cannot be made: one line each, and "failed".
    tws.reset();
    // After the fake drops the connection, the test waits until the client notices, so the reads
    // below fail when they try to send.
    ASSERT_TRUE(varnel::testing::eventually([&] { return !c->is_connected(); }));
    auto o2 = ibkr_fetch_open_orders(*c, 30ms);
    auto p2 = ibkr_fetch_positions(*c, "DU1", 30ms);
    auto s2 = ibkr_account_summary(*c, "DU1", 30ms);
    EXPECT_FALSE(o2.ok || p2.ok || s2.ok);
    EXPECT_FALSE(s2.value);
    // Only two lines appear: the open-orders and positions reads each log one, and the account
    // summary adds none of its own.
    const auto l = lines.get();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].rfind("[ibkr] failed to fetch open orders: ", 0), 0u);
    EXPECT_EQ(l[1].rfind("[ibkr] failed to fetch positions: ", 0), 0u);
}

TEST(IbkrReads, ReplyThatBreaksOffKeepsWhatCame) {
    FakeTws tws;
    // The handler sends two complete orders and then drops the connection before any end marker.
    // The read reports failure but keeps both orders, and logs nothing.
    tws.on(tws::msg::kReqAllOpenOrders, [](varnel::testing::FakeTwsConnection& conn, const varnel::testing::Fields&) {
        conn.send(frames::open_order(order(1)) + frames::open_order(order(2)));
        conn.reset();
    });
    auto c = connect_client(tws);
    ASSERT_TRUE(c);
    Lines lines;
    auto r = ibkr_fetch_open_orders(*c, 2s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value.size(), 2u);
    EXPECT_TRUE(lines.get().empty());
}

TEST(IbkrReads, AccountSummaryTable) {
    FakeTws tws;
    FakeBrokerData data;
    // Rows carry a word value, another account, a BASE and a USD currency for the same tag, a
    // leading space, a grouping comma and the unset marker. Only plain numbers in DU1's USD rows
    // may become figures.
    data.summary = {
        {"DU1", "AccountType", "INDIVIDUAL", ""}, {"DU1", "NetLiquidation", "1000.5", "USD"},
        {"DU2", "AvailableFunds", "99", "USD"},   {"DU1", "UnrealizedPnL", "5", "BASE"},
        {"DU1", "UnrealizedPnL", "7", "USD"},     {"DU1", "SettledCash", "3", "USD"},
        {"DU1", "BuyingPower", " 12", "USD"},     {"DU1", "TotalCashValue", "1,234", "USD"},
        {"DU1", "EquityWithLoanValue", frames::kUnset, "USD"}, {"DU1", "RealizedPnL", "-2", "USD"},
    };
    varnel::testing::install_broker(tws, data);
    auto c = connect_client(tws);
    ASSERT_TRUE(c);
    auto r = ibkr_account_summary(*c, "DU1", 2s);
    ASSERT_TRUE(r.ok && r.value);
    const AccountMetrics& m = *r.value;
    EXPECT_EQ(m.netLiquidation, 1000.5);
    // 7 comes from the USD row, not the 5 of the BASE row before it.
    EXPECT_EQ(m.openPl, 7);
    EXPECT_EQ(m.dayClosedPl, -2);
    EXPECT_FALSE(m.availableFunds);  // another account's row
    EXPECT_FALSE(m.stockBuyingPower || m.cashWithoutLoan || m.equity);
    EXPECT_FALSE(m.settledFunds || m.dayNetPl || m.dayOpenPl);
    auto sent = tws.wait_request(tws::msg::kReqAccountSummary);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->fields[3], "All");
    EXPECT_EQ(sent->fields[4], kIbkrSummaryTags);
    // The cancel carries the same request id as the request (field 2). A later summary for DU9,
    // which has no rows, returns no metrics at all.
    auto cancel = tws.wait_request(tws::msg::kCancelAccountSummary);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->fields[2], sent->fields[2]);
    // Only words, or only unmapped tags.
    EXPECT_FALSE(ibkr_account_summary(*c, "DU9", 2s).value);
}

TEST(IbkrReads, PositionsOfTheAccountOnly) {
    FakeTws tws;
    FakeBrokerData data;
    // A quantity or average cost that TWS leaves unset, with any of IB's markers: that position is
    // skipped with one warning naming it, the others are read.
    auto unset = [](std::string_view symbol, std::string_view position, std::string_view cost) {
        // encode builds a raw position frame for DU7 with text fields, so the quantity and cost
        // can carry empty or marker values that frames::position cannot express.
        return *tws::encode(tws::kPositionData, {{"account", "DU7"}, {"con_id", 45}, {"symbol", symbol},
                                                 {"position", position}, {"avg_cost", cost}});
    };
    // Expected: DU7's XYZ row gives cost 125 (|-10| × 12.5) and LNG gives 60 (3 × 20). DU8's row
    // and the zero ABC row are dropped without a warning. Empty, 2147483647 and
    // 9223372036854775807 count as unset quantities, and the unset marker counts as an unset cost.
    data.position_frames = {frames::position("DU7", 42, "XYZ", -10, 12.5), frames::position("DU8", 42, "XYZ", 3, 1),
                            frames::position("DU7", 43, "ABC", 0, 1),      unset("NOQ", "", "1"),
                            unset("BIG", "2147483647", "1"),               unset("HUGE", "9223372036854775807", "1"),
                            unset("NOC", "5", frames::kUnset),             frames::position("DU7", 44, "LNG", 3, 20),
                            unset("X\n[ibkr] FORGED", "", "1")};
    varnel::testing::install_broker(tws, data);
    auto c = connect_client(tws);
    ASSERT_TRUE(c);
    Lines lines;
    auto r = ibkr_fetch_positions(*c, "DU7", 2s);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.value.size(), 2u);
    EXPECT_EQ(r.value[0].uid, "DU7-42");
    EXPECT_EQ(r.value[0].cost, 125);
    EXPECT_EQ(r.value[1].cost, 60);
    EXPECT_EQ(lines.get(), (std::vector<std::string>{
                               "[ibkr] warning: skipped the position of NOQ in DU7: TWS/Gateway left its quantity unset",
                               "[ibkr] warning: skipped the position of BIG in DU7: TWS/Gateway left its quantity unset",
                               "[ibkr] warning: skipped the position of HUGE in DU7: TWS/Gateway left its quantity unset",
                               "[ibkr] warning: skipped the position of NOC in DU7: TWS/Gateway left its average cost unset",
                               "[ibkr] warning: skipped the position of X\\n[ibkr] FORGED in DU7: TWS/Gateway left its "
                               "quantity unset"}));
    // The positions subscription is cancelled once the read has its answer.
    EXPECT_TRUE(tws.wait_request(tws::msg::kCancelPositions));
}

TEST(IbkrSearch, SymbolsAndInstruments) {
    FakeTws tws;
    FakeBrokerData data;
    // The first sample has an empty description, which must come back absent. The IND sample must
    // be typed Index.
    data.samples = {{42, "XYZ", "STK", "NASDAQ", "USD", {"OPT"}, ""},
                    {43, "XYZW", "STK", "", "USD", {}, "XYZ WARRANTS"},
                    {44, "XYZ", "IND", "CBOE", "USD", {}, "XYZ INDEX"}};
    data.details["XYZ"] = {{"XYZ", "XYZ CORP", "Tech", "Soft", 42, {}}, {"XYZ", "SECOND", "", "", 43, {}}};
    data.details["EMPTY"] = {};
    varnel::testing::install_broker(tws, data);
    // The counter is zeroed so this connect's client id does not depend on the tests that ran
    // before.
    ibkr_reset_connect_counter_for_tests();
    auto r = IbkrBroker::connect(broker_at(tws), AccountConfig{}, kFast);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const IbkrBroker& b = *r->broker;

    auto hits = b.search_symbols("XYZ");
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 3u);
    EXPECT_EQ((*hits)[0].name, "XYZ");
    EXPECT_FALSE((*hits)[0].description);
    EXPECT_EQ((*hits)[1].description, "XYZ WARRANTS");
    EXPECT_EQ((*hits)[2].type, "Index");
    auto sent = tws.wait_request(tws::msg::kReqMatchingSymbols);
    ASSERT_TRUE(sent);
    // Field 2 of the matching-symbols request carries the pattern as typed.
    EXPECT_EQ(sent->fields[2], "XYZ");

    // XYZ has two detail records; the first one's long name and contract id are what is returned.
    auto i = b.instrument_info("XYZ");
    ASSERT_TRUE(i.ok());
    EXPECT_EQ(i->description, "XYZ CORP");
    EXPECT_EQ(i->id, "42");
    // The fake has no details for NOPE and answers with error 200, which must come back with the
    // Contract details failed prefix.
    auto unknown = b.instrument_info("NOPE");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(),
              "Contract details failed: TWS error 200: No security definition has been found for the request");
    // An empty detail list is not an error from TWS, yet it still fails with its own message.
    auto empty = b.instrument_info("EMPTY");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "No contract found for EMPTY");

    // Replacing the handler makes the fake answer the next search with error 162 on its request
    // id.
    tws.on(tws::msg::kReqMatchingSymbols, [](varnel::testing::FakeTwsConnection& conn, const varnel::testing::Fields& f) {
        conn.send(frames::error(std::stoi(f[1]), 162, "query refused"));
    });
    auto refused = b.search_symbols("Q");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Symbol search failed: TWS error 162: query refused");

    // After disconnect, both calls fail with the same message instead of sending anything.
    b.disconnect();
    EXPECT_EQ(b.search_symbols("XYZ").error().message(), "IBKR client disconnected");
    EXPECT_EQ(b.instrument_info("XYZ").error().message(), "IBKR client disconnected");
}
