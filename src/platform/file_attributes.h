#pragma once

#include <cstdint>
#include <string>

namespace ark {

// Attribute bits with the values of the Windows file-attribute word.
enum FileAttribute : std::uint32_t {
    kAttrReadOnly = 0x1,
    kAttrHidden = 0x2,
    kAttrSystem = 0x4,
    kAttrDirectory = 0x10,
    kAttrArchive = 0x20,
    kAttrNormal = 0x80,
    kAttrTemporary = 0x100,
    kAttrCompressed = 0x800,
};

// The attribute word of an entry with the POSIX meanings: hidden = the name begins with ".";
// system = not a regular file, folder or link to one (FIFO, socket, device, dangling link);
// read-only = no write permission for this process; directory = a folder or a link to one.
// `name` is the entry's own name, `path` its full path. 0 when the entry cannot be examined.
std::uint32_t FileAttributes(const std::string& path, const std::string& name);

// True for a regular file or a link to one: the only kind of entry that is ever opened for reading.
bool IsRegularFile(const std::string& path);

}  // namespace ark
