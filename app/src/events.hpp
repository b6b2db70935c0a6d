#pragma once
// The events the core pushes to the interface without a request, their payload records and the one
// emitting operation per payload. Callers build a payload from copies, hand it over and drop the
// result: a failed emission never fails a command or stops a task. No operation here takes a lock
// of the shared state; each writes its payload to JSON text once and may run on any thread.
//
// Payload JSON: fields in the order declared here under their snake_case names (the trading records
// inside keep their own camelCase names); an absent optional is null, except `level` and `error` of
// L2ConnectionStatusPayload, which are left out; floats always carry a fraction or an exponent
// (100.0), and non-finite floats are null. JSON values built at run time (emit_json_event) have their
// object keys in ascending byte order. Bytes that are not UTF-8 (a broker's Latin-1 text) are sent as
// U+FFFD, with one debug line, rather than losing the whole event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/src/json/writer.hpp"
#include "core/src/model/records.hpp"
#include "core/src/model/rows.hpp"
#include "shell/src/api.hpp"

namespace varnel::core {
class AppState;
}

namespace varnel::app {

using core::AggregatedLevel;
using core::TradeUpdatePayload;

// The window that "state-update", "depth-update", "trade-update" and "trades-batch" go to.
inline constexpr std::string_view kMainWindow = "main";

// "connection-status".
struct BrokerConnectionPayload {
    bool connected = false;
    std::optional<std::string> account;  // null on every disconnect
    std::string status;                  // "dxTrade: Connected", "Disconnected", ...

    void write_json(core::json::JsonWriter& w) const;
};

// "state-update": {"state": <snapshot>}. Refers to the caller's state, which must outlive the call.
struct TradingStatePayload {
    const core::AppState& state;

    void write_json(core::json::JsonWriter& w) const;
};

// "depth-update". The statistics fields are the depth statistics of the active symbol.
struct DepthUpdatePayload {
    std::vector<AggregatedLevel> bids;  // display order
    std::vector<AggregatedLevel> asks;
    std::optional<double> spread;  // null unless both sides have a best price
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    std::uint64_t update_count = 0;
    double pressure = 1.0;
    std::optional<double> pressure_z;
    double cum100 = 0.0;
    double cum20 = 0.0;
    double cum5 = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
    double total_volume = 0.0;
    double vwap = 0.0;

    void write_json(core::json::JsonWriter& w) const;
};

// "l2-connection-status".
struct L2ConnectionStatusPayload {
    bool connected = false;
    std::optional<std::string> symbol;
    std::optional<std::string> protocol;
    std::optional<std::string> level;  // "l2" or "l1"; the key is left out when absent
    // Why the running feed cannot reach its source ("Reconnecting in 5s: Connection refused"); the key
    // is left out when absent, and a status without it says the feed is up again.
    std::optional<std::string> error;

    void write_json(core::json::JsonWriter& w) const;
};

// "luld-connection-status".
struct LuldConnectionStatusPayload {
    bool connected = true;

    void write_json(core::json::JsonWriter& w) const;
};

// "luld-update".
struct LuldUpdatePayload {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;

    void write_json(core::json::JsonWriter& w) const;
};

// "company-info".
struct CompanyInfoData {
    std::string long_name;
    std::string industry;
    std::string category;

    void write_json(core::json::JsonWriter& w) const;
};

// Any record with write_json (or a list of them) as compact JSON text.
template <class Record>
std::string payload_text(const Record& record) {
    std::string out;
    core::json::JsonWriter w(out);
    record.write_json(w);
    return out;
}

// ---- the emitting operations --------------------------------------------------------------------
// `event` is the event's name; the shell refuses a name with characters other than letters and
// digits (any script) and - / : _. Each returns the shell's result, which every caller ignores.

shell::ShellResult emit_broker_connection(shell::AppHandle& app, std::string_view event,
                                          const BrokerConnectionPayload& payload);
shell::ShellResult emit_state_update(shell::AppHandle& app, std::string_view event, std::string_view label,
                                     const TradingStatePayload& payload);
shell::ShellResult emit_depth_update(shell::AppHandle& app, std::string_view event, std::string_view label,
                                     const DepthUpdatePayload& payload);
// To the main window.
shell::ShellResult emit_trades_batch(shell::AppHandle& app, std::string_view event,
                                     const std::vector<TradeUpdatePayload>& trades);
shell::ShellResult emit_short_locate_update(shell::AppHandle& app, std::string_view event,
                                            const core::ShortLocateRequest& request);
shell::ShellResult emit_short_locate_destinations(shell::AppHandle& app, std::string_view event,
                                                  const std::vector<std::string>& destinations);
shell::ShellResult emit_l2_connection_status(shell::AppHandle& app, std::string_view event,
                                             const L2ConnectionStatusPayload& payload);
shell::ShellResult emit_luld(shell::AppHandle& app, std::string_view event, const LuldConnectionStatusPayload& payload);
// A value built in place ("auto-reconnect" {}, "depth-toggle", the symbol-entry failure's
// "l2-connection-status"); object keys are written sorted.
shell::ShellResult emit_json_event(shell::AppHandle& app, std::string_view event, const nlohmann::json& value);
// The payload null, to every window ("hotkeys-updated", the panels' close events).
shell::ShellResult emit_unit_event(shell::AppHandle& app, std::string_view event);

// A payload already written as JSON text (a snapshot written under a lock and sent after its
// release), to the window `label`.
shell::ShellResult emit_written_to(shell::AppHandle& app, std::string_view label, std::string_view event,
                                   std::string payload_json);

// The events sent with a record of their own and no operation above: "trade-update" (to the main
// window), "luld-update", "company-info" (to every window) and "depth-status" (a JSON string).
shell::ShellResult emit_trade_update(shell::AppHandle& app, std::string_view event, std::string_view label,
                                     const TradeUpdatePayload& trade);
shell::ShellResult emit_luld_update(shell::AppHandle& app, std::string_view event, const LuldUpdatePayload& payload);
shell::ShellResult emit_company_info(shell::AppHandle& app, std::string_view event, const CompanyInfoData& payload);
shell::ShellResult emit_text_event(shell::AppHandle& app, std::string_view event, std::string_view text);

}  // namespace varnel::app
