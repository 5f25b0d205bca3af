#include "shell/store.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "catalogue/ado_sqlite.h"
#include "files/fs_common.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/ui_ports.h"
#include "shell/settings.h"

namespace ark {
namespace {

// The schema, run in this order; each statement's failure is shown with the prefix of its kind.
constexpr SchemaStatement kSchema[] = {
    {"CREATE TABLE Setup (sid INTEGER PRIMARY KEY, key TEXT, value TEXT);", "Error creating tables: "},
    {"CREATE TABLE Backups (bid INTEGER PRIMARY KEY, source TEXT, datebk DATETIME);",
     "Error creating tables: "},
    {"CREATE TABLE Files (fid INTEGER PRIMARY KEY, bid INTEGER, md5 TEXT, path TEXT, file TEXT, backup TEXT, "
     "size TEXT, filedate DATETIME);",
     "Error creating tables: "},
    {"CREATE TABLE Sources (sid INTEGER PRIMARY KEY, source TEXT);", "Error creating tables: "},
    {"CREATE TABLE Paths (pid INTEGER PRIMARY KEY, bid INTEGER, path TEXT);", "Error creating tables: "},
    {"CREATE INDEX IDX_Files_1 ON Files (file);", "Error creating index: "},
    {"CREATE INDEX IDX_Files_2 ON Files (bid, path);", "Error creating index: "},
    {"CREATE INDEX IDX_Paths_1 ON Paths (bid);", "Error creating index: "},
    // An SQLite 2 setting; SQLite 3 ignores pragmas it does not know, so the statement cannot fail.
    {"PRAGMA default_synchronous = OFF;", "Error setting pragma: "},
};

void CreateFolderIfMissing(const std::string& path) {
    if (!FSFolderExists(path))
        FSCreateFolder(path);
}

// The journal's new name: its own followed by the local date and time, never an existing name.
std::string AsideName(const std::string& journal) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, ".%Y%m%d-%H%M%S", &local);
    std::string name = journal + stamp;
    for (int n = 1; FSFileExists(name) || FSFolderExists(name); ++n)
        name = journal + stamp + "-" + std::to_string(n);
    return name;
}

}  // namespace

std::span<const SchemaStatement> CatalogueSchema() {
    return kSchema;
}

namespace {
// Set once at start-up by a command-line caller, before any job runs.
std::string& BackupPathOverride() {
    static std::string path;
    return path;
}
}  // namespace

void SetBackupPathOverride(const std::string& path) {
    BackupPathOverride() = path;
}

std::string GetBackupPath() {
    if (!BackupPathOverride().empty())
        return BackupPathOverride();
    return GetRegSetting(kRegBackupPath);
}

bool HasBackupPath() {
    return !GetBackupPath().empty();
}

std::string GetDBPath() {
    const std::string root = GetBackupPath();
    if (root.empty())
        return {};
    return FSBuildPath(FSBuildPath(root, "db"), "Backup.db");
}

std::string GetFilesPath() {
    const std::string root = GetBackupPath();
    return root.empty() ? std::string("Files") : FSBuildPath(root, "Files");
}

std::string GetLogsPath() {
    const std::string root = GetBackupPath();
    return root.empty() ? std::string("Logs") : FSBuildPath(root, "Logs");
}

bool BackupDriveReady() {
    std::string root = GetBackupPath();
    if (root.empty())
        return false;
    // "/media/usb/ARK/" names the same folder as "/media/usb/ARK"; its parent is /media/usb.
    while (root.size() > 1 && root.back() == kPathSeparator)
        root.pop_back();
    if (FSFolderExists(root))
        return true;
    const std::string parent = std::filesystem::path(root).parent_path().string();
    // A relative path lies in the current folder.
    return FSFolderExists(parent.empty() ? std::string(".") : parent);
}

std::string JournalPath() {
    const std::string db = GetDBPath();
    return db.empty() ? std::string() : db + "-journal";
}

bool JournalExists() {
    const std::string journal = JournalPath();
    return !journal.empty() && FSFileExists(journal);
}

bool KillJournal() {
    if (!JournalExists())
        return false;
    const std::string journal = JournalPath();
    std::error_code ec;
    std::filesystem::rename(journal, AsideName(journal), ec);  // errors ignored, as a forced delete's are
    RunLog().Log(kLogBasic, "Killed DB Journal. Possible previous crash");
    return true;
}

bool IntegrityCheck() {
    RunLog().Log(kLogBasic, "Running Integrity Check");
    try {
        ADOSQLite db;
        db.Connect(GetDBPath());
        db.SetAction(kActionRaw);
        db.Exec("PRAGMA INTEGRITY_CHECK");
        if (db.Err())
            return false;
        // A damaged catalogue still answers the pragma, with one row per problem found.
        const ResultTable& rows = db.Result();
        return rows.size() == 2 && rows[1].size() == 1 && rows[1][0] == "ok";
    } catch (const std::exception&) {
        return false;
    }
}

bool CreateStore() {
    ProcScope scope("CreateStore");
    bool result = true;
    const std::string root = GetBackupPath();
    CreateFolderIfMissing(root);
    CreateFolderIfMissing(FSBuildPath(root, "db"));
    CreateFolderIfMissing(FSBuildPath(root, "Files"));
    CreateFolderIfMissing(FSBuildPath(root, "Logs"));

    const std::string dbPath = FSBuildPath(FSBuildPath(root, "db"), "Backup.db");
    if (FSFileExists(dbPath))
        return true;

    ADOSQLite db;
    db.Connect(dbPath, true);
    if (db.Err()) {
        MsgBox("Database error: " + db.ErrMsg(), kOkOnly | kCritical, kShellBoxTitle);
        return false;
    }
    db.Begin();
    bool first = true;
    for (const SchemaStatement& statement : kSchema) {
        if (!first)
            db.Reset();
        first = false;
        db.SetAction(kActionRaw);
        db.Exec(statement.sql);
        if (db.Err()) {
            result = false;
            MsgBox(statement.errorPrefix + db.ErrMsg(), kOkOnly | kCritical, kShellBoxTitle);
        }
    }
    db.Commit();
    db.CloseConnection();
    SetSetupValue(kOptDBVersion, "1");
    return result;
}

}  // namespace ark
