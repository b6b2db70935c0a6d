#pragma once
// Our client of the TWS/Gateway socket API.
//
//   auto c = Client::connect({.address = "127.0.0.1:4001", .client_id = 1100});   // blocking
//   auto c = co_await Client::connect_async(opts);          // same, on the runtime's blocking pool
//   auto sub = (*c)->market_depth(Contract::stock("AAPL"), 10, true);
//   while (auto item = sub->next()) {...}                  // or co_await sub->next_async()
//
// Threads: connect() runs on the caller's thread (socket, handshake, start-up until the next valid
// order id). Then one reader thread per connection decodes frames and routes them into the bounded
// queues of the subscriptions; a frame begun must arrive whole within a time limit (a gateway that
// stops mid-frame ends the connection). Requests and cancels may be sent from any thread, each frame
// written whole under one lock and within a time limit (a gateway that stops reading ends the
// connection rather than holding every sender).
//
// Ownership: the connection lives as long as the last std::shared_ptr<Client>. Dropping it closes the
// socket and ends every subscription (their next() reports the end). A Subscription holds the
// connection weakly; dropping one cancels its request at TWS/Gateway when the request is still open.
//
// Routing: replies by request id (from a range above every order id, so an error's id is never
// ambiguous); errors by request id; TWS notices of codes 2100-2199 for a request arrive as Notice
// items; the codes of kRunningCodes arrive as error items and leave the request open; any other error
// for a request is its last item. Connection-wide notices (id -1) are logged; 1101 (connectivity
// restored, data lost) ends the market-data streams so their owners subscribe again.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/src/channel.hpp"
#include "twsapi/src/error.hpp"
#include "twsapi/src/messages.hpp"

namespace varnel::twsapi {

namespace asio = boost::asio;

inline constexpr int kFirstRequestId = 1'000'000'000;  // order ids are 1 to 999,999,999
inline constexpr std::size_t kDefaultMaxFrame = kMaxFrameBytes;
inline constexpr std::size_t kDefaultQueueCapacity = 1u << 16;
inline constexpr std::size_t kDefaultQueueBytes = 16u << 20;

// The client id `n` after `base` (a later connect, a retry): `base + n` exactly while that fits in 32
// bits, wrapping past them, never an overflow.
constexpr std::int32_t client_id_after(std::int32_t base, std::int64_t n) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(n));
}

// TWS error codes for a request that leave the request running (317: depth reset, 10167: delayed
// data shown, 10090: part of the data not subscribed, 10197: no data during a competing session).
bool keeps_request_running(int code) noexcept;

struct ConnectOptions {
    std::string address;  // "host:port"; the host is resolved and every address tried in turn
    std::int32_t client_id = 0;
    // Connect plus handshake plus start-up together; a silent peer fails with ErrorKind::TimedOut.
    std::chrono::milliseconds timeout{5000};
    // The longest one frame may take to be written. A gateway that stops reading fails the write at
    // this limit ("TWS/Gateway did not accept data within 5 s") and the connection ends with it.
    std::chrono::milliseconds write_timeout{5000};
    // The longest one frame may take to arrive once its first byte has: a gateway that stops in the
    // middle of a frame ends the connection at this limit, as a lost one ends. Twice the write limit:
    // even a frame of the largest size comes whole in far less over any working link.
    std::chrono::milliseconds frame_timeout{10000};
    std::size_t max_frame = kDefaultMaxFrame;
    std::size_t queue_capacity = kDefaultQueueCapacity;  // items per subscription
    // Bytes per subscription: each item counts its frame's payload and its own record, so a consumer
    // that falls behind on large replies overflows long before memory runs short.
    std::size_t queue_bytes = kDefaultQueueBytes;
    // Told this end's address once the TCP connection stands, before the handshake, on the
    // connecting thread: whoever stands between us and the gateway can then say why it ended this
    // connection, even when the connect fails.
    std::function<void(const boost::asio::ip::tcp::endpoint&)> on_socket{};
    // Whether orders are placed over this connection. TWS keeps its order-id sequence per client id
    // across sessions, so another program on the same id may have moved it past the ids this client
    // hands out (1 to 999,999,999): a connection that places orders then fails, one that places none
    // (a market-data feed) goes on, its next order id left at 0.
    bool places_orders = true;
};

namespace detail {
// What a subscription needs of its connection, so this header does not need the connection's type.
class RequestOwner {
public:
    virtual ~RequestOwner() = default;
    virtual void finish(int req_id) noexcept = 0;
};
struct SubscriptionState {
    std::atomic<bool> overflowed{false};
    std::atomic<std::size_t> queued{0};        // items handed over and not yet taken: the queue's bound
    std::atomic<std::size_t> queued_bytes{0};  // what they cost, as the reader counted it
    bool overflow_reported = false;            // touched by the subscription's owner only
};
}  // namespace detail

// The reader hands a subscription's items over in batches: everything one read brought for it, under
// one lock, so a busy stream costs no lock per item on either side.
template <class T>
struct Batch {
    std::vector<Item<T>> items;
    std::size_t bytes = 0;  // counted against the queue's byte bound until taken
};

// One open request's replies. Move-only; not for use from two threads at once.
template <class T>
class Subscription {
public:
    enum class State { Got, End, Pending };
    struct Next {
        State state = State::End;
        std::optional<Item<T>> item;
    };

    Subscription(int req_id, runtime::ChannelReceiver<Batch<T>> rx, std::shared_ptr<detail::SubscriptionState> st,
                 std::weak_ptr<detail::RequestOwner> owner)
        : req_id_(req_id), rx_(std::move(rx)), st_(std::move(st)), owner_(std::move(owner)) {}
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            release();
            req_id_ = o.req_id_;
            rx_ = std::move(o.rx_);
            st_ = std::move(o.st_);
            owner_ = std::move(o.owner_);
            batch_ = std::move(o.batch_);
            at_ = o.at_;
        }
        return *this;
    }
    ~Subscription() { release(); }

    int request_id() const noexcept { return req_id_; }

    // Blocks until the next item; nullopt at the end. Not on a runtime worker thread.
    std::optional<Item<T>> next() {
        for (;;) {
            if (auto i = local()) return i;
            auto r = rx_.recv_blocking();
            if (!r) return end_item();
            load(std::move(*r));
        }
    }
    // Blocks at most `limit`: Got, End, or Pending when nothing came in time.
    Next next_for(std::chrono::steady_clock::duration limit) {
        if (auto i = local()) return {State::Got, std::move(i)};
        return from(rx_.recv_blocking_for(limit));
    }
    // Hands every item to `visit(Item<T>&)` in place until the end (End) or until nothing more came
    // by `deadline` (Pending): for readers of long replies, with no copy of each item on the way.
    template <class Visit>
    State drain_until(std::chrono::steady_clock::time_point deadline, Visit&& visit) {
        for (;;) {
            while (at_ < batch_.size()) visit(batch_[at_++]);
            const auto now = std::chrono::steady_clock::now();
            auto r = rx_.recv_blocking_for(deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero());
            if (r) {
                load(std::move(r.value()));
                continue;
            }
            if (r.error() != runtime::RecvError::Closed) return State::Pending;
            if (auto e = end_item()) visit(*e);
            return State::End;
        }
    }
    // Never waits: Got, End, or Pending.
    Next try_next() {
        if (auto i = local()) return {State::Got, std::move(i)};
        return from(rx_.try_recv());
    }
    // Waits without blocking the worker thread; nullopt at the end.
    asio::awaitable<std::optional<Item<T>>> next_async() {
        for (;;) {
            if (auto i = local()) co_return i;
            auto r = co_await rx_.recv();
            if (!r) co_return end_item();
            load(std::move(*r));
        }
    }

private:
    std::optional<Item<T>> local() {
        if (at_ < batch_.size()) return std::optional<Item<T>>(std::move(batch_[at_++]));
        return std::nullopt;
    }
    void load(Batch<T> b) {
        st_->queued.fetch_sub(b.items.size());
        st_->queued_bytes.fetch_sub(b.bytes);
        batch_ = std::move(b.items);
        at_ = 0;
    }
    Next from(Result<Batch<T>, runtime::RecvError> r) {
        if (r) {
            load(std::move(r.value()));
            if (auto i = local()) return {State::Got, std::move(i)};
            return {State::Pending, std::nullopt};
        }
        if (r.error() == runtime::RecvError::Closed) {
            if (auto e = end_item()) return {State::Got, std::move(e)};
            return {State::End, std::nullopt};
        }
        return {State::Pending, std::nullopt};
    }
    // An overflow is reported once, as the last item.
    std::optional<Item<T>> end_item() {
        if (st_ && st_->overflowed.load() && !st_->overflow_reported) {
            st_->overflow_reported = true;
            return Item<T>(TwsError(ErrorKind::Overflow,
                                    "subscription queue overflowed: the consumer fell behind, request cancelled"));
        }
        return std::nullopt;
    }
    void release() noexcept {
        if (!rx_.valid()) return;
        rx_.close();
        if (auto o = owner_.lock()) o->finish(req_id_);
        rx_ = {};
    }

    int req_id_ = 0;
    runtime::ChannelReceiver<Batch<T>> rx_;
    std::shared_ptr<detail::SubscriptionState> st_;
    std::weak_ptr<detail::RequestOwner> owner_;
    std::vector<Item<T>> batch_;
    std::size_t at_ = 0;
};

// A whole reply read by a blocking fetch.
template <class T>
struct Fetch {
    std::vector<T> items;            // in arrival order
    std::optional<TwsError> error;   // the request could not be made
    std::optional<TwsError> broken;  // the reply ended before its end marker (lost, refused, timed out)
    bool complete() const noexcept { return !error && !broken; }
};

// What this client sets of an order; every other field goes at the order record's defaults.
struct OrderTicket {
    std::string action;      // "BUY" or "SELL"
    double total_quantity = 0;
    std::string order_type;  // "MKT" or "LMT"
    std::optional<double> lmt_price;
    std::string tif;         // "DAY", "GTC", "IOC"
    std::string account;
};

class Connection;

class Client {
public:
    static TwsResult<std::shared_ptr<Client>> connect(const ConnectOptions& options);
    // Runs connect() on the current runtime's blocking pool.
    static asio::awaitable<TwsResult<std::shared_ptr<Client>>> connect_async(ConnectOptions options);

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int server_version() const noexcept;
    std::int32_t client_id() const noexcept;
    // The next valid order id as TWS last announced it (or as far as take_order_id has moved it). A
    // next valid id outside 1 to 999,999,999 fails the connect of a connection that places orders (0
    // on one that places none); such an id later is ignored.
    std::int64_t next_order_id() const noexcept;
    // Hands out the next order id and advances the counter, atomically: concurrent placements get
    // distinct ids. A later next-valid-id message from TWS never moves the counter back.
    std::int32_t take_order_id() noexcept;
    // The managed accounts as TWS last announced them (message 15), in TWS's order.
    std::vector<std::string> managed_accounts() const;
    bool is_connected() const noexcept;
    // This end of the connection's socket, as it was connected (it stays after the close).
    const boost::asio::ip::tcp::endpoint& local_endpoint() const noexcept;

    // Market depth (10/11) of `rows` rows.
    TwsResult<Subscription<DepthRow>> market_depth(const Contract& c, int rows, bool smart_depth);
    // Tick-by-tick trades (97/98), "Last" or "AllLast".
    TwsResult<Subscription<TradeTick>> tick_by_tick_trades(const Contract& c, std::string_view tick_type = "AllLast");
    // Market data (1/2) with a generic tick list such as "233" (RT Volume).
    TwsResult<Subscription<MarketTick>> market_data(const Contract& c, std::string_view generic_ticks);
    // Contract details (9 → 10 … 52): the records stream, then the end.
    TwsResult<Subscription<ContractDetails>> contract_details_stream(const Contract& c);
    // The whole reply: every record in order (possibly none), or the first error.
    TwsResult<std::vector<ContractDetails>> contract_details(const Contract& c);
    asio::awaitable<TwsResult<std::vector<ContractDetails>>> contract_details_async(Contract c);

    // ---- blocking reads for the broker; each takes at most `limit`, its request's write included ----
    // Managed accounts (17 → 15), in TWS's order.
    TwsResult<std::vector<std::string>> request_managed_accounts(std::chrono::milliseconds limit);
    // Positions of every account (61 → 61 … 62), cancelled (64) once read.
    Fetch<PositionRow> positions(std::chrono::milliseconds limit);
    // Account summary rows (62 → 63 … 64), cancelled (63) once read.
    Fetch<AccountSummaryRow> account_summary(std::string_view group, std::string_view tags,
                                             std::chrono::milliseconds limit);
    // Every open order (16 → 5, 3 … 53).
    Fetch<OrderItem> all_open_orders(std::chrono::milliseconds limit);
    // The same, each item handed to `on_item` as it is taken (no list of records in between); the
    // result's `items` stays empty.
    Fetch<OrderItem> all_open_orders(std::chrono::milliseconds limit, const std::function<void(OrderItem&&)>& on_item);
    // Symbols matching a text (81 → 79).
    TwsResult<SymbolSamples> matching_symbols(std::string_view pattern, std::chrono::milliseconds limit);
    // Contract details with a time limit.
    Fetch<ContractDetails> contract_details_within(const Contract& c, std::chrono::milliseconds limit);
    // Profit and loss of an account (92 → 94 …, cancelled with 93 when dropped).
    TwsResult<Subscription<PnlUpdate>> pnl(std::string_view account, std::string_view model_code);
    // Place order (3) under `order_id`, a stock-style contract and the ticket's fields. Waits for
    // nothing: the order's life comes on order_updates(). Fails when the connection is gone, a text
    // holds a NUL byte or the id is not an order id (1 to 999,999,999).
    TwsResult<void> place_order(std::int32_t order_id, const Contract& c, const OrderTicket& order);
    // Cancel order (4) with an empty manual cancel time; the returned stream carries the order-status
    // (3) and error (4) messages of that order id, opened before the request goes out. `until`: the
    // caller's own limit for the whole cancel, which the write keeps to when it comes first.
    TwsResult<Subscription<RawMessage>> cancel_order(std::int32_t order_id,
                                                     std::optional<std::chrono::steady_clock::time_point> until = {});

    // Every open-order (5), order-status (3) and open-order-end (53) message of the connection, and
    // errors (4) for order ids, as raw frames.
    Subscription<RawMessage> order_updates();

    // Frames of the given message ids that no request id claims (id-less replies, errors for order
    // ids, anything not decoded here), for the parts of the program that build on this client. A lost
    // connection ends these with its error as the last item; one subscribed after the loss gets that
    // error alone, so an end without an error always means the connection was released.
    Subscription<RawMessage> subscribe_messages(std::vector<int> ids);
    // Sends any message of the table; for requests this client does not wrap yet.
    TwsResult<void> send(const MessageLayout& layout, std::span<const FieldValue> values);
    int next_request_id() noexcept;

    // The reader's decode-and-route step alone, for measuring it: feeds a payload as if it had come
    // from the socket; the flush hands what was routed to the subscriptions, as the reader does after
    // each read.
    void route_payload_for_bench(std::string_view payload);
    void flush_for_bench();

private:
    explicit Client(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
    std::shared_ptr<Connection> conn_;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace varnel::twsapi
