#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ark {

// The window-free part of restoring: where a stored copy lies, what the selection dialog and the
// contents tree show (as plain data), where a restored file goes, and the restore of one file.
// Every procedure opens its own catalogue connection on the store named by the registry.

// The error number of a file that could not be restored.
inline constexpr std::int32_t kErrRestoreFailed = 10005;
// The title of the restore's message boxes.
inline constexpr const char* kRestoreBoxTitle = "ARK - Hoardwell";
// The title of the selection dialog's error box (the application title).
inline constexpr const char* kSelBackupBoxTitle = "ARK";

// ---- stored copies ----

// The stored copy `name` below `filesFolder`: directly in it (the older flat layout), else in the
// sub-folders named by the name's characters 1-2 and 3-4; empty text when it is in neither place.
std::string FindStoredFile(const std::string& filesFolder, const std::string& name);
// FindStoredFile below the current store's Files folder.
std::string GetStoredFilePath(const std::string& name);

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
bool LoadRunList(RunList& list, std::string& error);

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
RunFolders LoadRunFolders(std::int32_t bid);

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
    int image = 3;     // the file-type image
};

// The file rows of run `bid` directly in the folder whose key is `folderKey`, in the catalogue's
// order; false with the catalogue's error text when the query fails.
bool LoadFolderFiles(std::int32_t bid, const std::string& folderKey, std::vector<FileNode>& files,
                     std::string& error);

// The file-type image (3 to 16) of a file name, by its extension.
int GetFileIcon(const std::string& name);
// Folder nodes (the root included) carry image 1 (closed) or 2 (open); file nodes 3 to 16.
inline bool IsFolderImage(int image) {
    return image == 1 || image == 2;
}

// i / n x 100 rounded to the nearest whole number, halves to the even neighbour; 0 when n is 0.
int ProgressPercent(std::size_t i, std::size_t n);

// ---- restoring ----

// Where a file of a run of `source` with the node key `key` goes when restored below `target`:
// `target` and the part of the key below the source, joined with one separator. nullopt when the
// key does not lie below the source, or its remainder would leave `target` ("..") or names no file.
std::optional<std::string> RestoreDestination(const std::string& source, const std::string& key,
                                              const std::string& target);

enum class RestoreResult {
    Restored,      // written (and, when asked, verified)
    Failed,        // reported as error 10005 (or a catalogue failure); nothing changed at the destination
    VerifyFailed,  // the stored copy's content no longer matches its digest; the verification message shown
};

// The restore of the files of one run by one command: one catalogue connection for all its files.
// Each file's rows are still read afresh when it is restored; only the connection is kept.
class RestoreSession {
  public:
    explicit RestoreSession(std::int32_t bid);
    ~RestoreSession();
    RestoreSession(const RestoreSession&) = delete;
    RestoreSession& operator=(const RestoreSession&) = delete;

    // As the free RestoreFile, for this session's run.
    RestoreResult RestoreFile(const std::string& key, const std::string& target, bool verify);

  private:
    struct Catalogue;
    std::int32_t bid_;
    std::unique_ptr<Catalogue> catalogue_;
};

// Restores the file with node key `key` of run `bid`: to the place it was backed up from when
// `target` is empty, else below `target`. The copy goes through a temporary file beside the
// destination and replaces it only when complete and durable; with `verify` only when its digest
// is also the stored copy's. Failures are logged and reported; they never stop the caller's walk.
RestoreResult RestoreFile(std::int32_t bid, const std::string& key, const std::string& target, bool verify);

}  // namespace ark
