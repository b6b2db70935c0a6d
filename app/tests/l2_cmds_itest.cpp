// The market-data commands against our fakes on 127.0.0.1: the depth service's QUIC half with the real
// QUIC feed, and a TWS/Gateway standing where the tunnel's listener would be with the real direct feed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "app/src/l2_cmds.hpp"
#include "app/tests/settings_fixture.hpp"
#include "depthwatch/src/quic_client.hpp"
#include "depthwatch/src/tunnel_client.hpp"
#include "depthwatch/tests/support/log_capture.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_depth_quic/fake_depth_quic.hpp"
#include "testing/src/fake_secret_store.hpp"
#include "testing/src/fake_tws/fake_tws.hpp"
#include "testing/src/msgpack_writer.hpp"
#include "testing/src/test_ca.hpp"
#include "twsapi/src/wire.hpp"

namespace varnel::app {
namespace {

using namespace std::chrono_literals;
using settings_test::Harness;
using L = spdlog::level::level_enum;
namespace asio = boost::asio;
using asio::ip::tcp;

const std::string kKey = "SENTINEL-itest-key";

using testing::eventually;

struct Fixture : ::testing::Test {
    std::shared_ptr<depthwatch::test::CaptureSink> logs = depthwatch::test::capture_logs();
    std::shared_ptr<testing::FakeSecretStore> store = std::make_shared<testing::FakeSecretStore>();
    std::optional<Harness> h;
    FeedSources prev;

    void open(FeedSources sources, const std::function<void(L2Config&)>& edit) {
        prev = set_feed_sources(std::move(sources));
        Varnel2Config c = Varnel2Config::defaults();
        edit(c.l2);
        h.emplace(c);
        store->put("varnel2-l2", "api-key", kKey);
        core::set_secret_backend(store);
        logs->clear();
    }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(h->call("disconnect_l2"), "ok:null");
            h.reset();
        }
        set_feed_sources(prev);
        for (const auto& l : logs->lines()) EXPECT_EQ(l.text.find("SENTINEL"), std::string::npos) << l.text;
    }
    std::string call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        return h->call(cmd, args.dump());
    }
    std::size_t count(const std::string& event) const {
        std::size_t n = 0;
        for (const auto& e : h->shell->emitted())
            if (e.event == event) ++n;
        return n;
    }
};

TEST_F(Fixture, QuicFeedFollowsTheSymbolAndTheDepthRows) {
    testing::FakeQuicDepth fake;
    FeedSources s;
    s.spawn_quic_feed = [](std::string url, std::string symbol, std::optional<std::string> key, bool luld, bool l1,
                           ShutdownRx stop) {
        depthwatch::QuicFeedOptions o;
        o.timings.reconnect_pause = 20ms;
        o.extra_ca_pem = testing::test_ca().cert_pem();
        return depthwatch::quic_client::spawn_quic_feed(std::move(url), std::move(symbol), std::move(key), luld, l1,
                                                        std::move(stop), o);
    };
    open(std::move(s), [&](L2Config& c) {
        c.protocol = "quic";
        c.quic_url = fake.url();
    });

    EXPECT_EQ(call("connect_l2", {{"symbol", " aapl"}, {"depth", 12}}), "ok:null");
    ASSERT_TRUE(fake.wait_lines(0, 2));
    EXPECT_EQ(fake.lines(0).at(0), "{\"action\":\"auth\",\"api_key\":\"" + kKey + "\"}");
    EXPECT_EQ(fake.lines(0).at(1), "{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}");

    // The row count goes to the running feed in place.
    EXPECT_EQ(call("set_l2_depth", {{"depth", 20}}), "ok:null");
    // On a loaded machine the client may have redialled meanwhile: the line goes to its connection.
    const std::string set_depth = "{\"action\":\"set_depth\",\"symbol\":\"AAPL\",\"depth\":20}";
    EXPECT_TRUE(eventually([&] {
        for (std::size_t c = 0; c < fake.connection_count(); ++c)
            for (const auto& l : fake.lines(c))
                if (l == set_depth) return true;
        return false;
    }));

    // A depth row reaches the ladder.
    const std::string row = testing::depth_msg(1, "AAPL", 0, 0, "bid", 101.5, 300, "NSDQ");
    ASSERT_TRUE(fake.send_datagram(0, std::vector<std::uint8_t>(row.begin(), row.end())));
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : h->shell->emitted())
            if (e.event == "depth-update" && e.payload_json.find("101.5") != std::string::npos) return true;
        return false;
    }));

    // Depth off, then on: the feed is started again, and the old connection closed.
    const std::size_t before = fake.connection_count();
    EXPECT_EQ(call("toggle_depth_off"), "ok:null");
    EXPECT_EQ(call("toggle_depth_on"), "ok:null");
    ASSERT_TRUE(fake.wait_connections(before + 1));
    ASSERT_TRUE(fake.wait_lines(before, 2));
    EXPECT_TRUE(fake.wait_closed(before - 1));
}

// The tunnel's address stands for a fake TWS/Gateway: the direct feed connects there with the rows
// held at the start, and depth off and on makes a new depth subscription on the same connection.
TEST_F(Fixture, TunnelFeedReachesTheGatewayAtTheTunnelsAddress) {
    testing::FakeTws tws;
    FeedSources s;
    const std::uint16_t port = tws.port();
    s.start_tunnel = [port](std::string, std::string, std::string,
                            ShutdownRx) -> asio::awaitable<Result<tcp::endpoint, std::string>> {
        co_return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    };
    open(std::move(s), [](L2Config& c) {
        c.protocol = "quic-tunnel";
        c.tunnel_ibkr_host = "gateway.example";
    });
    EXPECT_EQ(call("connect_l2", {{"symbol", "msft"}, {"depth", 17}}), "ok:null");
    auto req = tws.wait_request(twsapi::msg::kReqMktDepth);
    ASSERT_TRUE(req.has_value());
    const std::size_t rows_at = twsapi::field_at(twsapi::kReqMktDepth, "num_rows");
    EXPECT_EQ(req->fields.at(rows_at), "17");
    EXPECT_TRUE(h->state->ibkr_client.lock_blocking()->get() != nullptr);
    EXPECT_FALSE(h->state->depth_cmd_tx.lock_blocking()->has_value());
    EXPECT_EQ(logs->count(L::info, "L2: tunnel started on 127.0.0.1:" + std::to_string(port) + " -> "), 1u);

    EXPECT_EQ(call("toggle_depth_off"), "ok:null");
    *h->state->depth_rows.lock_blocking() = 22;
    EXPECT_EQ(call("toggle_depth_on"), "ok:null");
    auto again = tws.wait_request(twsapi::msg::kReqMktDepth, 5s, 1);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->fields.at(rows_at), "22");
    EXPECT_EQ(tws.connections(), 1);
    EXPECT_TRUE(h->state->depth_task.lock_blocking()->has_value());
    EXPECT_EQ(count("depth-toggle"), 2u);
}

// End to end: the real tunnel to the fake depth service, whose "ibkr" service relays to the fake
// TWS/Gateway; the direct feed reaches the gateway through it, and the feed stop closes the tunnel.
TEST_F(Fixture, TunnelEndToEndThroughTheDepthService) {
    testing::FakeTws tws;
    testing::FakeQuicDepthOptions fo;
    fo.alpns = {depthwatch::tunnel_client::kTunnelAlpn};
    fo.tunnel = true;
    fo.relay_port = tws.port();
    testing::FakeQuicDepth service(fo);
    FeedSources s;
    s.start_tunnel = [](std::string url, std::string key, std::string service_name,
                        ShutdownRx stop) -> asio::awaitable<Result<tcp::endpoint, std::string>> {
        depthwatch::tunnel_client::TunnelOptions o;
        o.extra_ca_pem = testing::test_ca().cert_pem();
        o.auth_reply_timeout = 2s;
        o.service_reply_timeout = 2s;
        co_return co_await depthwatch::tunnel_client::start_tunnel(url, key, service_name, std::move(stop), o);
    };
    open(std::move(s), [&](L2Config& c) {
        c.protocol = "quic-tunnel";
        c.tunnel_quic_url = service.url();
        c.tunnel_ibkr_host = "gateway.example";
    });
    EXPECT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 12}}), "ok:null");
    auto req = tws.wait_request(twsapi::msg::kReqMktDepth, 10s);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->fields.at(twsapi::field_at(twsapi::kReqMktDepth, "num_rows")), "12");
    ASSERT_FALSE(service.keys().empty());
    EXPECT_EQ(service.keys().front(), kKey);
    EXPECT_EQ(service.service_requests().size(), 1u);
    EXPECT_EQ(call("disconnect_l2"), "ok:null");
    EXPECT_TRUE(tws.wait_ended(1, 10s));
}

}  // namespace
}  // namespace varnel::app
