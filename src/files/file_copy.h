#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "files/file_report.h"
#include "platform/checkpoint.h"

namespace ark {

struct CopyCheck;

// The three copy methods of FSCopyFile. Every method writes to a temporary file in the destination's
// folder (its name begins with ".ark-tmp-") and renames it over the destination only when complete,
// so a failed or interrupted copy never leaves a short file under the destination's name nor
// destroys the file it was replacing. A failed method removes its temporary file.

// Runs the method of `mode` (1 system copy, 2 overwriting copy, 3 block copy; others copy nothing),
// logs at Trace "CopyMode = M. Returned: True|False" and returns the method's result. `check`, when
// given, makes the method rename its temporary copy into place only when the copy's digest is the
// expected one (see CopyCheck in fs_common.h). The block copy reaches `perBlock` after each whole
// block, on the calling thread.
bool CopyFileMode(FileReport& report, const std::string& source, const std::string& destination, int mode,
                  CopyCheck* check = nullptr, const Checkpoint& perBlock = {});
// Mode 1: does not overwrite an existing destination.
bool CopyFileApi(const std::string& source, const std::string& destination, CopyCheck* check = nullptr);
// Mode 2: overwrites an existing destination.
bool CopyFileScripting(const std::string& source, const std::string& destination, CopyCheck* check = nullptr);
// Mode 3: 8,192-byte blocks, reaching `perBlock` after each whole block.
bool CopyFileBlocks(const std::string& source, const std::string& destination, CopyCheck* check = nullptr,
                    const Checkpoint& perBlock = {});

// Opens a stored copy to read it back out, as every reader of the store must: never through a link,
// never anything but a regular file of `check.expectedSize` bytes (-1: any size), never blocking
// on a FIFO or a device planted in its place. The descriptor, or -1 with `check.damaged` and
// `check.damage` set when it is something else, or with errno set when it cannot be opened.
int OpenStoredCopy(const std::string& path, CopyCheck& check);

// Prefix of the temporary files the copies write; compaction removes leftovers as orphans.
inline constexpr const char* kTempFilePrefix = ".ark-tmp-";

// A temporary file's name: the prefix, this machine's name, the process and a random part
// (".ark-tmp-HOST-PID-RANDOM", RANDOM 16 lower-case hexadecimal digits). Its writer holds an
// exclusive flock on it until it is renamed into place or removed, so that a later run can tell the
// remains of a killed copy (no lock) from a copy still being written.
std::string TempFileName(const std::string& host, long pid, std::uint64_t random);
// This machine's name as temporary names carry it: characters other than letters, digits, '.'
// and '-' replaced by '_', at most 64 of them.
std::string TempHostName();
// True when `name` is a temporary name of the form above made on `host`.
bool IsTempFileNameOf(const std::string& name, const std::string& host);
// True for every form of temporary name this program has made in a store: the form above, and
// the older ".ark-tmp-PID-STAMP-N" and ".ark-tmp-PID-ahead-N". Nothing else.
bool IsTempFileName(const std::string& name);
// Removes from `folder` (not below it) the temporary files made on this machine whose lock is
// free: the remains of copies killed part-way. A file in use, made elsewhere, or of any other
// form or kind is left alone. Each removal is logged to `report`. Answers how many were removed.
int RemoveStaleTempFiles(FileReport& report, const std::string& folder);

// An exclusive flock on a temporary file for as long as it lives; what its writer holds while it
// is written. Taken on its own descriptor, so that closing the file (to see a deferred write error)
// keeps the lock until the rename.
class TempLock {
  public:
    TempLock() = default;
    ~TempLock();
    TempLock(const TempLock&) = delete;
    TempLock& operator=(const TempLock&) = delete;
    // Locks the file open on `fd`, whose name is `path`: false when the lock is held elsewhere or
    // the name no longer leads to that file (a clean-up removed it in between).
    bool Take(int fd, const std::string& path);

  private:
    int fd_ = -1;
};

// Creates a temporary file beside `destination` (O_EXCL, the name of TempFileName) and locks it;
// answers the open descriptor and sets `path`, or -1 with errno set. `lock` holds the lock.
int CreateLockedTemp(const std::string& destination, mode_t mode, std::string& path, TempLock& lock);

// Copies from this size on start their writeback when made, so that the one sync after many copies
// finds little left; smaller ones are left to that sync, which writes them together.
inline constexpr std::int64_t kWritebackFrom = 1024 * 1024;

// Renames `from` to `to` only when nothing is at `to`; false (errno set) otherwise.
bool RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace ark
