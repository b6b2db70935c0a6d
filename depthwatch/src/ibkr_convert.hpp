#pragma once
// Conversions from what TWS/Gateway sends to the direct feed's records: sizes, side and operation
// codes, row counts, print times and the RT Volume text. Pure functions, safe from any thread; none
// has undefined behaviour for any input (NaN, infinities, huge numbers, out-of-range codes).
//
// Print times are written as the time of day in the computer's time zone: TZ when it names a zone
// (":Area/City" and "Area/City" alike; an empty or unknown TZ is UTC, as the C library takes it),
// otherwise the system's zone. Both kinds of print (tick-by-tick and RT Volume) use this one clock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "depthwatch/src/feed.hpp"

namespace varnel::depthwatch {

// A size as TWS sends it (a double) to a whole count: truncated toward zero, saturated at the
// 64-bit limits, NaN giving 0.
std::int64_t size_to_count(double size) noexcept;

// TWS side code: 1 is a bid, every other code an ask.
DepthSide depth_side_from_code(std::int32_t code) noexcept;
// TWS operation code: 0 insert, 2 delete, every other code an update.
DepthOperation depth_operation_from_code(std::int32_t code) noexcept;

// The configured number of depth rows as the feed passes it on (negative counts as 0), and as it
// goes on the wire (signed 32-bit, saturated).
std::uint32_t depth_rows_from_config(std::int32_t rows) noexcept;
std::int32_t depth_rows_on_wire(std::uint32_t rows) noexcept;

// The instants the calendar can name (years -32767 to 32767).
bool time_in_calendar_range(std::chrono::sys_seconds t) noexcept;

// The local time of day of `t` as "HH:MM:SS"; nullopt when `t` lies outside the calendar range.
std::optional<std::string> local_time_of_day(std::chrono::sys_seconds t);

// Same for whole seconds since the Unix epoch, empty text when out of range: the time of a
// tick-by-tick print.
std::string print_time_text(std::int64_t unix_seconds);

// What one RT Volume text gives: the VWAP and the print it describes.
struct RtVolumePrint {
    double vwap = 0.0;
    TradeUpdatePayload print;  // exchange always empty
    bool operator==(const RtVolumePrint&) const = default;
};

// Parses "price;size;time-ms;total;vwap;single-flag". Nothing when there are fewer than five fields,
// when price, size or VWAP is not a number, when the size is one of IB's unset markers, or when the
// time is a whole number whose instant the calendar cannot name. A time field that is not a whole
// number gives a print with an empty time. Numbers read the same in every locale.
std::optional<RtVolumePrint> parse_rt_volume(std::string_view text);

}  // namespace varnel::depthwatch
