// TWS records to trading records: status words, orders, accounts, positions, summary values, search
// hits and instruments.
#include <gtest/gtest.h>

#include <cmath>

#include "core/src/ibkr/broker.hpp"
#include "core/src/ibkr/convert.hpp"
#include "testing/src/comma_locale.hpp"

using namespace varnel::core;
namespace tws = varnel::twsapi;

namespace {

// The defaults give a buy limit order for XYZ in DU7. Its PreSubmitted state is the status the
// conversion falls back to when no status record is given.
tws::OpenOrder open_order(std::string action = "BUY", std::string type = "LMT", std::string tif = "DAY") {
    tws::OpenOrder o;
    o.order_id = 7;
    o.contract = tws::Contract::stock("XYZ");
    o.action = std::move(action);
    o.total_quantity = 100;
    o.order_type = std::move(type);
    o.lmt_price = 12.5;
    o.tif = std::move(tif);
    o.account = "DU7";
    o.status = "PreSubmitted";
    return o;
}

// Every status uses order id 7, matching open_order(). Fill figures are given directly, and tests
// reset them afterwards to model unset values.
tws::OrderStatus status(std::string word, double filled, double remaining, double avg) {
    tws::OrderStatus s;
    s.order_id = 7;
    s.status = std::move(word);
    s.filled = filled;
    s.remaining = remaining;
    s.avg_fill_price = avg;
    return s;
}

}  // namespace

TEST(IbkrConvert, StatusWords) {
    // Known words map to the trading vocabulary. Any other word is upper-cased with full Unicode
    // rules, so submitted becomes SUBMITTED and the ß in straße becomes SS. The empty string stays
    // empty.
    const std::pair<const char*, const char*> cases[] = {
        {"ApiPending", "PENDING"},   {"PendingSubmit", "PENDING"}, {"PreSubmitted", "PENDING"},
        {"Submitted", "WORKING"},    {"Filled", "FILLED"},         {"Cancelled", "CANCELLED"},
        {"ApiCancelled", "CANCELLED"}, {"Inactive", "REJECTED"},   {"PendingCancel", "PENDINGCANCEL"},
        {"submitted", "SUBMITTED"},  {"", ""},                     {"stra\xc3\x9f" "e", "STRASSE"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ibkr_status_to_order_status(in), out) << in;
}

TEST(IbkrConvert, OrdersTable) {
    // With a status record: it decides the status and the fill figures.
    auto filled = status("Filled", 100, 0, 12.5);
    Order a = ibkr_order_to_order(open_order(), &filled);
    EXPECT_EQ(a.status, "FILLED");
    EXPECT_EQ(a.filledQuantity, 100);
    EXPECT_EQ(a.remainingQuantity, 0);
    EXPECT_EQ(a.averagePrice, 12.5);
    // Even a Filled status leaves finalStatus false. The chain id repeats the order id.
    EXPECT_FALSE(a.finalStatus);
    EXPECT_EQ(a.orderId, "7");
    EXPECT_EQ(a.orderChainId, "7");
    EXPECT_EQ(a.account, "DU7");
    EXPECT_EQ(a.instrument, "XYZ");
    EXPECT_EQ(a.limitPrice, 12.5);
    // Nothing filled yet: no average price, fill figures present.
    auto fresh = status("Submitted", 0, 100, 0);
    Order b = ibkr_order_to_order(open_order(), &fresh);
    EXPECT_EQ(b.status, "WORKING");
    EXPECT_FALSE(b.averagePrice);
    EXPECT_EQ(b.filledQuantity, 0);
    EXPECT_EQ(b.remainingQuantity, 100);
    // Without one: the order state's status, no fill figures.
    Order c = ibkr_order_to_order(open_order(), nullptr);
    EXPECT_EQ(c.status, "PENDING");
    EXPECT_FALSE(c.filledQuantity || c.remainingQuantity || c.averagePrice);
    // A status whose figures TWS left unset: they stay absent, not 0.
    auto unset = status("Submitted", 0, 0, 0);
    unset.filled.reset();
    unset.remaining.reset();
    Order u = ibkr_order_to_order(open_order(), &unset);
    EXPECT_EQ(u.status, "WORKING");
    EXPECT_FALSE(u.filledQuantity || u.remainingQuantity);

    struct Case {
        std::string action, type, tif;
        const char* side;
        const char* out_type;
        const char* out_tif;
    };
    // SSHORT and SLONG become SELL. STP LMT, MKT and STP are renamed, while lower-case or unknown
    // types such as REL pass through as given. OPG and FOK become DAY, and GTD, IOC and GTC are
    // kept.
    const Case cases[] = {
        {"SSHORT", "STP LMT", "OPG", "SELL", "STOP_LIMIT", "DAY"},
        {"SLONG", "MKT", "GTD", "SELL", "MARKET", "GTD"},
        {"SELL", "STP", "IOC", "SELL", "STOP", "IOC"},
        {"BUY", "stp lmt", "GTC", "BUY", "stp lmt", "GTC"},
        {"BUY", "REL", "FOK", "BUY", "REL", "DAY"},
    };
    for (const Case& k : cases) {
        Order o = ibkr_order_to_order(open_order(k.action, k.type, k.tif), nullptr);
        EXPECT_EQ(o.side, k.side) << k.action;
        EXPECT_EQ(o.type, k.out_type) << k.type;
        EXPECT_EQ(o.tif, k.out_tif) << k.tif;
        EXPECT_EQ(o.timeInForce, k.out_tif) << k.tif;
    }
    auto no_limit = open_order();
    no_limit.lmt_price.reset();
    // A negative order id keeps its sign in the string.
    no_limit.order_id = -7;
    Order d = ibkr_order_to_order(no_limit, nullptr);
    EXPECT_FALSE(d.limitPrice);
    EXPECT_EQ(d.orderId, "-7");
    auto zero = open_order();
    // A zero limit price stays present as 0 and is not taken for absent.
    zero.lmt_price = 0.0;
    EXPECT_EQ(ibkr_order_to_order(zero, nullptr).limitPrice, 0.0);
}

TEST(IbkrConvert, AccountsAndPositions) {
    // Paper means the id starts with upper-case DU: D alone and du1 count as live. Every account
    // record is in USD.
    EXPECT_EQ(ibkr_account_record("DU123").paperMoney, true);
    EXPECT_EQ(ibkr_account_record("U123").paperMoney, false);
    EXPECT_EQ(ibkr_account_record("D").paperMoney, false);
    EXPECT_EQ(ibkr_account_record("du1").paperMoney, false);
    EXPECT_EQ(ibkr_account_record("DU1").currency, "USD");

    tws::PositionRow row;
    row.account = "DU7";
    row.contract = tws::Contract::stock("XYZ");
    row.contract.con_id = 42;
    row.position = -10;
    row.avg_cost = 12.5;
    // The uid joins the account and the contract id with a dash. Cost is the absolute quantity
    // times the average cost: 10 × 12.5 = 125.
    Position p = ibkr_position(row);
    EXPECT_EQ(p.uid, "DU7-42");
    EXPECT_EQ(p.positionKey->instrumentId, "42");
    EXPECT_EQ(p.positionKey->positionCode, "XYZ");
    EXPECT_EQ(p.symbol, "XYZ");
    EXPECT_EQ(p.quantity, -10);
    EXPECT_EQ(p.cost, 125);
    EXPECT_EQ(p.costBasis, 12.5);
}

// The program runs in the user's locale: a German or French user's figures must read the same.
TEST(IbkrConvert, SummaryNumbersReadTheSameInACommaLocale) {
    varnel::testing::ScopedCommaLocale de;
    ASSERT_TRUE(de.ok()) << de.error();
    // Only a plain decimal number is accepted, with an optional sign and exponent. Spaces,
    // grouping, hexadecimal, a doubled sign and words give no value, and so does the largest
    // double, which the protocol uses to mean no value.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"100000.25", 100000.25}, {"1234.5", 1234.5}, {"-2e3", -2000.0}, {"+0.5", 0.5},
        {" 12", {}},              {"12 ", {}},        {"1,234", {}},     {"1.234,5", {}},
        {"INDIVIDUAL", {}},       {"", {}},           {"0x10", {}},      {"--1", {}},
        {"1.7976931348623157E308", {}},  // the protocol's "no value"
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ibkr_summary_number(text), want) << text;
    // Infinity and NaN are still read as numbers.
    EXPECT_TRUE(std::isinf(*ibkr_summary_number("Infinity")));
    EXPECT_TRUE(std::isnan(*ibkr_summary_number("NaN")));
}

TEST(IbkrConvert, SearchHitsAndInstruments) {
    tws::SymbolSample s;
    s.contract.con_id = 42;
    s.contract.symbol = "XYZ";
    s.contract.sec_type = "STK";
    // STK is shown as Stock. Empty description and exchange fields, and the tick size, stay
    // absent.
    SymbolSuggest a = ibkr_symbol_suggestion(s);
    EXPECT_EQ(a.id, "42");
    EXPECT_EQ(a.name, "XYZ");
    EXPECT_EQ(a.type, "Stock");
    EXPECT_FALSE(a.description || a.exchange || a.tickSize);
    s.description = "XYZ CORP";
    s.contract.primary_exchange = "NASDAQ";
    SymbolSuggest b = ibkr_symbol_suggestion(s);
    EXPECT_EQ(b.description, "XYZ CORP");
    EXPECT_EQ(b.exchange, "NASDAQ");

    tws::ContractDetails d;
    d.contract = tws::Contract::stock("XYZ");
    d.contract.con_id = 42;
    d.long_name = "XYZ CORP";
    d.min_tick = 0.01;
    d.contract.multiplier = "100";
    d.trading_hours = "A;B";
    // Currency USD and type Stock come from the stock contract. The minimum tick becomes the price
    // increment, the multiplier text is read as a number, and the semicolon in the trading hours
    // gets a space after it.
    Instrument i = ibkr_instrument(d);
    EXPECT_EQ(i.id, "42");
    EXPECT_EQ(i.description, "XYZ CORP");
    EXPECT_EQ(i.type, "Stock");
    EXPECT_EQ(i.currency, "USD");
    EXPECT_EQ(i.priceIncrement, 0.01);
    EXPECT_EQ(i.multiplier, 100);
    EXPECT_EQ(i.tradingHours, "A; B");
    EXPECT_FALSE(i.additionalFields);
    // A zero tick and an empty multiplier leave both figures absent. A single trading-hours entry
    // passes through as is, and empty hours are absent.
    d.min_tick = 0;
    d.contract.multiplier = "";
    d.trading_hours = "A";
    Instrument j = ibkr_instrument(d);
    EXPECT_FALSE(j.priceIncrement || j.multiplier);
    EXPECT_EQ(j.tradingHours, "A");
    d.trading_hours = "";
    EXPECT_FALSE(ibkr_instrument(d).tradingHours);
}

TEST(IbkrConvert, GatewayOnThisComputer) {
    for (const char* a : {"127.0.0.1:4002", "127.8.9.1:1", "localhost:7497", "[::1]:4002"})
        EXPECT_TRUE(ibkr_gateway_is_loopback(a)) << a;
    for (const char* a : {"10.0.0.5:4002", "gateway.example:4002", "128.0.0.1:1", ":4002", "[::2]:1"})
        EXPECT_FALSE(ibkr_gateway_is_loopback(a)) << a;
}
