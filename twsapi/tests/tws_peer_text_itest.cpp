// Texts from TWS/Gateway reach every log line, error text and item cleaned and bounded, whichever way
// they come: a line feed or a terminal escape cannot forge a log line, a 1 MiB notice cannot make a
// 1 MiB line or a 1 MiB error for the page.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "runtime/src/peer_text.hpp"
#include "testing/src/eventually.hpp"
#include "testing/src/fake_tws/fake_tws.hpp"
#include "testing/src/log_line.hpp"
#include "twsapi/src/client.hpp"

using namespace varnel::twsapi;
using varnel::testing::FakeTws;
using varnel::testing::FakeTwsOptions;
namespace frames = varnel::testing::tws_frames;

namespace {

// The client's log lines (their text alone) while it lives. Made while no client runs.
class ClientLog {
public:
    ClientLog() {
        logger_ = spdlog::get("twsapi");
        if (!logger_) {
            logger_ = spdlog::default_logger()->clone("twsapi");
            spdlog::register_logger(logger_);
        }
        logger_->sinks().push_back(ring_);
    }
    ~ClientLog() { logger_->sinks().pop_back(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& m : ring_->last_raw()) out.emplace_back(m.payload.data(), m.payload.size());
        return out;
    }
    bool has(std::string_view part) const {
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

ConnectOptions opts(const FakeTws& tws) {
    ConnectOptions o;
    o.address = tws.address();
    o.client_id = 1100;
    o.timeout = std::chrono::seconds(10);
    return o;
}

// The cleaned text's bound; a prefix of the client's own goes in front.
bool one_clean_line(std::string_view s) { return varnel::testing::one_log_line(s, varnel::runtime::kLogTextMax + 64); }

}  // namespace

TEST(TwsPeerText, ErrorAndNoticeTextsAreCleanedBeforeEveryLogLineAndError) {
    const std::string texts[] = {
        "refused\n[2026-01-01 00:00:00.000] [twsapi] [info] FORGED LINE\x1b[2J\x07",
        "refused\\u000a[2026-01-01 00:00:00.000] [twsapi] [info] FORGED LINE\\u001b[2J",  // as TWS escapes
        std::string((1u << 20) - 64, 'A'),
        std::string((1u << 20) - 64, '\x1b'),  // each written as four bytes
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 7));
        ClientLog log;
        std::vector<std::string> out;  // every text the client handed out

        // A client id refused at the connect: the connect's error, which the page shows.
        {
            FakeTwsOptions o;
            o.client_ids_in_use = {1100};
            o.in_use_text = text;
            FakeTws tws(o);
            auto c = Client::connect(opts(tws));
            ASSERT_FALSE(c.ok());
            EXPECT_EQ(c.error().code(), kClientIdInUse);
            out.push_back(c.error().text());
        }

        // Notices during set-up and for the connection, and a request's notice, errors and fields.
        FakeTwsOptions o;
        o.setup_notices = {{2104, text}};
        o.farm_notices = {{2104, text}, {509, text}};
        FakeTws tws(o);
        {
            auto c = Client::connect(opts(tws));
            ASSERT_TRUE(c.ok()) << c.error().text();
            auto depth = (*c)->market_depth(Contract::stock("AAPL"), 10, true);
            ASSERT_TRUE(depth.ok());
            auto orders = (*c)->order_updates();
            const int id = depth->request_id();
            tws.send(frames::error(id, 2152, text) + frames::raw({"12", "1", std::to_string(id), text, "0", "1", "1", "1"}) +
                     frames::error(id, 354, text) + frames::error(id, 354, text) + frames::error(1, 201, text));
            for (int i = 0; i < 2; ++i) {
                auto item = depth->next();
                ASSERT_TRUE(item);
                if (auto* n = std::get_if<Notice>(&*item)) out.push_back(n->message);
                else if (auto* e = std::get_if<TwsError>(&*item)) out.push_back(e->text());
                else ADD_FAILURE() << "a depth row from a frame that holds none";
            }
            auto order_error = orders.next();
            ASSERT_TRUE(order_error && std::holds_alternative<RawMessage>(*order_error));
            auto frame = Frame::split(std::get<RawMessage>(*order_error).payload);
            ASSERT_TRUE(frame.ok());
            auto e = decode_error(*frame);
            ASSERT_TRUE(e.ok());
            out.push_back(e->message);
            // In order on the one reader: this line comes last.
            EXPECT_TRUE(varnel::testing::eventually([&] { return log.has("TWS error 354 for a finished request"); }));
        }
        for (const char* part : {"TWS notice 2104 during set-up", "TWS notice 2104: ", "TWS error 509: ",
                                 "skipped message 12 for request"})
            EXPECT_TRUE(log.has(part)) << part;
        for (const auto& line : log.lines()) out.push_back(line);
        for (const auto& s : out) EXPECT_TRUE(one_clean_line(s)) << s.size() << " bytes: " << s.substr(0, 200);
    }
}
