/*
 * Gathers the digests, and for the compaction also the folders of stored copies, from all Files
 * rows by splitting the fid range over several threads. Both public scans first read the smallest
 * and largest fid, then let ScanInRanges start one worker for each subrange, and finally join the
 * partial results on the calling thread. Workers share no mutable state: each opens its own
 * connection and fills its own part, so no lock is needed. Digests are parsed from hex to 16 bytes
 * and kept in DigestSet, a linear-probing table.
 */
#include "catalogue/digest_scan.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "catalogue/copy_rows.h"
#include "catalogue/statement.h"
#include "files/fs_common.h"

namespace ark {

namespace {

// The value of each lower-case hex digit, -1 for every other byte.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
    std::array<std::int8_t, 256> values{};
    for (auto& value : values)
        value = -1;
    for (int c = '0'; c <= '9'; ++c)
        values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    return values;
}();

// What one range of rows gave.
struct Part {
    RunDigests digests;
    Status status;
};

// Reads the Files rows of fids low..high in ranges side by side, each on a connection of its own
// that `scan(from, to, part)` opens; fewer rows than a part are not worth a second connection.
template <typename PartOf, typename Scan>
std::vector<PartOf> ScanInRanges(std::int64_t low, std::int64_t high, std::int64_t rowsPerPart,
                                 const Scan& scan) {
    const std::int64_t span = high - low + 1;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The span counts fids, not rows, so gaps left by deleted rows count as well. A span of
    // 600,000 at 250,000 a part gives 2 parts, and a small span still gives 1.
    const std::int64_t parts = std::clamp<std::int64_t>(span / std::max<std::int64_t>(rowsPerPart, 1), 1,
                                                        static_cast<std::int64_t>(std::min(cores, 8u)));
    // Sized in full before the first thread starts, so the references the workers hold stay valid.
    std::vector<PartOf> results(static_cast<std::size_t>(parts));
    {
        // The closing brace of this block joins the threads; `results` must not be read or
        // returned before that.
        std::vector<std::jthread> workers;
        for (std::int64_t i = 0; i < parts; ++i) {
            // Half-open ranges that meet exactly: fids 1 to 10 in 3 parts give [1,4), [4,7) and
            // [7,11). The last one ends at high + 1, so the largest fid is included.
            const std::int64_t from = low + span * i / parts, to = low + span * (i + 1) / parts;
            workers.emplace_back(
                [&scan, &results, from, to, i] { scan(from, to, results[static_cast<std::size_t>(i)]); });
        }
    }
    return results;
}

void ScanRange(const std::string& dbPath, const std::unordered_set<std::int64_t>& chosen,
               const std::unordered_set<std::int64_t>& existing, std::int64_t from, std::int64_t to,
               Part& part) {
    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadOnly); !opened) {
        part.status = opened;
        return;
    }
    Statement rows(db, "SELECT bid, md5 FROM Files WHERE fid >= ?1 AND fid < ?2");
    rows.Bind(1, from).Bind(2, to);
    // Rows come in the order they were written, a run at a time: the run's answer is kept, and
    // the digests of a run go into their set a batch at a time.
    std::int64_t lastBid = -1;
    // Null means the rows of the current run are passed over.
    DigestSet* into = nullptr;
    std::array<Digest, 64> batch;
    std::size_t held = 0;
    const auto flush = [&] {
        if (into)
            into->insert(batch.data(), held);
        held = 0;
    };
    while (rows.Step()) {
        const std::int64_t bid = rows.Int(0);
        if (bid != lastBid) {
            // The held digests belong to the previous run, so they must go out before `into`
            // changes.
            flush();
            lastBid = bid;
            // `chosen` is asked first: a chosen run counts as chosen even when it has no Backups
            // row.
            into = chosen.count(bid)     ? &part.digests.ofChosen
                   : existing.count(bid) ? &part.digests.ofOthers
                                         : nullptr;
        }
        // The text is parsed straight into the next free place of the batch. When parsing fails
        // `held` does not advance, and the next digest overwrites what was left there.
        if (into && ParseDigestText(rows.TextView(1), batch[held]) && ++held == batch.size())
            flush();
    }
    flush();
    part.status = rows.ok() ? Status::Ok() : rows.status();
}

}  // namespace

bool ParseDigestText(std::string_view text, Digest& digest) {
    if (text.size() != 32)
        return false;
    // An invalid digit gives -1, and its sign bit survives every later OR, so one test after the
    // loop covers all 32 characters. The output is written even when the answer is false and must
    // not be used then.
    int bad = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // The cast keeps bytes above 127 from becoming negative indexes. The pair "3f" gives 3 and
        // 15, stored as 63.
        const int high = kHexValues[static_cast<unsigned char>(text[2 * i])];
        const int low = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
        bad |= high | low;
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bad >= 0;
}

bool DigestSet::insert(const Digest& digest) {
    const Slot value = SlotValue(digest);
    // An all-zero value in the table would look like a free slot, so only the flag records it.
    if (value.Empty()) {
        const bool added = !hasEmpty_;
        hasEmpty_ = true;
        return added;
    }
    return Insert(value);
}

void DigestSet::insert(const Digest* digests, std::size_t count) {
    // Makes room as if every digest were new, before any slot is prefetched: growing later would
    // replace the table and waste the prefetches. With 2,000 held and 64 coming, 4,130 exceeds
    // 4,096 and the table doubles.
    while (2 * (size_ + count + 1) > slots_.size())
        Grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < count; ++i)
        __builtin_prefetch(&slots_[SlotValue(digests[i]).high & mask]);
    for (std::size_t i = 0; i < count; ++i)
        insert(digests[i]);
}

bool DigestSet::Insert(const Slot& value) {
    // At most half full, so that a probe ends after a slot or two.
    if (2 * (size_ + 1) > slots_.size())
        Grow();
    // The table starts at 4,096 slots and only doubles, so its size stays a power of two and the
    // mask replaces a modulo.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = value.high & mask;; slot = (slot + 1) & mask) {
        if (slots_[slot] == value)
            return false;
        if (slots_[slot].Empty()) {
            slots_[slot] = value;
            ++size_;
            return true;
        }
    }
}

bool DigestSet::contains(const Digest& digest) const {
    const Slot value = SlotValue(digest);
    if (value.Empty())
        return hasEmpty_;
    // The search ends because Insert keeps at least half of the slots free; a free slot proves
    // that the digest is absent, as nothing is ever removed.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = value.high & mask;; slot = (slot + 1) & mask) {
        if (slots_[slot] == value)
            return true;
        if (slots_[slot].Empty())
            return false;
    }
}

void DigestSet::merge(const DigestSet& other) {
    for (const Slot& value : other.slots_) {
        if (!value.Empty())
            Insert(value);
    }
    if (other.hasEmpty_)
        hasEmpty_ = true;
}

// Slot positions depend on the table's size, so every value is placed anew. Insert counts them
// again from zero and cannot call back into Grow, since the doubled table has room for all of
// them.
void DigestSet::Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_ = 0;
    for (const Slot& value : old) {
        if (!value.Empty())
            Insert(value);
    }
}

Status ScanRunDigests(const std::string& dbPath, const std::unordered_set<std::int64_t>& chosen,
                      RunDigests& digests, std::int64_t rowsPerPart) {
    digests = {};
    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadOnly); !opened)
        return opened;
    std::unordered_set<std::int64_t> existing;
    std::int64_t low = 0, high = -1;
    {
        Statement runs(db, "SELECT bid FROM Backups");
        while (runs.Step())
            existing.insert(runs.Int(0));
        Statement bounds(db, "SELECT min(fid), max(fid) FROM Files");
        if (bounds.Step() && !bounds.IsNull(0)) {
            low = bounds.Int(0);
            high = bounds.Int(1);
        }
        // A loop that ended early through an error would leave runs out of `existing`, and their
        // digests would be silently dropped; hence both statements are checked before the scan.
        if (!runs.ok() || !bounds.ok())
            return runs.ok() ? bounds.status() : runs.status();
    }
    if (high < low)
        return Status::Ok();
    std::vector<Part> results =
        ScanInRanges<Part>(low, high, rowsPerPart, [&](std::int64_t from, std::int64_t to, Part& part) {
            ScanRange(dbPath, chosen, existing, from, to, part);
        });
    for (Part& part : results) {
        // On a failure `digests` may already hold earlier parts, so the caller must go by the
        // status.
        if (!part.status)
            return part.status;
        // The largest part's table is taken as it is, the others added to it.
        for (auto [into, from] : {std::pair{&digests.ofChosen, &part.digests.ofChosen},
                                  std::pair{&digests.ofOthers, &part.digests.ofOthers}}) {
            // The merge walks every slot of its argument, so the swap leaves the smaller set to be
            // walked; the union is the same either way.
            if (from->size() > into->size())
                std::swap(*into, *from);
            into->merge(*from);
        }
    }
    return Status::Ok();
}

namespace {

// What one range of rows gave the compaction.
struct CopiesPart {
    RecordedCopies copies;
    Status status;
};

std::string AsciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void ScanCopiesRange(const std::string& dbPath, std::int64_t from, std::int64_t to, CopiesPart& part) {
    CatalogueConnection db;
    if (part.status = db.Open(dbPath, CatalogueConnection::Mode::kReadOnly); !part.status)
        return;
    // A copy's folder is shared by the copies of every run that recorded them: each folder is
    // taken apart into its parents once.
    std::unordered_set<std::string> seen;
    std::string folder;
    part.status =
        ForEachRecordedDigestAndCopy(db, from, to, [&](std::string_view md5, std::string_view stored) {
            Digest value{};
            if (ParseDigestText(md5, value))
                part.copies.digests.insert(value);
            else
                part.copies.otherDigests.emplace(md5);
            const std::size_t last = stored.rfind(kPathSeparator);
            if (last == std::string_view::npos)
                return;
            folder.assign(stored.substr(0, last + 1));
            if (!seen.insert(folder).second)
                return;
            const std::string lower = AsciiLower(folder);
            // Adds each prefix that ends in a separator: with '/' as the separator, "D:/Store/ab/"
            // adds "d:/", "d:/store/" and "d:/store/ab/".
            for (std::size_t at = lower.find(kPathSeparator); at != std::string::npos;
                 at = lower.find(kPathSeparator, at + 1))
                part.copies.folders.insert(lower.substr(0, at + 1));
        });
}

}  // namespace

bool RecordedCopies::HoldsDigest(const std::string& text) const {
    Digest value{};
    // Must sort texts by the same parse as ScanCopiesRange, or a digest would be sought in the set
    // that does not hold it.
    return ParseDigestText(text, value) ? digests.contains(value) : otherDigests.count(text) > 0;
}

Status ScanRecordedCopies(const std::string& dbPath, RecordedCopies& copies, std::int64_t rowsPerPart) {
    copies = {};
    std::int64_t low = 0, high = -1;
    {
        CatalogueConnection db;
        if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadOnly); !opened)
            return opened;
        if (Status read = ReadFileIdBounds(db, low, high); !read)
            return read;
    }
    if (high < low)
        return Status::Ok();
    std::vector<CopiesPart> results = ScanInRanges<CopiesPart>(
        low, high, rowsPerPart, [&](std::int64_t from, std::int64_t to, CopiesPart& part) {
            ScanCopiesRange(dbPath, from, to, part);
        });
    for (CopiesPart& part : results) {
        if (!part.status) {
            // An incomplete answer would make recorded copies look unrecorded, so a failed part
            // empties the whole result.
            copies = {};
            return part.status;
        }
        // The largest table is taken as it is, the others added to it.
        if (part.copies.digests.size() > copies.digests.size())
            std::swap(copies.digests, part.copies.digests);
        copies.digests.merge(part.copies.digests);
        copies.otherDigests.merge(part.copies.otherDigests);
        copies.folders.merge(part.copies.folders);
    }
    return Status::Ok();
}

}  // namespace ark
