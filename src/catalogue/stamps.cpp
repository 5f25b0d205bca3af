#include "catalogue/stamps.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string_view>

namespace ark {

namespace {

constexpr const char* kCreateStamps =
    "CREATE TABLE IF NOT EXISTS Stamps (bid INTEGER, path TEXT, device INTEGER, inode INTEGER, size INTEGER, "
    "mtime_ns INTEGER, ctime_ns INTEGER, mode INTEGER, md5 TEXT, uid INTEGER, gid INTEGER, target TEXT, "
    "rdev INTEGER, xattrs INTEGER, holes INTEGER);"
    "CREATE INDEX IF NOT EXISTS IDX_Stamps_1 ON Stamps (bid);"
    "CREATE TABLE IF NOT EXISTS RunStamps (bid INTEGER PRIMARY KEY, start_ns INTEGER);"
    "CREATE TABLE IF NOT EXISTS StampValues (vid INTEGER PRIMARY KEY, value BLOB UNIQUE);"
    "CREATE TABLE IF NOT EXISTS RunOwners (bid INTEGER, isgroup INTEGER, id INTEGER, name TEXT);"
    "CREATE INDEX IF NOT EXISTS IDX_RunOwners_1 ON RunOwners (bid);";

// The columns added to Stamps after stores already had the table, in the order added. `rdev` is
// set (0 where the kind has no device number) exactly for the other entries, so that the index
// below holds only those few rows and a folder's links are found without reading its run's files.
constexpr const char* kAddedColumns[][2] = {{"uid", "INTEGER"},  {"gid", "INTEGER"},    {"target", "TEXT"},
                                            {"rdev", "INTEGER"}, {"xattrs", "INTEGER"}, {"holes", "INTEGER"}};
constexpr const char* kCreateOtherIndex =
    "CREATE INDEX IF NOT EXISTS IDX_Stamps_Other ON Stamps (bid, path) WHERE rdev IS NOT NULL;";

struct StmtFinalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

Stmt Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (!db || sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    return Stmt(raw);
}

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

bool HasTable(sqlite3* db, const char* name) {
    Stmt query = Prepare(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (query)
        sqlite3_bind_text(query.get(), 1, name, -1, SQLITE_STATIC);
    return query && sqlite3_step(query.get()) == SQLITE_ROW && sqlite3_column_int(query.get(), 0) > 0;
}

bool HasStampTables(sqlite3* db) {
    return HasTable(db, "Stamps");
}

// Whether the Stamps table has `column` (stores made before it was added lack it).
bool HasStampColumn(sqlite3* db, const char* column) {
    Stmt info = Prepare(db, "PRAGMA table_info(Stamps)");
    if (!info)
        return false;
    while (sqlite3_step(info.get()) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 1));
        if (name && std::string_view(name) == column)
            return true;
    }
    return false;
}

// The select list of a stamp row, the added columns read as NULL where the table lacks them (a
// read-only connection to an older store cannot add them).
std::string StampColumns(sqlite3* db) {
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

// One row of StampColumns into `row`.
void ReadStampRow(sqlite3_stmt* s, RecordedStamp& row) {
    const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    row.path.assign(path ? path : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    row.stamp.device = sqlite3_column_int64(s, 1);
    row.stamp.inode = sqlite3_column_int64(s, 2);
    row.stamp.size = sqlite3_column_int64(s, 3);
    row.stamp.mtimeNs = sqlite3_column_int64(s, 4);
    row.stamp.ctimeNs = sqlite3_column_int64(s, 5);
    row.stamp.mode = static_cast<std::uint32_t>(sqlite3_column_int64(s, 6));
    row.stamp.uid = sqlite3_column_type(s, 7) == SQLITE_NULL ? -1 : sqlite3_column_int64(s, 7);
    row.stamp.gid = sqlite3_column_type(s, 8) == SQLITE_NULL ? -1 : sqlite3_column_int64(s, 8);
    const auto* target = reinterpret_cast<const char*>(sqlite3_column_text(s, 9));
    row.detail.target.assign(target ? target : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 9)));
    row.detail.rdev = sqlite3_column_int64(s, 10);
    const auto* xattrs = static_cast<const char*>(sqlite3_column_blob(s, 11));
    row.detail.xattrs.assign(xattrs ? xattrs : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 11)));
    const auto* holes = static_cast<const char*>(sqlite3_column_blob(s, 12));
    row.detail.holes.assign(holes ? holes : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 12)));
}

bool RunDelete(ADOSQLite& db, const char* sql, const std::int32_t* bid) {
    if (!db.Connected())
        return false;
    if (!HasStampTables(db.Handle()))
        return true;
    for (const char* table : {"Stamps", "RunStamps", "RunOwners"}) {
        if (!HasTable(db.Handle(), table))
            continue;
        const std::string statement = std::string("DELETE FROM ") + table + sql;
        Stmt del = Prepare(db.Handle(), statement.c_str());
        if (!del)
            return false;
        if (bid)
            sqlite3_bind_int(del.get(), 1, *bid);
        if (sqlite3_step(del.get()) != SQLITE_DONE)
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

bool EnsureStampTables(ADOSQLite& db) {
    if (!db.Connected())
        return false;
    db.Reset();
    db.SetAction(kActionRaw);
    db.Exec(kCreateStamps);
    if (db.Err())
        return false;
    for (const auto& added : kAddedColumns) {
        if (HasStampColumn(db.Handle(), added[0]))
            continue;
        db.Reset();
        db.SetAction(kActionRaw);
        db.Exec(std::string("ALTER TABLE Stamps ADD COLUMN ") + added[0] + " " + added[1] + ";");
        if (db.Err())
            return false;
    }
    db.Reset();
    db.SetAction(kActionRaw);
    db.Exec(kCreateOtherIndex);
    return !db.Err();
}

void StampWriter::StmtDeleter::operator()(sqlite3_stmt* stmt) const {
    sqlite3_finalize(stmt);
}

StampWriter::StampWriter(ADOSQLite& db, std::int32_t bid, std::int64_t startNs) : db_(db), bid_(bid) {
    Stmt run = Prepare(db_.Handle(), "INSERT OR REPLACE INTO RunStamps (bid, start_ns) VALUES (?1, ?2)");
    sqlite3_stmt* insert = nullptr;
    if (run) {
        sqlite3_bind_int(run.get(), 1, bid_);
        sqlite3_bind_int64(run.get(), 2, startNs);
    }
    if (!run || sqlite3_step(run.get()) != SQLITE_DONE ||
        sqlite3_prepare_v2(
            db_.Handle(),
            "INSERT INTO Stamps (bid, path, device, inode, size, mtime_ns, ctime_ns, mode, md5, uid, gid, "
            "target, rdev, xattrs, holes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
            "?14, "
            "?15)",
            -1, &insert, nullptr) != SQLITE_OK) {
        sqlite3_finalize(insert);
        error_ = db_.Handle() ? sqlite3_errmsg(db_.Handle()) : "not connected";
        return;
    }
    insert_.reset(insert);
    sqlite3_stmt* find = nullptr;
    sqlite3_stmt* add = nullptr;
    const bool prepared = sqlite3_prepare_v2(db_.Handle(), "SELECT vid FROM StampValues WHERE value = ?1", -1,
                                             &find, nullptr) == SQLITE_OK &&
                          sqlite3_prepare_v2(db_.Handle(), "INSERT INTO StampValues (value) VALUES (?1)", -1,
                                             &add, nullptr) == SQLITE_OK;
    findValue_.reset(find);
    addValue_.reset(add);
    if (!prepared) {
        error_ = sqlite3_errmsg(db_.Handle());
        return;
    }
    ok_ = true;
}

std::int64_t StampWriter::Intern(const std::string& value) {
    if (const auto it = interned_.find(value); it != interned_.end())
        return it->second;
    sqlite3_stmt* find = findValue_.get();
    sqlite3_reset(find);
    sqlite3_bind_blob(find, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    std::int64_t vid = 0;
    const int step = sqlite3_step(find);
    if (step == SQLITE_ROW) {
        vid = sqlite3_column_int64(find, 0);
    } else if (step == SQLITE_DONE) {
        sqlite3_stmt* add = addValue_.get();
        sqlite3_reset(add);
        sqlite3_bind_blob(add, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(add) != SQLITE_DONE)
            return 0;
        vid = sqlite3_last_insert_rowid(db_.Handle());
    } else {
        return 0;
    }
    interned_.emplace(value, vid);
    return vid;
}

StampWriter::~StampWriter() = default;

bool StampWriter::Add(const std::string& path, const PathStamp& stamp, const std::string& md5,
                      const EntryDetail* detail) {
    if (!ok_)
        return false;
    sqlite3_stmt* s = insert_.get();
    sqlite3_reset(s);
    sqlite3_bind_int(s, 1, bid_);
    sqlite3_bind_text(s, 2, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, stamp.device);
    sqlite3_bind_int64(s, 4, stamp.inode);
    sqlite3_bind_int64(s, 5, stamp.size);
    sqlite3_bind_int64(s, 6, stamp.mtimeNs);
    sqlite3_bind_int64(s, 7, stamp.ctimeNs);
    sqlite3_bind_int64(s, 8, stamp.mode);
    if (md5.empty())
        sqlite3_bind_null(s, 9);
    else
        sqlite3_bind_text(s, 9, md5.data(), static_cast<int>(md5.size()), SQLITE_TRANSIENT);
    const auto bindId = [s](int column, std::int64_t id) {
        if (id < 0)
            sqlite3_bind_null(s, column);
        else
            sqlite3_bind_int64(s, column, id);
    };
    bindId(10, stamp.uid);
    bindId(11, stamp.gid);
    if (detail && S_ISLNK(stamp.mode))
        sqlite3_bind_text(s, 12, detail->target.data(), static_cast<int>(detail->target.size()),
                          SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(s, 12);
    if (IsOtherEntry(stamp.mode))
        sqlite3_bind_int64(s, 13, detail ? detail->rdev : 0);
    else
        sqlite3_bind_null(s, 13);
    const auto bindValue = [&](int column, const std::string* value) {
        if (!value || value->empty()) {
            sqlite3_bind_null(s, column);
            return true;
        }
        const std::int64_t vid = Intern(*value);
        if (vid == 0) {
            error_ = sqlite3_errmsg(db_.Handle());
            return false;
        }
        sqlite3_bind_int64(s, column, vid);
        return true;
    };
    if (!bindValue(14, detail ? &detail->xattrs : nullptr) ||
        !bindValue(15, detail ? &detail->holes : nullptr))
        return false;
    if (sqlite3_step(s) != SQLITE_DONE) {
        error_ = sqlite3_errmsg(db_.Handle());
        return false;
    }
    return true;
}

bool PreviousStamps::Load(ADOSQLite& db, const std::string& source, std::int32_t currentBid) {
    entries_.clear();
    bid_ = 0;
    startNs_ = 0;
    if (!db.Connected())
        return false;
    if (!HasStampTables(db.Handle()))
        return true;
    Stmt run =
        Prepare(db.Handle(),
                "SELECT RunStamps.bid, RunStamps.start_ns FROM RunStamps JOIN Backups ON Backups.bid = "
                "RunStamps.bid WHERE Backups.source = ?1 AND RunStamps.bid <> ?2 "
                "ORDER BY RunStamps.bid DESC LIMIT 1");
    if (!run)
        return false;
    sqlite3_bind_text(run.get(), 1, source.data(), static_cast<int>(source.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(run.get(), 2, currentBid);
    const int found = sqlite3_step(run.get());
    if (found == SQLITE_DONE)
        return true;
    if (found != SQLITE_ROW)
        return false;
    bid_ = sqlite3_column_int(run.get(), 0);
    startNs_ = sqlite3_column_int64(run.get(), 1);

    // Reserved at its size: growing a vector of a million entries would briefly need twice that.
    Stmt count = Prepare(db.Handle(), "SELECT count(*) FROM Stamps WHERE bid = ?1 AND md5 IS NOT NULL");
    if (!count)
        return false;
    sqlite3_bind_int(count.get(), 1, bid_);
    if (sqlite3_step(count.get()) != SQLITE_ROW)
        return false;
    entries_.reserve(
        static_cast<std::size_t>(std::max<sqlite3_int64>(sqlite3_column_int64(count.get(), 0), 0)));

    // Only rows with a digest can be reused: folders, empty files and files whose content was not
    // stored have none.
    Stmt rows = Prepare(db.Handle(),
                        "SELECT path, device, inode, size, mtime_ns, ctime_ns, mode, md5 FROM Stamps "
                        "WHERE bid = ?1 AND md5 IS NOT NULL");
    if (!rows)
        return false;
    sqlite3_bind_int(rows.get(), 1, bid_);
    int step;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        sqlite3_stmt* s = rows.get();
        Keyed keyed{};
        const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        const auto* md5 = reinterpret_cast<const char*>(sqlite3_column_text(s, 7));
        if (!path || !md5)
            continue;
        if (!ParseDigest(std::string_view(md5, static_cast<std::size_t>(sqlite3_column_bytes(s, 7))),
                         keyed.entry.md5))
            continue;
        keyed.hash = PathHash(std::string_view(path, static_cast<std::size_t>(sqlite3_column_bytes(s, 0))));
        PathStamp& stamp = keyed.entry.stamp;
        stamp.device = sqlite3_column_int64(s, 1);
        stamp.inode = sqlite3_column_int64(s, 2);
        stamp.size = sqlite3_column_int64(s, 3);
        stamp.mtimeNs = sqlite3_column_int64(s, 4);
        stamp.ctimeNs = sqlite3_column_int64(s, 5);
        stamp.mode = static_cast<std::uint32_t>(sqlite3_column_int64(s, 6));
        entries_.push_back(keyed);
    }
    if (step != SQLITE_DONE) {
        entries_.clear();
        return false;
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

bool LoadRunStamps(sqlite3* db, std::int32_t bid, std::vector<RecordedStamp>& stamps) {
    stamps.clear();
    if (!db)
        return false;
    if (!HasStampTables(db))
        return true;
    const std::string sql = "SELECT " + StampColumns(db) + " FROM Stamps WHERE bid = ?1 ORDER BY path";
    Stmt rows = Prepare(db, sql.c_str());
    if (!rows)
        return false;
    sqlite3_stmt* s = rows.get();
    sqlite3_bind_int(s, 1, bid);
    int step;
    while ((step = sqlite3_step(s)) == SQLITE_ROW) {
        if (!sqlite3_column_text(s, 0))
            continue;
        RecordedStamp row;
        ReadStampRow(s, row);
        stamps.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) {
        stamps.clear();
        return false;
    }
    return true;
}

bool LoadOtherEntries(sqlite3* db, std::int32_t bid, const std::string& folder, bool recursive,
                      std::vector<RecordedStamp>& entries) {
    entries.clear();
    if (!db)
        return false;
    if (!HasStampTables(db) || !HasStampColumn(db, "rdev"))
        return true;
    // The range [folder, folder with its closing separator raised by one) is everything below it.
    std::string upper = folder;
    if (!upper.empty())
        upper.back() = static_cast<char>(upper.back() + 1);
    const std::string sql = "SELECT " + StampColumns(db) +
                            " FROM Stamps WHERE bid = ?1 AND path >= ?2 AND path < ?3 AND rdev IS NOT NULL "
                            "ORDER BY path";
    Stmt rows = Prepare(db, sql.c_str());
    if (!rows)
        return false;
    sqlite3_stmt* s = rows.get();
    sqlite3_bind_int(s, 1, bid);
    sqlite3_bind_text(s, 2, folder.data(), static_cast<int>(folder.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, upper.data(), static_cast<int>(upper.size()), SQLITE_TRANSIENT);
    int step;
    while ((step = sqlite3_step(s)) == SQLITE_ROW) {
        if (!sqlite3_column_text(s, 0))
            continue;
        RecordedStamp row;
        ReadStampRow(s, row);
        if (!IsOtherEntry(row.stamp.mode))
            continue;
        if (!recursive && row.path.find('/', folder.size()) != std::string::npos)
            continue;
        entries.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) {
        entries.clear();
        return false;
    }
    return true;
}

bool LoadStampTimes(sqlite3* db, std::int32_t bid, const std::string& folder, bool recursive,
                    std::map<std::string, std::int64_t>& times) {
    times.clear();
    if (!db)
        return false;
    if (!HasStampTables(db))
        return true;
    std::string upper = folder;
    if (!upper.empty())
        upper.back() = static_cast<char>(upper.back() + 1);
    Stmt rows = Prepare(db, "SELECT path, mtime_ns FROM Stamps WHERE bid = ?1 AND path >= ?2 AND path < ?3");
    if (!rows)
        return false;
    sqlite3_stmt* s = rows.get();
    sqlite3_bind_int(s, 1, bid);
    sqlite3_bind_text(s, 2, folder.data(), static_cast<int>(folder.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, upper.data(), static_cast<int>(upper.size()), SQLITE_TRANSIENT);
    int step;
    while ((step = sqlite3_step(s)) == SQLITE_ROW) {
        const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        if (!path)
            continue;
        std::string key(path, static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
        if (!recursive && key.find('/', folder.size()) != std::string::npos)
            continue;
        times.emplace(std::move(key), sqlite3_column_int64(s, 1));
    }
    if (step != SQLITE_DONE) {
        times.clear();
        return false;
    }
    return true;
}

bool RecordOwnerNames(ADOSQLite& db, std::int32_t bid, const OwnerNames& names) {
    Stmt insert =
        Prepare(db.Handle(), "INSERT INTO RunOwners (bid, isgroup, id, name) VALUES (?1, ?2, ?3, ?4)");
    if (!insert)
        return false;
    for (int group = 0; group < 2; ++group) {
        for (const auto& [id, name] : group ? names.groups : names.users) {
            sqlite3_reset(insert.get());
            sqlite3_bind_int(insert.get(), 1, bid);
            sqlite3_bind_int(insert.get(), 2, group);
            sqlite3_bind_int64(insert.get(), 3, id);
            sqlite3_bind_text(insert.get(), 4, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(insert.get()) != SQLITE_DONE)
                return false;
        }
    }
    return true;
}

bool LoadOwnerNames(sqlite3* db, std::int32_t bid, OwnerNames& names) {
    names = {};
    if (!db)
        return false;
    if (!HasTable(db, "RunOwners"))
        return true;
    Stmt rows = Prepare(db, "SELECT isgroup, id, name FROM RunOwners WHERE bid = ?1");
    if (!rows)
        return false;
    sqlite3_bind_int(rows.get(), 1, bid);
    int step;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 2));
        if (!name)
            continue;
        auto& map = sqlite3_column_int(rows.get(), 0) ? names.groups : names.users;
        map[sqlite3_column_int64(rows.get(), 1)] = name;
    }
    return step == SQLITE_DONE;
}

bool DeleteRunStamps(ADOSQLite& db, std::int32_t bid) {
    return RunDelete(db, " WHERE bid = ?1", &bid);
}

bool DeleteOrphanStamps(ADOSQLite& db) {
    if (!RunDelete(db, " WHERE bid NOT IN (SELECT bid FROM Backups)", nullptr))
        return false;
    // The attribute sets no stamp refers to any more.
    if (!HasTable(db.Handle(), "StampValues") || !HasStampColumn(db.Handle(), "xattrs"))
        return true;
    Stmt del = Prepare(
        db.Handle(),
        "DELETE FROM StampValues WHERE vid NOT IN (SELECT xattrs FROM Stamps WHERE xattrs IS NOT NULL)");
    return del && sqlite3_step(del.get()) == SQLITE_DONE;
}

}  // namespace ark
