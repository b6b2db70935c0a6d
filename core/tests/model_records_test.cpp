/*
 * Tests JSON writing and reading for the smaller records and the depth and trade rows. Also covers
 * helpers for borrow status, epoch-millisecond formatting and short-locate status words. The
 * writers tested here emit every key, with null for empty optionals and non-finite doubles, and
 * to_json_value mirrors the text form. Readers are strict about types and use the same error
 * wording as the order reader. Errors from the value form carry no line and column.
 */
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "core/src/model/records.hpp"
#include "core/src/model/rows.hpp"

using namespace varnel::core;
using varnel::core::json::parse;
using varnel::core::json::ReadMode;

namespace {
// Runs a record's write_json into a fresh string, so tests can compare the exact text including
// key order.
template <class T>
std::string text_of(const T& rec) {
    std::string out;
    json::JsonWriter w(out);
    rec.write_json(w);
    return out;
}
}  // namespace

// The brace initialiser follows member order: id, accountCode, paperMoney, cashType,
// tradeAssetTypes, currency. Position writes all 14 keys even when only symbol is set, and symbol
// comes last.
TEST(RecordJson, AccountAndPositionWriteEveryKey) {
    Account a{"A1", std::nullopt, true, std::nullopt, std::nullopt, "USD"};
    EXPECT_EQ(text_of(a),
              R"({"id":"A1","accountCode":null,"paperMoney":true,"cashType":null,"tradeAssetTypes":null,"currency":"USD"})");
    a.tradeAssetTypes = std::vector<std::string>{"STOCK"};
    EXPECT_EQ(a.to_json_value()["tradeAssetTypes"], nlohmann::json::array({"STOCK"}));

    Position p;
    p.symbol = "AAPL";
    EXPECT_EQ(text_of(p),
              R"({"uid":null,"accountId":null,"positionKey":null,"quantity":null,"cost":null,"costBasis":null,)"
              R"("openCost":null,"marginRate":null,"time":null,"modifiedTime":null,"userLogin":null,)"
              R"("takeProfit":null,"stopLoss":null,"symbol":"AAPL"})");
    // positionKey writes as a nested object with a null positionCode. takeProfit holds raw JSON
    // and writes back as parsed. quantity 100 writes as 100.0.
    p.positionKey = PositionKey{"17", std::nullopt};
    p.takeProfit = parse(R"({"price":12,"type":"LIMIT"})").value();
    p.quantity = 100;
    std::string t = text_of(p);
    EXPECT_NE(t.find(R"("positionKey":{"instrumentId":"17","positionCode":null},"quantity":100.0,)"), std::string::npos);
    EXPECT_NE(t.find(R"("takeProfit":{"price":12,"type":"LIMIT"},"stopLoss":null)"), std::string::npos);
    nlohmann::json v = p.to_json_value();
    EXPECT_EQ(v.size(), 14u);
    EXPECT_EQ(v["takeProfit"]["price"], 12);
    EXPECT_TRUE(v["positionKey"]["positionCode"].is_null());
}

TEST(RecordJson, QuotesAndShortLocates) {
    // bid and last are doubles and write with ".0", while timestamp and volume are integers and
    // write bare.
    PriceQuote q{"MSFT", 12.0, std::nullopt, 12.5, 1700000000000, 100};
    EXPECT_EQ(text_of(q), R"({"symbol":"MSFT","bid":12.0,"ask":null,"last":12.5,"timestamp":1700000000000,"volume":100})");

    // ShortLocateStatus::Quoted writes as the word "QUOTED". A NaN ratePerShare inside the nested
    // quote becomes null in both forms.
    ShortLocateRequest r{"L1", "GME", 100, "LOC", ShortLocateStatus::Quoted, std::nullopt, "2024-01-01T00:00:00Z"};
    EXPECT_EQ(text_of(r), R"({"id":"L1","symbol":"GME","requestedQuantity":100,"destination":"LOC",)"
                          R"("status":"QUOTED","quote":null,"createdAt":"2024-01-01T00:00:00Z"})");
    r.quote = ShortLocateQuote{50, std::numeric_limits<double>::quiet_NaN(), 2.0, "soon"};
    EXPECT_NE(text_of(r).find(R"("quote":{"availableQuantity":50,"ratePerShare":null,"totalCost":2.0,"expiresAt":"soon"})"),
              std::string::npos);
    nlohmann::json v = r.to_json_value();
    EXPECT_TRUE(v["quote"]["ratePerShare"].is_null());
    EXPECT_EQ(v["status"], "QUOTED");
}

TEST(RecordJson, InstrumentKeepsTheBrokersFieldOrder) {
    Instrument in;
    in.symbol = "AAPL";
    in.precision = 2;
    // additionalFields writes in insertion order, so Z_KEY stays ahead of A_KEY. The value form
    // has 17 keys in all.
    in.additionalFields = OrderedTextMap{{"Z_KEY", "1"}, {"A_KEY", "2"}};
    std::string t = text_of(in);
    EXPECT_NE(t.find(R"("precision":2,)"), std::string::npos);
    EXPECT_NE(t.find(R"("additionalFields":{"Z_KEY":"1","A_KEY":"2"}})"), std::string::npos);
    EXPECT_EQ(in.to_json_value().size(), 17u);
}

TEST(RecordRead, PositionKeyAndPosition) {
    // PositionKey ignores unknown keys such as extra. In array form, the number 123 becomes the
    // text "123". read_text applies a record reader to text, and here it rejects the repeated
    // instrumentId.
    auto k = PositionKey::read(parse(R"({"instrumentId":"1","positionCode":"A","extra":5})").value(), ReadMode::Value);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k.value(), (PositionKey{"1", "A"}));
    // Numeric instrument ids match Instrument::id as text.
    EXPECT_EQ(PositionKey::read(parse(R"([123])").value(), ReadMode::Value)->instrumentId, "123");
    auto dup = json::read_text(R"({"instrumentId":"1","instrumentId":"2"})",
                               [](const json::Value& v, ReadMode m) { return PositionKey::read(v, m); });
    EXPECT_EQ(dup.error().message, "duplicate field `instrumentId`");

    // Position amounts are strict, unlike Order amounts. The string "100" fails as not f64, an
    // integer 100 reads as 100.0, and null leaves the field empty.
    EXPECT_EQ(Position::from_json_text(R"({"quantity":"100"})").error().message,
              "invalid type: string \"100\", expected f64");
    EXPECT_EQ(Position::from_json_text(R"({"quantity":100})")->quantity, 100.0);
    EXPECT_FALSE(Position::from_json_text(R"({"quantity":null})")->quantity);
    EXPECT_EQ(Position::from_json_text(R"({"positionKey":"x"})").error().message,
              "invalid type: string \"x\", expected struct PositionKey");
    // time must be an integer, so 1.5 fails. stopLoss keeps any JSON, here an array with a nested
    // null, and dumps it unchanged.
    EXPECT_EQ(Position::from_json_text(R"({"time":1.5})").error().message,
              "invalid type: floating point `1.5`, expected i64");
    auto p = Position::from_json_text(
        R"({"uid":"u","positionKey":{"instrumentId":7,"positionCode":"P"},"stopLoss":[1,{"a":null}],"time":-4})");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->positionKey->instrumentId, "7");
    EXPECT_EQ(p->stopLoss->dump(), R"([1,{"a":null}])");
    EXPECT_EQ(p->time, -4);
    // A list holding [] in place of an object fails the whole list.
    EXPECT_EQ(Position::list_from_json_value(parse(R"([{},{}])").value())->size(), 2u);
    EXPECT_FALSE(Position::list_from_json_value(parse(R"([{},[]])").value()));
    EXPECT_EQ(Position::read(parse("5").value(), ReadMode::Value).error().message,
              "invalid type: integer `5`, expected struct Position");
}

TEST(RecordRead, InstrumentAndMetrics) {
    // The text reader turns the numeric id 12 into "12" and pipsSize 1 into 1.0. It drops the null
    // EMPTY entry from additionalFields and keeps the other keys in their sent order.
    const char* text = R"({"id":12,"symbol":"AAPL","currencyPrecision":2,"open":true,"pipsSize":1,)"
                       R"("additionalFields":{"IS_EASY_TO_BORROW":"true","EMPTY":null,"B":"x"}})";
    auto from_text = Instrument::from_json_text(text);
    ASSERT_TRUE(from_text.ok()) << from_text.error().to_string();
    EXPECT_EQ(from_text->id, "12");
    EXPECT_EQ(from_text->pipsSize, 1.0);
    EXPECT_EQ(from_text->additionalFields, (OrderedTextMap{{"IS_EASY_TO_BORROW", "true"}, {"B", "x"}}));
    // A push body must hold texts only.
    auto from_value = Instrument::list_from_json_value(parse(std::string("[") + text + "]").value());
    EXPECT_EQ(from_value.error().message, "invalid type: unit value, expected a string");
    // precision is an i32, so 3000000000 is out of range. open needs a real boolean, not 1.
    EXPECT_EQ(Instrument::from_json_text(R"({"precision":3000000000})").error().message,
              "invalid value: integer `3000000000`, expected i32");
    EXPECT_EQ(Instrument::from_json_text(R"({"open":1})").error().message,
              "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(Instrument::from_json_text(R"({"additionalFields":[]})").error().message,
              "invalid type: sequence, expected a map");

    // Repeated keys keep their first place and their last value, however many there are.
    std::string many = R"({"additionalFields":{"A":"1","B":"1")";
    // 20000 entries cycle through the 5000 keys K0 to K4999, four writes each. The last write of
    // K0 is i=15000 and of K4999 is i=19999. A and B hold places 0 and 1, giving 5002 entries. The
    // final A:"2" replaces A's value without moving it.
    for (int i = 0; i < 20000; ++i) many += ",\"K" + std::to_string(i % 5000) + "\":\"" + std::to_string(i) + "\"";
    many += R"(,"A":"2"}})";
    auto repeated = Instrument::from_json_text(many);
    ASSERT_TRUE(repeated.ok()) << repeated.error().to_string();
    ASSERT_EQ(repeated->additionalFields->size(), 5002u);
    EXPECT_EQ((*repeated->additionalFields)[0], (std::pair<std::string, std::string>{"A", "2"}));
    EXPECT_EQ((*repeated->additionalFields)[2], (std::pair<std::string, std::string>{"K0", "15000"}));
    EXPECT_EQ((*repeated->additionalFields)[5001], (std::pair<std::string, std::string>{"K4999", "19999"}));

    auto m = AccountMetrics::from_json_text("{}");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value(), AccountMetrics{});
    // from_json_value yields an optional record. null gives empty. An array fills members by
    // position, so [1, null, 3.5] sets availableFunds and equity and leaves openPl empty.
    auto arr = AccountMetrics::from_json_value(parse("[1, null, 3.5]").value());
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(arr.value()->availableFunds, 1.0);
    EXPECT_EQ(arr.value()->equity, 3.5);
    EXPECT_FALSE(AccountMetrics::from_json_value(parse("null").value()).value());
    EXPECT_EQ(AccountMetrics::from_json_value(parse(R"({"equity":"1"})").value()).error().message,
              "invalid type: string \"1\", expected f64");
    EXPECT_EQ(AccountMetrics::from_json_value(parse(R"("x")").value()).error().message,
              "invalid type: string \"x\", expected struct AccountMetrics");
    // With only equity set, all 12 keys are written, and reading that text back gives an equal
    // record.
    AccountMetrics full;
    full.equity = 1000;
    std::string t = text_of(full);
    EXPECT_EQ(t, R"({"availableFunds":null,"openPl":null,"equity":1000.0,"initialMargin":null,)"
                 R"("maintenanceMargin":null,"netLiquidation":null,"cashWithoutLoan":null,"stockBuyingPower":null,)"
                 R"("settledFunds":null,"dayClosedPl":null,"dayNetPl":null,"dayOpenPl":null})");
    EXPECT_EQ(AccountMetrics::from_json_text(t).value(), full);
}

// Only the exact value "true" gives ETB; "True" gives HTB. A key holding EASY_TO_BORROW inside a
// longer name, as IS_EASY_TO_BORROW_FLAG shows, still matches, while OTHER does not.
TEST(RecordHelpers, BorrowStatusFollowsTheBrokersOrder) {
    using M = std::optional<OrderedTextMap>;
    EXPECT_EQ(instrument_borrow_status(M{{{"EASY_TO_BORROW", "true"}}}), "ETB");
    EXPECT_EQ(instrument_borrow_status(M{{{"EASY_TO_BORROW", "True"}}}), "HTB");
    EXPECT_EQ(instrument_borrow_status(M{{{"IS_EASY_TO_BORROW_FLAG", "true"}}}), "ETB");
    EXPECT_EQ(instrument_borrow_status(M{{{"OTHER", "true"}}}), std::nullopt);
    EXPECT_EQ(instrument_borrow_status(std::nullopt), std::nullopt);
    // Two candidate keys: the first one the broker sent decides, every time.
    EXPECT_EQ(instrument_borrow_status(M{{{"Z_EASY_TO_BORROW", "false"}, {"A_EASY_TO_BORROW", "true"}}}), "HTB");
    EXPECT_EQ(instrument_borrow_status(M{{{"A_EASY_TO_BORROW", "true"}, {"Z_EASY_TO_BORROW", "false"}}}), "ETB");
}

// 1999 ms shows as second 1, so parts of a second are dropped. -1000 gives the second before the
// epoch, and the leap-day case checks the calendar arithmetic. Both int64 extremes give an empty
// string.
TEST(RecordHelpers, EpochMillisAndStatusWords) {
    EXPECT_EQ(format_epoch_millis(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_epoch_millis(1999), "1970-01-01T00:00:01Z");
    EXPECT_EQ(format_epoch_millis(1700000000123), "2023-11-14T22:13:20Z");
    EXPECT_EQ(format_epoch_millis(-1000), "1969-12-31T23:59:59Z");
    EXPECT_EQ(format_epoch_millis(951782400000), "2000-02-29T00:00:00Z");
    EXPECT_EQ(format_epoch_millis(std::numeric_limits<std::int64_t>::max()), "");
    EXPECT_EQ(format_epoch_millis(std::numeric_limits<std::int64_t>::min()), "");

    // Broker words match case-sensitively: "REJECTED" is Failed, but "rejected" falls back to
    // Pending, as a missing status does. short_locate_status_word gives the upper-case word,
    // short_locate_status_name the capitalised name.
    EXPECT_EQ(short_locate_status_from_broker(std::nullopt), ShortLocateStatus::Pending);
    EXPECT_EQ(short_locate_status_from_broker("OFFER"), ShortLocateStatus::Quoted);
    EXPECT_EQ(short_locate_status_from_broker("AVAILABLE"), ShortLocateStatus::Quoted);
    EXPECT_EQ(short_locate_status_from_broker("CONFIRMED"), ShortLocateStatus::Accepted);
    EXPECT_EQ(short_locate_status_from_broker("REJECTED_BY_USER"), ShortLocateStatus::Declined);
    EXPECT_EQ(short_locate_status_from_broker("TIMEOUT"), ShortLocateStatus::Expired);
    EXPECT_EQ(short_locate_status_from_broker("REJECTED"), ShortLocateStatus::Failed);
    EXPECT_EQ(short_locate_status_from_broker("rejected"), ShortLocateStatus::Pending);
    EXPECT_EQ(short_locate_status_word(ShortLocateStatus::Expired), "EXPIRED");
    EXPECT_EQ(short_locate_status_name(ShortLocateStatus::Declined), "Declined");
}

TEST(Rows, DepthLevelsAndTradePrints) {
    // A depth level writes price as a double, total_size as an integer and exchanges as [name,
    // size] pairs in the given order. A NaN price writes null, and a negative size passes through
    // unchanged.
    EXPECT_EQ(text_of(AggregatedLevel{10, 0, {}}), R"({"price":10.0,"total_size":0,"exchanges":[]})");
    EXPECT_EQ(text_of(AggregatedLevel{10.5, 300, {{"NASDAQ", 200}, {"ARCA", 100}}}),
              R"({"price":10.5,"total_size":300,"exchanges":[["NASDAQ",200],["ARCA",100]]})");
    EXPECT_EQ(text_of(TradeUpdatePayload{"09:30:00.123", 5.25, 100, "Q"}),
              R"({"time":"09:30:00.123","price":5.25,"size":100.0,"exchange":"Q"})");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(text_of(AggregatedLevel{nan, -1, {}}), R"({"price":null,"total_size":-1,"exchanges":[]})");
    EXPECT_EQ(text_of(TradeUpdatePayload{"t", nan, 1, ""}), R"({"time":"t","price":null,"size":1.0,"exchange":""})");
    std::string out;
    json::JsonWriter w(out);
    // write_rows wraps the records in one JSON array and keeps their input order rather than
    // sorting by price.
    write_rows(w, std::vector<AggregatedLevel>{{2, 1, {}}, {1, 2, {}}});
    EXPECT_EQ(out, R"([{"price":2.0,"total_size":1,"exchanges":[]},{"price":1.0,"total_size":2,"exchanges":[]}])");
}
