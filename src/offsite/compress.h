#pragma once

#include <cstddef>
#include <string>

#include "platform/status.h"

namespace ark::offsite {

// zlib streams for what the off-site copy sends of the catalogue: a job's recorded changes are rows
// of text and names that repeat from row to row, and shrink several times over. Compression comes
// before sealing (sealed bytes do not compress).

// The whole of `plain` as one zlib stream.
Status Compress(const std::string& plain, std::string& packed);
// The whole of a zlib stream; an error for a stream that is damaged, ends early, has bytes after
// its end, or would grow past `limit` bytes.
Status Decompress(const std::string& packed, std::string& plain, std::size_t limit);

}  // namespace ark::offsite
