#include "platform/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/faults.h"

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

bool SyncFileSystem(const std::string& path) {
    auto folder = NearestExistingFolder(path);
    if (!folder)
        return false;
    int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = FaultSyncfs(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace ark
