#pragma once

#include <cstdint>
#include <string>

#include "files/file_report.h"
#include "platform/checkpoint.h"
#include "platform/status.h"

namespace ark {

// The file-system helpers every layer uses. Paths use the native separator ('/'); the rules that
// the Windows build writes with '\' are the same rules with this separator.
inline constexpr char kPathSeparator = '/';

// The error number FSCopyFile reports after its third failed attempt.
inline constexpr std::int32_t kErrCopyFailed = 10001;

// The functions below that can fail report nothing themselves: they answer a Status whose message
// and number are what the error report says, and the caller, which knows the job's error sink and
// the procedure to name, decides whether to report it.

// Free bytes of the volume holding `drive` (on POSIX the "drive" is any path on the volume, see
// FSDriveFromPath). When it cannot be asked: 0, kNotReady "Drive not found: DRIVE", number ENODEV
// (reported as raised in "FSGetFreeDiskSpace").
Result<std::int64_t> FSGetFreeDiskSpace(const std::string& drive);
// Creates one folder; its parent must exist. A failure has the errno's kind and number and the
// message "ERRNO TEXT: PATH" (reported as raised in "FSCreateFolder").
Status FSCreateFolder(const std::string& path);
// Joins with exactly one separator where neither side has one.
std::string FSBuildPath(const std::string& path, const std::string& name);
// Deletes a file (read-only files too); failures ignored.
void FSDeleteFile(const std::string& path);
// Deletes a folder with everything in it, never following symbolic links out of it; failures ignored.
void FSDeleteFolder(const std::string& path);
// A content check for FSCopyFile: each attempt's temporary copy is hashed while it is written (or
// read back once where the method cannot hash on the way) and renamed into place only when its MD5
// equals `expectedMd5`. A mismatch means the source no longer holds that content: FSCopyFile then
// stops at once (no further attempts), fails and sets `mismatch`; nothing is left behind.
// With `durable`, the temporary copy is also fsynced before it replaces the destination (restores do
// this per file; the backup run syncs its store once instead). An empty `expectedMd5` checks no digest.
// `error` is the errno of the last failed attempt (0 when it has none, as after a mismatch).
//
// With `storedCopy` the source is a stored copy being read back out of the store: it is opened
// without following a link and used only when it is a regular file of `expectedSize` bytes (-1: any
// size). Anything else is a damaged copy: FSCopyFile stops at once, sets `damaged` and names the
// fault in `damage` (StoredCopyProblem's words).
struct CopyCheck {
    std::string expectedMd5;
    bool durable = false;
    bool mismatch = false;
    int error = 0;
    bool storedCopy = false;
    std::int64_t expectedSize = -1;
    bool damaged = false;
    std::string damage = {};
};

// Retrying copy (see file_copy.h for the methods), through a temporary file renamed into place only
// when the attempt succeeded (and, with `check`, its content has the expected digest). `step` is
// reached after each whole block the block copy moves and after each attempt, on the calling thread.
// Each attempt's lines and the failure after the last go to `report`; safe on any thread.
// After three failed attempts the Status has the last attempt's kind (kNoSpace for a full disk,
// kIoError for a failing one), the report's number kErrCopyFailed and its text; a changed source
// fails kFailed and a damaged stored copy kCorruption, neither reported.
Status FSCopyFile(FileReport& report, const std::string& source, const std::string& destination,
                  CopyCheck* check = nullptr, const Checkpoint& step = {});
// Retrying move (rename, or copy + delete across volumes); ok when the destination exists after.
// Reports nothing: a failure says why (the errno's kind, or the digest's failure across volumes).
Status FSMoveFile(const std::string& source, const std::string& destination);
bool FSFileExists(const std::string& path);
bool FSFolderExists(const std::string& path);
// Size in bytes; 0 when it cannot be measured.
std::int64_t FSGetFileSize(const std::string& path);
// True when the first 8,193 bytes of a regular file (or link to one) can be read.
bool FSIsReadable(const std::string& path);
// FSIsReadable with the reason when it is not: kVanished (nothing is there any more, a dangling link
// included), kNotAFile (a folder, FIFO, socket or device: nothing to read), kUnreadable (it is there and
// cannot be read: `error` holds the errno, such as EACCES, EIO or ENAMETOOLONG).
enum class Readability { kReadable, kVanished, kNotAFile, kUnreadable };
struct ReadCheck {
    Readability state = Readability::kReadable;
    int error = 0;
};
ReadCheck FSCheckReadable(const std::string& path);
// Everything up to and including the last separator; empty when there is none.
std::string FSGetPathPart(const std::string& path);
// The volume of a path. On POSIX the path itself names its volume, so the path is returned as it
// is (free space is then asked of its nearest existing folder). The Windows rule is WindowsDriveFromPath.
std::string FSDriveFromPath(const std::string& path);
// The Windows text rule: up to and including the first ':' followed by '\', else up to the first ':',
// else empty ("E:" for "E:\ARK\Files"). Kept as a pure text rule for a Windows build.
std::string WindowsDriveFromPath(const std::string& path);
// On POSIX: true when the path (or its nearest existing parent) exists, i.e. its volume is mounted.
bool FSDriveExists(const std::string& drive);
// Everything after the last separator; the whole text when there is none.
std::string FSGetNamePart(const std::string& path);
// Creates every missing folder of the file path's folder part (at most 1,024 levels); the first
// folder that could not be made fails it, as FSCreateFolder does.
Status FSCreatePath(const std::string& filePath);
// The text after the last '.', upper-cased; empty when there is none.
std::string FSGetExtension(const std::string& name);

// Durability: fsync of one written file, and a sync of the whole file system holding a folder. A
// failure has the errno's kind and number and the system's text for it; the caller names the path.
Status FSSyncFile(const std::string& path);
Status FSSyncFileSystem(const std::string& folder);

// Flushes a folder's entries (a rename or a new file in it) to its disk; a failure only costs
// durability, so it is not reported.
void SyncFolder(const std::string& folder);

}  // namespace ark
