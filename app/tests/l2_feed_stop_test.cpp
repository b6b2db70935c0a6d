// The forwarder start, the feed stop and disconnect_l2 on the real runtime, with a broker that
// records its subscription calls.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/src/l2_cmds.hpp"
#include "app/src/shared_state.hpp"
#include "core/src/model/records.hpp"
#include "runtime/src/runtime.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_shell.hpp"

namespace varnel::app {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using core::CoreError;
using core::CoreResult;
using testing::FakeShell;

// Records "depth +A -B" / "tas +A -B" per subscription call; can hold the calls until released.
class RecordingBroker : public core::Broker {
public:
    // Returns a copy taken under the mutex, so the test thread can read the log while a runtime
    // worker may still be appending to it.
    std::vector<std::string> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    // Set by a test before the first call; while it is valid, record logs the call and then blocks
    // the calling worker until the promise behind the future is fulfilled, which lets a test look
    // at the state in the middle of a stop.
    std::shared_future<void> gate;  // when valid, subscription calls wait for it
    // Fulfilled only when the log is still empty, so it is set once per broker; a std::promise
    // throws future_error on a second set_value.
    mutable std::promise<void> entered;  // set by the first call

    // Both subscription overrides go through record, so calls() holds only depth and
    // time-and-sales requests and nothing else the broker can do.
    CoreResult<void> subscribe_depth(TextList add, TextList remove) const override { return record("depth", add, remove); }
    CoreResult<void> subscribe_time_and_sales(TextList add, TextList remove) const override {
        return record("tas", add, remove);
    }

    // The order, account and query overrides log nothing and answer with a config error through
    // none, so an unexpected call never changes what calls() reports.
    CoreResult<std::string> place_order(std::string_view, std::string_view, std::string_view, double,
                                        std::optional<double>, std::optional<double>, std::string_view,
                                        std::optional<std::string_view>, std::optional<std::string_view>) const override {
        return none<std::string>();
    }
    CoreResult<std::string> cancel_order(std::string_view, std::string_view) const override { return none<std::string>(); }
    CoreResult<std::string> close_position(std::string_view, std::string_view) const override {
        return none<std::string>();
    }
    CoreResult<std::vector<core::SymbolSuggest>> search_symbols(std::string_view) const override {
        return none<std::vector<core::SymbolSuggest>>();
    }
    CoreResult<core::Instrument> instrument_info(std::string_view) const override { return none<core::Instrument>(); }
    CoreResult<void> switch_account(std::string_view) const override { return none<void>(); }
    CoreResult<void> subscribe_quotes(TextList) const override { return none<void>(); }
    CoreResult<std::vector<core::Position>> get_positions() const override { return none<std::vector<core::Position>>(); }
    CoreResult<std::vector<core::Order>> get_orders() const override { return none<std::vector<core::Order>>(); }
    std::string_view name() const noexcept override { return "dxtrade"; }
    CoreResult<void> request_order_history(std::int64_t, std::int64_t) const override { return none<void>(); }
    CoreResult<void> short_locate_issue(std::string_view, std::int64_t, std::string_view) const override {
        return none<void>();
    }
    CoreResult<void> short_locate_accept(std::string_view) const override { return none<void>(); }
    CoreResult<void> short_locate_decline(std::string_view) const override { return none<void>(); }
    void disconnect() const noexcept override {}

private:
    // Builds the same config error for any result type, including void, so every unused override
    // is a single line.
    template <class T>
    static CoreResult<T> none() {
        // Every override that uses none returns this same error.
        return Err{CoreError::config("not in this test")};
    }
    // Joins the stream name with "+" for each added and "-" for each removed symbol; no additions
    // and a removal of AAPL give "depth -AAPL", the form the tests compare against.
    CoreResult<void> record(const char* what, TextList add, TextList remove) const {
        std::string line = what;
        for (auto s : add) line += " +" + std::string(s);
        for (auto s : remove) line += " -" + std::string(s);
        {
            std::lock_guard lk(mu_);
            // The emptiness check and the push share one lock, so only the first logged call
            // fulfils entered, even with two workers calling at once.
            if (calls_.empty()) entered.set_value();
            calls_.push_back(line);
        }
        // The wait happens after the lock is released, so calls() stays readable while a call is
        // held at the gate.
        if (gate.valid()) gate.wait();
        return Err{CoreError::http("refused")};  // the stop ignores the outcome
    }
    // Mutable because record and calls are const members, which the const overrides require.
    mutable std::mutex mu_;
    mutable std::vector<std::string> calls_;
};

struct Fx : ::testing::Test {
    std::shared_ptr<FakeShell> shell = FakeShell::with_main_window();
    StatePtr state = std::make_shared<SharedState>(Varnel2Config::defaults());
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
    // Declared after shell, state and broker, so it is destroyed before them and its workers stop
    // while the tasks' shell, state and broker are still alive.
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};  // destroyed first

    // Flattens each emitted event to "name payload", so a whole event can be checked with one
    // string comparison.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto& e : shell->emitted()) out.push_back(e.event + " " + e.payload_json);
        return out;
    }
    // Sets both the connected flag and the broker; the cases table below shows that the
    // unsubscribe needs both, together with a symbol.
    void connect_broker() {
        *state->broker_connected.lock_blocking() = true;
        *state->broker.lock_blocking() = broker;
    }
    // A feed as a start leaves it: channels, the feed's signal in the state, forwarders running.
    depthwatch::FeedSenders start_feed(std::string symbol = "AAPL") {
        auto channels = depthwatch::make_feed_channels();
        // The watch starts false; the receiver goes to the forwarders and the sender into the
        // state, where a stop can reach it.
        auto [stx, srx] = runtime::Watch<bool>::create(false);
        *state->feed_shutdown_tx.lock_blocking() = std::move(stx);
        *state->depth_cmd_tx.lock_blocking() = std::move(channels.handle.depth_cmd_tx);
        // A reference into channels.handle: moving the receivers out through it leaves
        // channels.task, the feed's sending side, intact for the return.
        auto& h = channels.handle;
        // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
        // that return void.
        EXPECT_TRUE(rt.block_on(spawn_l2_forwarders(shell, state, symbol, "ws", srx, std::move(h.depth_rx),
                                                    std::move(h.trade_rx), std::move(h.volume_rx),
                                                    std::move(h.contract_info_rx), std::move(h.status_rx),
                                                    std::move(h.luld_rx), ForwarderOptions{1ms}))
                        .ok());
        // The test keeps the senders and plays the part of the feed, while the forwarders keep the
        // receivers.
        return std::move(channels.task);
    }
    // The six task slots that a start fills; if any slot still holds a task after a stop, that
    // stop left a forwarder registered.
    bool all_slots_empty() {
        for (auto* slot : {&state->depth_task, &state->trades_task, &state->rt_volume_task, &state->company_info_task,
                           &state->depth_status_task, &state->luld_task})
            if (slot->lock_blocking()->has_value()) return false;
        return true;
    }
    // Checks each part of the state that a stop must reset: the task slots, both shutdown senders,
    // the command sender, the three flags and the four volume figures, which must be back at zero.
    void expect_stopped() {
        EXPECT_TRUE(all_slots_empty());
        EXPECT_FALSE(state->feed_shutdown_tx.lock_blocking()->has_value());
        EXPECT_FALSE(state->forwarders_shutdown_tx.lock_blocking()->has_value());
        EXPECT_FALSE(state->depth_cmd_tx.lock_blocking()->has_value());
        EXPECT_FALSE(*state->l2_connected.lock_blocking());
        EXPECT_FALSE(*state->luld_connected.lock_blocking());
        EXPECT_FALSE(*state->ibkr_client.lock_blocking());
        for (auto* part : {&state->total_volume, &state->vwap, &state->vwap_notional, &state->vwap_volume})
            EXPECT_EQ(*part->lock_blocking(), 0.0);
    }
};

TEST_F(Fx, StartAnnouncesAndFillsEverySlotAndDisconnectStopsAll) {
    connect_broker();
    *state->l2_symbol.lock_blocking() = "AAPL";
    state->config.lock_blocking()->l2.luld_enabled = true;
    auto feed = start_feed();
    EXPECT_TRUE(*state->l2_connected.lock_blocking());
    EXPECT_TRUE(state->forwarders_shutdown_tx.lock_blocking()->has_value());
    for (auto* slot : {&state->depth_task, &state->trades_task, &state->rt_volume_task, &state->company_info_task,
                       &state->depth_status_task, &state->luld_task})
        EXPECT_TRUE(slot->lock_blocking()->has_value());
    // The connect announcement is the first event, emitted before any record is forwarded.
    EXPECT_EQ(lines().at(0), R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"ws","level":"l2"})");

    // The running feed's records reach the interface; the volume is kept in the state.
    ASSERT_TRUE(feed.volume_tx.try_send({1000.0, 10.5}).ok());
    ASSERT_TRUE(feed.depth_tx.try_send({"", 10.0, 5, 0, depthwatch::DepthSide::Bid, depthwatch::DepthOperation::Insert}).ok());
    ASSERT_TRUE(eventually([&] { return *state->vwap.lock_blocking() == 10.5; }));
    // Three events: the connect announcement, then the luld status and a depth update, as the
    // trailing note says.
    ASSERT_TRUE(eventually([&] { return shell->emitted().size() >= 3; }));  // luld true, a depth-update

    // The outer result is the runtime's and the inner one is the command's; "null" is the
    // command's JSON answer.
    auto answer = rt.block_on(disconnect_l2(shell, state));
    ASSERT_TRUE(answer.ok());
    ASSERT_TRUE(answer.value().ok());
    EXPECT_EQ(answer.value().value(), "null");
    expect_stopped();
    // The stop leaves l2_symbol set, and the final status event still names it.
    EXPECT_EQ(*state->l2_symbol.lock_blocking(), "AAPL");
    // One call for each stream, each removing the symbol and adding none.
    EXPECT_EQ(broker->calls(), (std::vector<std::string>{"depth -AAPL", "tas -AAPL"}));
    EXPECT_EQ(lines().back(), R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":null})");
    // The feed's senders now fail: every receiver is gone.
    EXPECT_FALSE(feed.status_tx.try_send("x").ok());
    // Closed because the stop dropped the command sender that the state held.
    EXPECT_TRUE(feed.depth_cmd_rx.is_closed());

    // A second stop changes nothing but the repeated unsubscribe.
    ASSERT_TRUE(rt.block_on(disconnect_l2(shell, state)).ok());
    expect_stopped();
    EXPECT_EQ(broker->calls().size(), 4u);
}

// Only the last row has a symbol, the connected flag and a broker together, and only it gives the
// two calls; the event's symbol follows l2_symbol alone.
TEST_F(Fx, BrokerUnsubscribeOnlyWithASymbolAndAConnectedBroker) {
    struct Case {
        bool symbol, connected, has_broker;
        std::size_t calls;
        const char* event;
    } cases[] = {
        {false, true, true, 0, R"({"connected":false,"symbol":null,"protocol":null})"},
        {true, false, true, 0, R"({"connected":false,"symbol":"MSFT","protocol":null})"},
        {true, true, false, 0, R"({"connected":false,"symbol":"MSFT","protocol":null})"},
        {true, true, true, 2, R"({"connected":false,"symbol":"MSFT","protocol":null})"},
    };
    for (const auto& c : cases) {
        // A fresh broker for each case keeps its count at zero, even when the state's broker slot
        // is left empty.
        auto b = std::make_shared<RecordingBroker>();
        // Clears the records so each case sees exactly its one status event.
        shell->clear_records();
        *state->l2_symbol.lock_blocking() = c.symbol ? std::optional<std::string>("MSFT") : std::nullopt;
        *state->broker_connected.lock_blocking() = c.connected;
        *state->broker.lock_blocking() = c.has_broker ? std::optional<core::BrokerPtr>(b) : std::nullopt;
        *state->vwap_notional.lock_blocking() = 5.0;
        ASSERT_TRUE(rt.block_on(disconnect_l2(shell, state)).ok());
        EXPECT_EQ(b->calls().size(), c.calls);
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_EQ(lines()[0], std::string("l2-connection-status ") + c.event);
        expect_stopped();
    }
}

// While the broker's unsubscribe blocks, the symbol stays free for the event pump, and the stop
// keeps the connect lock so that no start can interleave with it.
TEST_F(Fx, StopHoldsTheConnectLockButNotTheSymbolAcrossTheBrokerCall) {
    connect_broker();
    *state->l2_symbol.lock_blocking() = "AAPL";
    std::promise<void> release;
    broker->gate = release.get_future().share();
    // The future is taken before the start, so the test can wait for the first broker call.
    auto entered = broker->entered.get_future();
    auto feed = start_feed();

    // Spawned rather than blocked on, so the test thread stays free while the broker call waits at
    // the gate.
    auto stop = rt.spawn(disconnect_l2(shell, state));
    // Past this line the stop is inside the broker call.
    entered.wait();
    // The guard that try_lock returns is a temporary and is dropped at once, so the stop never
    // waits on the test.
    EXPECT_TRUE(state->l2_symbol.try_lock().has_value());
    EXPECT_FALSE(state->l2_connect_lock.try_lock().has_value());
    // Lets record return, and the stop goes on to finish.
    release.set_value();
    ASSERT_TRUE(stop.join_blocking().ok());
    expect_stopped();
    EXPECT_TRUE(state->l2_connect_lock.try_lock().has_value());
}

TEST_F(Fx, LuldSignalReachesOnlyTheLuldTaskAndARestartDetachesOldTasks) {
    auto first = start_feed();
    // Signals only the forwarders' watch; the luld forwarder exits and drops its receiver, so
    // luld_tx reports closed.
    ASSERT_TRUE((*state->forwarders_shutdown_tx.lock_blocking())->send(true));
    ASSERT_TRUE(eventually([&] { return first.luld_tx.is_closed(); }));
    // The status forwarder shares that signal but keeps running and forwarding.
    EXPECT_TRUE(first.status_tx.try_send("still here").ok());
    ASSERT_TRUE(eventually([&] { return lines().back() == R"(depth-status "still here")"; }));

    // A second start without a stop: the first tasks run on, detached.
    auto first_signal = std::move(*state->feed_shutdown_tx.lock_blocking());
    auto second = start_feed("MSFT");
    EXPECT_TRUE(first.status_tx.try_send("old feed").ok());
    ASSERT_TRUE(eventually([&] { return lines().back() == R"(depth-status "old feed")"; }));
    // Stops through the state, which now refers only to the second feed.
    ASSERT_TRUE(rt.block_on(stop_l2_feed(state)).ok());
    expect_stopped();
    EXPECT_TRUE(second.status_tx.is_closed());
    // The first feed's depth receiver is still open: its forwarder runs on, detached from the
    // state.
    EXPECT_FALSE(first.depth_tx.is_closed());
}

}  // namespace
}  // namespace varnel::app
