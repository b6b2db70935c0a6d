// The feed's channel set: capacities, hand-back when the receiver is gone, waiting when full, order
// and end of stream.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "depthwatch/src/feed.hpp"
#include "runtime/src/runtime.hpp"

namespace varnel::depthwatch {
namespace {

using namespace std::chrono_literals;

TEST(FeedChannels, HandleHoldsTheFixedCapacities) {
    FeedChannels ch = make_feed_channels();
    EXPECT_EQ(ch.handle.depth_rx.capacity(), 1000u);
    EXPECT_EQ(ch.handle.trade_rx.capacity(), 1000u);
    EXPECT_EQ(ch.handle.volume_rx.capacity(), 200u);
    EXPECT_EQ(ch.handle.contract_info_rx.capacity(), 4u);
    EXPECT_EQ(ch.handle.status_rx.capacity(), 16u);
    EXPECT_EQ(ch.handle.luld_rx.capacity(), 50u);
    EXPECT_EQ(ch.handle.depth_cmd_tx.capacity(), 16u);
    EXPECT_EQ(depth_channel(1).first.capacity(), 1u);
}

TEST(FeedChannels, SendsWaitWhenFullAndFailWithTheItemOnceTheReceiverIsGone) {
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2});
    FeedChannels ch = make_feed_channels();
    auto r = rt.block_on([](FeedChannels& ch) -> boost::asio::awaitable<bool> {
        // Four fit; the fifth contract record waits until the consumer takes one.
        for (int i = 0; i < 4; ++i) {
            CompanyInfoData info{std::to_string(i), "", ""};
            auto s = co_await send_contract_info(ch.task.contract_info_tx, std::move(info));
            if (!s.ok()) co_return false;
        }
        if (ch.task.contract_info_tx.try_send({"x", "", ""}).ok()) co_return false;
        co_return true;
    }(ch));
    ASSERT_TRUE(r.ok() && *r);

    auto fifth = rt.spawn(send_contract_info(ch.task.contract_info_tx, {"4", "", ""}));
    ASSERT_TRUE(ch.handle.contract_info_rx.is_closed() == false);
    for (int i = 0; i < 5; ++i) {
        auto got = ch.handle.contract_info_rx.recv_blocking();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->long_name, std::to_string(i));
    }
    auto sent = fifth.join_blocking();
    ASSERT_TRUE(sent.ok());
    EXPECT_TRUE(sent->ok());

    // Receiver gone: the depth row comes straight back, nothing is queued.
    ch.handle.depth_rx = {};
    DepthEvent ev{"ARCA", 10.5, 300, 2, DepthSide::Ask, DepthOperation::Delete};
    auto back = rt.block_on(send_depth_event(ch.task.depth_tx, ev));
    ASSERT_TRUE(back.ok());
    ASSERT_FALSE(back->ok());
    EXPECT_EQ(back->error().item, ev);

    // Pairs, status texts and trades keep send order and end after the last sender.
    auto pairs = rt.block_on([](FeedChannels& ch) -> boost::asio::awaitable<bool> {
        bool ok = (co_await send_number_pair(ch.task.volume_tx, VolumeUpdate{100.0, 5.5})).ok();
        ok = ok && (co_await send_number_pair(ch.task.luld_tx, LuldBands{11.0, 9.0})).ok();
        std::string status = "halted";
        ok = ok && (co_await send_depth_status(ch.task.status_tx, std::move(status))).ok();
        TradeUpdatePayload trade{"09:30:00", 5.25, 100, "Q"};
        ok = ok && (co_await send_trade_update(ch.task.trade_tx, std::move(trade))).ok();
        co_return ok;
    }(ch));
    ASSERT_TRUE(pairs.ok() && *pairs);
    ch.task = {};
    EXPECT_EQ(ch.handle.volume_rx.recv_blocking(), (VolumeUpdate{100.0, 5.5}));
    EXPECT_EQ(ch.handle.luld_rx.recv_blocking(), (LuldBands{11.0, 9.0}));
    EXPECT_EQ(ch.handle.status_rx.recv_blocking(), std::string("halted"));
    EXPECT_EQ(ch.handle.trade_rx.recv_blocking(), (TradeUpdatePayload{"09:30:00", 5.25, 100, "Q"}));
    EXPECT_FALSE(ch.handle.trade_rx.recv_blocking().has_value());
    // The producer's command receiver went with it: a later depth command fails.
    EXPECT_FALSE(ch.handle.depth_cmd_tx.try_send(10).ok());
}

}  // namespace
}  // namespace varnel::depthwatch
