#include "catalogue/prune.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include "catalogue/statement.h"

namespace ark {

namespace {

constexpr std::int64_t kMaxBudget = 64LL << 20;
constexpr std::int64_t kMinRowsPerStep = 64;

struct GoneRun {
    std::int64_t bid = 0;
    std::int64_t firstFid = 0;
    std::int64_t lastFid = 0;
    std::int64_t rows = 0;
};

bool HasTable(CatalogueConnection& db, const char* name) {
    Statement query(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    query.Bind(1, std::string(name));
    return query.Step() && query.Int(0) > 0;
}

// The runs that have Files or Paths rows and no Backups row, found a run number at a time
// through the run indexes rather than by reading the tables.
Status FindGoneRuns(CatalogueConnection& db, std::vector<GoneRun>& gone,
                    std::vector<std::int64_t>& gonePaths) {
    std::unordered_set<std::int64_t> runs;
    {
        Statement backups(db, "SELECT bid FROM Backups");
        while (backups.Step())
            runs.insert(backups.Int(0));
        if (!backups.ok())
            return backups.status();
    }
    const auto each = [&](const char* sql, const auto& visit) {
        Statement next(db, sql);
        std::int64_t after = std::numeric_limits<std::int64_t>::min();
        for (;;) {
            next.Reset();
            next.Bind(1, after);
            if (!next.Step() || next.IsNull(0))
                return next.ok() ? Status::Ok() : next.status();
            after = next.Int(0);
            if (!runs.count(after))
                visit(after);
        }
    };
    Statement range(db, "SELECT min(fid), max(fid), count(*) FROM Files WHERE bid = ?1");
    Status walked = each("SELECT min(bid) FROM Files WHERE bid > ?1", [&](std::int64_t bid) {
        range.Reset();
        range.Bind(1, bid);
        if (range.Step())
            gone.push_back({bid, range.Int(0), range.Int(1), range.Int(2)});
    });
    if (!walked)
        return walked;
    if (!range.ok())
        return range.status();
    return each("SELECT min(bid) FROM Paths WHERE bid > ?1",
                [&](std::int64_t bid) { gonePaths.push_back(bid); });
}

}  // namespace

std::int64_t PruneJournalBudget(std::int64_t freeBytes) {
    return std::min(kMaxBudget, std::max<std::int64_t>(freeBytes, 0) / 4);
}

Status PruneDeletedRuns(const std::string& dbPath, std::int64_t journalBudget, PruneResult& result,
                        const std::function<void(std::int64_t done, std::int64_t total)>& step) {
    result = {};
    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadWrite); !opened)
        return opened;
    Statement pageSize(db, "PRAGMA page_size");
    const std::int64_t page = pageSize.Step() ? std::max<std::int64_t>(pageSize.Int(0), 512) : 4096;
    std::vector<GoneRun> gone;
    std::vector<std::int64_t> gonePaths;
    if (Status found = FindGoneRuns(db, gone, gonePaths); !found)
        return found;

    // A removed row costs the journal about one page (its leaf of the file-name index, shared with
    // one more row of the run) beside the table's and the run index's pages it shares with dozens.
    const std::int64_t rowsPerStep = std::max(kMinRowsPerStep, journalBudget / (page + 8));
    std::int64_t total = 0;
    for (const GoneRun& run : gone)
        total += run.rows;
    const bool fileStamps = HasTable(db, "FileStamps");
    Statement deleteStamps(db, fileStamps ? "DELETE FROM FileStamps WHERE fid >= ?2 AND fid < ?3 AND bid = ?1"
                                          : "SELECT ?1, ?2, ?3");
    Statement deleteFiles(db, "DELETE FROM Files WHERE fid >= ?2 AND fid < ?3 AND bid = ?1");
    Statement deletePaths(db, "DELETE FROM Paths WHERE bid = ?1");
    const auto inTransaction = [&](const auto& work) {
        if (Status begun = db.Exec("BEGIN IMMEDIATE"); !begun)
            return begun;
        Status done = work();
        if (done)
            done = db.Exec("COMMIT");
        if (!done)
            db.Exec("ROLLBACK");
        return done;
    };
    for (const GoneRun& run : gone) {
        for (std::int64_t from = run.firstFid; from <= run.lastFid; from += rowsPerStep) {
            const std::int64_t to = std::min(run.lastFid + 1, from + rowsPerStep);
            const Status done = inTransaction([&] {
                for (Statement* statement : {&deleteStamps, &deleteFiles}) {
                    statement->Reset();
                    statement->Bind(1, run.bid).Bind(2, from).Bind(3, to);
                    while (statement->Step()) {
                    }
                    if (!statement->ok())
                        return statement->status();
                }
                result.files += db.Changes();
                if (step)
                    step(result.files, total);
                return Status::Ok();
            });
            if (!done)
                return done;
            ++result.steps;
        }
        ++result.runs;
    }
    // A run's folders are a few hundred rows: one statement each.
    for (const std::int64_t bid : gonePaths) {
        deletePaths.Reset();
        deletePaths.Bind(1, bid).Step();
        if (!deletePaths.ok())
            return deletePaths.status();
    }
    return Status::Ok();
}

}  // namespace ark
