#include "testing/src/fake_tws/fake_tws.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "twsapi/src/wire.hpp"

namespace varnel::testing {

namespace tws = varnel::twsapi;

namespace tws_frames {

// Each field, the last one included, is followed by a NUL, and frame_payload then wraps the
// result: {"a","b"} gives the payload "a\0b\0".
std::string raw(const Fields& fields) {
    std::string payload;
    for (const auto& f : fields) {
        payload += f;
        payload += '\0';
    }
    return tws::frame_payload(payload);
}

// Big-endian four-byte length: n = 300 gives the bytes 0, 0, 1, 44.
std::string length_prefix(std::uint32_t n) {
    std::string out(4, '\0');
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out;
}

namespace {
// An encode failure throws a logic_error with the error's text; on success the encoded frame is
// moved out.
std::string must(tws::TwsResult<std::string> r) {
    if (!r) throw std::logic_error(r.error().text());
    return std::move(r.value());
}
}  // namespace

std::string error(std::int64_t id, int code, std::string_view message) {
    return must(tws::encode(tws::kErrMsg, {{"id", id}, {"code", code}, {"message", message}}));
}
std::string next_valid_id(std::int64_t id) { return must(tws::encode(tws::kNextValidId, {{"order_id", id}})); }
std::string managed_accounts(std::string_view list) {
    return must(tws::encode(tws::kManagedAccts, {{"accounts", list}}));
}
std::string market_depth(int req_id, int position, int operation, int side, double price, double size) {
    return must(tws::encode(tws::kMarketDepth, {{"req_id", req_id}, {"position", position}, {"operation", operation},
                                                {"side", side}, {"price", price}, {"size", size}}));
}
std::string market_depth_l2(int req_id, int position, std::string_view mm, int operation, int side, double price,
                            double size, bool smart_depth) {
    return must(tws::encode(tws::kMarketDepthL2,
                            {{"req_id", req_id}, {"position", position}, {"market_maker", mm},
                             {"operation", operation}, {"side", side}, {"price", price}, {"size", size},
                             {"is_smart_depth", smart_depth}}));
}
// Built by hand because the message has a common head (req_id, tick_type, time) followed by a part
// chosen by type, here the last-trade part. The message id is written first, then both field
// groups, and the result is framed.
std::string tick_by_tick_last(int req_id, int tick_type, std::int64_t time, double price, double size, int attr_mask,
                              std::string_view exchange, std::string_view special) {
    std::string payload = std::to_string(tws::msg::kTickByTick);
    payload += '\0';
    (void)tws::append_fields(payload, tws::kTickByTick, {{"req_id", req_id}, {"tick_type", tick_type}, {"time", time}});
    (void)tws::append_fields(payload, tws::kTickByTickLast,
                             {{"price", price}, {"size", size}, {"attr_mask", attr_mask}, {"exchange", exchange},
                              {"special_conditions", special}});
    return tws::frame_payload(payload);
}
std::string tick_price(int req_id, int tick_type, double price, double size, int attr_mask) {
    return must(tws::encode(tws::kTickPrice, {{"req_id", req_id}, {"tick_type", tick_type}, {"price", price},
                                              {"size", size}, {"attr_mask", attr_mask}}));
}
std::string tick_size(int req_id, int tick_type, double size) {
    return must(tws::encode(tws::kTickSize, {{"req_id", req_id}, {"tick_type", tick_type}, {"size", size}}));
}
std::string tick_string(int req_id, int tick_type, std::string_view value) {
    return must(tws::encode(tws::kTickString, {{"req_id", req_id}, {"tick_type", tick_type}, {"value", value}}));
}
std::string tick_generic(int req_id, int tick_type, double value) {
    return must(tws::encode(tws::kTickGeneric, {{"req_id", req_id}, {"tick_type", tick_type}, {"value", value}}));
}
// The sec-id count is written before the pairs and then one kSecIdPair group follows per entry, so
// the count matches the pairs sent. Security type, exchange and currency are fixed, and the local
// symbol, market name and trading class all carry the symbol.
std::string contract_data(int req_id, const ContractDataSpec& s) {
    std::string payload = std::to_string(tws::msg::kContractData);
    payload += '\0';
    const auto count = static_cast<std::int64_t>(s.sec_ids.size());
    (void)tws::append_fields(payload, tws::kContractData,
                             {{"req_id", req_id}, {"symbol", s.symbol}, {"sec_type", "STK"}, {"exchange", "SMART"},
                              {"currency", "USD"}, {"local_symbol", s.symbol}, {"market_name", s.symbol},
                              {"trading_class", s.symbol}, {"con_id", s.con_id}, {"min_tick", 0.01},
                              {"multiplier", ""}, {"long_name", s.long_name}, {"primary_exchange", "NASDAQ"},
                              {"industry", s.industry}, {"category", s.category}, {"time_zone_id", "US/Eastern"},
                              {"sec_id_list_count", count}});
    for (const auto& [tag, value] : s.sec_ids)
        (void)tws::append_fields(payload, tws::kSecIdPair, {{"tag", tag}, {"value", value}});
    (void)tws::append_fields(payload, tws::kContractDataTail, {{"stock_type", "COMMON"}});
    return tws::frame_payload(payload);
}
std::string contract_data_end(int req_id) { return must(tws::encode(tws::kContractDataEnd, {{"req_id", req_id}})); }

// Mixes spec groups with raw fields. Optional groups appear only when the order asks for them: a
// delta-neutral type adds its group, each combo leg adds one leg group, and a positive scale
// increment adds the extra scale group. The remaining fields are pushed one by one in wire order.
std::string open_order(const OpenOrderSpec& o) {
    std::string p = std::to_string(tws::msg::kOpenOrder);
    p += '\0';
    (void)tws::append_fields(p, tws::kOpenOrder,
                             {{"order_id", o.order_id}, {"con_id", o.con_id}, {"symbol", o.symbol},
                              {"sec_type", "STK"}, {"exchange", "SMART"}, {"currency", "USD"},
                              {"local_symbol", o.symbol}, {"trading_class", o.symbol}, {"action", o.action},
                              {"total_quantity", o.quantity}, {"order_type", o.order_type},
                              {"lmt_price", o.lmt_price}, {"aux_price", kUnset}, {"tif", o.tif},
                              {"account", o.account}, {"open_close", "O"}, {"order_ref", o.order_ref},
                              {"client_id", 7}, {"perm_id", 123456},
                              {"delta_neutral_order_type", o.delta_neutral_order_type}});
    if (!o.delta_neutral_order_type.empty()) (void)tws::append_fields(p, tws::kOpenOrderDeltaNeutral, {{"dn_con_id", 1}});
    (void)tws::append_fields(p, tws::kOpenOrderMid, {{"combo_legs_count", o.combo_legs}});
    for (int i = 0; i < o.combo_legs; ++i) (void)tws::append_fields(p, tws::kOpenOrderComboLeg, {{"leg_action", "BUY"}});
    auto put = [&](std::string_view v) {
        p += v;
        p += '\0';
    };
    put("0");  // order combo leg prices
    put("0");  // smart combo routing params
    put("");
    put("");
    put(o.scale_price_increment);
    // A non-empty increment that does not parse counts as 0, so it is written but adds no scale
    // group.
    if (!o.scale_price_increment.empty() && tws::parse_plain_double(o.scale_price_increment).value_or(0) > 0)
        (void)tws::append_fields(p, tws::kOpenOrderScaleMore, {});
    put("");   // hedge type
    put("0");  // opt out smart routing
    put("");   // clearing account
    put("");   // clearing intent
    put("0");  // not held
    put("0");  // no delta-neutral contract
    put(o.algo_strategy);
    // An algo strategy is followed by one parameter: a count of 1 and a single tag/value pair.
    if (!o.algo_strategy.empty()) {
        put("1");
        put("maxPctVol");
        put("0.1");
    }
    put("0");  // solicited
    put("0");  // what-if
    put(o.status);
    // Fifteen trailing empty fields complete the frame.
    for (const char* rest : {"", "", "", "", "", "", "", "", "", "", "", "", "", "", ""}) put(rest);
    return tws::frame_payload(p);
}
std::string order_status(std::int32_t order_id, std::string_view status, double filled, double remaining,
                         double avg_fill_price) {
    return must(tws::encode(tws::kOrderStatus, {{"order_id", order_id}, {"status", status}, {"filled", filled},
                                                {"remaining", remaining}, {"avg_fill_price", avg_fill_price},
                                                {"perm_id", 123456}, {"client_id", 7}}));
}
std::string open_order_end() { return must(tws::encode(tws::kOpenOrderEnd, {})); }
std::string position(std::string_view account, std::int64_t con_id, std::string_view symbol, double pos,
                     double avg_cost) {
    return must(tws::encode(tws::kPositionData, {{"account", account}, {"con_id", con_id}, {"symbol", symbol},
                                                 {"sec_type", "STK"}, {"exchange", "NASDAQ"}, {"currency", "USD"},
                                                 {"local_symbol", symbol}, {"trading_class", symbol},
                                                 {"position", pos}, {"avg_cost", avg_cost}}));
}
std::string position_end() { return must(tws::encode(tws::kPositionEnd, {})); }
std::string account_summary(int req_id, std::string_view account, std::string_view tag, std::string_view value,
                            std::string_view currency) {
    return must(tws::encode(tws::kAccountSummary, {{"req_id", req_id}, {"account", account}, {"tag", tag},
                                                   {"value", value}, {"currency", currency}}));
}
std::string account_summary_end(int req_id) {
    return must(tws::encode(tws::kAccountSummaryEnd, {{"req_id", req_id}}));
}
// Each sample writes its derivative count, then the raw derivative strings, then its description
// group.
std::string symbol_samples(int req_id, const std::vector<SampleSpec>& samples) {
    std::string p = std::to_string(tws::msg::kSymbolSamples);
    p += '\0';
    (void)tws::append_fields(p, tws::kSymbolSamples,
                             {{"req_id", req_id}, {"sample_count", static_cast<std::int64_t>(samples.size())}});
    for (const auto& s : samples) {
        (void)tws::append_fields(p, tws::kSymbolSample,
                                 {{"con_id", s.con_id}, {"symbol", s.symbol}, {"sec_type", s.sec_type},
                                  {"primary_exchange", s.primary_exchange}, {"currency", s.currency},
                                  {"deriv_count", static_cast<std::int64_t>(s.derivatives.size())}});
        for (const auto& d : s.derivatives) {
            p += d;
            p += '\0';
        }
        (void)tws::append_fields(p, tws::kSymbolSampleTail, {{"description", s.description}});
    }
    return tws::frame_payload(p);
}
std::string pnl(int req_id, double daily, std::string_view unrealized, std::string_view realized) {
    return must(tws::encode(tws::kPnl, {{"req_id", req_id}, {"daily_pnl", daily}, {"unrealized_pnl", unrealized},
                                        {"realized_pnl", realized}}));
}

}  // namespace tws_frames

// ---------------------------------------------------------------------------------------------------

namespace {

// One accepted socket. send is serialised by write_mu_, and reads happen only on the connection's
// serving thread. The pause flag lets a test stop the serving loop from reading, and closing_
// releases a paused loop at shutdown.
class Conn final : public FakeTwsConnection {
public:
    Conn(int n, int fd) : n_(n), fd_(fd) {}
    ~Conn() override {
        if (fd_ >= 0) ::close(fd_);
    }
    int id() const override { return n_; }
    std::int32_t client_id() const override { return client_id_; }
    // Loops until every byte is written. EINTR retries, while any other error or a zero return
    // drops the rest without a report. MSG_NOSIGNAL keeps a peer that has hung up from raising
    // SIGPIPE.
    void send(std::string_view bytes) override {
        std::lock_guard lk(write_mu_);
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // shutdown rather than close, so the descriptor stays valid for the serving thread while the
    // peer sees the stream end in order.
    void close() override { ::shutdown(fd_, SHUT_RDWR); }
    void reset() override {
        // Linger on with a zero timeout makes the close send a reset instead of a FIN.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::shutdown(fd_, SHUT_RD);
        // write_mu_ is held across the close and the reopen, so a concurrent send waits until fd_
        // names the new descriptor.
        std::lock_guard lk(write_mu_);
        ::close(fd_);
        fd_ = ::open("/dev/null", O_RDONLY);  // keeps the number taken until the thread ends
    }
    // Reads exactly n bytes; false at EOF or error.
    bool read_exact(char* out, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd_, out + got, n - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    // The next frame's fields; nullopt at the end.
    std::optional<Fields> read_frame() {
        char len[4];
        if (!read_exact(len, 4)) return std::nullopt;
        const auto* u = reinterpret_cast<const unsigned char*>(len);
        const std::uint32_t n = (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
        // A length above 16 MiB (16 << 20) is treated as the end of the stream.
        if (n > (16u << 20)) return std::nullopt;
        std::string payload(n, '\0');
        if (!read_exact(payload.data(), n)) return std::nullopt;
        // Splitting keeps empty fields between NULs and drops only the final terminator:
        // "a\0\0b\0" gives "a", "", "b". A payload without a final NUL keeps its last piece, and
        // an empty payload gives no fields.
        Fields f;
        std::size_t start = 0;
        while (start < payload.size()) {
            auto end = payload.find('\0', start);
            if (end == std::string::npos) end = payload.size();
            f.emplace_back(payload.substr(start, end - start));
            start = end + 1;
        }
        return f;
    }
    // Reads and throws away whatever the client sends until it closes or an error occurs, so the
    // fake holds the connection open without ever answering.
    void wait_for_close() {
        char buf[256];
        while (true) {
            ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
        }
    }
    // closing_ is set before the socket is shut, so a loop paused in wait_unpaused leaves and one
    // blocked in recv returns.
    void shutdown_now() {
        {
            std::lock_guard lk(pause_mu_);
            closing_ = true;
        }
        pause_cv_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
    }
    void set_paused(bool paused) {
        {
            std::lock_guard lk(pause_mu_);
            paused_ = paused;
        }
        pause_cv_.notify_all();
    }
    // Waits while reading is paused; false once the fake is shutting down.
    bool wait_unpaused() {
        std::unique_lock lk(pause_mu_);
        // Closing wins over pausing: once closing_ is set, the wait ends and returns false even
        // while paused.
        pause_cv_.wait(lk, [&] { return !paused_ || closing_; });
        return !closing_;
    }

    // Set by serve after it parses the start message; read through client_id().
    std::int32_t client_id_ = 0;

private:
    int n_;
    int fd_;
    std::mutex write_mu_;
    std::mutex pause_mu_;
    std::condition_variable pause_cv_;
    bool paused_ = false;
    bool closing_ = false;
};

}  // namespace

// Shared through shared_ptr by FakeTws, the acceptor thread and every serving thread, which
// capture it instead of the FakeTws.
struct FakeTws::Impl {
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::thread acceptor;
    std::atomic<bool> stopping{false};

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    FakeTwsOptions options;
    std::map<int, Script> scripts;
    std::vector<Request> requests;
    // Connection numbers start at 1, and conns[n-1] holds connection n. Entries are never removed,
    // so a number stays valid for the fake's whole life.
    std::vector<std::shared_ptr<Conn>> conns;  // index n-1
    std::set<int> ended;
    std::vector<std::int32_t> client_ids;
    // Stays 0 until a connection finishes start-up; conn(0) resolves to it.
    int started = 0;  // the latest connection past start-up
    std::vector<std::thread> threads;

    void serve(std::shared_ptr<Conn> c);
    void finish(int n) {
        std::lock_guard lk(mu);
        ended.insert(n);
        cv.notify_all();
    }
    std::shared_ptr<Conn> conn(int n) {
        std::lock_guard lk(mu);
        // 0 means the latest started connection. A number out of range, or 0 before any start-up,
        // gives nullptr, and the public send, close and reset then do nothing.
        if (n == 0) n = started;
        if (n <= 0 || static_cast<std::size_t>(n) > conns.size()) return nullptr;
        return conns[static_cast<std::size_t>(n - 1)];
    }
};

void FakeTws::Impl::serve(std::shared_ptr<Conn> c) {
    // Options are copied once under the lock, so set_options during a handshake affects only later
    // connections.
    FakeTwsOptions opt;
    {
        std::lock_guard lk(mu);
        opt = options;
    }
    // The greeting: "API\0" then one frame with the version range.
    char api[4];
    // Anything other than the exact four bytes "API\0" ends the connection without a reply.
    if (!c->read_exact(api, 4) || std::memcmp(api, "API\0", 4) != 0) return finish(c->id());
    if (opt.handshake == FakeHandshake::CloseAtHello) {
        c->close();
        return finish(c->id());
    }
    if (opt.handshake == FakeHandshake::ResetAtHello) {
        c->reset();
        return finish(c->id());
    }
    // CloseAtHello and ResetAtHello act before the version range is read; SilentAtHello reads it
    // and then never answers.
    auto range = c->read_frame();
    if (!range) return finish(c->id());
    if (opt.handshake == FakeHandshake::SilentAtHello) {
        c->wait_for_close();
        return finish(c->id());
    }
    // GarbageVersion sends the configured text in place of the number and then stays silent, as
    // SilentAfterVersion does.
    const std::string version =
        opt.handshake == FakeHandshake::GarbageVersion ? opt.garbage_version : std::to_string(opt.server_version);
    c->send(tws_frames::raw({version, "20260101 09:30:00 EST"}));
    if (opt.handshake == FakeHandshake::CloseAfterVersion) {
        c->close();
        return finish(c->id());
    }
    if (opt.handshake == FakeHandshake::SilentAfterVersion || opt.handshake == FakeHandshake::GarbageVersion) {
        c->wait_for_close();
        return finish(c->id());
    }
    auto start = c->read_frame();
    // The start message must have at least three fields with the start-API id first; the client id
    // is the third field.
    if (!start || start->size() < 3 || (*start)[0] != std::to_string(tws::msg::kStartApi)) return finish(c->id());
    std::int32_t cid = 0;
    // A client id that does not parse leaves cid at 0.
    std::from_chars((*start)[2].data(), (*start)[2].data() + (*start)[2].size(), cid);
    c->client_id_ = cid;
    {
        std::lock_guard lk(mu);
        // Recorded before the in-use check, so refused client ids also appear in client_ids().
        client_ids.push_back(cid);
    }
    // A client id listed as in use gets error 326 with the configured text, and the connection is
    // closed.
    if (opt.client_ids_in_use.count(cid)) {
        c->send(tws_frames::error(-1, 326, opt.in_use_text));
        c->close();
        return finish(c->id());
    }
    std::string hello;
    // The start-up burst is sent as one write: setup notices, the next valid id, the accounts
    // joined by commas (["A","B"] gives "A,B"), then farm notices.
    for (const auto& [code, text] : opt.setup_notices) hello += tws_frames::error(-1, code, text);
    hello += tws_frames::next_valid_id(opt.next_valid_id);
    std::string list;
    for (const auto& a : opt.accounts) list += (list.empty() ? "" : ",") + a;
    hello += tws_frames::managed_accounts(list);
    for (const auto& [code, text] : opt.farm_notices) hello += tws_frames::error(-1, code, text);
    {
        std::lock_guard lk(mu);
        // started is set and waiters are woken before the burst is sent.
        started = c->id();
        cv.notify_all();
    }
    c->send(hello);
    while (c->wait_unpaused()) {
        auto f = c->read_frame();
        if (!f) break;
        // An empty frame is skipped and not logged.
        if (f->empty()) continue;
        int id = -1;
        // The message id is field 0. If it does not parse, id stays -1, and only a script
        // registered for -1 would run.
        std::from_chars((*f)[0].data(), (*f)[0].data() + (*f)[0].size(), id);
        Script script;
        {
            std::lock_guard lk(mu);
            // Each frame is logged, and waiters woken, before its script runs, so wait_request can
            // return before the reply has gone out.
            requests.push_back({c->id(), *f});
            if (auto it = scripts.find(id); it != scripts.end()) script = it->second;
            cv.notify_all();
        }
        // The script was copied out and runs without the lock, so it can call back into FakeTws
        // (send, options, set_options) without deadlocking on mu.
        if (script) script(*c, *f);
    }
    // Reached when the client closes, a read fails, an oversized frame arrives, or shutdown
    // releases a paused loop.
    finish(c->id());
}

FakeTws::FakeTws(FakeTwsOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    // Accepted sockets take the listener's buffer size (it must be set before listen to shape the window).
    if (const int rb = impl_->options.receive_buffer; fd >= 0 && rb > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0)
        throw std::runtime_error("fake TWS: cannot listen on 127.0.0.1");
    // Binding to port 0 lets the kernel choose; getsockname then reads back the chosen port.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    impl_->listen_fd = fd;
    impl_->port = ntohs(a.sin_port);
    // The acceptor captures the Impl shared_ptr, not this.
    auto impl = impl_;
    impl_->acceptor = std::thread([impl] {
        while (!impl->stopping.load()) {
            pollfd p{impl->listen_fd, POLLIN, 0};
            // The 200 ms poll timeout lets the loop recheck stopping even when no client connects.
            // A failed poll or accept is simply retried.
            if (::poll(&p, 1, 200) <= 0) continue;
            int c = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lk(impl->mu);
            // Numbered in accept order under mu, so the first accepted connection is 1.
            auto conn = std::make_shared<Conn>(static_cast<int>(impl->conns.size()) + 1, c);
            impl->conns.push_back(conn);
            impl->cv.notify_all();
            // Serving threads are kept in threads so the destructor can join them.
            impl->threads.emplace_back([impl, conn] { impl->serve(conn); });
        }
    });
}

FakeTws::~FakeTws() {
    // Shutdown order: stop and join the acceptor first so no new Conn or thread is added, then
    // shut every connection (which also frees paused loops), then join the serving threads outside
    // the lock, because a finishing thread takes mu in finish.
    impl_->stopping.store(true);
    ::shutdown(impl_->listen_fd, SHUT_RDWR);  // wakes the acceptor's poll at once
    impl_->acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(impl_->mu);
        for (auto& c : impl_->conns) c->shutdown_now();
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) t.join();
    ::close(impl_->listen_fd);
}

std::uint16_t FakeTws::port() const { return impl_->port; }
std::string FakeTws::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void FakeTws::set_options(FakeTwsOptions options) {
    std::lock_guard lk(impl_->mu);
    impl_->options = std::move(options);
}

FakeTwsOptions FakeTws::options() const {
    std::lock_guard lk(impl_->mu);
    return impl_->options;
}

void FakeTws::on(int msg_id, Script script) {
    std::lock_guard lk(impl_->mu);
    impl_->scripts[msg_id] = std::move(script);
}

std::vector<FakeTws::Request> FakeTws::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->requests;
}

std::vector<FakeTws::Request> FakeTws::requests(int msg_id) const {
    std::lock_guard lk(impl_->mu);
    // Matches field 0, compared as text, against the decimal message id.
    std::vector<Request> out;
    for (const auto& r : impl_->requests)
        if (!r.fields.empty() && r.fields[0] == std::to_string(msg_id)) out.push_back(r);
    return out;
}

std::optional<FakeTws::Request> FakeTws::wait_request(int msg_id, std::chrono::milliseconds limit,
                                                      std::size_t nth) const {
    // nth counts from 0 among the matching requests, so nth = 1 returns the second. seen
    // increments only on a match because of the short-circuit. Returns nullopt if no such request
    // appears within the limit.
    std::unique_lock lk(impl_->mu);
    std::optional<Request> found;
    const std::string id = std::to_string(msg_id);
    impl_->cv.wait_for(lk, limit, [&] {
        std::size_t seen = 0;
        for (const auto& r : impl_->requests)
            if (!r.fields.empty() && r.fields[0] == id && seen++ == nth) {
                found = r;
                return true;
            }
        return false;
    });
    return found;
}

// Counts every connection ever accepted, ended ones included.
int FakeTws::connections() const {
    std::lock_guard lk(impl_->mu);
    return static_cast<int>(impl_->conns.size());
}

std::vector<std::int32_t> FakeTws::client_ids() const {
    std::lock_guard lk(impl_->mu);
    return impl_->client_ids;
}

bool FakeTws::ended(int n) const {
    std::lock_guard lk(impl_->mu);
    return impl_->ended.count(n) > 0;
}

bool FakeTws::wait_ended(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, limit, [&] { return impl_->ended.count(n) > 0; });
}

bool FakeTws::wait_connections(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, limit, [&] { return static_cast<int>(impl_->conns.size()) >= n; });
}

void FakeTws::send(std::string_view bytes, int connection) {
    if (auto c = impl_->conn(connection)) c->send(bytes);
}
void FakeTws::close(int connection) {
    if (auto c = impl_->conn(connection)) c->close();
}
void FakeTws::reset(int connection) {
    if (auto c = impl_->conn(connection)) c->reset();
}
// Pausing takes effect before the next read; a loop already inside read_frame finishes that frame
// first.
void FakeTws::stop_reading(int connection) {
    if (auto c = impl_->conn(connection)) c->set_paused(true);
}
void FakeTws::resume_reading(int connection) {
    if (auto c = impl_->conn(connection)) c->set_paused(false);
}

// The broker's accounts are written into the options, so the start-up burst of later connections
// lists them too, and kReqManagedAccts answers with the same comma-joined list.
void install_broker(FakeTws& tws, FakeBrokerData data) {
    auto d = std::make_shared<FakeBrokerData>(std::move(data));
    FakeTwsOptions o = tws.options();
    o.accounts = d->accounts;
    tws.set_options(std::move(o));
    // Request ids are read at the field index that the wire spec gives for req_id.
    auto req_id = [](const Fields& f, std::size_t at) { return std::stoi(f.at(at)); };
    tws.on(tws::msg::kReqManagedAccts, [d](FakeTwsConnection& c, const Fields&) {
        std::string list;
        for (const auto& a : d->accounts) list += (list.empty() ? "" : ",") + a;
        c.send(tws_frames::managed_accounts(list));
    });
    // Whole replies built once, so the fake's own time stays out of what is measured against it.
    auto positions = std::make_shared<std::string>();
    for (const auto& p : d->position_frames) *positions += p;
    *positions += tws_frames::position_end();
    auto orders = std::make_shared<std::string>();
    for (const auto& o : d->order_frames) *orders += o;
    *orders += tws_frames::open_order_end();
    tws.on(tws::msg::kReqPositions, [positions](FakeTwsConnection& c, const Fields&) { c.send(*positions); });
    // Each summary row supplies four strings, used as account, tag, value and currency. The end
    // frame carries the request's own id.
    tws.on(tws::msg::kReqAccountSummary, [d, req_id](FakeTwsConnection& c, const Fields& f) {
        const int id = req_id(f, tws::field_index(tws::kReqAccountSummary, "req_id"));
        std::string all;
        for (const auto& r : d->summary) all += tws_frames::account_summary(id, r[0], r[1], r[2], r[3]);
        c.send(all + tws_frames::account_summary_end(id));
    });
    tws.on(tws::msg::kReqAllOpenOrders, [orders](FakeTwsConnection& c, const Fields&) { c.send(*orders); });
    tws.on(tws::msg::kReqMatchingSymbols, [d, req_id](FakeTwsConnection& c, const Fields& f) {
        c.send(tws_frames::symbol_samples(req_id(f, tws::field_index(tws::kReqMatchingSymbols, "req_id")), d->samples));
    });
    tws.on(tws::msg::kReqContractData, [d, req_id](FakeTwsConnection& c, const Fields& f) {
        const int id = req_id(f, tws::field_index(tws::kReqContractData, "req_id"));
        // An unknown symbol gets a single error-200 frame and no end frame. A known symbol gets
        // one contract frame per shape, then the end frame.
        auto it = d->details.find(f.at(tws::field_index(tws::kReqContractData, "symbol")));
        if (it == d->details.end()) {
            c.send(tws_frames::error(id, 200, "No security definition has been found for the request"));
            return;
        }
        std::string all;
        for (const auto& shape : it->second) all += tws_frames::contract_data(id, shape);
        c.send(all + tws_frames::contract_data_end(id));
    });
    tws.on(tws::msg::kReqPnl, [d, req_id](FakeTwsConnection& c, const Fields& f) {
        const int id = req_id(f, tws::field_index(tws::kReqPnl, "req_id"));
        // refuse_pnl takes precedence over silent_pnl. silent_pnl sends nothing; otherwise one PnL
        // frame with a daily value of 0 is sent.
        if (d->refuse_pnl) c.send(tws_frames::error(id, 321, "Error validating request: P&L is not available"));
        else if (!d->silent_pnl) c.send(tws_frames::pnl(id, 0.0));
    });
}

// Shared by the FakeOrders handle and the scripts that install_orders registers. tws is a plain
// pointer, so the FakeTws must outlive every script run and every fill call.
struct FakeOrders::State {
    FakeTws* tws = nullptr;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::map<std::int32_t, Order> orders;
    CancelReply cancel_reply = CancelReply::Normal;
    std::int64_t exec_seq = 0;
};

namespace {

// Each order's con_id is 1000 plus its id (order 5 gets 1005), and an empty limit price is sent as
// kUnset. The open-order frame is followed by a status frame with remaining = quantity - filled.
std::string order_frames(const FakeOrders::Order& o, std::string_view status) {
    tws_frames::OpenOrderSpec shape;
    shape.order_id = o.id;
    shape.symbol = o.symbol;
    shape.con_id = 1000 + o.id;
    shape.action = o.action;
    shape.quantity = o.quantity;
    shape.order_type = o.order_type;
    shape.lmt_price = o.lmt_price.empty() ? std::string(tws_frames::kUnset) : o.lmt_price;
    shape.tif = o.tif;
    shape.account = o.account;
    shape.status = std::string(status);
    return tws_frames::open_order(shape) + tws_frames::order_status(o.id, status, o.filled, o.quantity - o.filled, 0);
}

// Orders in these states refuse both fills and cancels.
bool final_status(std::string_view s) { return s == "Filled" || s == "Cancelled" || s == "ApiCancelled" || s == "Inactive"; }

}  // namespace

std::vector<FakeOrders::Order> FakeOrders::orders() const {
    std::lock_guard lk(st_->mu);
    std::vector<Order> out;
    for (const auto& [id, o] : st_->orders) out.push_back(o);
    return out;
}

std::optional<FakeOrders::Order> FakeOrders::wait_order(std::int32_t id, std::chrono::milliseconds limit) const {
    std::unique_lock lk(st_->mu);
    // Waits until the order id has been placed, then returns a copy.
    if (!st_->cv.wait_for(lk, limit, [&] { return st_->orders.count(id) > 0; })) return std::nullopt;
    return st_->orders.at(id);
}

void FakeOrders::set_cancel_reply(CancelReply r) {
    std::lock_guard lk(st_->mu);
    st_->cancel_reply = r;
}

bool FakeOrders::fill(std::int32_t id, double quantity, double price) {
    // Frames are built under the lock and sent after it is released, to the connection that placed
    // the order.
    std::string frames;
    int conn = 0;
    {
        std::lock_guard lk(st_->mu);
        auto it = st_->orders.find(id);
        if (it == st_->orders.end() || final_status(it->second.status)) return false;
        Order& o = it->second;
        // The fill is capped at the quantity: with 100 ordered, fills of 60 and then 60 give 100
        // filled and Filled. A partial fill leaves the status at Submitted.
        o.filled = std::min(o.quantity, o.filled + quantity);
        o.status = o.filled >= o.quantity ? "Filled" : "Submitted";
        conn = o.connection;
        // exec_seq makes each execution id unique within this desk.
        const std::string exec_id = "0001f4e8.00000001." + std::to_string(++st_->exec_seq);
        const std::string qty = tws::format_double(quantity), px = tws::format_double(price);
        // Execution (11) and commission report (59): the client's order stream does not read them.
        frames += tws_frames::raw({"11", "-1", std::to_string(id), std::to_string(1000 + id), o.symbol, "STK", "",
                                   "0", "", "", "SMART", "USD", o.symbol, o.symbol, exec_id, "20260101 10:00:00",
                                   o.account, "ISLAND", o.action == "BUY" ? "BOT" : "SLD", qty, px, "123456", "7",
                                   "0", tws::format_double(o.filled), px, "", "", "", "", "1"});
        frames += tws_frames::raw({"59", "1", exec_id, "1", "USD", tws_frames::kUnset, tws_frames::kUnset, ""});
        // The status frame comes first and then the full open-order frames, so the client sees the
        // new state both ways.
        frames += tws_frames::order_status(id, o.status, o.filled, o.quantity - o.filled, price);
        frames += order_frames(o, o.status);
    }
    st_->tws->send(frames, conn);
    return true;
}

// Registers the place and cancel scripts; each reply goes to the connection that sent the request.
std::shared_ptr<FakeOrders> install_orders(FakeTws& tws) {
    auto desk = std::make_shared<FakeOrders>();
    desk->st_ = std::make_shared<FakeOrders::State>();
    auto st = desk->st_;
    st->tws = &tws;
    // Field positions come by name from the kPlaceOrder spec.
    auto at = [](const Fields& f, std::string_view name) -> const std::string& {
        return f.at(tws::field_at(tws::kPlaceOrder, name));
    };
    tws.on(tws::msg::kPlaceOrder, [st, at](FakeTwsConnection& c, const Fields& f) {
        FakeOrders::Order o;
        o.id = std::stoi(at(f, "order_id"));
        o.connection = c.id();
        o.symbol = at(f, "symbol");
        o.action = at(f, "action");
        // A quantity that does not parse becomes 0.
        o.quantity = tws::parse_plain_double(at(f, "total_quantity")).value_or(0);
        o.order_type = at(f, "order_type");
        o.lmt_price = at(f, "lmt_price");
        o.tif = at(f, "tif");
        o.account = at(f, "account");
        o.status = "Submitted";
        {
            std::lock_guard lk(st->mu);
            // A repeated order id gets error 103 and leaves the existing order untouched.
            if (st->orders.count(o.id)) {
                c.send(tws_frames::error(o.id, 103, "Duplicate order id"));
                return;
            }
            st->orders[o.id] = o;
            // Later connections start above every id placed so far.
            FakeTwsOptions opt = st->tws->options();
            // With order 41 placed and next_valid_id at 10, the option becomes 42.
            opt.next_valid_id = std::max<std::int64_t>(opt.next_valid_id, std::int64_t{o.id} + 1);
            st->tws->set_options(std::move(opt));
        }
        st->cv.notify_all();
        // wait_order waiters are woken first, and the acknowledgement is sent after the lock is
        // released.
        c.send(order_frames(o, "Submitted"));
    });
    tws.on(tws::msg::kCancelOrder, [st](FakeTwsConnection& c, const Fields& f) {
        // Unknown ids and orders already in a final state get errors whatever cancel_reply says.
        // Otherwise cancel_reply picks the outcome: Silent sends nothing and keeps the order open,
        // ErrorOnly sends an error and keeps it open, FilledStatus fills it completely, and Normal
        // cancels it and adds the 202 notice after the status.
        const std::int32_t id = std::stoi(f.at(tws::field_at(tws::kCancelOrder, "order_id")));
        std::string out;
        {
            std::lock_guard lk(st->mu);
            auto it = st->orders.find(id);
            if (it == st->orders.end()) {
                out = tws_frames::error(id, 10147, "OrderId " + std::to_string(id) + " that needs to be cancelled is not found.");
            } else if (final_status(it->second.status)) {
                out = tws_frames::error(id, 161, "Cancel attempted when order is not in a cancellable state.");
            } else {
                switch (st->cancel_reply) {
                    case FakeOrders::CancelReply::Silent: break;
                    case FakeOrders::CancelReply::ErrorOnly: out = tws_frames::error(id, 10148, "OrderId cannot be cancelled"); break;
                    case FakeOrders::CancelReply::FilledStatus:
                        it->second.filled = it->second.quantity;
                        it->second.status = "Filled";
                        out = tws_frames::order_status(id, "Filled", it->second.quantity, 0, 1);
                        break;
                    case FakeOrders::CancelReply::Normal:
                        it->second.status = "Cancelled";
                        out = tws_frames::order_status(id, "Cancelled", it->second.filled,
                                                       it->second.quantity - it->second.filled, 0) +
                              tws_frames::error(id, 202, "Order Canceled - reason:");
                        break;
                }
            }
        }
        // Under Silent, out stays empty, so nothing is sent.
        if (!out.empty()) c.send(out);
    });
    return desk;
}

}  // namespace varnel::testing
