#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "backup/digest_ahead.h"
#include "platform/unique_fd.h"

namespace ark {

// The digest of a file (lower-case hex) read without the error handler or the message loop, for
// helper threads; empty text when it cannot be read whole.
std::string DigestQuietly(const std::string& path);

// Makes the stored copies of a run's new contents on helper threads, ahead of the file loop that
// records them, so that copies run side by side instead of one after another on the loop's thread.
// Each copy goes through a temporary file, is checked against the digest it is stored under and is
// renamed into place only then; a copy that would break the free-space rule (counting the copies in
// flight), that fails or that finds the file changed is simply not made, and the loop, reaching that
// file, handles it in its turn as it always did, with its own messages. Helpers touch nothing but
// the files they copy and this object: no error handler, no run log, no message loop.
class CopyAhead {
  public:
    // Copies `source` to `destination` through a temporary file renamed into place only when its
    // bytes have the digest `expectedMd5`; sets `mismatch` when they do not. Gives up (removing its
    // temporary file) when `stop` becomes true. Must be safe on any thread.
    using CopyFn =
        std::function<bool(const std::string& source, const std::string& destination,
                           const std::string& expectedMd5, bool& mismatch, const std::atomic<bool>& stop)>;
    // The free bytes of the store's volume now.
    using FreeFn = std::function<std::int64_t()>;
    // The digest of a stored file read back ("On Backup"); empty when it cannot be read.
    using DigestFn = std::function<std::string(const std::string& path)>;

    struct Options {
        std::string filesFolder;  // the store's Files folder
        unsigned writers = 1;     // copies made at once
        bool verify = false;      // read every copy back and compare its digest
        CopyFn copy;
        FreeFn freeBytes;
        DigestFn digest;
    };

    explicit CopyAhead(Options options);
    // Stop(), then waits for the copies under way.
    ~CopyAhead();
    CopyAhead(const CopyAhead&) = delete;
    CopyAhead& operator=(const CopyAhead&) = delete;

    // On a helper thread, once the digest of a file of `size` bytes is known: makes its stored copy
    // when the content is in neither of its places in the store and no other file of the run is
    // copying it, waiting for a free writer. Does nothing for an empty file or after Stop().
    void Offer(const std::string& path, const std::string& md5, std::int64_t size);

    // A stored copy written while its file is digested, before its digest (and so its place) is
    // known: a temporary file in the Files folder, holding a writer and its bytes in flight until
    // dropped. Dropped without Place(), it is removed.
    class Pending : public DigestSink {
      public:
        // Made by CopyAhead only.
        class Key {
            friend class CopyAhead;
            Key() = default;
        };
        Pending(Key, CopyAhead& owner, std::int64_t size) : owner_(owner), size_(size) {}
        ~Pending() override;
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        int Fd() const override { return fd_.get(); }

      private:
        friend class CopyAhead;
        CopyAhead& owner_;
        const std::int64_t size_;
        UniqueFd fd_;
        std::string path_;
        bool placed_ = false;
    };
    // On a helper thread, before a file of `size` bytes and permission bits `mode` is read: a
    // temporary file to write its bytes to as they are digested, so that a content new to the store
    // is read once. Waits for a free writer; null when the free-space rule (counting the copies in
    // flight) refuses it, after Stop(), or when the Files folder is not there. For a run whose files
    // are mostly new: a content the store has already is written for nothing.
    std::unique_ptr<Pending> Begin(std::int64_t size, unsigned mode);
    // The file was read whole into `sink` (a Pending of Begin) and its digest is `md5`: the copy is
    // renamed into the content's place, as Offer's copy would be, unless the content is stored
    // already, is being copied or handled by the loop, in which case it is dropped.
    void Place(std::unique_ptr<DigestSink> sink, const std::string& md5);

    // The loop, at a file whose content is `md5`: whether a copy of it was made ahead and not taken
    // yet (the first file of the run with that content takes it, as it would have copied it), and
    // whether that copy failed its read-back ("On Backup" only). While a helper is copying that
    // content this waits for it, reaching `whileWaiting` every few milliseconds. When nothing was
    // made, the content is the loop's until Release(md5): no helper copies it meanwhile, so that the
    // loop's own handling (duplicate, damaged copy, legacy move, its own copy) sees the store as it
    // would without helpers.
    struct Made {
        bool made = false;
        bool verifyFailed = false;
    };
    Made Take(const std::string& md5, const Checkpoint& whileWaiting = {});
    void Release(const std::string& md5);

    // Bytes of the copies being written now: the free-space rule of every copy counts them. The
    // loop adds its own copy's size while it writes (and takes it off after).
    std::int64_t InFlightBytes() const;
    void AddInFlight(std::int64_t bytes);
    // Whether any copy was renamed into the store (the run's durable sync then has work to do).
    bool WroteStore() const { return wrote_.load(); }
    // No copy starts after this; those under way give up at their next chunk.
    void Stop();

    // What became of the offers, for measuring.
    struct Counts {
        std::int64_t copied = 0;
        std::int64_t present = 0;  // already stored, or being copied for another file
        std::int64_t noRoom = 0;
        std::int64_t failed = 0;
    };
    Counts GetCounts() const;

  private:
    // With the lock held: a helper's claim on `md5` ends, with its copy in place or not.
    void EndClaim(const std::string& md5, bool copied, bool verifyFailed);

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable writerFree_;
    unsigned activeWriters_ = 0;
    std::int64_t inFlight_ = 0;
    std::unordered_set<std::string> claimed_;     // contents a helper is copying
    std::unordered_set<std::string> loopHeld_;    // contents the loop is handling itself
    std::unordered_map<std::string, bool> made_;  // digest -> read-back failed
    Counts counts_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> wrote_{false};
};

}  // namespace ark
