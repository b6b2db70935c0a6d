#include "depthwatch/src/ibkr_streams.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "depthwatch/src/ibkr_convert.hpp"
#include "depthwatch/src/log.hpp"

namespace varnel::depthwatch {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr int kDepthReset = 317;          // TWS starts the depth book of a request again
constexpr int kNoTickByTick = 10189;      // tick-by-tick data refused for this contract
constexpr int kVolumeTick = 8;            // the day's volume, in hundreds
constexpr int kRtVolumeTick = 48;         // "price;size;time;total;vwap;single"
constexpr const char* kGenericTicks = "233";
// Rows already decoded are handed over together, in order, with one wake-up of the receiver.
constexpr std::size_t kRowBatch = 256;

std::shared_ptr<spdlog::logger> log() { return log_target("depthwatch::ibkr"); }

// A subscribe that failed because the connection has ended will fail the same way forever.
bool connection_gone(const twsapi::TwsError& e) { return e.kind() == twsapi::ErrorKind::NotConnected; }

// Waits `d`; false when the receiver of `tx` went first (or had gone already).
template <class T>
asio::awaitable<bool> wait_while_listened(std::chrono::milliseconds d, const FeedSender<T>& tx) {
    if (tx.is_closed()) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto r = co_await (timer.async_wait(asio::use_awaitable) || tx.closed());
    co_return r.index() == 0;
}

// The next item of a subscription: an item, the end of the stream (nullopt), or the receiver of
// `tx` gone while waiting (Gone). What is ready is taken without racing, so a flowing stream costs one
// queue pop per item.
struct Gone {};
template <class T>
using NextOrGone = std::variant<std::optional<twsapi::Item<T>>, Gone>;

template <class T, class U>
asio::awaitable<NextOrGone<T>> next_or_gone(twsapi::Subscription<T>& sub, const FeedSender<U>& tx) {
    auto ready = sub.try_next();
    if (ready.state != twsapi::Subscription<T>::State::Pending) co_return std::move(ready.item);
    if (tx.is_closed()) co_return Gone{};
    auto r = co_await (sub.next_async() || tx.closed());
    if (r.index() == 1) co_return Gone{};
    co_return std::move(std::get<0>(r));
}

DepthEvent to_depth_event(twsapi::DepthRow& row) {
    DepthEvent ev;
    ev.exchange = std::move(row.market_maker);
    ev.price = row.price;
    ev.size = size_to_count(row.size);
    ev.position = row.position;
    ev.side = depth_side_from_code(row.side);
    ev.operation = depth_operation_from_code(row.operation);
    return ev;
}

// Sends the rows in order, as many at once as the channel has room for, waiting for room otherwise.
// False when the receiver is gone. Empties `rows`.
asio::awaitable<bool> send_rows(FeedSender<DepthEvent>& tx, std::vector<DepthEvent>& rows) {
    std::size_t done = 0;
    bool listened = true;
    while (done < rows.size()) {
        done += tx.try_send_all(std::span(rows).subspan(done));
        if (done == rows.size()) break;
        DepthEvent next = std::move(rows[done++]);
        if (!(co_await send_depth_event(tx, std::move(next))).ok()) {
            listened = false;
            break;
        }
    }
    rows.clear();
    co_return listened;
}

// The rows a depth stream has put in its receiver's book, by side: what a depth reset must take out
// again. Kept the way the book keeps rows (a position is a key; a delete, or a row of size 0, removes
// it) and bounded like it, so a reset costs at most one delete per row the stream has sent.
class LiveRows {
public:
    static constexpr std::size_t kMaxPerSide = 10'000;

    void apply(const DepthEvent& ev) {
        auto& rows = ev.side == DepthSide::Bid ? bids_ : asks_;
        auto it = std::lower_bound(rows.begin(), rows.end(), ev.position);
        const bool present = it != rows.end() && *it == ev.position;
        if (ev.operation == DepthOperation::Delete || ev.size == 0) {
            if (present) rows.erase(it);
        } else if (!present && rows.size() < kMaxPerSide) {
            rows.insert(it, ev.position);
        }
    }
    // Deletes of every live row, bids then asks, each side in position order; forgets them.
    std::vector<DepthEvent> take_deletes() {
        std::vector<DepthEvent> out;
        out.reserve(bids_.size() + asks_.size());
        for (auto [side, rows] : {std::pair{DepthSide::Bid, &bids_}, std::pair{DepthSide::Ask, &asks_}}) {
            for (std::int32_t pos : *rows) {
                DepthEvent del;
                del.position = pos;
                del.side = side;
                del.operation = DepthOperation::Delete;
                out.push_back(std::move(del));
            }
            rows->clear();
        }
        return out;
    }

private:
    std::vector<std::int32_t> bids_, asks_;  // sorted positions
};

// After a depth reset: deletes the rows the book holds from this stream. False when the receiver is
// gone.
asio::awaitable<bool> clear_depth(FeedSender<DepthEvent>& tx, LiveRows& live) {
    std::vector<DepthEvent> deletes = live.take_deletes();
    co_return co_await send_rows(tx, deletes);
}

}  // namespace

asio::awaitable<void> run_depth_stream(twsapi::Contract contract, std::string symbol, IbkrClient client,
                                       std::shared_ptr<std::atomic<bool>> connected, FeedSender<DepthEvent> depth_tx,
                                       std::uint32_t rows, IbkrFeedTimings timings) {
    using Sub = twsapi::Subscription<twsapi::DepthRow>;
    const std::int32_t wire_rows = depth_rows_on_wire(rows);
    std::vector<DepthEvent> batch;
    batch.reserve(kRowBatch);
    LiveRows live;
    for (;;) {
        {
            auto sub = client->market_depth(contract, wire_rows, true);
            if (!sub) {
                connected->store(false);
                if (connection_gone(sub.error())) {
                    log()->warn("Failed to subscribe to market depth for {}: {}, connection closed, stopping", symbol,
                                sub.error().text());
                    co_return;
                }
                log()->warn("Failed to subscribe to market depth for {}: {}, retrying in 2s...", symbol,
                            sub.error().text());
            } else {
                connected->store(true);
                log()->info("Market depth subscription active for {}", symbol);
                bool ended = false;
                while (!ended) {
                    auto next = co_await next_or_gone(*sub, depth_tx);
                    auto* got = std::get_if<0>(&next);
                    if (!got) {
                        log()->debug("Depth receiver dropped for {}", symbol);
                        co_return;
                    }
                    if (!*got) break;
                    // The rows that follow and are ready already go out with this one.
                    std::optional<twsapi::Item<twsapi::DepthRow>> other;
                    if (auto* row = std::get_if<twsapi::DepthRow>(&**got)) {
                        batch.push_back(to_depth_event(*row));
                        live.apply(batch.back());
                        while (batch.size() < kRowBatch) {
                            auto more = sub->try_next();
                            if (more.state == Sub::State::Pending) break;
                            if (more.state == Sub::State::End) {
                                ended = true;
                                break;
                            }
                            if (auto* r = std::get_if<twsapi::DepthRow>(&*more.item)) {
                                batch.push_back(to_depth_event(*r));
                                live.apply(batch.back());
                            } else {
                                other = std::move(more.item);
                                break;
                            }
                        }
                    } else {
                        other = std::move(*got);
                    }
                    bool listened = batch.empty() || co_await send_rows(depth_tx, batch);
                    if (listened && other) {
                        if (auto* notice = std::get_if<twsapi::Notice>(&*other)) {
                            log()->warn("Depth notice for {}: {}", symbol, notice->message);
                        } else {
                            const auto& err = std::get<twsapi::TwsError>(*other);
                            log()->warn("Depth error for {}: {}", symbol, err.text());
                            if (err.code() == kDepthReset) listened = co_await clear_depth(depth_tx, live);
                        }
                    }
                    if (!listened) {
                        log()->debug("Depth receiver dropped for {}", symbol);
                        co_return;
                    }
                }
                log()->warn("Market depth stream ended for {}, re-subscribing in 2s...", symbol);
                connected->store(false);
                // The rows of the ended stream are void; the next subscription starts a new book.
                live = LiveRows();
                co_await send_depth_clear(depth_tx);
            }
        }  // the subscription is dropped here, cancelling the request
        if (!co_await wait_while_listened(timings.retry_wait, depth_tx)) {
            log()->debug("Depth receiver dropped for {}, stopping retry loop", symbol);
            co_return;
        }
    }
}

asio::awaitable<void> run_trade_stream(twsapi::Contract contract, std::string symbol,
                                       FeedSender<TradeUpdatePayload> trade_tx, IbkrClient client,
                                       IbkrFeedTimings timings) {
    for (;;) {
        {
            auto sub = client->tick_by_tick_trades(contract, "AllLast");
            if (!sub) {
                if (connection_gone(sub.error())) {
                    log()->warn("Failed to subscribe to trades for {}: {}, connection closed, stopping", symbol,
                                sub.error().text());
                    co_return;
                }
                log()->warn("Failed to subscribe to trades for {}: {}, retrying in 2s...", symbol, sub.error().text());
            } else {
                log()->info("Trade tick subscription active for {}", symbol);
                for (;;) {
                    auto next = co_await next_or_gone(*sub, trade_tx);
                    auto* got = std::get_if<0>(&next);
                    if (!got) {
                        log()->debug("Trade receiver dropped for {}", symbol);
                        co_return;
                    }
                    if (!*got) break;
                    auto& item = **got;
                    if (auto* tick = std::get_if<twsapi::TradeTick>(&item)) {
                        if (!tick->size) continue;  // TWS left the size unset: no print to show
                        TradeUpdatePayload print{print_time_text(tick->time), tick->price, size_to_count(*tick->size),
                                                 std::move(tick->exchange)};
                        if (!(co_await send_trade_update(trade_tx, std::move(print))).ok()) {
                            log()->debug("Trade receiver dropped for {}", symbol);
                            co_return;
                        }
                        continue;
                    }
                    const auto [code, text] = std::holds_alternative<twsapi::Notice>(item)
                                                  ? std::pair{std::get<twsapi::Notice>(item).code,
                                                              std::get<twsapi::Notice>(item).message}
                                                  : std::pair{std::get<twsapi::TwsError>(item).code(),
                                                              std::get<twsapi::TwsError>(item).text()};
                    if (code == kNoTickByTick) {
                        log()->warn("Tick-by-tick not supported for {} — using RT Volume fallback for T&S", symbol);
                        co_return;
                    }
                    log()->warn("Trade tick error for {}: {}", symbol, text);
                }
                log()->warn("Trade tick stream ended for {}, re-subscribing in 2s...", symbol);
            }
        }  // the subscription is dropped here, cancelling the request
        if (!co_await wait_while_listened(timings.retry_wait, trade_tx)) {
            log()->debug("Trade receiver dropped for {}, stopping retry loop", symbol);
            co_return;
        }
    }
}

asio::awaitable<void> run_rt_volume_stream(twsapi::Contract contract, std::string symbol,
                                           FeedSender<VolumeUpdate> volume_tx,
                                           std::optional<FeedSender<TradeUpdatePayload>> trade_tx, IbkrClient client,
                                           IbkrFeedTimings timings) {
    for (;;) {
        {
            auto sub = client->market_data(contract, kGenericTicks);
            if (!sub) {
                if (connection_gone(sub.error())) {
                    log()->warn("Failed to subscribe to RT Volume for {}: {}, connection closed, stopping", symbol,
                                sub.error().text());
                    co_return;
                }
                log()->warn("Failed to subscribe to RT Volume for {}: {}, retrying in 2s...", symbol,
                            sub.error().text());
            } else {
                log()->info("RT Volume subscription active for {}", symbol);
                for (;;) {
                    auto next = co_await next_or_gone(*sub, volume_tx);
                    auto* got = std::get_if<0>(&next);
                    if (!got) {
                        log()->debug("RtVolume receiver dropped for {}", symbol);
                        co_return;
                    }
                    if (!*got) break;
                    auto& item = **got;
                    if (auto* tick = std::get_if<twsapi::MarketTick>(&item)) {
                        using Kind = twsapi::MarketTick::Kind;
                        if (tick->kind == Kind::Size && tick->tick_type == kVolumeTick && tick->size) {
                            if (!(co_await send_number_pair(volume_tx, VolumeUpdate{*tick->size * 100.0, 0.0})).ok()) {
                                log()->debug("Volume receiver dropped for {}", symbol);
                                co_return;
                            }
                        } else if (tick->kind == Kind::String && tick->tick_type == kRtVolumeTick) {
                            auto parsed = parse_rt_volume(tick->text);
                            if (!parsed) continue;
                            if (!(co_await send_number_pair(volume_tx, VolumeUpdate{0.0, parsed->vwap})).ok()) {
                                log()->debug("RtVolume receiver dropped for {}", symbol);
                                co_return;
                            }
                            // A gone trade receiver only discards the prints.
                            if (trade_tx) (void)co_await send_trade_update(*trade_tx, std::move(parsed->print));
                        }
                    } else if (auto* notice = std::get_if<twsapi::Notice>(&item)) {
                        log()->warn("RT Volume tick error for {}: {}", symbol, notice->message);
                    } else {
                        log()->warn("RT Volume tick error for {}: {}", symbol, std::get<twsapi::TwsError>(item).text());
                    }
                }
                log()->warn("RT Volume stream ended for {}, re-subscribing in 2s...", symbol);
            }
        }
        if (!co_await wait_while_listened(timings.retry_wait, volume_tx)) {
            log()->debug("RtVolume receiver dropped for {}, stopping retry loop", symbol);
            co_return;
        }
    }
}

asio::awaitable<void> fetch_contract_info(std::string symbol, IbkrClient client, FeedSender<CompanyInfoData> info_tx) {
    auto contract = twsapi::Contract::stock(symbol);
    // The reply is awaited as long as somebody still wants it; a stopped feed does not keep the
    // connection open for it.
    auto r = co_await (client->contract_details_async(std::move(contract)) || info_tx.closed());
    if (r.index() == 1) co_return;
    auto& reply = std::get<0>(r);
    if (!reply) {
        log()->warn("Failed to fetch contract details for {}: {}", symbol, reply.error().text());
        co_return;  // closing the channel tells the receiver there is nothing
    }
    if (reply->empty()) {
        log()->warn("No contract details found for {}", symbol);
        co_return;
    }
    const twsapi::ContractDetails& first = reply->front();
    // The names go to the page as they came; the log line gets them cleaned.
    log()->info("{}: {} | {} / {}", symbol, log_text(first.long_name), log_text(first.industry),
                log_text(first.category));
    // A named value, not a temporary inside the co_await: GCC 12 left the temporary's short texts
    // pointing into this frame, which is gone by the time the receiver reads them.
    CompanyInfoData info{first.long_name, first.industry, first.category};
    (void)co_await send_contract_info(info_tx, std::move(info));
}

runtime::TaskHandle<void> spawn_ibkr_depth_task(const asio::any_io_executor& ex, twsapi::Contract contract,
                                                std::string symbol, IbkrClient client,
                                                std::shared_ptr<std::atomic<bool>> connected,
                                                FeedSender<DepthEvent> depth_tx, std::uint32_t rows,
                                                IbkrFeedTimings timings) {
    return runtime::spawn(ex, run_depth_stream(std::move(contract), std::move(symbol), std::move(client),
                                               std::move(connected), std::move(depth_tx), rows, timings));
}

runtime::TaskHandle<void> spawn_ibkr_trades_task(const asio::any_io_executor& ex, twsapi::Contract contract,
                                                 std::string symbol, FeedSender<TradeUpdatePayload> trade_tx,
                                                 IbkrClient client, IbkrFeedTimings timings) {
    return runtime::spawn(ex, run_trade_stream(std::move(contract), std::move(symbol), std::move(trade_tx),
                                               std::move(client), timings));
}

runtime::TaskHandle<void> spawn_ibkr_rt_volume_task(const asio::any_io_executor& ex, twsapi::Contract contract,
                                                    std::string symbol, FeedSender<VolumeUpdate> volume_tx,
                                                    std::optional<FeedSender<TradeUpdatePayload>> trade_tx,
                                                    IbkrClient client, IbkrFeedTimings timings) {
    return runtime::spawn(ex, run_rt_volume_stream(std::move(contract), std::move(symbol), std::move(volume_tx),
                                                   std::move(trade_tx), std::move(client), timings));
}

runtime::TaskHandle<void> spawn_ibkr_contract_details_task(const asio::any_io_executor& ex, std::string symbol,
                                                           IbkrClient client, FeedSender<CompanyInfoData> info_tx) {
    return runtime::spawn(ex, fetch_contract_info(std::move(symbol), std::move(client), std::move(info_tx)));
}

}  // namespace varnel::depthwatch
