/*
 * Runs the fake platform's HTTP(S) side on one io_context thread: an accept loop spawns one
 * coroutine per TCP connection, and each coroutine parses requests one after another on that
 * connection. Every request except a /client/connector upgrade is first recorded, then answered by
 * reply_for, which tries queued scripts, then persistent scripts, then built-in routes, and the
 * chosen reply is handed to after_rest_reply before it is written. Impl holds the shared state
 * (scripts, records, session id, page, instruments, observer) behind one mutex, because test
 * threads call the public methods while the server thread reads the same fields. The constructor
 * has finished binding the port and starting the thread by the time it returns; the destructor
 * stops the loop and joins the thread.
 */
#include "testing/src/fake_dxtrade/fake_dxtrade_internal.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>

#include "testing/src/test_ca.hpp"

namespace varnel::testing {

using namespace fake_net;

namespace {

// The unsigned char casts keep std::tolower defined for bytes above 127, which would otherwise be
// negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Each random byte becomes two lowercase hex digits, so random_hex(12) yields 24 characters and
// random_hex(16) yields 32.
std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Decodes "%XX" and turns '+' into a space, so "a%2Fb+c" becomes "a/b c"; a '%' without two hex
// digits after it, as in "50%", is copied as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Window bits 15 + 16 make zlib write a gzip header and trailer instead of a zlib wrapper. The
// buffer is sized from deflateBound plus a margin so that one Z_FINISH call produces everything,
// and total_out then trims it to the real length.
std::string gzip(std::string_view in) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Codes that are not listed get "Status", so any scripted status still yields a well-formed status
// line.
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// The csrf meta element is put in only when page_has_csrf is set, which lets tests serve a page
// without a token.
std::string default_page(const FakeDxTradeOptions& o) {
    std::string csrf = o.page_has_csrf ? "  <meta name=\"csrf\" content=\"" + o.csrf_token + "\">\n" : "";
    return "<!DOCTYPE html>\n<html>\n<head>\n  <meta charset=\"utf-8\">\n" + csrf +
           "  <title>Trading Platform</title>\n</head>\n<body><div id=\"app\"></div></body>\n</html>\n";
}

// Looks through every Cookie header and splits each on ';', dropping leading spaces. Names match
// exactly and case-sensitively, and the first match wins: "a=1; JSESSIONID=ab" gives "ab". A
// missing cookie gives "", the same as a cookie whose value is empty.
std::string cookie_value(const RecordedRequest& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
        if (!iequals(k, "Cookie")) continue;
        std::string_view s = v;
        while (!s.empty()) {
            auto sep = s.find(';');
            auto piece = s.substr(0, sep);
            while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
            auto eq = piece.find('=');
            if (eq != std::string_view::npos && piece.substr(0, eq) == name) return std::string(piece.substr(eq + 1));
            if (sep == std::string_view::npos) break;
            s.remove_prefix(sep + 1);
        }
    }
    return {};
}

// Builds the key used by the queued and persistent script maps, for example "POST
// /api/orders/single"; the query is never part of it.
std::string join_key(std::string_view method, std::string_view path) {
    return std::string(method) + " " + std::string(path);
}

}  // namespace

// Header names are compared case-insensitively. Only the first occurrence counts, in the order the
// headers were received.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// A repeated parameter is treated like a missing one: with "?s=A&s=B", query_value("s") is
// nullopt.
std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
    auto [lo, hi] = query.equal_range(std::string(key));
    if (lo == hi || std::next(lo) != hi) return std::nullopt;
    return lo->second;
}

// Splits the target at the first '?' and the query at '&'. Keys and values are percent-decoded,
// and a piece without '=' gets an empty value, so "?a&b=1" records a="" and b="1". The record is
// stored before any reply is chosen, so wait_for_requests and observers see the request even when
// the reply is delayed or never sent.
RecordedRequest FakeDxTrade::Impl::record(const Request& req, std::uint64_t connection_id) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) {
        std::string_view qs = std::string_view(r.target).substr(q + 1);
        while (!qs.empty()) {
            auto amp = qs.find('&');
            auto piece = qs.substr(0, amp);
            auto eq = piece.find('=');
            r.query.emplace(percent_decode(piece.substr(0, eq)),
                            eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1)));
            if (amp == std::string_view::npos) break;
            qs.remove_prefix(amp + 1);
        }
    }
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    r.connection_id = connection_id;
    // The observer is copied under the lock and called after the lock is released, so an observer
    // that calls the fake's locking methods does not block on the mutex this thread holds.
    std::function<void(const RecordedRequest&)> obs;
    {
        std::lock_guard lk(mutex);
        records.push_back(r);
        obs = observer;
    }
    // Wakes wait_for_requests callers, whose predicate rechecks the record count.
    recorded_cv.notify_all();
    if (obs) obs(r);
    return r;
}

// Holds the mutex for the whole lookup, since it reads scripts, instruments, the page and
// session_id and may also rewrite session_id.
FakeReply FakeDxTrade::Impl::reply_for(const RecordedRequest& req) {
    std::unique_lock lk(mutex);
    const std::string key = join_key(req.method, req.path);
    const bool is_login = req.method == "POST" && req.path == "/api/auth/login";
    const bool is_api = req.path.starts_with("/api/");

    // The session check runs before scripted replies, so with enforce_session on, a scripted /api
    // route answers 401 or 403 to an unauthenticated client. Before any login session_id is empty,
    // so every non-login API call gets 401.
    if (is_api && !is_login && options.enforce_session) {
        std::string sid = cookie_value(req, "JSESSIONID");
        if (session_id.empty() || sid != session_id) return FakeReply::json(R"({"error":"UNAUTHORIZED"})", 401);
        if (req.header("X-CSRF-Token").value_or("") != options.csrf_token)
            return FakeReply::json(R"({"error":"INVALID_CSRF_TOKEN"})", 403);
    }

    // A queued reply is removed when used, so scripting two replies for one key answers two
    // requests in order.
    if (auto it = queued.find(key); it != queued.end() && !it->second.empty()) {
        FakeReply r = std::move(it->second.front());
        it->second.pop_front();
        return r;
    }
    if (auto it = persistent.find(key); it != persistent.end()) return it->second;

    // Every page load sets a fresh 24-character cookie value, whether or not the client already
    // has one.
    if (req.method == "GET" && req.path == "/") {
        FakeReply r = FakeReply::html(page);
        r.headers.emplace_back("Set-Cookie", options.page_cookie_name + "=" + random_hex(12) + "; Path=/; Secure; HttpOnly");
        return r;
    }
    // A failed login, including a body that is not JSON, still answers 200 with successful:false.
    // A successful login replaces session_id, so the cookie from an earlier login stops passing
    // the session check.
    if (is_login) {
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_object() && body.value("username", "") == options.username &&
            body.value("password", "") == options.password) {
            session_id = random_hex(16);
            FakeReply r = FakeReply::json(R"({"loginInfoTO":{"successful":true,"userLogin":")" + options.username +
                                          R"("},"sessionTimeout":1800})");
            r.headers.emplace_back("Set-Cookie", "JSESSIONID=" + session_id + "; Path=/; Secure; HttpOnly");
            return r;
        }
        return FakeReply::json(R"({"loginInfoTO":{"successful":false,"reason":"INVALID_CREDENTIALS"}})");
    }
    if (req.method == "POST" && req.path == "/api/prospectiveMetrics/orders/single")
        return FakeReply::json(R"({"resultingBP":25000.5,"estimatedBPEffect":-1234.5678,"metrics":{"potentialDayTrader":false}})");
    if (req.method == "POST" && req.path == "/api/orders/single") {
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        // The requestId from the body is echoed back; when the body is not an object or has no
        // requestId, the echo is "".
        std::string rid = body.is_object() ? body.value("requestId", "") : "";
        return FakeReply::json(R"({"requestId":")" + rid + R"(","status":"ACCEPTED"})");
    }
    // Symbols are matched by case-sensitive prefix. An empty or missing text matches every
    // instrument, and the ordered map returns hits sorted by symbol: text "A" yields AAPL and then
    // AMD.
    if (req.method == "GET" && req.path == "/api/suggest/multiasset") {
        std::string text = req.query_value("text").value_or("");
        nlohmann::json suggests = nlohmann::json::array();
        for (const auto& [sym, js] : instruments) {
            if (!sym.starts_with(text)) continue;
            auto inst = nlohmann::json::parse(js, nullptr, false);
            nlohmann::json hit;
            hit["id"] = inst.value("id", nlohmann::json());
            hit["name"] = sym;
            hit["description"] = inst.value("description", "");
            hit["type"] = inst.value("type", "STOCK");
            hit["exchange"] = "XNAS";
            hit["tickSize"] = 0.01;
            suggests.push_back(hit);
        }
        return FakeReply::json(nlohmann::json{{"root", {{"suggests", suggests}}}}.dump());
    }
    // A missing symbol parameter looks up "" and so gets the 404 body.
    if (req.method == "GET" && req.path == "/api/instruments/info") {
        auto sym = req.query_value("symbol").value_or("");
        if (auto it = instruments.find(sym); it != instruments.end()) return FakeReply::json(it->second);
        return FakeReply::json(R"({"errorCode":"NOT_FOUND","description":"Unknown instrument"})", 404);
    }
    // These routes, and the cancel, close, history and switch routes below, answer 200 with an
    // empty JSON body.
    if (req.method == "PUT" &&
        (req.path == "/api/instruments/subscribeInstrumentSymbols" || req.path == "/api/marketdata" ||
         req.path == "/api/marketdepth" || req.path == "/api/timeandsale" || req.path == "/api/users/settings"))
        return FakeReply::json("");
    if ((req.method == "DELETE" && req.path == "/api/orders/cancel") ||
        (req.method == "POST" && (req.path == "/api/positions/close" || req.path == "/api/orders/historyToOrders" ||
                                  req.path == "/api/accounts/switch")))
        return FakeReply::json("");
    if (req.method == "POST" && req.path.starts_with("/api/shortlocate/"))
        return FakeReply::json(R"({"status":"OK"})");
    return FakeReply::json(R"({"errorCode":"NOT_FOUND"})", 404);
}

namespace {

// A redirect with a status outside 300-399 is sent as 302: status 200 with redirect_to becomes
// "302 Found", while 307 stays 307. Content-Length is the value passed in, which for a truncated
// reply is the full body size.
std::string response_head(const FakeReply& r, std::size_t content_length, bool keep_alive, bool gzipped) {
    int status = r.status;
    std::string head;
    if (r.redirect_to && (status < 300 || status > 399)) status = 302;
    head += "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    head += "Server: fake-dxtrade\r\n";
    if (!r.content_type.empty()) head += "Content-Type: " + r.content_type + "\r\n";
    if (r.redirect_to) head += "Location: " + *r.redirect_to + "\r\n";
    if (gzipped) head += "Content-Encoding: gzip\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(content_length) + "\r\n";
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

// A zero or negative duration returns without creating a timer.
template <class Stream>
asio::awaitable<void> pause(Stream& stream, std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(beast::get_lowest_layer(stream).get_executor());
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

// Handles one request per loop iteration. The flat buffer lives across iterations so that bytes
// read past one request stay available for the next. Bodies up to 64 MiB are accepted; a read
// error or an over-limit body ends the connection.
template <class Stream>
asio::awaitable<void> serve(FakeDxTrade::Impl& impl, Stream& stream, std::uint64_t connection_id) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64u << 20);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
        Request req = parser.release();
        const bool keep_alive = req.keep_alive();

        // Connector upgrades skip recording and REST replies entirely, and serve_connector's
        // result decides whether this connection keeps reading HTTP requests.
        if (req.target().starts_with("/client/connector")) {
            bool keep = co_await serve_connector(impl, stream, std::move(req), connection_id);
            if (!keep) co_return;
            continue;
        }

        RecordedRequest rec = impl.record(req, connection_id);
        FakeReply reply = impl.reply_for(rec);
        after_rest_reply(impl, rec, reply);

        co_await pause(stream, reply.delay);
        // The delay runs first, so close_without_reply drops the connection only after that wait.
        if (reply.close_without_reply) co_return;

        std::string body = reply.body;
        bool gzipped = false;
        // corrupt_gzip takes precedence when both it and gzip are set.
        if (reply.corrupt_gzip) {
            // A valid gzip header, then a deflate block of the reserved type.
            body = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\xff\xff\xff", 14);
            gzipped = true;
        } else if (reply.gzip) {
            body = gzip(body);
            gzipped = true;
        }
        // Truncation always ends the connection, because the client is left waiting for bytes that
        // were announced and never sent.
        const bool keep = keep_alive && !reply.truncate_after;
        std::string head = response_head(reply, body.size(), keep, gzipped);
        // The head and body are written separately so the body delay falls between them. Example:
        // a 100-byte body with truncate_after 10 announces Content-Length 100, sends 10 bytes, and
        // then closes.
        if (reply.body_delay.count() > 0 || reply.truncate_after) {
            auto [e1, n1] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
            if (e1) co_return;
            co_await pause(stream, reply.body_delay);
            std::size_t send = std::min(body.size(), reply.truncate_after.value_or(body.size()));
            auto [e2, n2] =
                co_await asio::async_write(stream, asio::buffer(body.data(), send), asio::as_tuple(asio::use_awaitable));
            if (e2 || reply.truncate_after) co_return;
        } else {
            // Otherwise the head and body go out in a single write.
            head += body;
            auto [e1, n1] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
            if (e1) co_return;
        }
        if (!keep) co_return;
    }
}

// Connection ids come from incrementing the shared counter, so the first connection gets 1.
// no_delay makes small replies and frames leave without waiting to be coalesced. A failed TLS
// handshake ends the coroutine without serving anything.
asio::awaitable<void> run_connection(FakeDxTrade::Impl& impl, tcp::socket socket) {
    const std::uint64_t id = ++impl.connections;
    socket.set_option(tcp::no_delay(true));
    if (impl.options.tls) {
        TlsStream stream(std::move(socket), impl.tls);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        co_await serve(impl, stream, id);
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    } else {
        PlainStream stream(std::move(socket));
        co_await serve(impl, stream, id);
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    }
}

// operation_aborted, raised when the acceptor is closed, ends the loop; other accept errors are
// skipped and the loop accepts again. Connections are detached coroutines on the same io_context,
// so all of them run on the single server thread.
asio::awaitable<void> accept_loop(FakeDxTrade::Impl& impl) {
    for (;;) {
        auto [ec, socket] = co_await impl.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        asio::co_spawn(impl.io, run_connection(impl, std::move(socket)), asio::detached);
    }
}

}  // namespace

// The order matters: options are stored before default_page reads them, and the connector state is
// created before the FakeConnector that shares it. AAPL, AMD and SPY are seeded for the search and
// info routes. A custom cert_pem replaces the loopback identity together with key_pem, and TLS
// below 1.2 is disabled.
FakeDxTrade::FakeDxTrade(FakeDxTradeOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->page = default_page(impl_->options);
    impl_->connector_state = make_connector_state(*impl_);
    impl_->connector = std::make_unique<FakeConnector>(impl_->connector_state);
    impl_->instruments = {
        {"AAPL", R"({"id":1001,"symbol":"AAPL","description":"Apple Inc.","type":"STOCK","currency":"USD","precision":2,"priceIncrement":0.01,"lotSize":1.0,"additionalFields":{"borrowStatus":"EASY"}})"},
        {"AMD", R"({"id":1002,"symbol":"AMD","description":"Advanced Micro Devices, Inc.","type":"STOCK","currency":"USD","precision":2})"},
        {"SPY", R"({"id":2001,"symbol":"SPY","description":"SPDR S&P 500 ETF Trust","type":"ETF","currency":"USD","precision":2})"},
    };
    if (impl_->options.tls) {
        TlsIdentity id = loopback_identity();
        if (!impl_->options.cert_pem.empty()) id = {impl_->options.cert_pem, impl_->options.key_pem};
        impl_->tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                               asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        impl_->tls.use_certificate_chain(asio::buffer(id.cert_pem));
        impl_->tls.use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the OS pick a free port, which is read back after listen. The thread starts
    // last, once the accept coroutine is queued.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, accept_loop(*impl_), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The acceptor is closed by a handler posted to the io_context, so the close runs on the server
// thread instead of racing with it; the thread is then stopped and joined.
FakeDxTrade::~FakeDxTrade() {
    asio::post(impl_->io, [impl = impl_.get()] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeDxTrade::base_url() const {
    return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::uint16_t FakeDxTrade::port() const { return impl_->port; }
const std::string& FakeDxTrade::ca_pem() { return test_ca().cert_pem(); }
const FakeDxTradeOptions& FakeDxTrade::options() const { return impl_->options; }

// script appends to the queue for the key, whereas script_always replaces any earlier persistent
// reply.
void FakeDxTrade::script(std::string method, std::string path, FakeReply reply) {
    std::lock_guard lk(impl_->mutex);
    impl_->queued[join_key(method, path)].push_back(std::move(reply));
}
void FakeDxTrade::script_always(std::string method, std::string path, FakeReply reply) {
    std::lock_guard lk(impl_->mutex);
    impl_->persistent[join_key(method, path)] = std::move(reply);
}
void FakeDxTrade::clear_scripts() {
    std::lock_guard lk(impl_->mutex);
    impl_->queued.clear();
    impl_->persistent.clear();
}
void FakeDxTrade::set_page(std::string html) {
    std::lock_guard lk(impl_->mutex);
    impl_->page = std::move(html);
}
void FakeDxTrade::add_instrument(std::string symbol, std::string instrument_json) {
    std::lock_guard lk(impl_->mutex);
    impl_->instruments[std::move(symbol)] = std::move(instrument_json);
}
std::string FakeDxTrade::session_id() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->session_id;
}
std::vector<RecordedRequest> FakeDxTrade::requests() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->records;
}
std::vector<RecordedRequest> FakeDxTrade::requests_to(std::string_view path) const {
    std::lock_guard lk(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->records)
        if (r.path == path) out.push_back(r);
    return out;
}
void FakeDxTrade::clear_requests() {
    std::lock_guard lk(impl_->mutex);
    impl_->records.clear();
}
// The count covers every record since start or since the last clear_requests, not only requests
// made after this call.
bool FakeDxTrade::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mutex);
    return impl_->recorded_cv.wait_for(lk, timeout, [&] { return impl_->records.size() >= n; });
}
FakeConnector& FakeDxTrade::connector() const { return *impl_->connector; }
std::uint64_t FakeDxTrade::connections_accepted() const { return impl_->connections.load(); }
// Setting a new observer replaces the previous one; requests already being handled may still call
// the old one, whose copy they took.
void FakeDxTrade::on_request(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard lk(impl_->mutex);
    impl_->observer = std::move(observer);
}

}  // namespace varnel::testing
