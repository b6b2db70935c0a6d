#pragma once
// The direct TWS/Gateway feed's tasks for one symbol: market depth, tick-by-tick trades, RT Volume and
// the contract description. Each runs detached on the runtime, owns its own reference to the shared
// client and its channel senders, and ends by itself:
//  - the stream tasks when the receiver of their channel is gone, noticed at once, also while the
//    stream is quiet or during the wait before a new subscribe (dropping the subscription cancels the
//    request at TWS); when a subscribe fails because the connection is gone; the trade task also on
//    TWS error 10189 (the RT Volume prints then carry the time and sales alone);
//  - the contract-details task after its one request, or when its receiver goes while it waits.
// After a failed subscribe or the end of a stream a task waits `retry_wait` and subscribes again.
// Every line is logged under the target "depthwatch::ibkr".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "depthwatch/src/feed.hpp"
#include "depthwatch/src/ibkr.hpp"
#include "runtime/src/task.hpp"
#include "twsapi/src/client.hpp"

namespace varnel::depthwatch {

struct IbkrFeedTimings {
    std::chrono::milliseconds retry_wait{2000};  // between a failed or ended stream and the next subscribe
    std::chrono::milliseconds connect_timeout = kIbkrConnectTimeout;  // per connect attempt (feed start)
};

// Market depth, `rows` rows with SMART depth; one DepthEvent per row. TWS error 317 (depth reset)
// deletes every position below `rows` on both sides before reading on.
// `connected` turns true after each successful subscribe and false after a failed one or the end of
// a stream; a gone receiver leaves it as it is.
boost::asio::awaitable<void> run_depth_stream(twsapi::Contract contract, std::string symbol, IbkrClient client,
                                              std::shared_ptr<std::atomic<bool>> connected,
                                              FeedSender<DepthEvent> depth_tx, std::uint32_t rows,
                                              IbkrFeedTimings timings = {});

// Tick-by-tick "AllLast" prints, their time of day in the local zone like the RT Volume prints.
boost::asio::awaitable<void> run_trade_stream(twsapi::Contract contract, std::string symbol,
                                              FeedSender<TradeUpdatePayload> trade_tx, IbkrClient client,
                                              IbkrFeedTimings timings = {});

// Market data with generic tick "233": the day's volume (tick 8, × 100) and the RT Volume VWAP on the
// volume channel, and one print per RT Volume text on the trade channel when a sender is given. Ends
// with the volume receiver; a gone trade receiver only discards the prints.
boost::asio::awaitable<void> run_rt_volume_stream(twsapi::Contract contract, std::string symbol,
                                                  FeedSender<VolumeUpdate> volume_tx,
                                                  std::optional<FeedSender<TradeUpdatePayload>> trade_tx,
                                                  IbkrClient client, IbkrFeedTimings timings = {});

// One contract-details request: the first record's long name, industry and category as one item;
// when there is none (empty reply or failed request) the channel is closed without an item.
boost::asio::awaitable<void> fetch_contract_info(std::string symbol, IbkrClient client,
                                                 FeedSender<CompanyInfoData> info_tx);

// Each starts its task on `ex`'s io_context and returns the handle; the feed start drops them.
runtime::TaskHandle<void> spawn_ibkr_depth_task(const boost::asio::any_io_executor& ex, twsapi::Contract contract,
                                                std::string symbol, IbkrClient client,
                                                std::shared_ptr<std::atomic<bool>> connected,
                                                FeedSender<DepthEvent> depth_tx, std::uint32_t rows,
                                                IbkrFeedTimings timings = {});
runtime::TaskHandle<void> spawn_ibkr_trades_task(const boost::asio::any_io_executor& ex, twsapi::Contract contract,
                                                 std::string symbol, FeedSender<TradeUpdatePayload> trade_tx,
                                                 IbkrClient client, IbkrFeedTimings timings = {});
runtime::TaskHandle<void> spawn_ibkr_rt_volume_task(const boost::asio::any_io_executor& ex,
                                                    twsapi::Contract contract, std::string symbol,
                                                    FeedSender<VolumeUpdate> volume_tx,
                                                    std::optional<FeedSender<TradeUpdatePayload>> trade_tx,
                                                    IbkrClient client, IbkrFeedTimings timings = {});
runtime::TaskHandle<void> spawn_ibkr_contract_details_task(const boost::asio::any_io_executor& ex,
                                                           std::string symbol, IbkrClient client,
                                                           FeedSender<CompanyInfoData> info_tx);

}  // namespace varnel::depthwatch
