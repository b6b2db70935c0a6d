/*
 * Builds a JSON array of order records by formatting one fixed template per index. A given count
 * and account therefore always yield the same text, and an empty array for a count of zero or
 * less.
 */
#include "testing/src/push_samples.hpp"

#include <fmt/format.h>

namespace varnel::testing {

std::string orders_list_body(int count, std::string_view account) {
    std::string body = "[";
    for (int i = 0; i < count; ++i) {
        if (i) body += ',';
        // Values cycle with the index. Even i is MSFT and odd i is AAPL, and the side is SELL when
        // i % 3 is 0. The quantity is 100 × (i % 5 + 1). For i = 3 that gives AAPL, SELL, 400
        // shares at a price of 100.15.
        const char* sym = i % 2 ? "AAPL" : "MSFT";
        // The doubled braces are fmt escapes for literal JSON braces. The argument list must match
        // the placeholders one for one and in order, so a field added to the template needs its
        // value added in the same place.
        body += fmt::format(
            R"({{"account":"{}","orderId":{},"orderCode":"OC-{}","version":{},"clientOrderId":"c-{}-x9",)"
            R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"{}","status":"WORKING","finalStatus":false,)"
            R"("side":"{}","tif":"DAY","legs":[{{"instrument":"{}","positionEffect":"OPENING","price":{:.2f},"legRatio":1,)"
            R"("quantity":{},"filledQuantity":0,"remainingQuantity":{},"averagePrice":null}}],)"
            R"("orderChainId":{},"quantity":{},"limitPrice":{:.2f},"averagePrice":null,"filledQuantity":0,)"
            R"("remainingQuantity":{},"timeInForce":"DAY","instruments":{{"{}":{{"symbol":"{}","type":"STOCK"}}}},)"
            R"("createdTime":{},"modifiedTime":{}}})",
            account, 880000 + i, 880000 + i, i % 3, i, sym, i % 3 ? "BUY" : "SELL", sym, 100.0 + i * 0.05, 100 * (i % 5 + 1),
            100 * (i % 5 + 1), 990000 + i, 100 * (i % 5 + 1), 100.0 + i * 0.05, 100 * (i % 5 + 1), sym, sym,
            1717171717000 + i, 1717171718000 + i);
    }
    return body + "]";
}

}  // namespace varnel::testing
