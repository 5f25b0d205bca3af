#include "platform/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/faults.h"
#include "platform/unique_fd.h"

namespace ark {
namespace {

// The path itself when it is a folder, else the closest ancestor that is one.
std::optional<std::string> NearestExistingFolder(const std::string& path) {
    std::filesystem::path p = path.empty() ? std::filesystem::path(".") : std::filesystem::path(path);
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return p.string();
        if (!p.has_relative_path() && p.has_root_path())
            return std::nullopt;
        std::filesystem::path parent = p.parent_path();
        if (parent == p)
            return std::nullopt;
        // A relative path runs out of components in the current folder.
        p = parent.empty() ? std::filesystem::path(".") : parent;
        if (p == "." && ::stat(".", &st) != 0)
            return std::nullopt;
    }
}

}  // namespace

std::int64_t VolumeFreeBytes(const std::string& path) {
    if (const auto fake = FaultFreeBytes(path))
        return *fake;
    auto folder = NearestExistingFolder(path);
    if (!folder)
        return -1;
    struct statvfs vfs {};
    if (::statvfs(folder->c_str(), &vfs) != 0)
        return -1;
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

Status SyncFileSystem(const std::string& path) {
    auto folder = NearestExistingFolder(path);
    if (!folder)
        return Status::FromErrno(ENOENT, std::strerror(ENOENT));
    const UniqueFd fd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || FaultSyncfs(fd.get()) != 0) {
        const int err = errno;
        return Status::FromErrno(err, std::strerror(err));
    }
    return Status::Ok();
}

namespace {

// statfs f_type values of the kernel's pseudo file systems (linux/magic.h).
constexpr unsigned long kProcMagic = 0x9fa0;
constexpr unsigned long kSysfsMagic = 0x62656572;
constexpr unsigned long kDevptsMagic = 0x1cd1;
constexpr unsigned long kCgroupMagic = 0x27e0eb;
constexpr unsigned long kCgroup2Magic = 0x63677270;
constexpr unsigned long kTmpfsMagic = 0x01021994;

// The file-system type the mount table gives the device, or empty text. devtmpfs reports the
// magic of tmpfs, so only its mount entry tells the two apart.
std::string MountedType(dev_t device) {
    std::ifstream table("/proc/self/mountinfo");
    const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::string line;
    while (std::getline(table, line)) {
        // "id parent major:minor root point options [optional fields] - type source options"
        std::istringstream fields(line);
        std::string id, parent, numbers;
        if (!(fields >> id >> parent >> numbers) || numbers != wanted)
            continue;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        rest >> type;
        return type;
    }
    return {};
}

}  // namespace

std::optional<FileId> FileIdOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool IsPseudoFileSystem(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case kProcMagic:
        case kSysfsMagic:
        case kDevptsMagic:
        case kCgroupMagic:
        case kCgroup2Magic:
            return true;
        case kTmpfsMagic: {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0 && MountedType(st.st_dev) == "devtmpfs";
        }
        default:
            return false;
    }
}

}  // namespace ark
