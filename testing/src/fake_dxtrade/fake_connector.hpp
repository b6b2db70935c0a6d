#pragma once
// The push connector of the fake DXtrade platform (/client/connector): a WebSocket server that checks
// the upgrade request byte for byte, speaks the Atmosphere framing with length prefixes, opens every
// connection with the platform's own sequence (tracking id, accounts, settings, routes, metrics,
// instruments, positions, orders, short-locate destinations) and then follows a per-connection
// script. REST calls that change the session (account switch, order placement, cancel) are pushed to
// every open connection the way the platform does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::testing {

// "<length>|<payload>", the length in characters.
std::string atmosphere_frame(std::string_view payload);
// {"accountId":...,"body":...,"type":...} with the body given as JSON text; accountId left out when empty.
std::string push_envelope(std::string_view type, std::string_view body_json, std::string_view account_id = {});

// The fixed path and query the platform's page opens the connector with.
extern const std::string_view kFakeConnectorTarget;

struct ConnectorStep {
    enum class Kind {
        Text,        // one text message, as given
        Binary,      // one binary message
        Raw,         // bytes straight onto the connection (not a WebSocket frame)
        Ping,        // a ping with this payload
        Close,       // Close (1000), wait for the answer, then close TCP
        CloseAndHang,  // Close (1000), then keep TCP open and never close it
        Drop,        // close TCP without a Close frame
        Wait,        // do nothing for `wait`
        Hold,        // go on only once the test calls release_hold() (one release per hold)
        Blast,       // `texts` in turn, `repeat` rounds, as fast as the connection takes them
    };
    Kind kind = Kind::Text;
    std::string data;
    std::vector<std::string> texts;
    std::size_t repeat = 0;
    std::chrono::milliseconds wait{0};

    static ConnectorStep text(std::string message);
    // One text message holding these envelopes, each framed with its length.
    static ConnectorStep push(std::vector<std::string> envelopes);
    static ConnectorStep push(std::string envelope) { return push(std::vector<std::string>{std::move(envelope)}); }
    static ConnectorStep binary(std::string bytes);
    static ConnectorStep raw(std::string bytes);
    static ConnectorStep ping(std::string payload);
    static ConnectorStep close();
    static ConnectorStep close_and_hang();
    static ConnectorStep drop();
    static ConnectorStep pause(std::chrono::milliseconds d);
    // Holds the rest of the script back until the test releases it: what follows reaches the client
    // after the test has seen something (the opening return, say), however slow the machine.
    static ConnectorStep hold();
    static ConnectorStep blast(std::vector<std::string> text_messages, std::size_t rounds);
};

// What one connection to the connector does.
struct ConnectorScript {
    // Upgrade answer: 101 accepts; any other status refuses (a 3xx with `location` redirects).
    int status = 101;
    std::optional<std::string> location;
    bool hang = false;         // read the upgrade request and never answer
    bool drop = false;         // close TCP right after reading the upgrade request
    bool check_target = true;  // insist on the exact connector path and query
    bool opening = true;       // send the platform's opening sequence first
    bool withhold_accounts = false;  // ... without the ACCOUNTS message
    std::vector<ConnectorStep> steps;  // after the opening; then the connection stays open
};

struct FakeAccount {
    std::string id;
    std::optional<bool> paper_money = true;  // none: the key is left out
};

class FakeConnector {
public:
    struct State;
    explicit FakeConnector(std::shared_ptr<State> state);

    // The next connections take queued scripts in order; later ones the default.
    void script(ConnectorScript s);
    void set_default_script(ConnectorScript s);
    // Whether an upgrade request that is not exactly the platform page's is refused with 400.
    void set_strict_handshake(bool strict);

    // The session as the platform keeps it.
    // When false, account switch requests are answered but change nothing and push nothing.
    void set_follow_switches(bool follow);
    // When false, placed and cancelled orders are answered but not kept or pushed (benchmarks: the
    // kept list would otherwise grow with every call and be re-sent whole).
    void set_follow_orders(bool follow);
    void set_accounts(std::vector<FakeAccount> accounts, std::optional<std::string> current);
    std::optional<std::string> current_account() const;
    void set_user_settings(std::map<std::string, std::string> settings);
    std::map<std::string, std::string> user_settings() const;
    void set_default_routes(std::map<std::string, std::map<std::string, std::string>> routes);
    void set_short_locate_destinations(std::vector<std::string> codes);
    // SHORT_LOCATE_ORDER body elements (JSON objects) sent in the opening; none by default.
    void set_short_locate_orders(std::vector<std::string> orders_json);
    // ORDERS elements (JSON objects) of an account.
    void set_orders(std::string account, std::vector<std::string> orders_json);

    // Sends one text message, as given / framed, on every open connection.
    void push_text(std::string text);
    void push(std::string envelope);
    // Drops every open connection (TCP closed without a Close frame), as a platform that goes away.
    void drop_all();
    // Lets one held script go on (see ConnectorStep::hold); a release before the hold is kept for it.
    void release_hold();

    // Observations.
    std::size_t upgrades() const;          // accepted upgrades since start
    std::size_t open_connections() const;
    std::vector<std::string> upgrade_heads() const;     // each upgrade request head as received
    std::vector<std::string> handshake_problems() const;  // why upgrades were refused
    std::vector<std::string> received_texts() const;    // text messages from clients
    std::vector<std::string> received_pongs() const;    // pong payloads from clients
    std::size_t received_closes() const;                 // Close frames from clients
    std::vector<std::string> tracking_ids() const;      // announced, per accepted connection
    // Waits until `pred` holds (checked after every change) or the time runs out.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<State> s_;
};

}  // namespace varnel::testing
