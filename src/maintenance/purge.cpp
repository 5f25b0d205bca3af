#include "maintenance/purge.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "catalogue/ado_sqlite.h"
#include "catalogue/holds_table.h"
#include "catalogue/run_checks.h"
#include "catalogue/stamps.h"
#include "catalogue/statement.h"
#include "catalogue/text_rules.h"
#include "files/fs_common.h"
#include "log/logger.h"
#include "maintenance/purge_plan.h"
#include "maintenance/result_rows.h"
#include "platform/unique_fd.h"
#include "shell/engine_context.h"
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
bool IsOpenRunLog(const CLogger& runLog, const struct stat& log) {
    if (!runLog.IsOpen())
        return false;
    struct stat open {};
    return ::stat(runLog.LogFile().c_str(), &open) == 0 && log.st_dev == open.st_dev &&
           log.st_ino == open.st_ino;
}

// "ARK-" + eight digits + ".LOG": the only names old-log removal may delete.
bool IsRunLogName(const std::string& name) {
    if (name.size() != 16 || name.compare(0, 4, "ARK-") != 0 || name.compare(12, 4, ".LOG") != 0)
        return false;
    return std::all_of(name.begin() + 4, name.begin() + 12, [](char c) { return c >= '0' && c <= '9'; });
}

bool HasHoldsTable(const ADOSQLite& db) {
    for (std::size_t row = 1; row < db.TableList().size(); ++row)
        if (!db.TableList()[row].empty() && db.TableList()[row][0] == "Holds")
            return true;
    return false;
}

std::int16_t EffectiveLimit(const Store& store, std::int16_t limit) {
    if (limit == -1)
        limit = LimitFromText(GetSetupValue(store, kOptMaxBackups));
    // Only -1 asks for the stored limit; a limit that keeps no run would delete a source's only
    // backups, so it stands for the default like an empty or zero stored limit.
    return limit < 1 ? kDefaultLimit : limit;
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

void DeleteBackupRun(const Store& store, std::int32_t bid) {
    ADOSQLite db;
    if (!db.Connect(store.CataloguePath()))
        return;
    db.SetTable("Backups");
    db.SetWhere("bid = " + std::to_string(bid));
    db.SetAction(kActionDelete);
    const bool deleted = db.Exec().ok();
    bool holdsGone = true;
    if (deleted && HasHoldsTable(db)) {
        CatalogueConnection on(db.Handle());
        holdsGone = DeleteHoldsOfRun(on, bid).ok();
    }
    // The run's stamps go with it, so that no later run takes a digest from a run that is gone.
    if (deleted && holdsGone) {
        DeleteRunStamps(db, bid);
        DeleteRunCheck(db.Handle(), bid);
    }
}

void PurgeSource(const EngineContext& ctx, const std::string& source, std::int16_t limit) {
    limit = EffectiveLimit(ctx.store, limit);
    CatalogueConnection db;
    PurgePlan plan;
    if (Status opened = db.Open(ctx.store.CataloguePath(), CatalogueConnection::Mode::kReadOnly); !opened)
        plan.status = opened;
    else
        plan = PlanPurge(db, {source}, limit);
    // A run not known to be free to go (held, or kept beside a suspect one) may be the only
    // backup of some file.
    if (!plan.status.ok()) {
        ctx.log.Log(kLogBasic, "Runs of " + source + " kept: " + plan.status.message());
        return;
    }
    for (const std::int32_t bid : plan.Purged())
        DeleteBackupRun(ctx.store, bid);
}

void PurgeAllSources(const EngineContext& ctx) {
    ADOSQLite db;
    if (!db.Connect(ctx.store.CataloguePath()))
        return;
    db.SetTable("Sources");
    db.SetAction(kActionSelect);
    if (!db.Exec())
        return;
    const ResultTable sources = db.Result();
    const std::size_t column = ColumnOf(sources, "source");
    if (column == std::string::npos)
        return;
    for (std::size_t row = 1; row < sources.size(); ++row)
        PurgeSource(ctx, sources[row][column], -1);
}

void DeleteOldLogs(const EngineContext& ctx) {
    // Only the Logs folder itself is read, never through a link: a link planted at Logs or inside
    // it could otherwise lead the removal into the user's own files.
    const std::string logs = ctx.store.LogsPath();
    UniqueFd folder(::open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        return;
    struct Candidate {
        std::string name;
        struct stat st;
    };
    std::vector<Candidate> candidates;
    {
        const int listing = ::dup(folder.get());
        if (listing < 0)
            return;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
        if (!dir) {
            ::close(listing);
            return;
        }
        while (const dirent* entry = ::readdir(dir.get())) {
            Candidate c{entry->d_name, {}};
            if (IsRunLogName(c.name) &&
                ::fstatat(folder.get(), c.name.c_str(), &c.st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(c.st.st_mode))
                candidates.push_back(std::move(c));
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.name < b.name; });

    // A log may go only when the catalogue answered: without the run dates (no catalogue, a locked
    // or damaged one) no log is known to be old. One selection serves every log: nothing can
    // change the runs while this loop runs, which does not yield.
    bool known = false;
    ResultTable runs;
    {
        ADOSQLite db;
        if (db.Connect(ctx.store.CataloguePath())) {
            db.SetTable("Backups");
            db.SetAction(kActionSelect);
            if (db.Exec()) {
                known = true;
                runs = db.Result();
            }
        }
    }
    if (!known) {
        if (!candidates.empty())
            ctx.log.Log(kLogBasic, "Old logs kept: the backup runs could not be read");
        return;
    }
    // An empty table is a selection without rows: every listed log then goes.
    const std::size_t dateColumn = ColumnOf(runs, "datebk");
    if (!runs.empty() && dateColumn == std::string::npos)
        return;

    for (const Candidate& c : candidates) {
        const std::string date = LogDateText(c.name);
        bool keep = IsOpenRunLog(ctx.log, c.st);
        for (std::size_t row = 1; row < runs.size() && !keep; ++row)
            keep = runs[row][dateColumn].compare(0, date.size(), date) == 0;
        // Relative to the folder opened above, and without following a link put there since.
        if (!keep)
            ::unlinkat(folder.get(), c.name.c_str(), 0);
    }
}

Status UpdateHolds(const EngineContext& ctx, const std::string& source,
                   const std::vector<std::string>& lostPaths, std::int16_t limit) {
    limit = EffectiveLimit(ctx.store, limit);
    CatalogueConnection db;
    if (Status opened = db.Open(ctx.store.CataloguePath(), CatalogueConnection::Mode::kReadWrite); !opened)
        return Status::Error("Holds not updated: " + opened.message());
    if (Status begun = db.Exec("BEGIN IMMEDIATE;"); !begun)
        return Status::Error("Holds not updated: " + begun.message());
    auto fail = [&db](const Status& why) {
        db.Exec("ROLLBACK;");
        return Status::Error("Holds not updated: " + why.message());
    };
    if (Status made = EnsureHoldsTable(db); !made)
        return fail(made);
    std::optional<std::int64_t> current;
    if (Status read = NewestRunOf(db, source, current); !read)
        return fail(read);

    // The newest earlier run holding each lost file; the newest runs first when there are more of
    // them than may be held.
    std::map<std::int64_t, std::set<std::string>, std::greater<>> byRun;
    if (current) {
        for (const std::string& path : std::set<std::string>(lostPaths.begin(), lostPaths.end())) {
            std::optional<std::int64_t> holding;
            if (Status read = NewestRunHolding(db, source, EncodeStoredPath(path), *current, holding); !read)
                return fail(read);
            if (holding)
                byRun[*holding].insert(path);
        }
    }
    if (Status removed = DeleteHoldsOf(db, source); !removed)
        return fail(removed);
    std::int16_t runsHeld = 0;
    for (const auto& [bid, paths] : byRun) {
        if (runsHeld++ >= limit) {
            ctx.log.Log(kLogAdvanced, std::to_string(paths.size()) + " files of " + source +
                                          " not held: more runs would be needed than the backup limit");
            continue;
        }
        for (const std::string& path : paths)
            if (Status held = InsertHold(db, source, path, bid); !held)
                return fail(held);
    }
    if (Status committed = db.Exec("COMMIT;"); !committed)
        return fail(committed);
    return Status::Ok();
}

void PruneHolds(const Store& store) {
    ADOSQLite db;
    if (!db.Connect(store.CataloguePath()) || !HasHoldsTable(db))
        return;
    CatalogueConnection on(db.Handle());
    DeleteHoldsOfGoneRuns(on);
}

}  // namespace ark
