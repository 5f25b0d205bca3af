#include "catalogue/stamps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "catalogue/run_totals.h"
#include "catalogue/text_rules.h"

namespace ark {

namespace {

// Stamps holds every stamp that has no Files row to lean on: folders, links and other entries,
// empty files, files whose digest may not be trusted later, and all stamps of runs recorded before
// FileStamps existed. A file recorded with a digest it can trust has its stamp in FileStamps instead,
// keyed by its Files row: the path and the digest are read from there, not repeated, which is most
// of what a stamp cost.
constexpr const char* kCreateStamps =
    "CREATE TABLE IF NOT EXISTS Stamps (bid INTEGER, path TEXT, device INTEGER, inode INTEGER, size INTEGER, "
    "mtime_ns INTEGER, ctime_ns INTEGER, mode INTEGER, md5 TEXT, uid INTEGER, gid INTEGER, target TEXT, "
    "rdev INTEGER, xattrs INTEGER, holes INTEGER);"
    "CREATE INDEX IF NOT EXISTS IDX_Stamps_1 ON Stamps (bid);"
    "CREATE TABLE IF NOT EXISTS RunStamps (bid INTEGER PRIMARY KEY, start_ns INTEGER);"
    "CREATE TABLE IF NOT EXISTS StampValues (vid INTEGER PRIMARY KEY, value BLOB UNIQUE);"
    "CREATE TABLE IF NOT EXISTS RunOwners (bid INTEGER, isgroup INTEGER, id INTEGER, name TEXT);"
    "CREATE INDEX IF NOT EXISTS IDX_RunOwners_1 ON RunOwners (bid);";
// `bid` repeats the Files row's run so that a stamp left behind by a program that pruned Files
// without knowing this table is never taken for a later row that was given the same fid.
constexpr const char* kCreateFileStamps =
    "CREATE TABLE IF NOT EXISTS FileStamps (fid INTEGER PRIMARY KEY, bid INTEGER, device INTEGER, "
    "inode INTEGER, size INTEGER, mtime_ns INTEGER, ctime_ns INTEGER, mode INTEGER, uid INTEGER, gid "
    "INTEGER, "
    "xattrs INTEGER, holes INTEGER);";

// The columns added to Stamps after stores already had the table, in the order added. `rdev` is
// set (0 where the kind has no device number) exactly for the other entries, so that the index
// below holds only those few rows and a folder's links are found without reading its run's files.
constexpr const char* kAddedColumns[][2] = {{"uid", "INTEGER"},  {"gid", "INTEGER"},    {"target", "TEXT"},
                                            {"rdev", "INTEGER"}, {"xattrs", "INTEGER"}, {"holes", "INTEGER"}};
constexpr const char* kCreateOtherIndex =
    "CREATE INDEX IF NOT EXISTS IDX_Stamps_Other ON Stamps (bid, path) WHERE rdev IS NOT NULL;";

// The stat fields and details of a FileStamps row with its Files row's path, in StampColumns' order.
constexpr const char* kFileStampColumns =
    "f.file, s.device, s.inode, s.size, s.mtime_ns, s.ctime_ns, s.mode, s.uid, s.gid, NULL, NULL, "
    "(SELECT value FROM StampValues WHERE vid = s.xattrs), (SELECT value FROM StampValues WHERE vid = "
    "s.holes)";
// A run's file stamps with their Files rows.
constexpr const char* kFileStampJoin =
    " FROM Files f JOIN FileStamps s ON s.fid = f.fid AND s.bid = f.bid WHERE f.bid = ?1";

std::uint64_t PathHash(std::string_view path) {
    return std::hash<std::string_view>{}(path);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A digest as 32 hex digits into 16 bytes; false for anything else (a row without one).
bool ParseDigest(std::string_view text, std::array<std::uint8_t, 16>& out) {
    if (text.size() != 32)
        return false;
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = HexValue(text[2 * i]), low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

std::string DigestText(const std::array<std::uint8_t, 16>& md5) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        text[2 * i] = kHex[md5[i] >> 4];
        text[2 * i + 1] = kHex[md5[i] & 15];
    }
    return text;
}

bool HasTable(CatalogueConnection& db, const char* name) {
    Statement query(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    query.Bind(1, std::string(name));
    return query.Step() && query.Int(0) > 0;
}

bool HasStampTables(CatalogueConnection& db) {
    return HasTable(db, "Stamps");
}

// Whether the Stamps table has `column` (stores made before it was added lack it).
bool HasStampColumn(CatalogueConnection& db, const char* column) {
    Statement info(db, "PRAGMA table_info(Stamps)");
    while (info.Step()) {
        if (info.Text(1) == column)
            return true;
    }
    return false;
}

// The select list of a stamp row, the added columns read as NULL where the table lacks them (a
// read-only connection to an older store cannot add them).
std::string StampColumns(CatalogueConnection& db) {
    std::string columns = "path, device, inode, size, mtime_ns, ctime_ns, mode";
    for (const auto& added : kAddedColumns) {
        const bool has = HasStampColumn(db, added[0]);
        // The values themselves, not their references.
        const std::string_view name = added[0];
        if (name == "xattrs" || name == "holes")
            columns += has ? ", (SELECT value FROM StampValues WHERE vid = Stamps." + std::string(name) + ")"
                           : std::string(", NULL");
        else
            columns += std::string(", ") + (has ? added[0] : "NULL");
    }
    return columns;
}

// One row of StampColumns into `row`, or of kFileStampColumns with `fromFiles` (its path in the
// stored form of Files).
void ReadStampRow(const Statement& s, RecordedStamp& row, bool fromFiles) {
    row.path = fromFiles ? DecodeStoredPath(s.Text(0)) : s.Text(0);
    row.stamp.device = s.Int(1);
    row.stamp.inode = s.Int(2);
    row.stamp.size = s.Int(3);
    row.stamp.mtimeNs = s.Int(4);
    row.stamp.ctimeNs = s.Int(5);
    row.stamp.mode = static_cast<std::uint32_t>(s.Int(6));
    row.stamp.uid = s.IsNull(7) ? -1 : s.Int(7);
    row.stamp.gid = s.IsNull(8) ? -1 : s.Int(8);
    row.detail.target = s.Text(9);
    row.detail.rdev = s.Int(10);
    row.detail.xattrs = s.Blob(11);
    row.detail.holes = s.Blob(12);
}

// Runs `statement` (no rows expected); false on failure.
bool Run(CatalogueConnection& db, const std::string& sql, const std::int32_t* bid) {
    Statement statement(db, sql);
    if (bid)
        statement.Bind(1, std::int64_t{*bid});
    statement.Step();
    return statement.ok();
}

bool RunDelete(ADOSQLite& db, const char* where, const std::int32_t* bid) {
    if (!db.Connected())
        return false;
    CatalogueConnection conn(db.Handle());
    if (!HasStampTables(conn))
        return true;
    // The run's totals are one more row of each run kept beside it, and go with it too.
    for (const char* table : {"Stamps", "RunStamps", "RunOwners", kRunTotalsTable}) {
        if (HasTable(conn, table) && !Run(conn, std::string("DELETE FROM ") + table + where, bid))
            return false;
    }
    return true;
}

void StampFromStat(const struct stat& st, PathStamp& stamp) {
    stamp.device = static_cast<std::int64_t>(st.st_dev);
    stamp.inode = static_cast<std::int64_t>(st.st_ino);
    stamp.size = static_cast<std::int64_t>(st.st_size);
    stamp.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    stamp.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    stamp.mode = static_cast<std::uint32_t>(st.st_mode);
    stamp.uid = static_cast<std::int64_t>(st.st_uid);
    stamp.gid = static_cast<std::int64_t>(st.st_gid);
    stamp.blocks = static_cast<std::int64_t>(st.st_blocks);
}

}  // namespace

bool IsOtherEntry(std::uint32_t mode) {
    return !S_ISREG(mode) && !S_ISDIR(mode);
}

bool PathStampOf(const std::string& path, PathStamp& stamp) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    StampFromStat(st, stamp);
    return true;
}

bool EntryStampOf(const std::string& path, PathStamp& stamp, EntryDetail& detail) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    StampFromStat(st, stamp);
    detail = {};
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        detail.rdev = static_cast<std::int64_t>(st.st_rdev);
    if (S_ISLNK(st.st_mode)) {
        // The size a link reports is its target's length on most file systems, but not all (some
        // report 0): the buffer grows until the whole text fits.
        std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
        while (true) {
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0)
                return false;
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        detail.target = std::move(target);
    }
    return true;
}

bool StampsAllowReuse(const PathStamp& now, const PathStamp& recorded, std::int64_t recordingStartNs) {
    // The mode is not compared: a chmod moves the change time anyway, and the content is what the
    // digest stands for.
    if (now.device != recorded.device || now.inode != recorded.inode || now.size != recorded.size ||
        now.mtimeNs != recorded.mtimeNs || now.ctimeNs != recorded.ctimeNs)
        return false;
    const std::int64_t settled = recordingStartNs - kStampSettleNs;
    return recorded.mtimeNs <= settled && recorded.ctimeNs <= settled;
}

Status EnsureStampTables(ADOSQLite& db) {
    if (!db.Connected())
        return Status::Error(StatusCode::kNotReady, "No database connection");
    db.Reset();
    db.SetAction(kActionRaw);
    if (Status made = db.Exec(std::string(kCreateStamps) + kCreateFileStamps); !made)
        return made;
    CatalogueConnection conn(db.Handle());
    for (const auto& added : kAddedColumns) {
        if (HasStampColumn(conn, added[0]))
            continue;
        db.Reset();
        db.SetAction(kActionRaw);
        if (Status altered =
                db.Exec(std::string("ALTER TABLE Stamps ADD COLUMN ") + added[0] + " " + added[1] + ";");
            !altered)
            return altered;
    }
    db.Reset();
    db.SetAction(kActionRaw);
    return db.Exec(kCreateOtherIndex);
}

StampWriter::StampWriter(ADOSQLite& db, std::int32_t bid, std::int64_t startNs)
    : conn_(db.Handle()), bid_(bid) {
    Statement run(conn_, "INSERT OR REPLACE INTO RunStamps (bid, start_ns) VALUES (?1, ?2)");
    run.Bind(1, std::int64_t{bid_}).Bind(2, startNs).Step();
    if (!run.ok()) {
        error_ = run.status().message();
        return;
    }
    insert_ = std::make_unique<Statement>(
        conn_,
        "INSERT INTO Stamps (bid, path, device, inode, size, mtime_ns, ctime_ns, mode, md5, uid, gid, "
        "target, "
        "rdev, xattrs, holes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    // OR REPLACE: a row left under this fid by a program that pruned Files without knowing this
    // table belongs to no row any more.
    insertFile_ = std::make_unique<Statement>(
        conn_,
        "INSERT OR REPLACE INTO FileStamps (fid, bid, device, inode, size, mtime_ns, ctime_ns, mode, uid, "
        "gid, "
        "xattrs, holes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    findValue_ = std::make_unique<Statement>(conn_, "SELECT vid FROM StampValues WHERE value = ?1");
    addValue_ = std::make_unique<Statement>(conn_, "INSERT INTO StampValues (value) VALUES (?1)");
    for (const Statement* statement : {insert_.get(), insertFile_.get(), findValue_.get(), addValue_.get()}) {
        if (!statement->ok()) {
            error_ = statement->status().message();
            return;
        }
    }
    ok_ = true;
}

StampWriter::~StampWriter() = default;

void StampWriter::FileRecorded(const std::string& path, const std::string& md5) {
    if (ok_ && !md5.empty())
        recorded_[path] = {conn_.LastInsertId(), md5};
}

std::int64_t StampWriter::Intern(const std::string& value) {
    if (const auto it = interned_.find(value); it != interned_.end())
        return it->second;
    findValue_->Reset();
    findValue_->BindBlob(1, value);
    std::int64_t vid = 0;
    if (findValue_->Step()) {
        vid = findValue_->Int(0);
    } else if (findValue_->ok()) {
        addValue_->Reset();
        addValue_->BindBlob(1, value).Step();
        if (!addValue_->ok()) {
            error_ = addValue_->status().message();
            return 0;
        }
        vid = conn_.LastInsertId();
    } else {
        error_ = findValue_->status().message();
        return 0;
    }
    interned_.emplace(value, vid);
    return vid;
}

bool StampWriter::Add(const std::string& path, const PathStamp& stamp, const std::string& md5,
                      const EntryDetail* detail) {
    if (!ok_)
        return false;
    const auto bindId = [](Statement& s, int column, std::int64_t id) {
        if (id < 0)
            s.BindNull(column);
        else
            s.Bind(column, id);
    };
    // A value stored once in StampValues, by reference; NULL for none.
    const auto bindValue = [&](Statement& s, int column, const std::string* value) {
        if (!value || value->empty()) {
            s.BindNull(column);
            return true;
        }
        const std::int64_t vid = Intern(*value);
        if (vid == 0)
            return false;
        s.Bind(column, vid);
        return true;
    };
    const std::string* xattrs = detail ? &detail->xattrs : nullptr;
    const std::string* holes = detail ? &detail->holes : nullptr;

    // The file's own row of this run, recorded under the same digest: the stamp needs neither its
    // path nor its digest. A digest that may not be trusted (empty here) keeps the row's digest
    // from standing for the stamp, so such a stamp goes to Stamps without one.
    if (!md5.empty() && S_ISREG(stamp.mode)) {
        const auto it = recorded_.find(path);
        if (it != recorded_.end() && it->second.md5 == md5) {
            const std::int64_t fid = it->second.fid;
            recorded_.erase(it);
            Statement& s = *insertFile_;
            s.Reset();
            s.Bind(1, fid).Bind(2, std::int64_t{bid_}).Bind(3, stamp.device).Bind(4, stamp.inode);
            s.Bind(5, stamp.size)
                .Bind(6, stamp.mtimeNs)
                .Bind(7, stamp.ctimeNs)
                .Bind(8, std::int64_t{stamp.mode});
            bindId(s, 9, stamp.uid);
            bindId(s, 10, stamp.gid);
            if (!bindValue(s, 11, xattrs) || !bindValue(s, 12, holes))
                return false;
            s.Step();
            if (!s.ok())
                error_ = s.status().message();
            return s.ok();
        }
    }

    Statement& s = *insert_;
    s.Reset();
    s.Bind(1, std::int64_t{bid_})
        .Bind(2, path)
        .Bind(3, stamp.device)
        .Bind(4, stamp.inode)
        .Bind(5, stamp.size);
    s.Bind(6, stamp.mtimeNs).Bind(7, stamp.ctimeNs).Bind(8, std::int64_t{stamp.mode});
    if (md5.empty())
        s.BindNull(9);
    else
        s.Bind(9, md5);
    bindId(s, 10, stamp.uid);
    bindId(s, 11, stamp.gid);
    if (detail && S_ISLNK(stamp.mode))
        s.Bind(12, detail->target);
    else
        s.BindNull(12);
    if (IsOtherEntry(stamp.mode))
        s.Bind(13, detail ? detail->rdev : 0);
    else
        s.BindNull(13);
    if (!bindValue(s, 14, xattrs) || !bindValue(s, 15, holes))
        return false;
    s.Step();
    if (!s.ok())
        error_ = s.status().message();
    return s.ok();
}

bool PreviousStamps::Load(ADOSQLite& db, const std::string& source, std::int32_t currentBid) {
    entries_.clear();
    if (!db.Connected())
        return false;
    CatalogueConnection conn(db.Handle());
    return Load(conn, source, currentBid);
}

bool PreviousStamps::Load(CatalogueConnection& conn, const std::string& source, std::int32_t currentBid) {
    entries_.clear();
    bid_ = 0;
    startNs_ = 0;
    if (!conn.IsOpen())
        return false;
    if (!HasStampTables(conn))
        return true;
    Statement run(conn,
                  "SELECT RunStamps.bid, RunStamps.start_ns FROM RunStamps JOIN Backups ON Backups.bid = "
                  "RunStamps.bid WHERE Backups.source = ?1 AND RunStamps.bid <> ?2 "
                  "ORDER BY RunStamps.bid DESC LIMIT 1");
    run.Bind(1, source).Bind(2, std::int64_t{currentBid});
    if (!run.Step())
        return run.ok();
    bid_ = static_cast<std::int32_t>(run.Int(0));
    startNs_ = run.Int(1);

    // Only stamps with a digest can be reused: folders, empty files and files whose content was not
    // stored have none. Those of FileStamps take theirs from their Files row.
    const bool fileStamps = HasTable(conn, "FileStamps");
    const std::string fromStamps = " FROM Stamps WHERE bid = ?1 AND md5 IS NOT NULL";
    std::vector<std::string> queries = {"SELECT path, device, inode, size, mtime_ns, ctime_ns, mode, md5" +
                                        fromStamps};
    if (fileStamps)
        queries.push_back(
            std::string("SELECT f.file, s.device, s.inode, s.size, s.mtime_ns, s.ctime_ns, s.mode, "
                        "f.md5") +
            kFileStampJoin);

    // Reserved at its size: growing a vector of a million entries would briefly need twice that.
    Statement count(conn, "SELECT (SELECT count(*)" + fromStamps + ")" +
                              (fileStamps ? std::string(" + (SELECT count(*)") + kFileStampJoin + ")" : ""));
    count.Bind(1, std::int64_t{bid_});
    if (!count.Step())
        return false;
    entries_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count.Int(0), 0)));

    for (std::size_t q = 0; q < queries.size(); ++q) {
        Statement rows(conn, queries[q]);
        rows.Bind(1, std::int64_t{bid_});
        while (rows.Step()) {
            Keyed keyed{};
            if (rows.IsNull(0) || !ParseDigest(rows.Text(7), keyed.entry.md5))
                continue;
            keyed.hash = PathHash(q == 0 ? rows.Text(0) : DecodeStoredPath(rows.Text(0)));
            PathStamp& stamp = keyed.entry.stamp;
            stamp.device = rows.Int(1);
            stamp.inode = rows.Int(2);
            stamp.size = rows.Int(3);
            stamp.mtimeNs = rows.Int(4);
            stamp.ctimeNs = rows.Int(5);
            stamp.mode = static_cast<std::uint32_t>(rows.Int(6));
            entries_.push_back(keyed);
        }
        if (!rows.ok()) {
            entries_.clear();
            return false;
        }
    }
    std::sort(entries_.begin(), entries_.end(),
              [](const Keyed& a, const Keyed& b) { return a.hash < b.hash; });
    return true;
}

std::string PreviousStamps::ReusableDigest(const std::string& path, const PathStamp& now) const {
    const std::uint64_t hash = PathHash(path);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), hash,
                               [](const Keyed& k, std::uint64_t h) { return k.hash < h; });
    for (; it != entries_.end() && it->hash == hash; ++it) {
        if (StampsAllowReuse(now, it->entry.stamp, startNs_))
            return DigestText(it->entry.md5);
    }
    return {};
}

namespace {

// Reads the rows of `sql` (StampColumns or kFileStampColumns with ?1 the run and, when `folder` is
// not empty, ?2 and ?3 the bounds of the paths below it) into `out`, keeping those `keep` accepts.
template <typename Keep>
bool ReadStamps(CatalogueConnection& db, const std::string& sql, std::int32_t bid, const std::string& folder,
                const std::string& upper, bool fromFiles, Keep&& keep, std::vector<RecordedStamp>& out) {
    Statement rows(db, sql);
    rows.Bind(1, std::int64_t{bid});
    if (!folder.empty())
        rows.Bind(2, fromFiles ? EncodeStoredPath(folder) : folder)
            .Bind(3, fromFiles ? EncodeStoredPath(upper) : upper);
    while (rows.Step()) {
        if (rows.IsNull(0))
            continue;
        RecordedStamp row;
        ReadStampRow(rows, row, fromFiles);
        if (keep(row))
            out.push_back(std::move(row));
    }
    return rows.ok();
}

// The range [folder, folder with its closing separator raised by one) is everything below it.
std::string UpperBound(const std::string& folder) {
    std::string upper = folder;
    if (!upper.empty())
        upper.back() = static_cast<char>(upper.back() + 1);
    return upper;
}

bool ByPath(const RecordedStamp& a, const RecordedStamp& b) {
    return a.path < b.path;
}

}  // namespace

bool LoadRunStamps(sqlite3* handle, std::int32_t bid, std::vector<RecordedStamp>& stamps) {
    stamps.clear();
    if (!handle)
        return false;
    CatalogueConnection db(handle);
    if (!HasStampTables(db))
        return true;
    const auto all = [](const RecordedStamp&) { return true; };
    bool ok = ReadStamps(db, "SELECT " + StampColumns(db) + " FROM Stamps WHERE bid = ?1", bid, {}, {}, false,
                         all, stamps);
    if (ok && HasTable(db, "FileStamps"))
        ok = ReadStamps(db, std::string("SELECT ") + kFileStampColumns + kFileStampJoin, bid, {}, {}, true,
                        all, stamps);
    if (!ok) {
        stamps.clear();
        return false;
    }
    std::sort(stamps.begin(), stamps.end(), ByPath);
    return true;
}

bool LoadOtherEntries(sqlite3* handle, std::int32_t bid, const std::string& folder, bool recursive,
                      std::vector<RecordedStamp>& entries) {
    entries.clear();
    if (!handle)
        return false;
    CatalogueConnection db(handle);
    // Other entries are never Files rows, so they are all in Stamps.
    if (!HasStampTables(db) || !HasStampColumn(db, "rdev"))
        return true;
    const std::string sql = "SELECT " + StampColumns(db) +
                            " FROM Stamps WHERE bid = ?1 AND path >= ?2 AND path < ?3 AND rdev IS NOT NULL "
                            "ORDER BY path";
    const auto keep = [&](const RecordedStamp& row) {
        return IsOtherEntry(row.stamp.mode) &&
               (recursive || row.path.find('/', folder.size()) == std::string::npos);
    };
    if (folder.empty() || !ReadStamps(db, sql, bid, folder, UpperBound(folder), false, keep, entries)) {
        const bool ok = folder.empty();
        entries.clear();
        return ok;
    }
    return true;
}

bool LoadStampTimes(sqlite3* handle, std::int32_t bid, const std::string& folder, bool recursive,
                    std::map<std::string, std::int64_t>& times) {
    times.clear();
    if (!handle)
        return false;
    CatalogueConnection db(handle);
    if (!HasStampTables(db) || folder.empty())
        return true;
    const std::string upper = UpperBound(folder);
    // Files.path is the folder of the row's file, so the same bounds on it find the same files
    // through the run's (bid, path) index.
    std::vector<std::string> queries = {
        "SELECT path, mtime_ns FROM Stamps WHERE bid = ?1 AND path >= ?2 AND path < ?3"};
    if (HasTable(db, "FileStamps"))
        queries.push_back(
            "SELECT f.file, s.mtime_ns FROM Files f JOIN FileStamps s ON s.fid = f.fid AND "
            "s.bid = f.bid WHERE f.bid = ?1 AND f.path >= ?2 AND f.path < ?3");
    for (std::size_t q = 0; q < queries.size(); ++q) {
        const bool fromFiles = q == 1;
        Statement rows(db, queries[q]);
        rows.Bind(1, std::int64_t{bid});
        rows.Bind(2, fromFiles ? EncodeStoredPath(folder) : folder);
        rows.Bind(3, fromFiles ? EncodeStoredPath(upper) : upper);
        while (rows.Step()) {
            if (rows.IsNull(0))
                continue;
            std::string key = fromFiles ? DecodeStoredPath(rows.Text(0)) : rows.Text(0);
            if (!recursive && key.find('/', folder.size()) != std::string::npos)
                continue;
            times.emplace(std::move(key), rows.Int(1));
        }
        if (!rows.ok()) {
            times.clear();
            return false;
        }
    }
    return true;
}

Status RecordOwnerNames(ADOSQLite& db, std::int32_t bid, const OwnerNames& names) {
    CatalogueConnection conn(db.Handle());
    Statement insert(conn, "INSERT INTO RunOwners (bid, isgroup, id, name) VALUES (?1, ?2, ?3, ?4)");
    for (int group = 0; group < 2 && insert.ok(); ++group) {
        for (const auto& [id, name] : group ? names.groups : names.users) {
            insert.Reset();
            insert.Bind(1, std::int64_t{bid}).Bind(2, std::int64_t{group}).Bind(3, id).Bind(4, name).Step();
            if (!insert.ok())
                return insert.status();
        }
    }
    return insert.status();
}

bool LoadOwnerNames(sqlite3* handle, std::int32_t bid, OwnerNames& names) {
    names = {};
    if (!handle)
        return false;
    CatalogueConnection db(handle);
    if (!HasTable(db, "RunOwners"))
        return true;
    Statement rows(db, "SELECT isgroup, id, name FROM RunOwners WHERE bid = ?1");
    rows.Bind(1, std::int64_t{bid});
    while (rows.Step()) {
        if (rows.IsNull(2))
            continue;
        auto& map = rows.Int(0) ? names.groups : names.users;
        map[rows.Int(1)] = rows.Text(2);
    }
    return rows.ok();
}

bool DeleteRunStamps(ADOSQLite& db, std::int32_t bid) {
    if (!RunDelete(db, " WHERE bid = ?1", &bid))
        return false;
    CatalogueConnection conn(db.Handle());
    // The run's Files rows are still there (a purge leaves them to the compaction) and find its
    // file stamps through their index.
    return !HasTable(conn, "FileStamps") ||
           Run(conn,
               "DELETE FROM FileStamps WHERE fid IN (SELECT fid FROM Files WHERE bid = ?1) AND bid = ?1",
               &bid);
}

bool DeleteOrphanStamps(ADOSQLite& db) {
    if (!RunDelete(db, " WHERE bid NOT IN (SELECT bid FROM Backups)", nullptr))
        return false;
    CatalogueConnection conn(db.Handle());
    const bool fileStamps = HasTable(conn, "FileStamps");
    if (fileStamps &&
        !Run(conn, "DELETE FROM FileStamps WHERE bid NOT IN (SELECT bid FROM Backups)", nullptr))
        return false;
    // The attribute sets and hole maps no stamp refers to any more.
    if (!HasTable(conn, "StampValues") || !HasStampColumn(conn, "xattrs"))
        return true;
    std::string used = "SELECT xattrs FROM Stamps WHERE xattrs IS NOT NULL";
    if (HasStampColumn(conn, "holes"))
        used += " UNION SELECT holes FROM Stamps WHERE holes IS NOT NULL";
    if (fileStamps)
        used +=
            " UNION SELECT xattrs FROM FileStamps WHERE xattrs IS NOT NULL UNION SELECT holes FROM "
            "FileStamps "
            "WHERE holes IS NOT NULL";
    return Run(conn, "DELETE FROM StampValues WHERE vid NOT IN (" + used + ")", nullptr);
}

}  // namespace ark
