// arkctl offsite: the store's second copy on S3-compatible object storage.

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "arkctl/cli.h"
#include "arkctl/output.h"
#include "jobs/job_guard.h"
#include "jobs/offsite_job.h"
#include "jobs/unattended.h"
#include "log/logger.h"
#include "offsite/offsite.h"
#include "shell/run_log.h"
#include "shell/store.h"

namespace ark::ctl {

namespace {

using offsite::OffsiteSettings;

// Progress of the long off-site jobs on a terminal: a line a step, a counter for objects.
class OffsitePrinter : public offsite::OffsiteProgress {
  public:
    // Output that is not a terminal counts as quiet, because the counter's carriage returns would
    // clutter a log. Most commands pass ctx.json here, which keeps progress out of the JSON on
    // stdout.
    explicit OffsitePrinter(bool quiet) : quiet_(quiet || !isatty(STDOUT_FILENO)) {}
    ~OffsitePrinter() override { EndLine(); }
    OffsitePrinter(const OffsitePrinter&) = delete;
    OffsitePrinter& operator=(const OffsitePrinter&) = delete;
    // An open counter line is ended first, so that the step's text starts on a line of its own.
    void Step(const std::string& text) override {
        if (quiet_)
            return;
        EndLine();
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
    // The carriage return moves back to the start of the line, so each call overwrites the counter
    // before it. The shift by 20 divides by 1048576 and rounds down: 5242880 bytes show as 5 MB,
    // 1048575 bytes as 0 MB.
    void Objects(std::uint64_t done, std::uint64_t total, std::uint64_t bytes) override {
        if (quiet_)
            return;
        std::printf("\r%llu of %llu objects, %llu MB", static_cast<unsigned long long>(done),
                    static_cast<unsigned long long>(total), static_cast<unsigned long long>(bytes >> 20));
        // The counter has no newline, so a line-buffered terminal would not show it without the
        // flush.
        std::fflush(stdout);
        open_ = true;
    }

  private:
    // Does nothing unless a counter is open, so two steps in a row get no blank line between them
    // and a quiet printer prints nothing at its end.
    void EndLine() {
        if (open_)
            std::printf("\n");
        open_ = false;
    }
    bool quiet_;
    // True while the cursor stands behind a counter that has not been ended by a newline. Objects
    // sets it and EndLine clears it.
    bool open_ = false;
};

// A passphrase typed on the terminal, without echo; empty when there is no terminal.
std::string AskPassphrase(const std::string& prompt) {
    // Standard input is tested because that is where the answer is read from. A script or a timer
    // thus gets an empty string at once instead of waiting for input, and the callers turn that
    // into an error.
    if (!isatty(STDIN_FILENO))
        return {};
    // The prompt goes to stderr, so it stays visible and out of the data when stdout is redirected
    // or carries JSON.
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    // Only the echo bit is cleared in a copy of the terminal's settings, so line editing and
    // Ctrl+C go on working while the passphrase is typed. The untouched settings in old are put
    // back after the read.
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::string line;
    // getline drops the newline. At end of input the line stays empty, which callers treat the
    // same as no passphrase given.
    std::getline(std::cin, line);
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    // The Enter key was not echoed either, so the cursor has to be moved to the next line here.
    std::fprintf(stderr, "\n");
    return line;
}

// The passphrase: --passphrase-file, else the configured file, else the terminal.
Status GetPassphrase(const std::string& file, const OffsiteSettings& settings, std::string& passphrase) {
    // The override goes into a copy, so a file named on the command line counts for this call
    // alone and the caller's settings stay as they are. Both kinds of file are then read by
    // PassphraseFromSettings, under the same rules.
    OffsiteSettings from = settings;
    if (!file.empty())
        from.passphraseFile = file;
    if (!from.passphraseFile.empty())
        return PassphraseFromSettings(from, passphrase);
    passphrase = AskPassphrase("Off-site passphrase: ");
    // Covers three cases alike: no terminal, a bare Enter, and end of input. An empty passphrase
    // therefore never leaves this branch as a success.
    if (passphrase.empty())
        return Status::Error(
            "no passphrase: give --passphrase-file FILE (readable by its owner only) or type it on a "
            "terminal");
    return Status::Ok();
}

// The options that name a remote, shared by configure and restore-store.
struct RemoteOptions {
    // Holds the remote in the same type as the stored settings, so Configure can merge it field by
    // field and RestoreStore can use it whole.
    OffsiteSettings s;
    // Besides telling Configure to replace the endpoint, this decides in RestoreStore whether the
    // remote comes from the command line or from the store's settings.
    bool endpointGiven = false;
    // Kept apart from s.passphraseFile, so that a file given for one command does not look like a
    // configured one. Only Configure copies it into the settings.
    std::string passphraseFile;
    std::string newPassphraseFile;
    std::string asOf;
    // Stays 0 unless --read-data is given, and is passed to the check as it stands.
    double readPercent = 0;
    bool createBucket = false;
    // A number cannot show whether it was typed: 0 lock days is an accepted value and must be able
    // to replace a stored one. The same holds for keep below.
    bool lockDaysGiven = false;
    bool keepGiven = false;
};

// The letters are only codes for the switch in OnRemoteOption, since CmdOffsite passes an empty
// string of short options. An option added here needs its case there, or it ends in the default
// branch and is refused. read-data takes an optional argument, which getopt_long accepts only in
// the form --read-data=10.
std::vector<option> RemoteLongOptions() {
    return {{"endpoint", required_argument, nullptr, 'e'},
            {"bucket", required_argument, nullptr, 'b'},
            {"prefix", required_argument, nullptr, 'p'},
            {"region", required_argument, nullptr, 'r'},
            {"credentials-file", required_argument, nullptr, 'c'},
            {"passphrase-file", required_argument, nullptr, 'f'},
            {"new-passphrase-file", required_argument, nullptr, 'n'},
            {"lock-days", required_argument, nullptr, 'l'},
            {"keep", required_argument, nullptr, 'k'},
            {"as-of", required_argument, nullptr, 'a'},
            {"read-data", optional_argument, nullptr, 'd'},
            {"create-bucket", no_argument, nullptr, 'B'}};
}

// Accepts one to five digits and nothing else, so signs, spaces and units are refused and
// std::stoi can neither throw nor overflow: 99999 passes, 100000 does not. On failure value is
// left as it was.
bool ParseCount(const std::string& text, int& value) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoi(text);
    return true;
}

// Stores one option and returns false to make the parse fail, after which CmdOffsite returns the
// usage exit code. Which subcommand makes use of an option is not checked here. An option given
// twice keeps its last value.
bool OnRemoteOption(const std::string& command, RemoteOptions& o, int code, const std::string& value) {
    switch (code) {
        case 'e':
            o.s.endpoint = value;
            o.endpointGiven = true;
            if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0) {
                UsageError(command, "the endpoint must be an http:// or https:// URL");
                return false;
            }
            return true;
        case 'b':
            o.s.bucket = value;
            return true;
        case 'p':
            o.s.prefix = value;
            return true;
        case 'r':
            o.s.region = value;
            return true;
        case 'c':
            // This is the free function, which takes a path, and not ctx.store.CataloguePath(),
            // which names the store's own catalogue. The same goes for the two passphrase files
            // below and the target folder in RestoreStore.
            o.s.credentialsFile = CataloguePath(value);
            return true;
        case 'f':
            o.passphraseFile = CataloguePath(value);
            return true;
        case 'n':
            o.newPassphraseFile = CataloguePath(value);
            return true;
        case 'l':
            o.lockDaysGiven = true;
            if (!ParseCount(value, o.s.lockDays)) {
                UsageError(command, "--lock-days takes a number of days");
                return false;
            }
            return true;
        case 'k':
            o.keepGiven = true;
            // ParseCount runs first, so the comparison sees the number just parsed. It lets 0
            // through, which is why the lower bound is tested here; --lock-days has no such bound.
            if (!ParseCount(value, o.s.keep) || o.s.keep < 1) {
                UsageError(command, "--keep takes a number of snapshots, at least 1");
                return false;
            }
            return true;
        case 'a':
            o.asOf = value;
            return true;
        case 'd': {
            // A bare --read-data means everything is read back, so 100 is set before looking for a
            // value.
            o.readPercent = 100;
            if (!value.empty()) {
                char* end = nullptr;
                o.readPercent = std::strtod(value.c_str(), &end);
                // The end pointer must stand at the end of the text, so 12.5 is taken while 10% is
                // refused for its trailing sign. 0 is refused and 100 is allowed.
                if (!end || *end != '\0' || o.readPercent <= 0 || o.readPercent > 100) {
                    UsageError(command, "--read-data takes a per cent between 0 and 100");
                    return false;
                }
            }
            return true;
        }
        case 'B':
            o.createBucket = true;
            return true;
        default:
            return false;
    }
}

// The store's settings and the remote they name; exit code when they are not usable.
// The store's off-site settings, or the exit code of why there are none to use.
int LoadConfigured(Context& ctx, OffsiteSettings& settings) {
    // Returns 0 to go on, or an exit code whose message has already been reported, so callers only
    // pass it up.
    if (int rc = RequireStore(ctx))
        return rc;
    if (Status loaded = offsite::LoadSettings(ctx.store.CataloguePath(), settings); !loaded)
        return Fail(ExitCode::kFailed, loaded.message());
    // Loading can succeed for a store that never had an off-site copy, so this is a separate test
    // with advice on how to set one up.
    if (!settings.configured())
        return Fail(
            ExitCode::kFailed,
            "this store has no off-site copy: set one up with 'arkctl offsite configure --endpoint URL "
            "--bucket NAME'");
    return 0;
}

// Adds the access keys and the connection object to what LoadConfigured gives. The remote is set
// only when 0 is returned, so callers must leave on any other value before using it.
int OpenConfigured(Context& ctx, OffsiteSettings& settings, offsite::Credentials& credentials,
                   std::unique_ptr<offsite::Remote>& remote) {
    if (int rc = LoadConfigured(ctx, settings))
        return rc;
    if (Status found = offsite::ResolveCredentials(settings, credentials); !found)
        return Fail(ExitCode::kFailed, found.message());
    remote = offsite::MakeRemote(settings, credentials);
    return 0;
}

// Lays the given options over the stored settings, checks the result as a whole, and leaves
// setting up the remote and saving to SetUpOffsite. The guard is taken before the settings are
// loaded, so the merge starts from what the catalogue holds while this job has it.
int Configure(Context& ctx, RemoteOptions& o) {
    if (int rc = RequireStore(ctx))
        return rc;
    // The settings and the ledger are written into the catalogue: a writing job like any other.
    StoreWriteGuard guard(EngineOf(ctx));
    if (!guard.ok())
        return Fail(guard.exit(), guard.reason());
    OffsiteSettings current;
    offsite::LoadSettings(ctx.store.CataloguePath(), current);
    // Options not given keep their configured values.
    OffsiteSettings s = current;
    if (o.endpointGiven)
        s.endpoint = o.s.endpoint;
    // For the text options an empty value counts as not given, so they can replace a stored value
    // but not clear it.
    if (!o.s.bucket.empty())
        s.bucket = o.s.bucket;
    if (!o.s.prefix.empty())
        s.prefix = o.s.prefix;
    if (!o.s.region.empty())
        s.region = o.s.region;
    if (!o.s.credentialsFile.empty())
        s.credentialsFile = o.s.credentialsFile;
    // Here the passphrase file becomes part of the settings, and later pushes find it there. With
    // the other commands the same option counts for that one run only.
    if (!o.passphraseFile.empty())
        s.passphraseFile = o.passphraseFile;
    // The flag decides because 0 is a real choice: with 30 days stored, --lock-days 0 gives 0, and
    // leaving the option out keeps 30.
    if (o.lockDaysGiven)
        s.lockDays = o.s.lockDays;
    if (o.keepGiven)
        s.keep = o.s.keep;
    // Tested after the merge, so on a store that is already set up a call with nothing but --keep
    // 5 is enough.
    if (!s.configured())
        return UsageError("offsite", "configure needs --endpoint URL and --bucket NAME");
    if (Status valid = offsite::ValidateSettings(s); !valid)
        return UsageError("offsite", valid.message());
    std::string passphrase;
    if (Status got = GetPassphrase(o.passphraseFile, s, passphrase); !got)
        return Fail(ExitCode::kFailed, got.message());
    const OffsiteSetUp set = SetUpOffsite(ctx.store.CataloguePath(), s, passphrase, o.createBucket);
    if (!set.status)
        return Fail(ExitCode::kFailed, set.status.message());
    // True when the remote already had a key and the passphrase opened it; false when a new key
    // was made.
    const bool existing = set.existing;
    guard.Finish();
    if (ctx.json) {
        std::printf("{\"schema\": %d, \"remote\": %s, \"existing\": %s}\n", kJsonSchema,
                    JsonString(set.remote).c_str(), existing ? "true" : "false");
    } else {
        std::printf("Off-site copy %s %s; keys from %s.\n", set.remote.c_str(),
                    existing ? "reached, its key opens with the passphrase" : "set up with a new key",
                    set.keysFrom.c_str());
        // The file is empty here only when the passphrase was typed, because a given or stored one
        // would be in s by now.
        if (s.passphraseFile.empty())
            std::printf("No passphrase file is set: pushes after a backup need --passphrase-file.\n");
    }
    // Sent to stderr so that with JSON output stdout holds the one object and nothing more.
    std::fprintf(stderr, "%s\n", kLostPassphraseWarning);
    return 0;
}

int Push(Context& ctx, RemoteOptions& o) {
    if (int rc = RequireStore(ctx))
        return rc;
    OffsiteSettings settings;
    offsite::LoadSettings(ctx.store.CataloguePath(), settings);
    if (!settings.configured())
        return Fail(ExitCode::kFailed,
                    "this store has no off-site copy: set one up with 'arkctl offsite configure'");
    std::string passphrase;
    // Asked for before the guard is taken, so the store's write guard is not held while someone is
    // typing at the prompt.
    if (Status got = GetPassphrase(o.passphraseFile, settings, passphrase); !got)
        return Fail(ExitCode::kFailed, got.message());
    // The push writes its ledger into the catalogue: a writing job like any other.
    StoreWriteGuard guard(EngineOf(ctx));
    if (!guard.ok())
        return Fail(guard.exit(), guard.reason());
    // The run log starts only once the guard is held, so a push that is turned away does not start
    // one.
    StartRunLog(EngineOf(ctx));
    ApplyStoredLogLevel(EngineOf(ctx));
    OffsitePrinter printer(ctx.json);
    // The push gets the guard's AsLastJobLeftIt value, so it has to run between the guard's
    // creation and its Finish.
    const OffsitePushResult result =
        RunOffsitePush(EngineOf(ctx).log, ctx.store.Folder(), ctx.store.CataloguePath(), passphrase, &printer,
                       guard.AsLastJobLeftIt());
    // A failure to finish is logged but does not change the exit code, which depends on the push
    // alone.
    if (const Status copied = guard.Finish(); !copied)
        EngineOf(ctx).log.Log(kLogBasic, "Catalogue safety copy not written: " + copied.message());
    for (const std::string& line : result.outcome.details)
        std::fprintf(stderr, "arkctl: %s\n", line.c_str());
    // The JSON object is printed for failed pushes too, with their exit code in it. Without JSON
    // only a success is written to stdout, and a failure is reported through Fail below.
    if (ctx.json)
        std::printf(
            "{\"schema\": %d, \"exit\": %d, \"push\": %s, \"sent\": %llu, \"present\": %llu, \"problems\": "
            "%llu, \"text\": "
            "%s}\n",
            kJsonSchema, ToInt(result.exit), JsonString(result.outcome.pushName).c_str(),
            static_cast<unsigned long long>(result.outcome.sent),
            static_cast<unsigned long long>(result.outcome.present),
            static_cast<unsigned long long>(result.outcome.problems), JsonString(result.text).c_str());
    else if (result.exit == ExitCode::kOk)
        std::printf("%s\n", result.text.c_str());
    if (result.exit != ExitCode::kOk)
        return Fail(result.exit, result.text);
    return 0;
}

// Has two kinds of bad outcome: a check that could not be carried out returns kFailed, while one
// that ran and found something wrong returns kProblems.
int CheckRemote(Context& ctx, RemoteOptions& o) {
    OffsiteSettings settings;
    offsite::Credentials credentials;
    std::unique_ptr<offsite::Remote> remote;
    if (int rc = OpenConfigured(ctx, settings, credentials, remote))
        return rc;
    // Needed even when nothing is to be read back, as Check takes the passphrase in either case.
    std::string passphrase;
    if (Status got = GetPassphrase(o.passphraseFile, settings, passphrase); !got)
        return Fail(ExitCode::kFailed, got.message());
    offsite::CheckOptions options;
    options.readPercent = o.readPercent;
    OffsitePrinter printer(ctx.json);
    // What the check finds wrong leaves the ledger: it writes the catalogue.
    StoreWriteGuard guard(EngineOf(ctx));
    if (!guard.ok())
        return Fail(guard.exit(), guard.reason());
    // OffsiteOutcome is shared by several jobs and its counters change meaning with the job. Here
    // sent counts the objects read back and present those missing from the ledger; in RestoreStore
    // sent counts fetched copies; in PruneCmd sent counts deletions and present what retention
    // kept.
    const offsite::OffsiteOutcome out =
        offsite::Check(ctx.store.CataloguePath(), *remote, passphrase, options, &printer);
    guard.Finish();
    if (!out.status.ok())
        return Fail(ExitCode::kFailed, out.status.message());
    for (const std::string& line : out.details)
        std::fprintf(stderr, "arkctl: %s\n", line.c_str());
    if (ctx.json)
        std::printf("{\"schema\": %d, \"problems\": %llu, \"read\": %llu, \"unrecorded\": %llu}\n",
                    kJsonSchema, static_cast<unsigned long long>(out.problems),
                    static_cast<unsigned long long>(out.sent), static_cast<unsigned long long>(out.present));
    else
        std::printf(
            "Off-site check: %llu problems, %llu objects read back%s\n",
            static_cast<unsigned long long>(out.problems), static_cast<unsigned long long>(out.sent),
            out.present ? (", " + std::to_string(out.present) + " objects not in the ledger").c_str() : "");
    return out.problems ? ToInt(ExitCode::kProblems) : 0;
}

int RestoreStore(Context& ctx, RemoteOptions& o, const std::string& folder) {
    OffsiteSettings settings;
    // With --endpoint the remote comes from the command line alone and no local store is needed,
    // which is the case on a new machine. Without it the stored settings are used alone; the two
    // are not mixed.
    if (o.endpointGiven) {
        settings = o.s;
        if (settings.bucket.empty())
            return UsageError("offsite", "restore-store with --endpoint needs --bucket");
    } else {
        if (int rc = RequireStore(ctx))
            return rc;
        offsite::LoadSettings(ctx.store.CataloguePath(), settings);
        if (!settings.configured())
            return Fail(
                ExitCode::kFailed,
                "no off-site copy named: give --endpoint URL --bucket NAME (the recovery sheet has them)");
    }
    offsite::Credentials credentials;
    if (Status found = offsite::ResolveCredentials(settings, credentials); !found)
        return Fail(ExitCode::kFailed, found.message());
    auto remote = offsite::MakeRemote(settings, credentials);
    std::string passphrase;
    // For a remote named by --endpoint, settings.passphraseFile is empty, since the option's value
    // is kept outside o.s. The passphrase then comes from --passphrase-file or the terminal.
    if (Status got = GetPassphrase(o.passphraseFile, settings, passphrase); !got)
        return Fail(ExitCode::kFailed, got.message());
    offsite::RestoreStoreOptions options;
    options.asOf = o.asOf;
    OffsitePrinter printer(ctx.json);
    const std::string target = CataloguePath(folder);
    const offsite::OffsiteOutcome out = offsite::RestoreStore(*remote, passphrase, target, options, &printer);
    // Printed before the status is looked at, so a rebuild that fails still shows what it noted on
    // the way.
    for (const std::string& line : out.details)
        std::fprintf(stderr, "arkctl: %s\n", line.c_str());
    if (!out.status.ok())
        return Fail(ExitCode::kFailed, out.status.message());
    if (ctx.json)
        std::printf("{\"schema\": %d, \"push\": %s, \"fetched\": %llu, \"problems\": %llu}\n", kJsonSchema,
                    JsonString(out.pushName).c_str(), static_cast<unsigned long long>(out.sent),
                    static_cast<unsigned long long>(out.problems));
    else
        std::printf("Store rebuilt in %s from push %s: %llu stored copies, %llu problems%s\n", target.c_str(),
                    out.pushName.c_str(), static_cast<unsigned long long>(out.sent),
                    static_cast<unsigned long long>(out.problems),
                    out.recovered
                        ? (", " + std::to_string(out.recovered) +
                           " objects read from an older version (hidden or changed on the off-site copy)")
                              .c_str()
                        : "");
    // A store that was rebuilt with some copies in trouble returns kProblems, so scripts can tell
    // it from a complete one and from a failure.
    return out.problems ? ToInt(ExitCode::kProblems) : 0;
}

// Needs both passphrases: the old one is found the way other commands find theirs, the new one is
// read from its own file or typed. Only ChangePassphrase touches the remote, so every earlier
// return leaves the key as it was.
int ChangePassphraseCmd(Context& ctx, RemoteOptions& o) {
    OffsiteSettings settings;
    offsite::Credentials credentials;
    std::unique_ptr<offsite::Remote> remote;
    if (int rc = OpenConfigured(ctx, settings, credentials, remote))
        return rc;
    std::string oldPassphrase;
    if (Status got = GetPassphrase(o.passphraseFile, settings, oldPassphrase); !got)
        return Fail(ExitCode::kFailed, got.message());
    std::string newPassphrase;
    if (!o.newPassphraseFile.empty()) {
        // Fresh settings with nothing but the file name are enough to have the new passphrase read
        // by the same function as the old one.
        OffsiteSettings from;
        from.passphraseFile = o.newPassphraseFile;
        if (Status got = PassphraseFromSettings(from, newPassphrase); !got)
            return Fail(ExitCode::kFailed, got.message());
    } else {
        newPassphrase = AskPassphrase("New off-site passphrase: ");
        // Typed without echo, so it is asked for twice to catch a slip. An empty first answer ends
        // the command without the second prompt; that is also what happens without a terminal,
        // where --new-passphrase-file is needed.
        if (newPassphrase.empty() || AskPassphrase("The same again: ") != newPassphrase)
            return Fail(ExitCode::kFailed,
                        "no new passphrase given (or the two did not match): nothing changed");
    }
    if (Status changed = offsite::ChangePassphrase(*remote, oldPassphrase, newPassphrase); !changed)
        return Fail(ExitCode::kFailed, changed.message());
    std::printf("The off-site copy's key is now wrapped by the new passphrase.\n");
    // The configured file is not rewritten here and still holds what it held before, so a push
    // that reads it would go on using the old passphrase.
    if (!settings.passphraseFile.empty() && o.newPassphraseFile.empty())
        std::printf("Put the new passphrase into %s for unattended pushes.\n",
                    settings.passphraseFile.c_str());
    std::fprintf(stderr, "%s\n", kLostPassphraseWarning);
    return 0;
}

// Only lists, so it takes neither the write guard nor a passphrase; the access keys are enough.
int Pushes(Context& ctx) {
    OffsiteSettings settings;
    offsite::Credentials credentials;
    std::unique_ptr<offsite::Remote> remote;
    if (int rc = OpenConfigured(ctx, settings, credentials, remote))
        return rc;
    std::vector<std::string> pushes;
    if (Status listed = offsite::ListPushes(*remote, pushes); !listed)
        return Fail(ExitCode::kFailed, listed.message());
    if (ctx.json) {
        std::string list;
        // The separator goes in front of each entry but the first: two pushes a and b give ["a",
        // "b"], and no pushes give []. Unlike the other JSON outputs this is a bare array without
        // a schema number.
        for (const std::string& p : pushes)
            list += (list.empty() ? "" : ", ") + JsonString(p);
        std::printf("[%s]\n", list.c_str());
    } else {
        for (const std::string& p : pushes)
            std::printf("%s\n", p.c_str());
    }
    return 0;
}

// Asks for no passphrase, as Prune is not given one. Objects held back by their retention are
// counted and reported but do not make the command fail.
int PruneCmd(Context& ctx, const RemoteOptions& o) {
    OffsiteSettings settings;
    offsite::Credentials credentials;
    std::unique_ptr<offsite::Remote> remote;
    if (int rc = OpenConfigured(ctx, settings, credentials, remote))
        return rc;
    // A --keep given here counts for this run only and is not saved; the number is printed back so
    // the user sees which one applied.
    const int keep = o.keepGiven ? o.s.keep : settings.keep;
    StoreWriteGuard guard(EngineOf(ctx));
    if (!guard.ok())
        return Fail(guard.exit(), guard.reason());
    OffsitePrinter printer(ctx.json);
    const offsite::OffsiteOutcome out = offsite::Prune(ctx.store.CataloguePath(), *remote, keep, &printer);
    guard.Finish();
    if (!out.status.ok())
        return Fail(ExitCode::kFailed, out.status.message());
    if (ctx.json)
        std::printf("{\"schema\": %d, \"deleted\": %llu, \"retained\": %llu, \"keep\": %d}\n", kJsonSchema,
                    static_cast<unsigned long long>(out.sent), static_cast<unsigned long long>(out.present),
                    keep);
    else
        std::printf(
            "Off-site prune: %llu objects deleted, %llu kept by their retention; the newest %d pushes "
            "keep what they need\n",
            static_cast<unsigned long long>(out.sent), static_cast<unsigned long long>(out.present), keep);
    return 0;
}

int RecoverySheetCmd(Context& ctx) {
    if (int rc = RequireStore(ctx))
        return rc;
    OffsiteSettings settings;
    offsite::LoadSettings(ctx.store.CataloguePath(), settings);
    if (!settings.configured())
        return Fail(ExitCode::kFailed, "this store has no off-site copy");
    offsite::Credentials credentials;
    // Missing access keys are no error here. The sheet is then made from the settings alone, with
    // a null pointer in place of the keys.
    const bool have = offsite::ResolveCredentials(settings, credentials).ok();
    std::printf("%s", offsite::RecoverySheet(settings, have ? &credentials : nullptr).c_str());
    return 0;
}

// TestOffsite gets the settings only, so keys and connection are its own matter. On success it
// leaves the line to print in ready.
int TestRemote(Context& ctx) {
    OffsiteSettings settings;
    if (int rc = LoadConfigured(ctx, settings))
        return rc;
    std::string ready;
    if (Status tested = TestOffsite(settings, ready); !tested)
        return Fail(ExitCode::kFailed, tested.message());
    std::printf("%s\n", ready.c_str());
    return 0;
}

}  // namespace

// Returns 0 when the restore was run, and the caller must then look in result for how it went. On
// any other value result has not been touched. Progress of the fetch goes to the printer, while
// listener is handed on to the job.
int RestoreFromOffsite(Context& ctx, const RestoreJobOptions& options, const OffsiteRestoreChoice& choice,
                       RestoreJobListener* listener, RestoreJobResult& result) {
    OffsiteSettings settings;
    if (int rc = LoadConfigured(ctx, settings))
        return rc;
    std::string passphrase;
    if (Status got = GetPassphrase(choice.passphraseFile, settings, passphrase); !got)
        return Fail(ExitCode::kFailed, got.message());
    const EngineContext engine = EngineOf(ctx);
    StartRunLog(engine);
    // Beside the destination, on its disk: the copies fetched may be as large as the files restored.
    const std::string scratchParent = std::filesystem::path(options.destination).parent_path().string();
    // Never quiet by request, but the printer still stays silent when stdout is not a terminal.
    OffsitePrinter printer(false);
    OffsiteFileRestore r = RunOffsiteFileRestore(engine, settings, passphrase, choice.asOf, options,
                                                 scratchParent, &printer, listener);
    for (const std::string& line : r.fetched.details)
        std::fprintf(stderr, "arkctl: %s\n", line.c_str());
    if (r.FetchFailed())
        return Fail(ExitCode::kFailed, r.fetched.status.message());
    // A cancelled fetch that gets this far is only noted on stderr. The restore's own result is
    // still handed over and 0 returned.
    if (r.fetched.status.code() == StatusCode::kCancelled)
        std::fprintf(stderr,
                     "arkctl: cancelled while the stored copies were fetched from the off-site copy\n");
    // Copies that could not be fetched make their files fail in the restore, as missing local ones.
    result = std::move(r.restored);
    return 0;
}

// Reads all options into one RemoteOptions, then lets the first positional argument choose the
// subcommand, which picks the fields it needs.
int CmdOffsite(Context& ctx) {
    RemoteOptions o;
    const OptionParse parse = ParseOptions(
        ctx, "", RemoteLongOptions(),
        [&](int code, const std::string& value) { return OnRemoteOption("offsite", o, code, value); });
    if (!parse.ok)
        return ToInt(ExitCode::kUsage);
    // Calling it without a subcommand prints the same help as --help but returns the usage exit
    // code, so a script notices the mistake.
    if (parse.help || parse.positional.empty()) {
        std::printf(
            "%s\nThe store's second copy on S3-compatible object storage, encrypted with a passphrase.\n\n"
            "  configure --endpoint URL --bucket NAME [--prefix P] [--region R] [--credentials-file F]\n"
            "            [--passphrase-file F] [--lock-days N] [--keep K] [--create-bucket]\n"
            "                 set up the copy (a new key on a new remote) and save the settings\n"
            "  push           send what the remote lacks, then a catalogue snapshot and its manifest\n"
            "  check [--read-data[=PCT]]  list the remote against what was sent; read back a slice\n"
            "  restore-store [--endpoint URL --bucket NAME ...] [--as-of PUSH] DIR\n"
            "                 rebuild a whole store in DIR from the remote alone\n"
            "  pushes         list the complete pushes on the remote\n"
            "  prune [--keep K]  delete what none of the newest K pushes needs (and no retention keeps)\n"
            "  passphrase [--new-passphrase-file F]  wrap the key under a new passphrase\n"
            "  recovery-sheet print what a new machine needs to restore\n"
            "  test           reach the remote with the configured keys\n\n"
            "Access keys come from --credentials-file (aws_access_key_id and aws_secret_access_key lines,\n"
            "readable by its owner only) or from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY. The "
            "passphrase\n"
            "comes from --passphrase-file (readable by its owner only; unattended pushes after each backup\n"
            "use the configured one) or is typed on the terminal. A lost passphrase cannot be recovered.\n",
            UsageOf("offsite").c_str());
        return parse.help ? 0 : ToInt(ExitCode::kUsage);
    }
    const std::string& what = parse.positional[0];
    // Cannot wrap below zero, because an empty list has already returned above.
    const std::size_t extra = parse.positional.size() - 1;
    // Handled ahead of the general test for extra arguments, since it is the one subcommand that
    // takes a further argument, its folder.
    if (what == "restore-store") {
        if (extra != 1)
            return UsageError("offsite", "restore-store needs one folder");
        return RestoreStore(ctx, o, parse.positional[1]);
    }
    if (extra != 0)
        return UsageError("offsite", "too many arguments");
    if (what == "configure")
        return Configure(ctx, o);
    if (what == "push")
        return Push(ctx, o);
    if (what == "check")
        return CheckRemote(ctx, o);
    if (what == "pushes")
        return Pushes(ctx);
    if (what == "passphrase")
        return ChangePassphraseCmd(ctx, o);
    if (what == "prune")
        return PruneCmd(ctx, o);
    if (what == "recovery-sheet")
        return RecoverySheetCmd(ctx);
    if (what == "test")
        return TestRemote(ctx);
    return UsageError("offsite", "unknown offsite command '" + ShowText(what) + "'");
}

}  // namespace ark::ctl
