#pragma once

#include <cstdint>
#include <string>

namespace ark {

struct CopyCheck;

// The three copy methods of FSCopyFile. Every method writes to a temporary file in the destination's
// folder (its name begins with ".ark-tmp-") and renames it over the destination only when complete,
// so a failed or interrupted copy never leaves a short file under the destination's name nor
// destroys the file it was replacing. A failed method removes its temporary file.

// Runs the method of `mode` (1 system copy, 2 overwriting copy, 3 block copy; others copy nothing),
// logs at Trace "CopyMode = M. Returned: True|False" and returns the method's result. `check`, when
// given, makes the method rename its temporary copy into place only when the copy's digest is the
// expected one (see CopyCheck in fs_common.h).
bool CopyFileMode(const std::string& source, const std::string& destination, int mode,
                  CopyCheck* check = nullptr);
// Mode 1: does not overwrite an existing destination.
bool CopyFileApi(const std::string& source, const std::string& destination, CopyCheck* check = nullptr);
// Mode 2: overwrites an existing destination.
bool CopyFileScripting(const std::string& source, const std::string& destination, CopyCheck* check = nullptr);
// Mode 3: 8,192-byte blocks with DoEvents after each whole block.
bool CopyFileBlocks(const std::string& source, const std::string& destination, CopyCheck* check = nullptr);

// Prefix of the temporary files the copies write; compaction removes leftovers as orphans.
inline constexpr const char* kTempFilePrefix = ".ark-tmp-";

// Copies from this size on start their writeback when made, so that the one sync after many copies
// finds little left; smaller ones are left to that sync, which writes them together.
inline constexpr std::int64_t kWritebackFrom = 1024 * 1024;

// Renames `from` to `to` only when nothing is at `to`; false (errno set) otherwise.
bool RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace ark
