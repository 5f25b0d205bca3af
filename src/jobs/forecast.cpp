#include "jobs/forecast.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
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

// Calls `visit(folder, name, st)` for every regular file below `root`, links not followed. Each
// entry is looked at through its folder's handle: a path from the root for each of hundreds of
// thousands of files has the kernel walk every folder above it again.
template <typename Visit>
void WalkFiles(const std::string& root, Visit&& visit) {
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
        if (!handle)
            continue;
        const int fd = ::dirfd(handle.get());
        while (const dirent* entry = ::readdir(handle.get())) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            struct stat st {};
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(st.st_mode))
                pending.push_back(dir + kPathSeparator + name);
            else if (S_ISREG(st.st_mode))
                visit(dir, std::string_view(name), st);
        }
    }
}

// One file under Files as the compaction judges it: by its name's digest and its size.
struct StoredEntry {
    Digest digest{};
    bool named = false;  // a stored copy's name (not a temporary, and a digest)
    std::uint64_t size = 0;
};

std::vector<StoredEntry> ListStoredFiles(const std::string& filesFolder) {
    std::vector<StoredEntry> entries;
    WalkFiles(filesFolder, [&](const std::string&, std::string_view name, const struct stat& st) {
        StoredEntry entry;
        entry.size = static_cast<std::uint64_t>(st.st_size);
        const std::string text(name);
        const bool temp = text.rfind(kTempFilePrefix, 0) == 0;
        entry.named = !temp && ParseDigestText(DigestCandidateOfName(text), entry.digest);
        entries.push_back(entry);
    });
    return entries;
}

}  // namespace

namespace {

// The stored files the compaction would delete once the runs of result.purgedRuns are gone, and
// everything under Files now, counted into `result`.
Status CountFreedSpace(const Store& store, ForecastResult& result) {
    // The Files folder is listed while the catalogue is read: each takes seconds on a store of a
    // few hundred thousand copies and a catalogue of millions of rows, and neither needs the other.
    std::vector<StoredEntry> stored;
    Status read;
    RunDigests digests;
    {
        std::jthread lister([&] { stored = ListStoredFiles(store.FilesPath()); });
        const std::unordered_set<std::int64_t> purged(result.purgedRuns.begin(), result.purgedRuns.end());
        read = ScanRunDigests(store.CataloguePath(), purged, digests);
    }
    if (!read)
        return Status::Error("the catalogue cannot be read: " + read.message());
    // Digests needed after the purge (the remaining runs) and now (those and the purged ones).
    const DigestSet& neededAfter = digests.ofOthers;
    const DigestSet& onlyPurged = digests.ofChosen;

    // The compaction's judgement of each file: a temporary file always goes, any other one when
    // no remaining row carries the digest its name stands for.
    for (const StoredEntry& entry : stored) {
        ++result.storedFiles;
        result.storedBytes += entry.size;
        if (entry.named && neededAfter.contains(entry.digest))
            continue;
        ++result.freedFiles;
        result.freedBytes += entry.size;
        if (!entry.named || !onlyPurged.contains(entry.digest)) {
            ++result.orphanFiles;
            result.orphanBytes += entry.size;
        }
    }
    return Status::Ok();
}

// What the next backup of each of `sources` needs at most: every file whose stamp differs from
// the one its last run recorded (new, changed, or of a run before stamps) may need a new stored
// copy. On a connection of its own, so that it can run beside the count of the freed space.
Status MeasureNextBackups(const Store& store, const std::vector<std::string>& sources,
                          std::vector<NextBackupNeed>& needs) {
    CatalogueConnection db;
    if (Status opened = OpenStoreCatalogue(store, db); !opened)
        return opened;
    for (const std::string& source : sources) {
        NextBackupNeed need;
        need.source = source;
        std::int64_t lastBid = 0;
        {
            std::optional<std::int64_t> last;
            if (const Status read = NewestRunOf(db, EncodeStoredPath(source), last); !read)
                return Status::Error("the catalogue cannot be read: " + read.message());
            lastBid = last.value_or(0);
        }
        std::unordered_map<std::string, PathStamp> recorded;
        if (lastBid > 0) {
            std::vector<RecordedStamp> rows;
            if (!LoadRunStamps(db.Handle(), static_cast<std::int32_t>(lastBid), rows))
                return Status::Error("the catalogue cannot be read: the stamps of run " +
                                     std::to_string(lastBid));
            recorded.reserve(rows.size());
            for (RecordedStamp& row : rows)
                recorded.emplace(std::move(row.path), row.stamp);
        }
        need.readable = FSFolderExists(source);
        std::string path;
        WalkFiles(source, [&](const std::string& folder, std::string_view name, const struct stat& st) {
            if (st.st_size == 0)
                return;
            PathStamp now;
            now.device = static_cast<std::int64_t>(st.st_dev);
            now.inode = static_cast<std::int64_t>(st.st_ino);
            now.size = static_cast<std::int64_t>(st.st_size);
            now.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            now.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
            path.assign(folder).append(1, kPathSeparator).append(name);
            const auto it = recorded.find(path);
            if (it != recorded.end() && it->second.device == now.device && it->second.inode == now.inode &&
                it->second.size == now.size && it->second.mtimeNs == now.mtimeNs &&
                it->second.ctimeNs == now.ctimeNs)
                return;
            ++need.files;
            need.bytes += static_cast<std::uint64_t>(st.st_size);
        });
        needs.push_back(std::move(need));
    }
    std::sort(needs.begin(), needs.end(),
              [](const NextBackupNeed& a, const NextBackupNeed& b) { return a.source < b.source; });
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
    // The sources' walks need nothing the freed space needs: they run side by side.
    Status measured;
    Status freed;
    {
        std::jthread next([&] { measured = MeasureNextBackups(store, purgedSources, result.nextBackups); });
        freed = CountFreedSpace(store, result);
    }
    if (!freed)
        return fail(freed.message());
    if (!measured)
        return fail(measured.message());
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
