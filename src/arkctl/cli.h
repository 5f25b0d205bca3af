#pragma once

#include <getopt.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "jobs/restore_job.h"
#include "platform/exit_codes.h"
#include "shell/engine_context.h"
#include "shell/store.h"

namespace ark::ctl {

// What every command is given: the program's log and error handler, the global options and the
// words after the command's name.
struct Context {
    Context(CLogger& log, CErrHandler& errors) : log(log), errors(errors) {}
    CLogger& log;
    CErrHandler& errors;
    bool json = false;
    bool quiet = false;             // --quiet: only errors (and what was asked for by a listing)
    bool verbose = false;           // --verbose: what each step did, also when standard output is no terminal
    std::vector<std::string> args;  // args[0] is the command's name
    std::string storeOption;        // --store DIR, wherever it was given (empty: not given)
    Store store;                    // the store every command works on, once RequireStore resolved it
};

// The engine context of a command: the store RequireStore resolved, the command's run log and
// error handler.
inline EngineContext EngineOf(const Context& ctx) {
    return EngineContext{ctx.store, ctx.log, ctx.errors};
}

// A usage error: the message and the command's usage on standard error; exit 2.
int UsageError(const std::string& command, const std::string& message);
// A failure: "arkctl: message" on standard error; returns the code.
int Fail(ExitCode code, const std::string& message);

// The command's usage text (first line "Usage: ...").
std::string UsageOf(const std::string& command);

// Parses the command's options with getopt_long over ctx.args (the global --json and --store are
// accepted anywhere too). Calls `option(code, argument)` for each one; returns false after
// printing a usage error. `positional` receives the words that are no options. `help` is set by --help.
struct OptionParse {
    bool ok = true;
    bool help = false;
    std::vector<std::string> positional;
};
template <typename OnOption>
OptionParse ParseOptions(Context& ctx, const char* shortOptions, std::vector<option> longOptions,
                         OnOption&& onOption);

// Resolves the store into ctx.store (--store, else ARK_STORE, else the registry's BackupPath) and
// insists on its catalogue; 0 when the store is there, else the exit code after the message was
// printed.
int RequireStore(Context& ctx);
// The message for a store folder without a catalogue. A folder that is missing or empty may be the
// mount point of a disk that is not plugged in: creating a store there would fill the system disk,
// so the message then points at the disk and never suggests init.
std::string NoStoreMessage(const std::string& root);
// The path as the catalogue records it: absolute (relative to the current folder), without
// closing separators, in stored form.
std::string CataloguePath(const std::string& path);

// A run as every JSON document names one: {"run": N, "source": ..., "date": ISO 8601}, read from
// the catalogue of `store` (source and date null when the run cannot be read).
std::string RunJson(const Store& store, std::int64_t bid);

// The commands.
int CmdInit(Context& ctx);
int CmdConfig(Context& ctx);
int CmdSources(Context& ctx);
int CmdRuns(Context& ctx);
int CmdLs(Context& ctx);
int CmdVersions(Context& ctx);
int CmdFind(Context& ctx);
int CmdRestore(Context& ctx);
int CmdCheck(Context& ctx);
int CmdForecast(Context& ctx);
int CmdBackup(Context& ctx);
int CmdCompact(Context& ctx);
int CmdDelete(Context& ctx);
int CmdDiff(Context& ctx);
int CmdStats(Context& ctx);
int CmdPurge(Context& ctx);
int CmdOffsite(Context& ctx);
int CmdMount(Context& ctx);

// How `arkctl restore --from-offsite` was asked for.
struct OffsiteRestoreChoice {
    bool fromOffsite = false;
    std::string asOf;
    std::string passphraseFile;
};
// Restores the files of `options` from the current store's off-site copy: the same engine job as
// the window's, fetching only their stored copies into a folder beside the destination, removed
// afterwards. The run log is the store's own. 0 with `result` filled (a cancelled or partial
// restore included), or the exit code after the message was printed.
int RestoreFromOffsite(Context& ctx, const RestoreJobOptions& options, const OffsiteRestoreChoice& choice,
                       RestoreJobListener* listener, RestoreJobResult& result);

template <typename OnOption>
OptionParse ParseOptions(Context& ctx, const char* shortOptions, std::vector<option> longOptions,
                         OnOption&& onOption) {
    OptionParse parse;
    longOptions.push_back({"help", no_argument, nullptr, 'h'});
    longOptions.push_back({"json", no_argument, nullptr, 'J'});
    longOptions.push_back({"quiet", no_argument, nullptr, 'Q'});
    longOptions.push_back({"verbose", no_argument, nullptr, 'W'});
    longOptions.push_back({"store", required_argument, nullptr, 'S'});
    longOptions.push_back({nullptr, 0, nullptr, 0});
    std::vector<char*> argv;
    for (auto& a : ctx.args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // -q and -v (--quiet, --verbose) are taken after the command's name too.
    const std::string optstring = std::string(":qv") + shortOptions;
    optind = 0;  // a fresh scan (GNU getopt re-initialises on 0)
    opterr = 0;
    const std::string& command = ctx.args[0];
    for (;;) {
        int index = 0;
        const int code = getopt_long(static_cast<int>(argv.size() - 1), argv.data(), optstring.c_str(),
                                     longOptions.data(), &index);
        if (code == -1)
            break;
        const std::string bad =
            optind > 0 && optind - 1 < static_cast<int>(argv.size()) - 1 && argv[optind - 1]
                ? argv[optind - 1]
                : std::string();
        if (code == '?') {
            parse.ok = false;
            UsageError(command,
                       "unknown option " + (optopt ? "-" + std::string(1, static_cast<char>(optopt)) : bad));
            return parse;
        }
        if (code == ':') {
            parse.ok = false;
            UsageError(command, "option " + bad + " needs a value");
            return parse;
        }
        if (code == 'h') {
            parse.help = true;
        } else if (code == 'J') {
            ctx.json = true;
        } else if (code == 'Q' || code == 'q') {
            ctx.quiet = true;
            ctx.verbose = false;
        } else if (code == 'W' || code == 'v') {
            ctx.verbose = true;
            ctx.quiet = false;
        } else if (code == 'S') {
            ctx.storeOption = optarg;
        } else if (!onOption(code, optarg ? std::string(optarg) : std::string())) {
            parse.ok = false;
            return parse;
        }
    }
    for (int i = optind; i < static_cast<int>(argv.size()) - 1; ++i)
        parse.positional.emplace_back(argv[static_cast<std::size_t>(i)]);
    return parse;
}

}  // namespace ark::ctl
