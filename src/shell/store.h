#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/instance_lock.h"
#include "platform/status.h"

namespace ark {

class CErrHandler;
class CLogger;

// The backup store: the folder named by the registry value BackupPath, holding db/Backup.db (the
// catalogue), Files (the stored copies) and Logs (the run logs). Every layer finds the store's paths
// here; nothing else creates the store or its catalogue.

// One statement of the catalogue's schema, with the prefix of its failure message.
struct SchemaStatement {
    const char* sql;
    const char* errorPrefix;
};
// The schema's statements in the order CreateStore runs them (tables, indexes, the pragma).
std::span<const SchemaStatement> CatalogueSchema();

// How long a check or copy of the catalogue waits for another connection's write lock.
inline constexpr int kCatalogueWaitMs = 5000;
// How long a job waits at most for another program's lock on the catalogue (a database browser, a
// second machine on a shared disk) before it stops and names the catalogue.
inline constexpr int kCatalogueBusyWaitMs = 30000;

// One backup store, named by its folder: where its catalogue, stored copies, run logs, locks and
// records lie, and the checks a job makes of it. A value built once by a front end (from the
// registry stand-in, --store or ARK_STORE) and passed to every job and engine function, so that no
// layer reads a process-wide store path and two stores can be worked on side by side. An empty
// Store stands for "no store configured": its paths are empty (Files and Logs the bare relative
// names, as the program always answered) and every check fails with kNotReady.
class Store {
  public:
    Store() = default;
    // The folder as given (a trailing separator kept: the paths below join it either way).
    explicit Store(std::string folder) : folder_(std::move(folder)) {}
    // The store the registry stand-in's BackupPath names. For the front ends only: they resolve
    // the store once (arkctl also from --store and ARK_STORE) and pass it down.
    static Store FromSettings();

    bool Configured() const { return !folder_.empty(); }
    const std::string& Folder() const { return folder_; }
    // <folder>/db, <folder>/db/Backup.db; empty without a folder.
    std::string DbFolder() const;
    std::string CataloguePath() const;
    // <folder>/Files and <folder>/Logs; the bare relative "Files" and "Logs" without a folder.
    std::string FilesPath() const;
    std::string LogsPath() const;
    // The rollback journal, the safety copy, the job lock and the clean-end record, all in db;
    // empty without a folder.
    std::string JournalPath() const;
    std::string SafetyCopyPath() const;
    std::string JobLockPath() const;
    std::string JobStatePath() const;
    // Where a stored copy of `md5` is written now, and where the older flat layout kept it.
    std::string StoredPlace(const std::string& md5) const;
    std::string LegacyStoredPlace(const std::string& md5) const;

    // The store is there: its folder holds the catalogue (kNotReady with the reason otherwise).
    Status CheckReady() const;
    bool Ready() const { return CheckReady().ok(); }
    bool JournalExists() const;
    // The check before a command writes the catalogue (backup, purge, delete, compact): the
    // catalogue is there, passes PRAGMA quick_check (only with `fullCheck`: its cost grows with the
    // catalogue, and a catalogue that the last job left cleanly need not pay it), has its tables and
    // can be written now (its write lock taken and given back). On failure the message names the
    // catalogue and, for damage, its safety copy and how to bring it back; nothing has been written.
    Status CheckCatalogueForWrite(int waitMs = kCatalogueWaitMs, bool fullCheck = true) const;
    // A whole copy of the catalogue as its safety copy: a consistent copy written to a temporary
    // name in db, flushed to its disk and renamed over db/Backup.db.last. A failure leaves the
    // previous safety copy as it was. (Jobs bring the copy up to date through CatalogueJob.)
    Status WriteSafetyCopy() const;
    // What a person can do about a damaged catalogue of this store.
    std::string RecoveryAdvice() const;

    bool operator==(const Store&) const = default;

  private:
    std::string folder_;
};

// Logs "Running Integrity Check" to `log` and runs the engine's integrity check on the catalogue of
// `store`. True only when the catalogue opens and the check answers the single row "ok".
bool IntegrityCheck(const Store& store, CLogger& log);

// Creates whatever is missing of `store` (its folder, db, Files, Logs) and, when there is no
// catalogue file yet, the catalogue with its schema and the option DBVersion "1". False when a step
// failed (each failure goes to `errors` as a critical notice titled "ARK - Hoardwell").
bool CreateStore(const Store& store, CErrHandler& errors);

// Creates a store in `folder`, chosen by a person (arkctl init, the window): the folder itself (its
// parent must exist), db, Files, Logs and, when there is no catalogue yet, the catalogue with its
// schema and the option DBVersion "1", built under a temporary name and renamed into place, so a
// half-made catalogue is never taken for a store. An existing store keeps its catalogue and gets
// its missing folders back. Refuses a path that is a file, and shows no message box: the reason is
// in the Status. Does not read or change BackupPath.
Status CreateStoreAt(const std::string& folder);

// The store's job lock for one writing job (backup, purge, delete, compact, restore), held for the
// object's life. It never creates the store: without the store's db folder it fails with a reason.
class JobLock {
  public:
    // The lock of the store in `storeFolder`.
    explicit JobLock(const std::string& storeFolder);
    explicit JobLock(const Store& store) : JobLock(store.Folder()) {}
    JobLock(const JobLock&) = delete;
    JobLock& operator=(const JobLock&) = delete;

    // kHeld: the job may run; kBusy: another ARK job holds the store (exit 4 unattended);
    // kError: the lock could not be made (exit 1), Reason() says why.
    LockState State() const;
    bool Held() const { return State() == LockState::kHeld; }
    const std::string& Reason() const;

  private:
    std::unique_ptr<InstanceLock> lock_;
    std::string reason_;
};

// The title of the shell's message boxes.
inline constexpr const char* kShellBoxTitle = "ARK - Hoardwell";

}  // namespace ark
