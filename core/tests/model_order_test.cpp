/*
 * Tests Order's JSON mapping. to_json_text writes its 24 members in a fixed order, with null for
 * empty ones, and leaves out the read-only fields. to_json_value builds an nlohmann object with
 * the same values. On reading, typed fields are strict and errors carry the expected type and a
 * position. Amounts accept anything and turn unreadable input into empty, and identifiers accept
 * any JSON kind as text. The text reader also takes a positional array and rejects duplicate keys.
 * The value reader takes a list of orders and keeps the last of a repeated key.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/src/model/order.hpp"

using namespace varnel::core;
using varnel::core::json::parse;

namespace {

// Expected text for a default Order: every member is present as null, in write order, which is not
// alphabetical. The string therefore checks ordering as well as content.
constexpr const char* kAllNull =
    R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,"actionCode":null,)"
    R"("legCount":null,"type":null,"instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,)"
    R"("legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,"quantity":null,)"
    R"("limitPrice":null,"averagePrice":null,"filledQuantity":null,"remainingQuantity":null,)"
    R"("rejectReason":null,"timeInForce":null})";

// Sets the members that to_json_text writes and leaves the read-only ones unset. The result can
// then be compared directly with what reads back from the text form.
Order full_order() {
    Order o;
    o.account = "A1";
    o.orderId = "42";
    o.orderCode = "C-1";
    o.version = 3;
    o.clientOrderId = "cl";
    o.actionCode = "NEW";
    o.legCount = 1;
    o.type = "LIMIT";
    o.instrument = "AAPL";
    o.status = "WORKING";
    o.finalStatus = false;
    o.side = "BUY";
    o.tif = "DAY";
    OrderLeg leg;
    leg.instrument = "AAPL";
    leg.positionEffect = "OPENING";
    leg.price = 150.25;
    leg.quantity = 100;
    o.legs = std::vector<OrderLeg>{leg};
    o.issueTime = "2023-11-14T22:13:20Z";
    o.orderChainId = "9001";
    o.quantity = 100;
    o.limitPrice = 150.25;
    o.timeInForce = "DAY";
    return o;
}

}  // namespace

// Reading the all-null text must give an Order equal to a default one, with legs absent rather
// than an empty list.
TEST(OrderJson, EmptyOrderWritesAll24MembersAsNull) {
    Order o;
    EXPECT_EQ(o.to_json_text(), kAllNull);
    auto back = Order::from_json_text(kAllNull);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back.value(), Order{});
    EXPECT_FALSE(back->legs.has_value());
}

// instruments, createdTime, modifiedTime and lastFillTime are set only to show they never reach
// the text. The read-back equals full_order() because those fields come back empty. The integer
// version writes bare, while an amount such as quantity 100 writes as 100.0.
TEST(OrderJson, TextFormRoundTripsAndDropsReadOnlyFields) {
    Order o = full_order();
    o.instruments = parse(R"({"AAPL":{"id":1}})").value();
    o.createdTime = 1700000000123;
    o.modifiedTime = 1;
    o.lastFillTime = 2;
    const std::string text = o.to_json_text();
    EXPECT_NE(text.find(R"("version":3,)"), std::string::npos);
    EXPECT_NE(text.find(R"("quantity":100.0,)"), std::string::npos);
    EXPECT_NE(text.find(R"("legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":150.25,"legRatio":null,)"
                        R"("quantity":100.0,"filledQuantity":null,"remainingQuantity":null,"averagePrice":null}])"),
              std::string::npos);
    EXPECT_EQ(text.find("instruments"), std::string::npos);
    EXPECT_EQ(text.find("createdTime"), std::string::npos);
    auto back = Order::from_json_text(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), full_order());
}

// An empty leg list writes as [] and reads back as a present but empty vector, which keeps it
// distinct from the null case. NaN and infinity amounts become null in both the text and the value
// forms.
TEST(OrderJson, EmptyLegListStaysEmptyAndNonFiniteAmountsAreNull) {
    Order o;
    o.legs = std::vector<OrderLeg>{};
    o.quantity = std::numeric_limits<double>::quiet_NaN();
    o.limitPrice = std::numeric_limits<double>::infinity();
    const std::string text = o.to_json_text();
    EXPECT_NE(text.find(R"("legs":[],)"), std::string::npos);
    EXPECT_NE(text.find(R"("quantity":null,"limitPrice":null,)"), std::string::npos);
    auto back = Order::from_json_text(text);
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(back->legs.has_value());
    EXPECT_TRUE(back->legs->empty());
    nlohmann::json v = o.to_json_value();
    EXPECT_TRUE(v["quantity"].is_null());
    EXPECT_TRUE(v["limitPrice"].is_null());
}

// The nlohmann object orders keys by bytes, so "account" comes first and "version" last. 12 is the
// length of "\"version\":3}", so rfind must land exactly at the end of the dump. version stays an
// integer and quantity a float in this form.
TEST(OrderJson, ValueFormHasSortedKeysAndTheSameValues) {
    nlohmann::json v = full_order().to_json_value();
    EXPECT_EQ(v.size(), 24u);
    EXPECT_EQ(v.begin().key(), "account");
    EXPECT_EQ(v["version"], 3);
    EXPECT_TRUE(v["version"].is_number_integer());
    EXPECT_TRUE(v["quantity"].is_number_float());
    EXPECT_EQ(v["legs"][0]["price"], 150.25);
    EXPECT_TRUE(v["rejectReason"].is_null());
    EXPECT_EQ(v.dump().rfind("\"version\":3}"), v.dump().size() - 12);  // last key in byte order
    auto list = orders_to_json_values({full_order(), Order{}});
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->size(), 2u);
}

// Amount fields never fail the order. A string such as "NaN" or "12", a boolean or an object
// becomes empty, while numbers, including a negative leg quantity, read as doubles. The largest
// unsigned 64-bit integer reads as its nearest double. A quoted "1" gives empty, but text that is
// not JSON at all, like "[", still fails.
TEST(OrderJson, AmountsAreLenient) {
    auto o = Order::from_json_text(
        R"({"quantity":"NaN","limitPrice":"12","averagePrice":true,"filledQuantity":{"a":1},)"
        R"("remainingQuantity":7,"legs":[{"price":null,"quantity":-2}],"side":"SELL"})");
    ASSERT_TRUE(o.ok()) << o.error().to_string();
    EXPECT_FALSE(o->quantity);
    EXPECT_FALSE(o->limitPrice);
    EXPECT_FALSE(o->averagePrice);
    EXPECT_FALSE(o->filledQuantity);
    EXPECT_EQ(o->remainingQuantity, 7.0);
    EXPECT_EQ(o->legs->at(0).quantity, -2.0);
    EXPECT_EQ(o->side, "SELL");
    EXPECT_EQ(read_lenient_number(parse("18446744073709551615").value()), 18446744073709551615.0);
    EXPECT_FALSE(read_lenient_number_text("\"1\"").value());
    EXPECT_FALSE(read_lenient_number_text("[").ok());
}

// Each case feeds the same JSON to both orderId and orderChainId, through both the text and the
// list reader. Arrays become compact text, booleans their word and null stays empty. A non-integer
// number like 1.50 is printed again in shortest form as 1.5.
TEST(OrderJson, IdentifiersTakeAnyKindAndKeepTheirDigits) {
    struct Case {
        const char* json;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"42", "42"},
        {"\"X-1\"", "X-1"},
        {"true", "true"},
        {"null", std::nullopt},
        {"[1,2]", "[1,2]"},
        // Integers beyond 64 bits keep the broker's own digits, so a cancel names the same chain; any other
        // number reads in its shortest form.
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"1.50", "1.5"},
    };
    for (const auto& c : cases) {
        std::string text = std::string(R"({"orderId":)") + c.json + R"(,"orderChainId":)" + c.json + "}";
        auto o = Order::from_json_text(text);
        ASSERT_TRUE(o.ok()) << text;
        EXPECT_EQ(o->orderId, c.id) << text;
        EXPECT_EQ(o->orderChainId, c.id) << text;
        auto list = Order::from_json_value(parse("[" + text + "]").value());
        ASSERT_TRUE(list.ok());
        EXPECT_EQ(list->at(0).orderChainId, c.id) << text;
    }
}

// Each error names the expected type and the column of the offending value's last character. For
// {"version":3.0}, the value 3.0 spans columns 12 to 14. 9223372036854775808 is one past the
// largest i64, so it is an invalid value rather than an invalid type.
TEST(OrderJson, StrictFieldsFailTheWholeOrder) {
    struct Case {
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {R"({"version":3.0})", "invalid type: floating point `3.0`, expected i64 at line 1 column 14"},
        {R"({"version":"3"})", "invalid type: string \"3\", expected i64 at line 1 column 14"},
        {R"({"status":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
        {R"({"finalStatus":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 21"},
        {R"({"legs":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
        {R"({"legs":["x"]})", "invalid type: string \"x\", expected struct OrderLeg at line 1 column 12"},
        {R"({"orderId":1,"orderId":2})", "duplicate field `orderId` at line 1 column 22"},
        {R"("order")", "invalid type: string \"order\", expected struct Order at line 1 column 7"},
        {R"({"createdTime":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 34"},
        {R"({"side":"BUY"} x)", "trailing characters at line 1 column 16"},
    };
    for (const auto& c : cases) {
        auto o = Order::from_json_text(c.json);
        ASSERT_FALSE(o.ok()) << c.json;
        EXPECT_EQ(o.error().to_string(), c.error) << c.json;
    }
    // Unknown keys are skipped whatever they nest, and null in a typed field just leaves it empty.
    auto nulls = Order::from_json_text(R"({"version":null,"legs":null,"unknown":{"deep":[{"x":[]}]}})");
    ASSERT_TRUE(nulls.ok());
    EXPECT_FALSE(nulls->version);
}

// tif and timeInForce are read independently, so setting one leaves the other empty.
TEST(OrderJson, TifAndTimeInForceAreSeparateFields) {
    auto a = Order::from_json_text(R"({"timeInForce":"GTC"})");
    EXPECT_FALSE(a->tif);
    EXPECT_EQ(a->timeInForce, "GTC");
    auto b = Order::from_json_text(R"({"tif":"DAY"})");
    EXPECT_EQ(b->tif, "DAY");
    EXPECT_FALSE(b->timeInForce);
}

// The array form fills members by position in write order: account, orderId, orderCode, version.
// Positions not given stay empty.
TEST(OrderJson, ArrayForm) {
    auto o = Order::from_json_text(R"(["A1", 7, "C", 2])");
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->account, "A1");
    EXPECT_EQ(o->orderId, "7");
    EXPECT_EQ(o->version, 2);
    EXPECT_FALSE(o->actionCode);
    std::string too_long = "[" + std::string(28 * 5, ' ');
    too_long = "[";
    for (int i = 0; i < 29; ++i) too_long += i ? ",null" : "null";
    too_long += "]";
    // 29 elements is more than the array form takes. The text reader reports this as trailing
    // characters, the list reader as an invalid length.
    EXPECT_NE(Order::from_json_text(too_long).error().message.find("trailing characters"), std::string::npos);
    auto list = Order::from_json_value(parse("[" + too_long + "]").value());
    EXPECT_EQ(list.error().message, "invalid length 29, expected fewer elements in array");
    // Legs also accept the positional form: instrument, positionEffect, then price.
    auto leg = Order::from_json_text(R"({"legs":[["AAPL","CLOSING",1.5]]})");
    ASSERT_TRUE(leg.ok());
    EXPECT_EQ(leg->legs->at(0).positionEffect, "CLOSING");
    EXPECT_EQ(leg->legs->at(0).price, 1.5);
}

// from_json_value expects a list and fails as a whole if any element is not an order, here the
// integer 5. Unlike the text reader, it keeps the last value of a repeated key. The instruments
// object keeps both keys, and smallest_key_member finds "A" even though "B" came first.
TEST(OrderJson, ValueListFailsAsAWholeAndKeepsTheLastOfARepeatedKey) {
    auto bad = Order::from_json_value(parse(R"([{"side":"BUY"},{},5])").value());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "invalid type: integer `5`, expected struct Order");
    auto dup = Order::from_json_value(parse(R"([{"orderId":1,"orderId":2,"instruments":{"B":1,"A":2}}])").value());
    ASSERT_TRUE(dup.ok());
    EXPECT_EQ(dup->at(0).orderId, "2");
    ASSERT_TRUE(dup->at(0).instruments);
    EXPECT_EQ(dup->at(0).instruments->smallest_key_member()->key, "A");
    EXPECT_EQ(Order::from_json_value(parse("{}").value()).error().message, "invalid type: map, expected a sequence");
}
