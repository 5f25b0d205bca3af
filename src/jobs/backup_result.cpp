/*
 * Carries the result of a backup command to the store's catalogue and back, and words it as a
 * report. Saving flattens the in-memory result into a record with a row per source, and loading
 * rebuilds the same structure from it. The report functions need no catalogue: they work on
 * whatever result they are given, fresh or loaded. A loaded result is slightly coarser, since
 * times and byte counts are kept as whole numbers and each source's list of lost files is capped.
 */
#include "jobs/backup_result.h"

#include <cmath>

#include "backup/mm_timer.h"
#include "catalogue/last_backup_table.h"
#include "catalogue/statement.h"
#include "platform/number_format.h"

namespace ark {

namespace {

// Rounds to the nearest second, the same way the save does, so a fresh result and its reloaded
// copy show the same time: 12.6 gives 13 in both.
std::string Elapsed(double seconds) {
    return FormatElapsed(static_cast<std::int64_t>(std::nearbyint(seconds)));
}

// A count with thousands separators; "0" for none (the log's own format leaves zero empty).
std::string Number(std::int64_t n) {
    return n == 0 ? std::string("0") : FormatThousands(static_cast<double>(n));
}

// "1 file" / "1,234 files".
std::string Count(std::int64_t n, const char* one, const char* many) {
    // Only exactly 1 takes the singular, so zero reads "0 files". The words need not be nouns: the
    // report also passes "was" and "were".
    return Number(n) + " " + (n == 1 ? one : many);
}

// "12.3 MB" in the megabytes of every shown size (1,024,000 bytes); below one, the bytes.
std::string Megabytes(double bytes) {
    // 1,023,999 bytes are still shown as bytes; 1,536,000 / 1,024,000 gives 1.5 MB.
    if (bytes < 1024000.0)
        return Count(static_cast<std::int64_t>(bytes), "byte", "bytes");
    return FormatRounded(bytes / 1024000.0, 1) + " MB";
}

}  // namespace

Status SaveLastBackupResult(const std::string& dbPath, const BackupCommandResult& result) {
    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadWrite); !opened)
        return opened;
    LastBackupRecord record;
    record.started = result.started;
    record.closing = result.closing;
    record.exit = result.exit;
    record.seconds = static_cast<std::int64_t>(std::nearbyint(result.seconds));
    for (const SourceResult& s : result.sources) {
        LastBackupSourceRow row{s.source,
                                s.state,
                                s.detail,
                                s.files,
                                static_cast<std::int64_t>(s.bytes),
                                s.unchanged,
                                s.recorded,
                                s.notBackedUp,
                                static_cast<std::int64_t>(std::nearbyint(s.seconds)),
                                {}};
        // Only the list is cut; the row's count of files not backed up stays whole. With 250 lost
        // files, 200 are kept and the count still says 250, which lets the report name the
        // remainder.
        for (std::size_t k = 0; k < s.lost.size() && k < kMaxLostKept; ++k)
            row.lost.emplace_back(s.lost[k].path, s.lost[k].reason);
        record.sources.push_back(std::move(row));
    }
    return WriteLastBackup(db, record);
}

std::optional<BackupCommandResult> LoadLastBackupResult(const std::string& dbPath) {
    CatalogueConnection db;
    if (!db.Open(dbPath, CatalogueConnection::Mode::kReadOnly))
        return std::nullopt;
    std::optional<LastBackupRecord> record;
    // A failed read and an empty catalogue give the same answer, so the caller cannot tell them
    // apart.
    if (!ReadLastBackup(db, record) || !record)
        return std::nullopt;
    BackupCommandResult result;
    result.started = record->started;
    result.closing = record->closing;
    result.exit = static_cast<int>(record->exit);
    result.seconds = static_cast<double>(record->seconds);
    for (LastBackupSourceRow& row : record->sources) {
        SourceResult s;
        s.source = std::move(row.source);
        s.state = std::move(row.state);
        s.detail = std::move(row.detail);
        s.files = row.files;
        s.bytes = static_cast<double>(row.bytes);
        s.unchanged = row.unchanged;
        s.recorded = row.recorded;
        s.notBackedUp = row.notBackedUp;
        s.seconds = static_cast<double>(row.seconds);
        for (auto& [path, reason] : row.lost)
            s.lost.push_back({std::move(path), std::move(reason)});
        result.sources.push_back(std::move(s));
    }
    return result;
}

// Only the "problems" state is reworded; any other is shown as recorded. The detail follows for
// whichever state has one.
std::string SourceStateText(const SourceResult& s) {
    std::string text = s.state == kSourceProblems ? std::string("done with problems") : s.state;
    if (!s.detail.empty())
        text += ": " + s.detail;
    return text;
}

std::string DescribeBackupResult(const BackupCommandResult& result) {
    std::string out = "The backup of " + result.started + " ended: " + result.closing + "\n";
    int done = 0;
    // States are compared as text, so those read back from the catalogue match too. A source with
    // problems counts as backed up because its run was committed.
    for (const SourceResult& s : result.sources)
        done += s.state == kSourceDone || s.state == kSourceProblems;
    out += std::to_string(done) + " of " +
           Count(static_cast<std::int64_t>(result.sources.size()), "source", "sources") + " backed up.\n";
    for (const SourceResult& s : result.sources) {
        out += "\n" + s.source + ": " + SourceStateText(s) + "\n";
        // The figures below describe a committed run; any other source gets just its state line.
        if (s.state != kSourceDone && s.state != kSourceProblems)
            continue;
        // Unchanged files are part of the recorded ones: 120 recorded with 100 unchanged means 20
        // copied.
        const std::int64_t copied = s.recorded - s.unchanged;
        out += "  " + Count(s.files, "file", "files") + " found (" + Megabytes(s.bytes) + "), " +
               Count(s.recorded, "file", "files") + " stored in this run: " + Count(copied, "was", "were") +
               " copied, " + Number(s.unchanged) +
               " already in the store (unchanged content, not copied again).\n";
        if (s.notBackedUp > 0) {
            out += "  " + Count(s.notBackedUp, "file was", "files were") + " not backed up:\n";
            for (const NotBackedUp& f : s.lost)
                out += "    " + f.path + ": " + f.reason + "\n";
            // Measured against the list actually held, not the cap, so it is right for fresh and
            // loaded results: 250 lost with 200 listed gives "and 50 more".
            if (static_cast<std::int64_t>(s.lost.size()) < s.notBackedUp)
                out += "    (and " + Number(s.notBackedUp - static_cast<std::int64_t>(s.lost.size())) +
                       " more: see the log below)\n";
        }
        out += "  Time taken: " + Elapsed(s.seconds) + "\n";
    }
    out += "\nTime taken in all: " + Elapsed(result.seconds) + "\n";
    return out;
}

}  // namespace ark
