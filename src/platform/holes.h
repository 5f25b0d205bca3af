#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ark {

// The parts of a sparse file that hold data, as (offset, length) in order; what lies between and
// after them up to the file's size are holes, which read as zeros and take no room on the disk.
using DataExtents = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Whether the regular file `path` of `size` bytes has holes, asked of the file system with
// SEEK_DATA/SEEK_HOLE, and then its data extents in `out` (none for a file that is one hole). False,
// with `out` empty, when it has none or the file system cannot say.
bool DataExtentsOf(const std::string& path, std::int64_t size, DataExtents& out);

// Extents as one value for the catalogue ("H", then each offset and length as 8 little-endian
// bytes), and back; Unpack is false for a value not of that form.
std::string PackExtents(const DataExtents& extents);
bool UnpackExtents(std::string_view packed, DataExtents& out);

// Deallocates every part of the open file `fd` (of `size` bytes) outside `extents`, which must read
// as zeros already: its content stays, its holes become those recorded. 0, or the errno of the
// first failure (EOPNOTSUPP where the file system has no holes).
int PunchHoles(int fd, std::int64_t size, const DataExtents& extents);

}  // namespace ark
