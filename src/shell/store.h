#pragma once

#include <span>
#include <string>

namespace ark {

// The backup store: the folder named by the registry value BackupPath, holding db/Backup.db (the
// catalogue), Files (the stored copies) and Logs (the run logs). Every layer finds the store's paths
// here; nothing else creates the store or its catalogue.

// One statement of the catalogue's schema, with the prefix of its failure message.
struct SchemaStatement {
    const char* sql;
    const char* errorPrefix;
};
// The schema's statements in the order CreateStore runs them (tables, indexes, the pragma).
std::span<const SchemaStatement> CatalogueSchema();

// The registry value BackupPath; empty text when no store is configured. A process-wide override
// (arkctl --store) stands in for the registry value while it is not empty.
std::string GetBackupPath();
void SetBackupPathOverride(const std::string& path);
bool HasBackupPath();
// BackupPath/db/Backup.db; empty text when there is no BackupPath.
std::string GetDBPath();
// BackupPath/Files and BackupPath/Logs; the bare relative "Files" and "Logs" without a BackupPath.
std::string GetFilesPath();
std::string GetLogsPath();

// True when BackupPath exists or its parent folder exists (the volume holding it is mounted).
bool BackupDriveReady();

// The engine's rollback journal beside the catalogue: GetDBPath() + "-journal".
std::string JournalPath();
bool JournalExists();
// When the journal exists: moves it aside (its name followed by "." and the date and time as
// yyyymmdd-hhmmss, never over an earlier one), logs "Killed DB Journal. Possible previous crash" and
// answers true. The journal is kept because it may hold the only copy of pages of the catalogue.
bool KillJournal();

// Logs "Running Integrity Check" and runs the engine's integrity check on the catalogue. True only
// when the catalogue opens and the check answers the single row "ok".
bool IntegrityCheck();

// Creates whatever is missing of the store (its folder, db, Files, Logs) and, when there is no
// catalogue file yet, the catalogue with its schema and the option DBVersion "1". False when a step
// failed (each failure is shown in a critical box titled "ARK - Hoardwell").
bool CreateStore();

// The title of the shell's message boxes.
inline constexpr const char* kShellBoxTitle = "ARK - Hoardwell";

}  // namespace ark
