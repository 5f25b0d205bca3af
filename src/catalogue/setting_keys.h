#pragma once

namespace ark {

// The name of every stored setting, in one place: the option keys of the catalogue's Setup table
// (one store's options, which travel with its disk) and the values of the registry stand-in (this
// machine's). A key is read and written by several layers and both front ends; one spelling of
// it keeps them all on the same row.

// ---- registry stand-in values (HKEY_LOCAL_MACHINE\SOFTWARE\Corvan\ARK\Settings) ----

// The store.
inline constexpr const char* kRegBackupPath = "BackupPath";
// The date of the last completed run (dd/mm/yyyy hh:mm:ss), kept while the store's disk is away.
inline constexpr const char* kRegLastCompletedRun = "LastCompletedRun";

// ---- Setup option keys: the Configure tab's ----

inline constexpr const char* kOptLog = "Log";
inline constexpr const char* kOptHidden = "Hidden";
inline constexpr const char* kOptSystem = "System";
inline constexpr const char* kOptBackup = "Backup";
inline constexpr const char* kOptRestore = "Restore";
inline constexpr const char* kOptExclRecycler = "ExclRecycler";
inline constexpr const char* kOptExclude = "Exclude";
inline constexpr const char* kOptExDirs = "ExDirs";
inline constexpr const char* kOptMaxBackups = "MaxBackups";
inline constexpr const char* kOptDBVersion = "DBVersion";
// Every run reads every file again instead of reusing the digests of unchanged ones: "1" on,
// anything else (or no row) off.
inline constexpr const char* kOptReread = "Reread";
// Warn when the last completed run is older than this many days (0: never).
inline constexpr const char* kOptWarnDays = "WarnDays";
// The retention rules beside the run limit (whole numbers; empty or absent: 0).
inline constexpr const char* kOptKeepDaily = "KeepDaily";
inline constexpr const char* kOptKeepWeekly = "KeepWeekly";
inline constexpr const char* kOptKeepMonthly = "KeepMonthly";
inline constexpr const char* kOptKeepYearly = "KeepYearly";

// ---- Setup option keys: the off-site copy's ----

inline constexpr const char* kOptOffsiteEndpoint = "OffsiteEndpoint";
inline constexpr const char* kOptOffsiteBucket = "OffsiteBucket";
inline constexpr const char* kOptOffsitePrefix = "OffsitePrefix";
inline constexpr const char* kOptOffsiteRegion = "OffsiteRegion";
inline constexpr const char* kOptOffsiteCredentials = "OffsiteCredentialsFile";
inline constexpr const char* kOptOffsitePassphraseFile = "OffsitePassphraseFile";
inline constexpr const char* kOptOffsiteLockDays = "OffsiteLockDays";
inline constexpr const char* kOptOffsiteKeep = "OffsiteKeep";
// The last push's outcome: "<unix time>\t<ok|failed>\t<text>".
inline constexpr const char* kOptOffsiteLastPush = "OffsiteLastPush";
// The remote the ledger describes; another remote starts an empty ledger.
inline constexpr const char* kOptOffsiteLedgerRemote = "OffsiteLedgerRemote";

// ---- Setup keys the engine keeps for itself ----

// The last run number handed out, so that a number is never given twice.
inline constexpr const char* kOptLastBid = "LastBid";
// The next slice of a partial read of the store check.
inline constexpr const char* kOptCheckCursor = "CheckCursor";

}  // namespace ark
