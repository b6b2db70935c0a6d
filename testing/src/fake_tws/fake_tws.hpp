#pragma once
// A fake TWS/Gateway on 127.0.0.1 (port from the OS), speaking the socket protocol from the client's
// own message table: the server side of the handshake, start-up (next valid id, managed accounts,
// farm notices), replies scripted by message id, pushes, malformed and oversized frames, resets, and
// a record of every request's fields and of each connection's end.
//
//   FakeTws tws;                                          // or FakeTws tws({.client_ids_in_use = {1100}})
//   tws.on(10, [](FakeTwsConnection& c, const Fields& f) { c.send(tws_frames::market_depth(...)); });
//   auto req = tws.wait_request(10);                      // the fields of the first request 10
//
// Each connection is served by its own thread; scripts run there. Everything else may be called from
// any thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/src/eventually.hpp"

namespace varnel::testing {

using Fields = std::vector<std::string>;

enum class FakeHandshake {
    Normal,
    CloseAtHello,        // close as soon as the client's greeting arrives
    ResetAtHello,        // reset the connection at the greeting
    SilentAtHello,       // never answer the greeting
    GarbageVersion,      // answer the greeting with `garbage_version` as the version
    CloseAfterVersion,   // send the version, then close before the next valid id
    SilentAfterVersion,  // send the version, then say nothing more
};

struct FakeTwsOptions {
    int server_version = 176;
    std::string garbage_version = "abc";
    FakeHandshake handshake = FakeHandshake::Normal;
    std::int64_t next_valid_id = 1;
    std::vector<std::string> accounts{"DU1234567"};
    std::set<int> client_ids_in_use;  // answered with error 326, then closed
    std::string in_use_text = "Unable to connect as the client id is already in use. Retry with a unique client id.";
    std::vector<std::pair<int, std::string>> setup_notices;  // errors for id -1 before the next valid id
    std::vector<std::pair<int, std::string>> farm_notices{
        {2104, "Market data farm connection is OK:usfarm"},
        {2106, "HMDS data farm connection is OK:ushmds"},
        {2158, "Sec-def data farm connection is OK:secdefil"}};
    int receive_buffer = 0;  // bytes of the fake's socket receive buffer; 0: the system's
};

class FakeTwsConnection {
public:
    virtual ~FakeTwsConnection() = default;
    virtual int id() const = 0;
    virtual std::int32_t client_id() const = 0;
    virtual void send(std::string_view bytes) = 0;  // frames from tws_frames, or any raw bytes
    virtual void close() = 0;                       // orderly close (EOF at the client)
    virtual void reset() = 0;                       // RST at the client
};

class FakeTws {
public:
    using Script = std::function<void(FakeTwsConnection&, const Fields&)>;
    struct Request {
        int connection = 0;
        Fields fields;  // the whole frame, the message id first
    };

    explicit FakeTws(FakeTwsOptions options = {});
    ~FakeTws();
    FakeTws(const FakeTws&) = delete;
    FakeTws& operator=(const FakeTws&) = delete;

    std::uint16_t port() const;
    std::string address() const;  // "127.0.0.1:<port>"

    // Later connections see the changed options.
    void set_options(FakeTwsOptions options);
    FakeTwsOptions options() const;
    // Replies to a message id, replacing an earlier script for it. Runs on the connection's thread.
    void on(int msg_id, Script script);

    // Every request after start-up, in arrival order.
    std::vector<Request> requests() const;
    std::vector<Request> requests(int msg_id) const;
    // The nth (0-based) request with this id, waiting up to `limit` for it.
    std::optional<Request> wait_request(int msg_id, std::chrono::milliseconds limit = kWaitLimit,
                                        std::size_t nth = 0) const;

    // Connections in accept order (1, 2, ...); the client ids seen in their start-up messages.
    int connections() const;
    std::vector<std::int32_t> client_ids() const;
    // Whether connection `n` has ended (the client closed it or the fake did), optionally waiting.
    bool ended(int n) const;
    bool wait_ended(int n, std::chrono::milliseconds limit = kWaitLimit) const;
    bool wait_connections(int n, std::chrono::milliseconds limit = kWaitLimit) const;

    // To a started connection (0: the latest).
    void send(std::string_view bytes, int connection = 0);
    void close(int connection = 0);
    void reset(int connection = 0);
    // A frozen gateway: the connection reads nothing more (after the frame it may be reading now)
    // until resumed, so the client's writes pile up in the socket buffers.
    void stop_reading(int connection = 0);
    void resume_reading(int connection = 0);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Frames of every message the client decodes, built from the client's own table.
namespace tws_frames {
std::string raw(const Fields& fields);  // any fields, framed (NUL bytes allowed: for hostile tests)
std::string length_prefix(std::uint32_t n);  // a bare length, for oversized or cut frames
std::string error(std::int64_t id, int code, std::string_view message);
std::string next_valid_id(std::int64_t id);
std::string managed_accounts(std::string_view comma_separated);
std::string market_depth(int req_id, int position, int operation, int side, double price, double size);
std::string market_depth_l2(int req_id, int position, std::string_view market_maker, int operation, int side,
                            double price, double size, bool smart_depth = true);
std::string tick_by_tick_last(int req_id, int tick_type, std::int64_t time, double price, double size,
                              int attr_mask, std::string_view exchange, std::string_view special = "");
std::string tick_price(int req_id, int tick_type, double price, double size, int attr_mask = 0);
std::string tick_size(int req_id, int tick_type, double size);
std::string tick_string(int req_id, int tick_type, std::string_view value);
std::string tick_generic(int req_id, int tick_type, double value);
struct ContractDataSpec {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;
    std::int64_t con_id = 0;
    std::vector<std::pair<std::string, std::string>> sec_ids;
};
std::string contract_data(int req_id, const ContractDataSpec& details);
std::string contract_data_end(int req_id);

// ---- the broker half ----
inline constexpr const char* kUnset = "1.7976931348623157E308";  // TWS's "no value"
struct OpenOrderSpec {
    std::int32_t order_id = 0;
    std::string symbol;
    std::int64_t con_id = 0;
    std::string action = "BUY";
    double quantity = 0;
    std::string order_type = "LMT";
    std::string lmt_price = kUnset;  // as TWS writes it
    std::string tif = "DAY";
    std::string account;
    std::string status = "Submitted";  // the order state's status
    std::string delta_neutral_order_type;  // non-empty: the delta-neutral part follows
    int combo_legs = 0;
    std::string scale_price_increment;     // > 0: the further scale fields follow
    std::string algo_strategy;             // non-empty: its parameters follow
    std::string order_ref;                 // free text the client skips (padding for large frames)
};
std::string open_order(const OpenOrderSpec& o);
std::string order_status(std::int32_t order_id, std::string_view status, double filled, double remaining,
                         double avg_fill_price);
std::string open_order_end();
std::string position(std::string_view account, std::int64_t con_id, std::string_view symbol, double position,
                     double avg_cost);
std::string position_end();
std::string account_summary(int req_id, std::string_view account, std::string_view tag, std::string_view value,
                            std::string_view currency = "USD");
std::string account_summary_end(int req_id);
struct SampleSpec {
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type = "STK";
    std::string primary_exchange;
    std::string currency = "USD";
    std::vector<std::string> derivatives;
    std::string description;
};
std::string symbol_samples(int req_id, const std::vector<SampleSpec>& samples);
std::string pnl(int req_id, double daily, std::string_view unrealized = kUnset, std::string_view realized = kUnset);
}  // namespace tws_frames

// What the broker half answers with (its accounts are also the start-up list): install_broker() scripts the fake's replies to the broker's
// requests (managed accounts, positions, account summary, open orders, matching symbols, contract
// details, P&L) from this data; a symbol missing from `details` is answered with error 200.
struct FakeBrokerData {
    std::vector<std::string> accounts{"DU1234567"};
    std::vector<std::string> position_frames;       // from tws_frames::position
    std::vector<std::array<std::string, 4>> summary;  // account, tag, value, currency
    std::vector<std::string> order_frames;          // open_order / order_status frames, in order
    std::vector<tws_frames::SampleSpec> samples;
    std::map<std::string, std::vector<tws_frames::ContractDataSpec>> details;  // by symbol
    bool refuse_pnl = false;  // answer P&L requests with an error
    bool silent_pnl = false;  // answer them with nothing at all (else with one update, as TWS does)
};
void install_broker(FakeTws& tws, FakeBrokerData data);

// The fake's order desk: answers place order (3) with an open order and a "Submitted" status on the
// placing connection, fills on command (execution, commission, status and open order), answers a
// cancel with "Cancelled" plus error 202, an unknown id with 10147, a filled or cancelled one with
// 161, and a reused id with 103. The next valid id of later connections follows the highest id
// placed, so it survives reconnects.
class FakeOrders {
public:
    struct Order {
        std::int32_t id = 0;
        int connection = 0;
        std::string symbol, action, order_type, tif, account, lmt_price;
        double quantity = 0;
        double filled = 0;
        std::string status;
    };
    enum class CancelReply { Normal, Silent, ErrorOnly, FilledStatus };

    std::vector<Order> orders() const;
    std::optional<Order> wait_order(std::int32_t id, std::chrono::milliseconds limit = kWaitLimit) const;
    // Fills `quantity` more of an open order at `price`; false when it is unknown or not open.
    bool fill(std::int32_t id, double quantity, double price);
    void set_cancel_reply(CancelReply r);

private:
    friend std::shared_ptr<FakeOrders> install_orders(FakeTws& tws);
    struct State;
    std::shared_ptr<State> st_;
};
std::shared_ptr<FakeOrders> install_orders(FakeTws& tws);

}  // namespace varnel::testing
