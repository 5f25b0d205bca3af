/*
 * Measures running time as spans between tick readings, banking finished spans in a total.
 * Starting clears that total, stopping banks the open span, and resuming opens another on top.
 * Elapsed readings add both, then divide by the scale factor.
 */
#include "backup/mm_timer.h"

#include "platform/clock.h"

namespace ark {

CMMTimer::CMMTimer(TickSource ticks) : ticks_(ticks) {}

std::uint32_t CMMTimer::Now() const {
    return ticks_ ? ticks_() : TickCount();
}

void CMMTimer::StartTimer() {
    startTick_ = Now();
    running_ = true;
    stopped_ = false;
    accumulatedMs_ = 0;
}

void CMMTimer::StopTimer() {
    // Must precede the flag changes, after which the open span reads as 0; a repeated stop
    // therefore adds nothing.
    accumulatedMs_ += GetCurrentElapsedTime();
    startTick_ = 0;
    running_ = false;
    stopped_ = true;
}

void CMMTimer::ResumeTimer() {
    startTick_ = Now();
    running_ = true;
    stopped_ = false;
}

std::uint32_t CMMTimer::GetCurrentElapsedTime() const {
    // `running_` rather than a non-zero start tick: a tick count of exactly 0 is a valid start.
    if (!running_ || stopped_)
        return 0;
    // A start of 0xFFFFFFF0 and a reading of 0x10 give 32.
    return Now() - startTick_;  // unsigned arithmetic is modulo 2^32
}

double CMMTimer::ElapsedTime() const {
    return static_cast<double>(accumulatedMs_ + GetCurrentElapsedTime()) / scaleFactor_;
}

void CMMTimer::SetScaleFactor(std::int32_t factor) {
    if (factor > 0)
        scaleFactor_ = factor;
}

std::string FormatElapsed(std::int64_t seconds) {
    if (seconds < 0)
        seconds = 0;
    // 3725 splits into 1, 2 and 5, giving 01:02:05; hours are not capped, so 360000 gives
    // 100:00:00.
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = (seconds - hours * 3600) / 60;
    const std::int64_t rest = seconds - hours * 3600 - minutes * 60;
    auto two = [](std::int64_t value) {
        std::string text = std::to_string(value);
        return text.size() < 2 ? "0" + text : text;
    };
    return two(hours) + ":" + two(minutes) + ":" + two(rest);
}

}  // namespace ark
