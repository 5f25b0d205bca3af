/*
 * Derives the paths of a backup store from its root folder, creates the store's folders and
 * catalogue, and checks that the catalogue can be used. An empty root stands for a store that is
 * not configured, and the catalogue paths then stay empty too. There are two ways to create a
 * store: CreateStore reports problems through the error handler and carries on past a failed
 * statement, while CreateStoreAt returns a Status and puts a finished catalogue in place by
 * renaming it. Both run the same schema table. JobLock, the write check and the safety copy serve
 * callers that are about to change the catalogue.
 */
#include "shell/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "catalogue/ado_sqlite.h"
#include "catalogue/catalogue_file.h"
#include "catalogue/text_rules.h"
#include "catalogue/vacuum.h"
#include "files/fs_common.h"
#include "files/store_layout.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/ui_ports.h"
#include "platform/unique_fd.h"
#include "shell/catalogue_job.h"
#include "shell/settings.h"

namespace ark {
namespace {

// The schema, run in this order; each statement's failure is shown with the prefix of its kind.
constexpr SchemaStatement kSchema[] = {
    {"CREATE TABLE Setup (sid INTEGER PRIMARY KEY, key TEXT, value TEXT);", "Error creating tables: "},
    {"CREATE TABLE Backups (bid INTEGER PRIMARY KEY, source TEXT, datebk DATETIME);",
     "Error creating tables: "},
    {"CREATE TABLE Files (fid INTEGER PRIMARY KEY, bid INTEGER, md5 TEXT, path TEXT, file TEXT, backup TEXT, "
     "size TEXT, filedate DATETIME);",
     "Error creating tables: "},
    {"CREATE TABLE Sources (sid INTEGER PRIMARY KEY, source TEXT);", "Error creating tables: "},
    {"CREATE TABLE Paths (pid INTEGER PRIMARY KEY, bid INTEGER, path TEXT);", "Error creating tables: "},
    {"CREATE INDEX IDX_Files_1 ON Files (file);", "Error creating index: "},
    {"CREATE INDEX IDX_Files_2 ON Files (bid, path);", "Error creating index: "},
    {"CREATE INDEX IDX_Paths_1 ON Paths (bid);", "Error creating index: "},
    // An SQLite 2 setting; SQLite 3 ignores pragmas it does not know, so the statement cannot fail.
    {"PRAGMA default_synchronous = OFF;", "Error setting pragma: "},
};

// A folder that cannot be made is reported to `errors` as raised in FSCreateFolder, as the report
// has always named it.
void CreateFolderIfMissing(const std::string& path, CErrHandler& errors) {
    if (FSFolderExists(path))
        return;
    if (Status made = FSCreateFolder(path); !made) {
        ProcScope scope(errors, "FSCreateFolder");
        errors.HandleError(made.number(), made.message());
    }
}

}  // namespace

// The span views a constant array with static lifetime, so callers may keep it.
std::span<const SchemaStatement> CatalogueSchema() {
    return kSchema;
}

// A missing setting reads as empty text and so gives an unconfigured store, which CheckReady
// reports.
Store Store::FromSettings() {
    return Store(GetRegSetting(kRegBackupPath));
}

std::string Store::DbFolder() const {
    return folder_.empty() ? std::string() : FSBuildPath(folder_, "db");
}

std::string Store::CataloguePath() const {
    return folder_.empty() ? std::string() : FSBuildPath(DbFolder(), "Backup.db");
}

// Unlike the catalogue paths, this one and LogsPath fall back to a relative name, which resolves
// against the current directory.
std::string Store::FilesPath() const {
    return folder_.empty() ? std::string("Files") : FSBuildPath(folder_, "Files");
}

std::string Store::LogsPath() const {
    return folder_.empty() ? std::string("Logs") : FSBuildPath(folder_, "Logs");
}

// SQLite names its rollback journal by adding "-journal" to the database path, so this suffix must
// stay as it is for JournalExists to find it.
std::string Store::JournalPath() const {
    return folder_.empty() ? std::string() : CataloguePath() + "-journal";
}

// The free function RecoveryAdvice adds the same ".last" suffix by itself; the two must change
// together.
std::string Store::SafetyCopyPath() const {
    return folder_.empty() ? std::string() : CataloguePath() + ".last";
}

// JobLock builds this path on its own from the store folder, so a new name has to be set in both
// places.
std::string Store::JobLockPath() const {
    return folder_.empty() ? std::string() : FSBuildPath(DbFolder(), "job.lock");
}

std::string Store::JobStatePath() const {
    return folder_.empty() ? std::string() : FSBuildPath(DbFolder(), "job.state");
}

std::string Store::StoredPlace(const std::string& md5) const {
    return CurrentStoredPlace(FilesPath(), md5);
}

// The ark:: prefix is needed: inside the class the bare name would find this one-argument member
// and not the free function.
std::string Store::LegacyStoredPlace(const std::string& md5) const {
    return ark::LegacyStoredPlace(FilesPath(), md5);
}

bool Store::JournalExists() const {
    const std::string journal = JournalPath();
    return !journal.empty() && FSFileExists(journal);
}

// The tests go from the setting to the folder to the catalogue, so the message names the outermost
// thing that is wrong.
Status Store::CheckReady() const {
    std::string root = folder_;
    if (root.empty())
        return Status::Error(StatusCode::kNotReady, "No backup store is configured (BackupPath is empty)");
    // "/media/usb/ARK/" names the same folder as "/media/usb/ARK".
    while (root.size() > 1 && root.back() == kPathSeparator)
        root.pop_back();
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0)
        return Status::Error(StatusCode::kNotReady,
                             "The backup store " + root + " is not there: is its disk plugged in?");
    if (!S_ISDIR(st.st_mode))
        return Status::Error(StatusCode::kNotReady, "The backup path " + root + " is a file, not a folder");
    const std::string db = FSBuildPath(FSBuildPath(root, "db"), "Backup.db");
    // The mount point of an unplugged disk is often an ordinary empty folder that passes the tests
    // above, so only the catalogue file shows that the store is there. stat follows links, so a
    // link to a regular file passes.
    if (::stat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Status::Error(StatusCode::kNotReady,
                             "The folder " + root +
                                 " holds no ARK catalogue (db/Backup.db): is the disk of the " +
                                 "store mounted there?");
    return Status::Ok();
}

bool IntegrityCheck(const Store& store, CLogger& log) {
    log.Log(kLogBasic, "Running Integrity Check");
    try {
        ADOSQLite db;
        if (!db.Connect(store.CataloguePath()))
            return false;
        db.SetAction(kActionRaw);
        if (!db.Exec("PRAGMA INTEGRITY_CHECK"))
            return false;
        // A damaged catalogue still answers the pragma, with one row per problem found.
        const ResultTable& rows = db.Result();
        // Row 0 holds the column headings, so a sound catalogue gives two rows, the second being
        // "ok". Three problems would give four rows; a single problem also gives two, which is why
        // the text is compared as well.
        return rows.size() == 2 && rows[1].size() == 1 && rows[1][0] == "ok";
    } catch (const std::exception&) {
        return false;
    }
}

bool CreateStore(const Store& store, CErrHandler& errors) {
    ProcScope scope(errors, "CreateStore");
    bool result = true;
    const std::string root = store.Folder();
    // The root comes first because the other three lie inside it. A folder that cannot be made is
    // reported, but the call goes on and its result does not change.
    CreateFolderIfMissing(root, errors);
    CreateFolderIfMissing(FSBuildPath(root, "db"), errors);
    CreateFolderIfMissing(FSBuildPath(root, "Files"), errors);
    CreateFolderIfMissing(FSBuildPath(root, "Logs"), errors);

    const std::string dbPath = FSBuildPath(FSBuildPath(root, "db"), "Backup.db");
    // An existing catalogue is left alone and counts as success; its schema is not looked at.
    if (FSFileExists(dbPath))
        return true;

    ADOSQLite db;
    if (Status opened = db.Connect(dbPath, true); !opened) {
        errors.Notify("Database error: " + opened.message(), kOkOnly | kCritical, kShellBoxTitle);
        return false;
    }
    // Set before the first table: free pages can then go back to the disk without a whole rewrite.
    db.SetAction(kActionRaw);
    db.Exec(kIncrementalVacuumPragma);
    db.Reset();
    db.Begin();
    bool first = true;
    for (const SchemaStatement& statement : kSchema) {
        // The connection was reset just before Begin, so the first pass skips it.
        if (!first)
            db.Reset();
        first = false;
        db.SetAction(kActionRaw);
        // A failed statement is shown and the loop goes on, so one call can raise several boxes.
        // The Commit below still keeps the tables that were made, and only the result tells the
        // caller.
        if (Status made = db.Exec(statement.sql); !made) {
            result = false;
            errors.Notify(statement.errorPrefix + made.message(), kOkOnly | kCritical, kShellBoxTitle);
        }
    }
    db.Commit();
    db.CloseConnection();
    // SetSetupValue is given the store and not this connection, so the row is written after the
    // commit and outside that transaction.
    SetSetupValue(store, kOptDBVersion, "1");
    return result;
}

namespace {

// Makes one folder level when it is missing; a reason when it cannot be a folder.
Status EnsureFolder(const std::string& path) {
    // Only one level is made, so the parent must exist already; CreateStoreAt therefore passes the
    // root first.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? Status::Ok() : Status::Error(path + " is a file, not a folder");
    // EEXIST is accepted because another process may make the folder between the stat and this
    // call.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return Status::Error("Cannot create the folder " + path + ": " + std::strerror(errno));
    return Status::Ok();
}

// A new catalogue with the schema and DBVersion "1", all or nothing, at `path`.
Status BuildCatalogue(const std::string& path) {
    // An early return leaves the transaction uncommitted and the file unfinished; the caller
    // deletes the file, so `path` must be a temporary name and never the live catalogue.
    ADOSQLite db;
    if (Status opened = db.Connect(path, true); !opened)
        return Status::Error("Database error: " + opened.message());
    // Set before the first table: free pages can then go back to the disk without a whole rewrite.
    db.SetAction(kActionRaw);
    db.Exec(kIncrementalVacuumPragma);
    db.Reset();
    db.Begin();
    for (const SchemaStatement& statement : kSchema) {
        db.Reset();
        db.SetAction(kActionRaw);
        if (Status made = db.Exec(statement.sql); !made)
            return Status::Error(statement.errorPrefix + made.message());
    }
    // As raw text: the statement builder knows only the tables that were there at Connect.
    db.Reset();
    db.SetAction(kActionRaw);
    // The version row goes into the same transaction as the tables, so no committed catalogue
    // lacks it.
    if (Status set = db.Exec("INSERT INTO Setup (key, value) VALUES (" + SqlText(kOptDBVersion) + ", " +
                             SqlText("1") + ");");
        !set)
        return Status::Error("Database error: " + set.message());
    db.Reset();
    // The commit is checked because a write error such as a full disk may show only here.
    if (Status committed = db.Commit(); !committed)
        return Status::Error("Database error: " + committed.message());
    // Closed before returning, since the caller renames the file next.
    db.CloseConnection();
    return Status::Ok();
}

// What a person can do about a damaged catalogue, naming its safety copy.
std::string RecoveryAdvice(const std::string& db) {
    // The advice moves the journal away along with the catalogue because SQLite could otherwise
    // roll an old journal into the restored copy and damage it.
    const std::string last = db + ".last";
    if (FSFileExists(last))
        return "Its safety copy from the last backup is " + last + ": to bring it back, close ARK, move " +
               db + " and any " + db + "-journal out of that folder, then copy " + last + " to " + db +
               " (see \"Bringing back the catalogue\" in the manual).";
    return "No safety copy (" + last +
           ") has been made yet; see \"Bringing back the catalogue\" in the manual.";
}

}  // namespace

Status CreateStoreAt(const std::string& folder) {
    std::string root = folder;
    // Stops at one character, so "/" stays "/" while "/s//" becomes "/s".
    while (root.size() > 1 && root.back() == kPathSeparator)
        root.pop_back();
    if (root.empty())
        return Status::Error("No folder was given for the store");
    struct stat st {};
    // Only something that exists and is not a folder is refused here; a missing root is made by
    // the loop below.
    if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return Status::Error("Cannot create a store in " + root + ": it is a file, not a folder");
    for (const std::string& path :
         {root, FSBuildPath(root, "db"), FSBuildPath(root, "Files"), FSBuildPath(root, "Logs")})
        if (Status status = EnsureFolder(path); !status)
            return Status::Error("Cannot create a store in " + root + ": " + status.message());

    const std::string dbFolder = FSBuildPath(root, "db");
    const std::string dbPath = FSBuildPath(dbFolder, "Backup.db");
    // lstat does not follow links, so any link under this name, even a dangling one, is refused
    // and not replaced by the rename. A regular file counts as a finished store, which makes a
    // second call harmless.
    if (::lstat(dbPath.c_str(), &st) == 0)
        return S_ISREG(st.st_mode)
                   ? Status::Ok()
                   : Status::Error("Cannot use " + dbPath + " as the catalogue: it is not a file");

    // The temporary file sits beside the final one because a rename is atomic only within one file
    // system. mkostemp replaces the X characters in place, so `temp` then holds the real name; it
    // creates the file with mode 0600, which the chmod below widens.
    std::string temp = dbPath + ".new-XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return Status::Error("Cannot create the catalogue in " + dbFolder + ": " + std::strerror(errno));
    // Only the name was needed. Closing a descriptor drops the process's POSIX locks on that file,
    // so this one must be gone before SQLite opens it.
    fd.Close();
    // Returns the status it was given, so each exit can clean up and answer in one expression.
    // That status is built before the unlinks run, so they cannot change the errno it reports.
    auto discard = [&temp](Status status) {
        ::unlink(temp.c_str());
        ::unlink((temp + "-journal").c_str());
        return status;
    };
    if (Status built = BuildCatalogue(temp); !built)
        return discard(Status::Error("Cannot create the catalogue " + dbPath + ": " + built.message()));
    ::chmod(temp.c_str(), 0644);
    // Another start that made the catalogue meanwhile wins: its catalogue may already hold a run.
    if (FSFileExists(dbPath))
        return discard(Status::Ok());
    // The catalogue appears under its final name complete or not at all, so an interrupted start
    // leaves no half-made one there.
    if (std::rename(temp.c_str(), dbPath.c_str()) != 0)
        return discard(Status::Error("Cannot create the catalogue " + dbPath + ": " + std::strerror(errno)));
    // The new name is an entry of the folder, so it is the folder that is synced.
    SyncFolder(dbFolder);
    return Status::Ok();
}

// Afterwards either lock_ is set and answers for itself, or it is null and reason_ says why. The
// constructor reports nothing, so callers must ask State.
JobLock::JobLock(const std::string& storeFolder) {
    if (storeFolder.empty()) {
        reason_ = "No backup store is configured (BackupPath is empty)";
        return;
    }
    const std::string db = FSBuildPath(storeFolder, "db");
    // Making the db folder here would start a store in an empty mount point.
    if (!FSFolderExists(db)) {
        reason_ = "Cannot lock the store " + storeFolder + ": it has no db folder (is its disk plugged in?)";
        return;
    }
    lock_ = std::make_unique<InstanceLock>(FSBuildPath(db, "job.lock"), false);
}

LockState JobLock::State() const {
    return lock_ ? lock_->State() : LockState::kError;
}

// The reference points into this object or its lock, so it must not outlive the JobLock.
const std::string& JobLock::Reason() const {
    return lock_ ? lock_->Reason() : reason_;
}

std::string Store::RecoveryAdvice() const {
    return ark::RecoveryAdvice(CataloguePath());
}

// Turns each fault into its own status code, so callers can tell a busy catalogue from a damaged
// one without reading the text.
Status Store::CheckCatalogueForWrite(int waitMs, bool fullCheck) const {
    const std::string db = CataloguePath();
    if (db.empty())
        return Status::Error(StatusCode::kNotReady, "No backup store is configured (BackupPath is empty)");
    const CatalogueCheck check = CheckCatalogueFile(db, waitMs, fullCheck);
    // The failure messages from here on carry these words, so the check belongs before a caller's
    // first write.
    const std::string nothing = "; nothing was written.";
    switch (check.fault) {
        case CatalogueFault::kNone:
            return Status::Ok();
        case CatalogueFault::kMissing:
            return Status::Error(StatusCode::kNotFound, "The catalogue " + db + " is not there" + nothing);
        // Only damage brings the recovery advice, as in the other cases there is no reason to
        // replace the catalogue by its copy.
        case CatalogueFault::kDamaged:
            return Status::Error(StatusCode::kCorruption, "The catalogue " + db + " is damaged (" +
                                                              check.detail + ")" + nothing + " " +
                                                              ark::RecoveryAdvice(db));
        case CatalogueFault::kReadOnly:
            return Status::Error(StatusCode::kReadOnly, "The catalogue " + db + " cannot be written (" +
                                                            check.detail + ")" + nothing);
        case CatalogueFault::kLocked:
            return Status::Error(StatusCode::kBusy, "The catalogue " + db +
                                                        " is in use by another program (" + check.detail +
                                                        ")" + nothing + " Try again when it has finished.");
        // Leaves the switch for the general message below, which carries no specific status code.
        case CatalogueFault::kFailed:
            break;
    }
    return Status::Error("The catalogue " + db + " cannot be used (" + check.detail + ")" + nothing);
}

Status Store::WriteSafetyCopy() const {
    const std::string db = CataloguePath();
    if (db.empty())
        return Status::Error(StatusCode::kNotReady, "No backup store is configured (BackupPath is empty)");
    // The copy goes to the ".last" path that RecoveryAdvice looks for, so a later report of damage
    // can point to it.
    return WriteWholeSafetyCopy(db, SafetyCopyPath(), kCatalogueWaitMs);
}

}  // namespace ark
