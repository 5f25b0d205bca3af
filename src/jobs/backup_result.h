#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace ark {

// The result of the last backup command, kept in the store's catalogue by the backup job (the window,
// the unattended word and arkctl alike), so that the next start can say how it ended and its report
// can be read again. Tables of our own, replaced by every command:
//   LastBackup (started, closing, exit, seconds)                              one row
//   LastBackupSources (pos, source, state, detail, files, bytes, unchanged,
//                      recorded, not_backed_up, seconds)                       one row per source
//   LastBackupLost (pos, path, reason)   files not backed up, the first kMaxLostKept of each source

// How one source of a command ended.
inline constexpr const char* kSourceDone = "done";
inline constexpr const char* kSourceProblems = "problems";  // committed, some files not backed up
inline constexpr const char* kSourceSkipped = "skipped";    // missing, unreadable or suspiciously empty
inline constexpr const char* kSourceFailed = "failed";
inline constexpr const char* kSourceCancelled = "cancelled";
inline constexpr const char* kSourceNotRun = "not run";  // the command ended before it

// The files of a source kept with their reasons; the count says how many there were in all.
inline constexpr std::size_t kMaxLostKept = 200;

struct NotBackedUp {
    std::string path;
    std::string reason;
};

struct SourceResult {
    std::string source;
    std::string state = kSourceNotRun;
    // Why, for every state but done: "cannot be read: Permission denied", the failure's reason...
    std::string detail;
    std::int64_t files = 0;      // files found
    double bytes = 0;            // their bytes
    std::int64_t unchanged = 0;  // recorded files whose content was in the store already
    std::int64_t recorded = 0;   // files recorded in the run
    std::int64_t notBackedUp = 0;
    std::vector<NotBackedUp> lost;  // the first kMaxLostKept of them
    double seconds = 0;
};

struct BackupCommandResult {
    std::string started;  // dd/mm/yyyy hh:mm:ss, as run dates are written
    std::string closing;  // the command's closing text
    int exit = 0;         // its exit code
    double seconds = 0;
    std::vector<SourceResult> sources;
};

// Replaces the recorded result with `result` (one transaction).
Status SaveLastBackupResult(const std::string& dbPath, const BackupCommandResult& result);
// The recorded result; nullopt when none is recorded or the catalogue cannot be read.
std::optional<BackupCommandResult> LoadLastBackupResult(const std::string& dbPath);

// What happened, in plain words, one line per fact: the command's end, each source with its files
// stored, unchanged and copied, the files not backed up with their reasons, the time taken.
std::string DescribeBackupResult(const BackupCommandResult& result);

// "done", "done with problems", "skipped: <detail>", ... for one source, as one short phrase.
std::string SourceStateText(const SourceResult& source);

}  // namespace ark
