#pragma once
// The market-data rows carried to the interface inside the depth and trade payloads. Written to JSON
// only; never read back.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/src/json/writer.hpp"

namespace varnel::core {

// One price row of the depth ladder with what each exchange or market maker shows there.
// {"price":10.5,"total_size":300,"exchanges":[["NASDAQ",200],["ARCA",100]]}
struct AggregatedLevel {
    double price = 0.0;
    std::int64_t total_size = 0;
    std::vector<std::pair<std::string, std::int64_t>> exchanges;  // in the producer's order

    void write_json(json::JsonWriter& w) const;
    bool operator==(const AggregatedLevel&) const = default;
};

// One print of the time and sales: {"time":"...","price":5.25,"size":100.0,"exchange":"..."}.
struct TradeUpdatePayload {
    std::string time;  // formatted by the producer
    double price = 0.0;
    double size = 0.0;
    std::string exchange;

    void write_json(json::JsonWriter& w) const;
    bool operator==(const TradeUpdatePayload&) const = default;
};

// A list of rows as a JSON array in list order.
template <class Row>
void write_rows(json::JsonWriter& w, const std::vector<Row>& rows) {
    w.begin_array();
    for (const Row& r : rows) r.write_json(w);
    w.end_array();
}

}  // namespace varnel::core
