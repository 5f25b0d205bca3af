#include "backup/copy_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "files/crypt.h"
#include "files/file_copy.h"
#include "files/fs_common.h"
#include "files/store_layout.h"
#include "platform/faults.h"
#include "platform/unique_fd.h"

namespace ark {

namespace {

// How long the loop waits for a helper's copy before it reaches the caller's checkpoint again.
constexpr auto kPoll = std::chrono::milliseconds(4);

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Creates the two digest folders of a stored file's place below the store's Files folder, which
// must be there: a disk unplugged during the run leaves an empty mount point, and a copy made into it
// would fill the system disk. Several helpers may create the same folder at once, so one that
// already exists is success.
bool MakeDigestFolders(const std::string& filesFolder, const std::string& filePath) {
    struct stat st {};
    if (::stat(filesFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    for (std::size_t pos = filePath.find('/', filesFolder.size() + 1); pos != std::string::npos;
         pos = filePath.find('/', pos + 1)) {
        const std::string folder = filePath.substr(0, pos);
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

}  // namespace

std::string DigestQuietly(const std::string& path) {
    UniqueFd fd(OpenRegularForReading(path.c_str()));
    if (fd.get() < 0)
        return {};
    AdviseSequential(fd.get());
    std::vector<char> buffer(1 << 20);
    Md5 md5;
    while (true) {
        const ssize_t n = FaultRead(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        md5.Update(buffer.data(), static_cast<std::size_t>(n));
    }
    return md5.HexDigest();
}

CopyAhead::CopyAhead(Options options) : options_(std::move(options)) {}

CopyAhead::~CopyAhead() {
    Stop();
    std::unique_lock lock(mutex_);
    writerFree_.wait(lock, [this] { return activeWriters_ == 0; });
}

void CopyAhead::Stop() {
    stop_ = true;
    std::lock_guard lock(mutex_);
    writerFree_.notify_all();
}

void CopyAhead::Offer(const std::string& path, const std::string& md5, std::int64_t size) {
    if (size <= 0 || md5.empty() || stop_.load())
        return;
    const std::string current = CurrentStoredPlace(options_.filesFolder, md5);
    // A legacy copy is moved, and a damaged one replaced, by the loop itself. Asked outside the lock;
    // a copy renamed meanwhile is still in made_, and one already taken makes the rename fail.
    const bool stored = AnyStoredPlace(options_.filesFolder, md5, Exists);
    {
        std::unique_lock lock(mutex_);
        if (stored || claimed_.count(md5) || loopHeld_.count(md5) || made_.count(md5)) {
            ++counts_.present;
            return;
        }
        claimed_.insert(md5);
        writerFree_.wait(lock, [this] { return activeWriters_ < options_.writers || stop_.load(); });
        // The free-space rule of the loop ("more free than the file's size"), with the copies
        // being written counted as if their bytes were already gone.
        if (stop_.load() || options_.freeBytes() - inFlight_ <= size) {
            if (!stop_.load())
                ++counts_.noRoom;
            claimed_.erase(md5);
            writerFree_.notify_all();
            return;
        }
        ++activeWriters_;
        inFlight_ += size;
    }
    // The first look was outside the lock: another helper's copy of this content may have been
    // renamed into place and taken by the loop since (then it is in no set here). Asked again now
    // that this helper holds the claim, the rename of any earlier copy has happened before.
    if (AnyStoredPlace(options_.filesFolder, md5, Exists)) {
        std::lock_guard lock(mutex_);
        --activeWriters_;
        inFlight_ -= size;
        claimed_.erase(md5);
        ++counts_.present;
        writerFree_.notify_all();
        return;
    }

    bool mismatch = false;
    bool copied = MakeDigestFolders(options_.filesFolder, current) &&
                  options_.copy(path, current, md5, mismatch, stop_);
    const bool verifyFailed = copied && options_.verify && options_.digest(current) != md5;

    std::lock_guard lock(mutex_);
    --activeWriters_;
    inFlight_ -= size;
    EndClaim(md5, copied, verifyFailed);
}

void CopyAhead::EndClaim(const std::string& md5, bool copied, bool verifyFailed) {
    claimed_.erase(md5);
    if (copied) {
        made_.emplace(md5, verifyFailed);
        wrote_ = true;
        ++counts_.copied;
    } else {
        ++counts_.failed;
    }
    writerFree_.notify_all();
}

CopyAhead::Pending::~Pending() {
    fd_.Close();
    if (!path_.empty() && !placed_)
        ::unlink(path_.c_str());
    std::lock_guard lock(owner_.mutex_);
    --owner_.activeWriters_;
    owner_.inFlight_ -= size_;
    owner_.writerFree_.notify_all();
}

std::unique_ptr<CopyAhead::Pending> CopyAhead::Begin(std::int64_t size, unsigned mode) {
    if (size <= 0 || stop_.load())
        return nullptr;
    std::unique_ptr<Pending> pending;
    {
        std::unique_lock lock(mutex_);
        writerFree_.wait(lock, [this] { return activeWriters_ < options_.writers || stop_.load(); });
        // The free-space rule of Offer; a refused file is only digested, and Offer refuses it too.
        if (stop_.load() || options_.freeBytes() - inFlight_ <= size)
            return nullptr;
        ++activeWriters_;
        inFlight_ += size;
        // From here on the writer and the bytes are given back when `pending` goes.
        pending = std::make_unique<Pending>(Pending::Key(), *this, size);
    }
    // Spread over the digest folders, as the stored copies are: thousands of files made, renamed
    // and removed in one folder make every helper wait for that folder's lock.
    static std::atomic<std::uint32_t> counter{0};
    const std::uint32_t n = counter++;
    char spread[5];
    std::snprintf(spread, sizeof spread, "%04x", static_cast<unsigned>(((n * 2654435761u) >> 16) & 0xffffu));
    const std::string path = FSGetPathPart(CurrentStoredPlace(options_.filesFolder, spread)) +
                             kTempFilePrefix + std::to_string(::getpid()) + "-ahead-" + std::to_string(n);
    // Never in a Files folder that is not there: an unplugged disk leaves an empty mount point.
    if (!MakeDigestFolders(options_.filesFolder, path))
        return nullptr;
    const int fd = FaultOpen(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                             static_cast<mode_t>((mode & 0777) | S_IRUSR));
    if (fd < 0)
        return nullptr;
    pending->fd_.reset(fd);
    pending->path_ = path;
    return pending;
}

void CopyAhead::Place(std::unique_ptr<DigestSink> sink, const std::string& md5) {
    auto* pending = dynamic_cast<Pending*>(sink.get());
    if (!pending || pending->fd_.get() < 0)
        return;
    const std::string current = CurrentStoredPlace(options_.filesFolder, md5);
    const auto stored = [&] { return AnyStoredPlace(options_.filesFolder, md5, Exists); };
    {
        std::lock_guard lock(mutex_);
        if (stop_.load() || claimed_.count(md5) || loopHeld_.count(md5) || made_.count(md5)) {
            if (!stop_.load())
                ++counts_.present;
            return;
        }
        claimed_.insert(md5);
    }
    // Asked once the claim is held, for the reason Offer asks again.
    if (stored()) {
        std::lock_guard lock(mutex_);
        claimed_.erase(md5);
        ++counts_.present;
        writerFree_.notify_all();
        return;
    }
    // As a copy made by Offer: its writeback starts now, its durability waits for the run's sync.
    if (pending->size_ >= kWritebackFrom)
        StartWriteback(pending->fd_.get());
    bool copied = pending->fd_.Close() && MakeDigestFolders(options_.filesFolder, current) &&
                  RenameNoReplace(pending->path_, current);
    if (copied)
        pending->placed_ = true;
    const bool verifyFailed = copied && options_.verify && options_.digest(current) != md5;
    {
        std::lock_guard lock(mutex_);
        EndClaim(md5, copied, verifyFailed);
    }
    sink.reset();
}

CopyAhead::Made CopyAhead::Take(const std::string& md5, const Checkpoint& whileWaiting) {
    std::unique_lock lock(mutex_);
    while (claimed_.count(md5)) {
        writerFree_.wait_for(lock, kPoll);
        if (!claimed_.count(md5))
            break;
        lock.unlock();
        Reach(whileWaiting);
        lock.lock();
    }
    const auto it = made_.find(md5);
    if (it == made_.end()) {
        loopHeld_.insert(md5);
        return {};
    }
    const Made made{true, it->second};
    made_.erase(it);
    return made;
}

void CopyAhead::Release(const std::string& md5) {
    std::lock_guard lock(mutex_);
    loopHeld_.erase(md5);
}

void CopyAhead::AddInFlight(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    inFlight_ += bytes;
}

std::int64_t CopyAhead::InFlightBytes() const {
    std::lock_guard lock(mutex_);
    return inFlight_;
}

CopyAhead::Counts CopyAhead::GetCounts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

}  // namespace ark
