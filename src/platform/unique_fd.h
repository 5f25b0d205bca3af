#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace ark {

// Owns a POSIX file descriptor: closed on every way out unless it was closed explicitly.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { Close(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    void reset(int fd = -1);
    // Closes now and reports whether the close succeeded (deferred write errors show up here).
    bool Close();

  private:
    int fd_;
};

// Opens a regular file (or a link to one) for reading without ever blocking: FIFOs, sockets and
// devices are refused before they are opened. -1 when it is not such a file or cannot be opened.
int OpenRegularForReading(const char* path);

// Advises the system that the file will be read once from start to end (a larger read-ahead).
void AdviseSequential(int fd);
// Asks the system to start writing the file's dirty pages to its disk now, without waiting for
// them: a copy whose data goes out while the next ones are made leaves less for the one sync at
// the end. No durability comes of it; a system without the call does nothing.
void StartWriteback(int fd);

// What tells one state of a file from another without reading it: a write moves the size or the
// modification time, and always the change time, which no program can set back.
struct FileStamp {
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    bool operator==(const FileStamp&) const = default;
};
// The stamp of an open file; false when it cannot be examined.
bool StampOfFd(int fd, FileStamp& stamp);
// The stamp of the file a path names now (links followed, as opening follows them).
bool StampOfPath(const char* path, FileStamp& stamp);

// What ReadExactly answers when the file ended before `size` bytes: it was shortened since it was
// measured, which is a change of the file, not a fault of the disk.
inline constexpr int kErrShortened = ENODATA;
// Reads exactly `size` bytes: 0, or the errno of the failure (kErrShortened when the file ended early).
int ReadExactly(int fd, char* data, std::size_t size);
// Writes all `size` bytes; false on any failure.
bool WriteAll(int fd, const char* data, std::size_t size);

}  // namespace ark
