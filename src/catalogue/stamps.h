#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/ado_sqlite.h"
#include "catalogue/setting_keys.h"
#include "catalogue/statement.h"

struct sqlite3;

namespace ark {

// How far a recorded time must lie before the start of the run that recorded it for the stamp to be
// trusted: file systems with coarse clocks (FAT: 2 s) give a file rewritten within the same tick
// the same times, so only a stamp older than any tick that can still move proves the content.
inline constexpr std::int64_t kStampSettleNs = 2'000'000'000;

// What a run saw of one file or folder without reading it.
struct PathStamp {
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    std::uint32_t mode = 0;
    // The owner's and the group's ids; -1 when not recorded (runs made before owners were).
    std::int64_t uid = -1;
    std::int64_t gid = -1;
    // The 512-byte blocks allocated, as the scan saw them (not recorded): fewer than the size
    // needs hints at holes. Left out of the comparison, as the file system may still be placing a
    // file written a moment ago.
    std::int64_t blocks = 0;
    bool operator==(const PathStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               mtimeNs == other.mtimeNs && ctimeNs == other.ctimeNs && mode == other.mode &&
               uid == other.uid && gid == other.gid;
    }
};

// What a stamp records beyond the stat fields: for an entry other than a regular file or a folder
// (a symbolic link, a FIFO, a socket, a device node) a link's target text as the link holds it and
// a device node's number; for any entry its extended attributes and ACLs (PackXattrs' form, empty
// for none), and for a sparse file its data extents (PackExtents' form, empty for a file without
// holes), each distinct value stored once in the catalogue.
struct EntryDetail {
    std::string target;
    std::int64_t rdev = 0;
    std::string xattrs;
    std::string holes;
    bool operator==(const EntryDetail&) const = default;
};

// True for the kinds of entry that are recorded by their stamp alone and never read: everything but
// regular files and folders.
bool IsOtherEntry(std::uint32_t mode);

// The stamp of what `path` names now, links followed (as opening the file follows them); false
// when it cannot be examined.
bool PathStampOf(const std::string& path, PathStamp& stamp);
// The stamp of the entry `path` itself, a link not followed, and for an entry IsOtherEntry its
// detail (a link's target read with readlink); false when it cannot be examined.
bool EntryStampOf(const std::string& path, PathStamp& stamp, EntryDetail& detail);

// Whether a file whose stamp is `now` may take the digest recorded with `recorded` by a run that
// started at `recordingStartNs`, without being read: the same device, inode, size, modification and
// change times, and both times settled (kStampSettleNs) before that run began. The caller still
// refuses reuse on remote file systems and when the stored copy is not there with that size.
bool StampsAllowReuse(const PathStamp& now, const PathStamp& recorded, std::int64_t recordingStartNs);

// Creates this program's tables for stamps when a catalogue lacks them (stores made before they
// existed): Stamps, one row per file, folder and other entry (link, FIFO, socket, device) of each
// run, and RunStamps, each run's start time. A Stamps table of an older store gets the columns added
// since (owner, group, link target, device number). False (with db's error set) when they cannot be
// created.
Status EnsureStampTables(ADOSQLite& db);

// Records the stamps of one run inside its transaction, with statements prepared once.
class StampWriter {
  public:
    // Records the run's start time; Ok() tells whether that and the preparation worked.
    StampWriter(ADOSQLite& db, std::int32_t bid, std::int64_t startNs);
    ~StampWriter();
    StampWriter(const StampWriter&) = delete;
    StampWriter& operator=(const StampWriter&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }
    // Says that the Files row just inserted on this connection records `path` of this run under
    // `md5`: the file's stamp, when it comes with the same digest, then refers to that row instead
    // of repeating its path and digest.
    void FileRecorded(const std::string& path, const std::string& md5);
    // One file (with the digest it was recorded under, or empty text when its content was not
    // stored or may not be trusted later) or folder (empty digest), or, with its `detail`, an entry
    // IsOtherEntry. False on a failed write.
    bool Add(const std::string& path, const PathStamp& stamp, const std::string& md5,
             const EntryDetail* detail = nullptr);

  private:
    // The StampValues row of a value, inserting it when new; 0 on a failed write.
    std::int64_t Intern(const std::string& value);

    CatalogueConnection conn_;
    std::int32_t bid_;
    std::unique_ptr<Statement> insert_, insertFile_, findValue_, addValue_;
    // The values met in this run: files of one tree mostly share a few sets of attributes.
    std::map<std::string, std::int64_t> interned_;
    // The Files rows of this run whose stamps are still to come, by path.
    struct FileRow {
        std::int64_t fid;
        std::string md5;
    };
    std::unordered_map<std::string, FileRow> recorded_;
    bool ok_ = false;
    std::string error_;
};

// The file stamps of the latest earlier run of a source that recorded stamps, with their digests,
// for lookups by path. Kept compact (about 64 bytes a file, no path text): a path is found by its
// hash, and an entry of another path with the same hash can never pass StampsAllowReuse by chance,
// as that needs the same device and inode, which is the same file.
class PreviousStamps {
  public:
    struct Entry {
        PathStamp stamp;
        std::array<std::uint8_t, 16> md5{};
    };

    // Loads the stamps of the latest run of `source` other than `currentBid` that has them; false
    // only on a catalogue failure (no such run, or no stamp tables, is an empty set).
    bool Load(ADOSQLite& db, const std::string& source, std::int32_t currentBid);
    // As above, through any open connection: a run reads them on one of its own while its scan
    // writes on the run's.
    bool Load(CatalogueConnection& conn, const std::string& source, std::int32_t currentBid);
    bool Empty() const { return entries_.empty(); }
    std::size_t Size() const { return entries_.size(); }
    std::int32_t Bid() const { return bid_; }
    std::int64_t RunStartNs() const { return startNs_; }
    // The digest (lower-case hex) recorded for `path` if `now` allows its reuse, else empty text.
    std::string ReusableDigest(const std::string& path, const PathStamp& now) const;

  private:
    struct Keyed {
        std::uint64_t hash;
        Entry entry;
    };
    std::vector<Keyed> entries_;
    std::int32_t bid_ = 0;
    std::int64_t startNs_ = 0;
};

// One stamp of a run with the path (as the run met it, not in stored form) it was taken of.
struct RecordedStamp {
    std::string path;
    PathStamp stamp;
    EntryDetail detail;  // for an entry IsOtherEntry
};

// Every stamp run `bid` recorded, files and folders, ordered by path, into `stamps`, read through
// the open connection `db`. True with nothing read for a run without stamps or a catalogue without
// the tables; false only on a catalogue failure.
bool LoadRunStamps(sqlite3* db, std::int32_t bid, std::vector<RecordedStamp>& stamps);

// The entries of run `bid` that are IsOtherEntry and lie directly in the folder `folder` (a decoded
// path ending in the separator), or anywhere below it with `recursive`, ordered by path. True with
// nothing for a catalogue without them; false only on a catalogue failure.
bool LoadOtherEntries(sqlite3* db, std::int32_t bid, const std::string& folder, bool recursive,
                      std::vector<RecordedStamp>& entries);

// The recorded modification times (ns) of run `bid`'s entries directly in the folder `folder` (a
// decoded path ending in the separator), or anywhere below it with `recursive`, by decoded path.
// Empty for a run without stamps; false only on a catalogue failure.
bool LoadStampTimes(sqlite3* db, std::int32_t bid, const std::string& folder, bool recursive,
                    std::map<std::string, std::int64_t>& times);

// The names of the owners and groups a run met, by id, as the machine that ran it resolved them.
// Ids without a name there are absent.
struct OwnerNames {
    std::map<std::int64_t, std::string> users;
    std::map<std::int64_t, std::string> groups;
};
// Records `names` for run `bid` inside its transaction; the engine's failure of a write.
Status RecordOwnerNames(ADOSQLite& db, std::int32_t bid, const OwnerNames& names);
// The names recorded for run `bid` (none for a run or a catalogue without them); false only on a
// catalogue failure.
bool LoadOwnerNames(sqlite3* db, std::int32_t bid, OwnerNames& names);

// Keeps the stamp tables in step with the runs: the stamps of one run (purge, delete), and those of
// every run that no longer has its Backups row (after runs were deleted in bulk, and in
// compaction). Both succeed on a catalogue without stamp tables. False on a failed statement.
bool DeleteRunStamps(ADOSQLite& db, std::int32_t bid);
bool DeleteOrphanStamps(ADOSQLite& db);

}  // namespace ark
