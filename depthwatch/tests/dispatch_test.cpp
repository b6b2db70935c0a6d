// The sequence check and the dispatch of decoded messages onto the feed's channels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "depthwatch/src/dispatch.hpp"
#include "depthwatch/src/log.hpp"
#include "runtime/src/runtime.hpp"

namespace varnel::depthwatch {
namespace {

TEST(SeqCheck, GapsOnlyForwardAndNeverWrapping) {
    struct Step {
        std::uint64_t seq;
        std::optional<std::uint64_t> missed;
    };
    struct Case {
        const char* name;
        std::uint64_t last;
        std::vector<Step> steps;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Case> cases = {
        {"gap of four", 10, {{15, 4}}},
        {"next in line", 10, {{11, {}}}},
        {"first after subscribe", 0, {{1000, {}}}},
        {"backwards then forward", 100, {{5, {}}, {7, 1}}},
        {"zero resets", 50, {{0, {}}, {9, {}}}},
        {"equal", 9, {{9, {}}}},
        {"at the top of the range", max, {{0, {}}, {1, {}}}},
        {"just below the top", max - 2, {{max, 1}}},
    };
    for (const auto& c : cases) {
        std::uint64_t last = c.last;
        for (const auto& s : c.steps) {
            EXPECT_EQ(check_seq(s.seq, last), s.missed) << c.name << " seq " << s.seq;
            EXPECT_EQ(last, s.seq) << c.name;
        }
    }
}

TEST(DepthEventRules, SideAndOperation) {
    struct Case {
        std::string side;
        std::int32_t op;
        DepthSide want_side;
        DepthOperation want_op;
    };
    const std::vector<Case> cases = {
        {"bid", 0, DepthSide::Bid, DepthOperation::Insert}, {"ask", 2, DepthSide::Ask, DepthOperation::Delete},
        {"Bid", 1, DepthSide::Ask, DepthOperation::Update}, {"", 3, DepthSide::Ask, DepthOperation::Update},
        {"bids", -1, DepthSide::Ask, DepthOperation::Update},
    };
    for (const auto& c : cases) {
        DepthEvent ev = depth_event_of(L2Message::Depth{"S", 4, c.op, c.side, 1.5, 10, "X"});
        EXPECT_EQ(ev, (DepthEvent{"X", 1.5, 10, 4, c.want_side, c.want_op})) << c.side << c.op;
    }
}

class DispatchTest : public ::testing::Test {
protected:
    bool dispatch(L2Message m) {
        auto r = rt.block_on(dispatch_l2_message(std::move(m), ch.task.depth_tx, ch.task.trade_tx, ch.task.volume_tx,
                                                 ch.task.contract_info_tx, ch.task.status_tx, ch.task.luld_tx));
        EXPECT_TRUE(r.ok());
        return r.ok() && *r;
    }
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
    FeedChannels ch = make_feed_channels();
};

TEST_F(DispatchTest, EachKindReachesItsChannel) {
    L2Message::Snapshot snap{"S", {{0, "bid", 10, 1, "A"}, {1, "ask", 9, 2, ""}},
                             {{0, "ask", 11, 3, "B"}, {1, "bid", 12, 4, ""}, {2, "x", 13, 5, ""}}};
    EXPECT_FALSE(dispatch({snap}));
    EXPECT_FALSE(dispatch({L2Message::Trade{"S", "t1", 5.5, 7, "Q"}}));
    EXPECT_FALSE(dispatch({L2Message::RtVolume{"S", 100, 5.1}}));
    EXPECT_FALSE(dispatch({L2Message::ContractInfo{"S", "Name", "Ind", "Cat"}}));
    EXPECT_FALSE(dispatch({L2Message::DepthStatus{"S", "halted"}}));
    EXPECT_FALSE(dispatch({L2Message::Luld{"S", 11, 9, "I"}}));
    const std::vector<DepthEvent> rows = {
        {"A", 10, 1, 0, DepthSide::Bid, DepthOperation::Insert}, {"", 9, 2, 1, DepthSide::Ask, DepthOperation::Insert},
        {"B", 11, 3, 0, DepthSide::Ask, DepthOperation::Insert}, {"", 12, 4, 1, DepthSide::Bid, DepthOperation::Insert},
        {"", 13, 5, 2, DepthSide::Ask, DepthOperation::Insert},
    };
    for (const auto& want : rows) EXPECT_EQ(ch.handle.depth_rx.try_recv().value(), want);
    EXPECT_FALSE(ch.handle.depth_rx.try_recv().ok());
    EXPECT_EQ(ch.handle.trade_rx.try_recv().value(), (TradeUpdatePayload{"t1", 5.5, 7, "Q"}));
    EXPECT_EQ(ch.handle.volume_rx.try_recv().value(), (VolumeUpdate{100, 5.1}));
    EXPECT_EQ(ch.handle.contract_info_rx.try_recv().value(), (CompanyInfoData{"Name", "Ind", "Cat"}));
    EXPECT_EQ(ch.handle.status_rx.try_recv().value(), "halted");
    EXPECT_EQ(ch.handle.luld_rx.try_recv().value(), (LuldBands{11, 9}));
}

TEST_F(DispatchTest, ReceiverGoneStopsOnlyForDepthTradeAndVolume) {
    ch.handle = {};
    EXPECT_FALSE(dispatch({L2Message::Snapshot{"S", {{0, "bid", 1, 1, ""}}, {}}}));
    EXPECT_FALSE(dispatch({L2Message::ContractInfo{"S", "", "", ""}}));
    EXPECT_FALSE(dispatch({L2Message::DepthStatus{"S", "m"}}));
    EXPECT_FALSE(dispatch({L2Message::Luld{"S", 1, 1, {}}}));
    EXPECT_TRUE(dispatch({L2Message::Depth{"S", 0, 0, "bid", 1, 1, ""}}));
    EXPECT_TRUE(dispatch({L2Message::Trade{"S", "t", 1, 1, ""}}));
    EXPECT_TRUE(dispatch({L2Message::RtVolume{"S", 1, 1}}));
}

TEST(LogText, EscapedCutAndMasked) {
    EXPECT_EQ(log_text("a\nb\x01\\c"), "a\\nb\\x01\\\\c");
    EXPECT_EQ(log_text("caf\xc3\xa9 \xff"), "caf\xc3\xa9 \\xff");
    EXPECT_EQ(log_text("key=SECRET&x=SECRET", "SECRET"), "key=***&x=***");
    const std::string big(2000, 'x');
    EXPECT_EQ(log_text(big), std::string(512, 'x') + "... (2000 bytes)");
}

}  // namespace
}  // namespace varnel::depthwatch
