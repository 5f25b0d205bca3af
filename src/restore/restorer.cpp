#include "restore/restorer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>
#include <system_error>

#include "catalogue/listings.h"
#include "catalogue/text_rules.h"
#include "files/fs_common.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/machine.h"
#include "restore/copy_pool.h"
#include "restore/restore.h"
#include "shell/last_run.h"

namespace ark {

namespace {

// While a restore has done fewer files and bytes than these, it copies one file at a time on the
// calling thread: a short restore gains nothing from threads, and a store or destination that fails
// does so on its first file instead of on a pool's worth of copies at once.
constexpr std::size_t kFilesInTurn = 16;
constexpr std::uint64_t kBytesInTurn = 64ull << 20;
// The files between the next one to report and the last one admitted: enough to keep every writer
// busy past a large file at the head, few enough that memory stays small for any number of files.
constexpr std::size_t kWindowFilesPerWriter = 32;
constexpr std::size_t kWindowFilesMin = 16;
constexpr std::uint64_t kWindowBytes = 512ull << 20;

// Recorded as the engine records a file it cannot restore.
void ReportFailure(const EngineContext& ctx, const std::string& place) {
    ProcScope scope(ctx.errors, "RestoreFile");
    ReportRestoreFailure(ctx.log, ctx.errors, place);
}

}  // namespace

std::optional<std::string> KeepExisting(OverwritePolicy policy, const struct stat& existing,
                                        const std::optional<std::time_t>& runDate) {
    switch (policy) {
        case OverwritePolicy::kAlways:
            return std::nullopt;
        case OverwritePolicy::kIfNewer:
            if (!runDate || existing.st_mtime >= *runDate)
                return std::string("the existing file is not older than the run");
            return std::nullopt;
        case OverwritePolicy::kNever:
            break;
    }
    return std::string("it exists (not replaced)");
}

Restorer::Restorer(const RestoreJobOptions& options, const EngineContext& ctx, RestoreJobListener& listener)
    : options_(options), ctx_(ctx), store_(ctx.store), events_(listener) {}

Restorer::~Restorer() = default;

Status Restorer::CheckTarget() {
    if (options_.inPlace == !options_.destination.empty())
        return Status::Error("give either a destination folder or in-place restore");
    if (options_.inPlace)
        return Status::Ok();
    std::error_code ec;
    const auto status = std::filesystem::status(options_.destination, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
        return Status::Error("the destination " + options_.destination + " is not a folder");
    confinement_ = Confinement(ResolvedPath(options_.destination));
    // Restored files inside the store would mix users' files with stored copies, which a
    // compaction then deletes as unneeded.
    if (IsWithin(confinement_.root(), ResolvedPath(store_.Folder())))
        return Status::Error("the destination " + options_.destination + " lies inside the backup store");
    return Status::Ok();
}

RestoreJobResult Restorer::Run(CatalogueConnection& db) {
    if (Status planned = Plan(db); !planned) {
        result_.exit = ExitCode::kFailed;
        result_.status = std::move(planned);
        return std::move(result_);
    }
    std::uint64_t bytes = 0;
    for (const auto& f : files_)
        bytes += f.size;
    events_.Started(files_.size() + unknown_.size() + emptyFiles_.size() + others_.size(), bytes);
    ReportUnknownPaths();

    session_ = std::make_unique<RestoreSession>(options_.run, ctx_);
    RestoreFiles();
    const bool walkEnded = !result_.cancelled && result_.stopReason.empty();
    if (walkEnded)
        RestoreEmptyFiles();
    // Links, FIFOs, sockets and device nodes, after the files: a link never stands in the way of a
    // file restored below the destination, and a folder gets its time only after them.
    if (walkEnded && !result_.cancelled)
        RestoreOtherEntries();
    if (walkEnded && !result_.cancelled)
        RestoreFolders();
    Finish();
    return std::move(result_);
}

Status Restorer::Plan(CatalogueConnection& db) {
    const auto unreadable = [&](const std::string& why) {
        return Status::Error("the catalogue cannot be read: " + why);
    };
    {
        std::optional<RunRow> run;
        if (const Status read = FindRun(db, options_.run, run); !read)
            return unreadable(read.message());
        if (!run)
            return Status::Error("there is no run " + std::to_string(options_.run));
        source_ = run->source;
        runDate_ = ParseRunDateText(run->datebk);
    }
    // A restore to the recorded places is confined to the run's source folder as one below another
    // folder is to that folder.
    if (options_.inPlace) {
        confinement_ = Confinement(ResolvedPath(WithoutClosingSeparators(source_)));
        if (IsWithin(confinement_.root(), ResolvedPath(store_.Folder())))
            return Status::Error("the run's source " + source_ + " lies inside the backup store");
    }
    target_ = options_.inPlace ? source_ : options_.destination;

    if (Status planned = PlanFiles(db, options_.run, options_.paths, files_, unknown_); !planned)
        return unreadable(planned.message());

    // The stamps say what the run saw of each file and folder: times and modes to give back, and
    // the empty files and folders that have no Files row. A run made before stamps has none and
    // restores its files alone.
    {
        std::vector<RecordedStamp> rows;
        if (!LoadRunStamps(db.Handle(), options_.run, rows))
            return unreadable(db.LastError());
        std::vector<std::string> scope = options_.paths;
        if (!scope.empty())
            scope.insert(scope.end(), options_.emptyEntriesBelow.begin(), options_.emptyEntriesBelow.end());
        stamps_ = StampsInScope(std::move(rows), scope, details_);
    }
    // A path that names only empty files or folders of the run is no unknown path.
    std::erase_if(unknown_, [&](const std::string& asked) {
        const std::string root = DecodeStoredPath(WithoutClosingSeparators(asked));
        if (stamps_.count(root))
            return true;
        const auto it = stamps_.lower_bound(root + kPathSeparator);
        return it != stamps_.end() && IsAtOrBelow(it->first, root);
    });
    if (options_.unknownPathsFail && !unknown_.empty())
        return Status::Error(DecodeStoredPath(unknown_.front()) + " is not in run " +
                             std::to_string(options_.run) + "; nothing restored");
    std::set<std::string> planned;
    for (const PlannedFile& f : files_)
        planned.insert(DecodeStoredPath(f.key));
    for (const auto& [path, stamp] : stamps_) {
        if (S_ISDIR(stamp.mode))
            folders_.push_back(path);
        else if (S_ISREG(stamp.mode) && stamp.size == 0 && !planned.count(path))
            emptyFiles_.push_back(path);
        else if (IsOtherEntry(stamp.mode))
            others_.push_back(path);
    }
    OwnerNames ownerNames;
    if (!LoadOwnerNames(db.Handle(), options_.run, ownerNames))
        return unreadable(db.LastError());
    stampApplier_ = std::make_unique<StampApplier>(
        ::geteuid() == 0, options_.sameOwner || StoreIsRootsOwn(store_.CataloguePath()),
        std::move(ownerNames), ctx_.log);
    return Status::Ok();
}

void Restorer::ReportUnknownPaths() {
    for (const std::string& asked : unknown_) {
        const std::string path = DecodeStoredPath(asked);
        ReportFailure(ctx_, path);
        Failed(path, {}, "not in run " + std::to_string(options_.run), 0);
    }
}

void Restorer::Failed(const std::string& path, const std::string& destination, const std::string& reason,
                      std::uint64_t bytes) {
    ++result_.failed;
    result_.failedPaths.push_back(path);
    events_.FileDone(path, destination, RestoreOutcome::kFailed, reason, bytes);
}

void Restorer::Skipped(const std::string& path, const std::string& destination, const std::string& reason,
                       std::uint64_t bytes) {
    ++result_.skipped;
    events_.FileDone(path, destination, RestoreOutcome::kSkipped, reason, bytes);
}

void Restorer::Restored(const std::string& path, const std::string& destination, std::uint64_t bytes) {
    ++result_.restored;
    events_.FileDone(path, destination, RestoreOutcome::kRestored, {}, bytes);
}

bool Restorer::Cancelled() {
    if (events_.CancelRequested())
        result_.cancelled = true;
    return result_.cancelled;
}

const EntryDetail* Restorer::DetailOf(const std::string& path) const {
    const auto it = details_.find(path);
    return it == details_.end() ? nullptr : &it->second;
}

std::optional<std::string> Restorer::StampedPlace(const std::string& path) const {
    const auto below = RestoreDestination(source_, EncodeStoredPath(path), target_);
    if (!below || !confinement_.AdmitsResolved(*below))
        return std::nullopt;
    return below;
}

std::optional<std::string> Restorer::EntryPlace(const std::string& path) const {
    const auto below = RestoreDestination(source_, EncodeStoredPath(path), target_);
    if (!below || !confinement_.AdmitsEntry(*below))
        return std::nullopt;
    return below;
}

void Restorer::Stop() {
    stopped_ = true;
    if (pool_)
        pool_->DropQueued();
}

void Restorer::Admit(const PlannedFile& file, InFlight& entry) {
    entry.file = &file;
    entry.path = DecodeStoredPath(file.key);
    const std::optional<std::string> below = RestoreDestination(source_, file.key, target_);
    struct stat st {};
    const bool exists = below && ::lstat(below->c_str(), &st) == 0;
    // The engine's rule is on the text; a link inside the destination could still lead elsewhere,
    // so the place is also judged after links are followed. One rule for both kinds of restore.
    if (!below || !confinement_.AdmitsFile(*below, exists && S_ISLNK(st.st_mode))) {
        entry.kind = InFlight::Kind::kRefused;
        entry.refusedPlace = below.value_or(entry.path);
        entry.destination = below.value_or(std::string());
        return;
    }
    entry.destination = *below;
    entry.exists = exists;
    if (exists) {
        entry.previous = OwnerOf(st);
        if (auto why = KeepExisting(options_.overwrite, st, runDate_)) {
            entry.why = std::move(*why);
            entry.kind = InFlight::Kind::kSkipped;
            return;
        }
    }
    // Names of one file in the run (the same device and inode) come back as one file: the first is
    // copied, the others are linked to it when they are reported. Runs made before owners were
    // stamped recorded links to files as the files' own stamps, so only later runs are grouped.
    if (const auto it = stamps_.find(entry.path);
        it != stamps_.end() && it->second.uid >= 0 && S_ISREG(it->second.mode)) {
        const auto [first, isFirst] =
            linkGroups_.try_emplace({it->second.device, it->second.inode}, entry.path);
        if (!isFirst) {
            entry.kind = InFlight::Kind::kHardLink;
            entry.linkOf = first->second;
            return;
        }
    }
    entry.prepared = session_->Prepare(file.key, target_, events_.VerifyFile(options_.verify));
}

void Restorer::Report(InFlight& entry) {
    const PlannedFile& file = *entry.file;
    const std::string& path = entry.path;
    switch (entry.kind) {
        case InFlight::Kind::kRefused:
            ReportFailure(ctx_, entry.refusedPlace);
            Failed(path, entry.destination,
                   options_.inPlace ? "it would leave the run's source folder"
                                    : "it would leave the destination folder",
                   file.size);
            return;
        case InFlight::Kind::kSkipped:
            Skipped(path, entry.destination, entry.why, file.size);
            return;
        case InFlight::Kind::kHardLink:
            if (const auto first = restoredAt_.find(entry.linkOf); first != restoredAt_.end()) {
                if (MakeHardLink(first->second, entry.destination, entry.exists)) {
                    restoredAt_.emplace(path, entry.destination);
                    Restored(path, entry.destination, file.size);
                    return;
                }
                LogAdvanced(ctx_.log, "Cannot link " + entry.destination + " to " + first->second + ": " +
                                          std::strerror(errno) + "; copying it");
            }
            // The first name could not be restored (or linked to): this one is copied on its own.
            entry.kind = InFlight::Kind::kCopy;
            entry.prepared = session_->Prepare(file.key, target_, events_.VerifyFile(options_.verify));
            if (entry.prepared.stage == PreparedRestore::Stage::kCopy)
                session_->Copy(entry.prepared);
            break;
        case InFlight::Kind::kCopy:
            break;
    }
    const RestoreResult restored = session_->Complete(entry.prepared);
    if (restored == RestoreResult::Restored) {
        if (const auto it = stamps_.find(path); it != stamps_.end() && S_ISREG(it->second.mode))
            stampApplier_->Apply(entry.destination, it->second, entry.previous, DetailOf(path));
        restoredAt_.emplace(path, entry.destination);
        Restored(path, entry.destination, file.size);
    } else if (restored == RestoreResult::VerifyFailed) {
        result_.failedVerification.push_back(path);
        Failed(path, entry.destination, "the stored copy does not hold the recorded content", file.size);
    } else if (entry.prepared.check.damaged) {
        Failed(path, entry.destination, "its stored copy is damaged: " + entry.prepared.check.damage,
               file.size);
    } else {
        Failed(path, entry.destination, "it could not be restored (see the run log)", file.size);
        // A store that has gone (its disk pulled) fails every file after this one too: the restore
        // stops and says why, once, instead of a line for each remaining file.
        const Status ready = store_.CheckReady();
        if (!ready || !FSFolderExists(store_.FilesPath())) {
            result_.stopReason = "The backup store has gone during the restore: " +
                                 (ready ? std::string("its Files folder is missing") : ready.message());
            Stop();
        }
    }
}

void Restorer::RestoreFiles() {
    unsigned writers = options_.writers;
    if (writers == 0)
        writers = ChooseParallelism(UsableProcessorCount(), IsRotationalPath(store_.FilesPath()),
                                    !target_.empty() && IsRotationalPath(target_))
                      .writers;
    const std::size_t windowFiles = std::max(kWindowFilesMin, kWindowFilesPerWriter * writers);

    std::deque<InFlight> window;
    std::unique_ptr<CopyPool> pool;  // after `window`: its threads are joined before the entries go
    bool poolFailed = false;
    std::size_t next = 0, finishedFiles = 0;
    std::uint64_t finishedBytes = 0, windowBytes = 0;
    while (true) {
        while (!stopped_ && next < files_.size()) {
            const bool inTurn = (finishedFiles < kFilesInTurn && finishedBytes < kBytesInTurn) || poolFailed;
            if (!window.empty() &&
                (inTurn || window.size() >= windowFiles || windowBytes + files_[next].size > kWindowBytes))
                break;
            if (Cancelled()) {
                Stop();
                break;
            }
            InFlight& entry = window.emplace_back();
            Admit(files_[next++], entry);
            windowBytes += entry.file->size;
            if (entry.kind != InFlight::Kind::kCopy || entry.prepared.stage != PreparedRestore::Stage::kCopy)
                continue;
            if (!inTurn && !pool) {
                try {
                    pool = std::make_unique<CopyPool>(*session_, writers);
                    pool_ = pool.get();
                } catch (const std::system_error&) {
                    poolFailed = true;  // no thread to be had: the copies are made here, in turn
                }
            }
            if (pool)
                pool->Submit(entry);
            else
                session_->Copy(entry.prepared);
        }
        if (window.empty())
            break;
        InFlight& head = window.front();
        if (pool && !pool->Await(head))
            break;  // dropped, and every entry after it never started: the walk ends here
        // After the store has gone only the copies that were made are told of: the others are
        // files the walk did not reach.
        if (result_.stopReason.empty() || (head.kind == InFlight::Kind::kCopy && head.prepared.Succeeded()))
            Report(head);
        ++finishedFiles;
        finishedBytes += head.file->size;
        windowBytes -= head.file->size;
        window.pop_front();
        // Every file admitted, copies still queued: a cancel still keeps those from starting.
        if (!stopped_ && next == files_.size() && !window.empty() && Cancelled())
            Stop();
    }
    pool_ = nullptr;
}

void Restorer::RestoreEmptyFiles() {
    for (const std::string& path : emptyFiles_) {
        if (Cancelled())
            break;
        const std::optional<std::string> place = StampedPlace(path);
        if (!place) {
            ReportFailure(ctx_, path);
            Failed(path, {}, "it would leave the destination folder", 0);
            continue;
        }
        struct stat st {};
        const bool exists = ::lstat(place->c_str(), &st) == 0;
        if (exists) {
            if (const auto why = KeepExisting(options_.overwrite, st, runDate_)) {
                Skipped(path, *place, *why, 0);
                continue;
            }
        }
        if (!WriteEmptyFile(*place, exists)) {
            ReportFailure(ctx_, *place);
            Failed(path, *place, "it could not be restored (see the run log)", 0);
            continue;
        }
        madeNew_ = true;
        stampApplier_->Apply(*place, stamps_.at(path), exists ? OwnerOf(st) : std::nullopt, DetailOf(path));
        Restored(path, *place, 0);
    }
}

void Restorer::RestoreOtherEntries() {
    // A place is judged by its folder, links followed, and the entry itself is never followed: it
    // is created under a temporary name and renamed over what is there.
    for (const std::string& path : others_) {
        if (Cancelled())
            break;
        const PathStamp& stamp = stamps_.at(path);
        const std::optional<std::string> place = EntryPlace(path);
        if (!place) {
            ReportFailure(ctx_, path);
            Failed(path, {}, "it would leave the destination folder", 0);
            continue;
        }
        if ((S_ISCHR(stamp.mode) || S_ISBLK(stamp.mode)) && !stampApplier_->MayMakeDevices()) {
            if (::geteuid() == 0)
                stampApplier_->DroppedDevice();
            Skipped(path, *place, "a device node is made only by root, from a store of root's own", 0);
            continue;
        }
        struct stat st {};
        const bool exists = ::lstat(place->c_str(), &st) == 0;
        if (exists) {
            if (const auto why = KeepExisting(options_.overwrite, st, runDate_)) {
                Skipped(path, *place, *why, 0);
                continue;
            }
        }
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(*place).parent_path(), ec);
        const std::string temporary = exists ? TemporaryBeside(*place) : *place;
        bool made = MakeOtherEntry(temporary, stamp, details_[path]);
        if (made && exists && ::rename(temporary.c_str(), place->c_str()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            errno = error;
            made = false;
        }
        if (!made) {
            LogAdvanced(ctx_.log, "Cannot create " + *place + ": " + std::strerror(errno));
            ReportFailure(ctx_, *place);
            Failed(path, *place, "it could not be restored (see the run log)", 0);
            continue;
        }
        madeNew_ = true;
        stampApplier_->Apply(*place, stamp, exists ? OwnerOf(st) : std::nullopt, DetailOf(path));
        Restored(path, *place, 0);
    }
}

void Restorer::RestoreFolders() {
    // Folders come back even when empty, and get their times once nothing more is written into
    // them: deepest first, as setting a folder's time before its contents would be undone by them.
    // The source folder itself is the destination folder of a restore elsewhere, which is the
    // user's and keeps its own.
    std::vector<std::pair<std::string, std::string>> placed;
    for (const std::string& path : folders_) {
        const bool isSource = WithoutClosingSeparators(source_) == path;
        const std::optional<std::string> place =
            isSource ? (options_.inPlace ? std::optional<std::string>(path) : std::nullopt)
                     : StampedPlace(path);
        if (!place)
            continue;
        std::error_code ec;
        if (std::filesystem::create_directories(*place, ec))
            madeNew_ = true;
        if (ec)
            LogAdvanced(ctx_.log, "Cannot create the folder " + *place + ": " + ec.message());
        placed.emplace_back(path, *place);
    }
    std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) {
        return std::count(a.second.begin(), a.second.end(), kPathSeparator) >
               std::count(b.second.begin(), b.second.end(), kPathSeparator);
    });
    for (const auto& [path, place] : placed) {
        struct stat st {};
        if (::lstat(place.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            stampApplier_->Apply(place, stamps_.at(path), std::nullopt, DetailOf(path));
    }
}

void Restorer::Finish() {
    result_.ownersNotRestored = stampApplier_->ownersNotRestored();
    result_.privilegedDropped = stampApplier_->privilegedDropped();
    // Said once, whatever the number of entries it concerns.
    if (result_.ownersNotRestored)
        ctx_.log.Log(kLogBasic,
                     "Owners not restored: only root can give restored files their recorded owners");
    if (result_.privilegedDropped)
        ctx_.log.Log(kLogBasic,
                     "Owners, set-user-id and set-group-id bits and device nodes not restored: the store's "
                     "catalogue is not root's own (--same-owner restores them)");
    result_.durable = session_->Finish();
    if (madeNew_) {
        const std::string& volume = options_.inPlace ? source_ : options_.destination;
        if (!volume.empty()) {
            if (Status synced = FSSyncFileSystem(volume); !synced) {
                LogAdvanced(ctx_.log, "Cannot make the restored empty files and folders durable below " +
                                          volume + ": " + synced.message());
                result_.durable = false;
            }
        }
    }
    if (result_.failed > 0 || result_.cancelled || !result_.durable)
        result_.exit = ExitCode::kProblems;
    if (!result_.stopReason.empty())
        result_.exit = ExitCode::kFailed;
}

}  // namespace ark
