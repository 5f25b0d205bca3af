#include "jobs/forecast.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "catalogue/digest_scan.h"
#include "catalogue/holds_table.h"
#include "catalogue/setup_table.h"
#include "catalogue/sources_table.h"
#include "catalogue/stamps.h"
#include "catalogue/statement.h"
#include "catalogue/text_rules.h"
#include "files/file_copy.h"
#include "files/fs_common.h"
#include "files/store_layout.h"
#include "jobs/job_guard.h"
#include "maintenance/purge.h"
#include "maintenance/purge_plan.h"
#include "shell/settings.h"
#include "shell/store.h"

namespace ark {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Calls `visit(name, size, path, st)` for every regular file below `folder`, links not followed.
template <typename Visit>
void WalkFiles(const std::string& folder, Visit&& visit) {
    std::vector<std::string> pending{folder};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
        if (!handle)
            continue;
        while (const dirent* entry = ::readdir(handle.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string path = dir + kPathSeparator + name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode))
                pending.push_back(path);
            else if (S_ISREG(st.st_mode))
                visit(name, static_cast<std::uint64_t>(st.st_size), path, st);
        }
    }
}

}  // namespace

namespace {

// The stored files the compaction would delete once the runs of result.purgedRuns are gone, and
// everything under Files now, counted into `result`.
Status CountFreedSpace(const Store& store, ForecastResult& result) {
    // Digests needed after the purge (the remaining runs) and now (those and the purged ones).
    RunDigests digests;
    const std::unordered_set<std::int64_t> purged(result.purgedRuns.begin(), result.purgedRuns.end());
    if (Status read = ScanRunDigests(store.CataloguePath(), purged, digests); !read)
        return Status::Error("the catalogue cannot be read: " + read.message());
    const DigestSet& neededAfter = digests.ofOthers;
    const DigestSet& onlyPurged = digests.ofChosen;

    // The compaction's judgement of each file: a temporary file always goes, any other one when
    // no remaining row carries the digest its name stands for.
    WalkFiles(store.FilesPath(),
              [&](const std::string& name, std::uint64_t size, const std::string&, const struct stat&) {
                  ++result.storedFiles;
                  result.storedBytes += size;
                  const bool temp = name.rfind(kTempFilePrefix, 0) == 0;
                  Digest digest{};
                  const bool named = !temp && ParseDigestText(DigestCandidateOfName(name), digest);
                  if (named && neededAfter.contains(digest))
                      return;
                  ++result.freedFiles;
                  result.freedBytes += size;
                  if (!named || !onlyPurged.contains(digest)) {
                      ++result.orphanFiles;
                      result.orphanBytes += size;
                  }
              });

    return Status::Ok();
}

}  // namespace

ForecastResult RunForecast(const Store& store, const ForecastOptions& options) {
    ForecastResult result;
    auto fail = [&](std::string message) {
        result.exit = ExitCode::kFailed;
        result.status = Status::Error(std::move(message));
        return result;
    };
    CatalogueConnection db;
    if (Status opened = OpenStoreCatalogue(store, db); !opened)
        return fail(opened.message());

    // The limit as the purge reads it.
    result.limit = std::min(options.limit, 32767);
    if (result.limit <= 0) {
        std::optional<std::string> setup;
        if (const Status read = ReadSetupValue(db, kOptMaxBackups, setup); !read)
            return fail("the catalogue cannot be read: " + read.message());
        result.limit = LimitFromText(setup.value_or(std::string()));
    }

    // The purge's own plan: the runs it would delete, and no others (held runs and the runs kept
    // beside a suspect one stay).
    std::vector<std::string> purgedSources;
    if (!options.source.empty()) {
        // A path that is no source has nothing to forecast: a mistyped one must not look like a
        // source whose purge frees nothing.
        bool known = false;
        if (const Status read = SourceListed(db, options.source, known); !read)
            return fail("the catalogue cannot be read: " + read.message());
        if (!known)
            return fail(options.source + " is not a listed source");
        purgedSources.push_back(options.source);
    } else {
        if (const Status read = SelectSources(db, purgedSources); !read)
            return fail("the catalogue cannot be read: " + read.message());
        std::sort(purgedSources.begin(), purgedSources.end());
        purgedSources.erase(std::unique(purgedSources.begin(), purgedSources.end()), purgedSources.end());
    }
    const PurgePlan plan = PlanPurge(db, purgedSources, static_cast<std::int16_t>(result.limit));
    if (!plan.status.ok())
        return fail("the catalogue cannot be read: " + plan.status.message());
    result.purgedRuns = plan.Purged();
    if (Status freed = CountFreedSpace(store, result); !freed)
        return fail(freed.message());

    // The next backup of each source at most: every file whose stamp differs from the one its last
    // run recorded (new, changed, or of a run before stamps) may need a new stored copy.
    for (const std::string& source : purgedSources) {
        NextBackupNeed need;
        need.source = source;
        std::int64_t lastBid = 0;
        {
            std::optional<std::int64_t> last;
            if (const Status read = NewestRunOf(db, EncodeStoredPath(source), last); !read)
                return fail("the catalogue cannot be read: " + read.message());
            lastBid = last.value_or(0);
        }
        std::unordered_map<std::string, PathStamp> recorded;
        if (lastBid > 0) {
            std::vector<RecordedStamp> rows;
            if (!LoadRunStamps(db.Handle(), static_cast<std::int32_t>(lastBid), rows))
                return fail("the catalogue cannot be read: the stamps of run " + std::to_string(lastBid));
            for (RecordedStamp& row : rows)
                recorded.emplace(std::move(row.path), row.stamp);
        }
        need.readable = FSFolderExists(source);
        WalkFiles(source, [&](const std::string&, std::uint64_t size, const std::string& path,
                              const struct stat& st) {
            if (size == 0)
                return;
            PathStamp now;
            now.device = static_cast<std::int64_t>(st.st_dev);
            now.inode = static_cast<std::int64_t>(st.st_ino);
            now.size = static_cast<std::int64_t>(st.st_size);
            now.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            now.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
            const auto it = recorded.find(path);
            if (it != recorded.end() && it->second.device == now.device && it->second.inode == now.inode &&
                it->second.size == now.size && it->second.mtimeNs == now.mtimeNs &&
                it->second.ctimeNs == now.ctimeNs)
                return;
            ++need.files;
            need.bytes += size;
        });
        result.nextBackups.push_back(std::move(need));
    }
    std::sort(result.nextBackups.begin(), result.nextBackups.end(),
              [](const NextBackupNeed& a, const NextBackupNeed& b) { return a.source < b.source; });
    return result;
}

ForecastResult ForecastDeletion(const Store& store, const std::vector<std::int32_t>& gone) {
    ForecastResult result;
    CatalogueConnection db;
    Status opened = OpenStoreCatalogue(store, db);
    if (opened)
        result.purgedRuns = gone;
    if (opened)
        opened = CountFreedSpace(store, result);
    if (!opened) {
        result.exit = ExitCode::kFailed;
        result.status = opened;
    }
    return result;
}

}  // namespace ark
