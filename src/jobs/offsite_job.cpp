/*
 * Pushes the backup store to an off-site remote, sets that remote up, tests and lists it, and
 * restores from it. The operations share one path: settings give credentials, both make a Remote,
 * and the offsite functions work through it, with the first failure ending the operation. A push
 * leaves its outcome in the catalogue as one text value, which LoadLastOffsitePush later takes
 * apart. A file restore first fetches the needed part of the store into a scratch folder, then
 * runs the ordinary restore job on that folder.
 */
#include "jobs/offsite_job.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "catalogue/run_rows.h"
#include "catalogue/setup_table.h"
#include "catalogue/statement.h"
#include "jobs/restore_job.h"
#include "log/logger.h"
#include "offsite/s3_remote.h"

namespace ark {

namespace {

// Stores the push's end as time, "ok" or "failed", and text, parted by tabs; LoadLastOffsitePush
// depends on this order. Nothing is reported when the catalogue cannot be opened, so the push's
// own result stands unchanged.
void RecordLastPush(const std::string& dbPath, bool ok, const std::string& text) {
    CatalogueConnection db;
    if (!db.Open(dbPath, CatalogueConnection::Mode::kReadWrite))
        return;
    WriteSetupValue(db, kOptOffsiteLastPush,
                    std::to_string(std::time(nullptr)) + "\t" + (ok ? "ok" : "failed") + "\t" + text);
}

// The fetch's progress for a file restore: the caller's lines and counts, and a cancel asked of
// the caller's progress or of the restore's listener, so that one Cancel (a button, a signal)
// stops the fetch and the restore after it alike.
class FetchProgress : public offsite::OffsiteProgress {
  public:
    FetchProgress(offsite::OffsiteProgress* shown, RestoreJobListener* listener)
        : shown_(shown), listener_(listener) {}
    void Step(const std::string& text) override {
        if (shown_)
            shown_->Step(text);
    }
    void Objects(std::uint64_t done, std::uint64_t total, std::uint64_t bytes) override {
        if (shown_)
            shown_->Objects(done, total, bytes);
    }
    // Either source may be null, and a null one never cancels. The listener is asked only when the
    // shown progress has not already asked for a cancel.
    bool CancelRequested() override {
        return (shown_ && shown_->CancelRequested()) || (listener_ && listener_->CancelRequested());
    }

  private:
    offsite::OffsiteProgress* shown_;
    RestoreJobListener* listener_;
};

// Cuts at the first CR or LF, so "abc\r\n" gives "abc". Spaces are kept, since they may belong to
// the passphrase, and a text that begins with a line break gives an empty string.
std::string FirstLine(const std::string& text) {
    const auto end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

Status PassphraseFromSettings(const offsite::OffsiteSettings& settings, std::string& passphrase) {
    if (settings.passphraseFile.empty())
        return Status::Error(
            "no passphrase file is set for unattended pushes (arkctl offsite configure --passphrase-file "
            "FILE)");
    std::string text;
    if (Status read = offsite::ReadPrivateFile(settings.passphraseFile, "passphrase file", text); !read)
        return read;
    passphrase = FirstLine(text);
    if (passphrase.empty())
        return Status::Error("the passphrase file " + settings.passphraseFile + " is empty");
    return Status::Ok();
}

// Settings that cannot be loaded count as not configured, so a caller gets false for both cases.
bool OffsiteConfigured(const std::string& dbPath) {
    offsite::OffsiteSettings settings;
    return offsite::LoadSettings(dbPath, settings).ok() && settings.configured();
}

// Without usable settings the result comes back with `attempted` unset, and nothing is logged or
// recorded. From then on each return leaves a line in the run log and a last-push record, whether
// the push failed early, ended with problems or completed.
OffsitePushResult RunOffsitePush(CLogger& log, const std::string& storeFolder, const std::string& dbPath,
                                 const std::string& givenPassphrase, offsite::OffsiteProgress* progress,
                                 bool catalogueAsSpooled) {
    OffsitePushResult result;
    offsite::OffsiteSettings settings;
    if (Status loaded = offsite::LoadSettings(dbPath, settings); !loaded || !settings.configured())
        return result;
    result.attempted = true;
    // The one way out for failures after `attempted` is set: it fills the shared result, logs and
    // records the same text, and returns a copy. A failure inside the push itself therefore still
    // carries the outcome already stored in `result`.
    auto failed = [&](const std::string& reason) {
        result.exit = ExitCode::kFailed;
        result.text = "Off-site push failed: " + reason;
        log.Log(kLogBasic, result.text);
        RecordLastPush(dbPath, false, result.text);
        return result;
    };
    std::string passphrase = givenPassphrase;
    // A passphrase given by the caller wins; the passphrase file is read only when none was given.
    if (passphrase.empty()) {
        if (Status read = PassphraseFromSettings(settings, passphrase); !read)
            return failed(read.message());
    }
    offsite::Credentials credentials;
    if (Status found = offsite::ResolveCredentials(settings, credentials); !found)
        return failed(found.message());
    std::unique_ptr<offsite::Remote> remote = offsite::MakeRemote(settings, credentials);
    log.Log(kLogBasic, "Off-site push to " + remote->Describe());
    offsite::PushOptions options;
    options.lockDays = settings.lockDays;
    options.keep = settings.keep;
    options.catalogueAsSpooled = catalogueAsSpooled;
    result.outcome = offsite::Push(storeFolder, dbPath, *remote, passphrase, options, progress);
    const offsite::OffsiteOutcome& o = result.outcome;
    if (!o.status.ok())
        return failed(o.status.message());
    for (const std::string& line : o.details)
        log.Log(kLogBasic, "Off-site: " + line);
    if (!o.catalogue.empty())
        log.Log(kLogBasic, "Off-site: the catalogue went as " + o.catalogue);
    std::string counts = std::to_string(o.sent) + " objects sent (" + std::to_string(o.bytes) + " bytes), " +
                         std::to_string(o.present) + " already there";
    if (o.recovered > 0)
        counts += ", " + std::to_string(o.recovered) + " put back from behind delete markers";
    // Stored copies that could not be sent do not make the push fail: it ends with kProblems and
    // keeps its name and counts in the text. The record below still says "failed" for it, because
    // only a push with zero problems is recorded as ok.
    if (o.problems > 0) {
        result.exit = ExitCode::kProblems;
        result.text = "Off-site push " + o.pushName + " completed with problems: " + counts + ", " +
                      std::to_string(o.problems) + " stored copies not sent";
    } else {
        result.text = "Off-site push " + o.pushName + " complete: " + counts;
    }
    log.Log(kLogBasic, result.text);
    RecordLastPush(dbPath, o.problems == 0, result.text);
    return result;
}

// Goes through the steps an unattended push needs, up to opening the key, but saves no settings
// and creates no key. `ready` is cleared first and filled only on an ok return, so a caller can
// show it as the good news and the Status as the bad.
Status TestOffsite(const offsite::OffsiteSettings& settings, std::string& ready) {
    ready.clear();
    if (Status valid = offsite::ValidateSettings(settings); !valid)
        return valid;
    offsite::Credentials credentials;
    if (Status found = offsite::ResolveCredentials(settings, credentials); !found)
        return found;
    std::unique_ptr<offsite::Remote> remote = offsite::MakeRemote(settings, credentials);
    if (const offsite::RemoteResult probe = remote->Probe(); !probe.ok())
        return Status::Error("the off-site copy cannot be reached: " + offsite::Advice(probe));
    const std::string reached =
        "The off-site copy " + remote->Describe() + " answers and accepts the keys from " + credentials.from;
    // With no passphrase file the key cannot be tried, so the test ends well here with only the
    // connection and credentials proven.
    if (settings.passphraseFile.empty()) {
        ready = reached + "; no passphrase file is set for unattended pushes.";
        return Status::Ok();
    }
    std::string passphrase;
    if (Status read = PassphraseFromSettings(settings, passphrase); !read)
        return read;
    bool missing = false;
    if (Status opened = offsite::OpenKey(*remote, passphrase, missing); !opened) {
        // A copy not set up yet gets its key when the settings are saved: nothing is wrong so far.
        if (missing) {
            ready = reached + "; it has no key yet: saving the settings sets it up.";
            return Status::Ok();
        }
        return opened;
    }
    ready = reached + "; its key opens with the passphrase file.";
    return Status::Ok();
}

// The order matters: the settings are saved last, after the remote has answered and its key has
// been opened or created. A failure at an earlier step thus leaves the stored settings as they
// were, though a bucket or key already made stays on the remote.
OffsiteSetUp SetUpOffsite(const std::string& dbPath, const offsite::OffsiteSettings& s,
                          const std::string& passphrase, bool createBucket) {
    OffsiteSetUp result;
    if (Status valid = offsite::ValidateSettings(s); !valid) {
        result.status = valid;
        return result;
    }
    offsite::Credentials credentials;
    if (Status found = offsite::ResolveCredentials(s, credentials); !found) {
        result.status = found;
        return result;
    }
    result.keysFrom = credentials.from;
    std::unique_ptr<offsite::Remote> remote = offsite::MakeRemote(s, credentials);
    result.remote = remote->Describe();
    if (createBucket) {
        // Creating a bucket needs the S3 class itself, so `createBucket` belongs only with
        // settings for which MakeRemote builds an S3Remote.
        auto* s3 = static_cast<offsite::S3Remote*>(remote.get());
        if (const offsite::RemoteResult made = s3->CreateBucket(s.lockDays > 0); !made.ok()) {
            result.status = Status::Error("the bucket cannot be created: " + offsite::Advice(made));
            return result;
        }
    }
    if (const offsite::RemoteResult probe = remote->Probe(); !probe.ok()) {
        result.status = Status::Error("the off-site copy cannot be reached: " + offsite::Advice(probe));
        return result;
    }
    bool missing = false;
    // Three cases: the key opens, so an existing copy is joined; a key is there but does not open,
    // which ends the set-up; or there is no key, and one is made from this passphrase. `missing`
    // tells the last two apart, so a key that merely fails to open is not replaced.
    if (Status opened = offsite::OpenKey(*remote, passphrase, missing); opened) {
        result.existing = true;
    } else if (!missing) {
        // An existing copy whose key the passphrase does not open: every push would fail.
        result.status = opened;
        return result;
    } else if (Status made = offsite::InitRemoteKey(*remote, passphrase); !made) {
        result.status = made;
        return result;
    }
    if (Status saved = offsite::SaveSettings(dbPath, s); !saved) {
        result.status = Status::Error("the settings cannot be saved: " + saved.message());
        return result;
    }
    return result;
}

// Reads back what RecordLastPush wrote. `known` is set only after the whole value has been parsed,
// so a missing, unreadable or malformed record returns with it unset.
LastOffsitePush LoadLastOffsitePush(const std::string& dbPath) {
    LastOffsitePush last;
    CatalogueConnection db;
    if (!db.Open(dbPath, CatalogueConnection::Mode::kReadOnly))
        return last;
    std::optional<std::string> stored;
    if (!ReadNewestSetupValue(db, kOptOffsiteLastPush, stored) || !stored)
        return last;
    const std::string value = *stored;
    const auto tab1 = value.find('\t');
    // A missing first tab carries npos over to `tab2`, so the one test below covers both tabs.
    const auto tab2 = tab1 == std::string::npos ? tab1 : value.find('\t', tab1 + 1);
    if (tab2 == std::string::npos)
        return last;
    // std::stoll throws on text that is no number or is out of range; such a record counts as
    // unknown instead of ending the caller.
    try {
        last.when = std::stoll(value.substr(0, tab1));
    } catch (const std::exception&) {
        return last;
    }
    // For "1700\tok\tDone" the tabs are at 4 and 7, so two characters from position 5 are compared
    // with "ok". The text is everything after the second tab, and may hold tabs of its own.
    last.ok = value.compare(tab1 + 1, tab2 - tab1 - 1, "ok") == 0;
    last.text = value.substr(tab2 + 1);
    last.known = true;
    return last;
}

// Needs no local catalogue: settings and passphrase come from the caller, so a store can be
// fetched where none exists yet.
offsite::OffsiteOutcome RunOffsiteRestoreStore(const offsite::OffsiteSettings& settings,
                                               const std::string& passphrase, const std::string& folder,
                                               const offsite::RestoreStoreOptions& options,
                                               offsite::OffsiteProgress* progress) {
    offsite::OffsiteOutcome out;
    offsite::Credentials credentials;
    if (Status found = offsite::ResolveCredentials(settings, credentials); !found) {
        out.status = found;
        return out;
    }
    std::unique_ptr<offsite::Remote> remote = offsite::MakeRemote(settings, credentials);
    return offsite::RestoreStore(*remote, passphrase, folder, options, progress);
}

namespace {

// Nanoseconds since the epoch of a push named yyyymmddThhmmss.nnnnnnnnnZ-<random> (UTC); 0
// otherwise. To the nanosecond, because a backup and its push often share their second.
std::int64_t PushTimeNs(const std::string& name) {
    std::tm t{};
    long nanos = 0;
    // 25 characters reach exactly to the ninth digit of the nanoseconds: 8 for the date, the T, 6
    // for the time, the dot and 9 more. What follows them is not checked.
    if (name.size() < 25 || name[8] != 'T' || name[15] != '.' ||
        std::sscanf(name.c_str(), "%4d%2d%2dT%2d%2d%2d.%9ld", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                    &t.tm_min, &t.tm_sec, &nanos) != 7)
        return 0;
    // std::tm counts years from 1900 and months from 0, so 2024 becomes 124 and January becomes 0.
    // timegm then reads the fields as UTC, whatever the local time zone.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&t)) * 1000000000 + nanos;
}

}  // namespace

// Failing credentials or a failing listing end the call with `pushes` empty; trouble with the
// local catalogue only leaves the entries without run numbers.
Status ListOffsitePushes(const offsite::OffsiteSettings& settings, const std::string& dbPath,
                         std::vector<OffsitePushEntry>& pushes) {
    pushes.clear();
    offsite::Credentials credentials;
    if (Status found = offsite::ResolveCredentials(settings, credentials); !found)
        return found;
    std::unique_ptr<offsite::Remote> remote = offsite::MakeRemote(settings, credentials);
    std::vector<std::string> names;
    if (Status listed = offsite::ListPushes(*remote, names); !listed)
        return listed;
    // The local runs by their start, to name the newest run each push holds: a push runs under the
    // job lock after the backup it follows, so every run started before it is in it.
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // start (ns), run
    CatalogueConnection db;
    // A catalogue without run times (older, or not at hand) names no runs: the pushes stay usable.
    if (!dbPath.empty() && db.Open(dbPath, CatalogueConnection::Mode::kReadOnly).ok() &&
        !ReadRunStarts(db, runs).ok())
        runs.clear();
    // Walks the names backwards, so the entries come out in the reverse of the order ListPushes
    // gave.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        OffsitePushEntry entry;
        entry.name = *it;
        const std::int64_t at = PushTimeNs(*it);
        entry.when = at / 1000000000;
        // Takes the highest run number among those started no later than the push. With run 1
        // started at 100 and run 2 at 200, a push at 150 gets run 1. A name without a readable
        // time has `at` 0 and matches no run.
        for (const auto& [start, run] : runs)
            if (at > 0 && start <= at)
                entry.run = std::max(entry.run, run);
        pushes.push_back(std::move(entry));
    }
    return Status::Ok();
}

// Fetches only what the restore asks for into a temporary store, then restores from it as from a
// local one. `fetched` tells how the fetch ended and `restored` how the restore did; when the
// fetch fails for a reason other than a cancel, `restored` is left untouched.
OffsiteFileRestore RunOffsiteFileRestore(const EngineContext& context,
                                         const offsite::OffsiteSettings& settings,
                                         const std::string& passphrase, const std::string& asOf,
                                         const RestoreJobOptions& options, const std::string& scratchParent,
                                         offsite::OffsiteProgress* progress, RestoreJobListener* listener) {
    OffsiteFileRestore result;
    std::error_code ec;
    // The error is not looked at here: if the parent folder could not be made, mkdtemp fails next
    // and that reason is reported.
    std::filesystem::create_directories(scratchParent, ec);
    std::string scratch = (std::filesystem::path(scratchParent) / ".ark-offsite-restore-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, so from here on `scratch`
    // names the folder really made.
    if (!::mkdtemp(scratch.data())) {
        result.fetched.status =
            Status::Error("cannot make a folder in " + scratchParent + ": " + std::strerror(errno));
        return result;
    }
    // The fetched copies are a means to this restore only: they go whatever happens.
    struct RemoveScratch {
        std::string folder;
        // Runs on every return below, after `fetched` is gone, since locals are destroyed in
        // reverse order. The error_code overload reports a failed removal through `e` instead of
        // throwing from a destructor.
        ~RemoveScratch() {
            std::error_code e;
            std::filesystem::remove_all(folder, e);
        }
    } removeScratch{scratch};
    const std::string folder = scratch + "/store";
    offsite::RestoreStoreOptions fetch;
    fetch.asOf = asOf;
    fetch.run = options.run;
    fetch.paths = options.paths;
    // The folders whose empty entries are to be restored are fetched too, because the restore job
    // sees only what this fetch brought.
    fetch.paths.insert(fetch.paths.end(), options.emptyEntriesBelow.begin(), options.emptyEntriesBelow.end());
    FetchProgress fetchProgress(progress, listener);
    result.fetched = RunOffsiteRestoreStore(settings, passphrase, folder, fetch, &fetchProgress);
    for (const std::string& line : result.fetched.details)
        context.log.Log(kLogBasic, "Off-site restore: " + line);
    // Tested before the general failure check, which would return without marking the restore as
    // cancelled.
    if (result.fetched.status.code() == StatusCode::kCancelled) {
        // Ends as a restore cancelled before its first file: nothing of the user's was touched.
        context.log.Log(kLogBasic, "Off-site restore cancelled while the stored copies were fetched");
        result.restored.cancelled = true;
        result.restored.exit = ExitCode::kProblems;
        return result;
    }
    if (!result.fetched.status.ok())
        return result;
    // The same log and error sinks with another store: the restore job reads the scratch store,
    // while its messages go to the caller's run log.
    const EngineContext fetched{Store(folder), context.log, context.errors};
    result.restored = RunRestoreJob(fetched, options, listener);
    return result;
}

}  // namespace ark
