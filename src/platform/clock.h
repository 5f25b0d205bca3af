#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace ark {

// Local date and time as dd/mm/yyyy hh:mm:ss: the form of run dates, log lines and error reports.
std::string FormatDateTime(std::time_t when);
std::string NowText();

// Local date as yyyymmdd (run log file names).
std::string FormatDateYmd(std::time_t when);

// A monotonic millisecond count that wraps at 2^32, as the Windows multimedia tick does.
std::uint32_t TickCount();

}  // namespace ark
