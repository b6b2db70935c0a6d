/*
 * Works out the New York calendar day around an instant as UTC epoch-millisecond bounds, and
 * formats instants as New York or UTC text. The zone is looked up once and cached, and every later
 * call shares it. A missing zone, a skipped midnight or an exception from the date library gives
 * none or an empty string rather than throwing. history_window and the time text fall back or give
 * up on those cases.
 */
#include "app/src/ny_time.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace varnel::app {

namespace {

const date::time_zone* new_york() {
    // The static initializer runs once, and concurrent first calls wait for it. A failed lookup
    // caches nullptr for the rest of the process.
    static const date::time_zone* zone = [] {
        try {
            return date::locate_zone("America/New_York");
        } catch (const std::exception&) {
            return static_cast<const date::time_zone*>(nullptr);
        }
    }();
    return zone;
}

// The first UTC instant of a local midnight, or none when that local time is skipped.
std::optional<std::int64_t> midnight_ms(const date::time_zone& zone, date::local_days day) {
    const auto local = date::local_seconds(day);
    const auto info = zone.get_info(local);
    std::chrono::seconds offset;
    switch (info.result) {
        case date::local_info::unique:
        // A repeated midnight, when clocks go back, takes the offset before the change, which is
        // the earlier UTC instant.
        case date::local_info::ambiguous: offset = info.first.offset; break;  // the earlier instant
        default: return std::nullopt;
    }
    // local minus offset: local midnight with offset −5h gives 05:00 UTC.
    const auto utc = local.time_since_epoch() - offset;
    return std::chrono::duration_cast<std::chrono::milliseconds>(utc).count();
}

}  // namespace

std::optional<NyDay> new_york_day(SysMillis now) {
    const auto* zone = new_york();
    if (!zone) return std::nullopt;
    try {
        const auto local = zone->to_local(now);
        const auto day = date::floor<date::days>(local);
        auto start = midnight_ms(*zone, day);
        // The next midnight is computed on its own, so a 23- or 25-hour day gets its true end
        // rather than start plus 24 hours.
        auto end = midnight_ms(*zone, day + date::days{1});
        if (!start || !end) return std::nullopt;
        return NyDay{*start, *end};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::pair<std::int64_t, std::int64_t> history_window(SysMillis now) {
    const std::int64_t to = now.time_since_epoch().count();
    if (auto day = new_york_day(now)) return {day->start_ms, to};
    // 64,800,000 ms is 18 hours.
    return {to - 64'800'000, to};
}

std::string new_york_time_text(std::int64_t epoch_ms) {
    const auto* zone = new_york();
    if (!zone) return {};
    // Beyond about ±292,000 years the clock arithmetic itself overflows.
    constexpr std::int64_t kLimit = 253'402'300'799'000;  // 9999-12-31T23:59:59Z
    if (epoch_ms < -kLimit || epoch_ms > kLimit) return {};
    try {
        const auto local = zone->to_local(SysMillis{std::chrono::milliseconds{epoch_ms}});
        const auto day = date::floor<date::days>(local);
        const date::hh_mm_ss<std::chrono::milliseconds> t{local - day};
        return fmt::format("{:02}:{:02}:{:02}.{:03}", t.hours().count(), t.minutes().count(), t.seconds().count(),
                           t.subseconds().count());
    } catch (const std::exception&) {
        return {};
    }
}

std::string utc_sql_text(std::int64_t epoch_ms) {
    // Floors toward the past for negative values: −1 ms gives (−1−999)/1000 = −1 s, not 0.
    const auto tp = date::sys_seconds{std::chrono::seconds{epoch_ms >= 0 ? epoch_ms / 1000 : (epoch_ms - 999) / 1000}};
    return date::format("%Y-%m-%d %H:%M:%S", tp);
}

}  // namespace varnel::app
