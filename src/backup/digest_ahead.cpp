#include "backup/digest_ahead.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>

#include "files/crypt.h"
#include "platform/events.h"
#include "platform/machine.h"
#include "platform/page_cache.h"
#include "platform/unique_fd.h"

namespace ark {

namespace {

// How long the loop waits for a helper before it reaches the caller's checkpoint again.
constexpr auto kPoll = std::chrono::milliseconds(4);

// The digest of the length the file had when opened, as the loop's own digest covers it; false when
// the file cannot be read whole, changes while it is read, or a stop is asked for. Every byte
// digested is also written to `out` when it is a descriptor; false when that write fails.
// With `turns` (a source disk that seeks), a file not wholly in memory is read only in a turn at
// the disk, taken for list position `idx`; `tookTurn` tells whether it was.
bool DigestFile(const std::string& path, std::vector<char>& buffer, const std::atomic<bool>& stop,
                std::string& md5, FileStamp& stamp, int out, DiskTurns* turns, std::int32_t idx,
                bool& tookTurn) {
    tookTurn = false;
    // Opening a FIFO or a device could block or have side effects: only regular files are read.
    UniqueFd fd(OpenRegularForReading(path.c_str()));
    if (fd.get() < 0)
        return false;
    FileStamp before;
    if (!StampOfFd(fd.get(), before))
        return false;
    // Held until the file is read whole: its reads then follow one another on the disk.
    std::optional<DiskTurns::Turn> turn;
    if (turns && ResidencyOf(fd.get(), before.size) != Residency::kInMemory) {
        if (!turn.emplace(*turns, idx).held())
            return false;
        tookTurn = true;
    }
    AdviseSequential(fd.get());

    Md5 digest;
    const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(before.size, 0));
    for (std::uint64_t done = 0; done < total;) {
        if (stop.load(std::memory_order_relaxed))
            return false;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - done));
        // Shortened while being read: the loop's digest would fail on it too, and report it.
        if (ReadExactly(fd.get(), buffer.data(), want) != 0)
            return false;
        digest.Update(buffer.data(), want);
        if (out >= 0 && !WriteAll(out, buffer.data(), want))
            return false;
        done += want;
    }
    // A write during the read leaves bytes of two states in the digest; its stamp then differs.
    FileStamp after;
    if (!StampOfFd(fd.get(), after) || !(after == before))
        return false;
    md5 = digest.HexDigest();
    stamp = before;
    return true;
}

// Whether the stamp of a path and that of an open file describe one file in one state.
bool SameState(const PathStamp& path, const FileStamp& open) {
    return static_cast<std::uint64_t>(path.device) == open.device &&
           static_cast<std::uint64_t>(path.inode) == open.inode && path.size == open.size &&
           path.mtimeNs == open.mtimeNs && path.ctimeNs == open.ctimeNs;
}

}  // namespace

bool StampFile(const std::string& path, FileStamp& stamp) {
    return StampOfPath(path.c_str(), stamp);
}

DigestAheadLimits DigestAheadLimits::Default() {
    DigestAheadLimits limits;
    // Digests are the run's main work and the loop mostly waits for them: one helper per processor
    // this process may run on (taskset and cgroups narrow it), not per processor of the machine.
    limits.threads = UsableProcessorCount();
    // Measured on the benchmark tree (16 processors): helpers stay busy only with thousands of small
    // files and a gigabyte ahead of the loop, since one large file's digest cannot be shared out and
    // the loop takes files in list order (2,048 files and 256 MiB left most helpers idle). The bytes
    // ahead are read again by the copy within a second or two, so they are kept to a sixteenth of
    // the memory, where their pages are not evicted first.
    limits.maxFiles = 8192;
    limits.maxBytes = std::clamp<std::uint64_t>(PhysicalMemoryBytes() / 16, 256ull << 20, 1024ull << 20);
    limits.readSize = 1024 * 1024;
    return limits;
}

DigestAhead::DigestAhead(std::int32_t count, std::function<const std::string&(std::int32_t)> pathAt,
                         const DigestAheadLimits& limits, DigestAheadHooks hooks)
    : count_(count), pathAt_(std::move(pathAt)), limits_(limits), hooks_(std::move(hooks)) {
    if (count_ <= 0 || limits_.maxFiles <= 0 || limits_.maxBytes == 0 || limits_.readSize == 0)
        return;
    if (limits_.diskReaders > 0)
        disk_ = std::make_unique<DiskTurns>(limits_.diskReaders);
    try {
        for (unsigned i = 0; i < limits_.threads; ++i)
            helpers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
        // Fewer helpers only means fewer digests ahead; the loop digests the rest itself.
    }
}

DigestAhead::~DigestAhead() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    room_.notify_all();
    // A helper waiting for its turn at the disk gives its file up.
    if (disk_)
        disk_->Stop();
    for (std::thread& helper : helpers_)
        helper.join();
}

bool DigestAhead::Room() const {
    return next_ <= count_ && next_ - base_ < limits_.maxFiles && bytesAhead_ < limits_.maxBytes;
}

void DigestAhead::Drop() {
    bytesAhead_ -= slots_.front().bytes;
    slots_.pop_front();
    ++base_;
}

bool DigestAhead::LowWater() const {
    // Implies Room(), so that a woken helper never finds itself without work and waits again at once.
    return Room() && next_ - base_ <= limits_.maxFiles - limits_.maxFiles / 4 &&
           bytesAhead_ <= limits_.maxBytes - limits_.maxBytes / 4;
}

void DigestAhead::WakeHelper() {
    if (idleHelpers_ > 0 && LowWater())
        room_.notify_one();
}

void DigestAhead::Work() {
    MarkHelperThread("ark-digest");
    try {
        std::vector<char> buffer(limits_.readSize);
        std::unique_lock lock(mutex_);
        while (true) {
            if (!stop_ && !Room()) {
                ++idleHelpers_;
                room_.wait(lock, [this] { return stop_ || LowWater(); });
                --idleHelpers_;
            }
            if (stop_)
                return;
            const std::int32_t idx = next_;
            // Claimed only once the slot exists, so that a failure here leaves the queue as it was.
            slots_.emplace_back();
            ++next_;
            WakeHelper();
            std::string md5;
            FileStamp stamp;
            PathStamp seen;
            bool reused = false;
            bool storedInPlace = false;
            bool attributesRead = false;
            bool tookTurn = false;
            std::string attributes;
            // From here on the claimed position is always completed, so the loop never waits for a
            // file that no helper is reading.
            try {
                const std::string path = pathAt_(idx);
                lock.unlock();
                // The stamp is taken before the file is read: the digest belongs to it only when
                // the open file shows the same state before and after the read.
                if (PathStampOf(path, seen)) {
                    if (hooks_.attributes)
                        attributesRead = hooks_.attributes(path, attributes);
                    if (hooks_.reuse)
                        md5 = hooks_.reuse(idx, path, seen, storedInPlace);
                    reused = !md5.empty();
                    if (!reused) {
                        std::unique_ptr<DigestSink> sink;
                        if (hooks_.sink && hooks_.digestedInto)
                            sink = hooks_.sink(seen);
                        if (!DigestFile(path, buffer, stop_, md5, stamp, sink ? sink->Fd() : -1, disk_.get(),
                                        idx, tookTurn) ||
                            !SameState(seen, stamp)) {
                            md5.clear();
                        } else {
                            // Asked before a copy is made ahead: the loop takes that one first.
                            if (hooks_.storedSize)
                                storedInPlace = hooks_.storedSize(md5) == stamp.size;
                            if (sink)
                                hooks_.digestedInto(std::move(sink), md5, stamp.size);
                            else if (hooks_.digested)
                                hooks_.digested(path, md5, stamp.size);
                        }
                    }
                }
            } catch (...) {
                md5.clear();
                reused = false;
                attributesRead = false;
            }
            if (!lock.owns_lock())
                lock.lock();
            if (tookTurn)
                ++counts_.fromDisk;
            else if (!md5.empty() && !reused)
                ++counts_.inMemory;
            // The loop may have passed this position while the file was read.
            if (idx >= base_) {
                Slot& slot = slots_[static_cast<std::size_t>(idx - base_)];
                slot.md5 = std::move(md5);
                slot.stamp = stamp;
                slot.seen = seen;
                slot.reused = reused;
                slot.storedInPlace = storedInPlace;
                slot.attributesRead = attributesRead;
                slot.attributes = std::move(attributes);
                slot.done = true;
                // Only the files read count against the look-ahead: their pages are what the copy
                // needs still in memory.
                if (!slot.md5.empty() && !reused) {
                    slot.bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(stamp.size, 0));
                    bytesAhead_ += slot.bytes;
                }
                if (loopWaits_ && idx == base_)
                    done_.notify_one();
            }
        }
    } catch (...) {
        // Out of memory before a position was claimed: this helper stops; the others, or the loop
        // itself, digest the rest.
    }
}

std::string DigestAhead::Take(std::int32_t idx, const std::string& path, const Checkpoint& whileWaiting) {
    return Examine(idx, path, whileWaiting).md5;
}

DigestAhead::Found DigestAhead::Examine(std::int32_t idx, const std::string& path,
                                        const Checkpoint& whileWaiting) {
    std::unique_lock lock(mutex_);
    while (!slots_.empty() && base_ < idx)
        Drop();
    if (slots_.empty() || base_ != idx) {
        // No helper has reached this file: the loop digests it, and the helpers go on after it.
        if (next_ <= idx) {
            base_ = idx + 1;
            next_ = idx + 1;
        }
        ++counts_.notAhead;
        WakeHelper();
        return {};
    }
    WakeHelper();
    if (!slots_.front().done) {
        ++counts_.waited;
        loopWaits_ = true;
        while (!done_.wait_for(lock, kPoll, [this] { return slots_.front().done; })) {
            lock.unlock();
            Reach(whileWaiting);
            lock.lock();
        }
        loopWaits_ = false;
    }
    Found found;
    found.md5 = std::move(slots_.front().md5);
    found.seen = slots_.front().seen;
    found.reused = slots_.front().reused;
    found.storedInPlace = slots_.front().storedInPlace;
    found.attributesRead = slots_.front().attributesRead;
    found.attributes = std::move(slots_.front().attributes);
    const FileStamp stamp = slots_.front().stamp;
    Drop();
    WakeHelper();
    lock.unlock();
    // The file must still be in the state the helper saw.
    bool current = false;
    if (!found.md5.empty()) {
        PathStamp now;
        current = PathStampOf(path, now) && now == found.seen && (found.reused || SameState(now, stamp));
    }
    std::lock_guard relock(mutex_);
    if (!current) {
        ++counts_.stale;
        return {};
    }
    ++counts_.used;
    return found;
}

void DigestAhead::Pass(std::int32_t idx) {
    std::lock_guard lock(mutex_);
    // A helper still on a dropped position finds it passed and leaves the queue as it is.
    while (!slots_.empty() && base_ <= idx)
        Drop();
    if (next_ <= idx) {
        base_ = idx + 1;
        next_ = idx + 1;
    }
    WakeHelper();
}

DigestAhead::Counts DigestAhead::GetCounts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

}  // namespace ark
