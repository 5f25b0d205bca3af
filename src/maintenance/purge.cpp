#include "maintenance/purge.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "backup/drive_map.h"
#include "catalogue/ado_sqlite.h"
#include "catalogue/text_rules.h"
#include "files/fs_common.h"
#include "log/logger.h"
#include "maintenance/result_rows.h"
#include "shell/settings.h"
#include "shell/store.h"

namespace ark {

namespace {

constexpr std::int16_t kDefaultLimit = 10;

// The value of a text the classic numeric test accepts as a number (surrounding blanks, a sign,
// decimals, an exponent); nothing for any other text, hexadecimal, infinities and NaN included.
std::optional<double> ParseNumber(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::nullopt;
    const std::size_t last = text.find_last_not_of(" \t");
    const std::string trimmed = text.substr(first, last - first + 1);
    if (trimmed.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(trimmed.c_str(), &end);
    if (end != trimmed.c_str() + trimmed.size() || errno == ERANGE || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The date text dd/mm/yyyy a run log's name stands for: counted from the first "ARK-" of the
// name, the day at offsets 10-11, the month at 8-9, the year at 4-7. Short names give the pieces
// they have, which then match no run.
std::string LogDateText(const std::string& name) {
    const std::size_t at = name.find("ARK-");
    const std::string base = at == std::string::npos ? name : name.substr(at);
    auto piece = [&base](std::size_t offset, std::size_t length) {
        return offset < base.size() ? base.substr(offset, length) : std::string();
    };
    return piece(10, 2) + "/" + piece(8, 2) + "/" + piece(4, 4);
}

// True for the run log being written: the platform the program began on cannot delete an open
// file, so that log stays whatever its day.
bool IsOpenRunLog(const std::string& path) {
    if (!RunLog().IsOpen())
        return false;
    struct stat a {
    }, b{};
    return ::stat(path.c_str(), &a) == 0 && ::stat(RunLog().LogFile().c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::int16_t LimitFromText(const std::string& text) {
    const std::int16_t limit = IntOrZero(text);
    return limit < 1 ? kDefaultLimit : limit;
}

bool IsValidLimitText(const std::string& text) {
    const std::optional<double> value = ParseNumber(text);
    return value && *value >= 1.0 && *value <= 100.0;
}

void DeleteBackupRun(std::int32_t bid) {
    ADOSQLite db;
    if (!db.Connect(GetDBPath()))
        return;
    db.SetTable("Backups");
    db.SetWhere("bid = " + std::to_string(bid));
    db.SetAction(kActionDelete);
    db.Exec();
}

void PurgeSource(const std::string& source, std::int16_t limit) {
    if (limit == -1)
        limit = LimitFromText(GetSetupValue(kOptMaxBackups));
    // Only -1 asks for the stored limit; a limit that keeps no run would delete a source's only
    // backups, so it stands for the default like an empty or zero stored limit.
    if (limit < 1)
        limit = kDefaultLimit;

    ADOSQLite db;
    if (!db.Connect(GetDBPath()))
        return;
    db.SetTable("Backups");
    db.SetWhere("source = " + SqlText(source));
    db.SetSort("bid");
    db.SetAction(kActionSelect);
    db.Exec();
    if (db.Err())
        return;
    const std::int32_t count = db.RecordCount();
    if (limit >= count)
        return;
    // The selection is a snapshot in memory: the deletions below do not disturb the walk.
    const ResultTable runs = db.Result();
    const std::size_t bidColumn = ColumnOf(runs, "bid");
    if (bidColumn == std::string::npos)
        return;
    for (std::int32_t row = 1; row <= count - limit; ++row) {
        const std::string& bid = runs[static_cast<std::size_t>(row)][bidColumn];
        char* end = nullptr;
        const long value = std::strtol(bid.c_str(), &end, 10);
        if (!bid.empty() && *end == '\0')
            DeleteBackupRun(static_cast<std::int32_t>(value));
    }
}

void PurgeAllSources() {
    ADOSQLite db;
    if (!db.Connect(GetDBPath()))
        return;
    db.SetTable("Sources");
    db.SetAction(kActionSelect);
    db.Exec();
    if (db.Err())
        return;
    const ResultTable sources = db.Result();
    const std::size_t column = ColumnOf(sources, "source");
    if (column == std::string::npos)
        return;
    for (std::size_t row = 1; row < sources.size(); ++row)
        PurgeSource(sources[row][column], -1);
}

void DeleteOldLogs() {
    CDriveMap map;
    map.SetSourcePath(GetLogsPath());
    map.SetHidden(false);
    map.SetSystem(false);
    map.SetBackupID(0);
    map.Exec();

    // A log may go only when the catalogue answered: without the run dates (no catalogue, a locked
    // or damaged one) no log is known to be old. One selection serves every log: nothing can
    // change the runs while this loop runs, which does not yield.
    bool known = false;
    ResultTable runs;
    {
        ADOSQLite db;
        if (db.Connect(GetDBPath())) {
            db.SetTable("Backups");
            db.SetAction(kActionSelect);
            db.Exec();
            if (!db.Err()) {
                known = true;
                runs = db.Result();
            }
        }
    }
    if (!known) {
        if (map.FileCount() > 0)
            RunLog().Log(kLogBasic, "Old logs kept: the backup runs could not be read");
        return;
    }
    // An empty table is a selection without rows: every listed log then goes.
    const std::size_t dateColumn = ColumnOf(runs, "datebk");
    if (!runs.empty() && dateColumn == std::string::npos)
        return;

    map.MoveFirst();
    while (!map.Eof()) {
        const std::string path = map.FilePath();
        const std::string date = LogDateText(FSGetNamePart(path));
        bool keep = IsOpenRunLog(path);
        for (std::size_t row = 1; row < runs.size() && !keep; ++row)
            keep = runs[row][dateColumn].compare(0, date.size(), date) == 0;
        if (!keep)
            FSDeleteFile(path);
        map.MoveNext();
    }
}

}  // namespace ark
