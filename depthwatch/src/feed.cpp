/*
 * Creates a feed's bounded channels and the thin send helpers over them. Most channel factories
 * take their capacity from the header constants; depth, status and bands take it from the caller.
 * make_feed_channels builds one full set plus a trouble watch and splits the ends between the
 * application's handle and the producer's senders. Every send helper except send_depth_clear goes
 * through send_one, which awaits the channel's waiting send and passes its result on.
 */
#include "depthwatch/src/feed.hpp"

namespace varnel::depthwatch {

namespace {
// The send_* wrappers below are plain functions that return this coroutine. The item must
// therefore live in send_one's own frame, because the wrapper's frame ends before the awaitable
// runs.
template <class T>
boost::asio::awaitable<FeedSendResult<T>> send_one(FeedSender<T>& tx, T item) {
    auto r = co_await tx.send(std::move(item));
    co_return r;
}
}  // namespace

FeedChannel<DepthEvent> depth_channel(std::size_t capacity) {
    return runtime::Channel<DepthEvent>::bounded(capacity);
}
FeedChannel<TradeUpdatePayload> trade_channel() {
    return runtime::Channel<TradeUpdatePayload>::bounded(kTradeCapacity);
}
FeedChannel<VolumeUpdate> volume_channel() { return runtime::Channel<VolumeUpdate>::bounded(kVolumeCapacity); }
FeedChannel<CompanyInfoData> contract_info_channel() {
    return runtime::Channel<CompanyInfoData>::bounded(kContractInfoCapacity);
}
FeedChannel<std::string> status_channel(std::size_t capacity) {
    return runtime::Channel<std::string>::bounded(capacity);
}
FeedChannel<LuldBands> luld_channel(std::size_t capacity) { return runtime::Channel<LuldBands>::bounded(capacity); }
FeedChannel<DepthCommand> depth_command_channel() {
    return runtime::Channel<DepthCommand>::bounded(kDepthCommandCapacity);
}

boost::asio::awaitable<FeedSendResult<DepthEvent>> send_depth_event(FeedSender<DepthEvent>& tx, DepthEvent ev) {
    return send_one(tx, std::move(ev));
}
// A coroutine itself, unlike its neighbours. All fields except operation keep their defaults, and
// the send result is discarded.
boost::asio::awaitable<void> send_depth_clear(FeedSender<DepthEvent>& tx) {
    DepthEvent clear;
    clear.operation = DepthOperation::Clear;
    (void)co_await tx.send(std::move(clear));
}
boost::asio::awaitable<FeedSendResult<TradeUpdatePayload>> send_trade_update(FeedSender<TradeUpdatePayload>& tx,
                                                                             TradeUpdatePayload trade) {
    return send_one(tx, std::move(trade));
}
boost::asio::awaitable<FeedSendResult<CompanyInfoData>> send_contract_info(FeedSender<CompanyInfoData>& tx,
                                                                           CompanyInfoData info) {
    return send_one(tx, std::move(info));
}
boost::asio::awaitable<FeedSendResult<std::string>> send_depth_status(FeedSender<std::string>& tx, std::string text) {
    return send_one(tx, std::move(text));
}
boost::asio::awaitable<FeedSendResult<VolumeUpdate>> send_number_pair(FeedSender<VolumeUpdate>& tx, VolumeUpdate v) {
    // VolumeUpdate holds two doubles, so it is passed by copy.
    return send_one(tx, v);
}
boost::asio::awaitable<FeedSendResult<LuldBands>> send_number_pair(FeedSender<LuldBands>& tx, LuldBands b) {
    return send_one(tx, b);
}

FeedChannels make_feed_channels() {
    // Created in the fixed order: depth, trade, volume, contract information, status, bands, commands.
    auto [depth_tx, depth_rx] = depth_channel(kDepthCapacity);
    auto [trade_tx, trade_rx] = trade_channel();
    auto [volume_tx, volume_rx] = volume_channel();
    auto [info_tx, info_rx] = contract_info_channel();
    auto [status_tx, status_rx] = status_channel(kStatusCapacity);
    auto [luld_tx, luld_rx] = luld_channel(kLuldCapacity);
    auto [cmd_tx, cmd_rx] = depth_command_channel();
    // Starts at nullopt, so no trouble is shown until the feed reports some.
    auto [trouble_tx, trouble_rx] = runtime::Watch<FeedTrouble>::create(std::nullopt);
    FeedChannels ch;
    // The application keeps every receiver plus the command sender. The producer gets the opposite
    // ends, including the trouble watch's sender.
    ch.handle = L2FeedHandle{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx), std::move(info_rx),
                             std::move(status_rx), std::move(luld_rx), std::move(cmd_tx), std::move(trouble_rx)};
    ch.task = FeedSenders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx), std::move(info_tx),
                          std::move(status_tx), std::move(luld_tx), std::move(cmd_rx), std::move(trouble_tx)};
    return ch;
}

}  // namespace varnel::depthwatch
