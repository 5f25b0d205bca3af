#include "jobs/backup_result.h"

#include <cmath>

#include "backup/mm_timer.h"
#include "catalogue/statement.h"
#include "platform/number_format.h"

namespace ark {

namespace {

constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS LastBackup (started TEXT, closing TEXT, exit INTEGER, seconds REAL);"
    "CREATE TABLE IF NOT EXISTS LastBackupSources (pos INTEGER, source TEXT, state TEXT, detail TEXT, "
    "files INTEGER, bytes REAL, unchanged INTEGER, recorded INTEGER, not_backed_up INTEGER, seconds REAL);"
    "CREATE TABLE IF NOT EXISTS LastBackupLost (pos INTEGER, path TEXT, reason TEXT);";

std::string Elapsed(double seconds) {
    return FormatElapsed(static_cast<std::int64_t>(std::nearbyint(seconds)));
}

// A count with thousands separators; "0" for none (the log's own format leaves zero empty).
std::string Number(std::int64_t n) {
    return n == 0 ? std::string("0") : FormatThousands(static_cast<double>(n));
}

// "1 file" / "1,234 files".
std::string Count(std::int64_t n, const char* one, const char* many) {
    return Number(n) + " " + (n == 1 ? one : many);
}

// "12.3 MB" in the megabytes of every shown size (1,024,000 bytes); below one, the bytes.
std::string Megabytes(double bytes) {
    if (bytes < 1024000.0)
        return Count(static_cast<std::int64_t>(bytes), "byte", "bytes");
    return FormatRounded(bytes / 1024000.0, 1) + " MB";
}

}  // namespace

Status SaveLastBackupResult(const std::string& dbPath, const BackupCommandResult& result) {
    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadWrite); !opened)
        return opened;
    if (Status made = db.Exec(kTables); !made)
        return made;
    if (Status begun = db.Exec("BEGIN IMMEDIATE;"); !begun)
        return begun;
    auto fail = [&db](const Status& why) {
        db.Exec("ROLLBACK;");
        return why;
    };
    if (Status cleared =
            db.Exec("DELETE FROM LastBackup; DELETE FROM LastBackupSources; DELETE FROM LastBackupLost;");
        !cleared)
        return fail(cleared);
    Statement command(db, "INSERT INTO LastBackup (started, closing, exit, seconds) VALUES (?1, ?2, ?3, ?4)");
    command.Bind(1, result.started).Bind(2, result.closing).Bind(3, std::int64_t{result.exit});
    command.Bind(4, static_cast<std::int64_t>(std::nearbyint(result.seconds)));
    command.Step();
    if (!command.ok())
        return fail(command.status());
    Statement source(db,
                     "INSERT INTO LastBackupSources (pos, source, state, detail, files, bytes, unchanged, "
                     "recorded, not_backed_up, seconds) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    Statement lost(db, "INSERT INTO LastBackupLost (pos, path, reason) VALUES (?1, ?2, ?3)");
    for (std::size_t i = 0; i < result.sources.size(); ++i) {
        const SourceResult& s = result.sources[i];
        const auto pos = static_cast<std::int64_t>(i);
        source.Reset();
        source.Bind(1, pos).Bind(2, s.source).Bind(3, s.state).Bind(4, s.detail).Bind(5, s.files);
        source.Bind(6, static_cast<std::int64_t>(s.bytes)).Bind(7, s.unchanged).Bind(8, s.recorded);
        source.Bind(9, s.notBackedUp).Bind(10, static_cast<std::int64_t>(std::nearbyint(s.seconds)));
        source.Step();
        if (!source.ok())
            return fail(source.status());
        for (std::size_t k = 0; k < s.lost.size() && k < kMaxLostKept; ++k) {
            lost.Reset();
            lost.Bind(1, pos).Bind(2, s.lost[k].path).Bind(3, s.lost[k].reason);
            lost.Step();
            if (!lost.ok())
                return fail(lost.status());
        }
    }
    if (Status committed = db.Exec("COMMIT;"); !committed)
        return fail(committed);
    return Status::Ok();
}

std::optional<BackupCommandResult> LoadLastBackupResult(const std::string& dbPath) {
    CatalogueConnection db;
    if (!db.Open(dbPath, CatalogueConnection::Mode::kReadOnly))
        return std::nullopt;
    Statement command(db, "SELECT started, closing, exit, seconds FROM LastBackup LIMIT 1");
    // A store from before this table has no result to show: the statement fails to prepare.
    if (!command.ok() || !command.Step())
        return std::nullopt;
    BackupCommandResult result;
    result.started = command.Text(0);
    result.closing = command.Text(1);
    result.exit = static_cast<int>(command.Int(2));
    result.seconds = static_cast<double>(command.Int(3));
    Statement sources(
        db,
        "SELECT source, state, detail, files, bytes, unchanged, recorded, not_backed_up, seconds "
        "FROM LastBackupSources ORDER BY pos");
    while (sources.Step()) {
        SourceResult s;
        s.source = sources.Text(0);
        s.state = sources.Text(1);
        s.detail = sources.Text(2);
        s.files = sources.Int(3);
        s.bytes = static_cast<double>(sources.Int(4));
        s.unchanged = sources.Int(5);
        s.recorded = sources.Int(6);
        s.notBackedUp = sources.Int(7);
        s.seconds = static_cast<double>(sources.Int(8));
        result.sources.push_back(std::move(s));
    }
    if (!sources.ok())
        return std::nullopt;
    Statement lost(db, "SELECT pos, path, reason FROM LastBackupLost ORDER BY rowid");
    while (lost.Step()) {
        const auto pos = static_cast<std::size_t>(lost.Int(0));
        if (pos < result.sources.size())
            result.sources[pos].lost.push_back({lost.Text(1), lost.Text(2)});
    }
    if (!lost.ok())
        return std::nullopt;
    return result;
}

std::string SourceStateText(const SourceResult& s) {
    std::string text = s.state == kSourceProblems ? std::string("done with problems") : s.state;
    if (!s.detail.empty())
        text += ": " + s.detail;
    return text;
}

std::string DescribeBackupResult(const BackupCommandResult& result) {
    std::string out = "The backup of " + result.started + " ended: " + result.closing + "\n";
    int done = 0;
    for (const SourceResult& s : result.sources)
        done += s.state == kSourceDone || s.state == kSourceProblems;
    out += std::to_string(done) + " of " +
           Count(static_cast<std::int64_t>(result.sources.size()), "source", "sources") + " backed up.\n";
    for (const SourceResult& s : result.sources) {
        out += "\n" + s.source + ": " + SourceStateText(s) + "\n";
        if (s.state != kSourceDone && s.state != kSourceProblems)
            continue;
        const std::int64_t copied = s.recorded - s.unchanged;
        out += "  " + Count(s.files, "file", "files") + " found (" + Megabytes(s.bytes) + "), " +
               Count(s.recorded, "file", "files") + " stored in this run: " + Count(copied, "was", "were") +
               " copied, " + Number(s.unchanged) +
               " already in the store (unchanged content, not copied again).\n";
        if (s.notBackedUp > 0) {
            out += "  " + Count(s.notBackedUp, "file was", "files were") + " not backed up:\n";
            for (const NotBackedUp& f : s.lost)
                out += "    " + f.path + ": " + f.reason + "\n";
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
