#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "offsite/offsite.h"
#include "platform/exit_codes.h"
#include "restore/restorer.h"
#include "shell/engine_context.h"

namespace ark {

// How an off-site push ended, for the command that ran it.
struct OffsitePushResult {
    bool attempted = false;  // false: the store has no off-site copy configured
    ExitCode exit = ExitCode::kOk;
    std::string text;  // "Off-site push ... complete: ..." or "Off-site push failed: ..."
    offsite::OffsiteOutcome outcome;
};

// Pushes the store in `storeFolder` (catalogue `dbPath`) to its configured off-site copy and records
// the outcome in the catalogue (OffsiteLastPush) and in `log`. `passphrase` empty: read from the
// configured passphrase file. The caller holds the store's job lock. The local store's runs and
// copies are never changed by it.
// `catalogueAsSpooled`: the caller's job guard says the catalogue is as the last recorded job left
// it, so the push may send the recorded changes since the last push instead of a new base.
OffsitePushResult RunOffsitePush(CLogger& log, const std::string& storeFolder, const std::string& dbPath,
                                 const std::string& passphrase, offsite::OffsiteProgress* progress,
                                 bool catalogueAsSpooled = false);

// Whether the store whose catalogue is `dbPath` has an off-site copy configured.
bool OffsiteConfigured(const std::string& dbPath);

// The passphrase of the settings' passphrase file (refused when others may read it).
Status PassphraseFromSettings(const offsite::OffsiteSettings& settings, std::string& passphrase);

// Tries the settings as a push would use them, step by step, and stops at the first that fails:
// the settings themselves, the access keys, the remote answering with them, and, when a passphrase
// file is set, that file and the remote's key opening with it. The message names what failed; on
// success `ready` says what was reached.
Status TestOffsite(const offsite::OffsiteSettings& settings, std::string& ready);

// Sets up the off-site copy of the store whose catalogue is `dbPath`: the bucket created when asked,
// the remote reached, a new master key wrapped by `passphrase` on a remote without one (an existing
// key must open with it), then the settings saved. The caller holds the store's job lock.
struct OffsiteSetUp {
    Status status;
    bool existing = false;  // the remote already had a key, and the passphrase opens it
    std::string remote;     // the remote as messages name it
    std::string keysFrom;   // where the access keys were read
};
OffsiteSetUp SetUpOffsite(const std::string& dbPath, const offsite::OffsiteSettings& settings,
                          const std::string& passphrase, bool createBucket);

// The store's last push, as the catalogue recorded it.
struct LastOffsitePush {
    bool known = false;
    std::int64_t when = 0;  // seconds since the epoch
    bool ok = false;
    std::string text;
};
LastOffsitePush LoadLastOffsitePush(const std::string& dbPath);

// Rebuilds a whole store in `folder` from the off-site copy the settings name.
offsite::OffsiteOutcome RunOffsiteRestoreStore(const offsite::OffsiteSettings& settings,
                                               const std::string& passphrase, const std::string& folder,
                                               const offsite::RestoreStoreOptions& options,
                                               offsite::OffsiteProgress* progress);

// Restores chosen files of a run straight from the off-site copy the settings name, for a store whose
// own stored copies are gone or not at hand: the copies those files need (and nothing else) are
// fetched into a store of their own in a new folder below `scratchParent`, the restore job of
// `options` runs on that store with the context's log and error report and the same overwrite rules
// and listener as a restore from the local store, and the folder is removed again however it ended.
// `asOf` picks an older push as RestoreStore does. A copy that could not be fetched makes its files
// fail in the restore, as a missing local copy would. A cancel asked of `progress` or `listener`
// is honoured between the objects of the fetch as between the files of the restore; cancelled during
// the fetch, nothing is restored and `restored` says cancelled (exit 3), as a restore cancelled
// before its first file.
struct OffsiteFileRestore {
    offsite::OffsiteOutcome fetched;  // status not ok: nothing was restored
    RestoreJobResult restored;
    // The copy could not be read (not a cancel): the restore did not run, `fetched` says why.
    bool FetchFailed() const { return !fetched.status.ok() && !restored.cancelled; }
};
OffsiteFileRestore RunOffsiteFileRestore(const EngineContext& context,
                                         const offsite::OffsiteSettings& settings,
                                         const std::string& passphrase, const std::string& asOf,
                                         const RestoreJobOptions& options, const std::string& scratchParent,
                                         offsite::OffsiteProgress* progress, RestoreJobListener* listener);

// A complete push of the off-site copy, as a restore from it offers them to choose from.
struct OffsitePushEntry {
    std::string name;       // the push's name: what RestoreStoreOptions::asOf takes
    std::int64_t when = 0;  // when it was made, seconds since the epoch, from its name (0: unreadable)
    std::int64_t run = 0;   // the newest run of the local store started before it (0: not known)
};
// The complete pushes the copy holds, newest first. `dbPath` names the local catalogue the runs are
// read from; empty, or a catalogue without run times, leaves `run` 0.
Status ListOffsitePushes(const offsite::OffsiteSettings& settings, const std::string& dbPath,
                         std::vector<OffsitePushEntry>& pushes);

// The warning shown wherever the copy is set up.
inline constexpr const char* kLostPassphraseWarning =
    "Keep the passphrase safe: the off-site copy is encrypted with it, and a lost passphrase cannot be "
    "recovered - without it nothing on the off-site copy can be read.";

}  // namespace ark
