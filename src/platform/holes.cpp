#include "platform/holes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace ark {

bool DataExtentsOf(const std::string& path, std::int64_t size, DataExtents& out) {
    out.clear();
    if (size <= 0)
        return false;
    // O_NONBLOCK: the file was a regular file when it was stamped, but a FIFO put in its place must
    // not hang the run.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    std::int64_t at = 0;
    while (at < size) {
        const off_t data = ::lseek(fd.get(), at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break;  // only a hole up to the end
            out.clear();
            return false;
        }
        off_t hole = ::lseek(fd.get(), data, SEEK_HOLE);
        if (hole < 0) {
            out.clear();
            return false;
        }
        if (hole > size)
            hole = static_cast<off_t>(size);
        if (hole > data)
            out.emplace_back(data, hole - data);
        at = hole;
    }
    // One extent over the whole file is no hole at all.
    if (out.size() == 1 && out[0].first == 0 && out[0].second == size) {
        out.clear();
        return false;
    }
    return true;
}

std::string PackExtents(const DataExtents& extents) {
    // A mark first, so that a file that is one hole (no extent) still has a value.
    std::string packed = "H";
    const auto put = [&](std::int64_t v) {
        for (int i = 0; i < 8; ++i)
            packed += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
    };
    for (const auto& [offset, length] : extents) {
        put(offset);
        put(length);
    }
    return packed;
}

bool UnpackExtents(std::string_view packed, DataExtents& out) {
    out.clear();
    if (packed.empty() || packed[0] != 'H' || packed.size() % 16 != 1)
        return false;
    packed.remove_prefix(1);
    const auto get = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(packed[at + i])) << (8 * i);
        return static_cast<std::int64_t>(v);
    };
    std::int64_t end = 0;
    for (std::size_t at = 0; at < packed.size(); at += 16) {
        const std::int64_t offset = get(at), length = get(at + 8);
        if (offset < end || length <= 0)
            return false;
        out.emplace_back(offset, length);
        end = offset + length;
    }
    return true;
}

int PunchHoles(int fd, std::int64_t size, const DataExtents& extents) {
    std::int64_t at = 0;
    const auto punch = [&](std::int64_t from, std::int64_t to) {
        if (to <= from)
            return 0;
        return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) == 0 ? 0 : errno;
    };
    for (const auto& [offset, length] : extents) {
        if (const int error = punch(at, offset))
            return error;
        at = offset + length;
    }
    return punch(at, size);
}

}  // namespace ark
