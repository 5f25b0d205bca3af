/*
 * Works out how long ago each source was last backed up and words the warning shown when that is
 * too long. BackupAgeWarning asks SourceLastRuns for the catalogue's dates and passes the newest
 * one to RecordLastCompletedRun, which keeps it in the registry settings. When the catalogue
 * cannot be read, that stored date is judged instead. Dates are text in both places, so
 * ParseRunDateText decides which of them count.
 */
#include "shell/last_run.h"

#include <algorithm>
#include <cstdio>

#include "catalogue/ado_sqlite.h"
#include "platform/clock.h"
#include "shell/settings.h"
#include "shell/store.h"

namespace ark {

namespace {

constexpr std::time_t kSecondsPerDay = 24 * 60 * 60;

// The division drops the part day: 47 hours gives "1 day", and less than 24 hours gives "0 days".
std::string Days(std::time_t seconds) {
    const long long days = seconds / kSecondsPerDay;
    return std::to_string(days) + (days == 1 ? " day" : " days");
}

}  // namespace

std::optional<std::time_t> ParseRunDateText(const std::string& text) {
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    int consumed = 0;
    // %n stores how many characters were read and is not counted in the result, so 6 means that
    // all the numbers matched. Comparing it with the length refuses trailing text: "05/03/2024
    // 10:20:30x" reads 19 characters of 20.
    if (std::sscanf(text.c_str(), "%2d/%2d/%4d %2d:%2d:%2d%n", &day, &month, &year, &hour, &minute, &second,
                    &consumed) != 6 ||
        static_cast<std::size_t>(consumed) != text.size())
        return std::nullopt;
    if (day < 1 || day > 31 || month < 1 || month > 12 || year < 1970 || hour > 23 || minute > 59 ||
        second > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_mday = day;
    tm.tm_mon = month - 1;
    tm.tm_year = year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime work out whether daylight saving time applied on that date; a fixed 0 would
    // move summer times by an hour.
    tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);
    // mktime folds 31/02 into March; such a text is not a date the program wrote.
    if (when == static_cast<std::time_t>(-1) || tm.tm_mday != day || tm.tm_mon != month - 1)
        return std::nullopt;
    return when;
}

std::optional<std::time_t> RecordedLastCompletedRun() {
    return ParseRunDateText(GetRegSetting(kRegLastCompletedRun));
}

// An equal or later stored date stays, so repeated calls with the same run write nothing. A stored
// text that does not parse counts as absent and is replaced.
void RecordLastCompletedRun(std::time_t when) {
    const std::optional<std::time_t> stored = RecordedLastCompletedRun();
    if (stored && *stored >= when)
        return;
    SaveRegSetting(kRegLastCompletedRun, FormatDateTime(when));
}

// An empty list and nullopt mean different things to BackupAgeWarning: an empty list is a readable
// catalogue with no sources and gives no warning, while nullopt sends it to the registry date.
std::optional<std::vector<SourceLastRun>> SourceLastRuns(const Store& store) {
    const std::string dbPath = store.CataloguePath();
    if (dbPath.empty())
        return std::nullopt;
    ADOSQLite db;
    if (!db.Connect(dbPath))
        return std::nullopt;
    // Dates are dd/mm/yyyy text, which does not sort by time: every run is read and compared here.
    db.SetTable("Backups");
    db.SetAction(kActionSelect);
    if (!db.Exec())
        return std::nullopt;
    std::vector<std::pair<std::string, std::time_t>> runs;
    for (db.MoveFirst(); !db.Eof(); db.MoveNext()) {
        // A missing or malformed date drops the run, so a source with only such runs comes out as
        // having none.
        const std::optional<std::time_t> when = ParseRunDateText(db.Field("datebk").value_or(""));
        if (when)
            runs.emplace_back(db.Field("source").value_or(""), *when);
    }
    db.Reset();
    db.SetTable("Sources");
    db.SetAction(kActionSelect);
    if (!db.Exec())
        return std::nullopt;
    std::vector<SourceLastRun> sources;
    for (db.MoveFirst(); !db.Eof(); db.MoveNext()) {
        SourceLastRun entry{db.Field("source").value_or(""), std::nullopt};
        // Names must match exactly, and runs of a source that is no longer in Sources are ignored.
        for (const auto& [source, when] : runs)
            if (source == entry.source && (!entry.lastRun || when > *entry.lastRun))
                entry.lastRun = when;
        sources.push_back(std::move(entry));
    }
    return sources;
}

int WarnDays(const Store& store) {
    const std::string text = GetSetupValue(store, kOptWarnDays);
    // With digits only and at most five of them, std::stoi cannot throw or overflow. A text such
    // as "-1" therefore gives the default, while "0" passes through and turns the warning off.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 5)
        return kDefaultWarnDays;
    return std::stoi(text);
}

std::optional<std::string> BackupAgeWarning(const Store& store, std::time_t now, int warnDays) {
    if (warnDays <= 0)
        return std::nullopt;
    const std::time_t limit = static_cast<std::time_t>(warnDays) * kSecondsPerDay;

    if (const std::optional<std::vector<SourceLastRun>> sources = SourceLastRuns(store)) {
        std::optional<std::time_t> newest;
        const SourceLastRun* stalest = nullptr;
        int stale = 0;
        for (const SourceLastRun& entry : *sources) {
            if (entry.lastRun && (!newest || *entry.lastRun > *newest))
                newest = entry.lastRun;
            // A source exactly at the limit still counts as fresh: with 7 days, 604800 seconds
            // passes and 604801 is stale.
            if (entry.lastRun && now - *entry.lastRun <= limit)
                continue;
            ++stale;
            // A source without any run outranks every dated one, and once chosen it is not
            // replaced; among dated sources the oldest wins, and the first one on a tie.
            if (!stalest || (stalest->lastRun && (!entry.lastRun || *entry.lastRun < *stalest->lastRun)))
                stalest = &entry;
        }
        // Done before the return below, so that the registry date is refreshed even when there is
        // nothing to warn about.
        if (newest)
            RecordLastCompletedRun(*newest);
        if (!stalest)
            return std::nullopt;
        std::string text = stalest->lastRun
                               ? "No backup for " + Days(now - *stalest->lastRun) + ": the last run of " +
                                     stalest->source + " was on " + FormatDateTime(*stalest->lastRun) + "."
                               : "No backup yet: " + stalest->source + " has never been backed up.";
        // The named source is left out of the count: three stale sources give "2 other sources
        // are".
        if (stale > 1)
            text += " " + std::to_string(stale - 1) +
                    (stale == 2 ? " other source is" : " other sources are") +
                    " also without a backup for more than " + Days(limit) + ".";
        return text;
    }

    // Reached only when the catalogue could not be read. Without a stored date there is nothing to
    // measure from, so no warning is given.
    const std::optional<std::time_t> recorded = RecordedLastCompletedRun();
    if (!recorded || now - *recorded <= limit)
        return std::nullopt;
    return "No backup for " + Days(now - *recorded) + ": the last completed run was on " +
           FormatDateTime(*recorded) + ".";
}

}  // namespace ark
