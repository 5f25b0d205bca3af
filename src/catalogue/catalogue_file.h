#pragma once

#include <string>
#include <vector>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace ark {

// Checks and copies of a whole catalogue file, below the statement level of ADOSQLite.

// What a failed check found, so that the caller can word its message.
enum class CatalogueFault {
    kNone,
    kMissing,   // no file at the path
    kDamaged,   // not a database, a failed quick_check, or a table of the schema missing
    kReadOnly,  // the engine can only read it (file mode, read-only file system)
    kLocked,    // another connection holds its write lock past the wait
    kFailed,    // any other failure of the engine
};

struct CatalogueCheck {
    CatalogueFault fault = CatalogueFault::kNone;
    std::string detail;  // the engine's words, or the first problem quick_check listed
    bool ok() const { return fault == CatalogueFault::kNone; }
};

// The first problem of a failed quick_check as one line, with the count of the others. The engine
// may put a hundred problems into one answer, a line each under a "*** in database main ***"
// heading, which no message box, terminal line or log line can carry.
std::string QuickCheckProblem(const std::vector<std::string>& answers);

// Runs PRAGMA quick_check on the catalogue, makes sure the five tables of the schema are there and
// takes the write lock for a moment (BEGIN IMMEDIATE; ROLLBACK), waiting at most `busyTimeoutMs`
// for another writer. Without `fullCheck` the quick_check, which reads the whole file, is left out.
// Writes nothing.
CatalogueCheck CheckCatalogueFile(const std::string& dbPath, int busyTimeoutMs, bool fullCheck = true);

// One state of a database file: the file's stamp and the engine's change counter in its header.
// Two equal states are the same contents unless something wrote the file and set its times back,
// which its change time does not allow.
struct CatalogueState {
    FileStamp stamp;
    std::uint32_t counter = 0;
    bool known = false;
    bool operator==(const CatalogueState&) const = default;
};
// The state of the file at `path` now; not known when it cannot be read.
CatalogueState StateOfCatalogue(const std::string& path);

// A consistent copy of the catalogue into `destPath` (a new or empty file): its file copied under a
// read transaction, or through the engine's online backup when the file alone is not the catalogue
// (write-ahead log), so that a copy taken while another connection writes is still one state of it.
// The copy is fsynced; the caller renames it into place. `copied`, when given, is set to the state of
// the catalogue that was copied (not known after the online backup).
Status CopyCatalogueFile(const std::string& dbPath, const std::string& destPath, int busyTimeoutMs,
                         CatalogueState* copied = nullptr);

// Finishes an update of the copy that a crash interrupted: opens it with the engine, which rolls
// its journal back. Nothing to do when it has no journal.
Status RecoverCopy(const std::string& copyPath);

}  // namespace ark
