/*
 * Opens a path in two stages: open(2) without truncation and without following a final link, then
 * checks on the descriptor itself, so the file tested is the file handed back. Truncation and the
 * return to blocking mode wait until the type is known, and a failure after the open closes the
 * descriptor.
 */
#include "platform/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ark {

int OpenRegularFile(const std::string& path, int flags, mode_t mode, std::string* reason) {
    auto fail = [&](const std::string& why) {
        if (reason)
            *reason = why;
        return -1;
    };
    const bool truncate = (flags & O_TRUNC) != 0;
    // O_NONBLOCK keeps the open itself from waiting for a FIFO's other end; the type test after it
    // then refuses the FIFO.
    const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        const int number = errno;
        if (number == ELOOP)
            return fail(path + " is a link; it is not followed");
        // A FIFO opened for writing only, with O_NONBLOCK, gives ENXIO while nobody reads it.
        if (number == ENXIO)
            return fail(path + " is not a regular file");
        return fail(path + ": " + std::strerror(number));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(path + " is not a regular file");
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 ||
        (truncate && ::ftruncate(fd, 0) != 0)) {
        // Saved first, because close may overwrite errno.
        const int number = errno;
        ::close(fd);
        return fail(path + ": " + std::strerror(number));
    }
    return fd;
}

}  // namespace ark
