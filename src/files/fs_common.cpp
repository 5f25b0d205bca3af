#include "files/fs_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "files/crypt.h"
#include "files/file_copy.h"
#include "files/paths.h"
#include "log/logger.h"
#include "platform/faults.h"
#include "platform/file_attributes.h"
#include "platform/unique_fd.h"
#include "platform/volume.h"

namespace ark {

namespace {

std::string ErrnoText(int err) {
    return std::strerror(err);
}

// Removes one entry found inside a folder being deleted. Links are removed as links, so nothing
// outside the tree is ever touched; folders lacking write or search permission get them first.
void DeleteTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    if ((st.st_mode & S_IRWXU) != S_IRWXU)
        ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    if (DIR* dir = ::opendir(path.c_str())) {
        std::string prefix = path;
        if (prefix.empty() || prefix.back() != kPathSeparator)
            prefix += kPathSeparator;
        while (dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            DeleteTree(prefix + name);
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

// rename(2) that never replaces an existing destination where the file system allows it to be
// asked for; elsewhere the existence test leaves only a narrow race.
bool RenameNoReplace(const std::string& from, const std::string& to, int& err) {
#ifdef RENAME_NOREPLACE
    if (FaultRenameat2(from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    err = errno;
    if (err != EINVAL && err != ENOSYS)
        return false;
#endif
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        err = EEXIST;
        return false;
    }
    if (FaultRename(from.c_str(), to.c_str()) == 0)
        return true;
    err = errno;
    return false;
}

// The move across volumes: a copy whose digest is checked against the source's, made durable,
// and only then the removal of the source.
Status MoveAcrossVolumes(const std::string& source, const std::string& destination) {
    if (FSFileExists(destination))
        return Status::FromErrno(EEXIST, ErrnoText(EEXIST) + ": " + destination);
    FileDigest digest = DigestFile(source);
    if (!digest.status)
        return digest.status;
    CopyCheck check;
    check.expectedMd5 = digest.md5;
    check.durable = true;
    if (!CopyFileApi(source, destination, &check)) {
        if (check.mismatch)
            return Status::Error("Changed while being moved: " + source);
        return Status::FromErrno(check.error, "Could not copy " + source + " to " + destination);
    }
    if (::unlink(source.c_str()) != 0) {
        const int err = errno;
        return Status::FromErrno(err, ErrnoText(err) + ": " + source);
    }
    return Status::Ok();
}

}  // namespace

Result<std::int64_t> FSGetFreeDiskSpace(const std::string& drive) {
    // An empty text names no volume (it is what a path without a drive part gives).
    const std::int64_t free = drive.empty() ? -1 : VolumeFreeBytes(drive);
    if (free < 0)
        return {0, Status::Error(StatusCode::kNotReady, "Drive not found: " + drive, ENODEV)};
    return {free, Status::Ok()};
}

Status FSCreateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0) {
        const int err = errno;
        return Status::FromErrno(err, ErrnoText(err) + ": " + path);
    }
    return Status::Ok();
}

std::string FSBuildPath(const std::string& path, const std::string& name) {
    return JoinPath(path, name);
}

void FSDeleteFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return;
    ::unlink(path.c_str());
}

void FSDeleteFolder(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0)
        return;
    // A link that names a folder goes itself; what it points to is not part of the tree.
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
            ::unlink(path.c_str());
        return;
    }
    if (S_ISDIR(st.st_mode))
        DeleteTree(path);
}

namespace {

// FSGetFileSize without the procedure stack: the copy may run on a helper thread.
std::int64_t RegularFileSize(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

Status FSCopyFile(FileReport& report, const std::string& source, const std::string& destination,
                  CopyCheck* check, const Checkpoint& step) {
    // The methods leave the errno of a failed attempt in a check; one is kept here when the caller
    // gave none (an empty digest checks nothing, so the copy is the same).
    CopyCheck own;
    CopyCheck* seen = check ? check : &own;
    seen->mismatch = false;
    seen->damaged = false;
    seen->error = 0;
    static constexpr int kModes[] = {3, 2, 1};
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const int mode = kModes[attempt - 1];
        if (attempt > 1) {
            report.Log(kLogBasic, "Retry copy of " + source + "...");
            report.Log(kLogBasic, "Using Copy mode=" + std::to_string(mode));
        }
        const bool copied = CopyFileMode(report, source, destination, mode, seen, step);
        Reach(step);
        if (seen->mismatch)
            return Status::Error("Changed while being copied: " + source);
        if (seen->damaged)
            return Status::Error(StatusCode::kCorruption,
                                 "Damaged stored copy " + source + ": " + seen->damage);
        // A method that failed may leave an older destination in place whose size happens to match;
        // only a method that reports success can have put the source's bytes there.
        if (copied && RegularFileSize(source) == RegularFileSize(destination)) {
            if (report.Wants(kLogTrace))
                report.Log(kLogTrace, "OK on " + std::to_string(attempt) + " tries");
            return Status::Ok();
        }
    }
    const std::string what = "Could not copy " + source + " to " + destination;
    report.Fail(kErrCopyFailed, what, "FSCopyFile");
    report.Log(kLogBasic, "Failed copy on " + source);
    // The kind is the last attempt's (a full disk, a failing one); the number is the report's.
    return Status::Error(StatusCodeOfErrno(seen->error), what, kErrCopyFailed);
}

Status FSMoveFile(const std::string& source, const std::string& destination) {
    int err = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        err = 0;
        if (!RenameNoReplace(source, destination, err)) {
            if (err == EXDEV)
                return MoveAcrossVolumes(source, destination);
            return Status::FromErrno(err, ErrnoText(err) + ": " + source + " to " + destination);
        }
        if (FSFileExists(destination))
            return Status::Ok();
    }
    return Status::Error(StatusCode::kNotFound, "Moved, and not found at " + destination);
}

bool FSFileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool FSFolderExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::int64_t FSGetFileSize(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<std::int64_t>(st.st_size);
}

bool FSIsReadable(const std::string& path) {
    return FSCheckReadable(path).state == Readability::kReadable;
}

ReadCheck FSCheckReadable(const std::string& path) {
    auto unreadable = [](int err) { return ReadCheck{Readability::kUnreadable, err}; };
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        const int err = path.empty() ? ENOENT : errno;
        // A link whose target is gone is as vanished as the file itself.
        if (err == ENOENT || err == ENOTDIR)
            return {Readability::kVanished, err};
        return unreadable(err);
    }
    // Opening a FIFO or a device could block or have side effects: only regular files are tried.
    if (!S_ISREG(st.st_mode))
        return {Readability::kNotAFile, 0};
    UniqueFd fd(OpenRegularForReading(path.c_str()));
    if (fd.get() < 0) {
        const int err = errno;
        if (err == ENOENT)
            return {Readability::kVanished, err};
        return unreadable(err != 0 ? err : EACCES);
    }
    char buffer[kBlockSize + 1];
    std::size_t total = 0;
    while (total < sizeof buffer) {
        const ssize_t n = FaultRead(fd.get(), buffer + total, sizeof buffer - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return unreadable(errno);
        }
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    return {};
}

std::string FSGetPathPart(const std::string& path) {
    const auto pos = path.rfind(kPathSeparator);
    return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string FSDriveFromPath(const std::string& path) {
    return path;
}

std::string WindowsDriveFromPath(const std::string& path) {
    auto pos = path.find(":\\");
    if (pos == std::string::npos)
        pos = path.find(':');
    return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

bool FSDriveExists(const std::string& drive) {
    if (drive.empty())
        return false;
    std::string probe = drive;
    while (true) {
        struct stat st {};
        if (::stat(probe.c_str(), &st) == 0)
            return true;
        while (probe.size() > 1 && probe.back() == kPathSeparator)
            probe.pop_back();
        const auto pos = probe.rfind(kPathSeparator);
        if (pos == std::string::npos)
            return ::stat(".", &st) == 0;
        if (pos == 0)
            return ::stat("/", &st) == 0;
        probe.resize(pos);
    }
}

std::string FSGetNamePart(const std::string& path) {
    const auto pos = path.rfind(kPathSeparator);
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

Status FSCreatePath(const std::string& filePath) {
    const std::string folder = FSGetPathPart(filePath);
    std::size_t start = 0;
    // A network path ("//server/share/..."): the server part is not a folder that can be created.
    if (folder.size() >= 2 && folder[0] == kPathSeparator && folder[1] == kPathSeparator) {
        const auto serverEnd = folder.find(kPathSeparator, 2);
        if (serverEnd == std::string::npos)
            return Status::Ok();
        start = serverEnd + 1;
    }
    for (int level = 0; level < 1024; ++level) {
        const auto pos = folder.find(kPathSeparator, start);
        if (pos == std::string::npos)
            break;
        const std::string part = folder.substr(0, pos + 1);
        // The root ("/") always exists; the existence test takes care of it.
        // A folder made meanwhile by someone else is as good as one made here.
        if (!FSFolderExists(part)) {
            if (Status made = FSCreateFolder(part); !made && !FSFolderExists(part))
                return made;
        }
        start = pos + 1;
    }
    return Status::Ok();
}

std::string FSGetExtension(const std::string& name) {
    const auto pos = name.rfind('.');
    if (pos == std::string::npos)
        return {};
    std::string ext = name.substr(pos + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return ext;
}

Status FSSyncFile(const std::string& path) {
    UniqueFd fd(FaultOpen(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || FaultFsync(fd.get()) != 0) {
        const int err = errno;
        return Status::FromErrno(err, ErrnoText(err));
    }
    return Status::Ok();
}

Status FSSyncFileSystem(const std::string& folder) {
    return SyncFileSystem(folder);
}

void SyncFolder(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

}  // namespace ark
