#pragma once
// New York time for the trading day: the day's bounds (the refresh's history window and the session
// orders' "today") and the time text of a print. America/New_York from the system's time-zone
// database, daylight saving included. Thread-safe.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace varnel::app {

using SysMillis = std::chrono::sys_time<std::chrono::milliseconds>;

struct NyDay {
    std::int64_t start_ms;  // the UTC instant of the New York day's midnight (the earlier one when repeated)
    std::int64_t end_ms;    // the next day's midnight
};

// The New York calendar day that holds `now`. A midnight that does not exist in the zone gives none.
std::optional<NyDay> new_york_day(SysMillis now);

// The order-history window of a refresh: from the New York day's midnight (or 18 hours back when
// there is none) to now, in epoch milliseconds.
std::pair<std::int64_t, std::int64_t> history_window(SysMillis now);

// "%H:%M:%S.mmm" in New York of an epoch-milliseconds instant; "" when it cannot be represented.
std::string new_york_time_text(std::int64_t epoch_ms);

// "YYYY-MM-DD HH:MM:SS" in UTC, the journal's logged_at form.
std::string utc_sql_text(std::int64_t epoch_ms);

}  // namespace varnel::app
