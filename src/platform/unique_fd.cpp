/*
 * Manages descriptor ownership and the basic file work around it: opening regular files, stamping
 * their state and moving exact byte counts. Stamps of a path and of an open file come from one
 * conversion, so they can be compared with each other. The read and write loops carry on after
 * partial transfers and interrupted calls.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/faults.h"
#include "platform/file_attributes.h"

namespace ark {

void UniqueFd::reset(int fd) {
    // The result of this close is dropped; a caller that needs to know of late write errors calls
    // Close() first.
    Close();
    fd_ = fd;
}

bool UniqueFd::Close() {
    const int fd = fd_;
    // Cleared before closing, so a later Close() or the destructor cannot close the same number
    // again after the system has given it to another file. With nothing held, Close() reports
    // success.
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
}

int OpenRegularForReading(const char* path) {
    if (!IsRegularFile(path))
        return -1;
    const int fd = FaultOpen(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The entry may have been swapped for something else between the test and the open.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Offset 0 with length 0 covers the file from its start to its end.
void StartWriteback(int fd) {
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

void AdviseSequential(int fd) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

namespace {

FileStamp StampOf(const struct stat& st) {
    FileStamp stamp;
    stamp.size = static_cast<std::int64_t>(st.st_size);
    // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns become 2000000005.
    stamp.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    return stamp;
}

}  // namespace

bool StampOfFd(int fd, FileStamp& stamp) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    stamp = StampOf(st);
    return true;
}

bool StampOfPath(const char* path, FileStamp& stamp) {
    struct stat st {};
    if (::stat(path, &st) != 0)
        return false;
    stamp = StampOf(st);
    return true;
}

int ReadExactly(int fd, char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = FaultRead(fd, data + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // End of file sets no errno, so it needs an answer of its own.
        if (n == 0)
            return kErrShortened;
        // A short read is no failure: if 4 of 10 bytes arrive, the next round asks for 6 at `data`
        // + 4.
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    // A `size` of 0 succeeds without a write.
    while (size > 0) {
        const ssize_t n = FaultWrite(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace ark
