#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "catalogue/ado_sqlite.h"

namespace ark {

// The catalogue records of a backup run (run rows, folder rows, file rows) and the digest lookup
// of compaction, over one ADOSQLite object owned by this one.
class CDatabase {
  public:
    void Connect(const std::string& dbPath);
    bool Connected() const { return connected_; }
    void Begin() { db_.Begin(); }
    void Commit() { db_.Commit(); }
    void Rollback() { db_.Rollback(); }

    void AddPath(std::int32_t bid, const std::string& path);
    // The new run's bid; -1 on failure; 0 when not connected. The bid is one above every run number
    // the catalogue holds or has handed out (LargestRunNumber), so a number is never given twice,
    // not even after the newest run was deleted; it is kept as LastBid in Setup first, in the
    // caller's transaction when one is open.
    std::int32_t BackupRun(const std::string& source);
    // The largest of LastBid (Setup) and every bid of every table with a bid column; 0 in an
    // empty catalogue; nullopt when the catalogue cannot be read (ErrMsg of the access tells why).
    std::optional<std::int64_t> LargestRunNumber();
    // `onHelper`: called on a helper thread that has the connection to itself for the while (see
    // ADOSQLite::InsertPrepared).
    void AddBackupRecord(std::int32_t run, const std::string& md5, const std::string& source,
                         const std::string& target, const std::string& size, bool onHelper = false);
    // The stored-form `file` of a Files row with that digest, or empty text.
    std::string GetFileFromMD5(const std::string& md5);
    // As GetFileFromMD5, but a failed lookup (not connected, a failed statement) is nullopt, never
    // taken for "no row".
    std::optional<std::string> LookupMD5(const std::string& md5);

    std::time_t RunDate() const { return runDate_; }
    ADOSQLite& Access() { return db_; }

  private:
    ADOSQLite db_;
    bool connected_ = false;
    std::time_t runDate_ = 0;
};

// Deletes the runs (Backups rows) of `source` with the access object's own statement, its text
// built here from the quoted source; the caller reads Err afterwards.
void DeleteRunsOfSource(ADOSQLite& db, const std::string& source);

}  // namespace ark
