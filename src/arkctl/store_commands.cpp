// The commands that delete runs: delete (named runs, or the runs of removed sources) and purge,
// each of which can say first what it would delete and what a compaction would then free.

#include <algorithm>
#include <cstdio>
#include <set>

#include "arkctl/cli.h"
#include "arkctl/output.h"
#include "catalogue/run_rows.h"
#include "catalogue/sources_table.h"
#include "catalogue/statement.h"
#include "jobs/forecast.h"
#include "jobs/maintenance_jobs.h"
#include "maintenance/purge.h"
#include "maintenance/purge_plan.h"
#include "restore/restore.h"
#include "shell/engine_context.h"
#include "shell/run_log.h"
#include "shell/settings.h"
#include "shell/store.h"

namespace ark::ctl {

namespace {

// A run as these commands report it. It hides ark::RunRow inside this namespace, so the
// catalogue's own row type has to be written with its qualifier.
struct RunRow {
    std::int32_t bid = 0;
    std::string source, date;
};

// Every run of the store, oldest first; false (message printed) when the catalogue cannot be read.
bool ReadRuns(const Context& ctx, std::vector<RunRow>& runs, int& rc) {
    // The connection lives only for this call, so none from here is still open when a job starts
    // afterwards.
    CatalogueConnection db;
    if (Status opened = db.Open(ctx.store.CataloguePath(), CatalogueConnection::Mode::kReadOnly); !opened) {
        rc = Fail(ExitCode::kFailed, opened.message());
        return false;
    }
    std::vector<ark::RunRow> rows;
    if (const Status read = ark::ReadRuns(db, rows); !read) {
        rc = Fail(ExitCode::kFailed, read.message());
        return false;
    }
    // The texts are moved, as the rows are dropped right after, and the run number is narrowed to
    // the 32 bits that the jobs take.
    for (ark::RunRow& row : rows)
        runs.push_back({static_cast<std::int32_t>(row.bid), std::move(row.source), std::move(row.datebk)});
    return true;
}

// Gives the sources as a set, for quick lookups by name and a sorted list without duplicates when
// it is handed on. On failure rc is set and `sources` is left untouched.
bool ReadListedSources(const Context& ctx, std::set<std::string>& sources, int& rc) {
    CatalogueConnection db;
    if (Status opened = db.Open(ctx.store.CataloguePath(), CatalogueConnection::Mode::kReadOnly); !opened) {
        rc = Fail(ExitCode::kFailed, opened.message());
        return false;
    }
    std::vector<std::string> listed;
    if (const Status read = SelectSources(db, listed); !read) {
        rc = Fail(ExitCode::kFailed, "the catalogue cannot be read: " + read.message());
        return false;
    }
    sources.insert(listed.begin(), listed.end());
    return true;
}

// Prints what goes (or went) and, for a dry run, what a compaction would then free.
int Report(const Context& ctx, const char* command, bool dryRun, const std::vector<RunRow>& gone,
           const std::string& closing) {
    ForecastResult freed;
    // The forecast comes before any output, so a failure leaves no half-written report or JSON
    // document behind. For a real deletion `freed` stays unused.
    if (dryRun) {
        std::vector<std::int32_t> bids;
        for (const RunRow& r : gone)
            bids.push_back(r.bid);
        freed = ForecastDeletion(ctx.store, bids);
        if (!freed.status)
            return Fail(freed.exit, freed.status.message());
    }
    if (ctx.json) {
        // `command` goes into the document without escaping, so it must be a plain word such as
        // "delete".
        std::string out = std::string("{\"schema\": ") + std::to_string(kJsonSchema) + ", \"command\": \"" +
                          command + "\", \"dry_run\": " + (dryRun ? "true" : "false") +
                          ", \"deleted_runs\": [";
        for (std::size_t i = 0; i < gone.size(); ++i)
            out += std::string(i ? ", " : "") + "{\"run\": " + std::to_string(gone[i].bid) + ", " +
                   JsonPathMember("source", gone[i].source) + ", \"date\": " + JsonDate(gone[i].date) + "}";
        out += "]";
        // The "freed" member exists in a dry run alone; a reader must not expect it after a real
        // deletion.
        if (dryRun)
            out += ", \"freed\": {\"files\": " + std::to_string(freed.freedFiles) +
                   ", \"bytes\": " + std::to_string(freed.freedBytes) + "}";
        std::printf("%s}\n", out.c_str());
        return 0;
    }
    // Quiet silences the text after a real deletion, but not a dry run, whose report is its whole
    // purpose. JSON has been printed by this point and is not affected.
    if (ctx.quiet && !dryRun)
        return 0;
    // The ending follows the count: "Deleted 1 run:", "Deleted 2 runs:", and "Deleted 0 runs"
    // without a colon, as no list follows.
    std::printf("%s %zu run%s%s\n", dryRun ? "Would delete" : "Deleted", gone.size(),
                gone.size() == 1 ? "" : "s", gone.empty() ? "" : ":");
    // The 19 columns fit a date of the form dd/mm/yyyy hh:mm:ss.
    for (const RunRow& r : gone)
        std::printf("%6d  %-19s  %s\n", r.bid, ShowText(r.date).c_str(), ShowText(r.source).c_str());
    if (dryRun)
        std::printf("A compaction would then free: %llu files, %s (%llu bytes)\nNothing was changed.\n",
                    static_cast<unsigned long long>(freed.freedFiles), Megabytes(freed.freedBytes).c_str(),
                    static_cast<unsigned long long>(freed.freedBytes));
    else
        std::printf("%s\n", closing.c_str());
    return 0;
}

// The runs of `before` that are not in `after`.
std::vector<RunRow> Gone(const std::vector<RunRow>& before, const std::vector<RunRow>& after) {
    // A set difference by run number that keeps the order of `before`: 1, 2, 3 before and 3 after
    // give 1, 2. Runs found only in `after` are ignored, so one added in the meantime does not
    // show up.
    std::set<std::int32_t> left;
    for (const RunRow& r : after)
        left.insert(r.bid);
    std::vector<RunRow> gone;
    for (const RunRow& r : before)
        if (!left.count(r.bid))
            gone.push_back(r);
    return gone;
}

}  // namespace

// ---- delete ----

int CmdDelete(Context& ctx) {
    bool dryRun = false, removedSources = false;
    // The callback sees one option at a time, so each flag is or-ed with its old value; otherwise
    // a later option would clear an earlier one.
    const OptionParse parse = ParseOptions(
        ctx, "", {{"dry-run", no_argument, nullptr, 'n'}, {"removed-sources", no_argument, nullptr, 'r'}},
        [&](int code, const std::string&) {
            dryRun = dryRun || code == 'n';
            removedSources = removedSources || code == 'r';
            return true;
        });
    if (!parse.ok)
        return 2;
    if (parse.help) {
        std::printf(
            "%s\nDeletes the runs RUN..., or with --removed-sources every run of a source that is no longer\n"
            "listed (arkctl sources), as the window's Delete does. Only the runs' records go: their stored\n"
            "copies are freed by the next 'arkctl compact'. --dry-run says which runs would go and what the\n"
            "compaction would then free, and changes nothing.\n",
            UsageOf("delete").c_str());
        return 0;
    }
    const auto& p = parse.positional;
    // These two checks require exactly one way of choosing runs, so a call without arguments can
    // never be taken as a wish to delete everything.
    if (removedSources && !p.empty())
        return UsageError("delete", "give either RUN... or --removed-sources");
    if (!removedSources && p.empty())
        return UsageError("delete", "missing RUN (or --removed-sources)");
    // A set, so a run named twice is deleted and reported once: 7 3 7 becomes 3, 7.
    std::set<std::int32_t> asked;
    for (const std::string& word : p) {
        const auto number = ParseRunNumber(word);
        if (!number)
            return UsageError("delete", "'" + ShowText(word) + "' is not a run number");
        asked.insert(static_cast<std::int32_t>(*number));
    }
    if (int rc = RequireStore(ctx))
        return rc;
    int rc = 0;
    // This reading serves twice: to work out and check the plan, and as the earlier state that the
    // result is compared with after the job.
    std::vector<RunRow> before;
    if (!ReadRuns(ctx, before, rc))
        return rc;
    std::vector<RunRow> planned;
    if (removedSources) {
        std::set<std::string> listed;
        if (!ReadListedSources(ctx, listed, rc))
            return rc;
        // A run is planned when its source is not in the list, compared as exact text.
        for (const RunRow& r : before)
            if (!listed.count(r.source))
                planned.push_back(r);
    } else {
        // All the numbers are checked before the job starts, so one unknown run stops the command
        // with nothing deleted, even if the others exist.
        for (const std::int32_t bid : asked) {
            const auto it =
                std::find_if(before.begin(), before.end(), [&](const RunRow& r) { return r.bid == bid; });
            if (it == before.end())
                return Fail(ExitCode::kFailed,
                            "there is no run " + std::to_string(bid) + "; nothing deleted");
            planned.push_back(*it);
        }
    }
    // A dry run must leave here, before the run log is started and a job is run. An empty plan is
    // reported as 0 runs and is not an error.
    if (dryRun)
        return Report(ctx, "delete", true, planned, "");
    const EngineContext engine = EngineOf(ctx);
    StartRunLog(engine);
    JobOutcome outcome;
    if (removedSources) {
        // The list is read again so that the job gets the sources as they are now. Note its sense:
        // these are the sources that are still listed, whose runs stay, and not the ones to
        // delete.
        std::set<std::string> listed;
        if (!ReadListedSources(ctx, listed, rc))
            return rc;
        outcome = RunDeleteRemovedSourcesJob(engine, std::vector<std::string>(listed.begin(), listed.end()));
    } else {
        outcome = RunDeleteRunsJob(engine, std::vector<std::int32_t>(asked.begin(), asked.end()));
    }
    if (!outcome.ok())
        return Fail(outcome.exit, outcome.reason);
    // The report compares the runs before and after instead of repeating the plan, so it names
    // what has really left the catalogue.
    std::vector<RunRow> after;
    if (!ReadRuns(ctx, after, rc))
        return rc;
    return Report(ctx, "delete", false, Gone(before, after), "Delete complete. You should now run Compact");
}

// ---- purge ----

int CmdPurge(Context& ctx) {
    bool dryRun = false;
    const OptionParse parse =
        ParseOptions(ctx, "", {{"dry-run", no_argument, nullptr, 'n'}}, [&](int code, const std::string&) {
            dryRun = dryRun || code == 'n';
            return true;
        });
    if (!parse.ok)
        return 2;
    if (parse.help) {
        std::printf(
            "%s\nPurges every listed source down to what the store keeps (the backup limit; held runs and "
            "the\n"
            "runs kept beside a suspect one stay), then removes run logs whose day has no run left, as the\n"
            "window's Manual Purge does. The stored copies are freed by the next 'arkctl compact'.\n"
            "--dry-run says which runs would go and what the compaction would then free, and changes "
            "nothing.\n",
            UsageOf("purge").c_str());
        return 0;
    }
    if (!parse.positional.empty())
        return UsageError("purge", "too many arguments");
    if (int rc = RequireStore(ctx))
        return rc;
    int rc = 0;
    // Taken before the purge, because afterwards the deleted runs' sources and dates can no longer
    // be read for the report.
    std::vector<RunRow> before;
    if (!ReadRuns(ctx, before, rc))
        return rc;
    if (dryRun) {
        // The purge's own plan, as the purge itself will judge each run.
        std::set<std::string> listed;
        if (!ReadListedSources(ctx, listed, rc))
            return rc;
        // Read-only, as planning needs nothing more and a dry run promises to change nothing.
        CatalogueConnection db;
        if (Status opened = db.Open(ctx.store.CataloguePath(), CatalogueConnection::Mode::kReadOnly); !opened)
            return Fail(ExitCode::kFailed, opened.message());
        // The plan covers the listed sources and uses the limit stored in the store's settings,
        // converted from its text.
        const PurgePlan plan = PlanPurge(db, std::vector<std::string>(listed.begin(), listed.end()),
                                         LimitFromText(GetSetupValue(ctx.store, kOptMaxBackups)));
        if (!plan.status)
            return Fail(ExitCode::kFailed, "the catalogue cannot be read: " + plan.status.message());
        std::vector<RunRow> planned;
        // The plan also contains runs that stay, so those marked as kept are left out here.
        for (const PlannedRun& r : plan.runs)
            if (!r.Kept())
                planned.push_back({r.bid, r.source, r.datebk});
        // Ordered by run number, so the listing does not depend on the order in which the plan
        // holds its runs.
        std::sort(planned.begin(), planned.end(),
                  [](const RunRow& a, const RunRow& b) { return a.bid < b.bid; });
        return Report(ctx, "purge", true, planned, "");
    }
    const EngineContext engine = EngineOf(ctx);
    StartRunLog(engine);
    // The job receives only the engine context; the plan above belongs to the dry run and is not
    // passed on.
    const JobOutcome outcome = RunPurgeJob(engine);
    if (!outcome.ok())
        return Fail(outcome.exit, outcome.reason);
    std::vector<RunRow> after;
    if (!ReadRuns(ctx, after, rc))
        return rc;
    // As with delete, the runs that went are found by comparing the two readings.
    return Report(ctx, "purge", false, Gone(before, after), "Purge Complete. You should run Compact");
}

}  // namespace ark::ctl
