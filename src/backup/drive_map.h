#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backup/file_find.h"
#include "platform/checkpoint.h"
#include "platform/status.h"
#include "platform/volume.h"

namespace ark {

class CLogger;

class CDatabase;

// Scans a folder tree breadth-first into a list of accepted file paths with a cursor, applying the
// hidden/system filters, the excluded extensions and the excluded folder names, and (with a run
// number) records every folder it searched as a Paths row of that run.
//
// Symbolic links below the source are never followed: a link, to a file or a folder, inside the
// tree or out of it, or dangling, is an entry of its own (Others), as are FIFOs, sockets and device
// nodes, which are never opened. A source folder that is itself a link is followed: the user chose
// it. A scan enters each folder (device and inode) once: a folder reached again through a bind
// mount is skipped. It never descends into the kernel's pseudo file
// systems, nor into the backup store when it is given one.
//
// The lists grow as entries are found, without a fixed capacity: positions are 32-bit, so only
// kMaxEntries bounds them, and what happens there is what the old fixed capacity did (the entry is
// dropped and the limit line logged).
class CDriveMap {
  public:
    static constexpr std::int32_t kMaxEntries = std::numeric_limits<std::int32_t>::max() - 1;

    CDriveMap();

    // Counts, cursor, queue, run number, filters and limit flag back to their start values; the
    // source path, the database and the list contents stay.
    void Reset();

    // Blank-separated extension masks ("*.tmp x.TMP"): only their extensions count. Two blanks in a
    // row give an empty mask, which excludes files without an extension. A mask in double quotes
    // may hold blanks. Empty text changes nothing.
    void SetExcludeFiles(const std::string& masks);
    // Blank-separated folder names, compared whole and case-insensitively; a name in double quotes
    // may hold blanks ("My Music" tmp). Empty text changes nothing.
    void SetExcludeDirs(const std::string& names);
    // fnmatch(3) patterns (no flags: "*" also matches "/") on each entry's path relative to the
    // source folder ("docs/old", "*.log", "build/*"): a matching file is left out, a matching folder
    // with everything below it. For one backup, beside the options above.
    void SetExcludePatterns(std::vector<std::string> patterns) { excludePatterns_ = std::move(patterns); }
    // More excluded folder names, each compared whole and case-insensitively, with no quoting rule
    // (a name may hold blanks and quotes).
    void AddExcludeDirNames(const std::vector<std::string>& names);
    void SetSourcePath(const std::string& path) { sourcePath_ = path; }
    const std::string& SourcePath() const { return sourcePath_; }
    // Used only to record folders; not owned; may be null when BackupID is 0.
    void SetDatabase(CDatabase* db) { database_ = db; }
    std::int32_t BackupID() const { return backupId_; }
    void SetBackupID(std::int32_t bid) { backupId_ = bid; }
    // Where the scan's log lines go (not owned); while none is set they are dropped.
    void SetLogger(CLogger* log) { log_ = log; }
    bool Hidden() const { return hidden_; }
    void SetHidden(bool on) { hidden_ = on; }
    bool System() const { return system_; }
    void SetSystem(bool on) { system_ = on; }
    // The backup store's folder: never scanned as part of the source, however its path is spelt
    // (it is recognised by device and inode when the scan starts). Empty: no store to skip. Kept
    // by Reset, like the source path.
    void SetStoreFolder(const std::string& path) { storeFolder_ = path; }
    const std::string& StoreFolder() const { return storeFolder_; }
    // Reached after each entry examined, each unmatched extension mask tried and before each queued
    // folder is searched (see Checkpoint). Kept by Reset, like the source path.
    void SetCheckpoint(Checkpoint point) { checkpoint_ = std::move(point); }

    // Scans SourcePath (appending to the lists when not Reset), logs the limit line when an entry
    // was dropped, and records the source and every folder found when BackupID > 0. Recording stops
    // at the first folder row that fails: RecordFailed is then true and RecordStatus says why.
    void Exec();
    // True when the last Exec could not record a folder row.
    bool RecordFailed() const { return recordFailed_; }
    const Status& RecordStatus() const { return recordStatus_; }

    std::int32_t FileCount() const { return static_cast<std::int32_t>(files_.size()); }
    std::int32_t FolderCount() const { return static_cast<std::int32_t>(folders_.size()); }
    // A folder of the source that could not be listed, whole or in part (no permission, an I/O
    // error): the files in it are unknown and so lost to the run, which must say so. A folder gone
    // since it was found is not one.
    struct UnreadableFolder {
        std::string path;
        int error = 0;
    };
    // The unreadable folders of the scans since the last Reset, in the order met.
    const std::vector<UnreadableFolder>& UnreadableFolders() const { return unreadable_; }

    // The entries found that are neither regular files nor folders (symbolic links, FIFOs, sockets,
    // device nodes), in the order found: recorded by their stamps, never read. Links are always
    // kept; the other kinds only with System, as they carry the system attribute.
    const std::deque<std::string>& Others() const { return others_; }

    // How many entries each filter left out since the last Reset.
    struct FilterCounts {
        std::int64_t hidden = 0;     // files and other entries whose name begins with "."
        std::int64_t system = 0;     // FIFOs, sockets and device nodes without System
        std::int64_t extension = 0;  // by an excluded extension
        std::int64_t folder = 0;     // folders by an excluded name (what is below them is not counted)
        std::int64_t pattern = 0;    // files and folders by one backup's patterns (SetExcludePatterns)
    };
    const FilterCounts& Filtered() const { return filtered_; }

    // True when an entry was dropped because its list was full.
    bool LimitExceeded() const { return limit_; }

    std::int32_t Idx() const { return idx_; }
    void MoveFirst() { idx_ = 1; }
    void MoveNext() {
        if (idx_ <= FileCount())
            ++idx_;
    }
    // When Idx > FileCount: sets Idx to FileCount and answers true.
    bool Eof();
    // The entry at Idx (empty text when Idx is outside the list).
    const std::string& FilePath() const { return FilePathAt(idx_); }
    // The entry at a 1-based position (empty text outside the list).
    const std::string& FilePathAt(std::int32_t position) const;
    // The folder list (0-based), in the order found.
    const std::deque<std::string>& Folders() const { return folders_; }

    // Test seam: lowers the capacity of both lists (clamped to 1..kMaxEntries).
    void SetCapacityForTest(std::int32_t capacity);

  private:
    // Writes a line of the scan into the logger set, if any.
    void Note(int level, const std::string& message) const;
    CLogger* log_ = nullptr;
    // `linked`: the folder was reached through a folder link (its own or an ancestor's).
    void SearchFolder(const std::string& folder, bool linked);
    void Examine(bool linked);
    // Whether the folder found as the current entry may be queued; logs why not.
    bool MayEnter(const std::string& path, bool linked);
    // True when the source is the store or lies inside it.
    bool SourceInStore() const;
    void SkipStore(const std::string& path);
    void RecordFolders();
    bool ExcludedFolder(const std::string& name) const;
    bool ExcludedFile(const std::string& name) const;
    bool ExcludedByPattern(const std::string& path) const;

    std::string sourcePath_;
    // Deques: no reallocation moves the paths or doubles the memory while a large tree is scanned,
    // and a path handed out by reference stays where it is while the list grows.
    std::deque<std::string> files_;
    std::deque<std::string> folders_;
    std::deque<std::string> others_;
    FilterCounts filtered_;
    std::vector<bool> folderLinked_;  // per folder: reached through a link
    std::vector<UnreadableFolder> unreadable_;
    std::int32_t idx_ = 1;
    std::size_t queueHead_ = 0;
    std::int32_t backupId_ = 0;
    bool hidden_ = false;
    bool system_ = false;
    std::vector<std::string> excludeExtensions_;  // lower-cased extensions of the masks
    bool excludeFiles_ = false;
    std::vector<std::string> excludeDirs_;  // lower-cased names
    bool excludeDirsOn_ = false;
    std::vector<std::string> excludePatterns_;
    bool limit_ = false;
    std::size_t capacity_ = kMaxEntries;
    CFileFind finder_;
    CDatabase* database_ = nullptr;

    std::string storeFolder_;
    Checkpoint checkpoint_;
    std::optional<FileId> storeId_;  // of storeFolder_, taken when Exec starts
    bool storeLogged_ = false;
    // The folders entered by this Exec; the value is true once one was entered by a path without
    // links. A link may not enter a folder entered before; a plain path may enter a folder first
    // reached through a link, so the real place of a folder is always listed.
    std::unordered_map<FileId, bool, FileIdHash> entered_;
    std::uint64_t currentDevice_ = 0;  // device of the folder being searched
    bool haveDevice_ = false;
    bool recordFailed_ = false;
    Status recordStatus_;
};

}  // namespace ark
