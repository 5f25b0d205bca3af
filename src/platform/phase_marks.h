/*
 * Prints to stderr the wall and CPU time since the previous mark, when ARK_PHASES is set.
 */
#pragma once
// TEMPORARY measuring aid (not to be committed).
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
namespace ark {
inline void PhaseMark(const char* what) {
    static const bool on = std::getenv("ARK_PHASES") != nullptr;
    if (!on)
        return;
    using clock = std::chrono::steady_clock;
    // Starts at the first call, so the first mark shows almost no wall time. CPU time is per
    // thread; compare marks from one thread.
    static clock::time_point last = clock::now();
    static double lastCpu = 0;
    timespec c{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c);
    const double cpu = c.tv_sec * 1e3 + c.tv_nsec / 1e6;
    const clock::time_point now = clock::now();
    std::fprintf(stderr, "  %-26s %7.1f ms  cpu %7.1f\n", what,
                 std::chrono::duration<double, std::milli>(now - last).count(), cpu - lastCpu);
    last = now;
    lastCpu = cpu;
}
}  // namespace ark
