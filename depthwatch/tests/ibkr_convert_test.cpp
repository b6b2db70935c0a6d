/*
 * Tests the conversions from IB API wire values into the feed's own types. Double sizes become
 * int64 counts, truncated toward zero and saturated at the int64 limits, with NaN giving zero.
 * Side and operation codes map to enums, with a default for unknown codes. Row counts are clamped
 * between the config's int32, an unsigned count and the wire's int32. Print times are checked
 * against the calendar's range, and RT Volume text is parsed into a price, size, time and VWAP.
 * The RT Volume table runs once in the default locale and once under a comma locale, and expected
 * times come from local_time_of_day itself, so the results do not depend on the machine's zone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "depthwatch/src/ibkr_convert.hpp"
#include "testing/src/comma_locale.hpp"

using namespace varnel::depthwatch;
using std::chrono::sys_seconds;

namespace {
// Saturation targets: a size beyond either int64 limit clamps to these instead of overflowing.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The text the machine's own zone gives for an instant (the zone itself is checked elsewhere).
std::string local_at(std::int64_t unix_seconds) { return *local_time_of_day(sys_seconds(std::chrono::seconds(unix_seconds))); }
}  // namespace

// Truncation goes toward zero, so 12.9 gives 12 and -3.7 gives -3. 9223372036854775808.0 is 2^63,
// one past int64 max, so it saturates to kMax. 9223372036854774784.0 is the largest double below
// 2^63 and converts exactly.
TEST(IbkrConvert, SizeTruncatesAndSaturates) {
    struct Case {
        double in;
        std::int64_t out;
    } cases[] = {
        {0.0, 0},          {12.9, 12},       {-12.9, -12},     {-3.7, -3},       {300.0, 300},
        {kNaN, 0},         {-kNaN, 0},       {1e300, kMax},    {-1e300, kMin},   {kInf, kMax},
        {-kInf, kMin},     {9223372036854775808.0, kMax},      {-9223372036854775808.0, kMin},
        {9223372036854774784.0, 9223372036854774784},          {-0.99, 0},       {4.9e-324, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(size_to_count(c.in), c.out) << c.in;
}

// Only code 1 is Bid; 0, 2, negatives and INT32_MIN all give Ask.
TEST(IbkrConvert, SideAndOperationCodes) {
    struct Side {
        std::int32_t code;
        DepthSide side;
    } sides[] = {{1, DepthSide::Bid}, {0, DepthSide::Ask}, {2, DepthSide::Ask}, {-1, DepthSide::Ask},
                 {std::numeric_limits<std::int32_t>::min(), DepthSide::Ask}};
    for (const auto& s : sides) EXPECT_EQ(depth_side_from_code(s.code), s.side) << s.code;

    // Codes 0, 1 and 2 map to Insert, Update and Delete; any other code tested falls back to
    // Update.
    struct Op {
        std::int32_t code;
        DepthOperation op;
    } ops[] = {{0, DepthOperation::Insert}, {1, DepthOperation::Update}, {2, DepthOperation::Delete},
               {3, DepthOperation::Update}, {-1, DepthOperation::Update},
               {std::numeric_limits<std::int32_t>::max(), DepthOperation::Update}};
    for (const auto& o : ops) EXPECT_EQ(depth_operation_from_code(o.code), o.op) << o.code;
}

// A negative config count gives 0 rows, and the wire count caps at INT32_MAX, so 2147483648u is
// sent as 2147483647.
TEST(IbkrConvert, RowCountsSaturateInsteadOfWrapping) {
    EXPECT_EQ(depth_rows_from_config(10), 10u);
    EXPECT_EQ(depth_rows_from_config(40), 40u);
    EXPECT_EQ(depth_rows_from_config(0), 0u);
    EXPECT_EQ(depth_rows_from_config(-1), 0u);
    EXPECT_EQ(depth_rows_from_config(std::numeric_limits<std::int32_t>::min()), 0u);
    EXPECT_EQ(depth_rows_on_wire(10), 10);
    EXPECT_EQ(depth_rows_on_wire(2147483647u), 2147483647);
    EXPECT_EQ(depth_rows_on_wire(2147483648u), 2147483647);
    EXPECT_EQ(depth_rows_on_wire(4294967295u), 2147483647);
}

TEST(IbkrConvert, CalendarRangeAndPrintTimes) {
    const std::int64_t first = -1096193779200;  // -32767-01-01T00:00:00Z
    const std::int64_t last = 971890963199;     // 32767-12-31T23:59:59Z
    // Every instant inside the range, including both ends, yields 8-character text; one second
    // past either end yields no time and empty text.
    for (std::int64_t t : {first, last, std::int64_t{0}, std::int64_t{1781000000}}) {
        EXPECT_TRUE(time_in_calendar_range(sys_seconds(std::chrono::seconds(t)))) << t;
        EXPECT_EQ(print_time_text(t).size(), 8u) << t;
    }
    for (std::int64_t t : {first - 1, last + 1, kMin, kMax}) {
        EXPECT_FALSE(local_time_of_day(sys_seconds(std::chrono::seconds(t))).has_value()) << t;
        EXPECT_EQ(print_time_text(t), "") << t;
    }
}

TEST(IbkrConvert, RtVolumeTable) {
    const std::int64_t t = 1781011805;  // an afternoon in June 2026
    const std::string at_t = local_at(t);
    const std::string before_epoch = local_at(-1);
    // The third field is milliseconds floored to seconds, so 1781011805123 and ...999 both give t,
    // and -1 or -999 give second -1. A time field that is empty or will not parse leaves the time
    // text empty but keeps the print. Sizes go through size_to_count.
    struct Case {
        const char* text;
        std::optional<RtVolumePrint> out;
    } cases[] = {
        {"185.5;200;1781011805123;1000;185.4321;true", RtVolumePrint{185.4321, {at_t, 185.5, 200, ""}}},
        {"185.5;200;1781011805999;1000;185.4321", RtVolumePrint{185.4321, {at_t, 185.5, 200, ""}}},
        {"+185.5;+200;+1781011805000;;+185.4321;", RtVolumePrint{185.4321, {at_t, 185.5, 200, ""}}},
        {"1e2;12.9;;x;1.5;f", RtVolumePrint{1.5, {"", 100.0, 12, ""}}},
        {"1;-3.7;-;;2;", RtVolumePrint{2.0, {"", 1.0, -3, ""}}},
        {"1;nan;+;;2", RtVolumePrint{2.0, {"", 1.0, 0, ""}}},
        {"1;1e300;12 ;;2", RtVolumePrint{2.0, {"", 1.0, kMax, ""}}},
        {"1;-1e300;1.5;;2", RtVolumePrint{2.0, {"", 1.0, kMin, ""}}},
        {"1;-1e999;99999999999999999999;;2", RtVolumePrint{2.0, {"", 1.0, kMin, ""}}},
        {"1;1;--5;;2", RtVolumePrint{2.0, {"", 1.0, 1, ""}}},
        {"1;1;+-5;;2", RtVolumePrint{2.0, {"", 1.0, 1, ""}}},
        {"1;1;-1;;2", RtVolumePrint{2.0, {before_epoch, 1.0, 1, ""}}},
        {"1;1;-999;;2", RtVolumePrint{2.0, {before_epoch, 1.0, 1, ""}}},
        {"1;1;0;;1e-400", RtVolumePrint{0.0, {local_at(0), 1.0, 1, ""}}},
        // Nothing: too few fields, a field that is not a number, an instant the calendar cannot name.
        {"", std::nullopt},
        {"1;2;3;4", std::nullopt},
        {";;;;", std::nullopt},
        {";200;1;1;1", std::nullopt},
        {"1;;1;1;1", std::nullopt},
        {"1;2;1;1;", std::nullopt},
        {"1;2;1;1;abc", std::nullopt},
        {"x;2;1;1;1", std::nullopt},
        {"-;2;1;1;1", std::nullopt},
        {"1; 2;1;1;1", std::nullopt},
        {"1;2 ;1;1;1", std::nullopt},
        {"1;+-2;1;1;1", std::nullopt},
        {"1;2;1;1;nan(1)", std::nullopt},
        {"1;2;1;1;0x10", std::nullopt},
        {"1;2;9223372036854775807;1;1", std::nullopt},
        {"1;2;-9223372036854775808;1;1", std::nullopt},
        // IB's unset sizes: no print.
        {"1;2147483647;1;1;1", std::nullopt},
        {"1;9223372036854775807;1;1;1", std::nullopt},
        {"1;1.7976931348623157E308;1;1;1", std::nullopt},
    };
    // Presence is asserted first, so *c.out is dereferenced only when both sides hold a value.
    auto check = [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            const auto got = parse_rt_volume(c.text);
            ASSERT_EQ(got.has_value(), c.out.has_value());
            if (got) {
                EXPECT_EQ(*got, *c.out);
            }
        }
    };
    check();
    {
        // The same in the user's locale, which the real program runs in.
        varnel::testing::ScopedCommaLocale de;
        ASSERT_TRUE(de.ok()) << de.error();
        check();
    }

    // Infinite and NaN prices or VWAPs are numbers: they pass as they are.
    const auto inf = parse_rt_volume("inf;1;;;-Infinity");
    ASSERT_TRUE(inf.has_value());
    EXPECT_EQ(inf->print.price, kInf);
    EXPECT_EQ(inf->vwap, -kInf);
    // NaN never compares equal, so isnan is used instead of EXPECT_EQ.
    const auto nan = parse_rt_volume("NaN;1;;;nan");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(nan->print.price) && std::isnan(nan->vwap));
}
