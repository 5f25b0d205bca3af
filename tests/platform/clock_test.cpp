#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_support.h"

namespace ark {
namespace {

TEST(Clock, DatesUseDayMonthYearAndTwentyFourHours) {
    test::ScopedEnv tz("TZ", "UTC");
    tzset();
    // 2009-03-07 14:05:09 UTC and a single-digit-everything morning.
    EXPECT_EQ(FormatDateTime(1236434709), "07/03/2009 14:05:09");
    EXPECT_EQ(FormatDateYmd(1236434709), "20090307");
    EXPECT_EQ(FormatDateTime(946688461), "01/01/2000 01:01:01");
    EXPECT_EQ(FormatDateYmd(946688461), "20000101");
}

TEST(Clock, TickCountAdvancesInMilliseconds) {
    const std::uint32_t start = TickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Unsigned difference, as callers compute it, so a wrap between the two reads does not matter.
    const std::uint32_t elapsed = TickCount() - start;
    EXPECT_GE(elapsed, 50u);
    EXPECT_LT(elapsed, 5000u);
}

}  // namespace
}  // namespace ark
