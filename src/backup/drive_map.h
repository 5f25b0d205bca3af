#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/file_find.h"

namespace ark {

class CDatabase;

// Scans a folder tree breadth-first into a list of accepted file paths with a cursor, applying the
// hidden/system filters, the excluded extensions and the excluded folder names, and (with a run
// number) records every folder it searched as a Paths row of that run.
//
// Each list holds at most kMaxEntries paths. The lists grow as entries are found instead of being
// allocated whole up front; the capacity and what happens at it are the same.
class CDriveMap {
  public:
    static constexpr std::int32_t kMaxEntries = 512000;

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
    void SetSourcePath(const std::string& path) { sourcePath_ = path; }
    const std::string& SourcePath() const { return sourcePath_; }
    // Used only to record folders; not owned; may be null when BackupID is 0.
    void SetDatabase(CDatabase* db) { database_ = db; }
    std::int32_t BackupID() const { return backupId_; }
    void SetBackupID(std::int32_t bid) { backupId_ = bid; }
    bool Hidden() const { return hidden_; }
    void SetHidden(bool on) { hidden_ = on; }
    bool System() const { return system_; }
    void SetSystem(bool on) { system_ = on; }

    // Scans SourcePath (appending to the lists when not Reset), logs the limit line when an entry
    // was dropped, and records the source and every folder found when BackupID > 0.
    void Exec();

    std::int32_t FileCount() const { return static_cast<std::int32_t>(files_.size()); }
    std::int32_t FolderCount() const { return static_cast<std::int32_t>(folders_.size()); }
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
    // The folder list (1-based positions in the Part are 0-based here), in the order found.
    const std::vector<std::string>& Folders() const { return folders_; }

    // Test seam: lowers the capacity of both lists (clamped to 1..kMaxEntries).
    void SetCapacityForTest(std::int32_t capacity);

  private:
    void SearchFolder(const std::string& folder);
    void Examine();
    bool ExcludedFolder(const std::string& name) const;
    bool ExcludedFile(const std::string& name) const;

    std::string sourcePath_;
    std::vector<std::string> files_;
    std::vector<std::string> folders_;
    std::int32_t idx_ = 1;
    std::size_t queueHead_ = 0;
    std::int32_t backupId_ = 0;
    bool hidden_ = false;
    bool system_ = false;
    std::vector<std::string> excludeExtensions_;  // lower-cased extensions of the masks
    bool excludeFiles_ = false;
    std::vector<std::string> excludeDirs_;  // lower-cased names
    bool excludeDirsOn_ = false;
    bool limit_ = false;
    std::size_t capacity_ = kMaxEntries;
    CFileFind finder_;
    CDatabase* database_ = nullptr;
};

}  // namespace ark
