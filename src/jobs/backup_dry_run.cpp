/*
 * Forecasts a backup by scanning each source with a CDriveMap, digesting the non-empty regular
 * files it lists and looking for each content in both stored places. Sources are taken in order
 * and share one set of counted digests, so a content new in two sources is charged to the first. A
 * problem with one source or file raises the exit code and the work goes on, while a catalogue
 * failure ends the whole dry run.
 */
#include "jobs/backup_dry_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "backup/drive_map.h"
#include "backup/empty_source.h"
#include "catalogue/run_rows.h"
#include "catalogue/statement.h"
#include "files/crypt.h"
#include "files/fs_common.h"
#include "files/store_layout.h"
#include "jobs/job_guard.h"
#include "shell/store.h"

namespace ark {

DryRunResult RunBackupDryRun(const EngineContext& ctx, const BackupJobOptions& options) {
    DryRunResult result;
    CatalogueConnection db;
    // The catalogue is needed for the emptied-source check below; without it the result lists no
    // sources.
    if (Status opened = OpenStoreCatalogue(ctx.store, db); !opened) {
        result.exit = ExitCode::kFailed;
        result.status = opened;
        return result;
    }
    const std::string filesFolder = ctx.store.FilesPath();
    std::string exDirs = options.exDirs;
    if (options.excludeRecycler)
        exDirs += " recycler";
    // Contents this dry run has counted already: a second file of one content is not stored twice.
    std::unordered_set<std::string> counted;
    for (const std::string& source : options.sources) {
        DryRunSource one;
        one.source = source;
        one.readable = FSFolderExists(source);
        if (!one.readable) {
            result.exit = CombineExit(result.exit, ExitCode::kProblems);
            result.sources.push_back(std::move(one));
            continue;
        }
        // The backup's own scan and filters; no run number, so no folder is recorded.
        CDriveMap map;
        // A fresh map for each source, so one scan's files and unreadable folders do not mix with
        // the next one's.
        map.SetSourcePath(source);
        map.SetHidden(options.includeHidden);
        map.SetSystem(options.includeSystem);
        map.SetExcludeFiles(options.exclude);
        map.SetExcludeDirs(exDirs);
        map.AddExcludeDirNames(options.excludeDirNames);
        map.SetExcludePatterns(options.excludePatterns);
        map.SetStoreFolder(ctx.store.Folder());
        map.SetLogger(&ctx.log);
        map.Exec();
        // The backup's refusal of an emptied source, on the same count of the scan's files.
        if (map.FileCount() == 0 && std::find(options.acceptChange.begin(), options.acceptChange.end(),
                                              source) == options.acceptChange.end()) {
            std::int64_t previous = 0;
            // This return keeps the sources finished so far but leaves out the one being judged.
            if (Status read = ReadLatestRunFileCount(db, source, previous); !read) {
                result.exit = ExitCode::kFailed;
                result.status = read;
                return result;
            }
            if (previous > 0) {
                one.skipReason = EmptySourceReason(previous);
                result.exit = CombineExit(result.exit, ExitCode::kProblems);
                result.sources.push_back(std::move(one));
                continue;
            }
        }
        // Folders the scan could not read share the counter with unreadable files, so one such
        // folder is enough to end with problems.
        one.unreadable += map.UnreadableFolders().size();
        // The map numbers its files from 1 to FileCount, both included.
        for (std::int32_t i = 1; i <= map.FileCount(); ++i) {
            const std::string& path = map.FilePathAt(i);
            struct stat st {};
            // stat follows links, so a link to a regular file is measured by its target. A file
            // gone since the scan counts as unreadable.
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                ++one.unreadable;
                continue;
            }
            if (st.st_size == 0)
                continue;  // empty files are recorded by their stamps, never stored
            const FileDigest read = DigestFile(path);
            if (!read.status) {
                DirectReport(ctx.log, ctx.errors).Report(read.status, "HashFile");
                ++one.unreadable;
                continue;
            }
            const std::string& digest = read.md5;
            const auto size = static_cast<std::uint64_t>(st.st_size);
            // Counted only once the digest succeeded, so a file is either in `files` and `bytes`
            // or in `unreadable`, not in both.
            ++one.files;
            one.bytes += size;
            // Two files of 10 bytes with one content the store lacks give files 2, bytes 20,
            // newContents 1 and newBytes 10. The set is asked first, which spares the disk lookups
            // for a repeated new content; a stored one is looked up again each time.
            if (counted.count(digest) || AnyStoredPlace(filesFolder, digest, FSFileExists))
                continue;
            counted.insert(digest);
            ++one.newContents;
            one.newBytes += size;
        }
        // Raised after the loop, so that unreadable folders and files are covered by one test.
        if (one.unreadable > 0)
            result.exit = CombineExit(result.exit, ExitCode::kProblems);
        result.sources.push_back(std::move(one));
    }
    return result;
}

}  // namespace ark
