#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ark {

// A read-only tree of folders, files, links and special entries that a file-system server (FUSE
// here, another OS's own elsewhere) shows under a mount point. Paths are given from the mount's
// root ("/" itself, "/a/b"), as bytes: a name may hold a newline or bytes that are not UTF-8.
// Every answer is 0 or a positive errno, which the server hands to the kernel as it is. The server
// may call a tree and its open files from several threads at once.

// What a stat of an entry shows.
struct MountedAttributes {
    std::uint32_t mode = 0;  // type and permission bits, as st_mode
    std::int64_t uid = 0;
    std::int64_t gid = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    std::uint64_t rdev = 0;
    std::uint32_t links = 1;
};

// An open file of the tree.
class MountedFile {
  public:
    virtual ~MountedFile() = default;
    // Fills `data` with up to `size` bytes from `offset`: the count read (fewer only at the end of
    // the file), or a negative errno.
    virtual long Read(char* data, std::size_t size, std::int64_t offset) = 0;
};

class MountedTree {
  public:
    virtual ~MountedTree() = default;
    virtual int Attributes(const std::string& path, MountedAttributes& attributes) = 0;
    // The entries directly in the folder `path`, with their attributes (no "." or "..").
    virtual int List(const std::string& path,
                     std::vector<std::pair<std::string, MountedAttributes>>& entries) = 0;
    virtual int LinkTarget(const std::string& path, std::string& target) = 0;
    virtual int Open(const std::string& path, std::unique_ptr<MountedFile>& file) = 0;
};

}  // namespace ark
