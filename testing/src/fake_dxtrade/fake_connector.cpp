// The WebSocket half of the fake DXtrade platform. Server-side framing is written by hand so that
// scripts can send anything a broken or hostile platform might: garbage bytes, a Close that is never
// followed by the end of TCP, a dropped connection, pings with payloads, bursts of frames.
// GCC 12's optimiser pairs Asio's coroutine-frame allocation (aligned_alloc behind a recycling cache) with the
// wrong deallocation when it inlines both into one frame here, and warns; the pair is Asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>

#include "testing/src/fake_dxtrade/fake_dxtrade_internal.hpp"

namespace varnel::testing {

using namespace fake_net;

const std::string_view kFakeConnectorTarget =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";

namespace {

// Counts UTF-8 code points by skipping continuation bytes (top bits 10). For example, "é" (0xC3
// 0xA9) counts as 1 and "ab" counts as 2. atmosphere_frame uses this, so its length prefix counts
// characters, not bytes.
std::size_t utf8_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Makes a version-4 style UUID string from 16 random bytes. Byte 6 gets high nibble 4 and byte 8
// gets top bits 10. The bytes are then printed as 32 lowercase hex digits, with a dash before
// bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 layout.
std::string random_uuid() {
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

std::string base64(const unsigned char* data, std::size_t n) {
    // Sized for EVP_EncodeBlock: 4 characters per 3 input bytes, rounded up, plus the NUL it
    // writes. For SHA-1's 20 bytes that is 4*((20+2)/3)+1 = 29, and the resize to the returned
    // length (28) drops the NUL.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// Returns how many bytes a base64 string decodes to. Returns nullopt if the length is not a
// nonzero multiple of 4, or if a character is outside letters, digits, '+' and '/', or '=' appears
// before the last two places. A 24-character key ending in "==" gives 24/4*3-2 = 16, the size
// check_upgrade requires of Sec-WebSocket-Key.
std::optional<std::size_t> base64_decoded_size(std::string_view s) {
    if (s.size() % 4 != 0 || s.empty()) return std::nullopt;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' ||
                  (c == '=' && i + 2 >= s.size());
        if (!ok) return std::nullopt;
    }
    std::size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
    return s.size() / 4 * 3 - pad;
}

// Computes the Sec-WebSocket-Accept value: SHA-1 of the client key with the fixed handshake suffix
// appended, base64-encoded to 28 characters.
std::string accept_key(std::string_view key) {
    std::string in(key);
    in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    return base64(digest, sizeof digest);
}

// Builds an unmasked server frame with FIN set, so each call is one complete message. Lengths
// under 126 sit in the second byte. 126..65535 use marker 126 plus a 16-bit big-endian length;
// larger ones use 127 plus 64 bits. A 300-byte text payload gets header 0x81 0x7E 0x01 0x2C. The
// reserve of 10 covers the longest header.
std::string ws_frame(unsigned opcode, std::string_view payload) {
    std::string f;
    f.reserve(payload.size() + 10);
    f.push_back(static_cast<char>(0x80 | opcode));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        f.push_back(static_cast<char>(126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    } else {
        f.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    f.append(payload);
    return f;
}

// Big-endian two-byte close status, so 1000 becomes 0x03 0xE8.
std::string close_payload(std::uint16_t code) {
    std::string p;
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code & 0xff));
    return p;
}

// ordered_json keeps field order stable from run to run. id and accountCode both carry the account
// id, and paperMoney appears only when the account sets it.
std::string account_json(const FakeAccount& a) {
    nlohmann::ordered_json j;
    j["id"] = a.id;
    j["accountCode"] = a.id;
    if (a.paper_money) j["paperMoney"] = *a.paper_money;
    j["cashType"] = "MARGIN";
    j["tradeAssetTypes"] = {"STOCK", "ETF"};
    j["currency"] = "USD";
    return j.dump();
}

// Wall-clock milliseconds since the epoch, used as createdTime of placed orders.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Prefixes the payload with its character count and a bar, so "{}" becomes "2|{}". Several such
// frames can be joined into one WebSocket message, as ConnectorStep::push and State::opening do.
std::string atmosphere_frame(std::string_view payload) {
    return std::to_string(utf8_chars(payload)) + "|" + std::string(payload);
}

// The body is spliced in verbatim rather than reparsed; only accountId and type go through
// nlohmann for quoting and escaping. An empty account_id omits the field. push_envelope("ORDERS",
// "[]", "ACC-1") gives {"accountId":"ACC-1","body":[],"type":"ORDERS"}.
std::string push_envelope(std::string_view type, std::string_view body_json, std::string_view account_id) {
    std::string out = "{";
    if (!account_id.empty()) out += "\"accountId\":" + nlohmann::json(std::string(account_id)).dump() + ",";
    out += "\"body\":" + std::string(body_json) + ",\"type\":" + nlohmann::json(std::string(type)).dump() + "}";
    return out;
}

ConnectorStep ConnectorStep::text(std::string message) {
    ConnectorStep s;
    s.kind = Kind::Text;
    s.data = std::move(message);
    return s;
}
// All envelopes go into one text message, so the client has to split several length-prefixed
// payloads out of a single frame.
ConnectorStep ConnectorStep::push(std::vector<std::string> envelopes) {
    std::string text;
    for (const auto& e : envelopes) text += atmosphere_frame(e);
    return ConnectorStep::text(std::move(text));
}
ConnectorStep ConnectorStep::binary(std::string bytes) {
    ConnectorStep s;
    s.kind = Kind::Binary;
    s.data = std::move(bytes);
    return s;
}
// Written to the socket exactly as given with no framing, which lets a script send malformed or
// partial frames.
ConnectorStep ConnectorStep::raw(std::string bytes) {
    ConnectorStep s;
    s.kind = Kind::Raw;
    s.data = std::move(bytes);
    return s;
}
// The client's pong for this ping is recorded in pongs by reader.
ConnectorStep ConnectorStep::ping(std::string payload) {
    ConnectorStep s;
    s.kind = Kind::Ping;
    s.data = std::move(payload);
    return s;
}
// runner sends code 1000, then waits up to 2 seconds for the client's Close before ending TCP.
ConnectorStep ConnectorStep::close() {
    ConnectorStep s;
    s.kind = Kind::Close;
    return s;
}
// Sends Close but never ends TCP from this side; reader also leaves the socket open when the
// client stops reading.
ConnectorStep ConnectorStep::close_and_hang() {
    ConnectorStep s;
    s.kind = Kind::CloseAndHang;
    return s;
}
// Ends TCP after whatever is already queued, with no Close frame.
ConnectorStep ConnectorStep::drop() {
    ConnectorStep s;
    s.kind = Kind::Drop;
    return s;
}
// Suspends only this connection's runner; its reader and writer keep working.
ConnectorStep ConnectorStep::pause(std::chrono::milliseconds d) {
    ConnectorStep s;
    s.kind = Kind::Wait;
    s.wait = d;
    return s;
}
// The script stops here until one release_hold is consumed; each release frees one Hold on any
// connection.
ConnectorStep ConnectorStep::hold() {
    ConnectorStep s;
    s.kind = Kind::Hold;
    return s;
}
// Each round sends every text in order, and rounds is the number of rounds.
ConnectorStep ConnectorStep::blast(std::vector<std::string> text_messages, std::size_t rounds) {
    ConnectorStep s;
    s.kind = Kind::Blast;
    s.texts = std::move(text_messages);
    s.repeat = rounds;
    return s;
}

// ---- shared state -------------------------------------------------------------------------------

struct ConnBase;

// Shared by the server thread and the test thread: the test thread configures and reads through
// FakeConnector, and connections read and record through the same mutex.
struct FakeConnector::State {
    // Used to post work onto the server thread from other threads.
    asio::io_context* io = nullptr;
    FakeDxTrade::Impl* impl = nullptr;  // used only on the server thread while the fake runs

    // Guards every field below; changed is notified after each update so wait_until wakes early.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Guarded by mutex:
    std::deque<ConnectorScript> queued;
    ConnectorScript default_script;
    // When true, an upgrade failing check_upgrade gets a 400; when false, the problem is only
    // recorded and the upgrade goes ahead.
    bool strict = true;
    // Decide whether REST account switches and order calls change this state and push updates to
    // open connections.
    bool follow_switches = true;
    bool follow_orders = true;
    std::vector<FakeAccount> accounts{{"ACC-1", true}, {"ACC-2", true}, {"LIVE-1", false}};
    // May name an id missing from accounts; accounts_envelope then omits currentAccount, while
    // metrics, positions and orders still use this id.
    std::optional<std::string> current = std::string("ACC-1");
    std::map<std::string, std::string> settings{{"ORDER_CONFIRMATION", "false"}};
    // Per account, asset type to default route.
    std::map<std::string, std::map<std::string, std::string>> routes{{"ACC-1", {{"STOCK", "ROUTE-A"}}},
                                                                     {"ACC-2", {{"STOCK", "ROUTE-B"}}}};
    std::vector<std::string> destinations{"LOCATE-A", "LOCATE-B"};
    std::vector<std::string> locate_orders;
    // Per account, order JSON texts stored as strings and pushed verbatim inside the ORDERS array.
    std::map<std::string, std::vector<std::string>> orders;
    // Next id given to a placed order; it increments once per recorded order.
    std::int64_t next_order_id = 500001;
    // Count of completed 101 handshakes.
    std::size_t upgrades = 0;
    // Weak, so this list never keeps a connection alive; Conn::finish removes its own entry and
    // any expired ones.
    std::vector<std::weak_ptr<ConnBase>> open;
    // Raw head of every connector request, refused ones included.
    std::vector<std::string> heads;
    // Handshake mismatch reasons, plus one entry per unmasked client frame.
    std::vector<std::string> problems;
    // Each complete text message a client sent, in arrival order.
    std::vector<std::string> texts;
    std::vector<std::string> pongs;
    // Count of Close frames received from clients, answers included.
    std::size_t closes = 0;
    // One tracking id per successful upgrade, in upgrade order.
    std::vector<std::string> tracking_ids;
    // Releases granted by release_hold and not yet taken by a Hold step.
    std::size_t hold_releases = 0;

    // Runs f under the lock, then notifies after unlocking. f must not lock mutex again (it is not
    // recursive), so it may call the envelope helpers but not opening, take_hold_release or
    // update.
    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lk(mutex);
            f();
        }
        changed.notify_all();
    }

    // Takes one pending release if there is one; it never waits.
    bool take_hold_release() {
        std::lock_guard lk(mutex);
        if (hold_releases == 0) return false;
        --hold_releases;
        return true;
    }

    // The queue wins; otherwise default_script is copied, so it serves any number of later
    // connections.
    ConnectorScript next_script() {
        std::lock_guard lk(mutex);
        if (!queued.empty()) {
            ConnectorScript s = std::move(queued.front());
            queued.pop_front();
            return s;
        }
        return default_script;
    }

    // ---- platform messages (call with mutex held) ----
    std::string accounts_envelope() const {
        // Body is currentAccount (only when it matches a known account), then availableAccounts in
        // stored order. With the defaults that is ACC-1 as current and three available accounts;
        // the envelope has no accountId.
        std::string body = "{";
        if (current) {
            // An account the platform does not know is never current.
            auto it = std::find_if(accounts.begin(), accounts.end(), [&](const FakeAccount& a) { return a.id == *current; });
            if (it != accounts.end()) body += "\"currentAccount\":" + account_json(*it) + ",";
        }
        body += "\"availableAccounts\":[";
        for (std::size_t i = 0; i < accounts.size(); ++i) {
            if (i) body += ',';
            body += account_json(accounts[i]);
        }
        body += "]}";
        return push_envelope("ACCOUNTS", body);
    }
    std::string settings_envelope() const {
        // std::map serialises as a JSON object with keys sorted.
        return push_envelope("USER_SETTINGS", nlohmann::json{{"settings", settings}}.dump());
    }
    std::string routes_envelope() const {
        return push_envelope("ZELT_DEFAULT_BROKERAGE_ROUTING", nlohmann::json{{"defaultRoutes", routes}}.dump());
    }
    std::string metrics_envelope(const std::string& account) const {
        // The metrics body is a fixed literal; only the envelope's accountId varies.
        return push_envelope("ACCOUNT_METRICS",
                             R"({"allMetrics":{"availableFunds":25000.5,"equity":30125.25,"openPl":-12.5,"stockBuyingPower":100000.0}})",
                             account);
    }
    std::string orders_envelope(const std::string& account) const {
        // Joins the stored order texts into a JSON array; an account with no entry gives [].
        std::string body = "[";
        if (auto it = orders.find(account); it != orders.end())
            for (std::size_t i = 0; i < it->second.size(); ++i) body += (i ? "," : "") + it->second[i];
        return push_envelope("ORDERS", body + "]", account);
    }
    std::string positions_envelope(const std::string& account) const {
        // Only ACC-1 has a position; every other account gets an empty list.
        std::string body = account == "ACC-1"
                               ? R"([{"uid":"pos-1","accountId":"ACC-1","positionKey":{"instrumentId":"1001","positionCode":"AAPL-1"},"quantity":100,"cost":18725.0,"time":1717171717000}])"
                               : "[]";
        return push_envelope("POSITIONS", body, account);
    }
    // Fixed two-instrument list that reads no state, so it needs no lock.
    static std::string instruments_envelope() {
        return push_envelope(
            "INSTRUMENTS",
            R"([{"id":1001,"symbol":"AAPL","description":"Apple Inc.","type":"STOCK","currency":"USD","precision":2},{"id":1002,"symbol":"AMD","description":"Advanced Micro Devices, Inc.","type":"STOCK","currency":"USD","precision":2}])");
    }
    std::string destinations_envelope() const {
        return push_envelope("SHORT_LOCATE_DESTINATIONS", nlohmann::json{{"destinationCodes", destinations}}.dump());
    }
    std::string locate_orders_envelope() const {
        // The envelope carries no accountId; opening sends it only when the list is non-empty.
        std::string body = "[";
        for (std::size_t i = 0; i < locate_orders.size(); ++i) body += (i ? "," : "") + locate_orders[i];
        return push_envelope("SHORT_LOCATE_ORDER", body + "]");
    }

    // The text messages a new connection starts with.
    std::vector<std::string> opening(const std::string& tracking_id, bool with_accounts) const {
        // Unlike the envelope helpers, this takes the lock itself, so call it without mutex held.
        // Each element becomes one text message, in this order: tracking line, accounts (unless
        // withheld), settings and routes batched together, metrics, instruments, positions,
        // orders, destinations, then locate orders. The per-account parts are left out when there
        // is no current account.
        std::lock_guard lk(mutex);
        std::vector<std::string> out;
        // The first message carries the tracking id followed by fixed fields.
        out.push_back(atmosphere_frame(tracking_id + "|60000|X|"));
        if (with_accounts) out.push_back(atmosphere_frame(accounts_envelope()));
        // Two payloads back to back in one message, as the connector batches them.
        out.push_back(atmosphere_frame(settings_envelope()) + atmosphere_frame(routes_envelope()));
        if (current) out.push_back(atmosphere_frame(metrics_envelope(*current)));
        out.push_back(atmosphere_frame(instruments_envelope()));
        if (current) {
            out.push_back(atmosphere_frame(positions_envelope(*current)));
            out.push_back(atmosphere_frame(orders_envelope(*current)));
        }
        out.push_back(atmosphere_frame(destinations_envelope()));
        if (!locate_orders.empty()) out.push_back(atmosphere_frame(locate_orders_envelope()));
        return out;
    }
};

// ---- one connection -----------------------------------------------------------------------------

struct ConnBase : std::enable_shared_from_this<ConnBase> {
    // Lets State and posted work hold connections of either stream type through one pointer type;
    // both calls only queue output for the writer.
    virtual ~ConnBase() = default;
    // Server thread only.
    virtual void send_text(const std::string& text) = 0;
    // Closes TCP without a Close frame, after what is queued.
    virtual void drop() = 0;
};

namespace {

// One outbox item. Bytes are written once and Blast bytes are written repeat times. Hangup and
// Drop both make the writer finish the connection when it reaches them, so they take effect after
// everything queued before them.
struct Out {
    enum class Kind { Bytes, Blast, Hangup, Drop } kind = Kind::Bytes;
    std::string bytes;
    std::size_t repeat = 0;
};

template <class Stream>
struct Conn final : ConnBase {
    Conn(Stream& s, std::shared_ptr<FakeConnector::State> st, asio::any_io_executor ex)
        : stream(s), state(std::move(st)), wake(ex), step_timer(ex), close_wait(ex), done(ex) {
        wake.expires_at(asio::steady_timer::time_point::max());
        done.expires_at(asio::steady_timer::time_point::max());
    }

    // Borrowed from serve_connector's caller; serve_connector waits on done, so the stream
    // outlives all three coroutines.
    Stream& stream;
    std::shared_ptr<FakeConnector::State> state;
    // wake parks the writer while the outbox is empty and step_timer times runner's pauses and
    // Hold polls. close_wait is runner's wait for the client's Close answer, and done is
    // serve_connector's wait.
    asio::steady_timer wake, step_timer, close_wait, done;
    std::deque<Out> outbox;
    // Set once by finish; after that enqueue drops items and every loop stops.
    bool finished = false;
    // True once this side has sent Close, so a later client Close counts as the answer to it.
    bool close_sent = false;
    bool close_answered = false;
    // Set by CloseAndHang; reader then leaves the socket open when its read loop ends.
    bool hang_after_close = false;
    // Number of the three coroutines still running; the last exit_one releases done.
    int alive = 0;

    void enqueue(Out o) {
        // Items are dropped silently once finished. The cancel only ends the writer's wait when it
        // is parked; the writer checks the outbox before parking, and nothing runs between that
        // check and its wait on the same thread.
        if (finished) return;
        outbox.push_back(std::move(o));
        wake.cancel();
    }
    void send_text(const std::string& text) override { enqueue({Out::Kind::Bytes, ws_frame(0x1, text)}); }
    void drop() override { enqueue({Out::Kind::Drop, {}}); }

    void finish() {
        // Safe to call again: later calls do nothing. Shutdown and close use error_code overloads,
        // so failures are ignored. Closing the socket ends reader's pending read, and the cancels
        // release the writer, runner's timers and close_wait, so every coroutine reaches exit_one.
        if (finished) return;
        finished = true;
        boost::system::error_code ec;
        auto& sock = beast::get_lowest_layer(stream).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        wake.cancel();
        step_timer.cancel();
        close_wait.cancel();
        state->update([&] {
            auto& v = state->open;
            v.erase(std::remove_if(v.begin(), v.end(),
                                   [&](const std::weak_ptr<ConnBase>& w) {
                                       auto p = w.lock();
                                       return !p || p.get() == this;
                                   }),
                    v.end());
        });
    }
    void exit_one() {
        if (--alive == 0) done.cancel();
    }
};

// Sole writer after the handshake, so writes on the stream never overlap. It takes one item at a
// time. Hangup and Drop finish and stop the loop, Blast writes the same buffer repeat times, and
// any write error finishes the connection.
template <class Stream>
asio::awaitable<void> writer(std::shared_ptr<Conn<Stream>> c) {
    while (!c->finished) {
        if (c->outbox.empty()) {
            // The wait ends only on a cancel from enqueue or finish; its result is ignored and the
            // loop checks again.
            c->wake.expires_at(asio::steady_timer::time_point::max());
            co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        Out item = std::move(c->outbox.front());
        c->outbox.pop_front();
        if (item.kind == Out::Kind::Hangup || item.kind == Out::Kind::Drop) {
            c->finish();
            break;
        }
        // A Blast with repeat 3 writes the same chunk three times, stopping early on error or
        // finish.
        const std::size_t rounds = item.kind == Out::Kind::Blast ? item.repeat : 1;
        bool failed = false;
        for (std::size_t i = 0; i < rounds && !failed && !c->finished; ++i) {
            auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(item.bytes),
                                                      asio::as_tuple(asio::use_awaitable));
            failed = static_cast<bool>(ec);
        }
        if (failed) c->finish();
    }
    c->exit_one();
}

// Every complete text is recorded first. Only a JSON object of type SAVE_USER_SETTINGS whose
// body.settings is an object changes state: string values overwrite matching keys, non-strings are
// skipped, and other keys stay. The merged settings are echoed only to this connection. A parse
// failure gives a discarded value, which is not an object, so it returns.
void on_client_text(ConnBase& c, FakeConnector::State& st, const std::string& text) {
    st.update([&] { st.texts.push_back(text); });
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "SAVE_USER_SETTINGS") return;
    const auto* body = j.contains("body") ? &j["body"] : nullptr;
    if (!body || !body->is_object() || !body->contains("settings") || !(*body)["settings"].is_object()) return;
    std::string echo;
    // The echo is built inside update because settings_envelope needs the mutex held.
    st.update([&] {
        for (auto& [k, v] : (*body)["settings"].items())
            if (v.is_string()) st.settings[k] = v.get<std::string>();
        echo = atmosphere_frame(st.settings_envelope());
    });
    c.send_text(echo);
}

template <class Stream>
asio::awaitable<void> reader(std::shared_ptr<Conn<Stream>> c) {
    std::string buf;
    std::array<char, 16384> chunk;
    std::string message;
    unsigned message_opcode = 0;
    while (!c->finished) {
        auto [ec, n] = co_await c->stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        // A read error or the client ending TCP stops reading; the connection is then finished
        // unless a hanging close is in force.
        if (ec) break;
        buf.append(chunk.data(), n);
        for (;;) {
            if (buf.size() < 2) break;
            const auto b0 = static_cast<unsigned char>(buf[0]);
            const auto b1 = static_cast<unsigned char>(buf[1]);
            const bool fin = b0 & 0x80;
            const unsigned opcode = b0 & 0x0f;
            const bool masked = b1 & 0x80;
            // Seven-bit length; 126 and 127 mean a 16-bit or 64-bit big-endian length follows.
            // Bytes 0x01 0x00 after marker 126 give 256.
            std::uint64_t len = b1 & 0x7f;
            std::size_t pos = 2;
            if (len == 126) {
                if (buf.size() < 4) break;
                len = (std::uint64_t(static_cast<unsigned char>(buf[2])) << 8) | static_cast<unsigned char>(buf[3]);
                pos = 4;
            } else if (len == 127) {
                if (buf.size() < 10) break;
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
                pos = 10;
            }
            // Left at zero when unmasked, and the XOR is skipped in that case anyway.
            unsigned char mask[4] = {0, 0, 0, 0};
            if (masked) {
                if (buf.size() < pos + 4) break;
                for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(buf[pos + i]);
                pos += 4;
            }
            if (buf.size() < pos + len) break;
            std::string payload = buf.substr(pos, len);
            buf.erase(0, pos + len);
            if (masked)
                for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
            // An unmasked client frame is still handled; it is only recorded as a problem.
            if (!masked) c->state->update([&] { c->state->problems.push_back("client frame without a mask"); });

            // Text and binary frames start a new message and continuation frames append to it.
            // Only a finished text message is delivered; binary messages are gathered but never
            // delivered. Text "ab" with FIN clear, then continuation "c" with FIN set, delivers
            // "abc".
            switch (opcode) {
                case 0x0:
                case 0x1:
                case 0x2:
                    if (opcode != 0x0) {
                        message.clear();
                        message_opcode = opcode;
                    }
                    message += payload;
                    if (fin && message_opcode == 0x1) on_client_text(*c, *c->state, message);
                    break;
                case 0x8:
                    // Every Close is counted. If this side has not sent Close, it answers with the
                    // client's status code only (any reason text is dropped) and hangs up after
                    // it. Otherwise the frame answers our Close, and cancelling close_wait lets
                    // runner hang up before its 2 seconds run out.
                    c->state->update([&] { ++c->state->closes; });
                    if (!c->close_sent) {
                        // The client closes: answer and end the connection, as a server does.
                        c->enqueue({Out::Kind::Bytes, ws_frame(0x8, payload.size() >= 2 ? payload.substr(0, 2) : "")});
                        c->close_sent = true;
                        c->enqueue({Out::Kind::Hangup, {}});
                    } else {
                        c->close_answered = true;
                        c->close_wait.cancel();
                    }
                    break;
                // The pong echoes the ping payload and goes through the outbox, so it queues
                // behind earlier output.
                case 0x9: c->enqueue({Out::Kind::Bytes, ws_frame(0xA, payload)}); break;
                case 0xA: c->state->update([&] { c->state->pongs.push_back(payload); }); break;
                default: break;
            }
        }
    }
    // With a hanging close the socket stays open until the client gives up.
    if (!c->hang_after_close || c->finished) c->finish();
    c->exit_one();
}

template <class Stream>
asio::awaitable<void> runner(std::shared_ptr<Conn<Stream>> c, ConnectorScript script, std::string tracking_id) {
    if (script.opening) {
        for (auto& t : c->state->opening(tracking_id, !script.withhold_accounts)) c->send_text(t);
    }
    for (auto& step : script.steps) {
        if (c->finished) break;
        switch (step.kind) {
            case ConnectorStep::Kind::Text: c->send_text(step.data); break;
            case ConnectorStep::Kind::Binary: c->enqueue({Out::Kind::Bytes, ws_frame(0x2, step.data)}); break;
            case ConnectorStep::Kind::Raw: c->enqueue({Out::Kind::Bytes, step.data}); break;
            case ConnectorStep::Kind::Ping: c->enqueue({Out::Kind::Bytes, ws_frame(0x9, step.data)}); break;
            case ConnectorStep::Kind::Drop: c->enqueue({Out::Kind::Drop, {}}); break;
            case ConnectorStep::Kind::Wait:
                c->step_timer.expires_after(step.wait);
                co_await c->step_timer.async_wait(asio::as_tuple(asio::use_awaitable));
                break;
            case ConnectorStep::Kind::Hold:
                // release_hold only bumps a counter under the mutex, so the runner checks it every
                // 2 ms until it takes one or the connection ends.
                while (!c->finished && !c->state->take_hold_release()) {
                    c->step_timer.expires_after(std::chrono::milliseconds(2));
                    co_await c->step_timer.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                break;
            case ConnectorStep::Kind::Blast: {
                // Example: a 100-byte round and repeat 10000 give per_write 262144/100 = 2621.
                // That makes writes 3 (7863 rounds) plus a rest of 10000 % 2621 = 2137 rounds
                // queued as one Bytes item. A round over 256 KiB gives per_write 1, and repeat 0
                // queues nothing.
                std::string round;
                for (const auto& t : step.texts) round += ws_frame(0x1, t);
                // Whole rounds per write, about 256 KiB at a time, so the fake is never the slow side.
                const std::size_t per_write =
                    std::max<std::size_t>(1, std::min<std::size_t>(step.repeat, (256u << 10) / std::max<std::size_t>(1, round.size())));
                std::string chunk;
                for (std::size_t i = 0; i < per_write; ++i) chunk += round;
                const std::size_t writes = step.repeat / per_write;
                if (writes > 0) c->enqueue({Out::Kind::Blast, std::move(chunk), writes});
                std::string rest;
                for (std::size_t i = 0; i < step.repeat % per_write; ++i) rest += round;
                if (!rest.empty()) c->enqueue({Out::Kind::Bytes, std::move(rest)});
                break;
            }
            case ConnectorStep::Kind::Close:
            case ConnectorStep::Kind::CloseAndHang: {
                const bool hang = step.kind == ConnectorStep::Kind::CloseAndHang;
                // close_sent is set before Close is queued, so a client Close arriving later is
                // taken as the answer. With CloseAndHang the script just continues; otherwise it
                // waits up to 2 seconds, or until reader or finish cancels close_wait, then queues
                // Hangup.
                c->close_sent = true;
                c->hang_after_close = hang;
                c->enqueue({Out::Kind::Bytes, ws_frame(0x8, close_payload(1000))});
                if (hang) break;
                c->close_wait.expires_after(std::chrono::seconds(2));
                co_await c->close_wait.async_wait(asio::as_tuple(asio::use_awaitable));
                c->enqueue({Out::Kind::Hangup, {}});
                break;
            }
        }
    }
    c->exit_one();
}

std::string head_text(const RecordedRequest& r) {
    // Rebuilds the request head in HTTP/1.1 form from the recorded method, target and headers, in
    // recorded order, ending with the blank line.
    std::string head = r.method + " " + r.target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    return head + "\r\n";
}

// Why this upgrade is not exactly what the platform's page sends; empty when it is.
std::string check_upgrade(FakeDxTrade::Impl& impl, const RecordedRequest& r, bool check_target) {
    if (r.method != "GET") return "method " + r.method;
    if (check_target && r.target != kFakeConnectorTarget) return "target " + r.target;
    static const std::vector<std::string> names = {"Host",    "Cookie",   "Origin", "Connection",
                                                   "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"};
    std::vector<std::string> got;
    for (const auto& [k, v] : r.headers) got.push_back(k);
    if (got != names) {
        std::string list;
        for (const auto& n : got) list += (list.empty() ? "" : ", ") + n;
        return "headers [" + list + "]";
    }
    const std::string scheme = impl.options.tls ? "https" : "http";
    const std::string host = "127.0.0.1:" + std::to_string(impl.port);
    if (r.headers[0].second != host) return "Host " + r.headers[0].second;
    if (r.headers[2].second != scheme + "://" + host) return "Origin " + r.headers[2].second;
    if (r.headers[3].second != "Upgrade") return "Connection " + r.headers[3].second;
    if (r.headers[4].second != "websocket") return "Upgrade " + r.headers[4].second;
    if (r.headers[5].second != "13") return "Sec-WebSocket-Version " + r.headers[5].second;
    if (base64_decoded_size(r.headers[6].second) != 16u) return "Sec-WebSocket-Key " + r.headers[6].second;
    if (impl.options.enforce_session) {
        std::string sid;
        {
            std::lock_guard lk(impl.mutex);
            sid = impl.session_id;
        }
        const std::string& cookie = r.headers[1].second;
        const std::string want = "JSESSIONID=" + sid;
        bool found = false;
        std::string_view s = cookie;
        // Walks the cookie's "; "-separated items for one equal to JSESSIONID=<session id>. "a=1;
        // JSESSIONID=xyz" with id "xyz" fails on "a=1", then matches the second item. An empty
        // session id skips the loop and reports the cookie as missing the session.
        while (!sid.empty()) {
            auto sep = s.find("; ");
            if (s.substr(0, sep) == want) {
                found = true;
                break;
            }
            if (sep == std::string_view::npos) break;
            s.remove_prefix(sep + 2);
        }
        if (!found) return "Cookie without the session";
    }
    return {};
}

template <class Stream>
asio::awaitable<bool> write_plain_reply(Stream& stream, int status, std::string_view reason, std::string body,
                                        std::optional<std::string> location) {
    // Write errors are ignored and the result is false whatever happens, matching
    // serve_connector's other endings. Connection: close tells the client that no further request
    // will be read.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    head += "Server: fake-dxtrade\r\nContent-Type: text/plain\r\n";
    if (location) head += "Location: " + *location + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    (void)ec;
    co_return false;
}

}  // namespace

template <class Stream>
asio::awaitable<bool> serve_connector(FakeDxTrade::Impl& impl, Stream& stream, Request req, std::uint64_t connection_id) {
    // The request is recorded and a script is consumed before any check, so a refused or dropped
    // attempt still uses up a queued script. strict is read under the lock together with recording
    // the head.
    RecordedRequest rec = impl.record(req, connection_id);
    auto st = impl.connector_state;
    ConnectorScript script = st->next_script();
    bool strict = false;
    st->update([&] {
        st->heads.push_back(head_text(rec));
        strict = st->strict;
    });
    auto ex = beast::get_lowest_layer(stream).get_executor();

    // A drop returns without writing anything. A hang waits on a timer that never expires.
    if (script.drop) co_return false;
    if (script.hang) {
        asio::steady_timer forever(ex);
        forever.expires_at(asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return false;
    }
    if (script.status != 101) {
        // Any status other than 101 gets a plain reply: 3xx uses reason "Found" with the script's
        // Location, and everything else uses "Refused". For example, 302 gives "HTTP/1.1 302
        // Found".
        const char* reason = script.status >= 300 && script.status < 400 ? "Found" : "Refused";
        co_return co_await write_plain_reply(stream, script.status, reason, "no", script.location);
    }
    if (std::string problem = check_upgrade(impl, rec, script.check_target); !problem.empty()) {
        st->update([&] { st->problems.push_back(problem); });
        if (strict) co_return co_await write_plain_reply(stream, 400, "Bad Request", "refused upgrade: " + problem, {});
    }

    std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + accept_key(rec.headers.back().second) + "\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;

    auto conn = std::make_shared<Conn<Stream>>(stream, st, ex);
    const std::string tracking_id = random_uuid();
    st->update([&] {
        ++st->upgrades;
        st->open.push_back(conn);
        st->tracking_ids.push_back(tracking_id);
    });
    // Set before spawning because each of the three coroutines calls exit_one exactly once.
    conn->alive = 3;
    asio::co_spawn(ex, writer(conn), asio::detached);
    asio::co_spawn(ex, reader(conn), asio::detached);
    asio::co_spawn(ex, runner(conn, std::move(script), tracking_id), asio::detached);
    // The connection's coroutines use `stream`: it must outlive them.
    co_await conn->done.async_wait(asio::as_tuple(asio::use_awaitable));
    // Reached only after all three coroutines have exited.
    co_return false;
}

// The template is defined only here, so both stream types are instantiated explicitly.
template asio::awaitable<bool> serve_connector(FakeDxTrade::Impl&, TlsStream&, Request, std::uint64_t);
template asio::awaitable<bool> serve_connector(FakeDxTrade::Impl&, PlainStream&, Request, std::uint64_t);

std::shared_ptr<FakeConnector::State> make_connector_state(FakeDxTrade::Impl& impl) {
    // Stores pointers into impl, so posting to io and using impl require impl to still be alive.
    auto s = std::make_shared<FakeConnector::State>();
    s->io = &impl.io;
    s->impl = &impl;
    return s;
}

namespace {

void push_on_server_thread(FakeConnector::State& st, const std::vector<std::string>& texts) {
    // Live connections are collected under the lock and sent to outside it; the shared pointers
    // keep each one alive while sending. Every open connection gets all texts, in order.
    std::vector<std::shared_ptr<ConnBase>> conns;
    {
        std::lock_guard lk(st.mutex);
        for (auto& w : st.open)
            if (auto p = w.lock()) conns.push_back(std::move(p));
    }
    for (auto& c : conns)
        for (const auto& t : texts) c->send_text(t);
}

}  // namespace

void after_rest_reply(FakeDxTrade::Impl& impl, const RecordedRequest& req, const FakeReply& reply) {
    // Mirrors three REST calls onto the connector: account switch, order placement and order
    // cancel. Replies of 400 or above, unanswered replies and redirects change nothing. Each state
    // change and its envelopes happen in one update, so what is pushed matches the state; sending
    // happens after the lock is released.
    if (reply.status >= 400 || reply.close_without_reply || reply.redirect_to) return;
    auto& st = *impl.connector_state;
    std::vector<std::string> texts;
    if (req.method == "POST" && req.path == "/api/accounts/switch") {
        // A missing accountId makes "" the current account, which accounts_envelope reports as
        // current only if some account has an empty id.
        const std::string id = req.query_value("accountId").value_or("");
        st.update([&] {
            if (!st.follow_switches) return;
            st.current = id;
            texts.push_back(atmosphere_frame(push_envelope("ACCOUNT_SWITCHED", nlohmann::json{{"accountId", id}}.dump())));
            texts.push_back(atmosphere_frame(st.accounts_envelope()));
            texts.push_back(atmosphere_frame(st.metrics_envelope(id)));
            texts.push_back(atmosphere_frame(st.positions_envelope(id)));
            texts.push_back(atmosphere_frame(st.orders_envelope(id)));
        });
    } else if (req.method == "POST" && req.path == "/api/orders/single") {
        // A body that is not a JSON object records nothing. Otherwise the first order gets id
        // 500001, orderCode "OC-500001" and orderChainId 500001. A quantity of -5 is stored as 5,
        // remaining equals quantity, filled is 0, and the symbol comes from the first leg when one
        // exists.
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object()) return;
        st.update([&] {
            if (!st.follow_orders) return;
            const std::string account = body.value("accountId", "");
            const std::int64_t id = st.next_order_id++;
            std::string symbol;
            if (body.contains("legs") && body["legs"].is_array() && !body["legs"].empty() && body["legs"][0].is_object())
                symbol = body["legs"][0].value("symbol", "");
            const double q = body.contains("quantity") && body["quantity"].is_number() ? body["quantity"].get<double>() : 0.0;
            nlohmann::ordered_json o;
            o["account"] = account;
            o["orderId"] = id;
            o["orderCode"] = "OC-" + std::to_string(id);
            o["version"] = 1;
            o["clientOrderId"] = body.value("requestId", "");
            o["type"] = body.value("orderType", "");
            o["instrument"] = symbol;
            o["status"] = "WORKING";
            o["finalStatus"] = false;
            o["side"] = body.value("orderSide", "");
            o["orderChainId"] = id;
            o["quantity"] = q < 0 ? -q : q;
            if (body.contains("limitPrice")) o["limitPrice"] = body["limitPrice"];
            o["filledQuantity"] = 0;
            o["remainingQuantity"] = q < 0 ? -q : q;
            o["timeInForce"] = body.value("timeInForce", "");
            o["createdTime"] = now_ms();
            st.orders[account].push_back(o.dump());
            texts.push_back(atmosphere_frame(st.orders_envelope(account)));
        });
    } else if (req.method == "DELETE" && req.path == "/api/orders/cancel") {
        // The chain id is compared with the stored orderChainId as serialised JSON. A numeric
        // 500001 dumps as "500001", so it matches query text 500001, while a string id dumps with
        // quotes and never matches. Every match is marked CANCELED, and ORDERS is pushed even when
        // nothing matched.
        const std::string account = req.query_value("accountId").value_or("");
        const std::string chain = req.query_value("orderChainId").value_or("");
        st.update([&] {
            if (!st.follow_orders) return;
            for (auto& text : st.orders[account]) {
                auto o = nlohmann::ordered_json::parse(text, nullptr, false);
                if (!o.is_object() || !o.contains("orderChainId") || o["orderChainId"].dump() != chain) continue;
                o["status"] = "CANCELED";
                o["finalStatus"] = true;
                text = o.dump();
            }
            texts.push_back(atmosphere_frame(st.orders_envelope(account)));
        });
    }
    if (!texts.empty()) push_on_server_thread(st, texts);
}

// ---- FakeConnector ------------------------------------------------------------------------------

FakeConnector::FakeConnector(std::shared_ptr<State> state) : s_(std::move(state)) {}

// Queued scripts are used oldest first, one per connector request, before falling back to the
// default.
void FakeConnector::script(ConnectorScript s) {
    s_->update([&] { s_->queued.push_back(std::move(s)); });
}
void FakeConnector::set_default_script(ConnectorScript s) {
    s_->update([&] { s_->default_script = std::move(s); });
}
void FakeConnector::set_strict_handshake(bool strict) {
    s_->update([&] { s_->strict = strict; });
}
void FakeConnector::set_follow_switches(bool follow) {
    s_->update([&] { s_->follow_switches = follow; });
}
void FakeConnector::set_follow_orders(bool follow) {
    s_->update([&] { s_->follow_orders = follow; });
}
// Nothing is pushed: existing connections see the change only through a later switch push, while
// new connections see it in their opening.
void FakeConnector::set_accounts(std::vector<FakeAccount> accounts, std::optional<std::string> current) {
    s_->update([&] {
        s_->accounts = std::move(accounts);
        s_->current = std::move(current);
    });
}
std::optional<std::string> FakeConnector::current_account() const {
    std::lock_guard lk(s_->mutex);
    return s_->current;
}
// Replaces the whole map; nothing is pushed to open connections.
void FakeConnector::set_user_settings(std::map<std::string, std::string> settings) {
    s_->update([&] { s_->settings = std::move(settings); });
}
std::map<std::string, std::string> FakeConnector::user_settings() const {
    std::lock_guard lk(s_->mutex);
    return s_->settings;
}
void FakeConnector::set_default_routes(std::map<std::string, std::map<std::string, std::string>> routes) {
    s_->update([&] { s_->routes = std::move(routes); });
}
void FakeConnector::set_short_locate_destinations(std::vector<std::string> codes) {
    s_->update([&] { s_->destinations = std::move(codes); });
}
void FakeConnector::set_short_locate_orders(std::vector<std::string> orders_json) {
    s_->update([&] { s_->locate_orders = std::move(orders_json); });
}
void FakeConnector::set_orders(std::string account, std::vector<std::string> orders_json) {
    s_->update([&] { s_->orders[std::move(account)] = std::move(orders_json); });
}
void FakeConnector::push_text(std::string text) {
    // Posted to io so the send runs on the server thread. The text goes unchanged as one message
    // to each connection open at that moment.
    asio::post(*s_->io, [s = s_, text = std::move(text)] { push_on_server_thread(*s, {text}); });
}
void FakeConnector::push(std::string envelope) { push_text(atmosphere_frame(envelope)); }
void FakeConnector::release_hold() {
    // Releases granted before a Hold is reached are kept and taken by the next Hold.
    s_->update([&] { ++s_->hold_releases; });
}
void FakeConnector::drop_all() {
    // Each connection's Drop queues behind its pending output, so TCP ends without Close after
    // what was already queued.
    asio::post(*s_->io, [s = s_] {
        std::vector<std::shared_ptr<ConnBase>> conns;
        {
            std::lock_guard lk(s->mutex);
            for (auto& w : s->open)
                if (auto p = w.lock()) conns.push_back(std::move(p));
        }
        for (auto& c : conns) c->drop();
    });
}

std::size_t FakeConnector::upgrades() const {
    std::lock_guard lk(s_->mutex);
    return s_->upgrades;
}
// Counts entries whose connection still exists; finished connections are also removed from the
// list by finish.
std::size_t FakeConnector::open_connections() const {
    std::lock_guard lk(s_->mutex);
    std::size_t n = 0;
    for (auto& w : s_->open)
        if (!w.expired()) ++n;
    return n;
}
std::vector<std::string> FakeConnector::upgrade_heads() const {
    std::lock_guard lk(s_->mutex);
    return s_->heads;
}
std::vector<std::string> FakeConnector::handshake_problems() const {
    std::lock_guard lk(s_->mutex);
    return s_->problems;
}
std::vector<std::string> FakeConnector::received_texts() const {
    std::lock_guard lk(s_->mutex);
    return s_->texts;
}
std::vector<std::string> FakeConnector::received_pongs() const {
    std::lock_guard lk(s_->mutex);
    return s_->pongs;
}
std::size_t FakeConnector::received_closes() const {
    std::lock_guard lk(s_->mutex);
    return s_->closes;
}
std::vector<std::string> FakeConnector::tracking_ids() const {
    std::lock_guard lk(s_->mutex);
    return s_->tracking_ids;
}
bool FakeConnector::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    // pred runs without the mutex held, so it may call the locking getters. It is checked at once,
    // then after each change notification or at most every 20 ms. A zero timeout checks pred
    // exactly once.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(s_->mutex);
    for (;;) {
        lk.unlock();
        if (pred()) return true;
        lk.lock();
        if (std::chrono::steady_clock::now() >= deadline) return false;
        s_->changed.wait_for(lk, std::chrono::milliseconds(20));
    }
}

}  // namespace varnel::testing
