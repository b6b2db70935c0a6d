/*
 * Turns what TWS/Gateway sends into the feed's records: sizes become saturated whole counts, side
 * and operation codes map onto enums, row counts are clamped between the config's and the wire's
 * integer types, and RT Volume text is split and parsed into a VWAP plus a print. Print times pass
 * through local_time_of_day, which first checks the calendar range and then asks local_zone for
 * the zone. local_zone caches its lookup per TZ text under a mutex, so repeated prints skip the
 * zone search.
 */
#include "depthwatch/src/ibkr_convert.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>

#include <date/date.h>
#include <date/tz.h>

#include "twsapi/src/wire.hpp"

namespace varnel::depthwatch {

namespace {

using std::chrono::sys_seconds;

// 2^63 is exact as a double and is the first value above the int64 range. -2^63 is int64 min
// itself, so both bounds saturate correctly.
constexpr double kTwoTo63 = 9223372036854775808.0;

const sys_seconds kFirstInstant{date::sys_days(date::year::min() / date::January / 1).time_since_epoch()};
// One second before the day that follows the last calendar day, i.e. 23:59:59 on December 31 of
// the last year.
const sys_seconds kLastInstant{(date::sys_days(date::year::max() / date::December / 31) + std::chrono::days(1))
                                   .time_since_epoch() -
                               std::chrono::seconds(1)};

// The zone of TZ, or of the system when TZ is unset; nullptr stands for UTC. Looked up again only
// when TZ changes, so a print costs no zone search.
const date::time_zone* local_zone() {
    static std::mutex mu;
    static bool resolved = false;
    // nullopt means TZ was unset, which is different from TZ set to an empty text (UTC).
    static std::optional<std::string> resolved_for;
    static const date::time_zone* zone = nullptr;

    // Read outside the lock; only the cache below is shared between threads.
    const char* env = std::getenv("TZ");
    std::optional<std::string> key = env ? std::optional<std::string>(env) : std::nullopt;
    std::lock_guard lk(mu);
    // Both unset counts as the same key too, so the system zone is also looked up once.
    if (resolved && key == resolved_for) return zone;
    zone = nullptr;
    try {
        if (!key) {
            zone = date::current_zone();
        } else {
            std::string_view name = *key;
            // ":Europe/Paris" becomes "Europe/Paris". A path such as
            // "/usr/share/zoneinfo/Europe/Paris" keeps only what follows "zoneinfo/" (nine
            // characters).
            if (!name.empty() && name.front() == ':') name.remove_prefix(1);
            if (auto at = name.find("zoneinfo/"); !name.empty() && name.front() == '/' && at != name.npos)
                name.remove_prefix(at + 9);
            // An empty name leaves zone null, which means UTC.
            if (!name.empty()) zone = date::locate_zone(name);
        }
    } catch (const std::exception&) {
        zone = nullptr;  // an unknown zone counts as UTC, as for the C library
    }
    resolved = true;
    resolved_for = std::move(key);
    return zone;
}

// Expects 0 to 86399 seconds; 3725 gives "01:02:05".
std::string time_of_day_text(std::chrono::seconds since_midnight) {
    const auto total = since_midnight.count();
    std::array<char, 16> buf{};
    std::snprintf(buf.data(), buf.size(), "%02d:%02d:%02d", static_cast<int>(total / 3600),
                  static_cast<int>(total / 60 % 60), static_cast<int>(total % 60));
    return std::string(buf.data());
}

// An optional sign and one or more digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_whole(std::string_view s) {
    // from_chars takes a leading '-' but not '+', so a plus is stripped here. "+-5" is refused
    // because the minus would otherwise be accepted.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Trailing text ("12a") or overflow gives nothing rather than a partial number.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::int64_t size_to_count(double size) noexcept {
    if (std::isnan(size)) return 0;
    if (size >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    if (size <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    // -2.7 gives -2, 2.7 gives 2.
    return static_cast<std::int64_t>(size);  // in range: truncates toward zero
}

DepthSide depth_side_from_code(std::int32_t code) noexcept { return code == 1 ? DepthSide::Bid : DepthSide::Ask; }

DepthOperation depth_operation_from_code(std::int32_t code) noexcept {
    switch (code) {
        case 0: return DepthOperation::Insert;
        case 2: return DepthOperation::Delete;
        default: return DepthOperation::Update;
    }
}

std::uint32_t depth_rows_from_config(std::int32_t rows) noexcept {
    return rows < 0 ? 0u : static_cast<std::uint32_t>(rows);
}

std::int32_t depth_rows_on_wire(std::uint32_t rows) noexcept {
    constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    // A config of 3000000000 rows is sent as 2147483647.
    return static_cast<std::int32_t>(rows > kMax ? kMax : rows);
}

bool time_in_calendar_range(sys_seconds t) noexcept { return t >= kFirstInstant && t <= kLastInstant; }

std::optional<std::string> local_time_of_day(sys_seconds t) {
    // Checked first so that to_local never sees an instant the calendar cannot name.
    if (!time_in_calendar_range(t)) return std::nullopt;
    std::chrono::seconds since_epoch = t.time_since_epoch();
    if (const date::time_zone* zone = local_zone()) {
        try {
            since_epoch = zone->to_local(t).time_since_epoch();
        } catch (const std::exception&) {
            // no rules for this instant: UTC
        }
    }
    // Floor, not truncation, so times before the epoch work: -1 s gives day -1 and 86399 s into
    // it, "23:59:59".
    const auto day = std::chrono::floor<std::chrono::days>(since_epoch);
    return time_of_day_text(since_epoch - day);
}

std::string print_time_text(std::int64_t unix_seconds) {
    auto text = local_time_of_day(sys_seconds(std::chrono::seconds(unix_seconds)));
    return text ? std::move(*text) : std::string();
}

std::optional<RtVolumePrint> parse_rt_volume(std::string_view text) {
    std::array<std::string_view, 5> fields;
    std::size_t count = 0;
    // Collects at most five fields; the fifth ends at the next ';', so the single flag and
    // anything after it are ignored. "1;2;3;4" has only four fields and gives nothing.
    for (std::size_t start = 0; count < fields.size();) {
        const std::size_t semi = text.find(';', start);
        fields[count++] = text.substr(start, semi == text.npos ? text.npos : semi - start);
        if (semi == text.npos) break;
        start = semi + 1;
    }
    if (count < fields.size()) return std::nullopt;

    const auto price = twsapi::parse_plain_double(fields[0]);
    if (!price) return std::nullopt;
    const auto size = twsapi::parse_plain_double(fields[1]);
    // An unset size, as IB's clients read it, is no print.
    if (!size || twsapi::is_unset_marker(*size)) return std::nullopt;
    const auto vwap = twsapi::parse_plain_double(fields[4]);
    if (!vwap) return std::nullopt;

    RtVolumePrint out;
    out.vwap = *vwap;
    out.print.price = *price;
    out.print.size = size_to_count(*size);
    // An empty or non-numeric time field leaves the print's time empty instead of dropping the
    // print.
    if (const auto ms = parse_whole(fields[2])) {
        // Whole seconds, taken toward minus infinity; the fraction is not shown.
        const auto secs = std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds(*ms));
        auto when = local_time_of_day(sys_seconds(secs));
        // A whole-number time outside the calendar drops the whole print.
        if (!when) return std::nullopt;
        out.print.time = std::move(*when);
    }
    return out;
}

}  // namespace varnel::depthwatch
