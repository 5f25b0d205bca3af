#pragma once

#include <cstdint>
#include <string>

namespace ark {

// A millisecond stopwatch over the platform's wrapping 32-bit tick count; ElapsedTime is in units
// of ScaleFactor milliseconds (1000: seconds).
class CMMTimer {
  public:
    using TickSource = std::uint32_t (*)();

    // `ticks` replaces the platform tick count (tests); null uses TickCount().
    explicit CMMTimer(TickSource ticks = nullptr);

    // Resets the accumulated time and starts a new interval.
    void StartTimer();
    // Adds the current interval to the accumulated time and stops.
    void StopTimer();
    // Starts a new interval keeping the accumulated time.
    void ResumeTimer();
    // (accumulated + current interval) / ScaleFactor.
    double ElapsedTime() const;

    std::int32_t ScaleFactor() const { return scaleFactor_; }
    // Only values greater than 0 are taken.
    void SetScaleFactor(std::int32_t factor);

  private:
    // Milliseconds of the running interval, modulo 2^32 so that a wrapped tick count still gives
    // the true difference; 0 when stopped or never started.
    std::uint32_t GetCurrentElapsedTime() const;
    std::uint32_t Now() const;

    TickSource ticks_;
    std::int32_t scaleFactor_ = 1000;
    // 64 bits: the classic 32-bit count overflows after 24.8 days of accumulated time.
    std::int64_t accumulatedMs_ = 0;
    std::uint32_t startTick_ = 0;
    bool running_ = false;
    bool stopped_ = false;
};

// Whole seconds as hh:mm:ss; the hours take as many digits as they need (100,000 s is 27:46:40).
// Negative values count as 0.
std::string FormatElapsed(std::int64_t seconds);

}  // namespace ark
