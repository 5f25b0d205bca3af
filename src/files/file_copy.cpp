#include "files/file_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "files/crypt.h"
#include "files/fs_common.h"
#include "files/store_layout.h"
#include "log/logger.h"
#include "platform/faults.h"
#include "platform/file_attributes.h"
#include "platform/unique_fd.h"

namespace ark {

namespace {

// How many bytes one read()/write() moves: whole 8,192-byte blocks, large enough that the system
// calls cost little next to the copy itself.
constexpr std::size_t kIoChunk = 256 * 1024;
// Checked copies of files from this size on are digested on a helper thread while this thread
// writes; for smaller ones starting the thread costs more than the overlap saves.
constexpr std::uint64_t kHashBehindFrom = 1024 * 1024;
// The chunks are those of the one-thread copy, so the checkpoint is reached between the same reads;
// larger ones were measured no faster.
constexpr std::size_t kHashBehindChunk = kIoChunk;
constexpr std::size_t kHashBehindSlots = 4;
// How many bytes one copy_file_range call is asked to move (a multiple of the block size).
constexpr std::size_t kKernelChunk = 4 * 1024 * 1024;

// A temporary file in the destination's folder, locked while it lives; removed unless it was
// renamed into place.
class TempFile {
  public:
    ~TempFile() {
        fd_.Close();
        if (!path_.empty() && !placed_)
            ::unlink(path_.c_str());
    }
    bool Create(const std::string& destination, mode_t mode) {
        std::string path;
        const int fd = CreateLockedTemp(destination, mode, path, lock_);
        if (fd < 0)
            return false;
        fd_.reset(fd);
        path_ = std::move(path);
        return true;
    }
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    bool Close() { return fd_.Close(); }
    void MarkPlaced() { placed_ = true; }

  private:
    // Declared first, so that it is released after the file is removed.
    TempLock lock_;
    UniqueFd fd_;
    std::string path_;
    bool placed_ = false;
};

std::uint64_t RandomPart() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value))
        return value;
    // No entropy to be had yet (early boot): the clock and a counter still make the name unique in
    // this process, and O_EXCL settles any clash with another.
    static std::atomic<std::uint64_t> counter{0};
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return now * 0x9E3779B97F4A7C15ull + counter++;
}

bool AllOf(const std::string& text, std::size_t from, std::size_t to, int (*test)(int)) {
    if (from >= to)
        return false;
    for (std::size_t i = from; i < to; ++i)
        if (!test(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

int IsLowerHex(int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

int IsDecimal(int c) {
    return c >= '0' && c <= '9';
}

// Splits the part of a new-form name after the prefix into host and pid; false for any other form.
bool SplitNewForm(const std::string& name, std::string& host) {
    const std::size_t prefix = std::strlen(kTempFilePrefix);
    if (name.size() < prefix + 20 || name.compare(0, prefix, kTempFilePrefix) != 0)
        return false;
    const std::size_t randomAt = name.size() - 16;
    if (name[randomAt - 1] != '-' || !AllOf(name, randomAt, name.size(), IsLowerHex))
        return false;
    const std::size_t pidEnd = randomAt - 1;
    const std::size_t dash = name.rfind('-', pidEnd - 1);
    if (dash == std::string::npos || dash < prefix + 1 || !AllOf(name, dash + 1, pidEnd, IsDecimal))
        return false;
    host = name.substr(prefix, dash - prefix);
    return true;
}

// Reads up to `size` bytes, fewer only at the end of the file; -1 on error.
ssize_t ReadFull(int fd, char* data, std::size_t size) {
    std::size_t total = 0;
    while (total < size) {
        const ssize_t n = FaultRead(fd, data + total, size - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

// Copies from the current offsets until the end of the source.
bool CopyPlain(int in, int out) {
    std::vector<char> buffer(kIoChunk);
    while (true) {
        const ssize_t n = ReadFull(in, buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!WriteAll(out, buffer.data(), static_cast<std::size_t>(n)))
            return false;
    }
}

// The kernel-side copy: copy_file_range, else sendfile, else the plain loop, whichever this pair
// of file systems supports.
bool CopyKernel(int in, int out) {
    bool any = false;
    while (true) {
        const ssize_t n = FaultCopyFileRange(in, out, 1 << 30);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (any || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP))
            return false;
        break;
    }
    while (true) {
        const ssize_t n = FaultSendfile(out, in, 1 << 30);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (any || (errno != EINVAL && errno != ENOSYS))
            return false;
        break;
    }
    return CopyPlain(in, out);
}

// The MD5 of what was written, read back from the start of the temporary file.
bool DigestOfWritten(const TempFile& temp, std::string& digest) {
    UniqueFd fd(FaultOpen(temp.path().c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    std::vector<char> buffer(kIoChunk);
    Md5 md5;
    while (true) {
        const ssize_t n = ReadFull(fd.get(), buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (n == 0)
            break;
        md5.Update(buffer.data(), static_cast<std::size_t>(n));
    }
    digest = md5.HexDigest();
    return true;
}

void SyncFolderOf(const std::string& path) {
    const std::string part = FSGetPathPart(path);
    const std::string folder = part.empty() ? std::string(".") : part;
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        FaultFsync(fd.get());
}

enum class Placement { kReplace, kNoReplace };

// How a method moves the bytes into the temporary file. `md5`, when not null, is to be fed with
// every byte written; a method that cannot do that leaves `hashed` false and the copy is read back.
using FillFn = bool (*)(int in, int out, std::int64_t size, Md5* md5, bool& hashed,
                        const Checkpoint& perBlock);

// The frame every method shares: open the source (regular files only, never blocking), write a
// temporary copy beside the destination, check it, and only then put it in the destination's place.
bool CopyThroughTemp(const std::string& source, const std::string& destination, Placement placement,
                     CopyCheck* check, FillFn fill, const Checkpoint& perBlock) {
    // Keeps the errno of the step that failed, read before any clean-up can change it.
    auto failed = [check](int err) {
        if (check)
            check->error = err != 0 ? err : EIO;
        return false;
    };
    UniqueFd in(check && check->storedCopy ? OpenStoredCopy(source, *check)
                                           : OpenRegularForReading(source.c_str()));
    if (in.get() < 0)
        return check && check->damaged ? false : failed(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        return failed(errno);
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    struct stat existing {};
    if (placement == Placement::kNoReplace && ::lstat(destination.c_str(), &existing) == 0)
        return failed(EEXIST);

    TempFile temp;
    if (!temp.Create(destination, (st.st_mode & 0777) | S_IRUSR))
        return failed(errno);

    const bool wantDigest = check && !check->expectedMd5.empty();
    Md5 md5;
    bool hashed = false;
    if (!fill(in.get(), temp.fd(), static_cast<std::int64_t>(st.st_size), wantDigest ? &md5 : nullptr, hashed,
              perBlock)) {
        // A source that shrank while it was copied has changed, as a digest mismatch would show.
        if (errno == kErrShortened && wantDigest) {
            check->mismatch = true;
            check->error = 0;
            return false;
        }
        return failed(errno);
    }
    if (wantDigest) {
        std::string digest;
        if (hashed)
            digest = md5.HexDigest();
        else if (!DigestOfWritten(temp, digest))
            return failed(errno);
        if (::strcasecmp(digest.c_str(), check->expectedMd5.c_str()) != 0) {
            check->mismatch = true;
            check->error = 0;
            return false;
        }
    }
    const bool durable = check && check->durable;
    if (durable && FaultFsync(temp.fd()) != 0)
        return failed(errno);
    // Copies are made durable together by one sync at the end; the data of a large one starts out
    // now, while the next ones are made, instead of all at once then. Small ones are left to that
    // sync, which writes them together rather than one request each.
    if (!durable && st.st_size >= kWritebackFrom)
        StartWriteback(temp.fd());
    if (!temp.Close())
        return failed(errno);

    const bool placed = placement == Placement::kReplace
                            ? FaultRename(temp.path().c_str(), destination.c_str()) == 0
                            : RenameNoReplace(temp.path(), destination);
    if (!placed)
        return failed(errno);
    temp.MarkPlaced();
    if (durable)
        SyncFolderOf(destination);
    return true;
}

bool FillKernel(int in, int out, std::int64_t, Md5*, bool& hashed, const Checkpoint&) {
    hashed = false;
    return CopyKernel(in, out);
}

bool FillPlain(int in, int out, std::int64_t, Md5*, bool& hashed, const Checkpoint&) {
    hashed = false;
    return CopyPlain(in, out);
}

// Copies exactly the length the source had when opened: its whole blocks of 8,192 bytes, reaching
// the caller's checkpoint once after each, then the remainder. Several blocks move per system call.
// When no digest is wanted the bytes need not pass through this process: the kernel moves them
// (copy_file_range) in the same whole blocks, with the same checkpoints.
enum class KernelCopy { kDone, kFailed, kUnsupported };

KernelCopy BlocksInKernel(int in, int out, std::uint64_t total, const Checkpoint& perBlock) {
    std::uint64_t done = 0;
    while (done < total) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kKernelChunk, total - done));
        const ssize_t n = FaultCopyFileRange(in, out, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
                return KernelCopy::kUnsupported;
            return KernelCopy::kFailed;
        }
        // A source that shrank since it was opened cannot give the length it had: the copy fails.
        if (n == 0) {
            errno = kErrShortened;
            return KernelCopy::kFailed;
        }
        const std::uint64_t blocksBefore = done / kBlockSize;
        done += static_cast<std::uint64_t>(n);
        for (std::uint64_t b = blocksBefore; b < done / kBlockSize; ++b)
            Reach(perBlock);
    }
    return KernelCopy::kDone;
}

// A ring of chunk buffers shared by this thread, which reads each chunk and writes it, and a helper
// thread that digests the same chunks in the same order. A buffer is filled again only once the
// helper has digested it (and this thread, which writes it before reading the next one, is done with
// it), so the digest covers exactly the bytes written. The helper is stopped and joined on every way
// out.
class HashBehind {
  public:
    HashBehind(Md5& md5, std::uint64_t total) : md5_(md5) {
        const std::uint64_t chunks = (total + kHashBehindChunk - 1) / kHashBehindChunk;
        const auto slots = static_cast<std::size_t>(std::min<std::uint64_t>(kHashBehindSlots, chunks));
        for (std::size_t i = 0; i < slots; ++i)
            slots_[i].data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kHashBehindChunk, total)));
        slotCount_ = slots;
        helper_ = std::thread([this] { Work(); });
    }
    ~HashBehind() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (helper_.joinable())
            helper_.join();
    }
    HashBehind(const HashBehind&) = delete;
    HashBehind& operator=(const HashBehind&) = delete;

    std::size_t ChunkSize() const { return slots_[0].data.size(); }

    // The next buffer to fill, once the helper has digested what it held.
    char* Acquire() {
        Slot& slot = slots_[next_ % slotCount_];
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !slot.filled; });
        return slot.data.data();
    }

    // Hands the acquired buffer, holding `size` bytes, to the helper. The caller may go on reading
    // it (to write it) until its next Acquire.
    void Publish(std::size_t size) {
        Slot& slot = slots_[next_ % slotCount_];
        ++next_;
        {
            std::lock_guard lock(mutex_);
            slot.size = size;
            slot.filled = true;
        }
        changed_.notify_all();
    }

    // Waits until every published chunk is digested and the helper has ended; the digest is then
    // complete in the Md5 given.
    void Finish() {
        {
            std::unique_lock lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        helper_.join();
    }

  private:
    struct Slot {
        std::vector<char> data;
        std::size_t size = 0;
        bool filled = false;
    };

    void Work() {
        for (std::uint64_t i = 0;; ++i) {
            Slot& slot = slots_[i % slotCount_];
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || slot.filled || finished_; });
                // Chunks are published before Finish, so an empty slot after it means all are done.
                if (stop_ || !slot.filled)
                    return;
            }
            md5_.Update(slot.data.data(), slot.size);
            {
                std::lock_guard lock(mutex_);
                slot.filled = false;
            }
            changed_.notify_all();
        }
    }

    Md5& md5_;
    std::array<Slot, kHashBehindSlots> slots_;
    std::size_t slotCount_ = 1;
    std::uint64_t next_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool finished_ = false;
    std::thread helper_;
};

// Moves `total` bytes through this process, one chunk at a time, reaching `perBlock` once per whole
// block. `acquire()` gives the buffer for the next chunk (of `chunk` bytes at most) and
// `publish(size)` is told each chunk just read, before it is written.
template <class Acquire, class Publish>
bool ChunkLoop(int in, int out, std::uint64_t total, std::size_t chunk, Acquire&& acquire, Publish&& publish,
               const Checkpoint& perBlock) {
    std::uint64_t done = 0;
    while (done < total) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - done));
        char* data = acquire();
        // A source that shrank since it was opened cannot give the length it had: the copy fails.
        if (const int err = ReadExactly(in, data, want)) {
            errno = err;
            return false;
        }
        publish(data, want);
        if (!WriteAll(out, data, want))
            return false;
        const std::uint64_t blocksBefore = done / kBlockSize;
        done += want;
        for (std::uint64_t b = blocksBefore; b < done / kBlockSize; ++b)
            Reach(perBlock);
    }
    return true;
}

// The checked copy of a large file: the digest is computed on a helper thread while this thread
// writes. kUnsupported when no thread can be had.
KernelCopy BlocksHashedBehind(int in, int out, std::uint64_t total, Md5& md5, const Checkpoint& perBlock) {
    std::unique_ptr<HashBehind> behind;
    try {
        behind = std::make_unique<HashBehind>(md5, total);
    } catch (const std::system_error&) {
        return KernelCopy::kUnsupported;
    }
    const bool copied = ChunkLoop(
        in, out, total, behind->ChunkSize(), [&] { return behind->Acquire(); },
        [&](const char*, std::size_t size) { behind->Publish(size); }, perBlock);
    if (!copied)
        return KernelCopy::kFailed;
    behind->Finish();
    return KernelCopy::kDone;
}

bool FillBlocks(int in, int out, std::int64_t size, Md5* md5, bool& hashed, const Checkpoint& perBlock) {
    hashed = md5 != nullptr;
    if (size <= 0)
        return true;
    const auto total = static_cast<std::uint64_t>(size);
    if (!md5) {
        const KernelCopy kernel = BlocksInKernel(in, out, total, perBlock);
        if (kernel != KernelCopy::kUnsupported)
            return kernel == KernelCopy::kDone;
    } else if (total >= kHashBehindFrom) {
        const KernelCopy behind = BlocksHashedBehind(in, out, total, *md5, perBlock);
        if (behind != KernelCopy::kUnsupported)
            return behind == KernelCopy::kDone;
    }
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kIoChunk, total)));
    return ChunkLoop(
        in, out, total, buffer.size(), [&] { return buffer.data(); },
        [&](const char* data, std::size_t want) {
            if (md5)
                md5->Update(data, want);
        },
        perBlock);
}

}  // namespace

int OpenStoredCopy(const std::string& path, CopyCheck& check) {
    auto damaged = [&check](const struct stat& st) {
        check.damage = StoredCopyProblem(st, check.expectedSize);
        if (check.damage.empty())
            return false;
        check.damaged = true;
        check.error = 0;
        return true;
    };
    struct stat st {};
    // Asked before the open, so that a FIFO or a device planted in the store is never opened.
    if (::lstat(path.c_str(), &st) != 0)
        return -1;
    if (damaged(st))
        return -1;
    const int fd = FaultOpen(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) {
            st.st_mode = S_IFLNK;
            damaged(st);
        }
        return -1;
    }
    // The entry may have been swapped between the look and the open.
    if (::fstat(fd, &st) != 0 || damaged(st)) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::string TempFileName(const std::string& host, long pid, std::uint64_t random) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
    return kTempFilePrefix + host + "-" + std::to_string(pid) + "-" + hex;
}

std::string TempHostName() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
        std::strcpy(buffer, "localhost");
    std::string host(buffer);
    if (host.size() > 64)
        host.resize(64);
    for (char& c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
            c = '_';
    return host;
}

bool IsTempFileNameOf(const std::string& name, const std::string& host) {
    std::string made;
    return SplitNewForm(name, made) && made == host;
}

bool IsTempFileName(const std::string& name) {
    std::string host;
    if (SplitNewForm(name, host))
        return true;
    const std::size_t prefix = std::strlen(kTempFilePrefix);
    if (name.compare(0, prefix, kTempFilePrefix) != 0)
        return false;
    // The older forms: PID-STAMP-N and PID-ahead-N.
    const std::size_t first = name.find('-', prefix);
    const std::size_t second = first == std::string::npos ? first : name.find('-', first + 1);
    if (second == std::string::npos || !AllOf(name, prefix, first, IsDecimal) ||
        !AllOf(name, second + 1, name.size(), IsDecimal))
        return false;
    return name.compare(first + 1, second - first - 1, "ahead") == 0 ||
           AllOf(name, first + 1, second, IsDecimal);
}

TempLock::~TempLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool TempLock::Take(int fd, const std::string& path) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return false;
    struct stat opened {
    }, named{};
    if (::flock(own, LOCK_EX | LOCK_NB) != 0 || ::fstat(own, &opened) != 0 ||
        ::lstat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
        opened.st_dev != named.st_dev) {
        ::close(own);
        return false;
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = own;
    return true;
}

int CreateLockedTemp(const std::string& destination, mode_t mode, std::string& path, TempLock& lock) {
    static const std::string host = TempHostName();
    const std::string folder = FSGetPathPart(destination);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = folder + TempFileName(host, static_cast<long>(::getpid()), RandomPart());
        const int fd = FaultOpen(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno != EEXIST)
                return -1;
            continue;
        }
        // A clean-up by another restore may take the name between the open and the lock: then the
        // file is no longer this one's, and another name is tried.
        if (lock.Take(fd, candidate)) {
            path = std::move(candidate);
            return fd;
        }
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    errno = EEXIST;
    return -1;
}

int RemoveStaleTempFiles(FileReport& report, const std::string& folder) {
    static const std::string host = TempHostName();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()), ::closedir);
    if (!dir)
        return 0;
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != kPathSeparator)
        prefix += kPathSeparator;
    int removed = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!IsTempFileNameOf(name, host))
            continue;
        const std::string path = prefix + name;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {
        }, named{};
        if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
            continue;
        // Its writer holds the lock until the file is renamed or removed: a free lock is a writer gone.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (::lstat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino ||
            named.st_dev != opened.st_dev)
            continue;
        if (::unlink(path.c_str()) == 0) {
            ++removed;
            report.Log(kLogAdvanced, "Removed " + path + ", left by an interrupted copy");
        }
    }
    return removed;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (FaultRenameat2(from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return false;
    return FaultRename(from.c_str(), to.c_str()) == 0;
}

bool CopyFileMode(FileReport& report, const std::string& source, const std::string& destination, int mode,
                  CopyCheck* check, const Checkpoint& perBlock) {
    bool result = false;
    switch (mode) {
        case 1:
            result = CopyFileApi(source, destination, check);
            break;
        case 2:
            result = CopyFileScripting(source, destination, check);
            break;
        case 3:
            result = CopyFileBlocks(source, destination, check, perBlock);
            break;
        default:
            break;
    }
    if (report.Wants(kLogTrace))
        report.Log(kLogTrace,
                   "CopyMode = " + std::to_string(mode) + ". Returned: " + (result ? "True" : "False"));
    return result;
}

bool CopyFileApi(const std::string& source, const std::string& destination, CopyCheck* check) {
    return CopyThroughTemp(source, destination, Placement::kNoReplace, check, FillKernel, {});
}

bool CopyFileScripting(const std::string& source, const std::string& destination, CopyCheck* check) {
    return CopyThroughTemp(source, destination, Placement::kReplace, check, FillPlain, {});
}

bool CopyFileBlocks(const std::string& source, const std::string& destination, CopyCheck* check,
                    const Checkpoint& perBlock) {
    return CopyThroughTemp(source, destination, Placement::kReplace, check, FillBlocks, perBlock);
}

}  // namespace ark
