/*
 * Reads and edits the list of source folders in a store's catalogue, and judges whether a folder
 * may be a source at all. Additions and removals are small functions passed by pointer to
 * AsOwnJob, which runs them inside an OutsideJobWrite when the catalogue sits in a store's usual
 * place. Reading takes no such job. Each operation opens a connection of its own, and a failed
 * Status ends up as a kFailed result carrying its message.
 */
#include "shell/sources.h"

#include <cstdint>
#include <filesystem>

#include "catalogue/sources_table.h"
#include "catalogue/statement.h"
#include "files/fs_common.h"
#include "files/paths.h"
#include "shell/catalogue_job.h"
#include "shell/store.h"

namespace ark {
namespace {

namespace fs = std::filesystem;

Status OpenCatalogue(CatalogueConnection& db, const std::string& catalogue, CatalogueConnection::Mode mode) {
    if (!FSFileExists(catalogue))
        return Status::Error("DB not found");
    return db.Open(catalogue, mode);
}

SourceChangeResult Failed(const Status& status) {
    return {SourceChange::kFailed, status.message()};
}

// A change of the source list outside any job, taken as a job of its own (see OutsideJobWrite)
// when `catalogue` is where a store keeps it: <store>/db/Backup.db.
SourceChangeResult AsOwnJob(const std::string& catalogue,
                            SourceChangeResult (*change)(const std::string&, const std::string&),
                            const std::string& folder) {
    // Two steps up strip the file and then the db folder: "/s/db/Backup.db" gives "/s".
    const Store store(FolderOf(FolderOf(catalogue)));
    // The comparison is by text, so "/s/data/Backup.db" leads back to "/s/db/Backup.db", differs,
    // and is changed without a job.
    if (store.CataloguePath() != catalogue)
        return change(catalogue, folder);
    OutsideJobWrite job(store.Folder(), store.CataloguePath(), store.SafetyCopyPath(), store.JobStatePath());
    SourceChangeResult result = change(catalogue, folder);
    // Finish runs whatever the result was, and after the change function's own connection has gone
    // out of scope.
    job.Finish();
    return result;
}

SourceChangeResult InsertListed(const std::string& catalogue, const std::string& folder) {
    CatalogueConnection db;
    if (Status opened = OpenCatalogue(db, catalogue, CatalogueConnection::Mode::kReadWrite); !opened)
        return Failed(opened);
    bool listed = false;
    if (Status read = SourceListed(db, folder, listed); !read)
        return Failed(read);
    if (listed)
        return {SourceChange::kAlreadyListed, {}};
    if (Status added = InsertSource(db, folder); !added)
        return Failed(added);
    return {SourceChange::kDone, {}};
}

SourceChangeResult DeleteListed(const std::string& catalogue, const std::string& source) {
    CatalogueConnection db;
    if (Status opened = OpenCatalogue(db, catalogue, CatalogueConnection::Mode::kReadWrite); !opened)
        return Failed(opened);
    std::int64_t removed = 0;
    // The row count tells kDone from kNotListed, so removing an absent folder is no failure.
    if (Status deleted = DeleteSource(db, source, &removed); !deleted)
        return Failed(deleted);
    return {removed > 0 ? SourceChange::kDone : SourceChange::kNotListed, {}};
}

}  // namespace

std::string SourceStoreProblem(const std::string& source, const std::string& store) {
    if (source.empty() || store.empty())
        return {};
    const fs::path s = ResolvedPath(source);
    const fs::path b = ResolvedPath(store);
    // Equality comes first so that the store itself gets its own message and not one of the two
    // containment ones.
    if (s == b)
        return "'" + source + "' is the backup store itself and cannot be backed up as a source.";
    // With the store at /mnt/ark, the source /mnt is refused here and /mnt/ark/Files by the next
    // test.
    if (IsWithin(b, s))
        return "'" + source + "' contains the backup store (" + store +
               ") and cannot be backed up as a source. Choose a folder that does not hold the store.";
    if (IsWithin(s, b))
        return "'" + source + "' lies inside the backup store (" + store +
               ") and cannot be backed up as a source.";
    return {};
}

Status ReadSources(const std::string& catalogue, std::vector<std::string>& sources) {
    // Cleared before the open, so a failure never leaves the caller with an old list.
    sources.clear();
    CatalogueConnection db;
    if (Status opened = OpenCatalogue(db, catalogue, CatalogueConnection::Mode::kReadOnly); !opened)
        return opened;
    return SelectSources(db, sources);
}

SourceChangeResult AddSource(const std::string& catalogue, const std::string& store,
                             const std::string& folder) {
    // The rule is applied before the job starts, so a refusal leaves the catalogue untouched.
    if (std::string why = SourceStoreProblem(folder, store); !why.empty())
        return {SourceChange::kRefused, std::move(why)};
    return AsOwnJob(catalogue, InsertListed, folder);
}

SourceChangeResult RemoveSource(const std::string& catalogue, const std::string& source) {
    // The store rule is not asked here, so a listed folder that breaks it can still be removed.
    return AsOwnJob(catalogue, DeleteListed, source);
}

}  // namespace ark
