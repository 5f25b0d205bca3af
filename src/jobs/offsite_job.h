#pragma once

#include <string>

#include "offsite/offsite.h"
#include "platform/exit_codes.h"

namespace ark {

// How an off-site push ended, for the command that ran it.
struct OffsitePushResult {
    bool attempted = false;  // false: the store has no off-site copy configured
    ExitCode exit = ExitCode::kOk;
    std::string text;  // "Off-site push ... complete: ..." or "Off-site push failed: ..."
    offsite::OffsiteOutcome outcome;
};

// Pushes the store in `storeFolder` (catalogue `dbPath`) to its configured off-site copy and records
// the outcome in the catalogue (OffsiteLastPush) and the run log. `passphrase` empty: read from the
// configured passphrase file. The caller holds the store's job lock. The local store's runs and
// copies are never changed by it.
OffsitePushResult RunOffsitePush(const std::string& storeFolder, const std::string& dbPath,
                                 const std::string& passphrase, offsite::OffsiteProgress* progress);

// The passphrase of the settings' passphrase file (refused when others may read it).
Status PassphraseFromSettings(const offsite::OffsiteSettings& settings, std::string& passphrase);

}  // namespace ark
