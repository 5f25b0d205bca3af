#include "maintenance/purge_plan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <utility>

#include "catalogue/holds_table.h"
#include "catalogue/run_checks.h"
#include "catalogue/run_rows.h"
#include "catalogue/setup_table.h"
#include "catalogue/statement.h"

namespace ark {

namespace {

// Marks the newest `limit` runs of [first, last) for which `counts` holds with `reason`.
template <typename It, typename Counts>
void KeepNewest(It first, It last, std::int16_t limit, unsigned reason, Counts&& counts) {
    std::int16_t kept = 0;
    for (auto it = last; it != first && kept < limit;) {
        --it;
        if (counts(*it)) {
            it->keptBy |= reason;
            ++kept;
        }
    }
}

// The calendar periods of a run date ("dd/mm/yyyy hh:mm:ss", local time): day, ISO week, month and
// year as comparable numbers; false when the date has another form.
struct Periods {
    long day = 0, week = 0, month = 0, year = 0;
};
bool PeriodsOf(const std::string& date, Periods& periods) {
    int d = 0, m = 0, y = 0, used = 0;
    if (std::sscanf(date.c_str(), "%2d/%2d/%4d%n", &d, &m, &y, &used) != 3 || used != 10 || m < 1 || m > 12 ||
        d < 1 || d > 31)
        return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;  // midday: no change of summer time moves it to another day
    tm.tm_isdst = -1;
    if (std::mktime(&tm) == static_cast<std::time_t>(-1))
        return false;
    char iso[16];
    // The ISO week's own year: the last days of December may lie in week 1 of the next year.
    if (std::strftime(iso, sizeof iso, "%G%V", &tm) == 0)
        return false;
    periods.day = static_cast<long>(y) * 10000 + m * 100 + d;
    periods.week = std::atol(iso);
    periods.month = static_cast<long>(y) * 100 + m;
    periods.year = y;
    return true;
}

// Marks the newest good run of each of the last `count` periods of [first, last) that have one.
template <typename It, typename PeriodOf>
void KeepPerPeriod(It first, It last, int count, PeriodOf&& periodOf) {
    std::set<long> seen;
    for (auto it = last; it != first && static_cast<int>(seen.size()) < count;) {
        --it;
        Periods periods;
        if (it->suspect || !PeriodsOf(it->datebk, periods))
            continue;
        if (seen.insert(periodOf(periods)).second)
            it->keptBy |= kKeptByCalendar;
    }
}

Status ReadCount(CatalogueConnection& db, const char* key, int& value) {
    value = 0;
    std::optional<std::string> text;
    if (const Status read = ReadSetupValue(db, key, text); !read)
        return Status::Error("the retention rules could not be read: " + read.message());
    if (text && !text->empty() && text->size() <= 5 &&
        text->find_first_not_of("0123456789") == std::string::npos)
        value = std::atoi(text->c_str());
    return Status::Ok();
}

}  // namespace

Status ReadRetention(CatalogueConnection& db, Retention& retention) {
    retention = {};
    for (auto [key, value] :
         {std::pair{kOptKeepDaily, &retention.days}, std::pair{kOptKeepWeekly, &retention.weeks},
          std::pair{kOptKeepMonthly, &retention.months}, std::pair{kOptKeepYearly, &retention.years}})
        if (Status read = ReadCount(db, key, *value); !read)
            return read;
    return Status::Ok();
}

std::vector<std::int32_t> PurgePlan::Purged() const {
    std::vector<std::int32_t> purged;
    for (const PlannedRun& run : runs)
        if (!run.Kept())
            purged.push_back(run.bid);
    std::sort(purged.begin(), purged.end());
    return purged;
}

std::string KeepReasonText(unsigned keptBy) {
    if (keptBy == 0)
        return "purged";
    std::string text;
    const auto add = [&text](const char* word) { text += (text.empty() ? "" : ", ") + std::string(word); };
    if (keptBy & kKeptByLimit)
        add("limit");
    if (keptBy & kKeptHeld)
        add("held");
    if (keptBy & kKeptBesideSuspect)
        add("beside a suspect run");
    if (keptBy & kKeptByCalendar)
        add("calendar");
    return text;
}

PurgePlan PlanPurge(CatalogueConnection& db, const std::vector<std::string>& sources, std::int16_t limit) {
    PurgePlan plan;
    plan.limit = limit;
    // A limit that keeps no run would plan the deletion of every run of a source.
    if (limit < 1) {
        plan.status = Status::Error("a backup limit below 1");
        return plan;
    }
    std::set<std::int64_t> held, suspect;
    if (const Status read = ReadHeldRuns(db, held); !read) {
        plan.status = Status::Error("the held runs could not be read: " + read.message());
        return plan;
    }
    if (const Status read = PendingSuspectRuns(db.Handle(), suspect); !read) {
        plan.status = Status::Error("the suspect runs could not be read: " + read.message());
        return plan;
    }
    Retention retention;
    if (plan.status = ReadRetention(db, retention); !plan.status.ok())
        return plan;
    std::set<std::string> planned;
    std::vector<RunRow> rows;
    for (const std::string& source : sources) {
        if (!planned.insert(source).second)
            continue;
        if (const Status read = ReadRunsOf(db, source, rows); !read) {
            plan.status = Status::Error("the runs of " + source + " could not be read: " + read.message());
            plan.runs.clear();
            return plan;
        }
        const std::size_t first = plan.runs.size();
        bool anySuspect = false;
        for (RunRow& row : rows) {
            PlannedRun run;
            run.bid = static_cast<std::int32_t>(row.bid);
            run.source = source;
            run.datebk = std::move(row.datebk);
            run.suspect = suspect.count(run.bid) > 0;
            anySuspect = anySuspect || run.suspect;
            if (held.count(run.bid))
                run.keptBy |= kKeptHeld;
            plan.runs.push_back(std::move(run));
        }
        const auto begin = plan.runs.begin() + static_cast<std::ptrdiff_t>(first);
        KeepNewest(begin, plan.runs.end(), limit, kKeptByLimit, [](const PlannedRun&) { return true; });
        // A source that went bad must not push its good runs out: the suspect runs are not counted
        // against the runs recorded before the change.
        if (anySuspect)
            KeepNewest(begin, plan.runs.end(), limit, kKeptBesideSuspect,
                       [](const PlannedRun& run) { return !run.suspect; });
        KeepPerPeriod(begin, plan.runs.end(), retention.days, [](const Periods& p) { return p.day; });
        KeepPerPeriod(begin, plan.runs.end(), retention.weeks, [](const Periods& p) { return p.week; });
        KeepPerPeriod(begin, plan.runs.end(), retention.months, [](const Periods& p) { return p.month; });
        KeepPerPeriod(begin, plan.runs.end(), retention.years, [](const Periods& p) { return p.year; });
    }
    return plan;
}

}  // namespace ark
