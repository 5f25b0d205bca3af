#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "catalogue/ado_sqlite.h"

namespace ark {

// The catalogue records of a backup run (run rows, folder rows, file rows) and the digest lookup
// of compaction, over one ADOSQLite object owned by this one. Reports nothing: each write answers
// its Status ("No database connection" before a successful Connect), and the run says what a
// failure means.
class CDatabase {
  public:
    Status Connect(const std::string& dbPath);
    bool Connected() const { return connected_; }
    Status Begin() { return db_.Begin(); }
    Status Commit() { return db_.Commit(); }
    Status Rollback() { return db_.Rollback(); }

    Status AddPath(std::int32_t bid, const std::string& path);
    // The new run's bid (-1 on failure, 0 when not connected, with the Status saying why). The bid
    // is one above every run number the catalogue holds or has handed out (LargestRunNumber), so a
    // number is never given twice, not even after the newest run was deleted; it is kept as
    // LastBid in Setup first, in the caller's transaction when one is open.
    Result<std::int32_t> BackupRun(const std::string& source);
    // The largest of LastBid (Setup) and every bid of every table with a bid column; 0 in an
    // empty catalogue; the failure when the catalogue cannot be read.
    Result<std::int64_t> LargestRunNumber();
    // Safe on a helper thread that has the connection to itself for the while.
    Status AddBackupRecord(std::int32_t run, const std::string& md5, const std::string& source,
                           const std::string& target, const std::string& size);
    // The stored-form `file` of a Files row with that digest, or empty text.
    std::string GetFileFromMD5(const std::string& md5);
    // As GetFileFromMD5, but a failed lookup (not connected, a failed statement) is nullopt, never
    // taken for "no row".
    std::optional<std::string> LookupMD5(const std::string& md5);

    std::time_t RunDate() const { return runDate_; }
    ADOSQLite& Access() { return db_; }

  private:
    static Status NotConnected();
    ADOSQLite db_;
    bool connected_ = false;
    std::time_t runDate_ = 0;
};

// Deletes the runs (Backups rows) of `source` with the access object's own statement, its text
// built here from the quoted source.
Status DeleteRunsOfSource(ADOSQLite& db, const std::string& source);

}  // namespace ark
