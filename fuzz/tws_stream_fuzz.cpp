// Fuzz target: bytes from a TWS/Gateway as the client's reader meets them. The first input byte cuts
// the rest into reads of varying sizes (0: one read); the reads are framed as the reader frames them,
// every frame is routed through a connected client with a subscription of every kind open (depth,
// tick-by-tick trades, market data, contract details, P&L, order updates and id-less messages), the
// subscriptions are drained after every read, and every frame also goes through each decoder its
// message id selects. No crash, leak, undefined behaviour, or heap growth past eight times the input.
//
// The client is connected to a fake TWS/Gateway on 127.0.0.1 that answers nothing after start-up, so
// its reader thread stays idle while an input is measured. Its requests are numbered alike on every
// connection (kFirstRequestId upward, in the order below), so seeds can name them; an input that ends
// a subscription gets a fresh connection before the next one. Seeds: fuzz/corpus/tws_stream.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "fuzz/heap_bound.hpp"
#include "testing/src/fake_tws/fake_tws.hpp"
#include "twsapi/src/client.hpp"

namespace tws = varnel::twsapi;

namespace {

// Every message id a decoder reads, routed to the id-less subscription when no request claims it.
const std::vector<int> kIds = {tws::msg::kTickPrice,     tws::msg::kTickSize,      tws::msg::kOrderStatus,
                               tws::msg::kErrMsg,        tws::msg::kOpenOrder,     tws::msg::kNextValidId,
                               tws::msg::kContractData,  tws::msg::kMarketDepth,   tws::msg::kMarketDepthL2,
                               tws::msg::kManagedAccts,  tws::msg::kTickGeneric,   tws::msg::kTickString,
                               tws::msg::kContractDataEnd, tws::msg::kOpenOrderEnd, tws::msg::kMarketDataType,
                               tws::msg::kPositionData,  tws::msg::kPositionEnd,   tws::msg::kAccountSummary,
                               tws::msg::kAccountSummaryEnd, tws::msg::kSymbolSamples, tws::msg::kTickReqParams,
                               tws::msg::kPnl,           tws::msg::kTickByTick};

template <class T>
using Sub = tws::Subscription<T>;

struct Session {
    varnel::testing::FakeTws fake{[] {
        varnel::testing::FakeTwsOptions o;
        o.farm_notices.clear();
        return o;
    }()};
    tws::ClientPtr client;
    std::optional<Sub<tws::DepthRow>> depth;       // kFirstRequestId
    std::optional<Sub<tws::TradeTick>> trades;     // + 1
    std::optional<Sub<tws::MarketTick>> ticks;     // + 2
    std::optional<Sub<tws::ContractDetails>> details;  // + 3
    std::optional<Sub<tws::PnlUpdate>> pnl;        // + 4
    std::optional<Sub<tws::RawMessage>> orders;
    std::optional<Sub<tws::RawMessage>> raw;
    bool ended = false;  // a subscription ended: the next input gets a fresh session

    Session() {
        tws::ConnectOptions o;
        o.address = fake.address();
        o.client_id = 7;
        auto c = tws::Client::connect(o);
        if (!c) {
            std::fprintf(stderr, "cannot connect to the fake TWS/Gateway: %s\n", c.error().text().c_str());
            std::abort();
        }
        client = std::move(*c);
        const auto stock = tws::Contract::stock("AAPL");
        depth.emplace(must(client->market_depth(stock, 10, true)));
        trades.emplace(must(client->tick_by_tick_trades(stock, "AllLast")));
        ticks.emplace(must(client->market_data(stock, "233")));
        details.emplace(must(client->contract_details_stream(stock)));
        pnl.emplace(must(client->pnl("DU1234567", "")));
        orders.emplace(client->order_updates());
        raw.emplace(client->subscribe_messages(kIds));
        if (depth->request_id() != tws::kFirstRequestId || pnl->request_id() != tws::kFirstRequestId + 4) std::abort();
        // Nothing may allocate beside an input: the fake has taken the last request, and the reader
        // thread has set up its buffer and routed one frame after it (it then waits in a read).
        if (!fake.wait_request(tws::msg::kReqPnl, std::chrono::seconds(30))) quit("the fake never saw the requests");
        fake.send(varnel::testing::tws_frames::managed_accounts("DU1234567,READY"));
        for (const auto start = std::chrono::steady_clock::now(); client->managed_accounts().size() != 2;) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) quit("the reader never routed a frame");
            std::this_thread::yield();
        }
    }

    [[noreturn]] static void quit(const char* why) {
        std::fprintf(stderr, "tws_stream set-up: %s\n", why);
        std::abort();
    }

    template <class T>
    static T must(tws::TwsResult<T> r) {
        if (!r) {
            std::fprintf(stderr, "cannot subscribe: %s\n", r.error().text().c_str());
            std::abort();
        }
        return std::move(*r);
    }

    template <class T>
    void drain(Sub<T>& s) {
        for (;;) {
            auto n = s.try_next();
            if (n.state == Sub<T>::State::Got) continue;
            if (n.state == Sub<T>::State::End) ended = true;
            return;
        }
    }
    void drain_all() {
        drain(*depth);
        drain(*trades);
        drain(*ticks);
        drain(*details);
        drain(*pnl);
        drain(*orders);
        drain(*raw);
    }
};

// Each decoder that the frame's message id selects.
void decode_directly(std::string_view payload) {
    auto f = tws::Frame::split(payload);
    if (!f) return;
    auto id = tws::parse_int((*f)[0], "message id");
    if (!id) return;
    switch (*id) {
        case tws::msg::kMarketDepth: (void)tws::decode_market_depth(*f); break;
        case tws::msg::kMarketDepthL2: (void)tws::decode_market_depth_l2(*f); break;
        case tws::msg::kTickByTick: (void)tws::decode_trade_tick(*f); break;
        case tws::msg::kTickPrice: case tws::msg::kTickSize: case tws::msg::kTickGeneric: case tws::msg::kTickString:
            (void)tws::decode_market_tick(*f);
            break;
        case tws::msg::kContractData: (void)tws::decode_contract_details(*f); break;
        case tws::msg::kErrMsg: (void)tws::decode_error(*f); break;
        case tws::msg::kOrderStatus: (void)tws::decode_order_status(*f); break;
        case tws::msg::kOpenOrder: (void)tws::decode_open_order(*f); break;
        case tws::msg::kPositionData: (void)tws::decode_position(*f); break;
        case tws::msg::kAccountSummary: (void)tws::decode_account_summary(*f); break;
        case tws::msg::kSymbolSamples: (void)tws::decode_symbol_samples(*f); break;
        case tws::msg::kPnl: (void)tws::decode_pnl(*f); break;
        default: break;
    }
}

void run(Session& s, const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::uint32_t x = data[0];
    tws::FrameReader reader(tws::kDefaultMaxFrame);
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t n = bytes.size() - at;
        if (data[0] != 0) {
            x = x * 1103515245u + 12345u;
            n = std::min<std::size_t>(n, 1 + (x >> 8) % (16u * data[0]));
        }
        reader.append(bytes.substr(at, n));
        at += n;
        for (;;) {
            auto p = reader.next();
            if (!p) return;  // a length the reader refuses ends the connection
            if (!*p) break;
            s.client->route_payload_for_bench(**p);
            decode_directly(**p);
        }
        s.client->flush_for_bench();
        s.drain_all();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::unique_ptr<Session> session;
    if (!session || session->ended || !session->client->is_connected()) {
        session.reset();
        spdlog::set_level(spdlog::level::off);
        session = std::make_unique<Session>();
    }
    varnel::fuzz::within_heap_bound(size, 64 * 1024, [&] { run(*session, data, size); });
    return 0;
}
