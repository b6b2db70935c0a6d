// The market-data commands against our fakes on 127.0.0.1: the depth service's QUIC half with the real
// QUIC feed, and a TWS/Gateway standing where the tunnel's listener would be with the real direct feed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "app/src/l2_cmds.hpp"
#include "app/tests/settings_fixture.hpp"
#include "depthwatch/src/quic_client.hpp"
#include "depthwatch/src/tunnel_client.hpp"
#include "depthwatch/src/ws_client.hpp"
#include "depthwatch/tests/support/log_capture.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_depth/fake_depth_ws.hpp"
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

// The real service clients, trusting the test CA and retrying `pause` after a loss.
FeedSources service_clients(std::chrono::milliseconds pause = 20ms);

// The bid prices of a "depth-update".
std::vector<double> bid_prices(const testing::EmittedEvent& e) {
    std::vector<double> out;
    const auto payload = nlohmann::json::parse(e.payload_json);
    for (const auto& level : payload["bids"]) out.push_back(level["price"]);
    return out;
}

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
    // The feed statuses the interface received, in order.
    std::vector<nlohmann::json> statuses() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : h->shell->emitted())
            if (e.event == "l2-connection-status") out.push_back(nlohmann::json::parse(e.payload_json));
        return out;
    }
    // Waits for the first status after the n-th that satisfies `pred`; its index.
    std::optional<std::size_t> wait_status(std::size_t after, const std::function<bool(const nlohmann::json&)>& pred) {
        std::optional<std::size_t> found;
        h->shell->wait_emitted([&](const std::vector<testing::EmittedEvent>& all) {
            std::size_t i = 0;
            for (const auto& e : all) {
                if (e.event != "l2-connection-status") continue;
                if (i++ < after) continue;
                if (pred(nlohmann::json::parse(e.payload_json))) {
                    found = i - 1;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    bool wait_event_with(const std::string& event, const std::string& part) {
        return h->shell->wait_emitted([&](const std::vector<testing::EmittedEvent>& all) {
            for (const auto& e : all)
                if (e.event == event && e.payload_json.find(part) != std::string::npos) return true;
            return false;
        });
    }
    // connect_l2 for AAPL over QUIC on `fake`, subscribed on its first connection; the feed retries
    // 300 ms after a loss, long enough that the loss is shown before the next connection heals it.
    void start_quic_level_two(testing::FakeQuicDepth& fake) {
        open(service_clients(300ms), [&](L2Config& c) {
            c.protocol = "quic";
            c.quic_url = fake.url();
        });
        ASSERT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
        ASSERT_TRUE(fake.wait_lines(0, 2));
    }
    // Waits for a ladder whose bids are these prices.
    bool wait_ladder(const std::vector<double>& bids) {
        return h->shell->wait_emitted([&](const std::vector<testing::EmittedEvent>& all) {
            for (const auto& e : all)
                if (e.event == "depth-update" && bid_prices(e) == bids) return true;
            return false;
        });
    }
    // After the status that reported the drop, every ladder holds the next connection's book: its one
    // row, or nothing yet (a ladder held back while the feed was in trouble goes out once it heals).
    void expect_only_the_new_book_after_the_drop() {
        bool dropped = false;
        std::size_t after_drop = 0;
        for (const auto& e : h->shell->emitted()) {
            if (e.event == "l2-connection-status" && nlohmann::json::parse(e.payload_json).contains("error")) dropped = true;
            if (e.event != "depth-update" || !dropped) continue;
            ++after_drop;
            const std::vector<double> bids = bid_prices(e);
            EXPECT_TRUE(bids.empty() || bids == std::vector<double>{99.0}) << e.payload_json;
        }
        EXPECT_TRUE(dropped);
        EXPECT_GE(after_drop, 1u);
    }
    void expect_no_key_in_events() {
        for (const auto& e : h->shell->emitted()) EXPECT_EQ(e.payload_json.find("SENTINEL"), std::string::npos) << e.event;
    }
};

bool has_error(const nlohmann::json& st) { return st.contains("error"); }

FeedSources service_clients(std::chrono::milliseconds pause) {
    FeedSources s;
    s.spawn_quic_feed = [pause](std::string url, std::string symbol, std::optional<std::string> key, bool luld, bool l1,
                                ShutdownRx stop) {
        depthwatch::QuicFeedOptions o;
        o.timings.reconnect_pause = pause;
        o.extra_ca_pem = testing::test_ca().cert_pem();
        return depthwatch::quic_client::spawn_quic_feed(std::move(url), std::move(symbol), std::move(key), luld, l1,
                                                        std::move(stop), o);
    };
    s.spawn_ws_feed = [pause](std::string url, std::string symbol, std::optional<std::string> key, bool luld, bool l1,
                              ShutdownRx stop) {
        depthwatch::WsFeedOptions o;
        o.timings.reconnect_pause = pause;
        return depthwatch::spawn_ws_feed(std::move(url), std::move(symbol), std::move(key), luld, l1, std::move(stop),
                                         o);
    };
    return s;
}

TEST_F(Fixture, QuicFeedFollowsTheSymbolAndTheDepthRows) {
    testing::FakeQuicDepth fake;
    open(service_clients(), [&](L2Config& c) {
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

// A service that refuses the feed: the next status says why and that the feed retries; once the
// service accepts, a status without the error follows and the ladder fills.
TEST_F(Fixture, WsFeedShowsWhyItCannotReachTheServiceUntilItDoes) {
    testing::FakeDepthWs fake(false);
    testing::DepthScript refuse;
    refuse.mode = testing::DepthScript::Mode::Refuse;
    fake.recorder().set_default_script(refuse);
    open(service_clients(), [&](L2Config& c) {
        c.protocol = "ws";
        c.remote = fake.url();
    });
    ASSERT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
    auto refused = wait_status(0, has_error);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, 1u);  // the status right after the announcement
    const auto st = statuses().at(1);
    EXPECT_EQ(st["connected"], true);
    EXPECT_EQ(st["symbol"], "AAPL");
    EXPECT_EQ(st["protocol"], "ws");
    EXPECT_EQ(st["level"], "l2");
    EXPECT_TRUE(st["error"].get<std::string>().starts_with("Reconnecting in 20ms: ")) << st.dump();

    testing::DepthScript serve;
    serve.steps = {testing::DepthStep::binary(testing::depth_msg(1, "AAPL", 0, 0, "bid", 101.5, 300, "NSDQ"))};
    fake.recorder().set_default_script(serve);
    auto healed = wait_status(*refused + 1, [](const nlohmann::json& j) { return !has_error(j); });
    ASSERT_TRUE(healed.has_value());
    EXPECT_EQ(statuses().at(*healed), nlohmann::json::parse(R"({"connected":true,"symbol":"AAPL","protocol":"ws","level":"l2"})"));
    EXPECT_TRUE(wait_event_with("depth-update", "101.5"));
    expect_no_key_in_events();
}

// Rows arrive right before the service drops the connection, so the ladder's next tick falls after the
// status that reports the drop. No ladder holding them reaches the page after that status, and the
// next connection's book starts empty: its one row at position 0 is all the ladder shows.
TEST_F(Fixture, ABookFromBeforeADropNeverReachesTheScreenAgain) {
    testing::FakeDepthWs fake(false);
    testing::DepthScript first;
    first.steps = {testing::DepthStep::binary(testing::depth_msg(1, "AAPL", 0, 0, "bid", 101.5, 300, "NSDQ")),
                   testing::DepthStep::binary(testing::depth_msg(2, "AAPL", 1, 0, "bid", 101.4, 200, "ARCA")),
                   testing::DepthStep::drop()};
    fake.recorder().queue_script(first);
    testing::DepthScript next;
    next.steps = {testing::DepthStep::binary(testing::depth_msg(1, "AAPL", 0, 0, "bid", 99.0, 100, "NSDQ"))};
    fake.recorder().set_default_script(next);
    // Long enough a pause that the drop is shown before the next connection heals it.
    open(service_clients(300ms), [&](L2Config& c) {
        c.protocol = "ws";
        c.remote = fake.url();
    });
    ASSERT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
    ASSERT_TRUE(wait_ladder({99.0}));
    expect_only_the_new_book_after_the_drop();
}

// The same over QUIC: the rows are on the ladder when the service closes the connection.
TEST_F(Fixture, ABookFromBeforeAQuicDropNeverReachesTheScreenAgain) {
    testing::FakeQuicDepth fake;
    start_quic_level_two(fake);
    ASSERT_FALSE(HasFatalFailure());
    auto send = [&](std::size_t conn, const std::string& msg) {
        return fake.send_uni(conn, testing::FakeQuicDepth::frame(std::vector<std::uint8_t>(msg.begin(), msg.end())));
    };
    ASSERT_TRUE(send(0, testing::depth_msg(1, "AAPL", 0, 0, "bid", 101.5, 300, "NSDQ")));
    ASSERT_TRUE(send(0, testing::depth_msg(2, "AAPL", 1, 0, "bid", 101.4, 200, "ARCA")));
    ASSERT_TRUE(wait_ladder({101.5, 101.4}));
    fake.close(0, 0, "going away");
    ASSERT_TRUE(fake.wait_lines(1, 2));
    ASSERT_TRUE(send(1, testing::depth_msg(1, "AAPL", 0, 0, "bid", 99.0, 100, "NSDQ")));
    ASSERT_TRUE(wait_ladder({99.0}));
    expect_only_the_new_book_after_the_drop();
}

// Depth switched off, then the service drops the feed: the trouble and the recovery both say "l1".
TEST_F(Fixture, AFeedStatusNamesTheLevelInEffect) {
    testing::FakeQuicDepth fake;
    start_quic_level_two(fake);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(call("toggle_depth_off"), "ok:null");
    const std::size_t before = statuses().size();
    fake.close(0, 0, "going away");
    auto troubled = wait_status(before, has_error);
    ASSERT_TRUE(troubled.has_value());
    EXPECT_EQ(statuses().at(*troubled)["level"], "l1") << statuses().at(*troubled).dump();
    auto healed = wait_status(*troubled + 1, [](const nlohmann::json& j) { return !has_error(j); });
    ASSERT_TRUE(healed.has_value());
    EXPECT_EQ(statuses().at(*healed)["level"], "l1") << statuses().at(*healed).dump();
}

// A status text of the service's own, holding the key, a line feed, an escape and 1.5 MB: the page
// gets it as the log line would show it.
TEST_F(Fixture, AServiceStatusTextIsCleanedBeforeThePage) {
    testing::FakeDepthWs fake(false);
    const std::string text = "halted " + kKey + "\nFORGED \x1b[31m" + std::string(1'500'000, 'x');
    testing::DepthScript serve;
    serve.steps = {testing::DepthStep::binary(testing::depth_status_msg(1, "AAPL", text))};
    fake.recorder().set_default_script(serve);
    open(service_clients(), [&](L2Config& c) {
        c.protocol = "ws";
        c.remote = fake.url();
    });
    ASSERT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
    ASSERT_TRUE(h->shell->wait_events("depth-status", 1));
    std::string shown;
    for (const auto& e : h->shell->emitted())
        if (e.event == "depth-status") shown = nlohmann::json::parse(e.payload_json).get<std::string>();
    EXPECT_TRUE(shown.starts_with("halted ***\\nFORGED \\x1b[31mxxx")) << shown.substr(0, 80);
    EXPECT_TRUE(shown.ends_with("... (1500023 bytes)")) << shown.substr(shown.size() > 80 ? shown.size() - 80 : 0);
    EXPECT_LE(shown.size(), 600u);
    expect_no_key_in_events();
}

// A refusal that quotes the key: the status shows it masked. Once accepted, the Level-1 feed delivers
// (its command channel, closed from the start, once hung the session) and takes the depth it is sent
// without ending or redialling its connection.
TEST_F(Fixture, QuicFeedShowsARefusedKeyMaskedAndALevelOneFeedSurvivesDepth) {
    testing::FakeQuicDepth fake;
    fake.set_auth_reply(testing::QuicAuthReply::EchoKey);
    open(service_clients(), [&](L2Config& c) {
        c.protocol = "quic";
        c.quic_url = fake.url();
    });
    ASSERT_EQ(call("connect_l1", {{"symbol", "SPY"}}), "ok:null");
    auto refused = wait_status(0, has_error);
    ASSERT_TRUE(refused.has_value());
    const std::string error = statuses().at(*refused)["error"];
    EXPECT_TRUE(error.starts_with("Reconnecting in 20ms: QUIC auth failed: ")) << error;
    EXPECT_NE(error.find("key *** refused"), std::string::npos) << error;
    EXPECT_EQ(statuses().at(*refused)["level"], "l1");

    fake.set_auth_reply(testing::QuicAuthReply::Ok);
    auto healed = wait_status(*refused + 1, [](const nlohmann::json& j) { return !has_error(j); });
    ASSERT_TRUE(healed.has_value());
    // The accepted connection is the last one so far; depth on it is taken and dropped.
    const std::size_t conn = fake.connection_count() - 1;
    ASSERT_TRUE(fake.wait_lines(conn, 2));
    // On streams, which unlike datagrams are not lost; the print last.
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        const std::string row = testing::depth_msg(seq, "SPY", 0, 0, "bid", 500.0 + seq, 100);
        ASSERT_TRUE(fake.send_uni(conn, testing::FakeQuicDepth::frame(std::vector<std::uint8_t>(row.begin(), row.end()))));
    }
    const std::string print = testing::trade_msg(4, "SPY", "09:30:00.000", 501.25, 100);
    ASSERT_TRUE(fake.send_uni(conn, testing::FakeQuicDepth::frame(std::vector<std::uint8_t>(print.begin(), print.end()))));
    EXPECT_TRUE(wait_event_with("trades-batch", "501.25"));
    EXPECT_EQ(fake.connection_count(), conn + 1);
    EXPECT_EQ(logs->count(L::info, "L2 QUIC: clean disconnect"), 0u);
    EXPECT_EQ(count("depth-update"), 0u);
    expect_no_key_in_events();
}

// The tunnel's address stands for a fake TWS/Gateway: the direct feed connects there with the rows
// held at the start, and depth off and on makes a new depth subscription on the same connection.
TEST_F(Fixture, TunnelFeedReachesTheGatewayAtTheTunnelsAddress) {
    testing::FakeTws tws;
    FeedSources s;
    const std::uint16_t port = tws.port();
    s.start_tunnel = [port](std::string, std::string, std::string, ShutdownRx, std::shared_ptr<depthwatch::TunnelEndings>)
        -> asio::awaitable<Result<tcp::endpoint, std::string>> {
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

// The direct connection to TWS/Gateway is closed under a running feed, or already at its start
// (gone before the start returns): its status says so, and a Level-2 feed's end (its depth stream
// gone) keeps saying why.
void lose_the_gateway(Fixture& f, const std::string& cmd, bool at_start = false) {
    testing::FakeTws tws;
    FeedSources s;
    const std::uint16_t port = tws.port();
    s.start_tunnel = [port](std::string, std::string, std::string, ShutdownRx, std::shared_ptr<depthwatch::TunnelEndings>)
        -> asio::awaitable<Result<tcp::endpoint, std::string>> {
        co_return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    };
    if (at_start) {
        s.start_ibkr_feed = [real = default_feed_sources().start_ibkr_feed, gateway = &tws](
                                std::string symbol, depthwatch::DepthClientConfig config, ShutdownRx stop, bool l1,
                                std::shared_ptr<depthwatch::TunnelEndings> tunnel)
            -> asio::awaitable<Result<depthwatch::IbkrFeedHandle, std::string>> {
            auto feed = co_await real(std::move(symbol), std::move(config), std::move(stop), l1, std::move(tunnel));
            if (feed) {
                gateway->close(0);
                const depthwatch::IbkrClient client = feed.value().client;
                EXPECT_TRUE(eventually([&] { return !client->is_connected(); }));
            }
            co_return feed;
        };
    }
    f.open(std::move(s), [](L2Config& c) {
        c.protocol = "quic-tunnel";
        c.tunnel_ibkr_host = "gateway.example";
    });
    ASSERT_EQ(f.call(cmd, {{"symbol", "msft"}, {"depth", 10}}), "ok:null");
    const std::string level = cmd == "connect_l1" ? "l1" : "l2";
    if (!at_start) tws.close(0);
    const std::string why = "Connection to TWS/Gateway lost: TWS/Gateway closed the connection";
    auto lost = f.wait_status(0, has_error);
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(f.statuses().at(*lost), (nlohmann::json{{"connected", true}, {"symbol", "MSFT"}, {"protocol", "quic-tunnel"},
                                                       {"level", level}, {"error", why}}));
    if (level == "l2") {
        auto ended = f.wait_status(*lost + 1, [](const nlohmann::json& j) { return j["connected"] == false; });
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(f.statuses().at(*ended),
                  (nlohmann::json{{"connected", false}, {"symbol", "MSFT"}, {"protocol", nullptr}, {"error", why}}));
    }
    EXPECT_EQ(f.call("disconnect_l2"), "ok:null");
}

TEST_F(Fixture, ALostGatewayIsShownOnALevelOneFeed) { lose_the_gateway(*this, "connect_l1"); }
TEST_F(Fixture, ALostGatewayIsShownOnALevelTwoFeedAndAtItsEnd) { lose_the_gateway(*this, "connect_l2"); }
TEST_F(Fixture, AGatewayLostAtTheStartIsShown) { lose_the_gateway(*this, "connect_l1", true); }

// The real tunnel to the fake depth service, whose "ibkr" service relays to a fake TWS/Gateway.
struct ServiceTunnel {
    testing::FakeTws tws;
    testing::FakeQuicDepth service{options(tws.port())};
    // The tunnel's listening port, once the feed started it.
    std::shared_ptr<std::atomic<std::uint16_t>> port = std::make_shared<std::atomic<std::uint16_t>>(0);

    static testing::FakeQuicDepthOptions options(std::uint16_t gateway) {
        testing::FakeQuicDepthOptions fo;
        fo.alpns = {depthwatch::tunnel_client::kTunnelAlpn};
        fo.tunnel = true;
        fo.relay_port = gateway;
        return fo;
    }
    // Opens the application with the real tunnel to this service, its options set by `tune`.
    void open(Fixture& f, std::function<void(depthwatch::tunnel_client::TunnelOptions&)> tune) {
        FeedSources s;
        s.start_tunnel = [tune, bound = port](std::string url, std::string key, std::string service_name,
                                              ShutdownRx stop, std::shared_ptr<depthwatch::TunnelEndings> endings)
            -> asio::awaitable<Result<tcp::endpoint, std::string>> {
            depthwatch::tunnel_client::TunnelOptions o;
            o.endings = std::move(endings);
            o.extra_ca_pem = testing::test_ca().cert_pem();
            tune(o);
            auto r = co_await depthwatch::tunnel_client::start_tunnel(url, key, service_name, std::move(stop), o);
            if (r) bound->store(r->port());
            co_return r;
        };
        f.open(std::move(s), [&](L2Config& c) {
            c.protocol = "quic-tunnel";
            c.tunnel_quic_url = service.url();
            c.tunnel_ibkr_host = "gateway.example";
        });
    }
};

// End to end: the direct feed reaches the gateway through the tunnel, and the feed stop closes it.
TEST_F(Fixture, TunnelEndToEndThroughTheDepthService) {
    ServiceTunnel t;
    auto& tws = t.tws;
    auto& service = t.service;
    t.open(*this, [](depthwatch::tunnel_client::TunnelOptions& o) {
        o.auth_reply_timeout = 2s;
        o.service_reply_timeout = 2s;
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

// The tunnel's connection to the service dies under a running feed (the service goes silent): the
// status names the tunnel, not only the gateway connection that went with it.
TEST_F(Fixture, ATunnelThatLosesTheServiceIsShown) {
    ServiceTunnel t;
    t.open(*this, [](depthwatch::tunnel_client::TunnelOptions& o) { o.idle_timeout = 600ms; });
    ASSERT_EQ(call("connect_l1", {{"symbol", "AAPL"}}), "ok:null");
    t.service.set_drop_all(true);
    auto lost = wait_status(0, has_error);
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(*lost, 1u);  // the connect through the tunnel left no trouble behind
    const std::string error = statuses().at(*lost)["error"];
    EXPECT_TRUE(error.starts_with("Tunnel connection lost: ")) << error;
    expect_no_key_in_events();
}

// Another program of the same user connects to the tunnel's port beside the feed.
struct StrayClient {
    asio::io_context io;
    tcp::socket s{io};
    explicit StrayClient(std::uint16_t port) { s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
    std::string who() const { return "127.0.0.1:" + std::to_string(s.local_endpoint().port()); }
    // Reads until the tunnel ends the connection.
    void wait_end() {
        char buf[256];
        boost::system::error_code ec;
        while (!ec) (void)s.read_some(asio::buffer(buf), ec);
    }
};

// The service refuses the feed's own connection at the start: the start's error says so.
TEST_F(Fixture, AStartTheTunnelRefusesSaysWhy) {
    ServiceTunnel t;
    t.service.set_tunnel_reply(testing::TunnelReply::Refused);
    t.open(*this, [](depthwatch::tunnel_client::TunnelOptions&) {});
    EXPECT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}),
              "err:IBKR connect via tunnel failed: Tunnel to ibkr failed: Tunnel handshake failed: "
              "{\"error\":\"unknown service\"}");
}

// A tunnel session that does not carry the feed's connection says nothing of the feed: after the
// gateway dropped the feed's connection, a stray client that the service accepts and relays leaves
// the error standing.
TEST_F(Fixture, AStraySessionTheServiceAcceptsDoesNotClearALostFeed) {
    ServiceTunnel t;
    t.open(*this, [](depthwatch::tunnel_client::TunnelOptions&) {});
    ASSERT_EQ(call("connect_l1", {{"symbol", "AAPL"}}), "ok:null");
    ASSERT_TRUE(t.tws.wait_connections(1));
    t.tws.close(1);
    auto lost = wait_status(0, has_error);
    ASSERT_TRUE(lost.has_value());
    // The gateway's close reaches the service's relay as an end or, with bytes still unread, as a
    // reset: the feed says the gateway closed, or the tunnel lost the connection.
    const std::string why = statuses().at(*lost)["error"];
    EXPECT_TRUE(why == "Connection to TWS/Gateway lost: TWS/Gateway closed the connection" ||
                why.starts_with("Tunnel connection lost: "))
        << why;

    std::string who;
    {
        StrayClient stray(t.port->load());
        who = stray.who();
        ASSERT_TRUE(t.tws.wait_connections(2));  // relayed to the gateway, which then ends it
        t.tws.close(2);
        stray.wait_end();
    }
    ASSERT_TRUE(logs->wait_for(L::debug, "Tunnel closed: " + who + " "));
    const auto all = statuses();
    for (std::size_t i = *lost; i < all.size(); ++i) EXPECT_EQ(all[i].value("error", ""), why) << all[i].dump();
}

// A stray client that the service refuses leaves a running Level-2 feed alone: no error, and its
// rows keep reaching the ladder.
TEST_F(Fixture, AStraySessionTheServiceRefusesLeavesARunningFeedAlone) {
    ServiceTunnel t;
    t.open(*this, [](depthwatch::tunnel_client::TunnelOptions&) {});
    ASSERT_EQ(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "ok:null");
    auto req = t.tws.wait_request(twsapi::msg::kReqMktDepth);
    ASSERT_TRUE(req.has_value());
    const int id = std::stoi(req->fields.at(twsapi::field_at(twsapi::kReqMktDepth, "req_id")));
    namespace frames = testing::tws_frames;
    t.tws.send(frames::market_depth(id, 0, 0, 1, 101.5, 300), 1);
    ASSERT_TRUE(wait_ladder({101.5}));

    t.service.set_tunnel_reply(testing::TunnelReply::Refused);
    {
        StrayClient stray(t.port->load());
        stray.wait_end();
    }
    ASSERT_TRUE(logs->wait_for(L::warn, "Tunnel handshake failed: "));
    t.tws.send(frames::market_depth(id, 1, 0, 1, 101.4, 200), 1);
    EXPECT_TRUE(wait_ladder({101.5, 101.4}));
    for (const auto& st : statuses()) EXPECT_FALSE(has_error(st)) << st.dump();
}

}  // namespace
}  // namespace varnel::app
