#pragma once

#include <string>

namespace ark {

// Which file system holds a folder, in terms that stay the same when its disk is plugged in again at
// another device node: the file system's UUID where one can be found (the links of /dev/disk/by-uuid,
// else the device's superblock through libblkid), and statfs's f_fsid where that is not built from
// the device number (it is on FAT, exFAT, XFS and others, where only the UUID counts). Either part
// is empty when not known.
struct FileSystemIdentity {
    std::string uuid;
    std::string fsid;
    friend bool operator==(const FileSystemIdentity&, const FileSystemIdentity&) = default;
};

// The identity of the file system that holds `path` (links followed); empty parts when it cannot
// be examined.
FileSystemIdentity FileSystemIdentityOf(const std::string& path);

// Empty unless the two identities are known to name different file systems: the UUIDs differ when
// both have one, else the fsids differ when both have one (unknown is never a difference). Otherwise
// the difference in words: "UUID <now> (was <before>)" or "file system id <now> (was <before>)".
std::string FileSystemChange(const FileSystemIdentity& before, const FileSystemIdentity& now);

}  // namespace ark
