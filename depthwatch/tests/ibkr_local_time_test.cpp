// Print times in the computer's zone. This program sets TZ itself, so it runs alone: no other test
// sees its zone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "depthwatch/src/ibkr_convert.hpp"

using namespace varnel::depthwatch;

namespace {

struct ZoneGuard {
    explicit ZoneGuard(const char* tz) { setenv("TZ", tz, 1); }
    ~ZoneGuard() { unsetenv("TZ"); }
};

std::string at(std::int64_t unix_seconds) { return print_time_text(unix_seconds); }

}  // namespace

TEST(IbkrLocalTime, ZonesWithTheirDaylightSavingRules) {
    struct Case {
        const char* tz;
        std::int64_t t;
        const char* text;
    } cases[] = {
        // 2026-06-09 13:30:05 UTC (summer) and 2026-01-15 14:30:05 UTC (winter).
        {"UTC", 1781011805, "13:30:05"},
        {"America/New_York", 1781011805, "09:30:05"},
        {":America/New_York", 1768487405, "09:30:05"},
        {"Europe/Berlin", 1781011805, "15:30:05"},
        {"Europe/Berlin", 1768487405, "15:30:05"},
        {"Asia/Kolkata", 1781011805, "19:00:05"},
        {"Australia/Lord_Howe", 1768487405, "01:30:05"},
        {"/usr/share/zoneinfo/Asia/Tokyo", 1781011805, "22:30:05"},
        // New York's spring change 2026-03-08: 06:59:59 UTC is 01:59:59 EST, a second later 03:00:00 EDT.
        {"America/New_York", 1772953199, "01:59:59"},
        {"America/New_York", 1772953200, "03:00:00"},
        // One millisecond before the epoch is one second before it.
        {"America/New_York", -1, "18:59:59"},
        {"UTC", 0, "00:00:00"},
        // Unknown or empty zones are UTC, as for the C library.
        {"Nowhere/Special", 1781011805, "13:30:05"},
        {"", 1781011805, "13:30:05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.t));
        ZoneGuard zone(c.tz);
        EXPECT_EQ(at(c.t), c.text);
    }
}

TEST(IbkrLocalTime, RtVolumePrintsUseTheZone) {
    ZoneGuard zone("America/New_York");
    auto p = parse_rt_volume("185.5;200;1781011805123;1000;185.4321;true");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->print.time, "09:30:05");
    p = parse_rt_volume("185.5;200;-1;1000;185.4321;true");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->print.time, "18:59:59");
    ZoneGuard utc("UTC");
    p = parse_rt_volume("185.5;200;1781011805123;1000;185.4321;true");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->print.time, "13:30:05");
}
