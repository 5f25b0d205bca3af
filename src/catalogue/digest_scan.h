#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/status.h"

namespace ark {

// A content digest as its 16 bytes, the form in which hundreds of thousands of them are held at once.
using Digest = std::array<std::uint8_t, 16>;

// A set of digests in one flat table (open addressing): a catalogue's rows are millions of look-ups
// into a few hundred thousand digests, and a table of nodes spends most of that time chasing them.
class DigestSet {
  public:
    DigestSet() : slots_(kInitialSlots) {}
    // False when it was there already.
    bool insert(const Digest& digest);
    // Many at once: their slots are fetched from memory together rather than one after another.
    void insert(const Digest* digests, std::size_t count);
    bool contains(const Digest& digest) const;
    std::size_t size() const { return size_ + (hasEmpty_ ? 1 : 0); }
    // Every digest of `other` into this set.
    void merge(const DigestSet& other);

  private:
    static constexpr std::size_t kInitialSlots = 1 << 12;
    // A digest as two words, compared without a call.
    struct Slot {
        std::uint64_t high = 0, low = 0;
        bool Empty() const { return (high | low) == 0; }
        bool operator==(const Slot&) const = default;
    };
    static Slot SlotValue(const Digest& digest) {
        Slot slot;
        std::memcpy(&slot.high, digest.data(), 8);
        std::memcpy(&slot.low, digest.data() + 8, 8);
        return slot;
    }
    bool Insert(const Slot& value);
    void Grow();

    // An all-zero slot is free; the all-zero digest itself is kept aside. The bytes of a digest
    // are as good as any hash of them: its first word picks the slot.
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    bool hasEmpty_ = false;
};

// A digest's 32 lower-case hex digits, the form this program writes and names stored files by, as
// its bytes; false for any other text (which names no stored file).
bool ParseDigestText(std::string_view text, Digest& digest);

// What the Files rows of a catalogue hold, by the runs they belong to.
struct RunDigests {
    DigestSet ofChosen;  // the digests of the rows of the chosen runs
    DigestSet ofOthers;  // those of the rows of every other run that still has its Backups row
};

// Reads the digest of every Files row of the catalogue at `dbPath` into `digests`, sorted by whether
// its run is among `chosen`; rows of runs without a Backups row (left for the compaction to prune)
// and rows whose digest is not one are passed over. The rows are read in ranges on several read-only
// connections at once (up to eight, one for each `rowsPerPart` rows): a catalogue holds millions.
Status ScanRunDigests(const std::string& dbPath, const std::unordered_set<std::int64_t>& chosen,
                      RunDigests& digests, std::int64_t rowsPerPart = 250'000);

// What the compaction asks of the Files rows of every run: the digests they hold (those this
// program writes as their bytes, any other text as it stands) and every folder, ASCII lower-cased
// with its closing separator, under which a row's stored copy (`backup`) lies.
struct RecordedCopies {
    DigestSet digests;
    std::unordered_set<std::string> otherDigests;
    std::unordered_set<std::string> folders;
    // Whether some row holds exactly this text as its digest.
    bool HoldsDigest(const std::string& text) const;
};

// Reads every Files row of the catalogue at `dbPath` into `copies`, from the table itself (no index
// decides which rows are seen), in ranges on several read-only connections at once (up to eight,
// one for each `rowsPerPart` rows). The caller keeps writers out while it reads (the compaction
// holds the write lock), so that the ranges agree.
Status ScanRecordedCopies(const std::string& dbPath, RecordedCopies& copies,
                          std::int64_t rowsPerPart = 250'000);

}  // namespace ark
