#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/status.h"

namespace ark {

// Free bytes of the volume holding `path`, from the nearest existing folder of the path;
// -1 when no part of the path exists or the volume cannot be asked.
std::int64_t VolumeFreeBytes(const std::string& path);

// Makes everything written to the file system holding `path` durable (syncfs). A failure has the
// errno's kind and number and the system's text for it ("Input/output error"); the caller names
// the folder, as only it knows what was to be made durable.
Status SyncFileSystem(const std::string& path);

// Names one file or folder on this machine, however a path spells it: the device that holds it and
// its inode there.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileIdHash {
    std::size_t operator()(const FileId& id) const noexcept {
        return static_cast<std::size_t>(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
    }
};

// The id of what `path` names, links followed; nullopt when it cannot be examined.
std::optional<FileId> FileIdOf(const std::string& path);

// True when the folder `path` lies on a file system that shows the kernel's own state instead of
// files (proc, sysfs, devtmpfs, devpts, cgroup, cgroup2): its entries are not user data, reading
// them can block or never end, and its trees can be as large as the machine.
bool IsPseudoFileSystem(const std::string& path);

}  // namespace ark
