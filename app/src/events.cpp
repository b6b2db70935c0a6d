/*
 * Turns each pushed event's payload into compact JSON text and hands it to the shell, either to
 * one window named by label or to every window. Each record's write_json writes one object in
 * field order. The emit operations build their text with payload_text, list_text or a writer of
 * their own, and every one of them then passes it to deliver. deliver repairs bytes that are not
 * UTF-8 and returns the shell's result unchanged. Nothing here locks the shared state.
 */
#include "app/src/events.hpp"

#include <optional>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "app/src/console_log.hpp"
#include "app/src/trading_frame.hpp"
#include "core/src/error.hpp"
#include "core/src/json/interop.hpp"
#include "core/src/model/app_state.hpp"

namespace varnel::app {

using core::json::JsonWriter;

// account is optional and is written as null when absent, so every disconnect still carries the
// key.
void BrokerConnectionPayload::write_json(JsonWriter& w) const {
    w.begin_object();
    w.field("connected", connected);
    w.field("account", account);
    w.field("status", status);
    w.end_object();
}

void TradingStatePayload::write_json(JsonWriter& w) const {
    w.begin_object();
    w.key("state");
    // The snapshot writes itself as the value of "state", so its layout is owned by the state's
    // own writer and not by this file.
    state.write_json(w);
    w.end_object();
}

void DepthUpdatePayload::write_json(JsonWriter& w) const {
    w.begin_object();
    w.key("bids");
    // Both sides go through the same row writer as one JSON array each, with bids first and in the
    // order the vector holds.
    core::write_rows(w, bids);
    w.key("asks");
    core::write_rows(w, asks);
    w.field("spread", spread);
    w.field("best_bid", best_bid);
    w.field("best_ask", best_ask);
    w.field("update_count", update_count);
    w.field("pressure", pressure);
    w.field("pressure_z", pressure_z);
    w.field("cum100", cum100);
    w.field("cum20", cum20);
    w.field("cum5", cum5);
    // The 32-bit counters are widened to std::uint64_t before writing; every uint32 value fits, so
    // the number is unchanged.
    w.field("upticks", static_cast<std::uint64_t>(upticks));
    w.field("downticks", static_cast<std::uint64_t>(downticks));
    w.field("total_volume", total_volume);
    w.field("vwap", vwap);
    w.end_object();
}

void L2ConnectionStatusPayload::write_json(JsonWriter& w) const {
    w.begin_object();
    w.field("connected", connected);
    w.field("symbol", symbol);
    w.field("protocol", protocol);
    // Unlike the other optionals, which go out as null, these two keys are left out entirely when
    // empty.
    if (level) w.field("level", *level);
    if (error) w.field("error", *error);
    w.end_object();
}

void LuldConnectionStatusPayload::write_json(JsonWriter& w) const {
    w.begin_object();
    w.field("connected", connected);
    w.end_object();
}

void LuldUpdatePayload::write_json(JsonWriter& w) const {
    w.begin_object();
    w.field("symbol", symbol);
    w.field("limit_up", limit_up);
    w.field("limit_down", limit_down);
    w.field("indicator", indicator);
    w.end_object();
}

void CompanyInfoData::write_json(JsonWriter& w) const {
    w.begin_object();
    w.field("long_name", long_name);
    w.field("industry", industry);
    w.field("category", category);
    w.end_object();
}

namespace {

// Every emission ends here. The shell refuses a payload that is not UTF-8, which would hide a whole
// order, position or contract for one bad byte in a text: such bytes go out as U+FFFD instead.
shell::ShellResult deliver(shell::AppHandle& app, std::optional<std::string_view> label, std::string_view event,
                           std::string text) {
    // Only invalid text is rewritten. Valid text passes through without a copy, so the replacement
    // cost and the debug line fall on bad payloads alone.
    if (!core::is_valid_utf8(text)) {
        text = core::replace_invalid_utf8(text);
        log_target(kTradingTarget)->debug("Event {} carried bytes that are not UTF-8; sent with U+FFFD in their place",
                                          event);
    }
    // A label sends to that one window through emit_to; nullopt broadcasts through emit. The moved
    // text is the final payload either way.
    return label ? app.emit_to(*label, event, std::move(text)) : app.emit(event, std::move(text));
}

shell::ShellResult deliver_all(shell::AppHandle& app, std::string_view event, std::string text) {
    return deliver(app, std::nullopt, event, std::move(text));
}

// Writes a whole vector as one JSON array through the core's row writer. An empty vector yields an
// empty array, not null.
template <class Row>
std::string list_text(const std::vector<Row>& rows) {
    std::string out;
    JsonWriter w(out);
    core::write_rows(w, rows);
    return out;
}

}  // namespace

shell::ShellResult emit_broker_connection(shell::AppHandle& app, std::string_view event,
                                          const BrokerConnectionPayload& payload) {
    return deliver_all(app, event, payload_text(payload));
}

shell::ShellResult emit_state_update(shell::AppHandle& app, std::string_view event, std::string_view label,
                                     const TradingStatePayload& payload) {
    return deliver(app, label, event, payload_text(payload));
}

shell::ShellResult emit_depth_update(shell::AppHandle& app, std::string_view event, std::string_view label,
                                     const DepthUpdatePayload& payload) {
    return deliver(app, label, event, payload_text(payload));
}

shell::ShellResult emit_trades_batch(shell::AppHandle& app, std::string_view event,
                                     const std::vector<TradeUpdatePayload>& trades) {
    // The destination is fixed to the main window; callers choose only the event name.
    return deliver(app, kMainWindow, event, list_text(trades));
}

shell::ShellResult emit_short_locate_update(shell::AppHandle& app, std::string_view event,
                                            const core::ShortLocateRequest& request) {
    return deliver_all(app, event, payload_text(request));
}

shell::ShellResult emit_short_locate_destinations(shell::AppHandle& app, std::string_view event,
                                                  const std::vector<std::string>& destinations) {
    std::string out;
    JsonWriter w(out);
    // The destinations go out as a plain JSON array of strings; an empty list sends an empty
    // array.
    w.write(destinations);
    return deliver_all(app, event, std::move(out));
}

shell::ShellResult emit_l2_connection_status(shell::AppHandle& app, std::string_view event,
                                             const L2ConnectionStatusPayload& payload) {
    return deliver_all(app, event, payload_text(payload));
}

shell::ShellResult emit_luld(shell::AppHandle& app, std::string_view event, const LuldConnectionStatusPayload& payload) {
    return deliver_all(app, event, payload_text(payload));
}

shell::ShellResult emit_json_event(shell::AppHandle& app, std::string_view event, const nlohmann::json& value) {
    // Through the core's writer, so floats read the same here as in every record payload.
    std::string out;
    JsonWriter w(out);
    w.value(core::json::from_nlohmann(value));
    return deliver_all(app, event, std::move(out));
}

// The literal text "null" is already valid JSON, so no writer is needed, and the UTF-8 check
// passes at once.
shell::ShellResult emit_unit_event(shell::AppHandle& app, std::string_view event) { return deliver_all(app, event, "null"); }

shell::ShellResult emit_written_to(shell::AppHandle& app, std::string_view label, std::string_view event,
                                   std::string payload_json) {
    // The text is sent as given; only the UTF-8 repair touches it. The caller must supply
    // complete, valid JSON.
    return deliver(app, label, event, std::move(payload_json));
}

shell::ShellResult emit_trade_update(shell::AppHandle& app, std::string_view event, std::string_view label,
                                     const TradeUpdatePayload& trade) {
    return deliver(app, label, event, payload_text(trade));
}

shell::ShellResult emit_luld_update(shell::AppHandle& app, std::string_view event, const LuldUpdatePayload& payload) {
    return deliver_all(app, event, payload_text(payload));
}

shell::ShellResult emit_company_info(shell::AppHandle& app, std::string_view event, const CompanyInfoData& payload) {
    return deliver_all(app, event, payload_text(payload));
}

shell::ShellResult emit_text_event(shell::AppHandle& app, std::string_view event, std::string_view text) {
    std::string out;
    // The text becomes one quoted, escaped JSON string. For example, Maximum depth is 30 levels
    // goes out as "Maximum depth is 30 levels" with its quotes.
    core::json::append_quoted(out, text);
    return deliver_all(app, event, std::move(out));
}

}  // namespace varnel::app
