#pragma once
// An in-process fake of the DXtrade web platform on 127.0.0.1 (port from the OS), over HTTPS with the
// test certificate authority (or plain HTTP when asked). It serves the login page with its CSRF token
// and session cookies, every REST route the client uses with scripted or default replies, and keeps a
// record of every request. The push connector (/client/connector) is served by the WebSocket half,
// see fake_connector.hpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::testing {

class FakeConnector;

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// One scripted reply.
struct FakeReply {
    int status = 200;
    FakeHeaders headers;          // extra headers, Set-Cookie included
    std::string body;
    std::string content_type = "application/json";
    bool gzip = false;            // send the body gzip-compressed with Content-Encoding: gzip
    bool corrupt_gzip = false;    // claim gzip but send bytes that are not
    std::chrono::milliseconds delay{0};         // wait before the reply head
    std::chrono::milliseconds body_delay{0};    // wait between the head and the body
    std::optional<std::string> redirect_to;     // 302 with this Location (status taken from `status` when 3xx)
    std::optional<std::size_t> truncate_after;  // announce the whole body, send this many bytes, then close
    bool close_without_reply = false;           // drop the connection instead of answering

    static FakeReply json(std::string body, int status = 200) {
        FakeReply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static FakeReply html(std::string body, int status = 200) {
        FakeReply r;
        r.status = status;
        r.body = std::move(body);
        r.content_type = "text/html; charset=UTF-8";
        return r;
    }
};

// One request as the fake received it.
struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::multimap<std::string, std::string> query;  // decoded query parameters
    FakeHeaders headers;  // in the order received, names as sent
    std::string body;
    std::uint64_t connection_id = 0;

    // The first header with this name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    // The single value of a query parameter, if given exactly once.
    std::optional<std::string> query_value(std::string_view key) const;
};

struct FakeDxTradeOptions {
    bool tls = true;
    std::string username = "trader";
    std::string password = "s3cret-pass";
    std::string csrf_token = "7f3c9a2e-csrf-token";
    // Cookie set by the page load; the login sets the session cookie "JSESSIONID".
    std::string page_cookie_name = "DXTFID";
    // When false the page carries no CSRF element.
    bool page_has_csrf = true;
    // Whether the REST routes insist on the session cookie (401) and the CSRF token (403).
    bool enforce_session = true;
    // The server's certificate and key (PEM); empty: the test CA's loopback certificate.
    std::string cert_pem;
    std::string key_pem;
};

class FakeDxTrade {
public:
    explicit FakeDxTrade(FakeDxTradeOptions options = {});
    ~FakeDxTrade();
    FakeDxTrade(const FakeDxTrade&) = delete;
    FakeDxTrade& operator=(const FakeDxTrade&) = delete;

    // "https://127.0.0.1:{port}" (or http:// without TLS).
    std::string base_url() const;
    std::uint16_t port() const;
    // The PEM of the CA that signed the fake's certificate (trust it in the client under test).
    static const std::string& ca_pem();
    const FakeDxTradeOptions& options() const;

    // Replies for one method and path (no query): queued replies are used once each, in order; when
    // the queue is empty the persistent reply (if set) answers, otherwise the built-in behaviour.
    void script(std::string method, std::string path, FakeReply reply);
    void script_always(std::string method, std::string path, FakeReply reply);
    void clear_scripts();

    // The HTML of the platform page (GET /); by default a page with <meta name="csrf" content="...">.
    void set_page(std::string html);

    // Symbols the built-in search and instrument routes know: symbol to the instrument's JSON object.
    void add_instrument(std::string symbol, std::string instrument_json);

    // The session cookie value after a successful login ("" before).
    std::string session_id() const;

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    void clear_requests();
    // Blocks until at least `n` requests were recorded or the wait runs out; answers whether they were.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

    // The push connector (/client/connector): scripts, pushes and what clients sent; see fake_connector.hpp.
    FakeConnector& connector() const;

    // TCP connections accepted since start.
    std::uint64_t connections_accepted() const;

    // Called on the server thread for every request after it is recorded (before the reply).
    void on_request(std::function<void(const RecordedRequest&)> observer);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::testing
