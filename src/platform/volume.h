#pragma once

#include <cstdint>
#include <string>

namespace ark {

// Free bytes of the volume holding `path`, from the nearest existing folder of the path;
// -1 when no part of the path exists or the volume cannot be asked.
std::int64_t VolumeFreeBytes(const std::string& path);

// Makes everything written to the file system holding `path` durable (syncfs); false on failure.
bool SyncFileSystem(const std::string& path);

}  // namespace ark
