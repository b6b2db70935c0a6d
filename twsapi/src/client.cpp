/*
 * Implements a blocking TWS/Gateway API client over one TCP socket. Client::connect resolves and
 * connects, then handshake exchanges versions and reads until the next valid order id. After that
 * one reader thread takes whole frames and routes each one, by its request id or by a fixed key,
 * into a per-request Route. The Route decodes and batches items for a bounded channel, and the
 * reader flushes the batches after each read. Requests open their route under routes_mu_ before
 * writing, and writes are serialised by write_mu_. When the connection ends, close_all ends every
 * route and raw subscription.
 */
#include "twsapi/src/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "runtime/src/runtime.hpp"
#include "twsapi/src/text.hpp"

namespace varnel::twsapi {

// These error codes reach the request as an error item but leave its route open; on_error ends the
// route on any other non-notice code.
bool keeps_request_running(int code) noexcept {
    switch (code) {
        case 317: case 10167: case 10090: case 10197: return true;
        default: return false;
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// One named logger is shared across the file. The mutex makes get-or-register a single step, so
// two threads cannot both register the name.
std::shared_ptr<spdlog::logger> logger() {
    static std::mutex mu;
    std::lock_guard lk(mu);
    if (auto l = spdlog::get("twsapi")) return l;
    auto l = spdlog::default_logger()->clone("twsapi");
    spdlog::register_logger(l);
    return l;
}

// Errors for a request with a code in 2100 to 2199 reach it as notices and never end it.
bool is_notice_code(int code) { return code >= 2100 && code <= 2199; }

// Decides only the log level, info or warn, for errors that carry no request id.
bool is_connection_notice(int code) {
    return code == 1100 || code == 1101 || code == 1102 || (code >= 2103 && code <= 2108) || code == 2157 ||
           code == 2158;
}

// Which kind of request a route serves; 1101 ends the market-data ones.
enum class RouteKind { MarketData, Request };

// The type-erased side of a request's route, driven by Connection under routes_mu_. state is
// shared with the Subscription. Its queued and queued_bytes counters are raised here when a batch
// is sent, and checked against capacity and byte_capacity.
struct RouteBase {
    RouteKind kind = RouteKind::Request;
    std::string cancel_frame;  // sent when the request is dropped while open; empty: none
    std::shared_ptr<detail::SubscriptionState> state;
    std::size_t capacity = 0;        // items queued at most
    std::size_t byte_capacity = 0;   // and what they may cost
    bool dirty = false;  // holds items not yet handed over
    virtual ~RouteBase() = default;
    enum class Outcome { Open, Ended, Overflow };
    // Decodes one routed frame into the pending batch; Ended when the reply is complete, Overflow
    // when its item would pass the queue's byte bound.
    virtual Outcome deliver(int msg_id, const Frame& f) = 0;
    virtual void push_notice(Notice n) = 0;
    virtual void push_error(TwsError e) = 0;
    // Hands the pending batch over: Overflow when the queue would pass its bound, Ended when the
    // subscription is gone.
    virtual Outcome flush() = 0;
    // Flushes, then ends the stream.
    virtual Outcome end() = 0;
    virtual std::size_t pending_count() const noexcept = 0;
};

// A batch is handed over early once it holds this many items, so a consumer starts on a long reply
// while the reader is still decoding it.
constexpr std::size_t kEarlyFlush = 256;

// A decoder sets end when the frame completes the reply. It returns an empty optional for frames
// that carry no item, such as end markers.
template <class T>
using Decoder = TwsResult<std::optional<T>> (*)(int msg_id, const Frame& f, bool& end);

// What a decoded record holds beyond its frame's bytes (which every item counts).
template <class T>
std::size_t record_extra(const T&) noexcept {
    return 0;
}
std::size_t record_extra(const ContractDetails& d) noexcept {
    return d.sec_ids.size() * sizeof(d.sec_ids[0]);
}
std::size_t record_extra(const SymbolSamples& s) noexcept { return s.size() * sizeof(std::uint32_t); }

// A route for items of type T: decoded items collect in pending and go to tx as one Batch on
// flush.
template <class T>
struct Route final : RouteBase {
    runtime::ChannelSender<Batch<T>> tx;
    Decoder<T> decode = nullptr;
    std::vector<Item<T>> pending;
    std::size_t pending_bytes = 0;

    Outcome deliver(int msg_id, const Frame& f) override {
        bool end = false;
        auto r = decode(msg_id, f, end);
        if (!r) {
            logger()->warn("skipped message {} for request: {}", msg_id, r.error().text());
            // A bad frame in an open stream is only logged, and the stream stays open.
            if (!end) return Outcome::Open;
            // The request's one answer cannot be read: it fails now rather than at its time limit.
            push_error(std::move(r).error());
            return Outcome::Ended;
        }
        if (*r) {
            // The byte bound counts what is already queued, what is pending and this item
            // together. An item that would pass it overflows the route instead of being added.
            const std::size_t cost = sizeof(Item<T>) + f.payload().size() + record_extra(**r);
            if (state->queued_bytes.load() + pending_bytes + cost > byte_capacity) {
                state->overflowed.store(true);
                return Outcome::Overflow;
            }
            // Index 0 of the Item variant is a data item, 1 a notice and 2 an error.
            pending.emplace_back(std::in_place_index<0>, std::move(**r));
            pending_bytes += cost;
        }
        return end ? Outcome::Ended : Outcome::Open;
    }
    void push_notice(Notice n) override {
        // Notices and errors skip the byte check, so they always join the batch, even when the
        // route is near its bound.
        pending_bytes += sizeof(Item<T>) + n.message.size();
        pending.emplace_back(std::in_place_index<1>, std::move(n));
    }
    void push_error(TwsError e) override {
        pending_bytes += sizeof(Item<T>) + e.text().size();
        pending.emplace_back(std::in_place_index<2>, std::move(e));
    }
    Outcome flush() override {
        // Cleared first, so the next item marks the route dirty again whatever this flush returns.
        dirty = false;
        if (pending.empty()) return Outcome::Open;
        std::size_t n = pending.size();
        std::size_t bytes = pending_bytes;
        const std::size_t queued = state->queued.load();
        // For example, with capacity 1000, 990 queued and 30 pending, the bound is passed. The
        // first 10 items go, their bytes are counted as 10 times the pending total's average per
        // item, and the stream then ends with Overflow.
        const bool over = queued + n > capacity;
        if (over) {
            // What fits still goes; the rest is dropped and the stream ends with the overflow.
            n = capacity > queued ? capacity - queued : 0;
            bytes = pending.empty() ? 0 : bytes / pending.size() * n;
            pending.resize(n);
        }
        Outcome o = over ? Outcome::Overflow : Outcome::Open;
        if (n > 0) {
            // The counters are raised before try_send, because the consumer may take the batch and
            // lower them before try_send returns. On failure they are lowered again.
            state->queued.fetch_add(n);
            state->queued_bytes.fetch_add(bytes);
            auto r = tx.try_send(Batch<T>{std::move(pending), bytes});
            if (!r) {
                state->queued.fetch_sub(n);
                state->queued_bytes.fetch_sub(bytes);
                // A full channel counts as an overflow. Any other send failure ends the route,
                // unless it is already overflowing.
                if (r.error().reason == runtime::SendFailure::Full) o = Outcome::Overflow;
                else if (o == Outcome::Open) o = Outcome::Ended;
            }
        }
        // A fresh vector is needed because pending was moved into the batch. After a normal flush
        // it reserves the last batch's size for the next one.
        pending = std::vector<Item<T>>();
        pending_bytes = 0;
        if (o == Outcome::Overflow) {
            state->overflowed.store(true);
            // overflowed tells the consumer why its stream ended early.
            tx.close();
        } else {
            pending.reserve(n);
        }
        return o;
    }
    Outcome end() override {
        auto o = flush();
        tx.close();
        return o;
    }
    std::size_t pending_count() const noexcept override { return pending.size(); }
};

// ---- decoders for routes ----
TwsResult<std::optional<DepthRow>> decode_depth(int id, const Frame& f, bool&) {
    // Both depth message ids share one route; the id chooses the decoder.
    auto r = id == msg::kMarketDepth ? decode_market_depth(f) : decode_market_depth_l2(f);
    if (!r) return Err{std::move(r).error()};
    return std::optional<DepthRow>(std::move(*r));
}
TwsResult<std::optional<TradeTick>> decode_trades(int, const Frame& f, bool&) {
    auto r = decode_trade_tick(f);
    if (!r) return Err{std::move(r).error()};
    return std::optional<TradeTick>(std::move(*r));
}
TwsResult<std::optional<MarketTick>> decode_ticks(int id, const Frame& f, bool&) {
    // These two message ids arrive under the request's id but carry no tick, so they are taken
    // without adding an item.
    if (id == msg::kMarketDataType || id == msg::kTickReqParams) return std::optional<MarketTick>();
    auto r = decode_market_tick(f);
    if (!r) return Err{std::move(r).error()};
    return std::optional<MarketTick>(std::move(*r));
}
// One reply item, or nothing once the request's end marker arrives.
template <class T, class Decode>
TwsResult<std::optional<T>> item_or_end(int id, int end_id, const Frame& f, bool& end, Decode decode) {
    // The end marker has no payload to decode; it only sets end.
    if (id == end_id) {
        end = true;
        return std::optional<T>();
    }
    auto r = decode(f);
    if (!r) return Err{std::move(r).error()};
    return std::optional<T>(std::move(*r));
}
TwsResult<std::optional<ContractDetails>> decode_details(int id, const Frame& f, bool& end) {
    return item_or_end<ContractDetails>(id, msg::kContractDataEnd, f, end,
                                        [](const Frame& x) { return decode_contract_details(x); });
}

TwsResult<std::optional<PositionRow>> decode_positions(int id, const Frame& f, bool& end) {
    return item_or_end<PositionRow>(id, msg::kPositionEnd, f, end, [](const Frame& x) { return decode_position(x); });
}
TwsResult<std::optional<AccountSummaryRow>> decode_summary(int id, const Frame& f, bool& end) {
    return item_or_end<AccountSummaryRow>(id, msg::kAccountSummaryEnd, f, end,
                                          [](const Frame& x) { return decode_account_summary(x); });
}
TwsResult<std::optional<OrderItem>> decode_orders(int id, const Frame& f, bool& end) {
    // Open-order replies mix two message kinds into one OrderItem stream. route_locked routes only
    // open orders, order statuses and the end marker here, so anything else is an open order.
    if (id == msg::kOpenOrderEnd) {
        end = true;
        return std::optional<OrderItem>();
    }
    if (id == msg::kOrderStatus) {
        auto r = decode_order_status(f);
        if (!r) return Err{std::move(r).error()};
        return std::optional<OrderItem>(OrderItem(std::move(*r)));
    }
    auto r = decode_open_order(f);
    if (!r) return Err{std::move(r).error()};
    return std::optional<OrderItem>(OrderItem(std::move(*r)));
}
TwsResult<std::optional<SymbolSamples>> decode_samples(int, const Frame& f, bool& end) {
    end = true;  // one answer per request
    auto r = decode_symbol_samples(f);
    if (!r) return Err{std::move(r).error()};
    return std::optional<SymbolSamples>(std::move(*r));
}
TwsResult<std::optional<PnlUpdate>> decode_pnl_update(int, const Frame& f, bool&) {
    auto r = decode_pnl(f);
    if (!r) return Err{std::move(r).error()};
    return std::optional<PnlUpdate>(std::move(*r));
}

// Requests without an id of their own are kept under these keys.
constexpr int kPositionsKey = -msg::kReqPositions;
// These fixed keys sit in routes_ beside request ids. route_locked sends position and open-order
// messages to them rather than reading a req_id field.
constexpr int kOpenOrdersKey = -msg::kReqAllOpenOrders;

// Where each routed message keeps its request id.
int req_id_field(int msg_id) {
    switch (msg_id) {
        // Messages not listed return -1 and are handled by route_locked's own cases.
        case msg::kTickPrice: return field_index(kTickPrice, "req_id");
        case msg::kTickSize: return field_index(kTickSize, "req_id");
        case msg::kContractData: return field_index(kContractData, "req_id");
        case msg::kMarketDepth: return field_index(kMarketDepth, "req_id");
        case msg::kMarketDepthL2: return field_index(kMarketDepthL2, "req_id");
        case msg::kTickGeneric: return field_index(kTickGeneric, "req_id");
        case msg::kTickString: return field_index(kTickString, "req_id");
        case msg::kContractDataEnd: return field_index(kContractDataEnd, "req_id");
        case msg::kMarketDataType: return field_index(kMarketDataType, "req_id");
        case msg::kTickReqParams: return field_index(kTickReqParams, "req_id");
        case msg::kTickByTick: return field_index(kTickByTick, "req_id");
        case msg::kAccountSummary: return field_index(kAccountSummary, "req_id");
        case msg::kAccountSummaryEnd: return field_index(kAccountSummaryEnd, "req_id");
        case msg::kSymbolSamples: return field_index(kSymbolSamples, "req_id");
        case msg::kPnl: return field_index(kPnl, "req_id");
        default: return -1;
    }
}

std::string errno_text(int e) { return std::strerror(e); }

// The order ids this client takes from TWS and hands out: positive, and below the request ids, so
// the id of an error says whether it is about an order or a request.
constexpr std::int64_t kLastOrderId = kFirstRequestId - 1;
// An error with an id from 0 up to below kFirstRequestId is about an order, so route_locked hands
// it to raw subscribers instead of a route.
bool usable_order_id(std::int64_t id) noexcept { return id >= 1 && id <= kLastOrderId; }

// "DU1,DU2" as TWS sends the managed accounts, in its order.
std::vector<std::string> split_accounts(std::string_view all) {
    // For example "DU1,,DU2," gives {DU1, DU2}: empty pieces are skipped and each name goes
    // through valid_utf8.
    std::vector<std::string> list;
    while (!all.empty()) {
        auto comma = all.find(',');
        auto one = all.substr(0, comma);
        if (!one.empty()) list.push_back(valid_utf8(one));
        if (comma == std::string_view::npos) break;
        all.remove_prefix(comma + 1);
    }
    return list;
}

std::string duration_text(std::chrono::milliseconds d) {
    // For example 5000 ms reads "5 s" and 1500 ms reads "1500 ms".
    return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{} ms", d.count());
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped to 0..INT32_MAX so it can go straight to poll; 0 means the deadline has passed.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT32_MAX));
}

// A subscriber to whole frames chosen by message id, fed by deliver_raw. ids is scanned linearly
// for each frame.
struct RawSubscriber {
    std::vector<int> ids;
    std::optional<std::int64_t> order_id;  // set: only the frames about this order id
    runtime::ChannelSender<Batch<RawMessage>> tx;
    std::shared_ptr<detail::SubscriptionState> state;
};

// Ends a raw subscription: `why` goes first as its last item when the connection was lost.
void end_raw(runtime::ChannelSender<Batch<RawMessage>>& tx, detail::SubscriptionState& state,
             const std::optional<TwsError>& why) {
    // The reason is sent if it fits; on a full queue it is dropped, and the close alone ends the
    // stream.
    if (why) {
        state.queued.fetch_add(1);
        if (!tx.try_send(Batch<RawMessage>{{Item<RawMessage>(*why)}, 0})) state.queued.fetch_sub(1);
    }
    tx.close();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

class Connection final : public detail::RequestOwner, public std::enable_shared_from_this<Connection> {
public:
    // The connection owns fd. stop and fail only shut the socket down, and it is closed only here,
    // so its number cannot be reused while other threads may still use it.
    Connection(int fd, ConnectOptions opts) : fd_(fd), opts_(std::move(opts)), reader_buf_(opts_.max_frame) {}
    ~Connection() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // ---- set-up (caller's thread, before the reader starts) ----
    TwsResult<void> handshake(Clock::time_point deadline);
    void start_reader();
    void stop();  // the last Client went: close the socket, join the reader

    // ---- any thread ----
    // Writes one frame whole, within the write time limit and within `until` (a request's own limit)
    // when that comes first. A gateway that stops reading fails the write at its limit and ends the
    // connection, as a lost one ends; a request whose own limit ran out before any byte went fails
    // alone.
    TwsResult<void> write(std::string_view frame, std::optional<Clock::time_point> until = std::nullopt) {
        // When a request limit comes before the write limit, the request limit is used. If it runs
        // out before any byte is sent, only that request fails. Running out past the first byte,
        // or under the write limit, fails the connection, because a partly written frame leaves
        // the stream unusable.
        const auto stuck_at = Clock::now() + opts_.write_timeout;
        const bool request_first = until && *until < stuck_at;
        const auto deadline = request_first ? *until : stuck_at;
        std::unique_lock lk(write_mu_, std::defer_lock);
        // Waiting for another writer counts against the same deadline, and timing out here fails
        // only this call.
        if (!lk.try_lock_until(deadline)) return Err{request_first ? request_timed_out() : stuck()};
        // Checked after taking the lock. close_all passes through write_mu_ after setting closed_,
        // so nothing starts a write once it has finished.
        if (closed_.load()) return Err{TwsError(ErrorKind::NotConnected, "not connected to TWS/Gateway")};
        std::size_t off = 0;
        while (off < frame.size()) {
            // MSG_DONTWAIT keeps the blocking socket from stalling past the deadline. MSG_NOSIGNAL
            // turns a closed peer into an EPIPE error instead of SIGPIPE.
            ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd_, POLLOUT, 0};
                const int ms = remaining_ms(deadline);
                // With no time left, poll is skipped and the wait counts as a time-out.
                const int pr = ms > 0 ? ::poll(&p, 1, ms) : 0;
                if (pr > 0 || (pr < 0 && errno == EINTR)) continue;
                if (request_first && off == 0) return Err{request_timed_out()};
                TwsError why = stuck();
                fail(why);
                return Err{std::move(why)};
            }
            return Err{TwsError(ErrorKind::NotConnected,
                                fmt::format("could not write to TWS/Gateway: {}", errno_text(errno)))};
        }
        return {};
    }

    // Ends the connection for `why`, which every open request and subscription then reports.
    void fail(TwsError why) {
        {
            // Only the first reason is kept. The shutdown then wakes the reader, which reports
            // that reason as why the connection ended.
            std::lock_guard lk(fail_mu_);
            if (!failure_) failure_ = std::move(why);
        }
        ::shutdown(fd_, SHUT_RDWR);
    }

    // Opens request `id`: the route first, so no reply can come before it, then the request frame.
    template <class T>
    TwsResult<Subscription<T>> open(int id, RouteKind kind, Decoder<T> decode, TwsResult<std::string> frame,
                                    TwsResult<std::string> cancel_frame,
                                    std::optional<Clock::time_point> until = std::nullopt) {
        // Encoding errors from the caller's frames fail the call before anything is registered.
        if (!frame) return Err{std::move(frame).error()};
        if (!cancel_frame) return Err{std::move(cancel_frame).error()};
        // The channel and the route share queue_capacity; the route also enforces the byte bound,
        // which the channel does not know.
        auto [tx, rx] = runtime::Channel<Batch<T>>::bounded(opts_.queue_capacity);
        auto route = std::make_shared<Route<T>>();
        route->capacity = opts_.queue_capacity;
        route->byte_capacity = opts_.queue_bytes;
        route->kind = kind;
        route->cancel_frame = std::move(*cancel_frame);
        route->state = std::make_shared<detail::SubscriptionState>();
        route->tx = std::move(tx);
        route->decode = decode;
        auto state = route->state;
        {
            std::lock_guard lk(routes_mu_);
            // closed_ is checked under routes_mu_, the lock close_all takes to set it. So a route
            // is either added before close_all swaps routes_ out, and then ended by it, or
            // refused.
            if (closed_.load()) return Err{TwsError(ErrorKind::NotConnected, "not connected to TWS/Gateway")};
            // emplace never replaces an existing route under the same id. For the fixed keys, the
            // per-kind mutexes keep only one open at a time.
            routes_.emplace(id, std::move(route));
        }
        if (auto w = write(*frame, until); !w) {
            std::lock_guard lk(routes_mu_);
            // On a failed write the route is removed again, so the id holds nothing once the call
            // has failed.
            routes_.erase(id);
            return Err{std::move(w).error()};
        }
        return Subscription<T>(id, std::move(rx), std::move(state), weak_from_this());
    }

    Subscription<RawMessage> subscribe_raw(std::vector<int> ids, std::optional<std::int64_t> order_id = {}) {
        auto [tx, rx] = runtime::Channel<Batch<RawMessage>>::bounded(opts_.queue_capacity);
        auto st = std::make_shared<detail::SubscriptionState>();
        // Raw subscriptions take their key from the request-id sequence, so finish() finds them by
        // the same id as any route.
        const int key = next_request_id();
        std::lock_guard lk(routes_mu_);
        // One that comes after a loss learns why, as those open then did: the end alone would read as
        // a release.
        if (closed_.load()) end_raw(tx, *st, lost_);
        else raw_.emplace(key, RawSubscriber{std::move(ids), order_id, std::move(tx), st});
        return Subscription<RawMessage>(key, std::move(rx), st, weak_from_this());
    }

    // Called when a subscription is dropped. It ends the route and takes its cancel frame. The
    // cancel is written only after routes_mu_ is released, since a write may block up to
    // write_timeout.
    void finish(int req_id) noexcept override {
        std::string cancel;
        {
            std::lock_guard lk(routes_mu_);
            if (auto it = routes_.find(req_id); it != routes_.end()) {
                cancel = std::move(it->second->cancel_frame);
                (void)it->second->end();
                routes_.erase(it);
            }
            raw_.erase(req_id);
        }
        if (!cancel.empty()) (void)write(cancel);
    }

    int next_request_id() noexcept { return next_req_.fetch_add(1); }

    // Decodes one payload and queues it for its request, or hands it to its subscribers (reader
    // thread, or a bench); flush() hands the queued items over.
    void route(std::string_view payload) {
        std::lock_guard lk(routes_mu_);
        route_locked(payload);
        frame_.trim();  // offsets a frame of thousands of fields needed go back
    }
    void flush();
    // Cancels of requests the reader ended, written once the routes lock is released, so a gateway
    // slow to read never holds up routing or the threads opening requests.
    void write_cancels();

    int server_version = 0;
    std::int32_t client_id = 0;
    boost::asio::ip::tcp::endpoint local;  // this end of the socket, as it was connected
    // One fetch of each id-less kind at a time; a fetch waits for the one before it within its own
    // time limit.
    std::timed_mutex positions_mu;
    std::timed_mutex open_orders_mu;
    std::timed_mutex accounts_fetch_mu;
    // The next order id to hand out. take_order_id raises it with fetch_add, and next-valid-id
    // messages only ever move it forward.
    std::atomic<std::int64_t> next_order_id{0};
    mutable std::mutex accounts_mu;
    std::vector<std::string> accounts;
    // Set by close_all, and by connect when set-up fails; it is read without a lock by
    // is_connected, open and write.
    std::atomic<bool> closed_{false};
    const ConnectOptions& options() const { return opts_; }

private:
    void reader_loop();
    void route_locked(std::string_view payload);
    void close_all(const std::optional<TwsError>& why);
    void on_error(const ErrorMessage& e);
    void deliver_raw(int id, const Frame& f);
    void end_route_locked(std::unordered_map<int, std::shared_ptr<RouteBase>>::iterator it, bool cancel);
    void deliver_locked(std::unordered_map<int, std::shared_ptr<RouteBase>>::iterator it, int msg_id, const Frame& f);
    void mark_dirty(int id, RouteBase& r);
    void flush_locked();
    // Reads more bytes during set-up, honouring the deadline.
    TwsResult<void> read_some(Clock::time_point deadline);
    TwsResult<std::string_view> next_payload(Clock::time_point deadline);
    std::optional<TwsError> failure() {
        std::lock_guard lk(fail_mu_);
        return failure_;
    }
    TwsError stuck() const {
        return TwsError(ErrorKind::TimedOut,
                        fmt::format("TWS/Gateway did not accept data within {}", duration_text(opts_.write_timeout)));
    }
    static TwsError request_timed_out() {
        return TwsError(ErrorKind::TimedOut, "TWS/Gateway did not accept the request within its time limit");
    }

    int fd_;
    ConnectOptions opts_;
    FrameReader reader_buf_;
    std::timed_mutex write_mu_;
    std::mutex routes_mu_;
    std::vector<std::string> cancels_;  // under routes_mu_
    std::mutex fail_mu_;
    std::optional<TwsError> failure_;  // why the connection was ended from this side
    std::unordered_map<int, std::shared_ptr<RouteBase>> routes_;
    std::unordered_map<int, RawSubscriber> raw_;
    std::optional<TwsError> lost_;  // under routes_mu_: why the connection ended, unless it was released
    // Holds ids, not iterators: a route may be erased before the flush, which then skips it.
    std::vector<int> dirty_;  // routes holding items not yet handed over
    Frame frame_;             // the frame being routed, its storage kept
    std::atomic<int> next_req_{kFirstRequestId};
    std::thread reader_;
    // Marks a failed read as caused by stop(), so the connection ends without a reason being
    // reported.
    std::atomic<bool> stopping_{false};
};

namespace {

TwsError early_end() {
    return TwsError(ErrorKind::EarlyEnd,
                    "TWS/Gateway closed the connection during set-up: failed to fill whole buffer (early eof)");
}
TwsError reset_during_setup() {
    return TwsError(ErrorKind::Reset, "TWS/Gateway reset the connection during set-up (connection reset)");
}
TwsError timed_out(std::chrono::milliseconds limit) {
    return TwsError(ErrorKind::TimedOut,
                    fmt::format("no complete set-up from TWS/Gateway within {} ms (timed out)", limit.count()));
}

}  // namespace

// Used only during set-up. Polling first bounds every wait by the deadline, since the socket
// blocks. Whatever one recv gives is committed, and next_payload loops until a whole frame is
// buffered.
TwsResult<void> Connection::read_some(Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        int ms = remaining_ms(deadline);
        if (ms == 0) return Err{timed_out(opts_.timeout)};
        int pr = ::poll(&p, 1, ms);
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) return Err{timed_out(opts_.timeout)};
        // Set-up reads take up to 64 KiB at a time.
        auto room = reader_buf_.prepare(64 * 1024);
        ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // A recv of 0 bytes is an orderly close before set-up finished.
        if (n == 0) return Err{early_end()};
        if (n < 0) {
            if (errno == ECONNRESET || errno == EPIPE) return Err{reset_during_setup()};
            return Err{TwsError(ErrorKind::Io, fmt::format("read failed during set-up: {}", errno_text(errno)))};
        }
        reader_buf_.commit(static_cast<std::size_t>(n));
        return {};
    }
}

TwsResult<std::string_view> Connection::next_payload(Clock::time_point deadline) {
    for (;;) {
        // next() errors on a frame it cannot accept, and yields an empty optional when no whole
        // frame is buffered yet.
        auto f = reader_buf_.next();
        if (!f) return Err{std::move(f).error()};
        if (*f) return **f;
        if (auto r = read_some(deadline); !r) return Err{std::move(r).error()};
    }
}

TwsResult<void> Connection::handshake(Clock::time_point deadline) {
    // "API\0", then our version range as one frame: we speak exactly one version.
    std::string hello("API", 4);
    // The string is built with length 4, so the NUL after "API" is part of it. The version range
    // follows it.
    hello += frame_payload(fmt::format("v{}..{}", kApiVersion, kApiVersion));
    // Any write failure during set-up is reported as a reset, whatever its cause.
    if (auto w = write(hello, deadline); !w) return Err{reset_during_setup()};

    auto first = next_payload(deadline);
    if (!first) return Err{std::move(first).error()};
    auto fields = Frame::split(*first);
    if (!fields || fields->size() < 1)
        return Err{TwsError(ErrorKind::Protocol, "malformed handshake reply from TWS/Gateway")};
    auto version = parse_int((*fields)[0], "server_version");
    // Zero, negative and absurd versions are rejected as malformed before the exact version check.
    if (!version || *version <= 0 || *version > 100000)
        return Err{TwsError(ErrorKind::Protocol,
                            fmt::format("malformed handshake reply from TWS/Gateway: server version \"{}\"",
                                        quote_field((*fields)[0])))};
    if (*version != kApiVersion)
        return Err{TwsError(ErrorKind::Version,
                            fmt::format("TWS/Gateway speaks API version {}, this client needs version {}", *version,
                                        kApiVersion))};
    server_version = static_cast<int>(*version);

    // The client id goes with the start message; TWS refuses one already in use.
    auto start = encode(kStartApi, {{"client_id", client_id}, {"optional_capabilities", ""}});
    if (auto w = write(*start, deadline); !w) return Err{reset_during_setup()};

    // Start-up: until the next valid order id. TWS answers a client id in use with error 326 and closes.
    for (;;) {
        auto p = next_payload(deadline);
        if (!p) return Err{std::move(p).error()};
        auto f = Frame::split(*p);
        if (!f) {
            logger()->warn("skipped a malformed frame during set-up: {}", f.error().text());
            continue;
        }
        // Field 0 of every frame is the message id.
        auto id = parse_int((*f)[0], "message id");
        if (!id) {
            logger()->warn("skipped a frame during set-up: {}", id.error().text());
            continue;
        }
        // A next-valid-id frame too short for its order_id field is not taken here; it falls
        // through and is routed like any other frame.
        if (*id == msg::kNextValidId && f->size() > field_index(kNextValidId, "order_id")) {
            auto oid = parse_int((*f)[field_index(kNextValidId, "order_id")], "order_id");
            if (!oid) return Err{std::move(oid).error()};
            // An unusable id is ignored unless the connection places orders, which fails set-up
            // instead. next_order_id then stays 0.
            if (usable_order_id(*oid)) next_order_id.store(*oid);
            else if (opts_.places_orders)
                return Err{TwsError(ErrorKind::Protocol,
                                    fmt::format("TWS/Gateway gave next valid order id {}, outside 1 to {}: reset the "
                                                "API order ID sequence in TWS/Gateway's API settings, or use another "
                                                "client id",
                                                *oid, kLastOrderId))};
            return {};
        }
        if (*id == msg::kErrMsg) {
            auto e = decode_error(*f);
            if (!e) {
                logger()->warn("skipped a malformed error message during set-up: {}", e.error().text());
                continue;
            }
            if (e->code == kClientIdInUse) return Err{TwsError::from_tws(e->code, e->message)};
            logger()->info("TWS notice {} during set-up: {}", e->code, e->message);
            continue;
        }
        // Runs on the caller's thread before the reader exists; route() takes routes_mu_ all the
        // same.
        route(*p);  // managed accounts and anything else
    }
}

void Connection::start_reader() {
    // The thread holds its own shared_ptr, so the Connection outlives the Client until reader_loop
    // returns.
    auto self = shared_from_this();
    reader_ = std::thread([self] { self->reader_loop(); });
}

void Connection::stop() {
    stopping_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) {
        // When stop runs on the reader thread itself, it cannot join its own thread, so it
        // detaches; the thread's shared_ptr keeps the Connection alive.
        if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
        else reader_.join();
    }
    // No reason is given, so routes and raw subscribers end as released, without an error item.
    close_all(std::nullopt);
}

void Connection::reader_loop() {
    std::optional<TwsError> why;
    // When the frame partly buffered began to arrive: the whole frame must come within the frame
    // limit, however its bytes trickle in.
    std::optional<Clock::time_point> frame_began;
    for (;;) {
        // Whole frames already buffered first (set-up may have read past the next valid id).
        bool bad = false;
        bool took = false;
        for (;;) {
            auto f = reader_buf_.next();
            if (!f) {
                why = std::move(f).error();
                bad = true;
                break;
            }
            if (!*f) break;
            took = true;
            route(**f);
        }
        // Flushing and writing cancels after every batch of frames hands items to consumers at
        // least once per read. It also sends the queued cancels outside routes_mu_.
        flush();
        write_cancels();
        if (bad) break;
        // With frame_timeout 30 s, the clock restarts whenever leftover bytes follow a frame just
        // taken. A frame that keeps trickling in, with no whole frame taken meanwhile, must then
        // be complete within 30 s of that start.
        if (reader_buf_.buffered() == 0) frame_began.reset();
        else if (took || !frame_began) frame_began = Clock::now();  // the rest belongs to a new frame
        if (frame_began) {
            pollfd p{fd_, POLLIN, 0};
            const int ms = remaining_ms(*frame_began + opts_.frame_timeout);
            // A ms of 0 means the frame limit has passed, which counts as a time-out without
            // polling.
            const int pr = ms > 0 ? ::poll(&p, 1, ms) : 0;
            if (pr < 0 && errno == EINTR) continue;
            if (pr == 0) {
                why = TwsError(ErrorKind::TimedOut,
                               fmt::format("TWS/Gateway sent part of a message and not the rest within {}",
                                           duration_text(opts_.frame_timeout)));
                break;
            }
        }
        // Up to 256 KiB per read once running, four times the set-up size.
        auto room = reader_buf_.prepare(256 * 1024);
        ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
        // errno is saved at once, before any later call can change it.
        const int err = errno;
        if (n < 0 && err == EINTR) continue;
        if (n <= 0) {
            // A read ended by stop() reports no reason.
            if (stopping_.load()) break;
            // Ended from this side (a write the gateway did not take): that is the reason.
            if (auto f = failure()) why = std::move(*f);
            else if (n == 0) why = TwsError(ErrorKind::NotConnected, "TWS/Gateway closed the connection");
            else if (err == ECONNRESET) why = TwsError(ErrorKind::Reset, "connection reset by TWS/Gateway");
            else why = TwsError(ErrorKind::Io, fmt::format("read failed: {}", errno_text(err)));
            break;
        }
        reader_buf_.commit(static_cast<std::size_t>(n));
    }
    if (why) logger()->warn("TWS/Gateway connection ended: {}", why->text());
    ::shutdown(fd_, SHUT_RDWR);
    // Runs on every exit from the loop, so no route is left open when the reader ends.
    close_all(why);
}

// Can run twice, from the reader's end and from stop. The second run finds routes_ empty, and
// lost_ keeps the first reason.
void Connection::close_all(const std::optional<TwsError>& why) {
    std::unordered_map<int, std::shared_ptr<RouteBase>> routes;
    std::unordered_map<int, RawSubscriber> raw;
    {
        std::lock_guard lk(routes_mu_);
        closed_.store(true);
        // Only the first reason is kept; subscribe_raw hands it to subscribers that come after the
        // loss.
        if (why && !lost_) lost_ = why;
        dirty_.clear();
        routes.swap(routes_);
        raw.swap(raw_);
    }
    {
        std::lock_guard lk(write_mu_);  // no writer is mid-frame after this
    }
    for (auto& [id, r] : routes) {
        // The reason becomes the route's last item; end() then flushes and closes its channel.
        if (why) r->push_error(*why);
        (void)r->end();
    }
    for (auto& [id, s] : raw) end_raw(s.tx, *s.state, why);
}

void Connection::end_route_locked(std::unordered_map<int, std::shared_ptr<RouteBase>>::iterator it, bool cancel) {
    const bool overflow = it->second->end() == RouteBase::Outcome::Overflow;
    // A route that overflowed was given up by this side, not finished by TWS, so its cancel is
    // sent too. A normal end needs none.
    std::string frame = cancel || overflow ? std::move(it->second->cancel_frame) : std::string();
    routes_.erase(it);
    // Queued rather than written, because the caller holds routes_mu_.
    if (!frame.empty()) cancels_.push_back(std::move(frame));
}

void Connection::write_cancels() {
    std::vector<std::string> out;
    {
        std::lock_guard lk(routes_mu_);
        out.swap(cancels_);
    }
    // Each cancel is written on its own, outside routes_mu_, and its result is ignored.
    for (const auto& frame : out) (void)write(frame);
}

void Connection::deliver_locked(std::unordered_map<int, std::shared_ptr<RouteBase>>::iterator it, int msg_id,
                                const Frame& f) {
    switch (it->second->deliver(msg_id, f)) {
        case RouteBase::Outcome::Open: mark_dirty(it->first, *it->second); break;
        case RouteBase::Outcome::Ended: end_route_locked(it, false); break;
        case RouteBase::Outcome::Overflow: end_route_locked(it, true); break;
    }
}

void Connection::deliver_raw(int id, const Frame& f) {
    for (auto it = raw_.begin(); it != raw_.end();) {
        auto& s = it->second;
        bool wants = false;
        for (int x : s.ids) wants = wants || x == id;
        if (wants && s.order_id) {
            // For an error frame the order id is read from the error's id field; for the other
            // frames filtered by order id, from field 1.
            const std::size_t at = id == msg::kErrMsg ? field_index(kErrMsg, "id") : 1;  // 3 and 5: first
            auto oid = at < f.size() ? parse_int(f[at], "order_id") : TwsResult<std::int64_t>(Err{TwsError(
                                                                             ErrorKind::Protocol, "truncated")});
            wants = oid && *oid == *s.order_id;
        }
        if (!wants) {
            ++it;
            continue;
        }
        // One copy of the payload per subscriber, within its queue's bounds.
        const std::size_t cost = sizeof(Item<RawMessage>) + f.payload().size();
        // Raw subscribers are never sent a partial batch: a message that would pass either bound
        // drops the subscriber and marks it overflowed.
        if (s.state->queued.load() + 1 > opts_.queue_capacity ||
            s.state->queued_bytes.load() + cost > opts_.queue_bytes) {
            s.state->overflowed.store(true);
            s.tx.close();
            it = raw_.erase(it);
            continue;
        }
        RawMessage m;
        m.id = id;
        m.payload.assign(f.payload());
        s.state->queued.fetch_add(1);
        s.state->queued_bytes.fetch_add(cost);
        // Raw subscribers get one message per batch, while routes batch once per read.
        auto r = s.tx.try_send(Batch<RawMessage>{{Item<RawMessage>(std::move(m))}, cost});
        if (!r) {
            s.state->queued.fetch_sub(1);
            s.state->queued_bytes.fetch_sub(cost);
        }
        if (!r && r.error().reason == runtime::SendFailure::Full) {
            s.state->overflowed.store(true);
            s.tx.close();
            it = raw_.erase(it);
        } else if (!r) {
            // Any other send failure drops the subscriber without marking it overflowed.
            it = raw_.erase(it);
        } else {
            ++it;
        }
    }
}

void Connection::on_error(const ErrorMessage& e) {
    // Ids at or above kFirstRequestId are requests. Ids from 0 up to that are order ids, which
    // route_locked hands to raw subscribers. Negative ids concern the whole connection.
    if (e.id >= kFirstRequestId) {
        auto it = routes_.find(static_cast<int>(e.id));
        if (it == routes_.end()) {
            logger()->info("TWS error {} for a finished request: {}", e.code, e.message);
            return;
        }
        RouteBase& r = *it->second;
        if (is_notice_code(e.code)) {
            r.push_notice(Notice{e.code, e.message});
            mark_dirty(static_cast<int>(e.id), r);
        } else if (keeps_request_running(e.code)) {
            r.push_error(TwsError::from_tws(e.code, e.message));
            mark_dirty(static_cast<int>(e.id), r);
        } else {
            r.push_error(TwsError::from_tws(e.code, e.message));
            end_route_locked(it, false);  // TWS has dropped the request itself
        }
        return;
    }
    if (e.id < 0) {
        if (is_connection_notice(e.code)) logger()->info("TWS notice {}: {}", e.code, e.message);
        else logger()->warn("TWS error {}: {}", e.code, e.message);
        if (e.code == 1101) {
            // Connectivity came back but TWS dropped the market-data requests: end them so their owners
            // subscribe again.
            for (auto it = routes_.begin(); it != routes_.end();) {
                if (it->second->kind == RouteKind::MarketData) {
                    (void)it->second->end();
                    it = routes_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
}

void Connection::mark_dirty(int id, RouteBase& r) {
    // For example, the 256th pending item flushes at once instead of waiting for the reader's
    // flush. The id may stay in dirty_, and flush_locked skips it because flush cleared the dirty
    // flag.
    if (r.pending_count() >= kEarlyFlush) {
        auto o = r.flush();
        if (o != RouteBase::Outcome::Open) {
            auto it = routes_.find(id);
            // Looked up again by id, because only the route reference was passed in;
            // end_route_locked needs the iterator.
            if (it != routes_.end()) end_route_locked(it, o == RouteBase::Outcome::Overflow);
        }
        return;
    }
    if (r.dirty) return;
    r.dirty = true;
    dirty_.push_back(id);
}

void Connection::flush() {
    std::lock_guard lk(routes_mu_);
    flush_locked();
}

void Connection::flush_locked() {
    for (int id : dirty_) {
        auto it = routes_.find(id);
        if (it == routes_.end() || !it->second->dirty) continue;
        auto o = it->second->flush();
        // A flush that overflowed queues the route's cancel; one that ended just removes the
        // route.
        if (o != RouteBase::Outcome::Open) end_route_locked(it, o == RouteBase::Outcome::Overflow);
    }
    dirty_.clear();
}

void Connection::route_locked(std::string_view payload) {
    Frame& f = frame_;
    // assign reuses frame_'s storage from frame to frame.
    if (auto r = f.assign(payload); !r) {
        logger()->warn("skipped a malformed frame: {}", r.error().text());
        return;
    }
    auto id64 = parse_int(f[0], "message id");
    // The message id must fit an int; anything else is logged and dropped.
    if (!id64 || *id64 < 0 || *id64 > INT32_MAX) {
        logger()->warn("skipped a frame with a bad message id \"{}\"", quote_field(f[0]));
        return;
    }
    const int id = static_cast<int>(*id64);
    // These messages carry no request id. They go to the fixed key's route when one is open, and
    // always to raw subscribers as well.
    if (id == msg::kPositionData || id == msg::kPositionEnd || id == msg::kOpenOrder || id == msg::kOrderStatus ||
        id == msg::kOpenOrderEnd) {
        const int key = id == msg::kPositionData || id == msg::kPositionEnd ? kPositionsKey : kOpenOrdersKey;
        if (auto it = routes_.find(key); it != routes_.end()) deliver_locked(it, id, f);
        deliver_raw(id, f);
        return;
    }
    // A value of 0 would be the message-id field itself, so only positive positions are request-id
    // fields.
    if (const int at = req_id_field(id); at > 0) {
        if (f.size() <= static_cast<std::size_t>(at)) {
            logger()->warn("skipped message {}: truncated", id);
            return;
        }
        auto rid = parse_int(f[static_cast<std::size_t>(at)], "req_id");
        if (!rid) {
            logger()->warn("skipped message {}: {}", id, rid.error().text());
            return;
        }
        auto it = routes_.find(static_cast<int>(*rid));
        if (it == routes_.end()) return;  // a late reply to a cancelled request
        deliver_locked(it, id, f);
        return;
    }
    switch (id) {
        case msg::kErrMsg: {
            auto e = decode_error(f);
            if (!e) {
                logger()->warn("skipped message 4: {}", e.error().text());
                return;
            }
            on_error(*e);
            // Errors about requests went to their route and connection errors to the log; only
            // those with an order id reach raw subscribers.
            if (e->id >= 0 && e->id < kFirstRequestId) deliver_raw(id, f);  // order ids
            return;
        }
        case msg::kNextValidId: {
            if (f.size() > field_index(kNextValidId, "order_id"))
                if (auto v = parse_int(f[field_index(kNextValidId, "order_id")], "order_id")) {
                    if (!usable_order_id(*v)) {
                        // Only a connection that places orders has a use for it, and it must not.
                        if (opts_.places_orders)
                            logger()->warn("ignored next valid order id {}: outside 1 to {}", *v, kLastOrderId);
                        // break leaves only the switch, so the frame still reaches raw subscribers
                        // below.
                        break;
                    }
                    // Never back: ids already handed out stay used.
                    auto cur = next_order_id.load();
                    // For example, with 500 current and 480 from TWS, it stays 500; with 520 it
                    // becomes 520. The loop retries only when another thread changed the value in
                    // between.
                    while (*v > cur && !next_order_id.compare_exchange_weak(cur, *v)) {
                    }
                }
            break;
        }
        case msg::kManagedAccts: {
            if (f.size() > field_index(kManagedAccts, "accounts")) {
                auto list = split_accounts(f[field_index(kManagedAccts, "accounts")]);
                std::lock_guard a(accounts_mu);
                accounts = std::move(list);
            }
            break;
        }
        default:
            // Logs only when no layout knows the id and no raw subscriber exists that might want
            // it.
            if (!find_layout(Direction::FromServer, id) && raw_.empty())
                logger()->debug("skipped message {}: not decoded by this client", id);
            break;
    }
    // Every frame that reaches here, known or not, is offered to raw subscribers, which filter it
    // by id.
    deliver_raw(id, f);
}

// ---------------------------------------------------------------------------------------------------

namespace {

struct Address {
    std::string host;
    std::string port;
};

// rfind takes the last colon, so "[::1]:1234" splits into host ::1, with the brackets removed, and
// port 1234.
TwsResult<Address> split_address(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return Err{TwsError(ErrorKind::InvalidArgument, "the address has no port (host:port expected)")};
    Address a{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
    if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
    unsigned port = 0;
    auto r = std::from_chars(a.port.data(), a.port.data() + a.port.size(), port);
    // from_chars must consume the whole port: "12a" and "+12" are rejected, as are 0 and anything
    // above 65535.
    if (a.port.empty() || r.ec != std::errc{} || r.ptr != a.port.data() + a.port.size() || port == 0 || port > 65535)
        return Err{TwsError(ErrorKind::InvalidArgument, "the address has no valid port (host:port expected)")};
    return a;
}

// One TCP connection to the first address that takes it, within the deadline.
TwsResult<int> open_socket(const Address& a, Clock::time_point deadline, std::chrono::milliseconds limit) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int g = ::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &res);
    if (g != 0 || !res)
        return Err{TwsError(ErrorKind::Resolve, fmt::format("could not resolve the host name: {}", ::gai_strerror(g)))};
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(res, ::freeaddrinfo);
    int last = ECONNREFUSED;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        // Non-blocking, so the connect can be bounded by poll; CLOEXEC keeps the socket out of
        // child processes.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        int c = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (c < 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int pr;
            // A remaining time of 0 makes poll return at once, which counts as a time-out for the
            // whole connect.
            do pr = ::poll(&p, 1, remaining_ms(deadline));
            while (pr < 0 && errno == EINTR);
            if (pr == 0) {
                ::close(fd);
                return Err{timed_out(limit)};
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            // SO_ERROR holds the outcome of the non-blocking connect; it is copied to errno for
            // the failure path below.
            c = err == 0 ? 0 : -1;
            errno = err;
        }
        if (c == 0) {
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        // The last failure is reported only when every address fails; a time-out ends the search
        // at once.
        last = errno;
        ::close(fd);
    }
    return Err{TwsError(ErrorKind::Connect, fmt::format("could not connect to TWS/Gateway: {}", errno_text(last)))};
}

// The socket's own address; an empty endpoint when the system does not say.
boost::asio::ip::tcp::endpoint socket_local_endpoint(int fd) {
    boost::asio::ip::tcp::endpoint ep;
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    // A length above the capacity means the address did not fit, so an empty endpoint is returned.
    if (::getsockname(fd, ep.data(), &len) != 0 || len > ep.capacity()) return {};
    ep.resize(len);
    return ep;
}

}  // namespace

namespace {
struct UniqueConnectJob {
    ConnectOptions options;
    TwsResult<std::shared_ptr<Client>> operator()() const { return Client::connect(options); }
};
}  // namespace

TwsResult<std::shared_ptr<Client>> Client::connect(const ConnectOptions& options) {
    // One deadline covers resolving, connecting and the whole handshake.
    const auto deadline = Clock::now() + options.timeout;
    auto addr = split_address(options.address);
    if (!addr) return Err{std::move(addr).error()};
    auto fd = open_socket(*addr, deadline, options.timeout);
    if (!fd) return Err{std::move(fd).error()};
    auto conn = std::make_shared<Connection>(*fd, options);
    conn->client_id = options.client_id;
    conn->local = socket_local_endpoint(*fd);
    // on_socket sees the local endpoint before any byte of the handshake is sent.
    if (options.on_socket) options.on_socket(conn->local);
    if (auto h = conn->handshake(deadline); !h) {
        conn->closed_.store(true);
        return Err{std::move(h).error()};
    }
    // The reader starts only after set-up, and from then on reads happen on its thread alone.
    conn->start_reader();
    return std::shared_ptr<Client>(new Client(std::move(conn)));
}

namespace {
// Built outside the coroutine: GCC 12 mishandles a lambda init-capture moved from a coroutine's
// parameter.
UniqueConnectJob connect_job(const ConnectOptions& options) {
    return UniqueConnectJob{options};
}
}  // namespace

asio::awaitable<TwsResult<std::shared_ptr<Client>>> Client::connect_async(ConnectOptions options) {
    // The blocking connect runs through runtime::run_blocking, and a failure of that task is
    // reported as an Io error.
    auto r = co_await runtime::run_blocking(connect_job(options));
    if (!r) co_return Err{TwsError(ErrorKind::Io, fmt::format("connect task failed: {}", r.error().what()))};
    co_return std::move(r.value());
}

// Dropping the Client ends the connection, even though the reader thread still holds a reference
// to it.
Client::~Client() { conn_->stop(); }

int Client::server_version() const noexcept { return conn_->server_version; }
std::int32_t Client::client_id() const noexcept { return conn_->client_id; }
std::int64_t Client::next_order_id() const noexcept { return conn_->next_order_id.load(); }
// fetch_add gives each caller a distinct id; place_order rejects any id outside 1 to kLastOrderId.
std::int32_t Client::take_order_id() noexcept { return static_cast<std::int32_t>(conn_->next_order_id.fetch_add(1)); }
std::vector<std::string> Client::managed_accounts() const {
    std::lock_guard lk(conn_->accounts_mu);
    return conn_->accounts;
}
bool Client::is_connected() const noexcept { return !conn_->closed_.load(); }
const boost::asio::ip::tcp::endpoint& Client::local_endpoint() const noexcept { return conn_->local; }
int Client::next_request_id() noexcept { return conn_->next_request_id(); }

TwsResult<void> Client::send(const MessageLayout& layout, std::span<const FieldValue> values) {
    auto f = encode(layout, values);
    if (!f) return Err{std::move(f).error()};
    return conn_->write(*f);
}

namespace {
template <class... V>
std::vector<FieldValue> with_contract(int id, const Contract& c, V&&... more) {
    auto v = contract_values(c);
    v.emplace_back("req_id", id);
    (v.emplace_back(std::forward<V>(more)), ...);
    return v;
}
}  // namespace

TwsResult<Subscription<DepthRow>> Client::market_depth(const Contract& c, int rows, bool smart_depth) {
    const int id = next_request_id();
    auto values = with_contract(id, c, FieldValue{"num_rows", rows}, FieldValue{"is_smart_depth", smart_depth},
                                FieldValue{"mkt_depth_options", ""});
    // Marked as market data, so a 1101 connectivity message ends it and its owner subscribes
    // again.
    return conn_->open<DepthRow>(id, RouteKind::MarketData, decode_depth, encode(kReqMktDepth, values),
                                 encode(kCancelMktDepth, {{"req_id", id}, {"is_smart_depth", smart_depth}}));
}

TwsResult<Subscription<TradeTick>> Client::tick_by_tick_trades(const Contract& c, std::string_view tick_type) {
    const int id = next_request_id();
    auto values = with_contract(id, c, FieldValue{"tick_type", tick_type}, FieldValue{"number_of_ticks", 0},
                                FieldValue{"ignore_size", false});
    return conn_->open<TradeTick>(id, RouteKind::MarketData, decode_trades, encode(kReqTickByTick, values),
                                  encode(kCancelTickByTick, {{"req_id", id}}));
}

TwsResult<Subscription<MarketTick>> Client::market_data(const Contract& c, std::string_view generic_ticks) {
    const int id = next_request_id();
    auto values = with_contract(id, c, FieldValue{"delta_neutral", false}, FieldValue{"generic_tick_list", generic_ticks},
                                FieldValue{"snapshot", false}, FieldValue{"regulatory_snapshot", false},
                                FieldValue{"mkt_data_options", ""});
    return conn_->open<MarketTick>(id, RouteKind::MarketData, decode_ticks, encode(kReqMktData, values),
                                   encode(kCancelMktData, {{"req_id", id}}));
}

namespace {
TwsResult<Subscription<ContractDetails>> open_contract_details(Connection& conn, int id, const Contract& c,
                                                               std::optional<Clock::time_point> until) {
    auto values = with_contract(id, c, FieldValue{"include_expired", false});
    // TWS has no cancel for contract details: a dropped request's late replies are discarded.
    return conn.open<ContractDetails>(id, RouteKind::Request, decode_details, encode(kReqContractData, values),
                                      std::string(), until);
}
}  // namespace

TwsResult<Subscription<ContractDetails>> Client::contract_details_stream(const Contract& c) {
    return open_contract_details(*conn_, next_request_id(), c, std::nullopt);
}

namespace {
// Folds a contract-details stream into its whole reply.
struct DetailsCollector {
    std::vector<ContractDetails> records;
    std::optional<TwsError> error;
    // False once the reply is complete.
    bool take(std::optional<Item<ContractDetails>> item) {
        // An empty item means the stream ended, through its end marker or through the connection's
        // end.
        if (!item) return false;
        if (auto* d = std::get_if<ContractDetails>(&*item)) records.push_back(std::move(*d));
        else if (auto* e = std::get_if<TwsError>(&*item)) {
            // Only the first error is kept. Records after it are still collected, but result()
            // returns the error.
            if (!error) error = std::move(*e);
        }
        return true;
    }
    TwsResult<std::vector<ContractDetails>> result() {
        if (error) return Err{std::move(*error)};
        return std::move(records);
    }
};
}  // namespace

TwsResult<std::vector<ContractDetails>> Client::contract_details(const Contract& c) {
    auto sub = contract_details_stream(c);
    if (!sub) return Err{std::move(sub).error()};
    DetailsCollector all;
    while (all.take(sub->next())) {
    }
    return all.result();
}

asio::awaitable<TwsResult<std::vector<ContractDetails>>> Client::contract_details_async(Contract c) {
    auto sub = contract_details_stream(c);
    if (!sub) co_return Err{std::move(sub).error()};
    DetailsCollector all;
    while (all.take(co_await sub->next_async())) {
    }
    co_return all.result();
}

Subscription<RawMessage> Client::subscribe_messages(std::vector<int> ids) { return conn_->subscribe_raw(std::move(ids)); }

void Client::route_payload_for_bench(std::string_view payload) { conn_->route(payload); }
void Client::flush_for_bench() { conn_->flush(); }

namespace {

// A blocking request's time limit: it covers waiting for the request before it, writing the request
// and reading the reply.
struct Limit {
    // The deadline starts at construction, so waiting in take_turn counts against the same span as
    // writing and reading.
    explicit Limit(std::chrono::milliseconds span) : span(span), deadline(Clock::now() + span) {}
    std::chrono::milliseconds span;
    Clock::time_point deadline;
    TwsError timed_out(std::string_view what) const {
        return TwsError(ErrorKind::TimedOut, fmt::format("{} within {} ms", what, span.count()));
    }
};

// Reads a reply to its end, its end marker or the time limit, handing each data item to `take`.
template <class T, class Take>
Fetch<T> drain_reply(TwsResult<Subscription<T>> sub, const Limit& limit, Take&& take) {
    Fetch<T> out;
    if (!sub) {
        out.error = std::move(sub).error();
        return out;
    }
    std::optional<TwsError> last_error;
    auto state = sub->drain_until(limit.deadline, [&](Item<T>& item) {
        if (auto* v = std::get_if<T>(&item)) take(std::move(*v), out);
        else if (auto* e = std::get_if<TwsError>(&item)) last_error = std::move(*e);
    });
    // For example, a 5000 ms limit with no end marker by then gives "no complete answer from
    // TWS/Gateway within 5000 ms". The items read so far stay in out.
    if (state == Subscription<T>::State::Pending)
        out.broken = limit.timed_out("no complete answer from TWS/Gateway");
    else if (last_error)
        out.broken = std::move(last_error);
    return out;
}

template <class T>
Fetch<T> collect(TwsResult<Subscription<T>> sub, const Limit& limit) {
    return drain_reply(std::move(sub), limit, [](T&& v, Fetch<T>& out) { out.items.push_back(std::move(v)); });
}

// Waits for a fetch of the same kind to end, within the limit; false when it did not.
bool take_turn(std::unique_lock<std::timed_mutex>& lk, const Limit& limit) { return lk.try_lock_until(limit.deadline); }

template <class T>
Fetch<T> busy(const Limit& limit) {
    Fetch<T> out;
    out.error = limit.timed_out("the fetch before this one did not end");
    return out;
}

}  // namespace

TwsResult<std::vector<std::string>> Client::request_managed_accounts(std::chrono::milliseconds span) {
    const Limit limit(span);
    std::unique_lock lk(conn_->accounts_fetch_mu, std::defer_lock);
    if (!take_turn(lk, limit)) return Err{limit.timed_out("the fetch before this one did not end")};
    // The raw subscription exists before the request is written, so the reply cannot arrive
    // unseen.
    auto sub = conn_->subscribe_raw({msg::kManagedAccts});
    auto frame = encode(kReqManagedAccts, {});
    if (!frame) return Err{std::move(frame).error()};
    if (auto w = conn_->write(*frame, limit.deadline); !w) return Err{std::move(w).error()};
    const auto now = Clock::now();
    // next_for takes a duration, so the deadline is turned back into the time left, or zero when
    // it has passed.
    auto n = sub.next_for(limit.deadline > now ? limit.deadline - now : Clock::duration::zero());
    using S = Subscription<RawMessage>::State;
    if (n.state == S::Pending) return Err{limit.timed_out("no managed accounts from TWS/Gateway")};
    if (n.state == S::End) return Err{TwsError(ErrorKind::NotConnected, "not connected to TWS/Gateway")};
    // This subscription only wants managed-account frames, so an error item here is the
    // connection's loss reason from end_raw.
    if (auto* e = std::get_if<TwsError>(&*n.item)) return Err{std::move(*e)};
    const auto& m = std::get<RawMessage>(*n.item);
    return split_accounts(m.field(field_index(kManagedAccts, "accounts")));
}

Fetch<PositionRow> Client::positions(std::chrono::milliseconds span) {
    const Limit limit(span);
    std::unique_lock lk(conn_->positions_mu, std::defer_lock);
    // positions_mu is held until the reply is drained, so the fixed positions key holds at most
    // one route at a time.
    if (!take_turn(lk, limit)) return busy<PositionRow>(limit);
    auto out = collect(conn_->open<PositionRow>(kPositionsKey, RouteKind::Request, decode_positions,
                                                encode(kReqPositions, {}), std::string(), limit.deadline),
                       limit);
    // The cancel is sent only when the request was opened; a failed open leaves nothing at TWS to
    // cancel.
    if (!out.error) (void)send(kCancelPositions, {});
    return out;
}

Fetch<AccountSummaryRow> Client::account_summary(std::string_view group, std::string_view tags,
                                                 std::chrono::milliseconds span) {
    const Limit limit(span);
    const int id = next_request_id();
    auto out = collect(conn_->open<AccountSummaryRow>(id, RouteKind::Request, decode_summary,
                                                      encode(kReqAccountSummary,
                                                             {{"req_id", id}, {"group", group}, {"tags", tags}}),
                                                      std::string(), limit.deadline),
                       limit);
    // TWS keeps the summary request open until it is cancelled, so it is cancelled here once
    // drained or timed out.
    if (!out.error) (void)send(kCancelAccountSummary, std::vector<FieldValue>{{"req_id", id}});
    return out;
}

Fetch<OrderItem> Client::all_open_orders(std::chrono::milliseconds span) {
    return all_open_orders(span, nullptr);
}

Fetch<OrderItem> Client::all_open_orders(std::chrono::milliseconds span,
                                         const std::function<void(OrderItem&&)>& on_item) {
    const Limit limit(span);
    std::unique_lock lk(conn_->open_orders_mu, std::defer_lock);
    if (!take_turn(lk, limit)) return busy<OrderItem>(limit);
    return drain_reply(conn_->open<OrderItem>(kOpenOrdersKey, RouteKind::Request, decode_orders,
                                              encode(kReqAllOpenOrders, {}), std::string(), limit.deadline),
                       limit, [&](OrderItem&& v, Fetch<OrderItem>& out) {
                           if (on_item) on_item(std::move(v));
                           else out.items.push_back(std::move(v));
                       });
}

TwsResult<SymbolSamples> Client::matching_symbols(std::string_view pattern, std::chrono::milliseconds span) {
    const Limit limit(span);
    const int id = next_request_id();
    auto out = collect(conn_->open<SymbolSamples>(
                           id, RouteKind::Request, decode_samples,
                           encode(kReqMatchingSymbols, {{"req_id", id}, {"pattern", pattern}}), std::string(),
                           limit.deadline),
                       limit);
    if (out.error) return Err{std::move(*out.error)};
    if (out.broken) return Err{std::move(*out.broken)};
    // A reply that ended with no item gives empty samples rather than an error.
    if (out.items.empty()) return SymbolSamples();
    return std::move(out.items.front());
}

Fetch<ContractDetails> Client::contract_details_within(const Contract& c, std::chrono::milliseconds span) {
    const Limit limit(span);
    return collect(open_contract_details(*conn_, next_request_id(), c, limit.deadline), limit);
}

TwsResult<Subscription<PnlUpdate>> Client::pnl(std::string_view account, std::string_view model_code) {
    const int id = next_request_id();
    return conn_->open<PnlUpdate>(id, RouteKind::Request, decode_pnl_update,
                                  encode(kReqPnl, {{"req_id", id}, {"account", account}, {"model_code", model_code}}),
                                  encode(kCancelPnl, {{"req_id", id}}));
}

TwsResult<void> Client::place_order(std::int32_t order_id, const Contract& c, const OrderTicket& o) {
    // Past the order ids the order's answers would be routed as a request's.
    if (!usable_order_id(order_id))
        return Err{TwsError(ErrorKind::InvalidArgument,
                            fmt::format("order id {} is outside 1 to {}", order_id, kLastOrderId))};
    const std::string lmt = o.lmt_price ? format_double(*o.lmt_price) : std::string();  // "" is TWS's unset
    auto values = contract_values(c);
    values.emplace_back("order_id", order_id);
    values.emplace_back("action", o.action);
    values.emplace_back("total_quantity", o.total_quantity);
    values.emplace_back("order_type", o.order_type);
    values.emplace_back("lmt_price", lmt);
    values.emplace_back("tif", o.tif);
    values.emplace_back("account", o.account);
    auto f = encode(kPlaceOrder, values);
    if (!f) return Err{std::move(f).error()};
    return conn_->write(*f);
}

TwsResult<Subscription<RawMessage>> Client::cancel_order(std::int32_t order_id,
                                                         std::optional<std::chrono::steady_clock::time_point> until) {
    // Subscribed before the cancel is written and filtered to this order id, so its statuses and
    // errors cannot be missed.
    auto sub = conn_->subscribe_raw({msg::kOrderStatus, msg::kErrMsg}, order_id);
    auto f = encode(kCancelOrder, {{"order_id", order_id}, {"manual_order_cancel_time", ""}});
    if (!f) return Err{std::move(f).error()};
    if (auto w = conn_->write(*f, until); !w) return Err{std::move(w).error()};
    return sub;
}

Subscription<RawMessage> Client::order_updates() {
    // Gets every order message, including errors about orders, with no order-id filter.
    return conn_->subscribe_raw({msg::kOpenOrder, msg::kOrderStatus, msg::kOpenOrderEnd, msg::kErrMsg});
}

}  // namespace varnel::twsapi
