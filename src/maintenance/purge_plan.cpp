#include "maintenance/purge_plan.h"

#include <algorithm>
#include <set>

#include "catalogue/run_checks.h"
#include "catalogue/statement.h"

namespace ark {

namespace {

// The held runs (none for a catalogue without the table).
Status ReadHeldRuns(CatalogueConnection& db, std::set<std::int64_t>& held) {
    held.clear();
    Statement table(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'Holds'");
    if (!table.Step())
        return Status::Error("the held runs could not be read: " + table.status().message());
    if (table.Int(0) == 0)
        return Status::Ok();
    Statement rows(db, "SELECT DISTINCT bid FROM Holds");
    while (rows.Step())
        held.insert(rows.Int(0));
    if (!rows.ok())
        return Status::Error("the held runs could not be read: " + rows.status().message());
    return Status::Ok();
}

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

}  // namespace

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
    if (plan.status = ReadHeldRuns(db, held); !plan.status.ok())
        return plan;
    if (const Status read = PendingSuspectRuns(db.Handle(), suspect); !read) {
        plan.status = Status::Error("the suspect runs could not be read: " + read.message());
        return plan;
    }
    Statement runs(db, "SELECT bid, datebk FROM Backups WHERE source = ?1 ORDER BY bid");
    std::set<std::string> planned;
    for (const std::string& source : sources) {
        if (!planned.insert(source).second)
            continue;
        runs.Reset();
        runs.Bind(1, source);
        const std::size_t first = plan.runs.size();
        bool anySuspect = false;
        while (runs.Step()) {
            PlannedRun run;
            run.bid = static_cast<std::int32_t>(runs.Int(0));
            run.source = source;
            run.datebk = runs.Text(1);
            run.suspect = suspect.count(run.bid) > 0;
            anySuspect = anySuspect || run.suspect;
            if (held.count(run.bid))
                run.keptBy |= kKeptHeld;
            plan.runs.push_back(std::move(run));
        }
        if (!runs.ok()) {
            plan.status =
                Status::Error("the runs of " + source + " could not be read: " + runs.status().message());
            plan.runs.clear();
            return plan;
        }
        const auto begin = plan.runs.begin() + static_cast<std::ptrdiff_t>(first);
        KeepNewest(begin, plan.runs.end(), limit, kKeptByLimit, [](const PlannedRun&) { return true; });
        // A source that went bad must not push its good runs out: the suspect runs are not counted
        // against the runs recorded before the change.
        if (anySuspect)
            KeepNewest(begin, plan.runs.end(), limit, kKeptBesideSuspect,
                       [](const PlannedRun& run) { return !run.suspect; });
    }
    return plan;
}

}  // namespace ark
