/*
 * Runs the arkctl command line from the options before the command's name to the exit code.
 * RunArkctl reads those options, looks the name up in the command table and hands a Context with
 * the remaining words to the function found there, whose result it returns unchanged. The commands
 * defined here parse their own words first, then resolve the store where they need one, read or
 * change its catalogue, and print a table or one JSON document. A helper that fails has already
 * printed its message on standard error and returns a nonzero code or false, so its caller only
 * passes the failure on.
 */
#include "arkctl/commands.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "arkctl/cli.h"
#include "arkctl/output.h"
#include "catalogue/listings.h"
#include "catalogue/run_checks.h"
#include "catalogue/stamps.h"
#include "catalogue/statement.h"
#include "catalogue/text_rules.h"
#include "files/fs_common.h"
#include "files/paths.h"
#include "log/error_handler.h"
#include "platform/version.h"
#include "restore/restore.h"
#include "shell/settings.h"
#include "shell/sources.h"
#include "shell/startup.h"
#include "shell/store.h"

namespace ark::ctl {

namespace {

// One row of the command table. `usage` is kept without the "Usage: " prefix, which UsageOf adds,
// and `summary` is the command's line in the main help. The members are plain pointers, so the
// texts must outlive the table, as string literals do.
struct Command {
    const char* name;
    int (*run)(Context&);
    const char* usage;
    const char* summary;
};

// The command table. backup and compact are added by their jobs' owners beside these.
const std::vector<Command>& Commands() {
    // Built on the first call and kept until the program ends, so the pointers FindCommand hands
    // out stay valid. The order of the rows is the order of the main help.
    static const std::vector<Command> kCommands = {
        {"init", CmdInit, "arkctl init [--default] DIR",
         "create a backup store in DIR (the default store when none is set)"},
        {"backup", CmdBackup,
         "arkctl backup [--dry-run] [--accept-change SOURCE]... [--reread] [--wait MINUTES] [--exclude "
         "PATTERN]... "
         "[--exclude-dir NAME]...",
         "back up every source, as 'hoardwell backup' does"},
        {"compact", CmdCompact, "arkctl compact", "remove what no run needs and vacuum the catalogue"},
        {"purge", CmdPurge, "arkctl purge [--dry-run]", "delete the runs beyond what the store keeps"},
        {"delete", CmdDelete, "arkctl delete [--dry-run] (RUN... | --removed-sources)",
         "delete runs, or every run of the sources no longer listed"},
        {"diff", CmdDiff, "arkctl diff RUN1 RUN2 [PATH]",
         "what was added, removed and changed between two runs"},
        {"stats", CmdStats, "arkctl stats", "runs, files, stored bytes, deduplication and catalogue size"},
        {"config", CmdConfig, "arkctl config [KEY [VALUE]]",
         "read or set the options of the store (those of the Configure tab)"},
        {"sources", CmdSources, "arkctl sources [add DIR | remove DIR]",
         "list, add or remove source folders"},
        {"runs", CmdRuns, "arkctl runs [SOURCE]", "list the backup runs"},
        {"ls", CmdLs, "arkctl ls [-R] RUN [PATH]", "list the folders and files of a run"},
        {"versions", CmdVersions, "arkctl versions PATH", "list every run that holds a file"},
        {"find", CmdFind, "arkctl find [--run N] [--source DIR] PATTERN",
         "find files by a part of their name"},
        {"restore", CmdRestore,
         "arkctl restore RUN [PATH...] (--to DIR | --in-place) [--overwrite never|always|if-newer] "
         "[--verify] [--same-owner] [--from-offsite [--as-of PUSH] [--passphrase-file F]]",
         "restore files of a run"},
        {"check", CmdCheck, "arkctl check [--read-data[=PERCENT]] [--repair]", "check the stored copies"},
        {"offsite", CmdOffsite,
         "arkctl offsite configure|push|check|restore-store|pushes|prune|passphrase|recovery-sheet|test "
         "[OPTIONS]",
         "the store's encrypted second copy on S3-compatible storage"},
        {"mount", CmdMount, "arkctl mount [--run N] DIR",
         "show the runs as read-only folders below DIR (FUSE) until unmounted"},
        {"forecast", CmdForecast, "arkctl forecast [--limit N] [SOURCE]",
         "what a purge and a compaction would free"},
    };
    return kCommands;
}

// Matches the whole name, case included; abbreviations are not accepted. Null means no such
// command, which is also the answer for the empty name that UsageError passes when no command is
// known yet.
const Command* FindCommand(const std::string& name) {
    for (const Command& c : Commands())
        if (name == c.name)
            return &c;
    return nullptr;
}

// The stream is the caller's choice; RunArkctl passes standard output, because there the help is
// what was asked for.
void PrintMainUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: arkctl [--store DIR] [--json] [--quiet|--verbose] COMMAND [OPTIONS] [ARGUMENTS]\n"
                 "The ARK backup store from a terminal or a script.\n\nCommands:\n");
    // The name column is 10 wide and the longest names, such as "versions", have 8 letters. A name
    // of more than 10 would push its summary out of line.
    for (const Command& c : Commands())
        std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
    std::fprintf(out,
                 "\nOptions:\n"
                 "  --store DIR  the backup store (default: $ARK_STORE, else the default store\n"
                 "               of the ARK settings, which 'arkctl init' sets when none is set)\n"
                 "  --json       print results as one JSON document\n"
                 "  -q, --quiet  print only errors (listings are still printed)\n"
                 "  -v, --verbose  say what each step did, also when not on a terminal\n"
                 "  --help       this text; COMMAND --help for a command's own\n"
                 "  --version    the program's version\n\n"
                 "Exit codes: 0 done, 1 not done, 2 usage error, 3 done with problems, 4 store in use.\n");
}

int PrintVersion() {
    std::printf("arkctl (%s) %d.%d.%d\n", AppVersion::kProductName, AppVersion::kMajor, AppVersion::kMinor,
                AppVersion::kRevision);
    return 0;
}

// The run's source and date; exit code 1 (message printed) when there is no such run.
int ReadRun(CatalogueConnection& db, std::int64_t bid, std::string& source, std::string& date) {
    // Two outcomes have to be told apart: a failed status means the catalogue could not be read,
    // while a good status with `run` still empty means the catalogue holds no such run. `source`
    // and `date` are written only on success.
    std::optional<RunRow> run;
    if (const Status read = FindRun(db, bid, run); !read)
        return Fail(ExitCode::kFailed, "the catalogue cannot be read: " + read.message());
    if (run) {
        source = run->source;
        date = run->datebk;
        return 0;
    }
    return Fail(ExitCode::kFailed, "there is no run " + std::to_string(bid));
}

// Opens the store's catalogue for reading; exit code 1 (message printed) when it cannot be read.
int OpenCatalogue(const Store& store, CatalogueConnection& db,
                  CatalogueConnection::Mode mode = CatalogueConnection::Mode::kReadOnly) {
    // Opening and probing are separate steps with separate messages. A catalogue that opens but
    // does not answer the probe is reported here, before a command has printed part of its result.
    if (Status opened = db.Open(store.CataloguePath(), mode); !opened)
        return Fail(ExitCode::kFailed, opened.message());
    if (const Status probed = ProbeCatalogue(db); !probed)
        return Fail(ExitCode::kFailed, "the catalogue cannot be read: " + probed.message());
    return 0;
}

// A run number argument: digits within 32 bits; exit 2 otherwise.
bool ParseRun(const std::string& command, const std::string& text, std::int64_t& bid) {
    // The usage error is printed here, so a caller that gets false just returns 2. `bid` is left
    // as it was in that case.
    const auto number = ParseRunNumber(text);
    if (!number) {
        UsageError(command, "'" + ShowText(text) + "' is not a run number");
        return false;
    }
    bid = *number;
    return true;
}

// The option callback of commands without options of their own. ParseOptions handles the global
// options itself and reports unknown ones before it would call this, so there is nothing to decide
// here.
bool NoOptions(int, const std::string&) {
    return true;
}

// The closing separator makes the path usable as a prefix of what lies below it: "/a/b/" is not
// the beginning of "/a/bc/x", while "/a/b" would be.
std::string FolderKey(std::string path) {
    return WithClosingSeparator(std::move(path));
}

}  // namespace

// An empty `command` stands for an error before any command was recognised. The space belongs to
// the inserted name, so "ls" gives "Try 'arkctl ls --help'" and the empty name gives "Try 'arkctl
// --help'" without a double space.
int UsageError(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "arkctl: %s\n%s\nTry 'arkctl %s--help'.\n", message.c_str(),
                 UsageOf(command).c_str(), command.empty() ? "" : (command + " ").c_str());
    return ToInt(ExitCode::kUsage);
}

// Hands the code back as an int so that a caller can report and leave in one statement. Messages
// go to standard error, which keeps a JSON document on standard output free of them.
int Fail(ExitCode code, const std::string& message) {
    std::fprintf(stderr, "arkctl: %s\n", message.c_str());
    return ToInt(code);
}

// The general usage line is the fallback for the empty name and for a name the table does not
// hold.
std::string UsageOf(const std::string& command) {
    if (const Command* c = FindCommand(command))
        return std::string("Usage: ") + c->usage;
    return "Usage: arkctl [--store DIR] [--json] [--quiet|--verbose] COMMAND [OPTIONS] [ARGUMENTS]";
}

namespace {

// A folder as arkctl names a store: absolute, normalised, without closing separators.
std::string StoreFolder(const std::string& dir) {
    // The work is done on the text of the path: symbolic links are not resolved and the folder
    // need not exist yet, which init depends on. From /home/a, "../s/" becomes "/home/s/" and then
    // "/home/s". If the current folder cannot be determined, the words are used as given.
    std::error_code ec;
    std::string path = std::filesystem::absolute(dir, ec).lexically_normal().string();
    if (ec)
        path = dir;
    // The size test keeps the root folder "/" from being cut down to an empty path, which
    // RequireStore would take for no store at all.
    while (path.size() > 1 && path.back() == kPathSeparator)
        path.pop_back();
    return path;
}

}  // namespace

std::string NoStoreMessage(const std::string& root) {
    // The error code overloads are used so that a failing disk cannot throw while a message is
    // being made. exists() answers false on an error, and a folder that cannot be opened compares
    // equal to the end iterator, so both cases get the advice about the disk.
    std::error_code ec;
    const bool missing = !std::filesystem::exists(root, ec);
    const bool empty = !missing && std::filesystem::is_directory(root, ec) &&
                       std::filesystem::directory_iterator(root, ec) == std::filesystem::directory_iterator();
    if (missing || empty)
        return ShowText(root) + (missing ? " does not exist" : " is an empty folder") +
               ": no backup store there (no catalogue db/Backup.db). If the store is on a disk, that disk "
               "may not be mounted: plug it in or mount it and try again";
    // Something is there but it has no catalogue: a folder with other contents, or a plain file.
    // Only in this case is init suggested.
    return ShowText(root) +
           " is not a backup store (no catalogue db/Backup.db); to make a new store there, run 'arkctl "
           "init " +
           ShowText(root) + "'";
}

// Call this after ParseOptions, which may still fill storeOption from a --store written behind the
// command's name. An ARK_STORE that is set but empty counts as not set, so the lookup goes on to
// the settings.
int RequireStore(Context& ctx) {
    std::string dir = ctx.storeOption;
    // ARK_STORE names the store as --store does; --store wins when both are given.
    if (dir.empty())
        if (const char* env = std::getenv("ARK_STORE"); env && *env)
            dir = env;
    // The store is resolved here, once; the command and every job it runs work on it.
    ctx.store = dir.empty() ? Store::FromSettings() : Store(StoreFolder(dir));
    // An empty folder name means that neither the option, the environment nor the settings named a
    // store, so the message lists the ways to give one.
    const std::string& root = ctx.store.Folder();
    if (root.empty())
        return Fail(ExitCode::kFailed,
                    "no backup store: give --store DIR, set ARK_STORE, or make one with 'arkctl init DIR'");
    // The test is for the catalogue file and not for the folder, because the mount point of an
    // absent disk is still a folder.
    if (!FSFileExists(ctx.store.CataloguePath()))
        return Fail(ExitCode::kFailed, NoStoreMessage(root));
    return 0;
}

std::string RunJson(const Store& store, std::int64_t bid) {
    // `source` holds a whole JSON member while `date` holds only a value, because JsonPathMember
    // below writes the name together with the value. Both keep their null when the catalogue does
    // not open or has no such run; nothing is printed, and the caller still gets a well-formed
    // object.
    std::string source = "\"source\": null", date = "null";
    CatalogueConnection db;
    if (db.Open(store.CataloguePath(), CatalogueConnection::Mode::kReadOnly)) {
        std::optional<RunRow> run;
        if (FindRun(db, bid, run) && run) {
            source = JsonPathMember("source", DecodeStoredPath(run->source));
            date = JsonDate(run->datebk);
        }
    }
    return "{\"run\": " + std::to_string(bid) + ", " + source + ", \"date\": " + date + "}";
}

// Like StoreFolder, but the result is put into stored form, as the catalogue queries need it. From
// /home/a, "docs/../x/" is "/home/a/x" before the encoding. The path need not exist on the disk,
// so a file deleted long ago can still be looked up in the runs.
std::string CataloguePath(const std::string& path) {
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
    if (ec)
        absolute = path;
    while (absolute.size() > 1 && absolute.back() == kPathSeparator)
        absolute.pop_back();
    return EncodeStoredPath(absolute);
}

int RunArkctl(int argc, char** argv, CLogger& log, CErrHandler& errors) {
    // Engine failures go to the error report; nothing may wait for a person.
    ConfigureErrorHandler(errors);
    // Set after ConfigureErrorHandler so that this value stands, whatever the configuration put
    // there.
    errors.SetDisplayMsgOnError(false);

    // The capital codes J, Q, W and S are only identifiers for the long options. They are missing
    // from the short option string below, so -J is an unknown option, while -V, which is listed
    // there, works like --version.
    static const option kGlobal[] = {{"help", no_argument, nullptr, 'h'},
                                     {"version", no_argument, nullptr, 'V'},
                                     {"json", no_argument, nullptr, 'J'},
                                     {"quiet", no_argument, nullptr, 'Q'},
                                     {"verbose", no_argument, nullptr, 'W'},
                                     {"store", required_argument, nullptr, 'S'},
                                     {nullptr, 0, nullptr, 0}};
    bool json = false, quiet = false, verbose = false;
    std::string storeOption;
    // ParseOptions scans a second time with the same getopt globals, so each scan begins by
    // resetting them. With opterr at 0 getopt prints nothing itself and the errors go through
    // UsageError.
    optind = 0;
    opterr = 0;
    for (;;) {
        // The leading '+' stops the scan at the first word that is no option, which leaves
        // everything behind the command's name to ParseOptions. The ':' after it makes a missing
        // value come back as ':' instead of '?'. For "arkctl --json ls -R 5" the loop ends with
        // optind at 2, the word "ls".
        const int code = getopt_long(argc, argv, "+:hVqv", kGlobal, nullptr);
        if (code == -1)
            break;
        switch (code) {
            // Help and version act as soon as they are met: the words behind them are not looked
            // at, so a later mistake in the line goes unreported.
            case 'h':
                PrintMainUsage(stdout);
                return 0;
            case 'V':
                return PrintVersion();
            case 'J':
                json = true;
                break;
            // Quiet and verbose switch each other off, so the last one given wins and both are
            // never set together: "-q -v" ends up verbose.
            case 'Q':
            case 'q':
                quiet = true;
                verbose = false;
                break;
            case 'W':
            case 'v':
                verbose = true;
                quiet = false;
                break;
            case 'S':
                storeOption = optarg;
                break;
            // getopt has already moved past the option when it reports the missing value, so the
            // word before optind is its name.
            case ':':
                return UsageError("", std::string("option ") + argv[optind - 1] + " needs a value");
            // For an unknown short option optopt holds its letter. It is needed because in a group
            // such as "-xq" optind has not yet moved past the word when x is refused, so the word
            // before optind would be the wrong one. For an unknown long option optopt is 0 and the
            // word itself is shown.
            default:
                return UsageError(
                    "", std::string("unknown option ") +
                            (optopt ? "-" + std::string(1, static_cast<char>(optopt)) : argv[optind - 1]));
        }
    }
    // Options alone are not enough: a line without a command is a usage error and ends with 2.
    if (optind >= argc)
        return UsageError("", "no command given");
    const Command* command = FindCommand(argv[optind]);
    if (!command)
        return UsageError("", std::string("unknown command '") + ShowText(argv[optind]) + "'");
    // These are starting values only. ParseOptions writes to the same fields, so "arkctl -q runs
    // -v" runs verbose, and a --store behind the command's name replaces an earlier one.
    Context ctx{log, errors};
    ctx.json = json;
    ctx.quiet = quiet;
    ctx.verbose = verbose;
    ctx.storeOption = storeOption;
    // The command's name is copied too. It takes the place of the program name in the argument
    // list ParseOptions builds, and getopt skips that first word.
    for (int i = optind; i < argc; ++i)
        ctx.args.emplace_back(argv[i]);
    return command->run(ctx);
}

// ---- init ----

int CmdInit(Context& ctx) {
    bool makeDefault = false;
    // RequireStore is not called in this command: DIR names the store to make, and there may be no
    // catalogue yet.
    const OptionParse parse =
        ParseOptions(ctx, "", {{"default", no_argument, nullptr, 'd'}}, [&](int code, const std::string&) {
            makeDefault = makeDefault || code == 'd';
            return true;
        });
    // ParseOptions has printed the usage error already, so only the code is left to return. The
    // other commands do the same.
    if (!parse.ok)
        return 2;
    if (parse.help) {
        std::printf(
            "%s\nCreates a backup store (its folders and catalogue) in DIR. DIR becomes the default store\n"
            "(the one used without --store or ARK_STORE) when none is set; --default makes it the default\n"
            "in place of another, and also makes an existing store in DIR the default.\n",
            UsageOf("init").c_str());
        return 0;
    }
    if (parse.positional.size() != 1)
        return UsageError("init", parse.positional.empty() ? "missing DIR" : "too many arguments");
    const std::string dir = StoreFolder(parse.positional[0]);
    std::error_code ec;
    // A path that does not exist is fine, since the store's folders are created below; only
    // something other than a folder in its place is refused.
    if (std::filesystem::exists(dir, ec) && !std::filesystem::is_directory(dir, ec))
        return Fail(ExitCode::kFailed, ShowText(dir) + " is not a folder");
    // Read before anything is created, so that the choices below rest on the default as it was
    // when the command started.
    const std::string previous = GetRegSetting(kRegBackupPath);
    const Store store(dir);
    const bool existing = FSFileExists(store.CataloguePath());
    // Without --default there is nothing to do for an existing store, and the command leaves
    // before it has written anything. With --default it goes on and changes only the setting.
    if (existing && !makeDefault)
        return Fail(ExitCode::kFailed, ShowText(dir) + " already holds a backup store; nothing changed");
    if (!existing) {
        // Success needs both the result of CreateStore and the catalogue file on the disk, the
        // same file RequireStore will look for later.
        if (!CreateStore(store, ctx.errors) || !FSFileExists(store.CataloguePath()))
            return Fail(ExitCode::kFailed, "the backup store could not be created in " + ShowText(dir));
        if (!ctx.quiet)
            std::printf("Created the backup store %s\n", ShowText(dir).c_str());
    }
    // The setting names this folder already, so nothing is saved. The message is for an existing
    // store only; for one just created at that path the line above has said enough.
    if (previous == dir) {
        if (!ctx.quiet && existing)
            std::printf("%s is the default store already\n", ShowText(dir).c_str());
        return 0;
    }
    // With no default so far the new store becomes it without being asked. With another store as
    // default, only --default replaces it.
    if (previous.empty() || makeDefault) {
        SaveRegSetting(kRegBackupPath, dir);
        // The setting is read back, because that is how a settings file that could not be written
        // is noticed. A store created above stays in place when this fails; only the default is
        // missing.
        if (GetRegSetting(kRegBackupPath) != dir)
            return Fail(ExitCode::kFailed, "the default store could not be set to " + ShowText(dir) +
                                               " (the ARK settings file cannot be written)");
        if (!ctx.quiet)
            std::printf("%s is now the default store\n", ShowText(dir).c_str());
    } else if (!ctx.quiet) {
        // Another store remains the default. This is no failure: the new store exists and the exit
        // code is 0.
        std::printf("The default store stays %s; use --store %s, or 'arkctl init --default %s'\n",
                    ShowText(previous).c_str(), ShowText(dir).c_str(), ShowText(dir).c_str());
    }
    return 0;
}

// ---- sources ----

int CmdSources(Context& ctx) {
    const OptionParse parse = ParseOptions(ctx, "", {}, NoOptions);
    if (!parse.ok)
        return 2;
    if (parse.help) {
        std::printf("%s\nLists the source folders, or adds or removes one.\n", UsageOf("sources").c_str());
        return 0;
    }
    const auto& p = parse.positional;
    // The action is checked before the number of words, so "arkctl sources foo" is told about the
    // unknown action and not about a missing DIR.
    if (!p.empty() && p[0] != "add" && p[0] != "remove")
        return UsageError("sources", "unknown action '" + ShowText(p[0]) + "'");
    if (!p.empty() && p.size() != 2)
        return UsageError("sources", p.size() < 2 ? "missing DIR" : "too many arguments");
    // Comes after the checks of the words, so a mistyped command ends with 2 even where there is
    // no store.
    if (int rc = RequireStore(ctx))
        return rc;
    if (p.empty()) {
        // An empty list is a valid answer: no lines, or an empty array in the JSON document, and
        // exit code 0.
        std::vector<std::string> sources;
        if (const Status read = ReadSources(ctx.store.CataloguePath(), sources); !read)
            return Fail(ExitCode::kFailed, "the catalogue cannot be read: " + read.message());
        if (ctx.json) {
            std::string out = "{\"schema\": " + std::to_string(kJsonSchema) + ", \"sources\": [";
            for (std::size_t i = 0; i < sources.size(); ++i)
                out += (i ? ", {" : "{") + JsonPathMember("path", sources[i]) + "}";
            std::printf("%s]}\n", out.c_str());
        } else {
            for (const auto& s : sources)
                std::printf("%s\n", ShowText(s).c_str());
        }
        return 0;
    }
    // Sources are kept as given (not in stored form), absolute.
    std::string dir = DecodeStoredPath(CataloguePath(p[1]));
    if (p[0] == "add") {
        // Only add insists on the folder. Remove has to work for a source whose folder is gone.
        if (!FSFolderExists(dir))
            return Fail(ExitCode::kFailed, ShowText(dir) + " is not a folder");
        const SourceChangeResult added = AddSource(ctx.store.CataloguePath(), ctx.store.Folder(), dir);
        // A source that is listed already counts as success, so a script can repeat the same add.
        // A refusal carries a message of its own, which is shown without a prefix.
        switch (added.change) {
            case SourceChange::kRefused:
                return Fail(ExitCode::kFailed, ShowText(added.message));
            case SourceChange::kAlreadyListed:
                std::printf("Source already in list: %s\n", ShowText(dir).c_str());
                return 0;
            case SourceChange::kFailed:
                return Fail(ExitCode::kFailed, "the source could not be added: " + added.message);
            case SourceChange::kDone:
            case SourceChange::kNotListed:
                break;
        }
        std::printf("Added %s\n", ShowText(dir).c_str());
        return 0;
    }
    const SourceChangeResult removed = RemoveSource(ctx.store.CataloguePath(), dir);
    // Unlike a repeated add, removing a source that is not in the list is a failure, so a mistyped
    // folder does not pass for a removal.
    if (removed.change == SourceChange::kFailed)
        return Fail(ExitCode::kFailed, "the source could not be removed: " + removed.message);
    if (removed.change == SourceChange::kNotListed)
        return Fail(ExitCode::kFailed, ShowText(dir) + " is not a listed source");
    std::printf("Removed %s (its runs stay until 'arkctl delete --removed-sources')\n",
                ShowText(dir).c_str());
    return 0;
}

// ---- runs ----

int CmdRuns(Context& ctx) {
    const OptionParse parse = ParseOptions(ctx, "", {}, NoOptions);
    if (!parse.ok)
        return 2;
    if (parse.help) {
        std::printf(
            "%s\nLists the backup runs (of SOURCE only, when given): number, source, date, files, bytes;\n"
            "a run recorded while its source looked replaced or ruined is marked suspect.\n",
            UsageOf("runs").c_str());
        return 0;
    }
    if (parse.positional.size() > 1)
        return UsageError("runs", "too many arguments");
    if (int rc = RequireStore(ctx))
        return rc;
    CatalogueConnection db;
    if (int rc = OpenCatalogue(ctx.store, db))
        return rc;
    // No value in the filter means the runs of all sources. A SOURCE is made absolute and stripped
    // of closing separators in the same way as by "sources add", so a relative path finds what
    // that command recorded.
    std::vector<RunTotals> runs;
    if (const Status read = SelectRunTotals(
            db,
            parse.positional.empty()
                ? std::nullopt
                : std::optional<std::string>(DecodeStoredPath(CataloguePath(parse.positional[0]))),
            runs);
        !read)
        return Fail(ExitCode::kFailed, "the catalogue cannot be read: " + read.message());
    // Runs recorded while their source looked replaced or ruined, not accepted since: the purge
    // keeps the runs from before beside them.
    std::set<std::int64_t> suspect;
    if (const Status read = PendingSuspectRuns(db.Handle(), suspect); !read)
        return Fail(ExitCode::kFailed, "the catalogue cannot be read: " + read.message());
    // The document is collected here and printed after the loop, while the table is printed row by
    // row. `first` puts the comma before each run except the first.
    std::string json = "{\"schema\": " + std::to_string(kJsonSchema) + ", \"runs\": [";
    bool first = true;
    if (!ctx.json)
        std::printf("%6s  %-19s  %8s  %14s  %s\n", "RUN", "DATE", "FILES", "BYTES", "SOURCE");
    for (const RunTotals& r : runs) {
        // The JSON object has a "suspect" member only when it is true; a reader has to take its
        // absence as false.
        const bool isSuspect = suspect.count(r.run.bid) > 0;
        if (ctx.json) {
            json += std::string(first ? "" : ", ") + "{\"run\": " + std::to_string(r.run.bid) + ", " +
                    JsonPathMember("source", r.run.source) + ", \"date\": " + JsonDate(r.run.datebk) +
                    ", \"files\": " + std::to_string(r.files) + ", \"bytes\": " + std::to_string(r.bytes) +
                    (isSuspect ? ", \"suspect\": true}" : "}");
            first = false;
        } else {
            std::printf("%6lld  %-19s  %8lld  %14lld  %s%s\n", static_cast<long long>(r.run.bid),
                        ShowText(r.run.datebk).c_str(), static_cast<long long>(r.files),
                        static_cast<long long>(r.bytes), ShowText(r.run.source).c_str(),
                        isSuspect ? "  (suspect)" : "");
        }
    }
    if (ctx.json)
        std::printf("%s]}\n", json.c_str());
    return 0;
}

// ---- ls ----

// The kind of an entry that is neither file nor folder, as ls names it.
std::string EntryKindName(std::uint32_t mode) {
    // Only the type bits of the mode count, and they hold one type at a time, so the order of the
    // tests does not matter. Permissions have no influence on the name.
    if (S_ISLNK(mode))
        return "link";
    if (S_ISFIFO(mode))
        return "fifo";
    if (S_ISSOCK(mode))
        return "socket";
    if (S_ISCHR(mode))
        return "char-device";
    if (S_ISBLK(mode))
        return "block-device";
    return "other";
}

// A recorded modification time as the run dates are written (local time, dd/mm/yyyy hh:mm:ss).
std::string StampTimeText(std::int64_t ns) {
    // Rounds down to the whole second. Integer division rounds towards zero, which would put times
    // before 1970 one second late: -1,500,000,000 ns gives -1 with a negative remainder, so one
    // more is taken off and the result is -2. For -2,000,000,000 ns the remainder is 0 and -2
    // stays.
    const std::time_t seconds =
        static_cast<std::time_t>(ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0));
    std::tm local{};
    // The dash is the mark PrintListing also uses for a file without any date.
    if (::localtime_r(&seconds, &local) == nullptr)
        return "-";
    // The text has 19 characters plus the closing zero, the width of the date column in the
    // listings.
    char text[32];
    std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &local);
    return text;
}

namespace {

// What ls shows of one place of a run.
struct Listing {
    // The members differ in how they hold paths. `folders` and the names in `files` are in stored
    // form and are decoded when printed; the paths in `others` and the keys of `times` are decoded
    // already. Comparing across them needs a DecodeStoredPath on the first two.
    std::vector<std::string> folders;
    std::vector<FileRow> files;
    // Links, FIFOs, sockets and device nodes: recorded by their stamps alone.
    std::vector<RecordedStamp> others;
    // Each file's modification time as its run recorded it (Files.filedate stays unwritten).
    std::map<std::string, std::int64_t> times;

    // Takes the name in stored form, as FileRow has it, and decodes it for the lookup. No value
    // means that no time was loaded for this file, which the listings show as null or fall back
    // from.
    std::optional<std::int64_t> TimeOf(const std::string& file) const {
        const auto it = times.find(DecodeStoredPath(file));
        if (it == times.end())
            return std::nullopt;
        return it->second;
    }
};

// The folders, files and other entries of run `bid` directly in the folder `key` (all below it
// with `recursive`); 0, or the exit code once the failure is said.
int ReadFolderListing(CatalogueConnection& db, std::int64_t bid, const std::string& key, bool recursive,
                      Listing& listing) {
    // Folders: the run's folder rows in [key, upper); directly in it are those with one more name.
    if (const Status read = SelectFoldersBelow(db, bid, key, listing.folders); !read)
        return Fail(ExitCode::kFailed, "the catalogue cannot be read: " + read.message());
    if (!recursive)
        std::erase_if(listing.folders, [&key](const std::string& path) {
            // What follows the key must be one name and its separator. With key "/a/", the folder
            // "/a/b/" leaves "b/", whose first separator is its last character, and stays;
            // "/a/b/c/" leaves "b/c/", with a separator in the middle, and is dropped.
            const std::string rest = FolderKey(path).substr(key.size());
            return rest.find(kPathSeparator) != rest.size() - 1;
        });
    // For files the query itself tells direct entries from deeper ones by `recursive`, so no
    // filtering follows as it does for the folders.
    if (const Status read = SelectFilesIn(db, bid, key, recursive, listing.files); !read)
        return Fail(ExitCode::kFailed, "the catalogue cannot be read: " + read.message());
    // This reader wants the decoded folder, unlike the two queries above, which take the key in
    // stored form.
    if (!LoadOtherEntries(db.Handle(), static_cast<std::int32_t>(bid), DecodeStoredPath(key), recursive,
                          listing.others))
        return Fail(ExitCode::kFailed, "the catalogue cannot be read: " + db.LastError());
    return 0;
}

// PATH (as the folder key `key`) names no folder with anything in it: it may name a file or other
// entry of the run, or a folder the run holds empty. 0, or the exit code once the failure is said.
int ReadNamedEntry(CatalogueConnection& db, std::int64_t bid, const std::string& key, Listing& listing) {
    // Takes off the separator FolderKey put on: "/a/b.txt/" becomes "/a/b.txt", the form in which
    // a file is recorded.
    const std::string file = key.substr(0, key.size() - 1);
    bool known = false;
    if (!SelectFilesNamed(db, bid, file, listing.files) || !HasFolderRow(db, bid, key, known))
        return Fail(ExitCode::kFailed, "the catalogue cannot be read");
    const std::string decoded = DecodeStoredPath(file);
    const auto slash = decoded.rfind(kPathSeparator);
    // The parent folder is searched only if PATH is neither a file nor a known folder. Without a
    // separator in the name, as for the root folder, whose name is empty here, there is no parent
    // to search.
    if (listing.files.empty() && !known && slash != std::string::npos) {
        // Other entries are loaded by folder, not by name. For "/a/link" the entries directly in
        // "/a/" are read and the one with exactly this path is kept.
        std::vector<RecordedStamp> siblings;
        if (!LoadOtherEntries(db.Handle(), static_cast<std::int32_t>(bid), decoded.substr(0, slash + 1),
                              false, siblings))
            return Fail(ExitCode::kFailed, "the catalogue cannot be read: " + db.LastError());
        for (RecordedStamp& entry : siblings)
            if (entry.path == decoded)
                listing.others.push_back(std::move(entry));
    }
    // A folder the run recorded but holds nothing in passes this test and gives an empty listing
    // with exit code 0. Only a path the run does not know at all is a failure.
    if (listing.files.empty() && !known && listing.others.empty())
        return Fail(ExitCode::kFailed,
                    ShowText(DecodeStoredPath(file)) + " is not in run " + std::to_string(bid));
    return 0;
}

// The recorded modification times of the listed files; 0, or the exit code once the failure is said.
int ReadListedTimes(CatalogueConnection& db, std::int64_t bid, const std::string& key, bool recursive,
                    Listing& listing) {
    std::string folder = DecodeStoredPath(key);
    bool deep = recursive;
    // Tells a named file from a folder that happens to hold one file. For "/a/b.txt" the key is
    // "/a/b.txt/", equal to the file plus a separator, and the search from the last but one
    // character cuts it to "/a/". For the folder "/a/" holding only "/a/x", "/a/x/" differs from
    // "/a/" and the folder is kept.
    if (listing.folders.empty() && listing.files.size() == 1 &&
        DecodeStoredPath(listing.files[0].file) + "/" == folder) {
        // PATH named one file: its folder holds its stamp.
        folder = folder.substr(0, folder.rfind(kPathSeparator, folder.size() - 2) + 1);
        // The one folder is enough for a single file, so -R does not make this read the stamps of
        // the whole subtree beside it.
        deep = false;
    }
    if (!LoadStampTimes(db.Handle(), static_cast<std::int32_t>(bid), folder, deep, listing.times))
        return Fail(ExitCode::kFailed, "the catalogue cannot be read: " + db.LastError());
    return 0;
}

void PrintListingJson(std::int64_t bid, const std::string& key, const Listing& listing) {
    std::string out = "{\"schema\": " + std::to_string(kJsonSchema) + ", \"run\": " + std::to_string(bid) +
                      ", " + JsonPathMember("path", DecodeStoredPath(key)) + ", \"folders\": [";
    for (std::size_t i = 0; i < listing.folders.size(); ++i)
        out += (i ? ", {" : "{") + JsonPathMember("path", DecodeStoredPath(listing.folders[i])) + "}";
    out += "], \"others\": [";
    for (std::size_t i = 0; i < listing.others.size(); ++i) {
        const RecordedStamp& o = listing.others[i];
        out += (i ? ", {" : "{") + JsonPathMember("path", o.path) +
               ", \"kind\": " + JsonString(EntryKindName(o.stamp.mode)) +
               ", \"mtime_ns\": " + std::to_string(o.stamp.mtimeNs);
        // Only links have a "target" member; for the other kinds it is left out, not null.
        if (S_ISLNK(o.stamp.mode))
            out += ", " + JsonPathMember("target", o.detail.target);
        out += "}";
    }
    out += "], \"files\": [";
    for (std::size_t i = 0; i < listing.files.size(); ++i) {
        const FileRow& f = listing.files[i];
        // The catalogue's size is text. Converting it makes sure that a number stands here: text
        // without leading digits gives 0 and the document stays valid JSON.
        out += (i ? ", {" : "{") + JsonPathMember("path", DecodeStoredPath(f.file)) +
               ", \"size\": " + std::to_string(std::strtoll(f.size.c_str(), nullptr, 10)) +
               ", \"date\": " + JsonDate(f.date);
        // Without a recorded time both members are still written, as null, so every file object
        // has the same members. "date" is kept apart and is not filled from the time, as it is in
        // the table.
        const auto mtime = listing.TimeOf(f.file);
        out += ", \"mtime\": " + (mtime ? JsonString(IsoTime(*mtime)) : std::string("null")) +
               ", \"mtime_ns\": " + (mtime ? std::to_string(*mtime) : std::string("null")) +
               ", \"digest\": " + JsonString(f.md5) + "}";
    }
    std::printf("%s]}\n", out.c_str());
}

void PrintListing(const Listing& listing) {
    // The kind stands in the size column and the unused columns are padded, so the names line up
    // with those of the files. The longest kind, "<block-device>", fills the 14 characters
    // exactly.
    for (const auto& folder : listing.folders)
        std::printf("%14s  %-19s  %-32s  %s\n", "<dir>", "", "", ShowText(DecodeStoredPath(folder)).c_str());
    for (const auto& o : listing.others) {
        std::string name = ShowText(o.path);
        if (S_ISLNK(o.stamp.mode))
            name += " -> " + ShowText(o.detail.target);
        std::printf("%14s  %-19s  %-32s  %s\n", ("<" + EntryKindName(o.stamp.mode) + ">").c_str(),
                    ShowText(StampTimeText(o.stamp.mtimeNs)).c_str(), "", name.c_str());
    }
    for (const auto& f : listing.files) {
        const auto mtime = listing.TimeOf(f.file);
        // The file row's own date comes first, then the modification time from its stamp, and a
        // dash when there is neither.
        const std::string date = !f.date.empty() ? f.date : mtime ? StampTimeText(*mtime) : std::string("-");
        std::printf("%14s  %-19s  %-32s  %s\n", f.size.c_str(), ShowText(date).c_str(),
                    ShowText(f.md5).c_str(), ShowText(DecodeStoredPath(f.file)).c_str());
    }
}

}  // namespace

int CmdLs(Context& ctx) {
    bool recursive = false;
    const OptionParse parse =
        ParseOptions(ctx, "R", {{"recursive", no_argument, nullptr, 'R'}}, [&](int code, const std::string&) {
            recursive = recursive || code == 'R';
            return true;
        });
    if (!parse.ok)
        return 2;
    if (parse.help) {
        std::printf(
            "%s\nLists the folders and files directly in PATH (default: the run's source) as that run holds "
            "them,\n"
            "with size, date and digest; -R lists the whole subtree.\n",
            UsageOf("ls").c_str());
        return 0;
    }
    const auto& p = parse.positional;
    if (p.empty())
        return UsageError("ls", "missing RUN");
    if (p.size() > 2)
        return UsageError("ls", "too many arguments");
    std::int64_t bid = 0;
    if (!ParseRun("ls", p[0], bid))
        return 2;
    if (int rc = RequireStore(ctx))
        return rc;
    CatalogueConnection db;
    if (int rc = OpenCatalogue(ctx.store, db))
        return rc;
    std::string source, date;
    // Done even when PATH is given and the source is not needed, so that a wrong run number is
    // reported as such and not as a path missing from the run.
    if (int rc = ReadRun(db, bid, source, date))
        return rc;
    // A given PATH and the run's source both pass through CataloguePath, so the key has the same
    // form in either case: stored form with a closing separator.
    const std::string key = FolderKey(p.size() > 1 ? CataloguePath(p[1]) : CataloguePath(source));

    Listing listing;
    if (int rc = ReadFolderListing(db, bid, key, recursive, listing))
        return rc;
    // Reached for a PATH that names a file, a link or the like, or an empty folder, since nothing
    // lies below any of these.
    if (listing.files.empty() && listing.folders.empty() && listing.others.empty())
        if (int rc = ReadNamedEntry(db, bid, key, listing))
            return rc;
    // Has to follow ReadNamedEntry, because it recognises a single named file by what that call
    // put into the listing.
    if (int rc = ReadListedTimes(db, bid, key, recursive, listing))
        return rc;
    if (ctx.json)
        PrintListingJson(bid, key, listing);
    else
        PrintListing(listing);
    return 0;
}

int CmdVersions(Context& ctx) {
    const OptionParse parse = ParseOptions(ctx, "", {}, NoOptions);
    if (!parse.ok)
        return 2;
    if (parse.help) {
        std::printf(
            "%s\nLists every run that holds the file at PATH with its digest, size and date, and marks the "
            "runs\n"
            "whose content differs from the run before.\n",
            UsageOf("versions").c_str());
        return 0;
    }
    if (parse.positional.size() != 1)
        return UsageError("versions", parse.positional.empty() ? "missing PATH" : "too many arguments");
    if (int rc = RequireStore(ctx))
        return rc;
    CatalogueConnection db;
    if (int rc = OpenCatalogue(ctx.store, db))
        return rc;
    // Turned into stored form without looking at the disk, so the versions of a file that no
    // longer exists can be listed.
    const std::string file = CataloguePath(parse.positional[0]);
    std::vector<FileVersionRow> rows;
    if (const Status read = SelectFileVersions(db, file, rows); !read)
        return Fail(ExitCode::kFailed, "the catalogue cannot be read: " + read.message());
    struct Version {
        std::int64_t run;
        std::string date, md5, size;
        bool changed;
    };
    std::vector<Version> versions;
    for (FileVersionRow& row : rows) {
        // Compares with the last version kept only, so it relies on the rows of one run standing
        // next to each other. Of several rows for a run the first one counts.
        if (!versions.empty() && versions.back().run == row.bid)
            continue;  // one row per run
        // The comparison is with the previous run that holds the file; runs without it are not in
        // the list. The first version is always marked. Digests A, A, B, A give changed,
        // unchanged, changed, changed. It must be worked out before the next line moves the digest
        // out of the row.
        const bool changed = versions.empty() || versions.back().md5 != row.md5;
        versions.push_back({row.bid, std::move(row.date), std::move(row.md5), std::move(row.size), changed});
    }
    const std::string shown = DecodeStoredPath(file);
    // An empty result is a failure here, unlike in the list of runs: a file was named and nothing
    // was found for it.
    if (versions.empty())
        return Fail(ExitCode::kFailed, "no run holds " + ShowText(shown));
    if (ctx.json) {
        std::string out = "{\"schema\": " + std::to_string(kJsonSchema) + ", " +
                          JsonPathMember("path", shown) + ", \"versions\": [";
        for (std::size_t i = 0; i < versions.size(); ++i) {
            const Version& v = versions[i];
            out += std::string(i ? ", " : "") + "{\"run\": " + std::to_string(v.run) +
                   ", \"date\": " + JsonDate(v.date) + ", \"digest\": " + JsonString(v.md5) +
                   ", \"size\": " + std::to_string(std::strtoll(v.size.c_str(), nullptr, 10)) +
                   ", \"changed\": " + (v.changed ? "true" : "false") + "}";
        }
        std::printf("%s]}\n", out.c_str());
        return 0;
    }
    std::printf("%s\n%6s  %-19s  %14s  %-32s  %s\n", ShowText(shown).c_str(), "RUN", "DATE", "SIZE", "DIGEST",
                "CHANGED");
    // The star marks the same versions that have "changed": true in the JSON document, the first
    // one included.
    for (const Version& v : versions)
        std::printf("%6lld  %-19s  %14s  %-32s  %s\n", static_cast<long long>(v.run),
                    ShowText(v.date).c_str(), ShowText(v.size).c_str(), ShowText(v.md5).c_str(),
                    v.changed ? "*" : "");
    return 0;
}

}  // namespace ark::ctl
