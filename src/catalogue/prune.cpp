/*
 * Removes the rows of runs that no longer have a Backups row, in two ways that both start from
 * FindGoneRuns. PruneDeletedRuns opens its own connection and works through the file rows in short
 * transactions, sized after a journal budget. RunRowsPruner works on a connection handed to it and
 * neither begins nor commits: its constructor picks the runs, Folder removes their rows one folder
 * at a time, and Finish takes what is left. Both remove file stamps ahead of the Files rows they
 * belong to.
 */
#include "catalogue/prune.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include "catalogue/statement.h"

#include <sqlite3.h>

namespace ark {

namespace {

// A ceiling of 64 MiB on the budget, however much space is free.
constexpr std::int64_t kMaxBudget = 64LL << 20;
// A floor that keeps the pruning moving when the budget is tiny or zero.
constexpr std::int64_t kMinRowsPerStep = 64;

// The fids of the run lie from firstFid to lastFid, both included. The span may have gaps or rows
// of other runs in it, so `rows` can be smaller than the span, and a delete by fid range has to
// test bid as well.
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
    // Asks again and again for the smallest bid above the last one, so a run costs one lookup
    // however many rows it has. With bids 1, 1, 1, 4 and 7 in the table and run 4 still in
    // Backups, it visits 1 and 7, and it ends when min() finds nothing and gives NULL.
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
    // Paths is walked separately because a gone run can have folder rows without file rows, or the
    // reverse.
    return each("SELECT min(bid) FROM Paths WHERE bid > ?1",
                [&](std::int64_t bid) { gonePaths.push_back(bid); });
}

}  // namespace

// A quarter of the free space up to the ceiling: 100 MiB free give 25 MiB, 1 GiB gives 64 MiB. A
// negative number counts as zero and gives a budget of 0, which leaves PruneDeletedRuns at its
// minimum step.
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
    // Counts Files rows only, as result.files does, so that the callback compares like with like.
    std::int64_t total = 0;
    for (const GoneRun& run : gone)
        total += run.rows;
    const bool fileStamps = HasTable(db, "FileStamps");
    // On a catalogue without FileStamps the delete would not prepare. A select with the same three
    // parameters takes its place and changes nothing, so the loop below treats both cases alike.
    Statement deleteStamps(db, fileStamps ? "DELETE FROM FileStamps WHERE fid >= ?2 AND fid < ?3 AND bid = ?1"
                                          : "SELECT ?1, ?2, ?3");
    Statement deleteFiles(db, "DELETE FROM Files WHERE fid >= ?2 AND fid < ?3 AND bid = ?1");
    Statement deletePaths(db, "DELETE FROM Paths WHERE bid = ?1");
    // Runs `work` as one transaction. When the work or the COMMIT fails everything since BEGIN is
    // undone, and the status returned is that of the failure, not of the ROLLBACK.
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
        // Walks the span in half-open pieces: fids 100 to 350 at 128 a step give [100, 228) and
        // [228, 351). The width counts fids and not rows, so a piece with gaps removes fewer. With
        // 4096-byte pages and a budget of 25 MiB a step is 26214400 / 4104 = 6387 fids wide.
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
                // Changes tells of the latest delete, and Files comes second in the loop, so
                // stamps are not counted.
                result.files += db.Changes();
                // The callback runs before the COMMIT, so the write lock is held for as long as it
                // takes.
                if (step)
                    step(result.files, total);
                return Status::Ok();
            });
            // Steps committed earlier stay done. FindGoneRuns looks at the rows still there, so a
            // later call carries on with the rest.
            if (!done)
                return done;
            ++result.steps;
        }
        ++result.runs;
    }
    // A run's folders are a few hundred rows: one statement each.
    for (const std::int64_t bid : gonePaths) {
        // No transaction is open here, so the folder rows of each run are removed and committed by
        // their own statement.
        deletePaths.Reset();
        deletePaths.Bind(1, bid).Step();
        if (!deletePaths.ok())
            return deletePaths.status();
    }
    return Status::Ok();
}

struct RunRowsPruner::Impl {
    // The parameter hides the member of the same name, so this->db is needed to hand the
    // statements the connection and not the raw handle.
    explicit Impl(sqlite3* db)
        : db(db),
          removeStamps(
              this->db,
              "DELETE FROM FileStamps WHERE fid IN (SELECT fid FROM Files WHERE bid = ?1 AND path = ?2) "
              "AND bid = ?1"),
          removeFiles(this->db, "DELETE FROM Files WHERE bid = ?1 AND path = ?2"),
          left(this->db, "SELECT count(*) FROM Files WHERE bid = ?1"),
          removeAllStamps(
              this->db,
              "DELETE FROM FileStamps WHERE fid IN (SELECT fid FROM Files WHERE bid = ?1) AND bid = ?1"),
          removeAllFiles(this->db, "DELETE FROM Files WHERE bid = ?1"),
          removePaths(this->db, "DELETE FROM Paths WHERE bid = ?1") {}
    // Has to stay declared ahead of the statements: members are built in this order and destroyed
    // in reverse, so the connection is there before the statements and outlasts them.
    CatalogueConnection db;
    Statement removeStamps, removeFiles, left, removeAllStamps, removeAllFiles, removePaths;
};

namespace {

// Runs a statement to its end; its status.
Status RunToEnd(Statement& statement) {
    while (statement.Step()) {
    }
    return statement.status();
}

}  // namespace

// Takes at most maxRuns gone runs that belong to sourcePrefix, and reports trouble through
// `status`, as a constructor returns nothing. The statements in impl_ are made last, once a run
// was taken and no step failed; they name FileStamps, so they could not be prepared without that
// table.
RunRowsPruner::RunRowsPruner(sqlite3* db, const std::string& sourcePrefix, int maxRuns,
                             std::int64_t restBudget, Status& status)
    : restBudget_(restBudget), db_(db) {
    status = Status::Ok();
    CatalogueConnection conn(db);
    // A catalogue from before file stamps has nothing this pruner keeps in step with its rows.
    if (!HasTable(conn, "FileStamps"))
        return;
    std::vector<GoneRun> gone;
    std::vector<std::int64_t> gonePaths;
    if (status = FindGoneRuns(conn, gone, gonePaths); !status)
        return;
    // A run is judged by its lowest path alone: when that one begins with sourcePrefix, the whole
    // run is taken.
    Statement first(conn, "SELECT path FROM Files WHERE bid = ?1 ORDER BY path LIMIT 1");
    Statement stamps(conn, "SELECT 1 FROM FileStamps WHERE fid >= ?1 AND fid <= ?2 AND bid = ?3 LIMIT 1");
    for (const GoneRun& run : gone) {
        if (static_cast<int>(runs_.size()) >= maxRuns)
            break;
        first.Reset();
        first.Bind(1, run.bid);
        if (!first.Step()) {
            if (status = first.status(); !status)
                return;
            continue;
        }
        const std::string path = first.Text(0);
        if (path.compare(0, sourcePrefix.size(), sourcePrefix) != 0)
            continue;
        runs_.push_back(run.bid);
        // The purge removes a run's file stamps with its Backups row: the per-folder lookups of
        // stamps are then for nothing, and a seek over the run's fids tells.
        stamps.Reset();
        stamps.Bind(1, run.firstFid).Bind(2, run.lastFid).Bind(3, run.bid);
        // withStamps_ runs parallel to runs_, entry by entry, so whatever adds to one has to add
        // to the other.
        withStamps_.push_back(stamps.Step());
        if (status = stamps.status(); !status)
            return;
    }
    if (!runs_.empty())
        impl_ = std::make_unique<Impl>(db);
}

RunRowsPruner::~RunRowsPruner() = default;

// Matches rows whose path equals storedFolder exactly; the folders below it each need a call of
// their own.
Status RunRowsPruner::Folder(const std::string& storedFolder) {
    if (!Active())
        return Status::Ok();
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        const std::int64_t bid = runs_[i];
        // Stamps are found through the fids of the Files rows, so they have to go first: once
        // those rows are deleted the subquery matches nothing and the stamps would stay behind.
        for (Statement* statement : {&impl_->removeStamps, &impl_->removeFiles}) {
            if (statement == &impl_->removeStamps && !withStamps_[i])
                continue;
            statement->Reset();
            statement->Bind(1, bid).Bind(2, storedFolder);
            if (Status done = RunToEnd(*statement); !done) {
                stopped_ = true;
                return done;
            }
        }
        // The Files delete ran last, so this adds file rows and leaves out stamps.
        removed_ += impl_->db.Changes();
    }
    return Status::Ok();
}

bool RunRowsPruner::TransactionOpen() const {
    // SQLite switches autocommit off at BEGIN and on again when the transaction ends, also when an
    // error made it roll back by itself; 0 therefore means one is still open.
    return db_ && sqlite3_get_autocommit(db_) == 0;
}

// Clears the rows in folders that Folder was not called for, then the folder rows of the run.
Status RunRowsPruner::Finish() {
    if (!Active())
        return Status::Ok();
    for (const std::int64_t bid : runs_) {
        impl_->left.Reset();
        impl_->left.Bind(1, bid);
        // A count gives a row even for no matches, so having none without an error is reported as
        // a failure of its own.
        if (!impl_->left.Step()) {
            stopped_ = true;
            return impl_->left.ok() ? Status::Error("no answer from the catalogue") : impl_->left.status();
        }
        // A run with more rows left than the budget is passed over whole, folder rows included: at
        // a budget of 1000, 1000 rows are removed and 1001 wait for a later pruning.
        if (impl_->left.Int(0) > restBudget_)
            continue;
        for (Statement* statement : {&impl_->removeAllStamps, &impl_->removeAllFiles}) {
            statement->Reset();
            statement->Bind(1, bid);
            if (Status done = RunToEnd(*statement); !done) {
                stopped_ = true;
                return done;
            }
        }
        removed_ += impl_->db.Changes();
        // A run's folders are a few thousand rows, in one place of their table and indexes.
        impl_->removePaths.Reset();
        impl_->removePaths.Bind(1, bid);
        if (Status done = RunToEnd(impl_->removePaths); !done) {
            stopped_ = true;
            return done;
        }
        // Reached only when the run's stamps, file rows and folder rows were all removed without
        // error.
        ++finished_;
    }
    return Status::Ok();
}

}  // namespace ark
