// The sequence check and the dispatch of decoded messages onto the feed's channels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "depthwatch/src/dispatch.hpp"
#include "depthwatch/src/log.hpp"
#include "runtime/src/runtime.hpp"

namespace varnel::depthwatch {
namespace {

// check_seq always stores seq into last and returns a count only when seq is more than one ahead.
// For example, last 10 and seq 15 give 4 (11 to 14 missed). A last of 0 (nothing seen yet), a seq
// of 0 (reset), an equal seq or a step backwards report nothing.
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
    // The max cases show no wrap: from max nothing is ahead, and max - 2 to max misses exactly
    // one.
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

// Only the exact side "bid" becomes Bid; anything else, other casing and empty included, becomes
// Ask. Operation 0 is Insert and 2 is Delete, while the other values tested (1, 3, -1) become
// Update. The position, price, size and last field are copied into the event.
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

// Runs the waiting dispatch to completion on a two-worker runtime. The result is true only when
// the dispatch itself succeeded and answered true, which the later tests show happens when its
// receiver is gone.
class DispatchTest : public ::testing::Test {
protected:
    bool dispatch(L2Message m) {
        auto r = rt.block_on(dispatch_l2_message(std::move(m), ch.task.depth_tx, ch.task.trade_tx, ch.task.volume_tx,
                                                 ch.task.contract_info_tx, ch.task.status_tx, ch.task.luld_tx));
        EXPECT_TRUE(r.ok());
        return r.ok() && *r;
    }
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
    // Fresh channels per test. ch.task holds the sending ends and ch.handle the receiving ends a
    // consumer would own.
    FeedChannels ch = make_feed_channels();
};

TEST_F(DispatchTest, EachKindReachesItsChannel) {
    // A snapshot with two rows in its first list and three in its second. Every row becomes an
    // Insert event in list order, and the row's own side string decides its side, not the list it
    // sits in ("x" becomes Ask).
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
    // Exactly five events: a snapshot adds nothing around its rows.
    for (const auto& want : rows) EXPECT_EQ(ch.handle.depth_rx.try_recv().value(), want);
    EXPECT_FALSE(ch.handle.depth_rx.try_recv().ok());
    EXPECT_EQ(ch.handle.trade_rx.try_recv().value(), (TradeUpdatePayload{"t1", 5.5, 7, "Q"}));
    EXPECT_EQ(ch.handle.volume_rx.try_recv().value(), (VolumeUpdate{100, 5.1}));
    EXPECT_EQ(ch.handle.contract_info_rx.try_recv().value(), (CompanyInfoData{"Name", "Ind", "Cat"}));
    EXPECT_EQ(ch.handle.status_rx.try_recv().value(), "halted");
    EXPECT_EQ(ch.handle.luld_rx.try_recv().value(), (LuldBands{11, 9}));
}

// With every receiver dropped, only the depth, trade and volume dispatches answer true. A
// snapshot, whose rows also go to the depth channel, still answers false, as do contract info,
// status and LULD.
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

// try_dispatch_l2_message returns false when the record went through and true when the receiver is
// gone. It returns nullopt when it sent nothing, which covers a full channel and the kinds it does
// not handle; status has room here and still gets nullopt.
TEST_F(DispatchTest, WithoutWaitingOnlyWhatFitsNowAndAFullChannelLeavesTheMessageWhole) {
    // Each kind against room, a full channel and a gone receiver: sent at once with the waiting
    // dispatch's answer and record, or nothing sent and the message untouched for the waiting dispatch.
    enum class Chan { Room, Full, Gone };
    struct Case {
        const char* name;
        L2Message msg;
        Chan chan;
        std::optional<bool> want;
    };
    struct Out {
        std::optional<DepthEvent> depth;
        std::optional<TradeUpdatePayload> trade;
        std::optional<VolumeUpdate> volume;
        bool operator==(const Out&) const = default;
    };
    auto take = [](FeedChannels& c) {
        Out o;
        if (auto r = c.handle.depth_rx.try_recv(); r.ok()) o.depth = r.value();
        if (auto r = c.handle.trade_rx.try_recv(); r.ok()) o.trade = r.value();
        if (auto r = c.handle.volume_rx.try_recv(); r.ok()) o.volume = r.value();
        return o;
    };
    const L2Message depth{L2Message::Depth{"S", 3, 1, "ask", 1.25, 40, "EDGX"}};
    const L2Message trade{L2Message::Trade{"S", "09:30:00.5", 2.5, 7, "ARCA"}};
    const L2Message volume{L2Message::RtVolume{"S", 1000, 2.4}};
    const L2Message status{L2Message::DepthStatus{"S", "halted"}};
    const std::vector<Case> cases = {
        {"depth", depth, Chan::Room, false},   {"depth", depth, Chan::Full, std::nullopt},
        {"depth", depth, Chan::Gone, true},    {"trade", trade, Chan::Room, false},
        {"trade", trade, Chan::Full, std::nullopt}, {"trade", trade, Chan::Gone, true},
        {"volume", volume, Chan::Room, false}, {"volume", volume, Chan::Full, std::nullopt},
        {"volume", volume, Chan::Gone, true},  {"status", status, Chan::Room, std::nullopt},
    };
    for (const auto& c : cases) {
        FeedChannels quick = make_feed_channels();
        if (c.chan == Chan::Full) {
            // Fills each channel to its capacity, so the next try_send cannot fit.
            for (std::size_t i = 0; i < kDepthCapacity; ++i) ASSERT_TRUE(quick.task.depth_tx.try_send(DepthEvent{}).ok());
            for (std::size_t i = 0; i < kTradeCapacity; ++i) ASSERT_TRUE(quick.task.trade_tx.try_send(TradeUpdatePayload{}).ok());
            for (std::size_t i = 0; i < kVolumeCapacity; ++i) ASSERT_TRUE(quick.task.volume_tx.try_send(VolumeUpdate{}).ok());
        }
        if (c.chan == Chan::Gone) quick.handle = {};
        L2Message m = c.msg;
        EXPECT_EQ(try_dispatch_l2_message(m, quick.task.depth_tx, quick.task.trade_tx, quick.task.volume_tx), c.want)
            << c.name;
        // On nullopt the message must equal the original, so the caller can hand it unchanged to
        // the waiting dispatch.
        if (!c.want) {
            EXPECT_EQ(m, c.msg) << c.name;
            continue;
        }
        // Only a successful send has a record to compare with the waiting dispatch; a gone
        // receiver leaves none.
        if (c.chan != Chan::Room) continue;
        FeedChannels waiting = make_feed_channels();
        ASSERT_FALSE(rt.block_on(dispatch_l2_message(c.msg, waiting.task.depth_tx, waiting.task.trade_tx,
                                                     waiting.task.volume_tx, waiting.task.contract_info_tx,
                                                     waiting.task.status_tx, waiting.task.luld_tx))
                         .value());
        // Both paths must put the same record on the same channel and nothing on the others.
        EXPECT_EQ(take(quick), take(waiting)) << c.name;
    }
}

// log_text escapes newlines, control bytes, backslashes and invalid UTF-8 bytes, and keeps valid
// multi-byte UTF-8 as it is. It replaces each occurrence of the mask text with *** and cuts long
// text.
TEST(LogText, EscapedCutAndMasked) {
    EXPECT_EQ(log_text("a\nb\x01\\c"), "a\\nb\\x01\\\\c");
    EXPECT_EQ(log_text("caf\xc3\xa9 \xff"), "caf\xc3\xa9 \\xff");
    EXPECT_EQ(log_text("key=SECRET&x=SECRET", "SECRET"), "key=***&x=***");
    const std::string big(2000, 'x');
    // 2,000 bytes keep their first 584, followed by a 16-byte tail giving the full length, 600 in
    // all.
    EXPECT_EQ(log_text(big), std::string(584, 'x') + "... (2000 bytes)");
}

}  // namespace
}  // namespace varnel::depthwatch
