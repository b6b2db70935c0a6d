// The forwarding tasks on the real runtime with real feed channels and watches, events recorded by
// the fake shell in order.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/src/l2_tasks.hpp"
#include "app/src/shared_state.hpp"
#include "runtime/src/runtime.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_shell.hpp"

namespace varnel::app {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using depthwatch::DepthEvent;
using depthwatch::DepthOperation;
using depthwatch::DepthSide;
using json = nlohmann::ordered_json;
using testing::FakeShell;

// Used as the tick interval: the tests that use it rely on the tick at the start and on no later
// tick during the test.
constexpr auto kNever = std::chrono::hours(1);  // a tick that comes only once, at the start

// Fills DepthEvent in the order exchange, price, size, position, side, operation; bid and ask
// below are shorthands for Insert rows.
DepthEvent row(DepthSide side, DepthOperation op, std::int32_t pos, double price, std::int64_t size,
               std::string ex = "") {
    return DepthEvent{std::move(ex), price, size, pos, side, op};
}
DepthEvent bid(std::int32_t pos, double price, std::int64_t size, std::string ex = "") {
    return row(DepthSide::Bid, DepthOperation::Insert, pos, price, size, std::move(ex));
}
DepthEvent ask(std::int32_t pos, double price, std::int64_t size, std::string ex = "") {
    return row(DepthSide::Ask, DepthOperation::Insert, pos, price, size, std::move(ex));
}

struct Fx : ::testing::Test {
    std::shared_ptr<FakeShell> shell = FakeShell::with_main_window();
    StatePtr state = std::make_shared<SharedState>(Varnel2Config::defaults());
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};  // destroyed first
    // Created false; the test keeps the sender in first and hands the receiver in second to each
    // task.
    std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> shutdown = runtime::Watch<bool>::create(false);

    std::vector<testing::EmittedEvent> events(std::string_view name) const {
        std::vector<testing::EmittedEvent> out;
        for (auto& e : shell->emitted())
            if (e.event == name) out.push_back(e);
        return out;
    }
    // ordered_json keeps keys in the order they arrive, so dump() reproduces the payload's own key
    // order for string comparison.
    std::vector<json> payloads(std::string_view name) const {
        std::vector<json> out;
        for (auto& e : events(name)) out.push_back(json::parse(e.payload_json));
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : shell->emitted()) out.push_back(e.event);
        return out;
    }
    // Copies the value under the lock and releases the lock before returning.
    template <class T>
    T get(Locked<T>& part) {
        return *part.lock_blocking();
    }
    // Waits until the task sits in its multi-source wait (its shutdown receiver is queued).
    void wait_idle() { ASSERT_TRUE(eventually([&] { return shutdown.first.waiting_receivers() == 1; })); }
};

// ---- depth ----

TEST_F(Fx, DepthBurstGivesOneSnapshotThenTheEndOfStreamIsAnnounced) {
    *state->l2_symbol.lock_blocking() = "AAPL";
    *state->l2_connected.lock_blocking() = true;
    *state->depth_rows.lock_blocking() = 2;
    *state->total_volume.lock_blocking() = 5000.0;
    *state->vwap.lock_blocking() = 10.005;
    // A capacity of 1000 holds every row below without try_send failing.
    auto [tx, rx] = depthwatch::depth_channel(1000);
    // With depth_rows 2, two bids and two asks are shown; the crossed ask and the Delete at
    // position 9 count toward update_count 8 but show nothing.
    for (auto ev : {bid(0, 10.01, 100, "NSDQ"), bid(1, 10.00, 200, "ARCA"), bid(2, 9.99, 300),
                    ask(0, 10.00, 50, "EDGX"),  // crossed: at or below the best bid, not shown
                    ask(1, 10.02, 10), ask(2, 10.03, 20), ask(3, 10.04, 30),
                    row(DepthSide::Ask, DepthOperation::Delete, 9, 0, 0)})
        ASSERT_TRUE(tx.try_send(ev).ok());
    // Dropping the only sender ends the stream after the queued rows.
    tx = {};  // the feed ends with rows still queued

    // Runs to its end on the test thread; all eight rows collapse into the one depth-update
    // checked below.
    ASSERT_TRUE(rt.block_on(forward_depth_updates(shell, state, std::move(rx), shutdown.second, kNever)).ok());

    // The final snapshot comes before the end-of-stream announcement.
    EXPECT_EQ(names(), (std::vector<std::string>{"depth-update", "l2-connection-status"}));
    auto d = payloads("depth-update").at(0);
    EXPECT_EQ(d["bids"].dump(),
              R"([{"price":10.01,"total_size":100,"exchanges":[["NSDQ",100]]},{"price":10.0,"total_size":200,"exchanges":[["ARCA",200]]}])");
    EXPECT_EQ(d["asks"].dump(),
              R"([{"price":10.02,"total_size":10,"exchanges":[["",10]]},{"price":10.03,"total_size":20,"exchanges":[["",20]]}])");
    EXPECT_EQ(d["best_bid"], 10.01);
    // The crossed ask still counts as best ask though it is not shown, so the spread is 10.00 −
    // 10.01 = −0.01.
    EXPECT_EQ(d["best_ask"], 10.00);
    EXPECT_NEAR(d["spread"].get<double>(), -0.01, 1e-9);
    EXPECT_EQ(d["update_count"], 8);
    EXPECT_EQ(d["pressure"], 10.0);  // shown rows only: 300 / 30
    EXPECT_TRUE(d["pressure_z"].is_null());
    // From the shown sizes: (300 − 30) / (300 + 30) = 270 / 330.
    EXPECT_DOUBLE_EQ(d["cum5"].get<double>(), 270.0 / 330.0);
    // Both figures are read from the state, not computed from the rows.
    EXPECT_EQ(d["total_volume"], 5000.0);
    EXPECT_EQ(d["vwap"], 10.005);
    EXPECT_EQ(events("depth-update").at(0).target, "main");

    EXPECT_EQ(events("l2-connection-status").at(0).payload_json, R"({"connected":false,"symbol":"AAPL","protocol":null})");
    // The status event has no target, unlike depth-update, which targets "main".
    EXPECT_FALSE(events("l2-connection-status").at(0).target);
    // The end of the stream clears l2_connected.
    EXPECT_FALSE(get(state->l2_connected));
}

TEST_F(Fx, DirtyFlagRedrawsAtOnceQuietTicksSendNothingAndFalseKeepsRunning) {
    // Set before the spawn, so the first tick redraws an empty book: empty lists, null prices,
    // pressure 1.0 and zero counts.
    state->depth_dirty = true;
    auto [tx, rx] = depthwatch::depth_channel(1000);
    auto task = rt.spawn(forward_depth_updates(shell, state, std::move(rx), shutdown.second, 1ms));
    ASSERT_TRUE(eventually([&] { return events("depth-update").size() == 1; }));
    EXPECT_EQ(events("depth-update").at(0).payload_json,
              R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,"update_count":0,)"
              R"("pressure":1.0,"pressure_z":null,"cum100":0.0,"cum20":0.0,"cum5":0.0,"upticks":0,"downticks":0,)"
              R"("total_volume":0.0,"vwap":0.0})");
    EXPECT_FALSE(state->depth_dirty.load());

    // False does not stop the task.
    shutdown.first.send(false);
    // One row into the empty book; the next redraw reports update_count 1.
    ASSERT_TRUE(tx.try_send(bid(3, 5.0, 7)).ok());
    ASSERT_TRUE(eventually([&] { return events("depth-update").size() == 2; }));
    EXPECT_EQ(payloads("depth-update").at(1)["update_count"], 1);
    *state->l2_connected.lock_blocking() = true;

    // True ends the task.
    shutdown.first.send(true);
    EXPECT_TRUE(task.join_blocking().ok());
    // Many quiet ticks passed; the shutdown ends quietly.
    EXPECT_EQ(names(), (std::vector<std::string>{"depth-update", "depth-update"}));
    // A shutdown, unlike an end of stream, leaves l2_connected true and sends no status event.
    EXPECT_TRUE(get(state->l2_connected));
}

// A Clear (the feed lost its connection) voids the rows before it; while the feed is in trouble no
// ladder goes to the page, whatever asks for a redraw.
TEST_F(Fx, AClearVoidsTheBookAndATroubledFeedSendsNoLadder) {
    *state->depth_rows.lock_blocking() = 10;
    // The callback ignores its text; only the trouble flag matters here.
    state->feed_screen.set_trouble(true, [](const std::string&) {});
    state->depth_dirty = true;
    auto [tx, rx] = depthwatch::depth_channel(1000);
    DepthEvent clear;
    clear.operation = DepthOperation::Clear;
    // The Clear drops the two bids before it, leaving only the 9.5 bid, and update_count restarts
    // so only the row after the Clear counts: 1.
    for (const auto& ev : {bid(0, 10.0, 100), bid(1, 9.9, 200), clear, bid(0, 9.5, 50)}) ASSERT_TRUE(tx.try_send(ev).ok());
    auto task = rt.spawn(forward_depth_updates(shell, state, std::move(rx), shutdown.second, 1ms));
    // A tick took the redraw request while the feed was in trouble.
    ASSERT_TRUE(eventually([&] { return !state->depth_dirty.load() && state->depth_book.lock_blocking()->update_count == 1; }));
    EXPECT_TRUE(events("depth-update").empty());

    // Clearing the trouble and asking for a redraw gives the first ladder.
    state->feed_screen.set_trouble(false, [](const std::string&) {});
    state->depth_dirty = true;
    ASSERT_TRUE(eventually([&] { return !events("depth-update").empty(); }));
    auto d = payloads("depth-update").at(0);
    EXPECT_EQ(d["bids"].dump(), R"([{"price":9.5,"total_size":50,"exchanges":[["",50]]}])");
    EXPECT_EQ(d["update_count"], 1);
    shutdown.first.send(true);
    EXPECT_TRUE(task.join_blocking().ok());
}

// A row that came while the ladder was held back is shown once the trouble clears, although no row
// follows it.
TEST_F(Fx, ARowHeldBackByATroubleIsShownWhenItClears) {
    *state->depth_rows.lock_blocking() = 10;
    state->feed_screen.set_trouble(true, [](const std::string&) {});
    auto [tx, rx] = depthwatch::depth_channel(1000);
    auto task = rt.spawn(forward_depth_updates(shell, state, std::move(rx), shutdown.second, 1ms));
    ASSERT_TRUE(tx.try_send(bid(0, 10.0, 100)).ok());
    ASSERT_TRUE(eventually([&] { return state->depth_book.lock_blocking()->update_count == 1; }));
    state->depth_dirty = true;  // taken by a tick after the row, while the trouble holds the ladder back
    ASSERT_TRUE(eventually([&] { return !state->depth_dirty.load(); }));
    EXPECT_TRUE(events("depth-update").empty());

    state->feed_screen.set_trouble(false, [](const std::string&) {});
    // Clearing the trouble alone is enough; no further row or dirty flag is needed.
    ASSERT_TRUE(eventually([&] { return !events("depth-update").empty(); }));
    EXPECT_EQ(payloads("depth-update").at(0)["bids"].dump(), R"([{"price":10.0,"total_size":100,"exchanges":[["",100]]}])");
    shutdown.first.send(true);
    EXPECT_TRUE(task.join_blocking().ok());
}

// A steady flow must not starve the ladder: a due tick is taken after a bounded batch of rows.
TEST_F(Fx, DueTickComesAfterABoundedBatchOfRows) {
    auto [tx, rx] = depthwatch::depth_channel(1000);
    // 1000 rows cycling over 30 positions, each with a distinct size.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.try_send(bid(i % 30, 10.0 + i % 30, 1 + i)).ok());
    tx = {};
    // With a 1ns interval a tick is always due, so a snapshot follows each batch of 256 rows: 256,
    // 512, 768, then 1000 at the end, since 1000 = 3 × 256 + 232.
    ASSERT_TRUE(rt.block_on(forward_depth_updates(shell, state, std::move(rx), shutdown.second, 1ns)).ok());
    std::vector<int> counts;
    for (auto& p : payloads("depth-update")) counts.push_back(p["update_count"]);
    EXPECT_EQ(counts, (std::vector<int>{256, 512, 768, 1000}));
}

TEST_F(Fx, ShutdownWinsOverQueuedRows) {
    auto [tx, rx] = depthwatch::depth_channel(1000);
    ASSERT_TRUE(tx.try_send(bid(0, 1.0, 1)).ok());
    // Set before the run, so the queued row is never applied and the book keeps update_count 0.
    shutdown.first.send(true);
    ASSERT_TRUE(rt.block_on(forward_depth_updates(shell, state, std::move(rx), shutdown.second, kNever)).ok());
    EXPECT_TRUE(shell->emitted().empty());
    EXPECT_EQ(state->depth_book.lock_blocking()->update_count, 0u);
    // The sender gone counts as true.
    auto [tx2, rx2] = depthwatch::depth_channel(1000);
    auto [stx, srx] = runtime::Watch<bool>::create(false);
    // Dropping the sender before the run: the receiver never sees true, yet the task ends without
    // applying anything.
    stx = {};
    ASSERT_TRUE(rt.block_on(forward_depth_updates(shell, state, std::move(rx2), srx, kNever)).ok());
    EXPECT_TRUE(shell->emitted().empty());
}

TEST_F(Fx, HostileRowsAndAFailingShell) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr auto big = std::numeric_limits<std::int64_t>::max();
    auto [tx, rx] = depthwatch::depth_channel(1000);
    // NaN and infinite prices, int64-max and negative sizes, a Delete at position 77 and a
    // zero-size Update.
    for (auto ev : {bid(0, nan, 5), bid(1, 10.0, big), bid(2, 10.0, big), bid(3, -1.0, 1), bid(4, inf, 2),
                    ask(0, -inf, 3), ask(1, nan, big), ask(2, 1e300, -big),
                    row(DepthSide::Bid, DepthOperation::Delete, 77, nan, 0), row(DepthSide::Ask, DepthOperation::Update, 1, 1.0, 0)})
        ASSERT_TRUE(tx.try_send(ev).ok());
    tx = {};
    ASSERT_TRUE(rt.block_on(forward_depth_updates(shell, state, std::move(rx), shutdown.second, kNever)).ok());
    auto d = payloads("depth-update").at(0);
    EXPECT_TRUE(d["bids"][0]["price"].is_null());  // +inf is not a JSON number
    EXPECT_EQ(d["bids"][1]["total_size"], -2);      // two maximal sizes wrap
    EXPECT_TRUE(d["bids"].back()["price"].is_null());  // NaN last
    // All ten rows count, including the Delete at a position far beyond the book.
    EXPECT_EQ(d["update_count"], 10);

    // A shell whose emissions fail: the task still ends as its channel says.
    shell->fail("emit", "window gone");
    auto [tx2, rx2] = depthwatch::depth_channel(1000);
    ASSERT_TRUE(tx2.try_send(bid(0, 1.0, 1)).ok());
    tx2 = {};
    *state->l2_connected.lock_blocking() = true;
    ASSERT_TRUE(rt.block_on(forward_depth_updates(shell, state, std::move(rx2), shutdown.second, kNever)).ok());
    // The flag is cleared even though the status emission fails.
    EXPECT_FALSE(get(state->l2_connected));
    // The book lives in the shared state and carries over from the run above: 10 + 1 = 11.
    EXPECT_EQ(state->depth_book.lock_blocking()->update_count, 11u);
}

// ---- trades ----

TEST_F(Fx, TradeBatches) {
    auto [tx, rx] = depthwatch::trade_channel();
    ASSERT_TRUE(tx.try_send({"09:30:00", 10.5, 250, "Q"}).ok());
    // 510 more prints, 511 queued in all before the task starts.
    for (int i = 1; i < 511; ++i) ASSERT_TRUE(tx.try_send({"t", 1.0, i, ""}).ok());
    // With kNever only the start tick comes, and it takes all 511 queued prints as one batch.
    auto task = rt.spawn(forward_trades_batch(shell, std::move(rx), shutdown.second, kNever));
    ASSERT_TRUE(eventually([&] { return events("trades-batch").size() == 1; }));
    auto first = payloads("trades-batch").at(0);
    EXPECT_EQ(first.size(), 511u);  // at the tick
    // The integer size 250 appears as 250.0 in the batch JSON.
    EXPECT_EQ(first[0].dump(), R"({"time":"09:30:00","price":10.5,"size":250.0,"exchange":"Q"})");
    EXPECT_EQ(events("trades-batch").at(0).target, "main");

    // 1,000 more between ticks: one batch at the 512th; the rest is dropped when the task ends.
    wait_idle();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.try_send({"t", 2.0, i, "X"}).ok());
    ASSERT_TRUE(eventually([&] { return events("trades-batch").size() == 2; }));
    // 1000 prints give one capped batch of 512; the remaining 488 stay below the cap and wait for
    // a tick that never comes.
    EXPECT_EQ(payloads("trades-batch").at(1).size(), 512u);
    wait_idle();
    // The shutdown ends the task without flushing the 488 still pending.
    shutdown.first.send(true);
    EXPECT_TRUE(task.join_blocking().ok());
    EXPECT_EQ(events("trades-batch").size(), 2u);

    // No prints: nothing, not even an empty batch; the channel's end ends the task.
    auto [tx2, rx2] = depthwatch::trade_channel();
    tx2 = {};
    // A closed, empty channel ends the task at once, with no batch emitted, although ticks are due
    // every millisecond.
    ASSERT_TRUE(rt.block_on(forward_trades_batch(shell, std::move(rx2), shutdown.second, 1ms)).ok());
    EXPECT_EQ(events("trades-batch").size(), 2u);
}

// ---- volume ----

TEST_F(Fx, VolumeStoresOnlyPositiveFigures) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Each figure is stored only when it is above zero: a total of 0, NaN or −5 keeps 7, and a
    // vwap of 0, NaN or −1 keeps 3.
    struct Case {
        depthwatch::VolumeUpdate v;
        double total, vwap;  // after; before: 7 and 3
    } cases[] = {
        {{0.0, 12.5}, 7.0, 12.5}, {{nan, nan}, 7.0, 3.0}, {{1e6, 0.0}, 1e6, 3.0}, {{-5.0, -1.0}, 7.0, 3.0},
    };
    for (const auto& c : cases) {
        *state->total_volume.lock_blocking() = 7.0;
        *state->vwap.lock_blocking() = 3.0;
        auto [tx, rx] = depthwatch::volume_channel();
        ASSERT_TRUE(tx.try_send(c.v).ok());
        tx = {};
        // Takes no shell; the check after the loop confirms it emits nothing.
        ASSERT_TRUE(rt.block_on(track_rt_volume(state, std::move(rx), shutdown.second)).ok());
        // Prints the input figure on failure, so the failing case can be identified.
        EXPECT_EQ(get(state->total_volume), c.total) << c.v.total_volume;
        EXPECT_EQ(get(state->vwap), c.vwap) << c.v.vwap;
    }
    EXPECT_TRUE(shell->emitted().empty());
}

// ---- company information, depth status ----

TEST_F(Fx, CompanyInfoAndStatusTextsAreForwardedOneByOne) {
    auto [ctx, crx] = depthwatch::contract_info_channel();
    // Duplicates are forwarded as they come, and so are empty strings.
    ASSERT_TRUE(ctx.try_send({"Apple Inc", "Technology", "Computers"}).ok());
    ASSERT_TRUE(ctx.try_send({"Apple Inc", "Technology", "Computers"}).ok());
    ASSERT_TRUE(ctx.try_send({"", "", ""}).ok());
    ctx = {};
    ASSERT_TRUE(rt.block_on(forward_company_info(shell, std::move(crx), shutdown.second)).ok());
    auto info = events("company-info");
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[0].payload_json, R"({"long_name":"Apple Inc","industry":"Technology","category":"Computers"})");
    EXPECT_EQ(info[1].payload_json, info[0].payload_json);
    EXPECT_EQ(info[2].payload_json, R"({"long_name":"","industry":"","category":""})");
    EXPECT_FALSE(info[0].target);

    // Texts fed one at a time while the task waits: none is lost between the wait and its handling.
    auto [stx, srx] = depthwatch::status_channel(16);
    auto task = rt.spawn(forward_depth_status(shell, state, std::move(srx), shutdown.second));
    std::thread feed([tx = std::move(stx)]() mutable {
        // Every fiftieth text is empty and is forwarded as "".
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(tx.send_blocking(i % 50 == 0 ? std::string() : std::to_string(i)).ok());
    });
    feed.join();
    EXPECT_TRUE(task.join_blocking().ok());  // ends silently with its channel
    auto status = events("depth-status");
    ASSERT_EQ(status.size(), 300u);
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(status[i].payload_json, "\"" + (i % 50 == 0 ? std::string() : std::to_string(i)) + "\"");
    EXPECT_EQ(events("company-info").size(), 3u);

    // Shutdown true while a record waits: it is not forwarded.
    auto [ctx2, crx2] = depthwatch::contract_info_channel();
    ASSERT_TRUE(ctx2.try_send({"X", "Y", "Z"}).ok());
    // Sent after the record is queued; the record is dropped, and the count stays at 3.
    shutdown.first.send(true);
    ASSERT_TRUE(rt.block_on(forward_company_info(shell, std::move(crx2), shutdown.second)).ok());
    EXPECT_EQ(events("company-info").size(), 3u);
}

// ---- feed trouble ----

TEST_F(Fx, FeedTroubleIsShownWhenItChangesAndClearedWhenItHeals) {
    // A watch of optional trouble text, starting with no trouble.
    auto [ttx, trx] = runtime::Watch<depthwatch::FeedTrouble>::create(std::nullopt);
    // The expected payloads carry the level given to this start.
    state->feed_screen.start("l1", [] {});
    auto task = rt.spawn(forward_feed_trouble(shell, state, "AAPL", "ws", std::move(trx), shutdown.second));
    const std::string base = R"({"connected":true,"symbol":"AAPL","protocol":"ws","level":"l1")";
    ttx.send("Reconnecting in 5s: Connection refused");
    ASSERT_TRUE(shell->wait_events("l2-connection-status", 1));
    ttx.send("Reconnecting in 5s: Connection refused");  // what is shown already: nothing new
    ttx.send("Reconnecting in 5s: no frame from the service within 60000 ms after a ping");
    ASSERT_TRUE(shell->wait_events("l2-connection-status", 2));
    // No trouble: the status is shown again without an error key.
    ttx.send(std::nullopt);
    ASSERT_TRUE(shell->wait_events("l2-connection-status", 3));
    std::vector<std::string> shown;
    for (const auto& e : events("l2-connection-status")) {
        shown.push_back(e.payload_json);
        EXPECT_FALSE(e.target);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{
                         base + R"(,"error":"Reconnecting in 5s: Connection refused"})",
                         base + R"(,"error":"Reconnecting in 5s: no frame from the service within 60000 ms after a ping"})",
                         base + "}"}));
    // The feed gone (every sender dropped): the task waits for its stop, and then ends.
    ttx = {};
    // Dropping the trouble sender did not end the task; this shutdown does, and no further status
    // follows.
    shutdown.first.send(true);
    EXPECT_TRUE(task.join_blocking().ok());
    EXPECT_EQ(events("l2-connection-status").size(), 3u);
}

TEST_F(Fx, ADepthFeedThatEndsSaysWhyWhenItsTroubleIsKnown) {
    *state->l2_symbol.lock_blocking() = "MSFT";
    *state->l2_connected.lock_blocking() = true;
    auto [ttx, trx] = runtime::Watch<depthwatch::FeedTrouble>::create(std::nullopt);
    // Set before the run, so the end-of-stream status carries this text.
    ttx.send("Connection to TWS/Gateway lost: TWS/Gateway closed the connection");
    // The sender is dropped at once, so the stream ends with no rows.
    auto [tx, rx] = depthwatch::depth_channel(1);
    tx = {};
    // The extra argument is the trouble watch that the end-of-stream status reads its error from.
    ASSERT_TRUE(rt.block_on(forward_depth_updates(shell, state, std::move(rx), shutdown.second, kNever, trx)).ok());
    EXPECT_EQ(events("l2-connection-status").at(0).payload_json,
              R"({"connected":false,"symbol":"MSFT","protocol":null,)"
              R"("error":"Connection to TWS/Gateway lost: TWS/Gateway closed the connection"})");
    EXPECT_FALSE(get(state->l2_connected));
}

// ---- limit-up/limit-down ----

TEST_F(Fx, LuldSequenceWithTheSettingOnAndOff) {
    for (bool enabled : {true, false}) {
        shell->clear_records();
        state->config.lock_blocking()->l2.luld_enabled = enabled;
        // A separate watch for each round, so sending true here leaves the fixture's watch false
        // for the runs later in the test.
        auto [stx, srx] = runtime::Watch<bool>::create(false);
        auto [tx, rx] = depthwatch::luld_channel(50);
        auto task = rt.spawn(forward_luld_updates(shell, "AAPL", state, std::move(rx), srx));
        ASSERT_TRUE(tx.try_send({12.5, 10.25}).ok());
        ASSERT_TRUE(eventually([&] { return events("luld-update").size() == 1; }));
        // luld_connected follows the setting while the task runs.
        EXPECT_EQ(get(state->luld_connected), enabled);
        stx.send(true);
        EXPECT_TRUE(task.join_blocking().ok());
        std::vector<std::string> want;
        // The connected-true event comes only when the setting is on; the closing false event
        // comes in both rounds.
        if (enabled) want.push_back(R"(luld-connection-status {"connected":true})");
        want.push_back(R"(luld-update {"symbol":"AAPL","limit_up":12.5,"limit_down":10.25,"indicator":null})");
        want.push_back(R"(luld-connection-status {"connected":false})");
        std::vector<std::string> got;
        for (auto& e : shell->emitted()) got.push_back(e.event + " " + e.payload_json);
        EXPECT_EQ(got, want) << enabled;
        EXPECT_FALSE(get(state->luld_connected));
    }

    // The channel's end runs the closing step; an abort does not.
    shell->clear_records();
    auto [tx, rx] = depthwatch::luld_channel(50);
    tx = {};
    ASSERT_TRUE(rt.block_on(forward_luld_updates(shell, "AAPL", state, std::move(rx), shutdown.second)).ok());
    // The end of the channel runs the closing step, emitting its one status event.
    EXPECT_EQ(events("luld-connection-status").size(), 1u);

    shell->clear_records();
    auto [tx2, rx2] = depthwatch::luld_channel(50);
    auto task = rt.spawn(forward_luld_updates(shell, "AAPL", state, std::move(rx2), shutdown.second));
    wait_idle();
    // An abort skips the closing step: the join reports failure and no status event is emitted.
    task.abort();
    EXPECT_FALSE(task.join_blocking().ok());
    EXPECT_TRUE(events("luld-connection-status").empty());
}

}  // namespace
}  // namespace varnel::app
