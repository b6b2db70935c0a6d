#pragma once
// Inside the fake DXtrade platform: shared by its translation units only (Beast, TLS, coroutines).
// The REST half lives in fake_dxtrade.cpp; the push connector (/client/connector) is handed to
// serve_connector, where the WebSocket half plugs in.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "testing/src/fake_dxtrade/fake_connector.hpp"
#include "testing/src/fake_dxtrade/fake_dxtrade.hpp"

namespace varnel::testing {

namespace fake_net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainStream = beast::tcp_stream;
using Request = http::request<http::string_body>;
}  // namespace fake_net

struct FakeDxTrade::Impl {
    FakeDxTradeOptions options;
    fake_net::asio::io_context io;
    fake_net::asio::ssl::context tls{fake_net::asio::ssl::context::tls_server};
    fake_net::tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;
    std::atomic<std::uint64_t> connections{0};

    mutable std::mutex mutex;
    mutable std::condition_variable recorded_cv;
    std::map<std::string, std::deque<FakeReply>> queued;  // key "METHOD path"
    std::map<std::string, FakeReply> persistent;
    std::vector<RecordedRequest> records;
    std::map<std::string, std::string> instruments;  // symbol -> JSON object
    std::string page;
    std::string session_id;
    std::function<void(const RecordedRequest&)> observer;

    // The WebSocket half (fake_connector.cpp): shared with its connections, which may outlive the io.
    std::shared_ptr<FakeConnector::State> connector_state;
    std::unique_ptr<FakeConnector> connector;

    // The reply for a request that is not a connector upgrade (scripted or built in).
    FakeReply reply_for(const RecordedRequest& req);
    RecordedRequest record(const fake_net::Request& req, std::uint64_t connection_id);
};

// Serves a request for /client/connector on its connection (fake_connector.cpp).
// Returns false when the connection must be closed afterwards.
template <class Stream>
fake_net::asio::awaitable<bool> serve_connector(FakeDxTrade::Impl& impl, Stream& stream, fake_net::Request req,
                                                std::uint64_t connection_id);

// The WebSocket half's state, made when the fake starts.
std::shared_ptr<FakeConnector::State> make_connector_state(FakeDxTrade::Impl& impl);
// Runs on the server thread after a REST reply was chosen: pushes what the platform would push.
void after_rest_reply(FakeDxTrade::Impl& impl, const RecordedRequest& request, const FakeReply& reply);

}  // namespace varnel::testing
