// Order placement with its pre-check, cancelling and closing, against the fake platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "core/src/json/reader.hpp"
#include "core/tests/dx_rest_fixture.hpp"

namespace dxrest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// NaN and infinity exercise the finiteness checks; the refusal table expects either one to be
// reported as "(got null)" rather than as a number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds an AAPL DAY order from side, type and quantity; price and stop default to empty so a case
// can leave either out, and every other field keeps the OrderRequest default unless a case sets
// it.
dx::OrderRequest order(std::string_view side, std::string_view type, double qty, std::optional<double> price = {},
                       std::optional<double> stop = {}) {
    dx::OrderRequest o;
    o.symbol = "AAPL";
    o.side = side;
    o.order_type = type;
    o.quantity = qty;
    o.price = price;
    o.stop_price = stop;
    o.time_in_force = "DAY";
    return o;
}

// Each case must first pass validate_order with account "ACC", then order_body with request id
// "RID" must match the text exactly. The expected bodies show keys in sorted order, a SELL
// quantity sent negative (10 becomes -10), whole prices written with ".0" (25.0) while whole
// quantities are not (100), both prices dropped for MARKET, only the stop price kept for
// STOP_MARKET, and additionalParameters present only when a route is given.
TEST(DxRestOrderBody, WireFormTable) {
    struct Case {
        const char* name;
        dx::OrderRequest o;
        std::optional<std::string> route;
        const char* body;
    };
    // Takes the order by value, lets the lambda change it and returns the changed copy, so a case
    // needing extra fields can still be written inline in the table.
    auto with = [](dx::OrderRequest o, auto f) {
        f(o);
        return o;
    };
    Case cases[] = {
        {"market buy", order("BUY", "MARKET", 100), std::nullopt,
         R"({"accountId":"ACC","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"RID","timeInForce":"DAY"})"},
        {"market ignores prices", order("SELL", "MARKET", 10, 5.0, 4.0), std::nullopt,
         R"({"accountId":"ACC","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-10,"requestId":"RID","timeInForce":"DAY"})"},
        {"limit whole price keeps .0", order("BUY", "LIMIT", 2.5, 25.0), std::string("SMART"),
         R"({"accountId":"ACC","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":25.0,"orderSide":"BUY","orderType":"LIMIT","quantity":2.5,"requestId":"RID","timeInForce":"DAY"})"},
        {"stop limit both prices", order("SELL", "STOP_LIMIT", 0.5, 12.345, 12.3), std::nullopt,
         R"({"accountId":"ACC","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":12.345,"orderSide":"SELL","orderType":"STOP_LIMIT","quantity":-0.5,"requestId":"RID","stopPrice":12.3,"timeInForce":"DAY"})"},
        {"stop market", order("BUY", "STOP_MARKET", 1, 9.0, 10.0), std::nullopt,
         R"({"accountId":"ACC","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"STOP_MARKET","quantity":1,"requestId":"RID","stopPrice":10.0,"timeInForce":"DAY"})"},
        {"closing with instrument id", with(order("SELL", "MARKET", 3), [](auto& o) {
             o.position_effect = "CLOSING";
             // The instrument id is held as text here; the expected body carries it as the JSON
             // number -7 inside the leg.
             o.instrument_id = "-7";
         }),
         std::nullopt,
         R"({"accountId":"ACC","legs":[{"instrumentId":-7,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-3,"requestId":"RID","timeInForce":"DAY"})"},
        {"largest allowed whole sell", order("SELL", "MARKET", 1e7), std::nullopt,
         R"({"accountId":"ACC","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-10000000,"requestId":"RID","timeInForce":"DAY"})"},
    };
    for (const auto& c : cases) {
        // ASSERT stops on the first case that validation refuses, since comparing its body would
        // mean nothing.
        ASSERT_TRUE(dx::validate_order(c.o, "ACC")) << c.name;
        EXPECT_EQ(dx::order_body(c.o, "ACC", "RID", c.route), c.body) << c.name;
    }
    // A symbol needing escapes stays one JSON text.
    auto q = order("BUY", "MARKET", 1);
    // The quote must come out escaped as \" inside the symbol value, so the body still parses as a
    // single JSON text.
    q.symbol = "A\"B";
    EXPECT_THAT(dx::order_body(q, "", "R", std::nullopt), HasSubstr(R"("symbol":"A\"B")"));
}

// parse_instrument_id accepts an optional sign and exactly the int64 range. Both extremes pass,
// while one past the maximum, a twenty-digit number, a blank anywhere, a lone sign, trailing
// letters and a doubled sign all give no value.
TEST(DxRestOrderBody, InstrumentIdReading) {
    EXPECT_EQ(dx::parse_instrument_id("12345"), 12345);
    EXPECT_EQ(dx::parse_instrument_id("-7"), -7);
    EXPECT_EQ(dx::parse_instrument_id("+7"), 7);
    EXPECT_EQ(dx::parse_instrument_id("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(dx::parse_instrument_id("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    for (const char* bad : {"", "+", "-", "12a", "1 2", " 1", "9223372036854775808", "12345678901234567890", "+-1"})
        EXPECT_FALSE(dx::parse_instrument_id(bad)) << bad;
}

// Bad input is refused, never guessed into an order: no absolute value of a negative quantity, no
// LIMIT order without its price, no quantity clamped to fit.
TEST(DxRestOrderBody, BadOrdersAreRefused) {
    // Each case pairs an order and an account with the exact display text of the error; an empty
    // account string stands for no account selected. The texts show how numbers are printed: 0 as
    // "0.0", -10 as "-10.0", 1e300 as "1e300", and the table above shows 1e7 itself is still
    // allowed, so the maximum is inclusive.
    struct Case {
        dx::OrderRequest o;
        const char* account;
        const char* error;
    } cases[] = {
        {order("BUY", "MARKET", 0), "ACC", "config error: Order quantity must be a finite number above zero (got 0.0)"},
        {order("SELL", "MARKET", -10), "ACC", "config error: Order quantity must be a finite number above zero (got -10.0)"},
        {order("BUY", "MARKET", kNaN), "ACC", "config error: Order quantity must be a finite number above zero (got null)"},
        {order("BUY", "MARKET", kInf), "ACC", "config error: Order quantity must be a finite number above zero (got null)"},
        {order("BUY", "MARKET", 1e300), "ACC", "config error: Order quantity 1e300 is above the maximum of 10000000.0"},
        {order("buy", "MARKET", 1), "ACC", "config error: Order side must be \"BUY\" or \"SELL\" (got \"buy\")"},
        {order("", "MARKET", 1), "ACC", "config error: Order side must be \"BUY\" or \"SELL\" (got \"\")"},
        {order("BUY", "LIMIT", 1), "ACC", "config error: A finite limit price above zero is required for LIMIT orders"},
        {order("BUY", "LIMIT", 1, kNaN), "ACC", "config error: A finite limit price above zero is required for LIMIT orders"},
        {order("BUY", "STOP_LIMIT", 1, -kInf, 3.0), "ACC",
         "config error: A finite limit price above zero is required for STOP_LIMIT orders"},
        {order("BUY", "STOP_MARKET", 1, std::nullopt, kNaN), "ACC",
         "config error: A finite stop price above zero is required for STOP_MARKET orders"},
        {order("BUY", "STOP_MARKET", 1), "ACC",
         "config error: A finite stop price above zero is required for STOP_MARKET orders"},
        {order("BUY", "MARKET", 1), "", "config error: No account selected for the order"},
    };
    for (const auto& c : cases) {
        auto r = dx::validate_order(c.o, c.account);
        // ASSERT_FALSE guards the next line, because error() is only meaningful on a failed
        // result.
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().display(), c.error);
    }
}

// close_position_body leaves accountId out of positionKey when the account is nullopt. The
// random_uuid checks match the version-4 layout: 36 characters, '4' at index 14 and one of 8, 9, a
// or b at index 19, and two draws must differ.
TEST(DxRestOrderBody, ClosePositionBody) {
    EXPECT_EQ(dx::close_position_body(std::string("ACC"), "P1", "AAPL", "R"),
              R"({"positionKey":{"accountId":"ACC","positionCode":"P1","symbol":"AAPL"},"requestId":"R"})");
    EXPECT_EQ(dx::close_position_body(std::nullopt, "P1", "AAPL", "R"),
              R"({"positionKey":{"positionCode":"P1","symbol":"AAPL"},"requestId":"R"})");
    auto u = dx::random_uuid();
    EXPECT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_NE(u, dx::random_uuid());
}

// Gives these tests the DxRest fixture, through which they reach connect() and the fake platform.
class DxRestOrders : public DxRest {};

// The pre-check and the order must carry byte-identical bodies and headers, so the request id the
// pre-check judged is the one the order uses.
TEST_F(DxRestOrders, PlaceOrderSendsThePreCheckThenTheSameOrder) {
    // Connects with account "ACC-1" and route "SMART"; the route shows up as DXBRO_ROUTING under
    // additionalParameters.
    auto client = connect("ACC-1", std::string("SMART"));
    ASSERT_TRUE(client);
    ::testing::internal::CaptureStderr();
    // The final argument "1001" is the instrument id, which lands in the leg as the number 1001.
    auto r = client->place_order("AAPL", "BUY", "LIMIT", 100, 187.5, std::nullopt, "DAY", std::nullopt,
                                 std::string_view("1001"));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().display();

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/api/prospectiveMetrics/orders/single");
    EXPECT_EQ(reqs[1].target, "/api/orders/single");
    EXPECT_EQ(reqs[0].body, reqs[1].body);
    EXPECT_EQ(reqs[0].headers, reqs[1].headers);
    // The request id is random, so it is read back from the order body to build the reply the fake
    // is expected to echo.
    const std::string rid = varnel::core::json::parse(reqs[1].body)->find("requestId")->as_string();
    EXPECT_EQ(*r, "{\"requestId\":\"" + rid + "\",\"status\":\"ACCEPTED\"}");
    const std::string& body = reqs[1].body;
    // The match stops at "gwt-uid-" because the number that follows is random.
    EXPECT_THAT(body, StartsWith(R"({"accountId":"ACC-1","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"instrumentId":1001,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":187.5,"orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"gwt-uid-)"));
    // The request id must end with "-" plus kTrackingId, right before timeInForce closes the body.
    EXPECT_THAT(body, HasSubstr(std::string("-") + kTrackingId + R"(","timeInForce":"DAY"})"));

    const std::string base = fake.base_url();
    // The log must hold these lines in this order: the payload, the pre-check POST, the pre-check
    // figures with resultingBP at two decimals and estimatedBPEffect at four, then the order POST.
    EXPECT_THAT(err, HasSubstr("[order] payload: " + body + "\n[order] POST " + base +
                               "/api/prospectiveMetrics/orders/single (pre-check)\n"
                               "[order] pre-check: resultingBP=25000.50, estimatedBPEffect=-1234.5678, PDT=false\n"
                               "[order] POST " + base + "/api/orders/single (order)\n"));
}

// Every pre-check outcome, whether a 500, a usable reply, a text where a number is expected, an
// HTML page or a dropped connection, must leave exactly one order sent. A missing
// estimatedBPEffect logs as 0.0000, and an unusable reply is logged raw but cut to 500 characters,
// so 600 x's log as 500.
TEST_F(DxRestOrders, PreCheckOutcomesNeverBlockTheOrder) {
    auto client = connect();
    ASSERT_TRUE(client);
    struct Case {
        vt::FakeReply reply;
        std::string line;
    } cases[] = {
        {vt::FakeReply::json(R"({"error":"boom"})", 500),
         "[order] pre-check failed (continuing): " + fake.base_url() + "/api/prospectiveMetrics/orders/single: status code 500\n"},
        {vt::FakeReply::json(R"({"resultingBP":1000,"metrics":{"potentialDayTrader":true}})"),
         "[order] pre-check: resultingBP=1000.00, estimatedBPEffect=0.0000, PDT=true\n"},
        {vt::FakeReply::json(R"({"resultingBP":"1000"})"), "[order] pre-check response: {\"resultingBP\":\"1000\"}\n"},
        {vt::FakeReply::html(std::string(600, 'x')), "[order] pre-check response: " + std::string(500, 'x') + "\n"},
        {[] {
             // Closes the connection with no reply at all; only the start of the failure line is
             // checked because the transport's own error text follows it.
             vt::FakeReply r;
             r.close_without_reply = true;
             return r;
         }(),
         "[order] pre-check failed (continuing): " + fake.base_url() + "/api/prospectiveMetrics/orders/single: "},
    };
    for (auto& c : cases) {
        // Requests are cleared each round so the single order counted below belongs to this case
        // alone.
        fake.clear_requests();
        fake.script("POST", "/api/prospectiveMetrics/orders/single", c.reply);
        ::testing::internal::CaptureStderr();
        auto r = client->place_order("AAPL", "SELL", "MARKET", 10, std::nullopt, std::nullopt, "GTC", std::nullopt,
                                     std::nullopt);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_THAT(err, HasSubstr(c.line));
        auto orders = fake.requests_to("/api/orders/single");
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_THAT(orders[0].body, StartsWith(R"({"accountId":"ACC-1","legs":)"));
        // SELL 10 must go out as -10 whatever the pre-check answered.
        EXPECT_THAT(orders[0].body, HasSubstr(R"("quantity":-10,)"));
    }
}

// A 400 from the order endpoint becomes an HTTP error naming the status, the full URL and the
// reply body.
TEST_F(DxRestOrders, OrderFailuresAndEmptyReplies) {
    auto client = connect();
    ASSERT_TRUE(client);
    fake.script("POST", "/api/orders/single", vt::FakeReply::json(R"({"error":"Insufficient buying power"})", 400));
    auto r = client->place_order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "HTTP error: HTTP 400 from " + fake.base_url() +
                                       "/api/orders/single: {\"error\":\"Insufficient buying power\"}");

    // An empty 200 JSON reply still counts as success and returns empty text, unlike the non-JSON
    // text refused further down.
    fake.script("POST", "/api/orders/single", vt::FakeReply::json(""));
    auto ok = client->place_order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "");
}

// Each call is refused before anything is sent: NaN quantity, side "SHORT", LIMIT without a price,
// zero and negative quantity, and time in force "FOK".
TEST_F(DxRestOrders, RefusedOrdersSendNothing) {
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->place_order("AAPL", "BUY", "MARKET", kNaN, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt));
    EXPECT_FALSE(client->place_order("AAPL", "SHORT", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt));
    EXPECT_FALSE(client->place_order("AAPL", "BUY", "LIMIT", 1, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt));
    EXPECT_FALSE(client->place_order("AAPL", "SELL", "MARKET", 0, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt));
    EXPECT_FALSE(client->place_order("AAPL", "SELL", "MARKET", -5, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt));
    EXPECT_FALSE(client->place_order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "FOK", std::nullopt, std::nullopt));
    // connect(std::nullopt) yields a client with no account selected, which is refused with the
    // same message validate_order gives.
    auto no_account = connect(std::nullopt);
    auto r = no_account->place_order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "config error: No account selected for the order");
    // The fake recorded no request at all, so none of these refusals reached the network.
    EXPECT_TRUE(fake.requests().empty());
}

// Success means the platform took the call: a redirect, an HTML page or a body that is not JSON is a
// failure that says what came back, and so is a 2xx other than the JSON the platform answers.
TEST_F(DxRestOrders, OnlyAJsonTwoHundredIsSuccess) {
    auto client = connect();
    ASSERT_TRUE(client);
    // A 302 pointing at a login page; the check at the end of the loop shows the client reports it
    // instead of following it.
    vt::FakeReply moved;
    moved.status = 302;
    moved.redirect_to = "/login?expired=1";
    // A 200 reply whose body is HTML, which the close case reports with "(status 200)".
    vt::FakeReply page = vt::FakeReply::html("<html><body>Session expired</body></html>");
    struct Case {
        const char* name;
        std::string method, path;
        vt::FakeReply reply;
        std::string error;
    } cases[] = {
        {"redirected cancel", "DELETE", "/api/orders/cancel", moved,
         "HTTP 302 from " + fake.base_url() + "/api/orders/cancel?accountId=ACC-1&orderChainId=C1: redirect to " +
             fake.base_url() + "/login?expired=1 not followed"},
        {"cancel answered by a page", "DELETE", "/api/orders/cancel", page, "not the platform's JSON: <html><body>Session expired"},
        {"redirected close", "POST", "/api/positions/close", moved, "redirect to " + fake.base_url() + "/login?expired=1 not followed"},
        {"close answered by a page", "POST", "/api/positions/close", page, "(status 200), not the platform's JSON"},
        {"redirected order", "POST", "/api/orders/single", moved, "HTTP 302 from " + fake.base_url() + "/api/orders/single"},
        {"order answered by text", "POST", "/api/orders/single", vt::FakeReply::json("OK then"), "not the platform's JSON: OK then"},
    };
    for (auto& c : cases) {
        fake.clear_requests();
        fake.script(c.method, c.path, c.reply);
        // r starts as a successful empty string so each branch can assign into it; only the
        // failure after the call matters.
        varnel::core::CoreResult<std::string> r = std::string();
        // Picks the call from the scripted path; the cancel uses account ACC-1 and chain C1, which
        // is why both appear in its expected URL.
        if (c.path == "/api/orders/cancel") r = client->cancel_order("ACC-1", "C1");
        else if (c.path == "/api/positions/close") r = client->close_position("P1", "AAPL");
        else r = client->place_order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt);
        ASSERT_FALSE(r) << c.name;
        // Every case, whatever came back, is classed as an Http error.
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Http) << c.name;
        EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
        // No request reached /login, so the redirect target was named in the error but never
        // fetched.
        EXPECT_TRUE(fake.requests_to("/login").empty()) << c.name;
    }
}

// A POST whose reply never comes after the order went out may have placed the order.
TEST_F(DxRestOrders, OrderTimeOutAfterSendingSaysTheOutcomeIsUnknown) {
    // The transport settings are changed before connecting so the client picks up the shorter
    // timeout.
    auto transport = trusting_transport();
    // The login and the pre-check finish well inside the limit on a busy machine; the order's reply
    // never comes in time.
    transport.request_timeout = std::chrono::milliseconds(5000);
    auto client = connect("ACC-1", std::nullopt, transport);
    ASSERT_TRUE(client);
    vt::FakeReply slow = vt::FakeReply::json("{}");
    // The order's reply is held for 120 s, far past the 5 s limit, while the pre-check answers at
    // once.
    slow.delay = std::chrono::milliseconds(120'000);
    fake.script("POST", "/api/prospectiveMetrics/orders/single", vt::FakeReply::json("{}"));
    fake.script("POST", "/api/orders/single", slow);
    ::testing::internal::CaptureStderr();
    auto r = client->place_order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    // The request had already gone out when the wait ran out, so the error must warn that the
    // order may exist.
    EXPECT_THAT(r.error().message(), HasSubstr("order may have been placed; check orders"));
}

// next_request_id("T") yields "gwt-uid-", a four-digit number, then "-T".
TEST_F(DxRestOrders, RequestNumbersStayInRangeAndNeverRepeatWithinTheLastThousand) {
    auto client = connect();
    ASSERT_TRUE(client);
    std::vector<int> numbers;
    for (int i = 0; i < 20000; ++i) {
        std::string id = client->next_request_id("T");
        ASSERT_THAT(id, StartsWith("gwt-uid-"));
        // substr(8, size - 10) strips the 8-character prefix and the 2-character "-T" suffix, so
        // "gwt-uid-4821-T" gives 4821.
        numbers.push_back(std::stoi(id.substr(8, id.size() - 10)));
        ASSERT_GE(numbers.back(), 1000);
        ASSERT_LE(numbers.back(), 9999);
    }
    // last_seen keeps the latest index of each number; a repeat must come more than 1000 draws
    // after its previous use, and then the index moves forward.
    std::map<int, int> last_seen;
    for (int i = 0; i < static_cast<int>(numbers.size()); ++i) {
        auto [it, fresh] = last_seen.try_emplace(numbers[i], i);
        if (!fresh) {
            ASSERT_GT(i - it->second, 1000) << numbers[i];
            it->second = i;
        }
    }
    // Drawn at random, not counted up: the whole range gets used.
    EXPECT_GT(last_seen.size(), 8000u);

    // The same holds across threads and across order and close ids.
    std::vector<std::thread> threads;
    // Four threads each place five orders and close five positions, giving the 20 orders and 20
    // closes counted below; the pre-check posts are skipped by the target filter.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                (void)client->place_order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt,
                                          std::nullopt);
                (void)client->close_position("P", "AAPL");
            }
        });
    for (auto& t : threads) t.join();
    std::set<std::string> ids;
    size_t n = 0;
    for (const auto& r : fake.requests()) {
        if (r.target != "/api/orders/single" && r.target != "/api/positions/close") continue;
        auto v = varnel::core::json::parse(r.body);
        ASSERT_TRUE(v);
        std::string rid = v->find("requestId")->as_string();
        // Cuts the id at the dash after the number, so "gwt-uid-4821-..." becomes "gwt-uid-4821";
        // 40 distinct values mean no number repeated across threads or between orders and closes.
        ids.insert(rid.substr(0, rid.find('-', 8)));
        ++n;
    }
    EXPECT_EQ(n, 40u);
    EXPECT_EQ(ids.size(), 40u);
}

// The account and chain id are percent-encoded, the space as %20 and &, = and # escaped, so the
// fake reads exactly two query keys and gets the chain id back intact. A 204 with no body is
// success with empty text.
TEST_F(DxRestOrders, CancelEncodesItsQuery) {
    auto client = connect();
    ASSERT_TRUE(client);
    fake.script("DELETE", "/api/orders/cancel", vt::FakeReply::json("", 204));
    auto r = client->cancel_order("ACC 1", "chain&x=1#frag");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, "");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].target, "/api/orders/cancel?accountId=ACC%201&orderChainId=chain%26x%3D1%23frag");
    EXPECT_EQ(reqs[0].query.size(), 2u);
    EXPECT_EQ(reqs[0].query_value("orderChainId"), "chain&x=1#frag");
    EXPECT_EQ(reqs[0].body, "");

    // A 404 is an error naming the full cancel URL and the reply body.
    fake.script("DELETE", "/api/orders/cancel", vt::FakeReply::json(R"({"error":"Order not found"})", 404));
    auto gone = client->cancel_order("ACC-1", "old");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "HTTP error: HTTP 404 from " + fake.base_url() +
                                          "/api/orders/cancel?accountId=ACC-1&orderChainId=old: {\"error\":\"Order not found\"}");
}

TEST_F(DxRestOrders, ClosePositionPostsTheKey) {
    auto client = connect();
    ASSERT_TRUE(client);
    fake.script("POST", "/api/positions/close", vt::FakeReply::json(R"({"status":"closing"})"));
    auto r = client->close_position("POS-9", "AAPL");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, R"({"status":"closing"})");
    // A second close of the same position must send a different body, because each call draws a
    // new request id.
    ASSERT_TRUE(client->close_position("POS-9", "AAPL"));
    auto reqs = fake.requests_to("/api/positions/close");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_THAT(reqs[0].body, StartsWith(R"({"positionKey":{"accountId":"ACC-1","positionCode":"POS-9","symbol":"AAPL"},"requestId":"gwt-uid-)"));
    EXPECT_NE(reqs[0].body, reqs[1].body);
    auto rid = varnel::core::json::parse(reqs[0].body)->find("requestId")->as_string();
    // gwt-uid-{n}-{uuid}
    auto uuid = rid.substr(rid.find('-', 8) + 1);
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json; charset=UTF-8");

    // Without an account the body drops accountId, as close_position_body does for nullopt.
    auto no_account = connect(std::nullopt);
    ASSERT_TRUE(no_account->close_position("P", "MSFT"));
    auto after = fake.requests_to("/api/positions/close");
    // Only the one close from the new client is listed, so the fake no longer holds the two
    // earlier closes once the second client has connected.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_THAT(after[0].body, StartsWith(R"({"positionKey":{"positionCode":"P","symbol":"MSFT"},"requestId":)"));
}

}  // namespace
}  // namespace dxrest
