#pragma once

#include <cstdint>
#include <string>

namespace ark {

// Why a source folder found empty is not backed up while the newest run of it holds
// `previousFiles` files: an unplugged disk leaves its mount point as an empty folder, and a run of
// it, purged down to the limit, would push out the runs that hold the files. The backup and its dry
// run give this same reason.
std::string EmptySourceReason(std::int64_t previousFiles);

}  // namespace ark
