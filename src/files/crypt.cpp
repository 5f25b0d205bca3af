#include "files/crypt.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/faults.h"
#include "platform/file_attributes.h"
#include "platform/unique_fd.h"

namespace ark {

namespace {

// How many bytes one read() moves and EVP digests in one call: whole 8,192-byte blocks, small
// enough to stay in the processor's cache between the read and the digest.
constexpr std::size_t kReadChunk = 256 * 1024;
// Files from this size on are read ahead on a helper thread; smaller ones are not worth a thread.
constexpr std::uint64_t kReadAheadFrom = 4 * kReadChunk;
constexpr std::size_t kReadAheadSlots = 4;

struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Feeds `total` bytes of the file to `consume` chunk by chunk, reading on this thread.
template <class Consume>
int ReadInline(int fd, std::uint64_t total, Consume& consume) {
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, total)));
    for (std::uint64_t done = 0; done < total;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - done));
        if (const int err = ReadExactly(fd, buffer.data(), want))
            return err;
        consume(buffer.data(), want);
        done += want;
    }
    return 0;
}

// As ReadInline, but a helper thread reads the next chunks while this thread digests the current
// one, so that copying the bytes out of the page cache costs the digest no time. Only the reading
// moves: the digest and every message-loop call stay on the calling thread, in the same order.
template <class Consume>
int ReadAhead(int fd, std::uint64_t total, Consume& consume) {
    struct Slot {
        std::vector<char> data = std::vector<char>(kReadChunk);
        std::size_t size = 0;
        bool filled = false;
    };
    std::array<Slot, kReadAheadSlots> slots;
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    int readError = 0;
    const std::uint64_t chunks = (total + kReadChunk - 1) / kReadChunk;

    std::thread reader([&] {
        for (std::uint64_t i = 0; i < chunks; ++i) {
            Slot& slot = slots[i % kReadAheadSlots];
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || !slot.filled; });
                if (stop)
                    return;
            }
            const std::uint64_t offset = i * kReadChunk;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, total - offset));
            const int err = ReadExactly(fd, slot.data.data(), want);
            std::lock_guard lock(mutex);
            if (err) {
                readError = err;
                changed.notify_all();
                return;
            }
            slot.size = want;
            slot.filled = true;
            changed.notify_all();
        }
    });
    // Stops and joins the reader on every way out, a throwing consumer included.
    struct Join {
        std::thread& thread;
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& stop;
        ~Join() {
            {
                std::lock_guard lock(mutex);
                stop = true;
            }
            changed.notify_all();
            thread.join();
        }
    } join{reader, mutex, changed, stop};

    for (std::uint64_t i = 0; i < chunks; ++i) {
        Slot& slot = slots[i % kReadAheadSlots];
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return slot.filled || readError != 0; });
            if (!slot.filled)
                return readError;
        }
        consume(slot.data.data(), slot.size);
        std::lock_guard lock(mutex);
        slot.filled = false;
        changed.notify_all();
    }
    return 0;
}

}  // namespace

struct Md5::Impl {
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx{EVP_MD_CTX_new()};
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
    if (!impl_->ctx)
        throw std::bad_alloc();
    Reset();
}

Md5::~Md5() = default;

void Md5::Reset() {
    if (EVP_DigestInit_ex(impl_->ctx.get(), EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 is not available");
}

void Md5::Update(const void* data, std::size_t size) {
    if (size > 0)
        EVP_DigestUpdate(impl_->ctx.get(), data, size);
}

std::string Md5::HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(impl_->ctx.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0f];
    }
    Reset();
    return text;
}

namespace {

// The digest of a regular file, or the failure as the error report tells it.
FileDigest HashRegularFile(const std::string& path, const Checkpoint& perBlock) {
    // `actual` is what the caller acts on; the report keeps the numbers it always had.
    auto fail = [&](int err, const std::string& what, int actual = 0) {
        FileDigest failed;
        failed.error = actual != 0 ? actual : err;
        failed.status = Status::Error(StatusCodeOfErrno(failed.error), what + ": " + path, err);
        return failed;
    };
    try {
        // Opening a FIFO or a device could block or have side effects: only regular files are read.
        struct stat probe {};
        if (::stat(path.c_str(), &probe) != 0) {
            const int err = errno;
            return fail(EINVAL, "Not a regular file", err);
        }
        if (!S_ISREG(probe.st_mode))
            return fail(EINVAL, "Not a regular file");
        UniqueFd fd(FaultOpen(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) {
            const int err = errno;
            return fail(err, std::strerror(err));
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return fail(EINVAL, "Not a regular file");
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

        // The digest covers the length the file had when opened: its whole blocks, the caller's
        // checkpoint reached once after each, then the remainder.
        const auto total = static_cast<std::uint64_t>(st.st_size);
        Md5 md5;
        std::uint64_t done = 0;
        auto digest = [&](const char* data, std::size_t size) {
            md5.Update(data, size);
            const std::uint64_t blocksBefore = done / kBlockSize;
            done += size;
            for (std::uint64_t b = blocksBefore; b < done / kBlockSize; ++b)
                Reach(perBlock);
        };
        const int err = total >= kReadAheadFrom ? ReadAhead(fd.get(), total, digest)
                                                : ReadInline(fd.get(), total, digest);
        // A shortened file keeps the error number it was always reported with.
        if (err == kErrShortened)
            return fail(EIO, "File shortened while being read", err);
        if (err != 0)
            return fail(err, std::strerror(err));
        FileDigest result;
        result.md5 = md5.HexDigest();
        return result;
    } catch (const std::bad_alloc&) {
        return fail(7, "Out of memory", ENOMEM);
    } catch (const std::exception& e) {
        return fail(51, e.what());
    }
}

}  // namespace

FileDigest DigestFile(const std::string& path, const Checkpoint& perBlock) {
    return HashRegularFile(path, perBlock);
}

std::string GetFileMD5(const std::string& path, const Checkpoint& perBlock) {
    return HashRegularFile(path, perBlock).md5;
}

std::string HashFile(int algorithm, const std::string& path) {
    if (algorithm != kHashMd5)
        return {};
    return HashRegularFile(path, {}).md5;
}

}  // namespace ark
