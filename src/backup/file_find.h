#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "platform/volume.h"

namespace ark {

// One directory search at a time (find first, find next, close) and the questions the scans ask
// about the entry found last: attributes, names, times and size.
//
// POSIX stand-ins: the attribute word carries the Windows bit values with the POSIX meanings of
// platform/file_attributes.h (hidden = name begins with '.', system = not a regular file, folder or
// link to one, read-only = no write permission); links are followed for the kind, size and times.
// There are no short names: GetShortName is empty and GetShortPath is root + name. The creation
// time is the inode change time (st_ctime), the nearest thing POSIX keeps. Names are kept exactly as
// the directory holds them (no trimming: blanks are part of a POSIX name).
class CFileFind {
  public:
    CFileFind();
    ~CFileFind();
    CFileFind(const CFileFind&) = delete;
    CFileFind& operator=(const CFileFind&) = delete;

    // Starts a search and makes its first entry current. The pattern is a folder path + "/" + a
    // last component; a last component holding '*' or '?' lists the folder filtered with fnmatch,
    // where "*.*" (and "*") match every name, dotted or not, as on Windows. An empty pattern is
    // "*.*"; a pattern ending in "/" gets "*.*" appended. A last component without wildcards finds
    // that one entry. "." and ".." are returned like any other entry. False when nothing matched or
    // the folder cannot be read.
    bool FindFile(const std::string& pattern = std::string());
    // Moves to the next entry; false at the end or when no search is open.
    bool FindNextFile();
    void FindClose();

    std::uint32_t GetAttributes() const;
    bool IsArchived() const;
    bool IsNormal() const;
    bool IsTemporary() const;
    bool IsHidden() const;
    bool IsSystem() const;
    bool IsCompressed() const;
    bool IsDirectory() const;
    bool IsReadOnly() const;
    // A directory entry named "." or "..".
    bool IsDots() const;
    // (attributes AND mask), taken as a signed 32-bit number, > 0.
    bool MatchesMask(std::uint32_t mask) const;

    // The entry's times as std::time_t values of the instant (seconds since the epoch, to the
    // second): FormatDateTime / localtime_r of the value give the local wall-clock time of the
    // stamp. nullopt when the stamp cannot be converted to calendar fields.
    std::optional<std::time_t> GetLastWriteTime() const;
    std::optional<std::time_t> GetLastAccessTime() const;
    std::optional<std::time_t> GetCreationDate() const;
    // The halves of the local file times: 100-ns ticks since 1 January 1601 of the local wall clock.
    std::uint32_t GetLastWriteTimeHigh() const;
    std::uint32_t GetLastWriteTimeLow() const;
    std::uint32_t GetLastAccessTimeHigh() const;
    std::uint32_t GetLastAccessTimeLow() const;
    std::uint32_t GetCreationDateHigh() const;
    std::uint32_t GetCreationDateLow() const;

    // The folder searched, as a full path ending in "/".
    std::string GetRoot() const;
    // "file://" + root + name.
    std::string GetFileURL() const;
    // The name without its last "." and what follows; the whole name when it has no ".".
    std::string GetFileTitle() const;
    std::string GetFilePath() const;
    const std::string& GetFileName() const;
    std::string GetShortPath() const;
    std::string GetShortName() const;
    // The low 32 bits of the size (wraps at 2 GiB and more).
    std::int32_t GetLength() const;
    std::uint64_t GetLength64() const;

    bool IsOpen() const;

    // Why the folder of the current search could not be listed (whole or in part): the errno of the
    // last FindFile that could not open its folder, or of a failed read of the open search's
    // folder. 0 when the folder opened and was read to its end so far.
    int LastError() const;

    // The entry is a symbolic link (to a folder, a file or nothing).
    bool IsLink() const;
    // The device and inode of the entry, links followed; nullopt when it cannot be examined (a
    // dangling link, an entry gone since it was listed).
    std::optional<FileId> GetFileId() const;
    // The device and inode of the folder being searched; nullopt when no search is open.
    std::optional<FileId> GetRootId() const;

    // Which of the entry's three time stamps a time getter reads.
    enum Stamp : int { kWriteStamp, kAccessStamp, kCreationStamp };

  private:
    struct Search;
    std::optional<std::time_t> Date(int stamp) const;
    std::uint64_t Ticks(int stamp) const;
    std::unique_ptr<Search> search_;
    int openError_ = 0;
};

}  // namespace ark
