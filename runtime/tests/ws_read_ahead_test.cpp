// The read-ahead layer under a WebSocket client: which buffered frames may be taken without the
// WebSocket layer, and a connection whose frames (control, text, fragmented, binary) arrive in one
// piece, read partly straight from the buffer and partly by the WebSocket layer, in order.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/src/ws_read_ahead.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using varnel::runtime::ReadAheadStream;
namespace ws_frame = varnel::runtime::ws_frame;

namespace {

std::string bytes(std::initializer_list<int> head, std::string_view rest = {}) {
    std::string out;
    for (int b : head) out.push_back(static_cast<char>(b));
    return out + std::string(rest);
}

}  // namespace

TEST(WsReadAhead, PlainFramesAreWholeFinalUnmaskedDataFramesWithinTheLimit) {
    const std::string two_hundred(200, 'x');
    struct Case {
        const char* what;
        std::string data;
        bool text;
        std::optional<std::string> payload;  // and the frame is the whole of `data` but `after`
        std::size_t after = 0;
        std::size_t max = 1000;
    };
    const Case cases[] = {
        {"binary", bytes({0x82, 3}, "abc"), false, "abc"},
        {"binary, more after it", bytes({0x82, 3}, "abc") + bytes({0x82, 1}, "d"), false, "abc", 3},
        {"text where texts are taken", bytes({0x81, 3}, "abc"), true, "abc"},
        {"text where they are not", bytes({0x81, 3}, "abc"), false, std::nullopt},
        {"16-bit length", bytes({0x82, 126, 0, 200}, two_hundred), false, two_hundred},
        {"at the limit", bytes({0x82, 126, 0, 200}, two_hundred), false, two_hundred, 0, 200},
        {"over the limit", bytes({0x82, 126, 0, 200}, two_hundred), false, std::nullopt, 0, 199},
        {"not final", bytes({0x02, 3}, "abc"), false, std::nullopt},
        {"continuation", bytes({0x80, 3}, "abc"), false, std::nullopt},
        {"reserved bit", bytes({0xC2, 3}, "abc"), false, std::nullopt},
        {"masked", bytes({0x82, 0x83, 1, 2, 3, 4}, "abc"), false, std::nullopt},
        {"ping", bytes({0x89, 1}, "p"), true, std::nullopt},
        {"close", bytes({0x88, 0}), true, std::nullopt},
        {"incomplete payload", bytes({0x82, 3}, "ab"), false, std::nullopt},
        {"incomplete head", bytes({0x82, 126, 0}), false, std::nullopt},
        {"length not in its shortest form", bytes({0x82, 126, 0, 5}, "hello"), false, std::nullopt},
        {"empty", "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        std::size_t size = 0;
        const auto got = ws_frame::plain_frame(c.data, c.max, c.text, size);
        ASSERT_EQ(got.has_value(), c.payload.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(std::string(*got), *c.payload) << c.what;
        EXPECT_EQ(size, c.data.size() - c.after) << c.what;
    }
}

TEST(WsReadAhead, FrameSizeCountsHeadMaskAndPayloadOnceTheHeadIsIn) {
    struct Case {
        std::string data;
        std::optional<std::uint64_t> size;
    };
    const Case cases[] = {
        {bytes({0x82}), std::nullopt},
        {bytes({0x82, 3}), 5},
        {bytes({0x81, 0x85}), std::nullopt},
        {bytes({0x81, 0x85, 1, 2, 3, 4}), 11},
        {bytes({0x82, 126, 1}), std::nullopt},
        {bytes({0x82, 126, 1, 0}), 4 + 256},
        {bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}), 10 + 65536},
        {bytes({0x89, 0}), 2},
    };
    for (const auto& c : cases) EXPECT_EQ(ws_frame::frame_size(c.data), c.size) << c.data.size();
}

// The service answers the upgrade and writes every frame at once; the client takes whole binary
// frames straight from the buffer and reads the rest through the WebSocket layer (which answers the
// ping itself), and sees every message once, in order.
TEST(WsReadAhead, BufferedFramesAndWebSocketReadsInterleaveInOrder) {
    asio::io_context server_io;
    tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::string heard;  // what the service read after writing its frames
    std::thread server([&] {
        websocket::stream<tcp::socket> ws(server_io);
        acceptor.accept(ws.next_layer());
        ws.accept();
        const std::string frames = bytes({0x82, 3}, "one") + bytes({0x89, 1}, "p") + bytes({0x81, 3}, "two") +
                                   bytes({0x02, 2}, "th") + bytes({0x80, 3}, "ree") + bytes({0x82, 4}, "four") +
                                   bytes({0x82, 4}, "five") + bytes({0x88, 2, 0x03, 0xE8});
        asio::write(ws.next_layer(), asio::buffer(frames));
        // The client's pong, then its answer to the close.
        beast::flat_buffer b;
        beast::error_code ec;
        ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
            heard += kind == websocket::frame_type::pong ? "pong;" : kind == websocket::frame_type::close ? "close;" : "ping;";
        });
        ws.read(b, ec);
        heard += ec == websocket::error::closed ? "closed" : ec.message();
    });

    asio::io_context io;
    websocket::stream<ReadAheadStream<beast::tcp_stream>> ws(io);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    auto run = [&](bool& done) {
        while (!done) ASSERT_GT(io.run_one(), 0u);
        io.restart();
    };
    bool done = false;
    beast::error_code ec;
    ws.async_handshake("127.0.0.1", "/", [&](beast::error_code e) { ec = e, done = true; });
    run(done);
    ASSERT_FALSE(ec) << ec.message();
    ws.next_layer().start_frames();

    std::vector<std::string> got;
    int taken_from_buffer = 0;
    for (;;) {
        if (auto payload = ws.next_layer().plain_frame(1000, false)) {
            got.push_back("binary " + std::string(*payload));
            ws.next_layer().drop_frame();
            ++taken_from_buffer;
            continue;
        }
        beast::flat_buffer b;
        done = false;
        ws.async_read(b, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
        run(done);
        if (ec) break;
        got.push_back((ws.got_text() ? "text " : "binary ") + beast::buffers_to_string(b.cdata()));
    }
    EXPECT_EQ(ec, websocket::error::closed);
    server.join();
    EXPECT_EQ(got, (std::vector<std::string>{"binary one", "text two", "binary three", "binary four", "binary five"}));
    // Everything came in one piece: once the WebSocket layer has read the fragmented message, the two
    // whole binary frames after it are in the buffer.
    EXPECT_GE(taken_from_buffer, 2);
    EXPECT_EQ(heard, "pong;close;closed");
}
