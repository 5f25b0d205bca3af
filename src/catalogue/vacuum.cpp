/*
 * Shrinks an SQLite catalogue file by one of two routes, chosen by the auto-vacuum mode it
 * reports. Incremental catalogues lose their free pages in bounded steps, with the free list
 * counted again around each one. Others get one full rewrite if the disk has room, which puts them
 * on the incremental route for later calls.
 */
#include "catalogue/vacuum.h"

#include <sys/stat.h>

#include <algorithm>

#include "catalogue/statement.h"

namespace ark {
namespace {

constexpr std::int64_t kMaxStepBytes = 64LL << 20;
constexpr std::int64_t kMinStepPages = 64;

// One number a pragma answers; -1 when it cannot be read.
std::int64_t PragmaNumber(CatalogueConnection& db, const char* sql) {
    Statement statement(db, sql);
    return statement.Step() ? statement.Int(0) : -1;
}

std::int64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

Status VacuumWithinBudget(const std::string& dbPath, std::int64_t freeBytes, VacuumResult& result) {
    // A failed call leaves bytesAfter at 0 and kind may still read kSkipped, so check the Status
    // first.
    result = {};
    result.bytesBefore = FileSize(dbPath);
    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadWrite); !opened)
        return opened;
    const std::int64_t pageSize = PragmaNumber(db, "PRAGMA page_size;");
    const std::int64_t mode = PragmaNumber(db, "PRAGMA auto_vacuum;");
    if (pageSize <= 0 || mode < 0)
        return Status::Error("cannot read the catalogue's settings: " + db.LastError());

    if (mode == 2) {
        result.kind = VacuumResult::Kind::kIncremental;
        // A negative freeBytes counts as 0, and the 64-page floor keeps the step above 0, which
        // SQLite would take as the whole free list. With 100 MiB free and 4,096-byte pages a step
        // is 6,400 pages.
        const std::int64_t stepPages = std::max(
            kMinStepPages, std::min(kMaxStepBytes, std::max<std::int64_t>(freeBytes, 0) / 4) / pageSize);
        // Each step is its own transaction, so its journal holds no more than the step moves.
        for (;;) {
            const std::int64_t freePages = PragmaNumber(db, "PRAGMA freelist_count;");
            if (freePages < 0)
                return Status::Error("cannot read the catalogue's free pages: " + db.LastError());
            if (freePages == 0)
                break;
            const std::int64_t step = std::min(freePages, stepPages);
            if (Status done = db.Exec("PRAGMA incremental_vacuum(" + std::to_string(step) + ");"); !done)
                return done;
            if (PragmaNumber(db, "PRAGMA freelist_count;") >= freePages)
                break;  // nothing moved: stop rather than loop
        }
        result.bytesAfter = FileSize(dbPath);
        return Status::Ok();
    }

    // The rewrite's journal can hold every page of the catalogue.
    result.bytesNeeded = result.bytesBefore + result.bytesBefore / 10 + (16LL << 20);
    // A 100 MiB catalogue needs 100 + 10 + 16 = 126 MiB.
    if (freeBytes < result.bytesNeeded) {
        result.kind = VacuumResult::Kind::kSkipped;
        result.bytesAfter = result.bytesBefore;
        return Status::Ok();
    }
    result.kind = VacuumResult::Kind::kWhole;
    if (Status done = db.Exec(std::string(kIncrementalVacuumPragma) + "VACUUM;"); !done)
        return done;
    result.bytesAfter = FileSize(dbPath);
    return Status::Ok();
}

}  // namespace ark
