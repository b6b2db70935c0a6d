/*
 * Writes the depth-ladder level and the trade print as JSON through the shared JsonWriter; each
 * call emits one complete object.
 */
#include "core/src/model/rows.hpp"

namespace varnel::core {

void AggregatedLevel::write_json(json::JsonWriter& w) const {
    w.begin_object();
    w.field("price", price);
    w.field("total_size", total_size);
    w.key("exchanges");
    w.begin_array();
    // Each pair becomes a two-element array, code then size, rather than an object, and the
    // producer's order is kept.
    for (const auto& [code, size] : exchanges) {
        w.begin_array();
        w.string(code);
        w.int64(size);
        w.end_array();
    }
    w.end_array();
    w.end_object();
}

void TradeUpdatePayload::write_json(json::JsonWriter& w) const {
    w.begin_object();
    w.field("time", time);
    w.field("price", price);
    w.field("size", size);
    w.field("exchange", exchange);
    w.end_object();
}

}  // namespace varnel::core
