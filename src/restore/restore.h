#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files/file_report.h"
#include "files/fs_common.h"
#include "files/store_layout.h"
#include "shell/engine_context.h"
#include "shell/store.h"

namespace ark {

// The window-free part of restoring: where a stored copy lies, what the selection dialog and the
// contents tree show (as plain data; their images and box titles are the window's), where a
// restored file goes, and the restore of one file.
// Every procedure opens its own catalogue connection on the store it is given.

// The error number of a file that could not be restored.
inline constexpr std::int32_t kErrRestoreFailed = 10005;

// ---- stored copies ----

// FindStoredFile below the Files folder of `store`.
std::string GetStoredFilePath(const Store& store, const std::string& name);

// ---- the selection dialog ----

// One run of the catalogue.
struct RunEntry {
    std::int32_t bid = 0;
    std::string source;  // Backups.source as stored
    std::string datebk;  // the run date as stored
};

// Every source with runs, in ascending order of its text and each once, and every run, newest first.
struct RunList {
    std::vector<std::string> sources;
    std::vector<RunEntry> runs;
};

// Reads the run list; false with the catalogue's error text when the first query fails. A failure
// of the second query leaves `runs` empty (the dialog shows what could be read).
bool LoadRunList(const Store& store, RunList& list, std::string& error);

// A run number as the dialog hands it over: decimal digits only, within 32 bits; nullopt otherwise
// (the label's initial text "lblBid", an empty text, a sign, anything else).
std::optional<std::int32_t> ParseRunNumber(const std::string& text);

// ---- the contents tree ----

// A run's source and its folder rows (stored form, each ending in the separator), ordered by path.
// A failing query leaves what it would have read empty.
struct RunFolders {
    std::string source;
    std::vector<std::string> paths;
};
RunFolders LoadRunFolders(const Store& store, std::int32_t bid);

// The root node's key: the source in stored form, with the separator appended unless it ends in one.
std::string RootKey(const std::string& source);

// A folder row split for the tree: its key (the row itself), the key of its parent and its own
// name as shown. For "/src/Sub/" that is "/src/Sub/", "/src/" and "Sub".
struct FolderNode {
    std::string key;
    std::string parentKey;
    std::string name;
};
FolderNode SplitFolderPath(const std::string& storedPath);

// One file row of a folder, as its node needs it.
struct FileNode {
    std::string key;   // Files.file, stored form
    std::string name;  // the last component, decoded
};

// The file rows of run `bid` directly in the folder whose key is `folderKey`, in the catalogue's
// order; false with the catalogue's error text when the query fails.
bool LoadFolderFiles(const Store& store, std::int32_t bid, const std::string& folderKey,
                     std::vector<FileNode>& files, std::string& error);

// i / n x 100 rounded to the nearest whole number, halves to the even neighbour; 0 when n is 0.
int ProgressPercent(std::size_t i, std::size_t n);

// ---- restoring ----

// Where a file of a run of `source` with the node key `key` goes when restored below `target`:
// `target` and the part of the key below the source, joined with one separator. nullopt when the
// key does not lie below the source, or its remainder would leave `target` ("..") or names no file.
std::optional<std::string> RestoreDestination(const std::string& source, const std::string& key,
                                              const std::string& target);

// The failure of one file: the current operation and the run-log line "Failed to restore " +
// `destination`, and the report of error 10005, to `log` and `errors`. For refusals made before the
// engine is reached.
void ReportRestoreFailure(CLogger& log, CErrHandler& errors, const std::string& destination);

enum class RestoreResult {
    Restored,      // written (and, when asked, verified)
    Failed,        // reported as error 10005 (or a catalogue failure); nothing changed at the destination
    VerifyFailed,  // the stored copy's content no longer matches its digest; the verification message shown
};

// How a restore session writes and syncs: the file helpers by default. Tests put their own in to
// watch which copies were made durable on their own and which volumes were synced at the end.
struct RestoreIo {
    // Called on the session's thread and, for a prepared file (RestoreSession::Copy), on helpers.
    std::function<bool(FileReport& report, const std::string& source, const std::string& destination,
                       CopyCheck* check)>
        copy = [](FileReport& report, const std::string& source, const std::string& destination,
                  CopyCheck* check) { return FSCopyFile(report, source, destination, check).ok(); };
    std::function<bool(const std::string& folder)> syncVolume = [](const std::string& folder) {
        return FSSyncFileSystem(folder).ok();
    };
};

// The restore of the files of one run by one command: one catalogue connection, with its lookups
// prepared once, for all its files. Each file's row is still read afresh when it is restored; the
// connection and the run's source are kept.
//
// Durability: a file that replaces an existing one is made durable before its rename (a crash must
// never trade the user's good file for an empty one). A file written where nothing was is renamed
// into place at once, and Finish makes all of them durable with one sync of each volume they went to.
// One file's restore taken apart, so that its copy can run on a helper thread while the session's
// thread prepares the next files and finishes the earlier ones in their order: what the first part
// found and decided, then what the copy did. Nothing of it is logged or reported until Complete.
struct PreparedRestore {
    enum class Stage {
        kNoRecord,        // the run has no row for the key
        kCatalogueError,  // the row could not be read (`error`)
        kRefused,         // the key does not lie below the run's source: written nowhere
        kCopy,            // to be copied from `stored` to `destination`
    };
    Stage stage = Stage::kCopy;
    std::string key, error;
    std::string file;         // Files.file of the row
    std::string destination;  // where the file goes
    std::string stored;       // the stored copy (empty when it is in neither place)
    std::string digest;       // the stored copy's digest, from its name
    std::string folder, volume;
    bool verify = false;
    CopyCheck check;
    // Filled by Copy: what the copy logged and reported, released by Complete in the files' order.
    HeldReport held;
    bool copied = false;

    // Whether the file was copied and will count as restored (the copy checked when asked).
    bool Succeeded() const { return stage == Stage::kCopy && copied && !(verify && digest.empty()); }
};

class RestoreSession {
  public:
    // On the catalogue and stored copies of `store`.
    RestoreSession(std::int32_t bid, const EngineContext& ctx, RestoreIo io = {});
    // On the store whose catalogue is `catalogue` and whose stored copies lie in `filesFolder`.
    // Logging to `log` and reporting to `errors` (neither owned).
    RestoreSession(std::int32_t bid, std::string catalogue, std::string filesFolder, CLogger& log,
                   CErrHandler& errors, RestoreIo io = {});
    // Finishes the session if the caller did not.
    ~RestoreSession();
    RestoreSession(const RestoreSession&) = delete;
    RestoreSession& operator=(const RestoreSession&) = delete;

    // As the free RestoreFile, for this session's run.
    RestoreResult RestoreFile(const std::string& key, const std::string& target, bool verify);

    // RestoreFile in three parts. Prepare (this session's thread) reads the row, works out the
    // destination and creates its folders; Copy may run on any thread, touching only the files and
    // `prepared`: it decides whether the copy replaces a file and so must be durable before its
    // rename, and copies; Complete (this
    // session's thread, in the files' order) logs and reports what happened as RestoreFile does.
    PreparedRestore Prepare(const std::string& key, const std::string& target, bool verify);
    void Copy(PreparedRestore& prepared) const;
    RestoreResult Complete(PreparedRestore& prepared);

    // As the free LoadFolderFiles, for this session's run, through the session's connection.
    bool LoadFolderFiles(const std::string& folderKey, std::vector<FileNode>& files, std::string& error);

    // Syncs each volume that received new files since the last Finish; a failed sync is logged and
    // reported. True when everything written is durable.
    bool Finish();

  private:
    struct Catalogue;
    // Prepare and Complete without their procedure scope, for RestoreFile, which holds one for all.
    PreparedRestore PrepareInScope(const std::string& key, const std::string& target, bool verify);
    RestoreResult CompleteInScope(PreparedRestore& prepared);
    // The run's source, read once; nullopt while the catalogue cannot say.
    const std::optional<std::string>& Source();

    std::int32_t bid_;
    CLogger& log_;
    CErrHandler& errors_;
    // Straight into log_ and errors_: the session's own thread's file helpers.
    DirectReport report_;
    RestoreIo io_;
    std::unique_ptr<Catalogue> catalogue_;
    std::optional<std::string> source_;
    // The destination folder of the file prepared last and its volume (Prepare's own cache).
    std::string lastFolder_, lastVolume_;
    // Existing destination folders already cleared of stale temporary files.
    std::set<std::string> cleaned_;
    // Volumes that received new files and are not yet synced: volume key -> a folder on it.
    std::map<std::string, std::string> unsynced_;
};

// Restores the file with node key `key` of run `bid`: to the place it was backed up from when
// `target` is empty, else below `target`. The copy goes through a temporary file beside the
// destination and replaces it only when complete and durable; with `verify` only when its digest
// is also the stored copy's. Failures are logged and reported; they never stop the caller's walk.
// Its own session, so a new file is synced before it returns.
RestoreResult RestoreFile(const EngineContext& ctx, std::int32_t bid, const std::string& key,
                          const std::string& target, bool verify);

}  // namespace ark
