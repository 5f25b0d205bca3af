#include "jobs/offsite_job.h"

#include <ctime>

#include "catalogue/setup_table.h"
#include "catalogue/statement.h"
#include "log/logger.h"

namespace ark {

namespace {

void RecordLastPush(const std::string& dbPath, bool ok, const std::string& text) {
    CatalogueConnection db;
    if (!db.Open(dbPath, CatalogueConnection::Mode::kReadWrite))
        return;
    WriteSetupValue(db, kOptOffsiteLastPush,
                    std::to_string(std::time(nullptr)) + "\t" + (ok ? "ok" : "failed") + "\t" + text);
}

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

OffsitePushResult RunOffsitePush(const std::string& storeFolder, const std::string& dbPath,
                                 const std::string& givenPassphrase, offsite::OffsiteProgress* progress) {
    OffsitePushResult result;
    offsite::OffsiteSettings settings;
    if (Status loaded = offsite::LoadSettings(dbPath, settings); !loaded || !settings.configured())
        return result;
    result.attempted = true;
    auto failed = [&](const std::string& reason) {
        result.exit = ExitCode::kFailed;
        result.text = "Off-site push failed: " + reason;
        RunLog().Log(kLogBasic, result.text);
        RecordLastPush(dbPath, false, reason);
        return result;
    };
    std::string passphrase = givenPassphrase;
    if (passphrase.empty()) {
        if (Status read = PassphraseFromSettings(settings, passphrase); !read)
            return failed(read.message());
    }
    offsite::Credentials credentials;
    if (Status found = offsite::ResolveCredentials(settings, credentials); !found)
        return failed(found.message());
    std::unique_ptr<offsite::Remote> remote = offsite::MakeRemote(settings, credentials);
    RunLog().Log(kLogBasic, "Off-site push to " + remote->Describe());
    offsite::PushOptions options;
    options.lockDays = settings.lockDays;
    options.keep = settings.keep;
    result.outcome = offsite::Push(storeFolder, dbPath, *remote, passphrase, options, progress);
    const offsite::OffsiteOutcome& o = result.outcome;
    if (!o.status.ok())
        return failed(o.status.message());
    for (const std::string& line : o.details)
        RunLog().Log(kLogBasic, "Off-site: " + line);
    const std::string counts = std::to_string(o.sent) + " objects sent (" + std::to_string(o.bytes) +
                               " bytes), " + std::to_string(o.present) + " already there";
    if (o.problems > 0) {
        result.exit = ExitCode::kProblems;
        result.text = "Off-site push " + o.pushName + " completed with problems: " + counts + ", " +
                      std::to_string(o.problems) + " stored copies not sent";
    } else {
        result.text = "Off-site push " + o.pushName + " complete: " + counts;
    }
    RunLog().Log(kLogBasic, result.text);
    RecordLastPush(dbPath, o.problems == 0, result.text);
    return result;
}

}  // namespace ark
