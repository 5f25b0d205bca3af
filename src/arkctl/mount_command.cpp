// arkctl mount: every run of the store as read-only folders, for any file manager to browse.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "arkctl/cli.h"
#include "arkctl/output.h"
#include "platform/fuse/fuse_mount.h"
#include "restore/mounted_runs.h"
#include "restore/restore.h"
#include "shell/sources.h"
#include "shell/store.h"

namespace ark::ctl {

// The checks go from cheap to costly: command line, folder, store, then the run listing, and each
// one that fails returns its own exit code. ServeMountedTree is reached only when all of them
// pass, and its return means that serving has ended.
int CmdMount(Context& ctx) {
    std::string runText;
    bool runGiven = false;
    const OptionParse parse = ParseOptions(ctx, "r:", {{"run", required_argument, nullptr, 'r'}},
                                           [&](int, const std::string& value) {
                                               // The text is only kept here and parsed after the
                                               // help and DIR checks, so --help still prints the
                                               // help when the run number is malformed.
                                               runText = value;
                                               runGiven = true;
                                               return true;
                                           });
    if (!parse.ok)
        return ToInt(ExitCode::kUsage);
    if (parse.help) {
        std::printf(
            "%s\nShows every run of the store read-only below DIR, as DIR/RUN-DATE/SOURCE PATH/..., or with\n"
            "--run N that run's folders alone, so that any program can browse and copy old versions.\n"
            "Files are read from their stored copies; a copy that is damaged or gone reads as an\n"
            "input/output error, never as other bytes (a file's copy is checked against its digest when\n"
            "it is first opened, so the first read of a large file waits for that). Links, special files,\n"
            "modes, owners and times are shown as the run recorded them. Runs in the foreground until\n"
            "Ctrl+C, or until 'fusermount3 -u DIR' (or umount) unmounts it. Needs FUSE: /dev/fuse, and\n"
            "for a user other than root fusermount3 (Debian package fuse3).\n",
            UsageOf("mount").c_str());
        return 0;
    }
    const auto& p = parse.positional;
    if (p.empty())
        return UsageError("mount", "missing DIR");
    if (p.size() > 1)
        return UsageError("mount", "too many arguments");
    // Left empty, this means that no single run was asked for. The flag decides and not the text,
    // so an empty --run value goes to ParseRunNumber instead of passing as "all runs".
    std::optional<std::int64_t> run;
    if (runGiven) {
        const auto number = ParseRunNumber(runText);
        if (!number)
            return UsageError("mount", "'" + ShowText(runText) + "' is not a run number");
        run = *number;
    }
    const std::string dir = p[0];
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is accepted. A missing path and a plain
    // file get the same message.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Fail(ExitCode::kFailed, ShowText(dir) + " is not a folder to mount on");
    // RequireStore returns 0 to go on and an exit code otherwise. It has to come before the
    // comparison below, which needs the store's folder.
    if (int rc = RequireStore(ctx))
        return rc;
    // The mount reads the store's files by their paths: laid over the store, it would answer its
    // own reads and hang.
    if (!SourceStoreProblem(dir, ctx.store.Folder()).empty())
        return Fail(ExitCode::kFailed, "cannot mount on " + ShowText(dir) +
                                           ": it is the backup store, holds it or lies inside it");
    MountedRuns::Options options;
    options.catalogue = ctx.store.CataloguePath();
    options.filesFolder = ctx.store.FilesPath();
    options.run = run;
    // These are the real ids of the user who started the command, not the effective ones.
    options.uid = ::getuid();
    options.gid = ::getgid();
    MountedRuns runs(options);
    // Start runs before the mount, so when it fails the command ends with its message and dir has
    // not been touched.
    if (Status started = runs.Start(); !started)
        return Fail(ExitCode::kFailed, started.message());
    const Status served = ServeMountedTree(dir, runs, [&] {
        if (!ctx.quiet) {
            std::printf("The runs of %s are mounted on %s; Ctrl+C or 'fusermount3 -u %s' unmounts them.\n",
                        ShowText(ctx.store.Folder()).c_str(), ShowText(dir).c_str(), ShowText(dir).c_str());
            // When stdout is a pipe or a file, the line would otherwise wait in the buffer for as
            // long as the mount is being served.
            std::fflush(stdout);
        }
    });
    if (!served)
        return Fail(ExitCode::kFailed, served.message());
    if (ctx.verbose)
        std::printf("Unmounted %s.\n", ShowText(dir).c_str());
    return 0;
}

}  // namespace ark::ctl
