#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/disk_turns.h"
#include "catalogue/stamps.h"
#include "platform/checkpoint.h"
#include "platform/unique_fd.h"

namespace ark {

// FileStamp (platform/unique_fd.h): a digest computed with one stamp belongs to the file only while
// its stamp is still that one.

// The stamp of the file a path names now (links followed, as opening follows them); false when the
// path cannot be examined.
bool StampFile(const std::string& path, FileStamp& stamp);

// How far and with how many helpers digests run ahead of the file loop.
struct DigestAheadLimits {
    // Helper threads; 0 turns the pipeline off (every digest is then computed in turn).
    unsigned threads = 0;
    // Files claimed by helpers and not yet taken by the loop.
    std::int32_t maxFiles = 0;
    // Bytes of the digested files not yet taken: the copy reads them again, so they must still be
    // in memory when the loop reaches them.
    std::uint64_t maxBytes = 0;
    // Bytes one read() of a helper moves.
    std::size_t readSize = 0;
    // For a source disk that seeks: how many helpers at a time read files that are not in memory
    // (in list order, see DiskTurns); files wholly in memory are read by every helper at once.
    // 0: no turns (a solid-state disk).
    unsigned diskReaders = 0;

    // One helper per processor the process may use.
    static DigestAheadLimits Default();
};

// Where a helper writes a file's bytes as it digests them, so that a new content is read once for
// both its digest and its stored copy. Dropped unused, it removes what was written.
class DigestSink {
  public:
    virtual ~DigestSink() = default;
    virtual int Fd() const = 0;
};

// What helpers do besides digests, both on the helper's thread, outside the queue's lock.
struct DigestAheadHooks {
    // The digest list position `idx` (path `path`) may take without being read, judged on the stamp
    // `seen` a helper took of it just now; empty text when it must be read. `storedInPlace` is set
    // when its stored copy is at the current place with the file's size.
    std::function<std::string(std::int32_t idx, const std::string& path, const PathStamp& seen,
                              bool& storedInPlace)>
        reuse;
    // The size of the stored copy of content `md5` at its current place, or -1 when there is none:
    // asked with every digest a helper computed, before `digested`, so that the loop need not ask.
    std::function<std::int64_t(const std::string& md5)> storedSize;
    // Called with every digest a helper computed, while the file is likely still in memory: the
    // stored copy is made from here (see CopyAhead).
    std::function<void(const std::string& path, const std::string& md5, std::int64_t size)> digested;
    // Asked before a file whose stamp is `seen` is read: a sink for its bytes, or null when it is
    // only to be digested.
    std::function<std::unique_ptr<DigestSink>(const PathStamp& seen)> sink;
    // Called with every file a helper stamped, right after the stamp: its extended attributes and
    // ACLs, packed, so that the loop need not read them; false leaves them to the loop. A change of
    // them moves the file's change time, so the loop's own check of the stamp covers them too.
    std::function<bool(const std::string& path, std::string& packed)> attributes;
    // Called in place of `digested` for a file read whole into a sink, which then holds exactly the
    // bytes of digest `md5`.
    std::function<void(std::unique_ptr<DigestSink> sink, const std::string& md5, std::int64_t size)>
        digestedInto;
};

// Computes the MD5 digests of the upcoming files of a scan list on helper threads, in list order,
// at most a bounded distance ahead of the file loop that takes them. Helpers touch nothing but the
// files they digest and this object's queue: no error handler, no run log, no message loop. A file
// that cannot be digested ahead gets no digest, and the loop digests it itself, reporting any error
// as it always did.
class DigestAhead {
  public:
    // `pathAt(i)` is the path at 1-based list position i (1..count). Helpers call it under the queue's
    // lock; the list must not change while this object lives. Helpers start at once.
    DigestAhead(std::int32_t count, std::function<const std::string&(std::int32_t)> pathAt,
                const DigestAheadLimits& limits, DigestAheadHooks hooks = {});
    // Stops the helpers (a helper in the middle of a file gives it up) and joins them.
    ~DigestAhead();
    DigestAhead(const DigestAhead&) = delete;
    DigestAhead& operator=(const DigestAhead&) = delete;

    // The digest of list position `idx` (whose path is `path`) when a helper computed it and the file
    // still has the stamp it had then; empty text otherwise. Positions are asked in increasing order;
    // positions passed over are dropped. While a helper is still on the file this waits for it,
    // reaching `whileWaiting` every few milliseconds.
    std::string Take(std::int32_t idx, const std::string& path, const Checkpoint& whileWaiting = {});

    // All a helper found out about a list position, so that the loop need not ask the file system
    // again: the stamp taken before the file was read, and a digest that belongs to that stamp.
    struct Found {
        // A digest computed ahead (the file had `seen` before and after it was read, and still has
        // it), or one the reuse hook gave for `seen` (the file still has it); empty otherwise.
        std::string md5;
        PathStamp seen;
        bool reused = false;
        // The stored copy of `md5` was at its current place with the file's size when the helper
        // looked (before any copy made ahead).
        bool storedInPlace = false;
        // The `attributes` hook read the file's attributes (packed in `attributes`) after `seen`.
        bool attributesRead = false;
        std::string attributes;
    };
    // As Take, with what the helper found. An empty digest leaves the file to the loop, which then
    // examines, digests and reports it itself.
    Found Examine(std::int32_t idx, const std::string& path, const Checkpoint& whileWaiting = {});
    // The loop needs no digest for list position `idx` (it knows it already): the position and the
    // ones before it are dropped without waiting, so that the helpers stay ahead of the loop.
    void Pass(std::int32_t idx);

    // What became of the positions taken, for measuring.
    struct Counts {
        std::int64_t used = 0;      // digests used as computed ahead
        std::int64_t stale = 0;     // digests dropped because the file changed or could not be read
        std::int64_t notAhead = 0;  // positions no helper had reached
        std::int64_t waited = 0;    // positions the loop had to wait for
        // Files helpers read: in a turn at a disk that seeks, or without one (in memory, or a
        // disk that does not seek).
        std::int64_t fromDisk = 0;
        std::int64_t inMemory = 0;
    };
    Counts GetCounts() const;

    // Number of helper threads running (fewer than asked when the system refused a thread).
    std::size_t Helpers() const { return helpers_.size(); }

  private:
    struct Slot {
        bool done = false;
        std::string md5;  // empty: no digest
        FileStamp stamp;
        PathStamp seen;
        bool reused = false;
        bool storedInPlace = false;
        bool attributesRead = false;
        std::string attributes;
        // What this slot adds to bytesAhead_.
        std::uint64_t bytes = 0;
    };

    void Work();
    bool Room() const;
    // Room for a quarter of the look-ahead: idle helpers are woken only then, so that they run in
    // bursts instead of being woken once per file.
    bool LowWater() const;
    void Drop();
    // Wakes one idle helper when there is room for it; the woken one passes the turn on.
    void WakeHelper();

    const std::int32_t count_;
    const std::function<const std::string&(std::int32_t)> pathAt_;
    const DigestAheadLimits limits_;
    const DigestAheadHooks hooks_;

    mutable std::mutex mutex_;
    // Two conditions, each signalled only when someone waits on it: waking threads for nothing costs
    // more than a small file's digest.
    std::condition_variable room_;  // helpers wait for room ahead
    std::condition_variable done_;  // the loop waits for the digest of its file
    int idleHelpers_ = 0;
    bool loopWaits_ = false;
    // Positions [base_, next_) claimed by helpers and not yet taken, oldest first.
    std::deque<Slot> slots_;
    std::int32_t base_ = 1;
    std::int32_t next_ = 1;
    std::uint64_t bytesAhead_ = 0;
    Counts counts_;
    // Also read without the lock by helpers between reads, so that a stop is seen mid-file.
    std::atomic<bool> stop_{false};

    // Turns at a source disk that seeks; null without diskReaders.
    std::unique_ptr<DiskTurns> disk_;
    std::vector<std::thread> helpers_;
};

}  // namespace ark
