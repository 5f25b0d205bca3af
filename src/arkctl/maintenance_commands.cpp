// The commands that read or restore stored copies: restore, check and forecast.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "arkctl/cli.h"
#include "arkctl/output.h"
#include "arkctl/progress_line.h"
#include "arkctl/stop_signals.h"
#include "catalogue/statement.h"
#include "catalogue/text_rules.h"
#include "jobs/check_job.h"
#include "jobs/forecast.h"
#include "jobs/restore_job.h"
#include "maintenance/purge_plan.h"
#include "restore/restore.h"
#include "shell/engine_context.h"
#include "shell/run_log.h"
#include "shell/store.h"

namespace ark::ctl {

namespace {

// Prints each failure as it happens and keeps the progress line moving.
class RestorePrinter : public RestoreJobListener {
  public:
    // Progress is measured in files: the byte total passed as the second argument is ignored, and
    // the bytes shown come from what FileDone adds up.
    void Started(std::size_t files, std::uint64_t) override { total_ = files; }
    // Counts a file whatever its outcome, so done_ can reach total_ even when files are skipped or
    // fail; bytes_ grows only for files that were really restored.
    void FileDone(const std::string& path, const std::string&, RestoreOutcome outcome,
                  const std::string& reason, std::uint64_t bytes) override {
        ++done_;
        if (outcome == RestoreOutcome::kRestored)
            bytes_ += bytes;
        if (outcome == RestoreOutcome::kFailed) {
            // The progress line is ended before the message is written, so that the two do not
            // share a terminal line; the Update at the end of this method then shows progress
            // again.
            line_.Finish();
            std::fprintf(stderr, "arkctl: not restored: %s: %s\n", ShowText(path).c_str(), reason.c_str());
        }
        // Skipped files are kept here without a message of their own. The text output gives only
        // their number, while the JSON output lists each of them with its reason.
        if (outcome != RestoreOutcome::kRestored)
            problems_.push_back({path, reason, outcome == RestoreOutcome::kFailed});
        line_.Update(done_, total_, bytes_);
    }
    // This is how a stop request reaches the restore: the job asks its listener, and the listener
    // passes on what StopRequested says. BackupPrinter does it the other way round and calls
    // Cancel on its job.
    bool CancelRequested() override { return StopRequested(); }
    void End() { line_.Finish(); }

    // One file that was not restored. The flag tells a failure from a deliberate skip, and the
    // JSON output turns it into "failed" or "skipped".
    struct Problem {
        std::string path, reason;
        bool failed;
    };
    // Public because CmdRestore reads it once the job has ended. It holds one entry for each file
    // reported as anything but restored, in the order of the reports.
    std::vector<Problem> problems_;

  private:
    ProgressLine line_;
    std::size_t total_ = 0, done_ = 0;
    std::uint64_t bytes_ = 0;
};

// Keeps no counts of its own, unlike RestorePrinter: the check job passes running totals with each
// call, and they go straight to the line.
class CheckPrinter : public CheckJobListener {
  public:
    void Progress(std::size_t done, std::size_t total, std::uint64_t bytes) override {
        line_.Update(done, total, bytes);
    }
    void End() { line_.Finish(); }

  private:
    ProgressLine line_;
};

}  // namespace

// ---- restore ----

int CmdRestore(Context& ctx) {
    RestoreJobOptions options;
    OffsiteRestoreChoice offsite;
    std::string to;
    // Whether --to was given is kept apart from its value, so that --to with an empty value gets
    // its own message instead of being taken for a missing option.
    bool inPlace = false, toGiven = false;
    const OptionParse parse = ParseOptions(
        ctx, "",
        {{"to", required_argument, nullptr, 't'},
         {"in-place", no_argument, nullptr, 'i'},
         {"overwrite", required_argument, nullptr, 'o'},
         {"verify", no_argument, nullptr, 'y'},
         {"same-owner", no_argument, nullptr, 's'},
         {"from-offsite", no_argument, nullptr, 'F'},
         {"as-of", required_argument, nullptr, 'A'},
         {"passphrase-file", required_argument, nullptr, 'P'}},
        [&](int code, const std::string& value) {
            // Each case only records a choice. Rules that involve two options, such as --to
            // against --in-place, wait until parsing is over, so the order of options on the
            // command line does not matter.
            switch (code) {
                case 's':
                    options.sameOwner = true;
                    return true;
                case 'F':
                    offsite.fromOffsite = true;
                    return true;
                case 'A':
                    offsite.asOf = value;
                    return true;
                case 'P':
                    offsite.passphraseFile = CataloguePath(value);
                    return true;
                case 't':
                    to = value;
                    toGiven = true;
                    return true;
                case 'i':
                    inPlace = true;
                    return true;
                case 'y':
                    options.verify = true;
                    return true;
                case 'o':
                    // Without this option the job options keep their own default policy. Given
                    // more than once, the last value wins, since each one overwrites the one
                    // before.
                    if (value == "never")
                        options.overwrite = OverwritePolicy::kNever;
                    else if (value == "always")
                        options.overwrite = OverwritePolicy::kAlways;
                    else if (value == "if-newer")
                        options.overwrite = OverwritePolicy::kIfNewer;
                    else {
                        UsageError("restore", "--overwrite takes never, always or if-newer, not '" +
                                                  ShowText(value) + "'");
                        return false;
                    }
                    return true;
            }
            // The eight codes of the table all return inside the switch. An option added to the
            // table without a case here would end up on this line and be accepted without any
            // effect.
            return true;
        });
    if (!parse.ok)
        return 2;
    // Help is answered before the arguments and the store are looked at, so it works without a RUN
    // and without a store.
    if (parse.help) {
        std::printf(
            "%s\nRestores the files of run RUN (only those of each PATH, a file or a folder, when given) "
            "below DIR\n"
            "or to the places they were backed up from. Existing files are kept unless --overwrite says "
            "otherwise;\n"
            "if-newer replaces a file last changed before the run. --verify checks each file's digest before "
            "it is\n"
            "put in place. Run as root, owners, set-user-id and set-group-id bits and device nodes come back "
            "only\n"
            "from a store whose catalogue is root's own and writable by nobody else, or with --same-owner.\n"
            "Exit 3 when any file could not be restored.\n",
            UsageOf("restore").c_str());
        return 0;
    }
    // The first positional argument is the run and the rest are paths within it.
    const auto& p = parse.positional;
    if (p.empty())
        return UsageError("restore", "missing RUN");
    // Equality catches both mistakes at once: neither option given (false and false) and both
    // given (true and true). Past this line exactly one of them holds.
    if (toGiven == inPlace)
        return UsageError("restore", "give either --to DIR or --in-place");
    if (toGiven && to.empty())
        return UsageError("restore", "--to needs a folder");
    const auto run = ParseRunNumber(p[0]);
    if (!run)
        return UsageError("restore", "'" + ShowText(p[0]) + "' is not a run number");
    options.run = *run;
    // Starts at 1 to step over the run number. With no further arguments the list stays empty,
    // which stands for the whole run.
    for (std::size_t i = 1; i < p.size(); ++i)
        options.paths.push_back(CataloguePath(p[i]));
    if (toGiven) {
        std::error_code ec;
        // A relative folder is taken from the current directory and its dots are folded by text
        // alone, without following symbolic links: "a/../b" given in /srv becomes /srv/b. The
        // folder need not exist yet.
        options.destination = std::filesystem::absolute(to, ec).lexically_normal().string();
    }
    options.inPlace = inPlace;
    // These two options mean nothing to a restore from the local store, so they are refused rather
    // than silently ignored.
    if ((!offsite.asOf.empty() || !offsite.passphraseFile.empty()) && !offsite.fromOffsite)
        return UsageError("restore", "--as-of and --passphrase-file go with --from-offsite");
    // A mistyped path is an error, as `arkctl ls RUN PATH` says, not a file that failed.
    options.unknownPathsFail = true;
    if (int rc = RequireStore(ctx))
        return rc;
    if (offsite.fromOffsite && inPlace)
        return UsageError("restore", "--from-offsite restores below --to DIR only");
    // Interrupted, the restore stops after the file (or the fetched object) in hand and says so;
    // what was restored stays, and nothing fetched is left behind.
    StopSignals signals;
    // Printer and result are declared ahead of the branch because both ways of restoring fill the
    // same two objects, and everything below reports from them without asking where the files came
    // from.
    RestorePrinter printer;
    RestoreJobResult result;
    if (offsite.fromOffsite) {
        // The files come from a store fetched for them alone from the off-site copy; the restore
        // itself is the same job on that store.
        if (int rc = RestoreFromOffsite(ctx, options, offsite, &printer, result))
            return rc;
    } else {
        const EngineContext engine = EngineOf(ctx);
        // Started before the job runs; the message about files that could not be made durable
        // sends the user to this log.
        StartRunLog(engine);
        result = RunRestoreJob(engine, options, &printer);
    }
    // The progress line must be ended before anything else is printed, or the first line of the
    // report would run into it.
    printer.End();
    // A bad status ends the command with that one message, and no summary or JSON object follows.
    // Single files that failed are reported through the counts and the exit code below instead.
    if (!result.status)
        return Fail(result.exit, result.status.message());
    // Only the summary differs between JSON and text. The remarks after it go to standard error in
    // both modes, so standard output holds a single JSON object that a script can parse.
    if (ctx.json) {
        std::string out = "{\"schema\": " + std::to_string(kJsonSchema) +
                          ", \"run\": " + std::to_string(options.run) +
                          ", \"restored\": " + std::to_string(result.restored) +
                          ", \"skipped\": " + std::to_string(result.skipped) +
                          ", \"failed\": " + std::to_string(result.failed) +
                          ", \"cancelled\": " + (result.cancelled ? "true" : "false") + ", \"problems\": [";
        // The array comes from the printer's list, not from the result, and so covers skipped
        // files as well as failed ones. A separator goes before every entry but the first.
        for (std::size_t i = 0; i < printer.problems_.size(); ++i) {
            const auto& problem = printer.problems_[i];
            out += std::string(i ? ", {" : "{") + JsonPathMember("path", problem.path) +
                   ", \"outcome\": " + (problem.failed ? "\"failed\"" : "\"skipped\"") +
                   ", \"reason\": " + JsonString(problem.reason) + "}";
        }
        std::printf("%s]}\n", out.c_str());
    } else {
        std::printf("Restored %zu, skipped %zu, failed %zu\n", result.restored, result.skipped,
                    result.failed);
        // The hint is limited to the policy that keeps every existing file. Under if-newer a
        // skipped file was weighed against the run, and telling the user to pass if-newer would be
        // no help.
        if (result.skipped > 0 && options.overwrite == OverwritePolicy::kNever)
            std::printf("Existing files were kept; --overwrite always or if-newer replaces them.\n");
    }
    // Said once, however many entries it concerns.
    if (result.ownersNotRestored)
        std::fprintf(stderr,
                     "arkctl: owners were not restored: only root can give files their recorded owners\n");
    if (result.privilegedDropped)
        std::fprintf(
            stderr,
            "arkctl: owners, set-user-id and set-group-id bits and device nodes were not restored: the "
            "store's catalogue is not root's own (--same-owner restores them)\n");
    if (!result.durable)
        std::fprintf(stderr, "arkctl: the restored files could not all be made durable (see the run log)\n");
    if (!result.stopReason.empty())
        std::fprintf(stderr, "arkctl: %s; the restore stopped\n", result.stopReason.c_str());
    // The three counts together are the files dealt with before the stop: 3 restored, 1 skipped
    // and 0 failed reads "after 4 files". A sum of zero means that the stop came before the first
    // file was done.
    if (result.cancelled) {
        if (result.restored + result.skipped + result.failed == 0)
            std::fprintf(stderr, "arkctl: restore cancelled: nothing was restored\n");
        else
            std::fprintf(stderr, "arkctl: restore cancelled after %zu files: what was restored stays\n",
                         result.restored + result.skipped + result.failed);
    }
    return ToInt(result.exit);
}

// ---- check ----

int CmdCheck(Context& ctx) {
    // Left as it is, this asks for the check of presence and size only; reading the copies and
    // repairing them are each switched on by an option.
    CheckJobOptions options;
    // An optional argument is taken only when joined by an equals sign, as in --read-data=10.
    // Written as "--read-data 10", the 10 becomes a positional argument and is refused further
    // down as one too many.
    const OptionParse parse = ParseOptions(
        ctx, "", {{"read-data", optional_argument, nullptr, 'r'}, {"repair", no_argument, nullptr, 'p'}},
        [&](int code, const std::string& value) {
            if (code == 'p') {
                options.repair = true;
                return true;
            }
            // The table has two codes and 'p' has returned above, so this is --read-data. Without
            // a value the percentage keeps its default.
            options.readData = true;
            if (value.empty())
                return true;
            std::string number = value;
            // Looking at the last character needs a non-empty string, which the return above
            // ensures. One percent sign is dropped: "25%" becomes 25, "25%%" still has a sign left
            // and is refused, and a lone "%" leaves nothing, which the next test catches.
            if (number.back() == '%')
                number.pop_back();
            char* end = nullptr;
            const long percent = std::strtol(number.c_str(), &end, 10);
            // The whole text must be a number, so "10x" fails because parsing stops at the x. A
            // number too large for long is clamped by strtol to its limit and then fails the upper
            // bound.
            if (number.empty() || *end != '\0' || percent < 1 || percent > 100) {
                UsageError("check",
                           "--read-data takes a percentage from 1 to 100, not '" + ShowText(value) + "'");
                return false;
            }
            options.percent = static_cast<int>(percent);
            return true;
        });
    if (!parse.ok)
        return 2;
    if (parse.help) {
        std::printf(
            "%s\nChecks that every digest of the catalogue has a stored copy of the recorded size (after "
            "the\n"
            "catalogue's own quick check). --read-data reads the copies and compares their digests with "
            "their\n"
            "names: all of them, or PERCENT of the digest space, each check taking the next slice. --repair "
            "stores\n"
            "a damaged or missing copy again from a source file that still has its content.\n"
            "Exit 3 when a copy is damaged or missing (and not repaired).\n",
            UsageOf("check").c_str());
        return 0;
    }
    if (!parse.positional.empty())
        return UsageError("check", "too many arguments");
    if (int rc = RequireStore(ctx))
        return rc;
    const EngineContext engine = EngineOf(ctx);
    // Only a repair starts the run log here; a check that merely looks goes without one.
    if (options.repair)
        StartRunLog(engine);
    CheckPrinter printer;
    const CheckJobResult result = RunCheckJob(engine, options, &printer);
    printer.End();
    // This is for a check that could not be carried out. Damaged copies found by a check that did
    // run are listed below and show in the exit code.
    if (!result.status)
        return Fail(result.exit, result.status.message());
    for (const auto& note : result.notes)
        std::fprintf(stderr, "arkctl: %s\n", note.c_str());
    if (ctx.json) {
        std::string out = "{\"schema\": " + std::to_string(kJsonSchema) +
                          ", \"digests\": " + std::to_string(result.digests) +
                          ", \"read\": " + std::to_string(result.read) +
                          ", \"bytes_read\": " + std::to_string(result.bytesRead);
        // The slice appears only when the job names one, so a reader of the JSON must treat this
        // member as optional.
        if (!result.sliceFirst.empty())
            out += ", \"slice\": {\"first\": " + JsonString(result.sliceFirst) +
                   ", \"end\": " + JsonString(result.sliceEnd) + "}";
        out += ", \"damaged\": [";
        for (std::size_t i = 0; i < result.damaged.size(); ++i) {
            const DamagedCopy& d = result.damaged[i];
            out += std::string(i ? ", " : "") + "{\"digest\": " + JsonString(d.digest) +
                   ", \"problem\": " + JsonString(d.problem) + ", " + JsonPathMember("place", d.place) +
                   ", \"needed_by\": [";
            // Each entry is a pair of run number and path: the backed-up files that depend on this
            // copy.
            for (std::size_t k = 0; k < d.neededBy.size(); ++k)
                out += std::string(k ? ", " : "") + "{\"run\": " + std::to_string(d.neededBy[k].first) +
                       ", " + JsonPathMember("path", d.neededBy[k].second) + "}";
            out += "]";
            // Both members are left out unless --repair was given, so that "repaired": false means
            // a repair was asked for and not achieved, not that none was requested.
            if (options.repair)
                out += std::string(", \"repaired\": ") + (d.repaired ? "true" : "false") +
                       ", \"repair\": " + JsonString(d.repairNote);
            out += "}";
        }
        std::printf("%s]}\n", out.c_str());
        return ToInt(result.exit);
    }
    // The first line is put together from up to three pieces and ends only with the newline
    // printed after them; anything printed in between would land in the middle of it.
    std::printf("Checked %zu stored contents", result.digests);
    if (options.readData)
        std::printf(", read %zu (%s)", result.read, Megabytes(result.bytesRead).c_str());
    // The end of the slice is exclusive, hence "to before": the digest named there is not part of
    // this check.
    if (!result.sliceFirst.empty())
        std::printf(", digests %s to before %s", result.sliceFirst.c_str(), result.sliceEnd.c_str());
    std::printf("\n");
    for (const DamagedCopy& d : result.damaged) {
        // The colon is printed only together with a place, so a copy without one does not leave a
        // dangling separator.
        std::printf("%s %s%s%s\n", d.digest.c_str(), d.problem.c_str(), d.place.empty() ? "" : ": ",
                    ShowText(d.place).c_str());
        for (const auto& [run, path] : d.neededBy)
            std::printf("  needed by run %d: %s\n", run, ShowText(path).c_str());
        // The note is printed whether or not the repair worked, so its text has to tell the
        // outcome; the repaired flag itself shows only in the JSON.
        if (options.repair)
            std::printf("  %s\n", ShowText(d.repairNote).c_str());
    }
    if (result.damaged.empty())
        std::printf("No damaged or missing copies\n");
    return ToInt(result.exit);
}

// ---- forecast ----

int CmdForecast(Context& ctx) {
    ForecastOptions options;
    // The code is ignored because --limit is the only option; a second one would need the code to
    // be told apart here.
    const OptionParse parse = ParseOptions(
        ctx, "", {{"limit", required_argument, nullptr, 'l'}}, [&](int, const std::string& value) {
            char* end = nullptr;
            const long limit = std::strtol(value.c_str(), &end, 10);
            // "12x" fails because parsing stops at the x, and 0 fails the lower bound, so a
            // forecast can never be asked to keep no runs at all.
            if (value.empty() || *end != '\0' || limit < 1 || limit > 100) {
                UsageError("forecast",
                           "--limit takes a number of runs from 1 to 100, not '" + ShowText(value) + "'");
                return false;
            }
            options.limit = static_cast<int>(limit);
            return true;
        });
    if (!parse.ok)
        return 2;
    if (parse.help) {
        std::printf(
            "%s\nSays which runs a purge to N runs per source (default: the backup limit) would delete and "
            "how\n"
            "much space the compaction after it would free: the stored copies no remaining run needs, each\n"
            "counted once however many runs share it. Changes nothing.\n",
            UsageOf("forecast").c_str());
        return 0;
    }
    if (parse.positional.size() > 1)
        return UsageError("forecast", "too many arguments");
    if (!parse.positional.empty())
        options.source = DecodeStoredPath(CataloguePath(parse.positional[0]));
    if (int rc = RequireStore(ctx))
        return rc;
    // The forecast gets the store alone, with no engine context and no run log, unlike the restore
    // and the check. It runs before any output, so a failure leaves standard output empty.
    const ForecastResult result = RunForecast(ctx.store, options);
    if (!result.status)
        return Fail(result.exit, result.status.message());
    if (ctx.json) {
        std::string runs;
        // The result holds only run numbers; RunJson is given the store to describe each of them.
        for (std::size_t i = 0; i < result.purgedRuns.size(); ++i)
            runs += (i ? ", " : "") + RunJson(ctx.store, result.purgedRuns[i]);
        std::string next;
        for (std::size_t i = 0; i < result.nextBackups.size(); ++i) {
            const NextBackupNeed& need = result.nextBackups[i];
            next += std::string(i ? ", {" : "{") + JsonPathMember("source", need.source) +
                    ", \"readable\": " + (need.readable ? "true" : "false") +
                    ", \"files\": " + std::to_string(need.files) +
                    ", \"bytes\": " + std::to_string(need.bytes) + "}";
        }
        std::printf(
            "{\"schema\": %d, \"limit\": %d, \"deleted_runs\": [%s], \"stored\": {\"files\": %llu, "
            "\"bytes\": %llu}, "
            "\"freed\": {\"files\": %llu, \"bytes\": %llu}, \"unneeded_now\": {\"files\": %llu, \"bytes\": "
            "%llu}, \"next_backup\": [%s]}\n",
            kJsonSchema, result.limit, runs.c_str(), static_cast<unsigned long long>(result.storedFiles),
            static_cast<unsigned long long>(result.storedBytes),
            static_cast<unsigned long long>(result.freedFiles),
            static_cast<unsigned long long>(result.freedBytes),
            static_cast<unsigned long long>(result.orphanFiles),
            static_cast<unsigned long long>(result.orphanBytes), next.c_str());
        return 0;
    }
    std::printf("Backup limit: %d runs per source\n", result.limit);
    {
        // The calendar rules the plan applied beside the limit.
        CatalogueConnection db;
        // These rules are read again only to be shown. The figures of the forecast are already
        // settled, so nothing read here can change them.
        Retention retention;
        // Opened read-only, since a forecast must change nothing. If opening or reading fails, the
        // line about the rules is simply left out and the forecast goes on.
        if (db.Open(ctx.store.CataloguePath(), CatalogueConnection::Mode::kReadOnly) &&
            ReadRetention(db, retention)) {
            std::string rules;
            // The pairs must share one type to form a list; std::pair deduces a plain pointer for
            // each unit name, so their different lengths do no harm. Rules with a count of zero
            // are dropped: 7 days, 0 weeks, 12 months and 0 years give "7 days, 12 months".
            for (auto [count, unit] :
                 {std::pair{retention.days, "days"}, std::pair{retention.weeks, "weeks"},
                  std::pair{retention.months, "months"}, std::pair{retention.years, "years"}})
                if (count > 0)
                    rules += (rules.empty() ? "" : ", ") + std::to_string(count) + " " + unit;
            if (!rules.empty())
                std::printf("Also kept: the newest run of each of the last %s\n", rules.c_str());
        }
    }
    std::printf("Runs the purge would delete: %zu", result.purgedRuns.size());
    // The bracket opens with the first run and closes only if there was one: runs 4 and 7 print as
    // "2 (4, 7)", and no runs as a bare "0".
    for (std::size_t i = 0; i < result.purgedRuns.size(); ++i)
        std::printf("%s%d", i ? ", " : " (", result.purgedRuns[i]);
    std::printf("%s\n", result.purgedRuns.empty() ? "" : ")");
    std::printf("Stored now: %llu files, %s (%llu bytes)\n",
                static_cast<unsigned long long>(result.storedFiles), Megabytes(result.storedBytes).c_str(),
                static_cast<unsigned long long>(result.storedBytes));
    std::printf("Purge and compaction would free: %llu files, %s (%llu bytes)\n",
                static_cast<unsigned long long>(result.freedFiles), Megabytes(result.freedBytes).c_str(),
                static_cast<unsigned long long>(result.freedBytes));
    // A part of the figure above, not an addition to it: copies that are already unneeded before
    // any purge. The JSON output calls it "unneeded_now".
    std::printf("  of which no run needs even now: %llu files, %s (%llu bytes)\n",
                static_cast<unsigned long long>(result.orphanFiles), Megabytes(result.orphanBytes).c_str(),
                static_cast<unsigned long long>(result.orphanBytes));
    for (const NextBackupNeed& need : result.nextBackups) {
        // For a folder that is not there no sizes are printed, as they would say nothing about the
        // next backup. The JSON output does carry the numbers, beside "readable": false.
        if (!need.readable)
            std::printf("Next backup of %s: the folder is not there now\n", ShowText(need.source).c_str());
        else
            std::printf("Next backup of %s needs at most: %s (%llu bytes, %llu new or changed files)\n",
                        ShowText(need.source).c_str(), Megabytes(need.bytes).c_str(),
                        static_cast<unsigned long long>(need.bytes),
                        static_cast<unsigned long long>(need.files));
    }
    // Runs to delete or a missing source folder are findings, not errors, so a forecast that could
    // be made ends with 0.
    return 0;
}

}  // namespace ark::ctl
