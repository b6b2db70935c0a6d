#include "testing/src/comma_locale.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(CommaLocale, SwitchesTheProcessAndRestoresIt) {
    {
        varnel::testing::ScopedCommaLocale de;
        ASSERT_TRUE(de.ok()) << de.error();
        EXPECT_EQ(std::strtod("1,25", nullptr), 1.25);  // the C library now reads a decimal comma
        EXPECT_NE(std::getenv("LOCPATH"), nullptr);     // children started now can use it too
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", 1.5);
    EXPECT_EQ(std::string_view(buf), "1.5");
}

}  // namespace
