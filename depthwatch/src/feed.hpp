#pragma once
// What every market-data feed hands to the application: the records, the bounded channels that carry
// them and the handle a feed start returns. Thin over the runtime's Channel and Watch: a full channel
// suspends the sender, a send whose receiver is gone fails at once and hands the item back, and the
// receiver sees end of stream only after everything queued has been taken.
//
//   FeedChannels ch = make_feed_channels();
//   spawn(task(std::move(ch.task), shutdown_rx));       // the producer keeps the senders
//   return std::move(ch.handle);                        // the application drains the receivers
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/src/channel.hpp"
#include "runtime/src/watch.hpp"

namespace varnel::depthwatch {

enum class DepthSide : std::uint8_t { Bid = 0, Ask = 1 };
// Clear is no row of the source's: the feed sends it when it has lost the connection that delivered
// the rows before it, so that the receiver drops them (positions, exchange and price mean nothing).
enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2, Clear = 3 };

// One change to one row of the depth ladder.
struct DepthEvent {
    std::string exchange;  // venue or market-maker code; empty when the source gives none
    double price = 0.0;
    std::int64_t size = 0;
    std::int32_t position = 0;  // row index within its side, as the source numbers it
    DepthSide side = DepthSide::Bid;
    DepthOperation operation = DepthOperation::Insert;

    bool operator==(const DepthEvent&) const = default;
};

// One trade print; `time` is passed on as the source gives it.
struct TradeUpdatePayload {
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const TradeUpdatePayload&) const = default;
};

struct VolumeUpdate {
    double total_volume = 0.0;
    double vwap = 0.0;
    bool operator==(const VolumeUpdate&) const = default;
};

struct LuldBands {
    double limit_up = 0.0;
    double limit_down = 0.0;
    bool operator==(const LuldBands&) const = default;
};

struct CompanyInfoData {
    std::string long_name;
    std::string industry;
    std::string category;
    bool operator==(const CompanyInfoData&) const = default;
};

// The number of depth rows to ask the service for.
using DepthCommand = std::int32_t;

template <class T>
using FeedSender = runtime::ChannelSender<T>;
template <class T>
using FeedReceiver = runtime::ChannelReceiver<T>;
template <class T>
using FeedChannel = std::pair<FeedSender<T>, FeedReceiver<T>>;
// A failed send: the receiver is gone; `error().item` holds the record handed back.
template <class T>
using FeedSendResult = runtime::SendResult<T>;

// The application's stop signal as a feed sees it: true (or the owner gone) means stop.
using ShutdownRx = runtime::WatchReceiver<bool>;
using ShutdownTx = runtime::WatchSender<bool>;

// What the feed's user is shown of its health: a text while the feed cannot reach its source (and,
// for the service feeds, waits to retry: "Reconnecting in 5s: Connection refused"), none while it is
// up. A latest-value signal: a quick fault that heals before anybody looked is never shown. Texts are
// fit for a log line (see log_text) and never hold the API key.
using FeedTrouble = std::optional<std::string>;
using TroubleTx = runtime::WatchSender<FeedTrouble>;
using TroubleRx = runtime::WatchReceiver<FeedTrouble>;

inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradeCapacity = 1000;
inline constexpr std::size_t kVolumeCapacity = 200;
inline constexpr std::size_t kContractInfoCapacity = 4;
inline constexpr std::size_t kStatusCapacity = 16;
inline constexpr std::size_t kLuldCapacity = 50;
inline constexpr std::size_t kDepthCommandCapacity = 16;

FeedChannel<DepthEvent> depth_channel(std::size_t capacity);
FeedChannel<TradeUpdatePayload> trade_channel();
FeedChannel<VolumeUpdate> volume_channel();
FeedChannel<CompanyInfoData> contract_info_channel();
FeedChannel<std::string> status_channel(std::size_t capacity);
FeedChannel<LuldBands> luld_channel(std::size_t capacity);
FeedChannel<DepthCommand> depth_command_channel();

// Each waits for room and fails only when the receiver is gone, handing the item back.
boost::asio::awaitable<FeedSendResult<DepthEvent>> send_depth_event(FeedSender<DepthEvent>& tx, DepthEvent ev);
// The book from a lost connection is void: a Clear row, sent before the feed shows its trouble so that
// it stands ahead of every row of the next connection. A receiver that is gone is no failure here.
boost::asio::awaitable<void> send_depth_clear(FeedSender<DepthEvent>& tx);
boost::asio::awaitable<FeedSendResult<TradeUpdatePayload>> send_trade_update(FeedSender<TradeUpdatePayload>& tx,
                                                                             TradeUpdatePayload trade);
boost::asio::awaitable<FeedSendResult<CompanyInfoData>> send_contract_info(FeedSender<CompanyInfoData>& tx,
                                                                           CompanyInfoData info);
boost::asio::awaitable<FeedSendResult<std::string>> send_depth_status(FeedSender<std::string>& tx, std::string text);
boost::asio::awaitable<FeedSendResult<VolumeUpdate>> send_number_pair(FeedSender<VolumeUpdate>& tx, VolumeUpdate v);
boost::asio::awaitable<FeedSendResult<LuldBands>> send_number_pair(FeedSender<LuldBands>& tx, LuldBands b);

// What a started feed hands to the application.
struct L2FeedHandle {
    FeedReceiver<DepthEvent> depth_rx;
    FeedReceiver<TradeUpdatePayload> trade_rx;
    FeedReceiver<VolumeUpdate> volume_rx;
    FeedReceiver<CompanyInfoData> contract_info_rx;
    FeedReceiver<std::string> status_rx;
    FeedReceiver<LuldBands> luld_rx;
    FeedSender<DepthCommand> depth_cmd_tx;
    TroubleRx trouble_rx;
};

// The producer's side of a feed: the six sending ends and the command receiver.
struct FeedSenders {
    FeedSender<DepthEvent> depth_tx;
    FeedSender<TradeUpdatePayload> trade_tx;
    FeedSender<VolumeUpdate> volume_tx;
    FeedSender<CompanyInfoData> contract_info_tx;
    FeedSender<std::string> status_tx;
    FeedSender<LuldBands> luld_tx;
    FeedReceiver<DepthCommand> depth_cmd_rx;
    TroubleTx trouble_tx;
};

struct FeedChannels {
    L2FeedHandle handle;
    FeedSenders task;
};

// A fresh channel set of a depth-service feed, at the fixed capacities.
FeedChannels make_feed_channels();

}  // namespace varnel::depthwatch
