#include "platform/clock.h"

#include <cstdio>
#include <ctime>

namespace ark {

std::string FormatDateTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[80];  // room for any int the fields could hold
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::string NowText() {
    return FormatDateTime(std::time(nullptr));
}

std::string FormatDateYmd(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

std::uint32_t TickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Unsigned arithmetic wraps at 2^32 exactly as the tick it stands in for.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
}

}  // namespace ark
