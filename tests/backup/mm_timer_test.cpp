/*
 * Checks the text form of a number of seconds and the arithmetic of the interval timer. Two of the
 * timer tests hand FakeTicks to the constructor and move g_ticks by hand, so their expected values
 * are exact; the last one lets real time pass. g_ticks is shared and not reset between tests, so
 * each test sets it before StartTimer.
 */
#include "backup/mm_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ark {
namespace {

TEST(FormatElapsedTest, HoursMinutesSeconds) {
    // 100000 s is 27 h (97200) plus 46 min (2760) plus 40 s: hours grow past two digits instead of
    // turning into days.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "00:00:00"},      {59, "00:00:59"},
        {60, "00:01:00"},     {307, "00:05:07"},
        {3600, "01:00:00"},   {36000, "10:00:00"},
        {100000, "27:46:40"}, {3600000, "1000:00:00"},
        {-5, "00:00:00"},     {8589934592, "2386092:56:32"},  // beyond 32 bits
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(FormatElapsed(seconds), text) << seconds;
}

// A tick count the test moves by hand.
std::uint32_t g_ticks = 0;
std::uint32_t FakeTicks() {
    return g_ticks;
}

TEST(MMTimerTest, IntervalsAccumulateAcrossStopAndResume) {
    CMMTimer timer(&FakeTicks);
    EXPECT_EQ(timer.ElapsedTime(), 0.0);  // never started
    g_ticks = 1000;
    timer.StartTimer();
    g_ticks = 3500;
    EXPECT_DOUBLE_EQ(timer.ElapsedTime(), 2.5);
    timer.StopTimer();
    g_ticks = 10000;
    EXPECT_DOUBLE_EQ(timer.ElapsedTime(), 2.5);  // stopped: no time passes
    timer.ResumeTimer();
    g_ticks = 11000;
    // 2.5 s kept from the stopped interval plus (11000 - 10000) / 1000 from the resumed one.
    EXPECT_DOUBLE_EQ(timer.ElapsedTime(), 3.5);
    timer.StartTimer();  // resets
    EXPECT_DOUBLE_EQ(timer.ElapsedTime(), 0.0);
}

TEST(MMTimerTest, WrappingTickCountAndScaleFactor) {
    CMMTimer timer(&FakeTicks);
    g_ticks = 0xFFFFFF00u;
    timer.StartTimer();
    g_ticks = 0x100u;  // wrapped: 512 ms later
    EXPECT_DOUBLE_EQ(timer.ElapsedTime(), 0.512);

    timer.SetScaleFactor(1);
    EXPECT_DOUBLE_EQ(timer.ElapsedTime(), 512.0);
    // Zero and negative factors are ignored, so the 1 set above stays.
    timer.SetScaleFactor(0);
    timer.SetScaleFactor(-3);
    EXPECT_EQ(timer.ScaleFactor(), 1);

    // A start at tick 0 is a real start.
    g_ticks = 0;
    timer.StartTimer();
    g_ticks = 40;
    EXPECT_DOUBLE_EQ(timer.ElapsedTime(), 40.0);
}

TEST(MMTimerTest, RunsOnThePlatformTickCount) {
    CMMTimer timer;
    EXPECT_EQ(timer.ScaleFactor(), 1000);
    timer.StartTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GE(timer.ElapsedTime(), 0.025);
}

}  // namespace
}  // namespace ark
