// The direct TWS/Gateway feed against the fake TWS on loopback: what each task asks for on the wire,
// what it makes of rows, prints, ticks, notices and errors, its log lines, and how it ends.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "depthwatch/src/ibkr_convert.hpp"
#include "depthwatch/src/ibkr_feed.hpp"
#include "depthwatch/src/ibkr_streams.hpp"
#include "depthwatch/src/log.hpp"
#include "runtime/src/runtime.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_tws/fake_tws.hpp"
#include "twsapi/src/wire.hpp"

using namespace varnel;
using namespace varnel::depthwatch;
using namespace std::chrono_literals;
namespace tws = varnel::twsapi;
namespace frames = varnel::testing::tws_frames;
using varnel::testing::FakeTws;
using varnel::testing::FakeTwsConnection;
using varnel::testing::Fields;

namespace {

constexpr auto kLimit = varnel::testing::kWaitLimit;  // a guard against hangs, never a timing goal

// Captures the lines of the feed's two log targets, DEBUG included.
class LogCapture {
public:
    LogCapture() {
        for (const char* t : {"depthwatch::ibkr", "depthwatch::ibkr_client"}) {
            auto l = log_target(t);
            l->sinks().push_back(sink_);
            l->set_level(spdlog::level::debug);
            loggers_.push_back(std::move(l));
        }
    }
    ~LogCapture() {
        for (auto& l : loggers_) {
            l->sinks().pop_back();
            l->set_level(spdlog::level::info);
        }
    }
    // "LEVEL text" per line, oldest first.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& m : sink_->last_raw()) {
            out.push_back(std::string(spdlog::level::to_string_view(m.level).data()) + " " +
                          std::string(m.payload.begin(), m.payload.end()));
        }
        return out;
    }
    std::size_t count(const std::string& line) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l == line;
        return n;
    }
    bool wait_for(const std::string& line, std::size_t times = 1) const {
        return varnel::testing::eventually([&] { return count(line) >= times; });
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

using varnel::testing::eventually;

std::string field(const FakeTws::Request& r, const tws::MessageLayout& layout, std::string_view name) {
    const std::size_t i = tws::field_at(layout, name);
    return i < r.fields.size() ? r.fields[i] : std::string("<missing>");
}
int req_id(const FakeTws::Request& r, const tws::MessageLayout& layout) { return std::stoi(field(r, layout, "req_id")); }

const IbkrFeedTimings kFast{.retry_wait = 1ms, .connect_timeout = 5s};
const IbkrFeedTimings kSlow{.retry_wait = 1h, .connect_timeout = 5s};

struct Fixture {
    explicit Fixture(varnel::testing::FakeTwsOptions o = {}) : tws(std::move(o)) {}

    LogCapture logs;  // declared first: outlives the tasks
    FakeTws tws;
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};

    IbkrClient connect() {
        auto c = tws::Client::connect({.address = tws.address(), .client_id = 7});
        if (!c) throw std::runtime_error(c.error().text());
        return std::move(c.value());
    }
    FakeTws::Request request(int id, std::size_t nth = 0) {
        auto r = tws.wait_request(id, kLimit, nth);
        if (!r) throw std::runtime_error("no request " + std::to_string(id));
        return *r;
    }
    // Whether the fake has received a cancel of message `cancel_id` for request `id`.
    bool wait_cancel(int cancel_id, const tws::MessageLayout& layout, int id) {
        return eventually([&] {
            for (const auto& r : tws.requests(cancel_id))
                if (req_id(r, layout) == id) return true;
            return false;
        });
    }
};

template <class T>
std::optional<T> recv(runtime::ChannelReceiver<T>& rx) {
    auto r = rx.recv_blocking_for(kLimit);
    if (!r) return std::nullopt;
    return std::move(r.value());
}

DepthEvent row(std::string ex, double price, std::int64_t size, std::int32_t pos, DepthSide side, DepthOperation op) {
    return DepthEvent{std::move(ex), price, size, pos, side, op};
}

}  // namespace

// Rows with and without market maker, a notice, errors that leave the request running, a depth reset,
// an error that ends the stream, the new subscribe, and the cancel when the receiver goes.
TEST(IbkrDepthStream, RowsNoticesErrorsResetAndResubscribe) {
    Fixture f;
    auto client = f.connect();
    auto connected = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = depth_channel(kDepthCapacity);
    auto task = spawn_ibkr_depth_task(f.rt.executor(), tws::Contract::stock("AAPL"), "AAPL", client, connected,
                                      std::move(tx), 2, kFast);

    const auto req = f.request(10);
    for (auto [name, want] : {std::pair{"symbol", "AAPL"}, {"sec_type", "STK"}, {"exchange", "SMART"},
                              {"currency", "USD"}, {"num_rows", "2"}, {"is_smart_depth", "1"},
                              {"mkt_depth_options", ""}})
        EXPECT_EQ(field(req, tws::kReqMktDepth, name), want) << name;
    const int id = req_id(req, tws::kReqMktDepth);
    ASSERT_TRUE(f.logs.wait_for("info Market depth subscription active for AAPL"));
    EXPECT_TRUE(connected->load());

    // A size TWS leaves unset is 0 (the row is there without one).
    const std::string unset_size =
        *tws::encode(tws::kMarketDepth, {{"req_id", id}, {"position", 2}, {"side", 1}, {"price", 10.2}, {"size", "2147483647"}});
    f.tws.send(frames::market_depth(id, 0, 0, 1, 10.5, 100.9) + frames::market_depth_l2(id, 1, " NSDQ ", 1, 0, 10.6, -3.7) +
               frames::error(id, 2152, "Exchanges - Depth: IEX") + frames::error(id, 10167, "Displaying delayed data") +
               frames::market_depth(id, 7, 3, 2, 10.7, 1e300) + unset_size +
               frames::error(id, 317, "Market depth data has been RESET") +
               frames::market_depth_l2(id, 0, "ARCA", 0, 1, 10.4, 5));
    // The reset deletes the rows the stream has put in the book, and no others.
    const std::vector<DepthEvent> want = {
        row("", 10.5, 100, 0, DepthSide::Bid, DepthOperation::Insert),
        row(" NSDQ ", 10.6, -3, 1, DepthSide::Ask, DepthOperation::Update),
        row("", 10.7, std::numeric_limits<std::int64_t>::max(), 7, DepthSide::Ask, DepthOperation::Update),
        row("", 10.2, 0, 2, DepthSide::Bid, DepthOperation::Insert),
        row("", 0, 0, 0, DepthSide::Bid, DepthOperation::Delete),
        row("", 0, 0, 1, DepthSide::Ask, DepthOperation::Delete),
        row("", 0, 0, 7, DepthSide::Ask, DepthOperation::Delete),
        row("ARCA", 10.4, 5, 0, DepthSide::Bid, DepthOperation::Insert),
    };
    for (const auto& w : want) EXPECT_EQ(recv(rx), w);
    EXPECT_EQ(f.logs.count("warning Depth notice for AAPL: Exchanges - Depth: IEX"), 1u);
    EXPECT_EQ(f.logs.count("warning Depth error for AAPL: TWS error 10167: Displaying delayed data"), 1u);
    EXPECT_EQ(f.logs.count("warning Depth error for AAPL: TWS error 317: Market depth data has been RESET"), 1u);

    // More rows than the channel holds: the task waits for room and loses none.
    std::string many;
    for (int i = 0; i < 2500; ++i) many += frames::market_depth(id, i % 10, 1, i % 2, i, i);
    f.tws.send(many);
    ASSERT_TRUE(eventually([&] { return rx.size() == kDepthCapacity; }));
    for (int i = 0; i < 2500; ++i) {
        const auto ev = recv(rx);
        ASSERT_TRUE(ev.has_value());
        ASSERT_EQ(ev->size, i);
        ASSERT_EQ(ev->position, i % 10);
    }

    // An error that ends the request: logged, the stream ends, its rows are void (a Clear), and a new
    // subscribe follows.
    f.tws.send(frames::error(id, 322, "Duplicate ticker id"));
    ASSERT_TRUE(f.logs.wait_for("warning Market depth stream ended for AAPL, re-subscribing in 2s..."));
    const int id2 = req_id(f.request(10, 1), tws::kReqMktDepth);
    ASSERT_TRUE(f.logs.wait_for("info Market depth subscription active for AAPL", 2));
    EXPECT_TRUE(connected->load());
    f.tws.send(frames::market_depth(id2, 3, 0, 0, 11.0, 1));
    EXPECT_EQ(recv(rx), row("", 0, 0, 0, DepthSide::Bid, DepthOperation::Clear));
    EXPECT_EQ(recv(rx), row("", 11.0, 1, 3, DepthSide::Ask, DepthOperation::Insert));

    // The receiver goes while the stream is quiet: the task ends at once and cancels its request.
    rx = {};
    ASSERT_TRUE(task.join_blocking_for(kLimit).has_value());
    EXPECT_TRUE(f.wait_cancel(11, tws::kCancelMktDepth, id2));
    EXPECT_EQ(f.logs.count("debug Depth receiver dropped for AAPL"), 1u);
    EXPECT_TRUE(connected->load());  // a gone receiver leaves the flag alone
}

// A depth reset under a very deep request (2^31 - 1 rows) costs one delete per row that exists, not
// one per position the request could hold.
TEST(IbkrDepthStream, ResetClearsOnlyTheRowsThatExist) {
    Fixture f;
    auto connected = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = depth_channel(kDepthCapacity);
    auto task = spawn_ibkr_depth_task(f.rt.executor(), tws::Contract::stock("AAPL"), "AAPL", f.connect(), connected,
                                      std::move(tx), std::numeric_limits<std::uint32_t>::max(), kSlow);
    const auto req = f.request(10);
    EXPECT_EQ(field(req, tws::kReqMktDepth, "num_rows"), "2147483647");
    const int id = req_id(req, tws::kReqMktDepth);
    f.tws.send(frames::market_depth(id, 0, 0, 1, 10.5, 100) + frames::market_depth(id, 5, 0, 0, 10.6, 100) +
               frames::market_depth(id, 3, 0, 0, 10.7, 100) + frames::market_depth(id, 5, 2, 0, 0, 0) +
               frames::market_depth(id, 9, 0, 1, 10.1, 100) + frames::market_depth(id, 9, 1, 1, 10.1, 0) +
               frames::error(id, 317, "Market depth data has been RESET") +
               frames::market_depth(id, 0, 0, 1, 10.4, 7) + frames::error(id, 317, "Market depth data has been RESET"));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(recv(rx));  // the rows as they came
    const std::vector<DepthEvent> want = {
        row("", 0, 0, 0, DepthSide::Bid, DepthOperation::Delete),
        row("", 0, 0, 3, DepthSide::Ask, DepthOperation::Delete),
        row("", 10.4, 7, 0, DepthSide::Bid, DepthOperation::Insert),
        row("", 0, 0, 0, DepthSide::Bid, DepthOperation::Delete),
    };
    for (const auto& w : want) EXPECT_EQ(recv(rx), w);
    EXPECT_EQ(rx.size(), 0u);
    rx = {};
    ASSERT_TRUE(task.join_blocking_for(kLimit).has_value());
}

// A subscribe the client refuses is logged and tried again after the wait, for as long as somebody
// listens; nothing reaches the wire.
TEST(IbkrDepthStream, RefusedSubscribeIsRetriedWhileListened) {
    Fixture f;
    auto connected = std::make_shared<std::atomic<bool>>(true);
    auto [tx, rx] = depth_channel(kDepthCapacity);
    const std::string symbol("AA\0PL", 5);  // a NUL byte would split the request's fields
    auto task = spawn_ibkr_depth_task(f.rt.executor(), tws::Contract::stock(symbol), "AAPL", f.connect(), connected,
                                      std::move(tx), 10, kFast);
    std::string line;
    ASSERT_TRUE(eventually([&] {
        std::size_t n = 0;
        for (const auto& l : f.logs.lines()) {
            if (l.rfind("warning Failed to subscribe to market depth for AAPL: ", 0) == 0 &&
                l.find(", retrying in 2s...") != std::string::npos) {
                ++n;
                line = l;
            }
        }
        return n >= 3;
    }));
    EXPECT_FALSE(connected->load());
    rx = {};
    ASSERT_TRUE(task.join_blocking_for(kLimit).has_value());
    EXPECT_EQ(f.logs.count("debug Depth receiver dropped for AAPL, stopping retry loop"), 1u);
    EXPECT_TRUE(f.tws.requests(10).empty()) << line;
}

// Each stream task ends as soon as its receiver goes, while its stream is quiet or while it waits to
// subscribe again, and cancels its open request; it never subscribes after that.
TEST(IbkrStreams, ReceiverGoneEndsTheTaskAtOnce) {
    struct Kind {
        const char* name;
        int request;
        int cancel;
        const tws::MessageLayout* req_layout;
        const tws::MessageLayout* cancel_layout;
        const char* ended;
        const char* gone_quiet;
        const char* gone_waiting;
        // Starts the task; the returned function drops the receiver that ends it.
        std::function<std::pair<runtime::TaskHandle<void>, std::function<void()>>(Fixture&, IbkrClient)> start;
    };
    const std::vector<Kind> kinds = {
        {"depth", 10, 11, &tws::kReqMktDepth, &tws::kCancelMktDepth,
         "warning Market depth stream ended for AAPL, re-subscribing in 2s...", "debug Depth receiver dropped for AAPL",
         "debug Depth receiver dropped for AAPL, stopping retry loop",
         [](Fixture& f, IbkrClient c) {
             auto [tx, rx] = depth_channel(kDepthCapacity);
             auto t = spawn_ibkr_depth_task(f.rt.executor(), tws::Contract::stock("AAPL"), "AAPL", c,
                                            std::make_shared<std::atomic<bool>>(true), std::move(tx), 10, kSlow);
             auto keep = std::make_shared<decltype(rx)>(std::move(rx));
             return std::pair{std::move(t), std::function<void()>([keep] { *keep = {}; })};
         }},
        {"trades", 97, 98, &tws::kReqTickByTick, &tws::kCancelTickByTick,
         "warning Trade tick stream ended for AAPL, re-subscribing in 2s...", "debug Trade receiver dropped for AAPL",
         "debug Trade receiver dropped for AAPL, stopping retry loop",
         [](Fixture& f, IbkrClient c) {
             auto [tx, rx] = trade_channel();
             auto t = spawn_ibkr_trades_task(f.rt.executor(), tws::Contract::stock("AAPL"), "AAPL", std::move(tx), c,
                                             kSlow);
             auto keep = std::make_shared<decltype(rx)>(std::move(rx));
             return std::pair{std::move(t), std::function<void()>([keep] { *keep = {}; })};
         }},
        {"rt volume", 1, 2, &tws::kReqMktData, &tws::kCancelMktData,
         "warning RT Volume stream ended for AAPL, re-subscribing in 2s...", "debug RtVolume receiver dropped for AAPL",
         "debug RtVolume receiver dropped for AAPL, stopping retry loop",
         [](Fixture& f, IbkrClient c) {
             auto [vtx, vrx] = volume_channel();
             auto [ttx, trx] = trade_channel();
             auto t = spawn_ibkr_rt_volume_task(f.rt.executor(), tws::Contract::stock("AAPL"), "AAPL", std::move(vtx),
                                                std::move(ttx), c, kSlow);
             // The trade receiver stays: only the volume receiver ends the task.
             auto keep = std::make_shared<std::pair<decltype(vrx), decltype(trx)>>(std::move(vrx), std::move(trx));
             return std::pair{std::move(t), std::function<void()>([keep] { keep->first = {}; })};
         }},
    };
    for (const auto& k : kinds) {
        for (bool during_wait : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (during_wait ? ", during the wait" : ", quiet stream"));
            Fixture f;
            auto client = f.connect();
            auto [task, drop] = k.start(f, client);
            const int id = req_id(f.request(k.request), *k.req_layout);
            if (during_wait) {
                f.tws.send(frames::error(id, 200, "No security definition has been found for the request"));
                ASSERT_TRUE(f.logs.wait_for(k.ended));
            }
            EXPECT_FALSE(task.join_blocking_for(1ms).has_value());
            drop();
            ASSERT_TRUE(task.join_blocking_for(kLimit).has_value());
            EXPECT_EQ(f.logs.count(during_wait ? k.gone_waiting : k.gone_quiet), 1u);
            if (!during_wait) {
                EXPECT_TRUE(f.wait_cancel(k.cancel, *k.cancel_layout, id));
            }
            EXPECT_EQ(f.tws.requests(k.request).size(), 1u);
            // The task's reference was its last: the connection ends with the client.
            client.reset();
            EXPECT_TRUE(f.tws.wait_ended(1));
        }
    }
}

// Prints become payloads with the local time of day, whole sizes and the exchange; an error that
// leaves the request running is logged, 10189 switches to the RT Volume prints for good.
TEST(IbkrTradeStream, PrintsErrorsAndTheFallback) {
    Fixture f;
    auto [tx, rx] = trade_channel();
    auto task = spawn_ibkr_trades_task(f.rt.executor(), tws::Contract::stock("MSFT"), "MSFT", std::move(tx), f.connect(),
                                       kFast);
    const auto req = f.request(97);
    for (auto [name, want] : {std::pair{"symbol", "MSFT"}, {"sec_type", "STK"}, {"exchange", "SMART"},
                              {"currency", "USD"}, {"tick_type", "AllLast"}, {"number_of_ticks", "0"},
                              {"ignore_size", "0"}})
        EXPECT_EQ(field(req, tws::kReqTickByTick, name), want) << name;
    const int id = req_id(req, tws::kReqTickByTick);
    ASSERT_TRUE(f.logs.wait_for("info Trade tick subscription active for MSFT"));

    const std::int64_t t = 1781011805;
    // A print whose size TWS left unset is no print.
    auto unset = [&](std::string_view size) {
        std::string p = std::to_string(tws::msg::kTickByTick);
        p += '\0';
        (void)tws::append_fields(p, tws::kTickByTick, {{"req_id", id}, {"tick_type", 2}, {"time", t}});
        (void)tws::append_fields(p, tws::kTickByTickLast, {{"price", 9.5}, {"size", size}, {"exchange", "X"}});
        return tws::frame_payload(p);
    };
    f.tws.send(frames::tick_by_tick_last(id, 2, t, 101.25, 300, 0, "NYSE", "@") + unset("") + unset("2147483647") +
               unset("9223372036854775807") + unset("1.7976931348623157E308") +
               frames::tick_by_tick_last(id, 2, 0, 1.5, 12.9, 3, "") + frames::error(id, 10167, "Delayed") +
               frames::tick_by_tick_last(id, 1, t + 1, 2.5, -3.7, 0, "ARCA") +
               frames::tick_by_tick_last(id, 2, t + 2, 3.5, 1e300, 0, "IEX"));
    const std::vector<TradeUpdatePayload> want = {
        {print_time_text(t), 101.25, 300, "NYSE"},
        {print_time_text(0), 1.5, 12, ""},
        {print_time_text(t + 1), 2.5, -3, "ARCA"},
        {print_time_text(t + 2), 3.5, std::numeric_limits<std::int64_t>::max(), "IEX"},
    };
    for (const auto& w : want) EXPECT_EQ(recv(rx), w);
    EXPECT_EQ(f.logs.count("warning Trade tick error for MSFT: TWS error 10167: Delayed"), 1u);

    f.tws.send(frames::error(id, 10189, "Failed to request tick-by-tick data: not supported for this contract"));
    ASSERT_TRUE(task.join_blocking_for(kLimit).has_value());
    EXPECT_EQ(f.logs.count("warning Tick-by-tick not supported for MSFT — using RT Volume fallback for T&S"), 1u);
    EXPECT_EQ(f.tws.requests(97).size(), 1u);
    EXPECT_FALSE(recv(rx).has_value());  // its sender is gone with the task
}

// The day's volume and the RT Volume VWAP on the volume channel, one print per usable RT Volume text
// on the trade channel; everything else is ignored; a gone trade receiver only discards the prints.
TEST(IbkrRtVolumeStream, VolumeVwapAndPrints) {
    Fixture f;
    auto [vtx, vrx] = volume_channel();
    auto [ttx, trx] = trade_channel();
    auto task = spawn_ibkr_rt_volume_task(f.rt.executor(), tws::Contract::stock("AAPL"), "AAPL", std::move(vtx),
                                          std::move(ttx), f.connect(), kFast);
    const auto req = f.request(1);
    for (auto [name, want] : {std::pair{"symbol", "AAPL"}, {"sec_type", "STK"}, {"exchange", "SMART"},
                              {"currency", "USD"}, {"generic_tick_list", "233"}, {"snapshot", "0"},
                              {"regulatory_snapshot", "0"}})
        EXPECT_EQ(field(req, tws::kReqMktData, name), want) << name;
    const int id = req_id(req, tws::kReqMktData);
    ASSERT_TRUE(f.logs.wait_for("info RT Volume subscription active for AAPL"));

    f.tws.send(frames::tick_size(id, 8, 7) + frames::tick_size(id, 0, 5) + frames::tick_price(id, 4, 185.5, 200) +
               frames::tick_string(id, 45, "1781011805") + frames::tick_string(id, 48, "1;2;3;4") +
               frames::tick_string(id, 48, "185.5;;1781011805123;1000;185.4;true") +
               frames::tick_generic(id, 49, 0) + frames::error(id, 10167, "Delayed") +
               frames::tick_string(id, 48, "185.5;200;1781011805123;1000;185.4321;true") +
               frames::tick_string(id, 48, "185.25;12.9;-;1000;185.43;false"));
    EXPECT_EQ(recv(vrx), (VolumeUpdate{700.0, 0.0}));
    EXPECT_EQ(recv(vrx), (VolumeUpdate{0.0, 185.4321}));
    EXPECT_EQ(recv(vrx), (VolumeUpdate{0.0, 185.43}));
    EXPECT_EQ(recv(trx), (TradeUpdatePayload{print_time_text(1781011805), 185.5, 200, ""}));
    EXPECT_EQ(recv(trx), (TradeUpdatePayload{"", 185.25, 12, ""}));
    EXPECT_EQ(f.logs.count("warning RT Volume tick error for AAPL: TWS error 10167: Delayed"), 1u);

    const auto lines_before = f.logs.lines().size();
    trx = {};
    f.tws.send(frames::tick_string(id, 48, "186;1;1781011806000;1;186.5;true") + frames::tick_size(id, 8, 8));
    EXPECT_EQ(recv(vrx), (VolumeUpdate{0.0, 186.5}));
    EXPECT_EQ(recv(vrx), (VolumeUpdate{800.0, 0.0}));
    EXPECT_EQ(f.logs.lines().size(), lines_before);

    vrx = {};
    ASSERT_TRUE(task.join_blocking_for(kLimit).has_value());
}

// One request; the first record's texts as the one item, or the channel closed without one.
TEST(IbkrContractDetails, OneItemOrNone) {
    using Details = varnel::testing::tws_frames::ContractDataSpec;
    struct Case {
        const char* name;
        std::function<std::string(int)> reply;
        std::optional<CompanyInfoData> item;
        const char* line;
    } cases[] = {
        {"several records",
         [](int id) {
             return frames::contract_data(id, Details{"AAPL", "APPLE INC", "Technology", "Computers", 265598, {}}) +
                    frames::contract_data(id, Details{"AAPL", "APPLE INC (MEXI)", "Other", "Other", 1, {}}) +
                    frames::contract_data_end(id);
         },
         CompanyInfoData{"APPLE INC", "Technology", "Computers"}, "info AAPL: APPLE INC | Technology / Computers"},
        {"empty industry and category",
         [](int id) { return frames::contract_data(id, Details{"AAPL", "APPLE INC", "", "", 1, {}}) + frames::contract_data_end(id); },
         CompanyInfoData{"APPLE INC", "", ""}, "info AAPL: APPLE INC |  / "},
        {"names that would forge a log line",
         [](int id) {
             return frames::contract_data(id, Details{"AAPL", "APPLE\n[2026-01-01] FORGED", "Tech\x1b[2J", "\x07", 1, {}}) +
                    frames::contract_data_end(id);
         },
         CompanyInfoData{"APPLE\n[2026-01-01] FORGED", "Tech\x1b[2J", "\x07"},
         "info AAPL: APPLE\\n[2026-01-01] FORGED | Tech\\x1b[2J / \\x07"},
        {"no record", [](int id) { return frames::contract_data_end(id); }, std::nullopt,
         "warning No contract details found for AAPL"},
        {"unknown symbol",
         [](int id) { return frames::error(id, 200, "No security definition has been found for the request"); },
         std::nullopt,
         "warning Failed to fetch contract details for AAPL: TWS error 200: No security definition has been found for "
         "the request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.tws.on(9, [&](FakeTwsConnection& conn, const Fields& fields) {
            conn.send(c.reply(std::stoi(fields[tws::field_at(tws::kReqContractData, "req_id")])));
        });
        auto [tx, rx] = contract_info_channel();
        auto task = spawn_ibkr_contract_details_task(f.rt.executor(), "AAPL", f.connect(), std::move(tx));
        ASSERT_TRUE(task.join_blocking_for(kLimit).has_value());
        EXPECT_EQ(recv(rx), c.item);
        EXPECT_FALSE(recv(rx).has_value());
        EXPECT_EQ(f.logs.count(c.line), 1u);
        const auto req = f.request(9);
        EXPECT_EQ(field(req, tws::kReqContractData, "symbol"), "AAPL");
        EXPECT_EQ(field(req, tws::kReqContractData, "exchange"), "SMART");
        EXPECT_EQ(field(req, tws::kReqContractData, "currency"), "USD");
        EXPECT_TRUE(f.tws.wait_ended(1));  // the task held the last reference
    }

    // A receiver gone before the reply: the task does not wait for it.
    Fixture f;
    auto [tx, rx] = contract_info_channel();
    auto task = spawn_ibkr_contract_details_task(f.rt.executor(), "AAPL", f.connect(), std::move(tx));
    f.request(9);
    rx = {};
    ASSERT_TRUE(task.join_blocking_for(kLimit).has_value());
    EXPECT_TRUE(f.tws.wait_ended(1));
}

// The feed start in both modes: channels, task order, log lines; the stop ends every task, the fake
// sees the cancels and then the end of the connection.
TEST(IbkrFeed, StartsInBothModesAndStops) {
    for (bool level1 : {false, true}) {
        SCOPED_TRACE(level1 ? "Level 1 only" : "with depth");
        Fixture f;
        auto config = DepthClientConfig::defaults();
        config.ibkr_host = "127.0.0.1";
        config.ibkr_port = f.tws.port();
        config.ibkr_depth_rows = 40;
        auto [shutdown_tx, shutdown_rx] = runtime::Watch<bool>::create(false);
        auto started = f.rt.block_on(start_ibkr_feed("AAPL", config, std::move(shutdown_rx), level1, kFast));
        ASSERT_TRUE(started.ok());
        ASSERT_TRUE(started->ok()) << started->error().text();
        IbkrFeedHandle feed = std::move(started->value());
        EXPECT_TRUE(feed.connected->load());

        ASSERT_TRUE(f.tws.wait_request(97).has_value());
        ASSERT_TRUE(f.tws.wait_request(1).has_value());
        ASSERT_TRUE(f.tws.wait_request(9).has_value());
        std::vector<std::string> want;
        if (!level1) want.push_back("info Subscribing to market depth for AAPL (40 rows, smart_depth=true)");
        want.push_back("info Subscribing to tick-by-tick trades for AAPL");
        want.push_back("info Subscribing to RT Volume for AAPL");
        std::vector<std::string> got;
        for (const auto& l : f.logs.lines())
            if (l.rfind("info Subscribing", 0) == 0) got.push_back(l);
        EXPECT_EQ(got, want);
        int depth_id = 0;
        if (level1) {
            EXPECT_FALSE(recv(feed.depth_rx).has_value());
            EXPECT_TRUE(f.tws.requests(10).empty());
        } else {
            const auto req = f.request(10);
            EXPECT_EQ(field(req, tws::kReqMktDepth, "num_rows"), "40");
            depth_id = req_id(req, tws::kReqMktDepth);
        }
        const int trade_id = req_id(f.request(97), tws::kReqTickByTick);
        const int md_id = req_id(f.request(1), tws::kReqMktData);

        // The stop: the shutdown signal, then the receivers and the application's client go.
        shutdown_tx.send(true);
        ASSERT_TRUE(f.logs.wait_for("info IBKR direct connection released for AAPL"));
        EXPECT_FALSE(feed.connected->load());
        feed = IbkrFeedHandle{};
        if (!level1) {
            EXPECT_TRUE(f.wait_cancel(11, tws::kCancelMktDepth, depth_id));
        }
        EXPECT_TRUE(f.wait_cancel(98, tws::kCancelTickByTick, trade_id));
        EXPECT_TRUE(f.wait_cancel(2, tws::kCancelMktData, md_id));
        EXPECT_TRUE(f.tws.wait_ended(1));
        EXPECT_EQ(f.tws.connections(), 1);
    }
}

// TWS keeps its order-id sequence per client id across sessions, and another program may have moved
// it past the ids an order may take: the feed places no order, so that stops nothing.
TEST(IbkrFeed, StartsWhateverOrderIdTwsAnnounces) {
    varnel::testing::FakeTwsOptions o;
    o.next_valid_id = 2'000'000'000;
    Fixture f(o);
    auto config = DepthClientConfig::defaults();
    config.ibkr_host = "127.0.0.1";
    config.ibkr_port = f.tws.port();
    auto [shutdown_tx, shutdown_rx] = runtime::Watch<bool>::create(false);
    auto started = f.rt.block_on(start_ibkr_feed("AAPL", config, std::move(shutdown_rx), false, kFast));
    ASSERT_TRUE(started.ok());
    ASSERT_TRUE(started->ok()) << started->error().text();
    IbkrFeedHandle feed = std::move(started->value());
    EXPECT_TRUE(f.tws.wait_request(10).has_value());  // market depth
    shutdown_tx.send(true);
    ASSERT_TRUE(f.logs.wait_for("info IBKR direct connection released for AAPL"));
}

// A connect failure is returned unchanged, with nothing started and none of the feed's lines.
TEST(IbkrFeed, ConnectFailureStartsNothing) {
    LogCapture logs;
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
    std::uint16_t port;
    {
        FakeTws gone;
        port = gone.port();
    }
    auto config = DepthClientConfig::defaults();
    config.ibkr_port = port;
    auto [shutdown_tx, shutdown_rx] = runtime::Watch<bool>::create(false);
    auto started = rt.block_on(start_ibkr_feed("AAPL", config, std::move(shutdown_rx), false, kFast));
    ASSERT_TRUE(started.ok());
    ASSERT_FALSE(started->ok());
    EXPECT_FALSE(started->error().text().empty());
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("Subscribing"), std::string::npos) << l;
}

// The connection goes: each stream task finds its subscribe failing on the dead client and ends,
// so the depth channel closes (the depth forwarder then reports the feed disconnected).
TEST(IbkrFeed, LostConnectionEndsTheTasks) {
    Fixture f;
    auto config = DepthClientConfig::defaults();
    config.ibkr_port = f.tws.port();
    auto [shutdown_tx, shutdown_rx] = runtime::Watch<bool>::create(false);
    auto started = f.rt.block_on(start_ibkr_feed("AAPL", config, std::move(shutdown_rx), false, kFast));
    ASSERT_TRUE(started.ok() && started->ok());
    IbkrFeedHandle feed = std::move(started->value());
    ASSERT_TRUE(f.tws.wait_request(10).has_value());
    ASSERT_TRUE(f.tws.wait_request(97).has_value());
    ASSERT_TRUE(f.tws.wait_request(1).has_value());
    f.tws.close(1);
    EXPECT_EQ(recv(feed.depth_rx), row("", 0, 0, 0, DepthSide::Bid, DepthOperation::Clear));
    EXPECT_FALSE(recv(feed.depth_rx).has_value());
    EXPECT_FALSE(recv(feed.trade_rx).has_value());
    EXPECT_FALSE(recv(feed.volume_rx).has_value());
    EXPECT_FALSE(feed.connected->load());
    for (const char* what : {"market depth", "trades", "RT Volume"}) {
        bool found = false;
        for (const auto& l : f.logs.lines())
            found |= l.rfind(std::string("warning Failed to subscribe to ") + what + " for AAPL: ", 0) == 0 &&
                     l.find("stopping") != std::string::npos;
        EXPECT_TRUE(found) << what;
    }
}
