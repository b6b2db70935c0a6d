// Symbol search, instrument information, market-data subscriptions, order history, the list
// operations and short locates, against the fake platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/src/debug_log.hpp"
#include "core/src/model/order.hpp"
#include "core/src/model/records.hpp"
#include "core/tests/dx_rest_fixture.hpp"

namespace dxrest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Turns a brace list into a vector. The views point at string literals, so they stay valid after
// the list is gone.
std::vector<std::string_view> views(std::initializer_list<std::string_view> l) { return l; }

// Debug logging on for one scope, lines to standard error only.
struct DebugOn {
    // Writes to no debug file; set_debug_log is given an empty path and the debug switch.
    explicit DebugOn(bool on = true) { varnel::core::set_debug_log("", on); }
    ~DebugOn() { varnel::core::set_debug_log("", false); }
};

class DxRestMarket : public DxRest {};

// The fake's default search reply has two hits, and the client returns them in the order the reply
// lists them.
TEST_F(DxRestMarket, SearchAsksForStocksAndEtfsAndKeepsTheReplyOrder) {
    auto client = connect();
    ASSERT_TRUE(client);
    auto hits = client->search_symbols("A");
    ASSERT_TRUE(hits) << hits.error().display();
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].name, "AAPL");
    EXPECT_EQ((*hits)[0].id, "1001");
    EXPECT_EQ((*hits)[0].description, "Apple Inc.");
    EXPECT_EQ((*hits)[0].tickSize, 0.01);
    EXPECT_EQ((*hits)[1].name, "AMD");

    // The query text is percent-encoded, so "BRK B&x=1" is sent as BRK%20B%26x%3D1 and cannot add
    // parameters of its own.
    ASSERT_TRUE(client->search_symbols("BRK B&x=1"));
    auto reqs = fake.requests_to("/api/suggest/multiasset");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/api/suggest/multiasset?text=A&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
    EXPECT_EQ(reqs[1].target,
              "/api/suggest/multiasset?text=BRK%20B%26x%3D1&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
    // Four query values: text, instrumentTypes twice and groupBy. query_value decodes text back to
    // the input.
    EXPECT_EQ(reqs[1].query.size(), 4u);
    EXPECT_EQ(reqs[1].query_value("text"), "BRK B&x=1");
}

TEST_F(DxRestMarket, SearchReplyShapes) {
    auto client = connect();
    ASSERT_TRUE(client);
    struct Case {
        const char* reply;
        std::vector<varnel::core::SymbolSuggest> hits;
    } cases[] = {
        {"{}", {}},
        {R"({"root":{}})", {}},
        {R"({"root":{"suggests":[]}})", {}},
        {R"({"Root":{"suggests":[{"name":"X"}]}})", {}},
        {R"({"root":{"suggests":[{"id":12345,"name":"A"},{"id":"12345"},{"id":null,"description":"d"},{},{"id":1.50}]}})",
         {{"12345", "A", {}, {}, {}, {}}, {"12345", {}, {}, {}, {}, {}}, {{}, {}, "d", {}, {}, {}}, {}, {"1.5", {}, {}, {}, {}, {}}}},
        {R"({"root":[[["7","B","Bee","ETF","ARCX",0.005]]]})", {{"7", "B", "Bee", "ETF", "ARCX", 0.005}}},
    };
    for (const auto& c : cases) {
        fake.script("GET", "/api/suggest/multiasset", vt::FakeReply::json(c.reply));
        auto hits = client->search_symbols("X");
        ASSERT_TRUE(hits) << c.reply << ": " << hits.error().display();
        EXPECT_EQ(*hits, c.hits) << c.reply;
    }
}

// Each failure keeps its origin in the error prefix: JSON errors carry the reader's message and
// position, and a bad status carries the full URL and reply body.
TEST_F(DxRestMarket, SearchFailuresAreClear) {
    auto client = connect();
    ASSERT_TRUE(client);
    struct Case {
        vt::FakeReply reply;
        std::string error;
    } cases[] = {
        {vt::FakeReply::html("<html><body>Error</body></html>"), "IO error: Failed to read JSON: "},
        {vt::FakeReply::json(R"({"root":{"suggests":[{"tickSize":"0.01"}]}})"),
         "IO error: Failed to read JSON: invalid type: string \"0.01\", expected f64 at line 1 column "},
        {vt::FakeReply::json(R"({"root":{},"root":{}})"), "IO error: Failed to read JSON: duplicate field `root` at line 1"},
        {vt::FakeReply::json(R"({"root":{}} x)"), "IO error: Failed to read JSON: trailing characters at line 1"},
        {vt::FakeReply::json(R"({"error":"down"})", 503),
         "HTTP error: HTTP 503 from " + fake.base_url() +
             "/api/suggest/multiasset?text=X&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE: {\"error\":\"down\"}"},
    };
    for (auto& c : cases) {
        fake.script("GET", "/api/suggest/multiasset", c.reply);
        auto hits = client->search_symbols("X");
        ASSERT_FALSE(hits) << c.error;
        EXPECT_THAT(hits.error().display(), StartsWith(c.error));
    }
}

TEST_F(DxRestMarket, InstrumentInformation) {
    auto client = connect();
    ASSERT_TRUE(client);
    auto aapl = client->instrument_info("AAPL");
    ASSERT_TRUE(aapl) << aapl.error().display();
    EXPECT_EQ(aapl->id, "1001");
    EXPECT_EQ(aapl->symbol, "AAPL");
    EXPECT_EQ(aapl->priceIncrement, 0.01);
    ASSERT_TRUE(aapl->additionalFields);
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The client adds timezoneOffset=-300 and withExDividends=true to the symbol on its own.
    EXPECT_EQ(reqs[0].target, "/api/instruments/info?symbol=AAPL&timezoneOffset=-300&withExDividends=true");

    // An empty object reads as a default Instrument. The symbol "B&B" is encoded in the query and
    // decodes back unchanged.
    fake.script("GET", "/api/instruments/info", vt::FakeReply::json("{}"));
    auto empty = client->instrument_info("B&B");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, varnel::core::Instrument{});
    EXPECT_EQ(fake.requests().back().query_value("symbol"), "B&B");

    // The unknown member somethingNew is skipped, and the known open flag is still read.
    fake.script("GET", "/api/instruments/info", vt::FakeReply::json(R"({"symbol":"Z","somethingNew":[1,2],"open":true})"));
    auto extra = client->instrument_info("Z");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->open, true);

    // With no script set, the fake answers 404 for this symbol, and the error gives the status and
    // the URL.
    auto missing = client->instrument_info("NOPE");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().display(),
                StartsWith("HTTP error: HTTP 404 from " + fake.base_url() + "/api/instruments/info?symbol=NOPE&"));

    fake.script("GET", "/api/instruments/info", vt::FakeReply::json(R"({"precision":"2"})"));
    auto bad = client->instrument_info("Z");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().display(), StartsWith("IO error: Failed to read JSON: invalid type: string \"2\""));
}

TEST_F(DxRestMarket, SubscriptionBodiesAndPaths) {
    auto client = connect();
    ASSERT_TRUE(client);
    auto one = views({"AAPL"});
    // Duplicates are sent as given, and the quote inside A"Q is escaped in the JSON body.
    auto two = views({"AAPL", "A\"Q", "AAPL"});
    // Five calls make six requests, because subscribe_quotes sends two: the instrument
    // subscription followed by the marketdata subscription.
    ASSERT_TRUE(client->subscribe_quotes(one));
    ASSERT_TRUE(client->subscribe_depth(two, {}));
    ASSERT_TRUE(client->subscribe_depth({}, one));
    ASSERT_TRUE(client->subscribe_depth({}, {}));
    ASSERT_TRUE(client->subscribe_time_and_sales(one, two));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 6u);
    for (const auto& r : reqs) EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(reqs[0].target, "/api/instruments/subscribeInstrumentSymbols");
    EXPECT_EQ(reqs[0].body, R"({"instruments":["AAPL"]})");
    EXPECT_EQ(reqs[1].target, "/api/marketdata");
    EXPECT_EQ(reqs[1].body, R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");
    EXPECT_EQ(reqs[2].target, "/api/marketdepth");
    // Depth asks for each symbol twice, first with the ORDER model and then with
    // COMPOSITE_REGIONAL.
    EXPECT_EQ(reqs[2].body,
              R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"},)"
              R"({"modelFilter":"ORDER","symbol":"A\"Q"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"A\"Q"},)"
              R"({"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]})");
    EXPECT_EQ(reqs[3].body,
              R"({"symbolsToAdd":[],"symbolsToRemove":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}]})");
    EXPECT_EQ(reqs[4].body, R"({"symbolsToAdd":[],"symbolsToRemove":[]})");
    EXPECT_EQ(reqs[5].target, "/api/timeandsale");
    EXPECT_EQ(reqs[5].body, R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":["AAPL","A\"Q","AAPL"]})");
}

// Failed subscription calls still return success. Their failures appear only as debug lines, and
// only while debug is on.
TEST_F(DxRestMarket, SubscriptionFailuresOnlyReachTheDebugLog) {
    auto client = connect();
    ASSERT_TRUE(client);
    auto one = views({"AAPL"});
    const std::string base = fake.base_url();
    {
        // Debug log off: nothing anywhere, and success all the same.
        fake.script("PUT", "/api/timeandsale", vt::FakeReply::json("", 404));
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(client->subscribe_time_and_sales(one, {}));
        EXPECT_TRUE(client->subscribe_quotes(one));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    DebugOn debug;
    fake.script("PUT", "/api/timeandsale", vt::FakeReply::json("", 404));
    fake.script("PUT", "/api/instruments/subscribeInstrumentSymbols", vt::FakeReply::json("", 502));
    fake.script("PUT", "/api/marketdepth", vt::FakeReply::json(std::string(2000, 'd')));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(client->subscribe_time_and_sales(one, {}));
    EXPECT_TRUE(client->subscribe_quotes(one));
    EXPECT_TRUE(client->subscribe_depth(one, {}));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[tas] PUT " + base + "/api/timeandsale body={\"symbolsToAdd\":[\"AAPL\"],\"symbolsToRemove\":[]}\n"));
    EXPECT_THAT(err, HasSubstr("[tas] timeandsale subscribe failed: " + base + "/api/timeandsale: status code 404\n"));
    EXPECT_THAT(err, HasSubstr("[instruments] subscribe failed: " + base +
                               "/api/instruments/subscribeInstrumentSymbols: status code 502\n"));
    EXPECT_THAT(err, HasSubstr("[quotes] marketdata subscribe response: \n"));
    EXPECT_THAT(err, HasSubstr("[depth] marketdepth subscribe response: " + std::string(500, 'd') + "\n"));
    EXPECT_THAT(err, Not(HasSubstr(std::string(501, 'd'))));
    // The quote call followed the failed instrument call.
    EXPECT_EQ(fake.requests_to("/api/marketdata").size(), 2u);
}

// History requests report success whatever the platform answers, including 500 and HTML. Their
// outcome appears only in the debug lines.
TEST_F(DxRestMarket, OrderHistoryAndTheListOperations) {
    auto client = connect();
    ASSERT_TRUE(client);
    DebugOn debug;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(client->request_order_history(100, 200));
    // The from and to values are sent unchecked, negative numbers included.
    EXPECT_TRUE(client->request_order_history(-5, 0));
    fake.script("POST", "/api/orders/historyToOrders", vt::FakeReply::json("oops", 500));
    EXPECT_TRUE(client->request_order_history(1, 2));
    fake.script("POST", "/api/orders/historyToOrders", vt::FakeReply::html("<not json>"));
    EXPECT_TRUE(client->request_order_history(3, 4));
    std::string err = ::testing::internal::GetCapturedStderr();
    auto reqs = fake.requests_to("/api/orders/historyToOrders");
    ASSERT_EQ(reqs.size(), 4u);
    // from and to go in the query, and the POST body is empty.
    EXPECT_EQ(reqs[0].target, "/api/orders/historyToOrders?from=100&to=200");
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[1].target, "/api/orders/historyToOrders?from=-5&to=0");
    const std::string base = fake.base_url();
    EXPECT_THAT(err, HasSubstr("[orders] POST " + base + "/api/orders/historyToOrders?from=100&to=200\n"));
    EXPECT_THAT(err, HasSubstr("[orders] historyToOrders request accepted\n"));
    EXPECT_THAT(err, HasSubstr("[orders] historyToOrders failed: " + base +
                               "/api/orders/historyToOrders?from=1&to=2: status code 500\n"));

    // The lists never ask the platform, even an unreachable one; name and disconnect never fail.
    dx::DxTradeClient::Parts p;
    p.base_url = "https://127.0.0.1:1";
    dx::DxTradeClient offline(std::move(p));
    fake.clear_requests();
    // The offline client points at an unreachable port. The lists still come back empty, because
    // they are not fetched from the platform.
    EXPECT_TRUE(offline.get_positions() && offline.get_positions()->empty());
    EXPECT_TRUE(offline.get_orders() && offline.get_orders()->empty());
    EXPECT_EQ(offline.name(), "dxtrade");
    // A second disconnect does no harm, and no request reaches the fake.
    client->disconnect();
    client->disconnect();
    EXPECT_TRUE(client->get_orders()->empty());
    EXPECT_TRUE(fake.requests().empty());
    // Even with the platform out of reach, the history request returns success.
    EXPECT_TRUE(offline.request_order_history(1, 2));  // swallowed transport failure
    // After disconnect the platform is still reachable.
    EXPECT_TRUE(client->cancel_order("ACC-1", "x"));
}

class DxRestLocates : public DxRest {};

// Each locate call is an empty-body POST whose parameters are all in the query, and the account
// comes from the client's current account.
TEST_F(DxRestLocates, RequestsAndQueries) {
    auto client = connect("12345");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->short_locate_issue("AAPL", 100, "LOCATOR-1"));
    ASSERT_TRUE(client->short_locate_accept("L&1"));
    ASSERT_TRUE(client->short_locate_decline("77"));
    // A negative quantity and an empty third argument go through unchecked. The third argument
    // never appears in the query.
    ASSERT_TRUE(client->short_locate_issue("B&B=C", -3, ""));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("X-Atmosphere-tracking-id"), kTrackingId);
    }
    EXPECT_EQ(reqs[0].target, "/api/shortlocate/issue?accountId=12345&symbol=AAPL&quantity=100");
    EXPECT_EQ(reqs[1].target, "/api/shortlocate/accept?accountId=12345&shortLocateOrderId=L%261");
    EXPECT_EQ(reqs[2].target, "/api/shortlocate/decline?accountId=12345&locateId=77");
    EXPECT_EQ(reqs[3].target, "/api/shortlocate/issue?accountId=12345&symbol=B%26B%3DC&quantity=-3");

    // With no current account, accountId is sent empty.
    auto none = connect(std::nullopt);
    ASSERT_TRUE(none->short_locate_issue("AAPL", 1, "X"));
    EXPECT_EQ(fake.requests().back().target, "/api/shortlocate/issue?accountId=&symbol=AAPL&quantity=1");
}

// Only the exact status text "FAILED" (for issue) or "ERROR" (for accept and decline) counts as a
// refusal in a 200 reply. Lower case, a number or an empty body counts as success. A 400 reply
// uses its error member and falls back to its message.
TEST_F(DxRestLocates, RefusalsAndFailures) {
    auto client = connect("12345");
    ASSERT_TRUE(client);
    enum Op { Issue, Accept, Decline };
    std::string long_message(800, 'm');
    struct Case {
        const char* name;
        Op op;
        vt::FakeReply reply;
        std::optional<std::string> error;  // none: success
    } cases[] = {
        {"failed with message", Issue, vt::FakeReply::json(R"({"status":"FAILED","message":"No shares available"})"),
         "HTTP error: REJECTED: Short locate for AAPL rejected by broker (No shares available)"},
        {"failed without message", Issue, vt::FakeReply::json(R"({"status":"FAILED"})"),
         "HTTP error: REJECTED: Short locate for AAPL rejected by broker (unknown error)"},
        {"lower-case status", Issue, vt::FakeReply::json(R"({"status":"failed","message":"x"})"), std::nullopt},
        {"numeric status", Issue, vt::FakeReply::json(R"({"status":3})"), std::nullopt},
        {"empty body", Issue, vt::FakeReply::json(""), std::nullopt},
        {"accept error", Accept, vt::FakeReply::json(R"({"status":"ERROR","message":"Offer expired"})"),
         "HTTP error: Short locate accept rejected: Offer expired"},
        {"decline error", Decline, vt::FakeReply::json(R"({"status":"ERROR","message":"Gone"})"),
         "HTTP error: Short locate decline rejected: Gone"},
        {"400 with error member", Decline, vt::FakeReply::json(R"({"error":"NOT_FOUND","message":""})", 400),
         "HTTP error: REJECTED: Short locate decline (77) rejected by broker (NOT_FOUND)"},
        {"400 with message", Accept, vt::FakeReply::json(R"({"message":"Too late"})", 400),
         "HTTP error: REJECTED: Short locate accept (77) rejected by broker (Too late)"},
        {"500 html", Issue, vt::FakeReply::html("<html>boom</html>", 500), "HTTP error: Short locate issue failed: {base}/api/shortlocate/issue?accountId=12345&symbol=AAPL&quantity=100: status code 500"},
        {"long message kept whole", Issue,
         vt::FakeReply::json(R"({"status":"FAILED","message":")" + long_message + R"("})"),
         "HTTP error: REJECTED: Short locate for AAPL rejected by broker (" + long_message + ")"},
    };
    for (auto& c : cases) {
        // Picks the path that the scripted reply must answer for this operation.
        const char* path = c.op == Issue ? "/api/shortlocate/issue" : c.op == Accept ? "/api/shortlocate/accept" : "/api/shortlocate/decline";
        fake.script("POST", path, c.reply);
        ::testing::internal::CaptureStderr();
        auto r = c.op == Issue ? client->short_locate_issue("AAPL", 100, "D")
                 : c.op == Accept ? client->short_locate_accept("77")
                                  : client->short_locate_decline("77");
        std::string err = ::testing::internal::GetCapturedStderr();
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().display();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        std::string expect = *c.error;
        // "{base}" is 6 characters long and is replaced with the fake's address.
        if (auto pos = expect.find("{base}"); pos != std::string::npos) expect.replace(pos, 6, fake.base_url());
        EXPECT_EQ(r.error().display(), expect) << c.name;
        if (std::string_view(c.name) == "failed with message") {
            EXPECT_THAT(err, HasSubstr("[sls] issue REJECTED by server: No shares available\n"));
        }
        // Only the 200 accept case reaches this check. The "REJECTED by server" line is written
        // for issue refusals only.
        if (c.op == Accept && c.reply.status == 200) {
            EXPECT_THAT(err, Not(HasSubstr("REJECTED by server")));
        }
        if (std::string_view(c.name) == "long message kept whole") {
            // The logged body stops after 500 characters. The prefix
            // {"status":"FAILED","message":" takes 30 of them, which leaves 470 m's before the
            // line ends. The error text, by contrast, keeps all 800.
            EXPECT_THAT(err, HasSubstr("[sls] issue response (200): {\"status\":\"FAILED\",\"message\":\"" +
                                       std::string(500 - 30, 'm') + "\n"));
        }
        if (std::string_view(c.name) == "400 with error member") {
            EXPECT_THAT(err, HasSubstr("[sls] HTTP 400 response body: {\"error\":\"NOT_FOUND\",\"message\":\"\"}\n"));
            EXPECT_THAT(err, HasSubstr("[sls] decline FAILED: " + fake.base_url() +
                                       "/api/shortlocate/decline?accountId=12345&locateId=77: status code 400 body={"));
        }
    }

    // Unreachable platform: the fallback text, after the non-HTTP line and a failed line with no body.
    dx::DxTradeClient::Parts p;
    p.base_url = "https://127.0.0.1:1";
    // The offline client gets its own agent, so it can fail a real connection rather than having
    // no agent.
    p.agent = std::make_shared<dx::HttpAgent>(trusting_transport());
    dx::DxTradeClient offline(std::move(p));
    ::testing::internal::CaptureStderr();
    auto r = offline.short_locate_issue("AAPL", 1, "D");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().display(),
                StartsWith("HTTP error: Short locate issue failed: https://127.0.0.1:1/api/shortlocate/issue?accountId=&symbol=AAPL&quantity=1: "));
    // A connection failure logs a non-HTTP line and then a failure line with an empty body, and
    // the error ends with the fallback text.
    EXPECT_THAT(err, HasSubstr("[sls] Non-HTTP error (connection/timeout): https://127.0.0.1:1/api/shortlocate/issue"));
    EXPECT_THAT(err, HasSubstr(" body=\n"));
}

// Set-Cookie headers in a locate reply update the client's jar. The debug lines give a count and
// the cookie keys but never the values.
TEST_F(DxRestLocates, CookiesFromRepliesAreMergedAndLinesNeverShowValues) {
    auto client = connect("12345");
    ASSERT_TRUE(client);
    vt::FakeReply r = vt::FakeReply::json(R"({"status":"OK"})");
    r.headers.emplace_back("Set-Cookie", "LOCATE=v-one; Path=/");
    r.headers.emplace_back("Set-Cookie", "AWSALB=v-two; Path=/");
    fake.script("POST", "/api/shortlocate/issue", r);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(client->short_locate_issue("AAPL", 1, "D"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[sls] issue Set-Cookie received: 2 cookies updated\n"));
    EXPECT_THAT(err, HasSubstr("[sls] Cookie keys: ["));
    EXPECT_THAT(err, Not(HasSubstr(fake.session_id())));
    EXPECT_THAT(client->cookie_header_now(), HasSubstr("LOCATE=v-one"));
    // Later requests carry the merged cookie.
    ASSERT_TRUE(client->cancel_order("12345", "c"));
    EXPECT_THAT(*fake.requests().back().header("Cookie"), HasSubstr("AWSALB=v-two"));

    // A refusal by status merges its cookies too.
    vt::FakeReply refused = vt::FakeReply::json(R"({"message":"no"})", 409);
    refused.headers.emplace_back("Set-Cookie", "AFTER=v-three");
    fake.script("POST", "/api/shortlocate/decline", refused);
    EXPECT_FALSE(client->short_locate_decline("1"));
    EXPECT_THAT(client->cookie_header_now(), HasSubstr("AFTER=v-three"));
}

TEST_F(DxRestLocates, LocateLinesReachTheDebugFileOnlyWhileDebugIsOn) {
    auto client = connect("12345");
    ASSERT_TRUE(client);
    auto dir = std::filesystem::temp_directory_path() / ("dxrest-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "debug.log";
    auto read = [&] {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    // With debug off, locate lines still reach standard error but stay out of the file.
    varnel::core::set_debug_log(file.string(), false);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(client->short_locate_issue("AAPL", 5, "D"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[sls] POST "));  // standard error always
    EXPECT_THAT(read(), Not(HasSubstr("[sls]")));

    // With debug on, the quantity=6 line reaches the file, and the earlier quantity=5 line was
    // never written there.
    varnel::core::set_debug_log(file.string(), true);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(client->short_locate_issue("AAPL", 6, "D"));
    (void)::testing::internal::GetCapturedStderr();
    varnel::core::set_debug_log("", false);
    std::string log = read();
    EXPECT_THAT(log, HasSubstr("[sls] POST " + fake.base_url() + "/api/shortlocate/issue?accountId=12345&symbol=AAPL&quantity=6 (issue)"));
    EXPECT_THAT(log, Not(HasSubstr("quantity=5")));
    // The temporary directory is removed whether or not the expectations above passed.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dxrest
