#include "catalogue/database.h"

#include <cstdio>

#include "catalogue/text_rules.h"
#include "files/fs_common.h"
#include "platform/clock.h"
#include "platform/ui_ports.h"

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

}  // namespace

void CDatabase::Connect(const std::string& dbPath) {
    connected_ = db_.Connect(dbPath);
}

void CDatabase::AddPath(std::int32_t bid, const std::string& path) {
    if (!connected_)
        return;
    db_.Reset();
    db_.SetTable("Paths");
    db_.Field("bid", std::to_string(bid));
    db_.Field("path", SqlText(EncodeStoredPath(path)));
    db_.SetAction(kActionInsert);
    db_.Exec();
    if (db_.Err())
        MsgBox("Error: " + db_.ErrMsg(), kOkOnly, "ARK");
}

std::int32_t CDatabase::BackupRun(const std::string& source) {
    if (!connected_)
        return 0;
    const std::string date = NowText();
    runDate_ = ParseRunDate(date);
    db_.Reset();
    db_.SetTable("Backups");
    db_.SetAction(kActionInsert);
    db_.Field("source", SqlText(source));
    db_.Field("datebk", SqlText(date));
    db_.Exec();
    if (db_.Err()) {
        MsgBox("Error: " + db_.ErrMsg(), kOkOnly, "ARK");
        return -1;
    }
    return db_.LastRowID();
}

void CDatabase::AddBackupRecord(std::int32_t run, const std::string& md5, const std::string& source,
                                const std::string& target, const std::string& size) {
    if (!connected_)
        return;
    db_.Reset();
    db_.SetTable("Files");
    db_.SetAction(kActionInsert);
    db_.Field("md5", SqlText(md5));
    db_.Field("file", SqlText(EncodeStoredPath(source)));
    db_.Field("backup", SqlText(target));
    db_.Field("path", SqlText(EncodeStoredPath(FSGetPathPart(source))));
    db_.Field("bid", std::to_string(run));
    // The size enters the statement bare: only decimal digits may, so nothing else can change it.
    const bool digits = !size.empty() && size.find_first_not_of("0123456789") == std::string::npos;
    db_.Field("size", digits ? size : SqlText(size));
    db_.Exec();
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
    db_.Exec();
    if (db_.Err())
        return std::nullopt;
    if (db_.RecordCount() < 1)
        return std::string();
    db_.MoveFirst();
    return db_.Field("file").value_or(std::string());
}

}  // namespace ark
