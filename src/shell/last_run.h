#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/setting_keys.h"

namespace ark {

class Store;

// When the last backup was completed, and the "no backup for days" warning of an interactive start.
// The catalogue is the record; a copy of the latest date is kept in the registry stand-in, so the
// warning still works while the disk holding the store is unplugged.

// WarnDays when the store sets none.
inline constexpr int kDefaultWarnDays = 7;

// A run date as the catalogue stores it (dd/mm/yyyy hh:mm:ss, local time); nullopt for any other text.
std::optional<std::time_t> ParseRunDateText(const std::string& text);

// Called after each committed run: stores `when` as LastCompletedRun unless a later date is already
// stored (with several disks used in turn, the record is the latest run on any of them).
void RecordLastCompletedRun(std::time_t when);
// LastCompletedRun as stored; nullopt when absent or unreadable.
std::optional<std::time_t> RecordedLastCompletedRun();

// One current source and the date of its latest run in the catalogue (nullopt: never backed up).
struct SourceLastRun {
    std::string source;
    std::optional<std::time_t> lastRun;
};
// Every source of the Sources table of `store` with its latest run; nullopt when the catalogue cannot be
// read.
std::optional<std::vector<SourceLastRun>> SourceLastRuns(const Store& store);

// The option WarnDays: a whole number of days, kDefaultWarnDays when unset, unreadable or not a
// number; 0 or less turns the warning off.
int WarnDays(const Store& store);

// The warning an interactive start shows once, or nullopt when every source has a run within
// `warnDays` of `now`. With the catalogue readable each source counts (the stalest is named);
// otherwise the date kept in the registry does. Reading the catalogue also brings that copy up to
// date.
std::optional<std::string> BackupAgeWarning(const Store& store, std::time_t now, int warnDays);

}  // namespace ark
