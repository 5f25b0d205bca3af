#include "catalogue/database.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "catalogue/setting_keys.h"
#include "catalogue/text_rules.h"
#include "files/fs_common.h"
#include "platform/clock.h"

namespace ark {

namespace {

// The time_t of a dd/mm/yyyy hh:mm:ss text in local time; now when the text has another form.
std::time_t ParseRunDate(const std::string& text) {
    std::tm tm{};
    if (std::sscanf(text.c_str(), "%2d/%2d/%4d %2d:%2d:%2d", &tm.tm_mday, &tm.tm_mon, &tm.tm_year,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return std::time(nullptr);
    tm.tm_mon -= 1;
    tm.tm_year -= 1900;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// An SQL identifier: the name between double quotes, inner ones doubled. Table names come from the
// catalogue file itself, which is outside input like any other.
std::string SqlIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (const char c : name) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + '"';
}

// A whole decimal integer cell; nullopt for anything else (empty, text, a fraction).
std::optional<std::int64_t> WholeNumber(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() + text.size() || errno == ERANGE)
        return std::nullopt;
    return value;
}

}  // namespace

Status CDatabase::Connect(const std::string& dbPath) {
    Status opened = db_.Connect(dbPath);
    connected_ = opened.ok();
    return opened;
}

Status CDatabase::AddPath(std::int32_t bid, const std::string& path) {
    if (!connected_)
        return NotConnected();
    db_.Reset();
    return db_.InsertPrepared("Paths", "bid, path",
                              {{std::int64_t{bid}, {}}, {std::nullopt, EncodeStoredPath(path)}});
}

Status CDatabase::NotConnected() {
    return Status::Error(StatusCode::kNotReady, "No database connection");
}

Result<std::int64_t> CDatabase::LargestRunNumber() {
    db_.Reset();
    db_.SetAction(kActionRaw);
    // Every table with a bid column counts, ours included, whatever its name: a run number found in
    // any of them is taken.
    if (Status listed = db_.Exec("SELECT m.name FROM sqlite_master AS m, pragma_table_info(m.name) AS c "
                                 "WHERE m.type = 'table' AND c.name = 'bid' COLLATE NOCASE ORDER BY m.name;");
        !listed)
        return {0, listed};
    std::vector<std::string> tables;
    for (std::size_t row = 1; row < db_.Result().size(); ++row)
        tables.push_back(db_.Result()[row][0]);

    std::int64_t largest = 0;
    for (const std::string& table : tables) {
        // A file's stamp joins its Files row on fid and bid, and a new run's rows take fids above
        // the largest one there: only the stamps above it could ever be read for this run. The
        // table has no bid index, and reading all of it (a stamp per file per run kept) made every
        // run's start follow the catalogue's size.
        const bool fileStamps = table == "FileStamps";
        // Integers only (text and blobs sort above every number and are skipped by the bound); the
        // bound keeps the lookup on the bid index where there is one.
        if (Status read =
                db_.Exec("SELECT CAST(bid AS INTEGER) FROM " + SqlIdentifier(table) +
                         " WHERE bid <= 9223372036854775807" +
                         (fileStamps ? " AND fid > (SELECT coalesce(max(fid), 0) FROM Files)" : "") +
                         " ORDER BY bid DESC LIMIT 1;");
            !read)
            return {0, read};
        if (db_.Result().size() > 1)
            largest = std::max(largest, WholeNumber(db_.Result()[1][0]).value_or(0));
    }
    if (Status read = db_.Exec("SELECT value FROM Setup WHERE key = " + SqlText(kOptLastBid) + ";"); !read)
        return {0, read};
    for (std::size_t row = 1; row < db_.Result().size(); ++row)
        largest = std::max(largest, WholeNumber(db_.Result()[row][0]).value_or(0));
    return {largest, Status::Ok()};
}

Result<std::int32_t> CDatabase::BackupRun(const std::string& source) {
    if (!connected_)
        return {0, NotConnected()};
    const std::string date = NowText();
    runDate_ = ParseRunDate(date);
    const auto fail = [](const Status& failed) { return Result<std::int32_t>{-1, failed}; };

    const Result<std::int64_t> largest = LargestRunNumber();
    if (!largest.ok())
        return fail(largest.status);
    if (largest.value >= std::numeric_limits<std::int32_t>::max())
        return fail(Status::Error("no run number is left above " + std::to_string(largest.value)));
    const std::int32_t bid = static_cast<std::int32_t>(largest.value + 1);

    // The number is kept before the row exists, so that even a row written without it never
    // frees the number for another run.
    db_.Reset();
    db_.SetAction(kActionRaw);
    Status kept = db_.Exec("DELETE FROM Setup WHERE key = " + SqlText(kOptLastBid) + ";");
    if (kept)
        kept = db_.Exec("INSERT INTO Setup (key, value) SELECT " + SqlText(kOptLastBid) + ", " +
                        SqlText(std::to_string(bid)) + ";");
    if (!kept)
        return fail(kept);

    db_.Reset();
    db_.SetTable("Backups");
    db_.SetAction(kActionInsert);
    db_.Field("bid", std::to_string(bid));
    db_.Field("source", SqlText(source));
    db_.Field("datebk", SqlText(date));
    if (Status added = db_.Exec(); !added)
        return fail(added);
    return {bid, Status::Ok()};
}

Status CDatabase::AddBackupRecord(std::int32_t run, const std::string& md5, const std::string& source,
                                  const std::string& target, const std::string& size) {
    if (!connected_)
        return NotConnected();
    const std::string file = EncodeStoredPath(source);
    const std::string path = EncodeStoredPath(FSGetPathPart(source));
    // A size of plain digits is a number, as it was when it entered the statement bare; anything
    // else is text, so nothing in it can change the statement.
    const bool digits =
        !size.empty() && size.size() < 19 && size.find_first_not_of("0123456789") == std::string::npos;
    BoundValue sizeValue;
    if (digits)
        sizeValue.number = std::stoll(size);
    else
        sizeValue.text = size;
    db_.Reset();
    return db_.InsertPrepared("Files", "md5, file, backup, path, bid, size",
                              {{std::nullopt, md5},
                               {std::nullopt, file},
                               {std::nullopt, target},
                               {std::nullopt, path},
                               {std::int64_t{run}, {}},
                               std::move(sizeValue)});
}

std::string CDatabase::GetFileFromMD5(const std::string& md5) {
    return LookupMD5(md5).value_or(std::string());
}

std::optional<std::string> CDatabase::LookupMD5(const std::string& md5) {
    if (!connected_)
        return std::nullopt;
    db_.Reset();
    db_.SetTable("Files");
    db_.SetAction(kActionSelect);
    db_.SetWhere("md5 = " + SqlText(md5));
    if (!db_.Exec())
        return std::nullopt;
    if (db_.RecordCount() < 1)
        return std::string();
    db_.MoveFirst();
    return db_.Field("file").value_or(std::string());
}

Status DeleteRunsOfSource(ADOSQLite& db, const std::string& source) {
    db.Reset();
    db.SetTable("Backups");
    db.SetWhere("source = " + SqlText(source));
    db.SetAction(kActionDelete);
    return db.Exec();
}

}  // namespace ark
