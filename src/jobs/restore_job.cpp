#include "jobs/restore_job.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include "catalogue/stamps.h"
#include "catalogue/statement.h"
#include "catalogue/text_rules.h"
#include "files/file_copy.h"
#include "files/fs_common.h"
#include "jobs/job_guard.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/events.h"
#include "platform/holes.h"
#include "platform/instance_lock.h"
#include "platform/machine.h"
#include "platform/unique_fd.h"
#include "platform/xattrs.h"
#include "restore/restore.h"
#include "shell/last_run.h"
#include "shell/store.h"

namespace ark {

namespace {

// One file the job will restore, as the catalogue records it.
struct PlannedFile {
    std::string key;  // Files.file, stored form
    std::uint64_t size = 0;
};

std::uint64_t SizeValue(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 10);
}

// The canonical form of the nearest existing folder of `path` followed by what does not exist yet,
// so that a link on the way is followed before a destination is judged.
std::filesystem::path ResolvedPath(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path existing = std::filesystem::absolute(path, ec).lexically_normal();
    std::filesystem::path rest;
    while (!existing.empty() && !std::filesystem::exists(existing, ec)) {
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        const auto parent = existing.parent_path();
        if (parent == existing)
            break;
        existing = parent;
    }
    std::filesystem::path real = std::filesystem::canonical(existing, ec);
    if (ec)
        real = existing;
    return rest.empty() ? real : (real / rest).lexically_normal();
}

// True when `inner` is `outer` or lies below it (both resolved).
bool IsWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty())
            continue;  // a closing separator
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

std::string StripClosingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == kPathSeparator)
        path.pop_back();
    return path;
}

// The files the options name, each once, in the order asked (a folder's files by path and name);
// the paths that name nothing of the run go to `unknown`.
Status PlanFiles(CatalogueConnection& db, const RestoreJobOptions& options, std::vector<PlannedFile>& files,
                 std::vector<std::string>& unknown) {
    std::set<std::string> seen;
    auto add = [&](Statement& stmt) {
        std::size_t found = 0;
        while (stmt.Step()) {
            ++found;
            std::string key = stmt.Text(0);
            if (seen.insert(key).second)
                files.push_back({std::move(key), SizeValue(stmt.Text(1))});
        }
        return found;
    };
    if (options.paths.empty()) {
        Statement all(db, "SELECT file, size FROM Files WHERE bid = ?1 ORDER BY path, file");
        all.Bind(1, std::int64_t{options.run});
        add(all);
        return all.status();
    }
    Statement file(db, "SELECT file, size FROM Files WHERE +bid = ?1 AND file = ?2 ORDER BY fid");
    // Every file whose folder is the folder or lies below it: the folder's key and everything after
    // it up to (not including) the key with its closing separator raised by one.
    Statement folder(db,
                     "SELECT file, size FROM Files WHERE bid = ?1 AND path >= ?2 AND path < ?3 "
                     "ORDER BY path, file");
    for (const std::string& asked : options.paths) {
        const std::string path = StripClosingSeparators(asked);
        file.Reset();
        file.Bind(1, std::int64_t{options.run}).Bind(2, path);
        std::size_t found = add(file);
        if (!file.ok())
            return file.status();
        if (found == 0) {
            std::string key = path;
            if (key.empty() || key.back() != kPathSeparator)
                key += kPathSeparator;
            std::string upper = key;
            upper.back() = static_cast<char>(kPathSeparator + 1);
            folder.Reset();
            folder.Bind(1, std::int64_t{options.run}).Bind(2, key).Bind(3, upper);
            found = add(folder);
            if (!folder.ok())
                return folder.status();
        }
        if (found == 0)
            unknown.push_back(asked);
    }
    return Status::Ok();
}

// Whether the decoded path `path` is `asked` (decoded, without closing separators) or lies below it.
bool IsAtOrBelow(const std::string& path, const std::string& asked) {
    if (path.compare(0, asked.size(), asked) != 0)
        return false;
    return path.size() == asked.size() || path[asked.size()] == kPathSeparator ||
           (!asked.empty() && asked.back() == kPathSeparator);
}

// The stamps of the run that lie within the paths asked for (all of them for a whole-run restore),
// by decoded path.
std::map<std::string, PathStamp> StampsInScope(std::vector<RecordedStamp> stamps,
                                               const std::vector<std::string>& asked,
                                               std::map<std::string, EntryDetail>& details) {
    std::vector<std::string> roots;
    for (const std::string& path : asked)
        roots.push_back(DecodeStoredPath(StripClosingSeparators(path)));
    std::map<std::string, PathStamp> scope;
    for (RecordedStamp& row : stamps) {
        if (roots.empty() || std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
                return IsAtOrBelow(row.path, root);
            })) {
            if (IsOtherEntry(row.stamp.mode) || !row.detail.xattrs.empty() || !row.detail.holes.empty())
                details.emplace(row.path, std::move(row.detail));
            scope.emplace(std::move(row.path), row.stamp);
        }
    }
    return scope;
}

void LogAdvanced(const std::string& message) {
    RunLog().Log(kLogAdvanced, message);
}

timespec TimeOf(std::int64_t ns) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1'000'000'000;
        --t.tv_sec;
    }
    return t;
}

// A name beside `destination` for an entry that is made there and then renamed into place: of the
// copies' temporary form, so that it can never be a user's file.
std::string TemporaryBeside(const std::string& destination) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return (std::filesystem::path(destination).parent_path() /
            TempFileName(TempHostName(), static_cast<long>(::getpid()), random()))
        .string();
}

// The owner an entry had before a restore replaced it.
struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Gives restored entries what their stamps recorded beyond their content: owner and group, mode,
// modification time. What it may give is decided once per restore: owners only as root; as root
// from a store that is not root's own (its catalogue could have been written by anyone), nothing
// that grants rights (owners, set-user-id and set-group-id bits, device nodes). A failure leaves
// the content in place, so it is logged, not counted.
class MetaApplier {
  public:
    MetaApplier(bool root, bool trusted, OwnerNames names, RestoreJobResult& result)
        : root_(root), trusted_(trusted), names_(std::move(names)), result_(result) {}

    bool MayMakeDevices() const { return root_ && trusted_; }
    // Notes that a device node was left out by the rule above.
    void DroppedDevice() { result_.privilegedDropped = true; }

    // `previous`: the owner of the entry this one replaced, kept when the stamp records none (or
    // may not be trusted). A run made before owners were recorded gives back what it always did:
    // a file's permission bits and a folder's time.
    // `detail`: what the entry's stamp recorded beyond its stat fields (attributes, holes), if any.
    void Apply(const std::string& place, const PathStamp& stamp, const std::optional<Owner>& previous,
               const EntryDetail* detail = nullptr) {
        const bool recorded = stamp.uid >= 0;
        const bool link = S_ISLNK(stamp.mode);
        // First, while the file may still be written to (the mode may forbid it next).
        if (detail && !detail->holes.empty() && S_ISREG(stamp.mode))
            ApplyHoles(place, stamp, detail->holes);
        const std::string* xattrs = detail ? &detail->xattrs : nullptr;
        if (recorded || previous)
            ApplyOwner(place, stamp, previous);
        if (!link && (recorded || S_ISREG(stamp.mode))) {
            mode_t bits = static_cast<mode_t>(stamp.mode & (recorded ? 07777 : 0777));
            if (root_ && !trusted_ && (bits & (S_ISUID | S_ISGID))) {
                bits &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
                result_.privilegedDropped = true;
            }
            if (::chmod(place.c_str(), bits) != 0)
                LogAdvanced("Cannot set the permissions of " + place + ": " + std::strerror(errno));
        }
        // After the mode: an access ACL carries the group class bits the mode would otherwise set.
        if (xattrs && !xattrs->empty())
            ApplyXattrs(place, *xattrs);
        const timespec times[2] = {{0, UTIME_OMIT}, TimeOf(stamp.mtimeNs)};
        if (::utimensat(AT_FDCWD, place.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            LogAdvanced("Cannot set the modification time of " + place + ": " + std::strerror(errno));
    }

  private:
    // Gives the restored file the holes it had: its data extents are written into a new file of
    // its size, which replaces it, so that its content reads the same, its recorded holes take no
    // room and the file system lays it out as it laid out the original (holes punched into a file
    // written whole would keep that file's larger extent tree). Where that fails the holes are
    // punched in place.
    void ApplyHoles(const std::string& place, const PathStamp& stamp, const std::string& packed) {
        DataExtents extents;
        if (!UnpackExtents(packed, extents)) {
            LogAdvanced("The recorded holes of " + place + " are damaged: not restored");
            return;
        }
        UniqueFd in(::open(place.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != stamp.size)
            return;
        const std::string temporary = TemporaryBeside(place);
        bool rewritten = false;
        {
            UniqueFd out(
                ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            rewritten = out.get() >= 0 && ::ftruncate(out.get(), stamp.size) == 0;
            std::vector<char> buffer(1 << 20);
            for (const auto& [offset, length] : extents) {
                for (std::int64_t done = 0; rewritten && done < length;) {
                    const auto want =
                        static_cast<std::size_t>(std::min<std::int64_t>(length - done, 1 << 20));
                    const ssize_t n = ::pread(in.get(), buffer.data(), want, offset + done);
                    rewritten = n == static_cast<ssize_t>(want) &&
                                ::pwrite(out.get(), buffer.data(), want, offset + done) == n;
                    done += static_cast<std::int64_t>(want);
                }
            }
            // It replaces a file that may be durable already: it must be durable before it does.
            rewritten = rewritten && ::fsync(out.get()) == 0;
        }
        if (rewritten && ::rename(temporary.c_str(), place.c_str()) == 0)
            return;
        ::unlink(temporary.c_str());
        UniqueFd fd(::open(place.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0)
            return;
        if (const int error = PunchHoles(fd.get(), stamp.size, extents))
            LogAdvanced("Cannot make the holes of " + place + ": " + std::strerror(error));
    }

    void ApplyXattrs(const std::string& place, const std::string& packed) {
        std::vector<Xattr> list;
        if (!UnpackXattrs(packed, list)) {
            LogAdvanced("The recorded extended attributes of " + place + " are damaged: not restored");
            return;
        }
        for (const Xattr& x : list) {
            if (IsPrivilegedXattr(x.name)) {
                // Only root can set them; as root, only from a store that no one else can write.
                if (!root_)
                    continue;
                if (!trusted_) {
                    result_.privilegedDropped = true;
                    continue;
                }
            }
            if (const int error = WriteXattr(place, x))
                LogAdvanced("Cannot set the attribute " + x.name + " of " + place + ": " +
                            std::strerror(error));
        }
    }

    void ApplyOwner(const std::string& place, const PathStamp& stamp, const std::optional<Owner>& previous) {
        const bool recorded = stamp.uid >= 0 && stamp.gid >= 0;
        if (root_) {
            std::optional<Owner> owner = previous;
            if (recorded && trusted_)
                owner = Owner{UserId(stamp.uid), GroupId(stamp.gid)};
            else if (recorded && (stamp.uid != 0 || stamp.gid != 0))
                result_.privilegedDropped = true;
            if (owner && ::lchown(place.c_str(), owner->uid, owner->gid) != 0)
                LogAdvanced("Cannot set the owner of " + place + ": " + std::strerror(errno));
            return;
        }
        if (!recorded)
            return;
        // Another user may still give a file one of the groups it belongs to.
        if (static_cast<uid_t>(stamp.uid) == ::geteuid())
            (void)::lchown(place.c_str(), static_cast<uid_t>(-1), GroupId(stamp.gid));
        struct stat st {};
        if (::lstat(place.c_str(), &st) != 0 || st.st_uid != UserId(stamp.uid) ||
            st.st_gid != GroupId(stamp.gid))
            result_.ownersNotRestored = true;
    }

    // The id this machine gives the name the run recorded for `id`, else `id` itself: the same
    // person may have another number on another machine.
    uid_t UserId(std::int64_t id) {
        const auto it = names_.users.find(id);
        if (it != names_.users.end()) {
            passwd entry{}, *found = nullptr;
            if (::getpwnam_r(it->second.c_str(), &entry, buffer_, sizeof buffer_, &found) == 0 && found)
                return found->pw_uid;
        }
        return static_cast<uid_t>(id);
    }
    gid_t GroupId(std::int64_t id) {
        const auto it = names_.groups.find(id);
        if (it != names_.groups.end()) {
            group entry{}, *found = nullptr;
            if (::getgrnam_r(it->second.c_str(), &entry, buffer_, sizeof buffer_, &found) == 0 && found)
                return found->gr_gid;
        }
        return static_cast<gid_t>(id);
    }

    bool root_, trusted_;
    OwnerNames names_;
    RestoreJobResult& result_;
    char buffer_[16384];
};

// Whether privileged metadata may come from the store of `catalogue`: its catalogue and the folder
// holding it belong to root and nobody else may write them, so no other user can have planted an
// owner or a set-user-id bit in it.
bool StoreIsRootsOwn(const std::string& catalogue) {
    for (const std::string& path : {catalogue, std::filesystem::path(catalogue).parent_path().string()}) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
    }
    return true;
}

std::optional<Owner> OwnerOf(const struct stat& st) {
    return Owner{st.st_uid, st.st_gid};
}

// Creates the entry a stamp records that is neither file nor folder (a link with its target, a
// FIFO, a socket, a device node) at `temporary`; false with errno set.
bool MakeOtherEntry(const std::string& temporary, const PathStamp& stamp, const EntryDetail& detail) {
    const mode_t bits = static_cast<mode_t>(stamp.mode & 0777);
    if (S_ISLNK(stamp.mode))
        return ::symlink(detail.target.c_str(), temporary.c_str()) == 0;
    if (S_ISFIFO(stamp.mode))
        return ::mkfifo(temporary.c_str(), bits) == 0;
    if (S_ISSOCK(stamp.mode))
        return ::mknod(temporary.c_str(), S_IFSOCK | bits, 0) == 0;
    if (S_ISCHR(stamp.mode) || S_ISBLK(stamp.mode))
        return ::mknod(temporary.c_str(), (stamp.mode & S_IFMT) | bits, static_cast<dev_t>(detail.rdev)) == 0;
    errno = EINVAL;
    return false;
}

// Writes an empty file at `destination`: directly when nothing is there, else through a temporary
// file beside it renamed over the old one, so that a link in its place is replaced, never followed.
bool WriteEmptyFile(const std::string& destination, bool replace) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(destination).parent_path(), ec);
    if (!replace) {
        const int fd =
            ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return fd >= 0 && ::close(fd) == 0;
    }
    // The temporary file is one of the copies' own kind, so a restore killed here leaves nothing
    // that the next restore into this folder does not clear.
    std::string temporary;
    TempLock lock;
    const int fd = CreateLockedTemp(destination, 0600, temporary, lock);
    if (fd < 0)
        return false;
    ::close(fd);
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Makes `destination` another name of the restored file `first`: directly when nothing is there,
// else through a temporary name renamed over what is there, so that a link in its place is
// replaced, never followed. False with errno set.
bool MakeHardLink(const std::string& first, const std::string& destination, bool replace) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(destination).parent_path(), ec);
    const std::string temporary = replace ? TemporaryBeside(destination) : destination;
    if (::link(first.c_str(), temporary.c_str()) != 0)
        return false;
    if (replace && ::rename(temporary.c_str(), destination.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    return true;
}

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
// How long the calling thread waits for a copy before it lets the message loop run again.
constexpr auto kPoll = std::chrono::milliseconds(4);

// One planned file from its admission (the part before the copy) to its report (the part after).
struct InFlight {
    // kHardLink: another name of a file restored earlier in this job (`linkOf`, its path).
    enum class Kind { kCopy, kRefused, kSkipped, kHardLink };
    // kReady: nothing left to do before the report. Guarded by the pool's mutex once submitted.
    enum class State { kReady, kQueued, kRunning, kDropped };

    const PlannedFile* file = nullptr;
    std::string path;         // decoded source path
    std::string destination;  // where it goes (empty for a refusal that has no place)
    Kind kind = Kind::kCopy;
    std::string refusedPlace;       // the place named in the report of a refusal
    std::string why;                // why it was skipped
    std::string linkOf;             // kHardLink: the decoded path of the group's first file
    bool exists = false;            // something is at the destination now
    std::optional<Owner> previous;  // the owner of what is at the destination now
    PreparedRestore prepared;
    State state = State::kReady;
};

// Helper threads that make the copies of prepared files, taking them in the order submitted. They
// touch nothing but the files and the entries they are given: no error handler, run log, message
// loop or catalogue. The threads are joined when the pool is destroyed.
class CopyPool {
  public:
    CopyPool(const RestoreSession& session, unsigned threads) : session_(session) {
        try {
            for (unsigned i = 0; i < threads; ++i)
                threads_.emplace_back([this] { Work(); });
        } catch (...) {
            Shutdown();
            throw;
        }
    }
    ~CopyPool() { Shutdown(); }
    CopyPool(const CopyPool&) = delete;
    CopyPool& operator=(const CopyPool&) = delete;

    void Submit(InFlight& entry) {
        {
            std::lock_guard lock(mutex_);
            entry.state = InFlight::State::kQueued;
            queue_.push_back(&entry);
        }
        work_.notify_one();
    }

    // Waits until `entry` is copied (true) or was dropped before it started (false), letting the
    // message loop run meanwhile so that the window stays live.
    bool Await(InFlight& entry) {
        std::unique_lock lock(mutex_);
        while (entry.state == InFlight::State::kQueued || entry.state == InFlight::State::kRunning) {
            if (done_.wait_for(lock, kPoll, [&] {
                    return entry.state != InFlight::State::kQueued &&
                           entry.state != InFlight::State::kRunning;
                }))
                break;
            lock.unlock();
            DoEvents();
            lock.lock();
        }
        return entry.state != InFlight::State::kDropped;
    }

    // No queued copy starts after this; those under way finish.
    void DropQueued() {
        std::lock_guard lock(mutex_);
        for (InFlight* entry : queue_)
            entry->state = InFlight::State::kDropped;
        queue_.clear();
    }

  private:
    void Work() {
        MarkHelperThread("ark-restore");
        while (true) {
            InFlight* entry = nullptr;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                entry = queue_.front();
                queue_.pop_front();
                entry->state = InFlight::State::kRunning;
            }
            session_.Copy(entry->prepared);
            {
                std::lock_guard lock(mutex_);
                entry->state = InFlight::State::kReady;
            }
            done_.notify_all();
        }
    }

    void Shutdown() {
        DropQueued();
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        work_.notify_all();
        for (std::thread& thread : threads_)
            if (thread.joinable())
                thread.join();
        threads_.clear();
    }

    const RestoreSession& session_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<InFlight*> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// The overwrite rule for an entry that exists at a restore's place: the reason it is kept, or
// nothing when the restore replaces it. The backed-up file is at least as old as its run, so with
// "if newer" a file changed since the run is the newer one.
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

}  // namespace

RestoreJobResult RunRestoreJob(const RestoreJobOptions& options, RestoreJobListener* listener) {
    RestoreJobListener quiet;
    RestoreJobListener& events = listener ? *listener : quiet;
    RestoreJobResult result;
    auto fail = [&](ExitCode code, std::string message) {
        result.exit = code;
        result.status = Status::Error(std::move(message));
        return result;
    };

    if (const Status ready = CheckStoreReady(); !ready)
        return fail(ExitCode::kFailed, ready.message());
    const std::string dbPath = GetDBPath();
    if (options.inPlace == !options.destination.empty())
        return fail(ExitCode::kFailed, "give either a destination folder or in-place restore");

    std::filesystem::path destinationRoot;
    if (!options.inPlace) {
        std::error_code ec;
        const auto status = std::filesystem::status(options.destination, ec);
        if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
            return fail(ExitCode::kFailed, "the destination " + options.destination + " is not a folder");
        destinationRoot = ResolvedPath(options.destination);
        // Restored files inside the store would mix users' files with stored copies, which a
        // compaction then deletes as unneeded.
        if (IsWithin(destinationRoot, ResolvedPath(GetBackupPath())))
            return fail(ExitCode::kFailed,
                        "the destination " + options.destination + " lies inside the backup store");
    }

    std::unique_ptr<JobLock> lock;
    {
        std::string why;
        if (const ExitCode locked = AcquireJobLock(lock, why); locked != ExitCode::kOk)
            return fail(locked, why);
    }

    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadOnly); !opened)
        return fail(ExitCode::kFailed, opened.message());
    std::optional<std::time_t> runDate;
    std::optional<std::string> source;
    {
        Statement run(db, "SELECT source, datebk FROM Backups WHERE bid = ?1");
        run.Bind(1, std::int64_t{options.run});
        if (!run.Step()) {
            if (!run.ok())
                return fail(ExitCode::kFailed, "the catalogue cannot be read: " + run.status().message());
            return fail(ExitCode::kFailed, "there is no run " + std::to_string(options.run));
        }
        source = run.Text(0);
        runDate = ParseRunDateText(run.Text(1));
    }
    // A restore to the recorded places is confined to the run's source folder as one below another
    // folder is to that folder: a row of a damaged or hostile catalogue that names a place outside
    // it, or a link that replaced one of its folders since, leads nowhere.
    if (options.inPlace) {
        destinationRoot = ResolvedPath(StripClosingSeparators(*source));
        if (IsWithin(destinationRoot, ResolvedPath(GetBackupPath())))
            return fail(ExitCode::kFailed, "the run's source " + *source + " lies inside the backup store");
    }
    const std::string target = options.inPlace ? *source : options.destination;

    std::vector<PlannedFile> files;
    std::vector<std::string> unknown;
    if (Status planned = PlanFiles(db, options, files, unknown); !planned)
        return fail(ExitCode::kFailed, "the catalogue cannot be read: " + planned.message());

    // The stamps say what the run saw of each file and folder: times and modes to give back, and
    // the empty files and folders that have no Files row. A run made before stamps has none and
    // restores its files alone.
    std::map<std::string, PathStamp> stamps;
    std::map<std::string, EntryDetail> details;
    {
        std::vector<RecordedStamp> rows;
        if (!LoadRunStamps(db.Handle(), options.run, rows))
            return fail(ExitCode::kFailed, "the catalogue cannot be read: " + db.LastError());
        std::vector<std::string> scope = options.paths;
        if (!scope.empty())
            scope.insert(scope.end(), options.emptyEntriesBelow.begin(), options.emptyEntriesBelow.end());
        stamps = StampsInScope(std::move(rows), scope, details);
    }
    // A path that names only empty files or folders of the run is no unknown path.
    std::erase_if(unknown, [&](const std::string& asked) {
        const std::string root = DecodeStoredPath(StripClosingSeparators(asked));
        if (stamps.count(root))
            return true;
        const auto it = stamps.lower_bound(root + kPathSeparator);
        return it != stamps.end() && IsAtOrBelow(it->first, root);
    });
    if (options.unknownPathsFail && !unknown.empty())
        return fail(ExitCode::kFailed, DecodeStoredPath(unknown.front()) + " is not in run " +
                                           std::to_string(options.run) + "; nothing restored");
    std::set<std::string> planned;
    for (const PlannedFile& f : files)
        planned.insert(DecodeStoredPath(f.key));
    std::vector<std::string> emptyFiles, folders, others;
    for (const auto& [path, stamp] : stamps) {
        if (S_ISDIR(stamp.mode))
            folders.push_back(path);
        else if (S_ISREG(stamp.mode) && stamp.size == 0 && !planned.count(path))
            emptyFiles.push_back(path);
        else if (IsOtherEntry(stamp.mode))
            others.push_back(path);
    }
    OwnerNames ownerNames;
    if (!LoadOwnerNames(db.Handle(), options.run, ownerNames))
        return fail(ExitCode::kFailed, "the catalogue cannot be read: " + db.LastError());
    const auto detailOf = [&details](const std::string& path) -> const EntryDetail* {
        const auto it = details.find(path);
        return it == details.end() ? nullptr : &it->second;
    };
    MetaApplier meta(::geteuid() == 0, options.sameOwner || StoreIsRootsOwn(dbPath), std::move(ownerNames),
                     result);

    std::uint64_t bytes = 0;
    for (const auto& f : files)
        bytes += f.size;
    events.Started(files.size() + unknown.size() + emptyFiles.size() + others.size(), bytes);
    for (const std::string& asked : unknown) {
        const std::string path = DecodeStoredPath(asked);
        {
            // Recorded as the engine records a file it finds no row for.
            ProcScope scope("RestoreFile");
            ReportRestoreFailure(path);
        }
        ++result.failed;
        result.failedPaths.push_back(path);
        events.FileDone(path, {}, RestoreOutcome::kFailed, "not in run " + std::to_string(options.run), 0);
    }

    // Where a stamped path of the run goes, under the same confinement as the files: below the
    // source (in place) or below the destination, links followed; nullopt when it would leave it.
    auto stampedPlace = [&](const std::string& path) -> std::optional<std::string> {
        const std::string key = EncodeStoredPath(path);
        const auto below = RestoreDestination(*source, key, target);
        if (!below || !IsWithin(ResolvedPath(*below), destinationRoot))
            return std::nullopt;
        return below;
    };

    RestoreSession session(options.run);
    unsigned writers = options.writers;
    if (writers == 0) {
        const std::string& writeTo = target;
        writers = ChooseParallelism(UsableProcessorCount(), IsRotationalPath(GetFilesPath()),
                                    !writeTo.empty() && IsRotationalPath(writeTo))
                      .writers;
    }
    const std::size_t windowFiles = std::max(kWindowFilesMin, kWindowFilesPerWriter * writers);

    // The part of a file's restore before its copy, in the planned order: where it goes, whether it
    // stays out, whether it is checked, and the session's own preparation.
    // The resolved form of the destination folder met last: a run's files come folder by folder,
    // and resolving a path asks the file system about each of its components.
    std::string lastParent;
    std::filesystem::path lastParentResolved;
    // The first planned name of each file with several (device, inode -> decoded path), and where
    // each file that was restored went (decoded path -> destination).
    std::map<std::pair<std::int64_t, std::int64_t>, std::string> linkGroups;
    std::map<std::string, std::string> restoredAt;
    auto admit = [&](const PlannedFile& file, InFlight& entry) {
        entry.file = &file;
        entry.path = DecodeStoredPath(file.key);
        const std::optional<std::string> below = RestoreDestination(*source, file.key, target);
        struct stat st {};
        const bool exists = below && ::lstat(below->c_str(), &st) == 0;
        {
            // The engine's rule is on the text; a link inside the destination could still lead
            // elsewhere, so the place is also judged after links are followed: the file's own
            // when it is a link, else its folder's. One rule for both kinds of restore.
            bool inside = false;
            if (below && exists && S_ISLNK(st.st_mode)) {
                inside = IsWithin(ResolvedPath(*below), destinationRoot);
            } else if (below) {
                const std::filesystem::path place(*below);
                if (place.parent_path().native() != lastParent) {
                    lastParent = place.parent_path().native();
                    lastParentResolved = ResolvedPath(place.parent_path());
                }
                inside =
                    IsWithin((lastParentResolved / place.filename()).lexically_normal(), destinationRoot);
            }
            if (!inside) {
                entry.kind = InFlight::Kind::kRefused;
                entry.refusedPlace = below.value_or(entry.path);
                entry.destination = below.value_or(std::string());
                return;
            }
        }
        const std::string& destination = *below;
        entry.destination = destination;
        entry.exists = exists;
        if (exists)
            entry.previous = OwnerOf(st);
        if (exists) {
            if (auto why = KeepExisting(options.overwrite, st, runDate)) {
                entry.why = std::move(*why);
                entry.kind = InFlight::Kind::kSkipped;
                return;
            }
        }
        // Names of one file in the run (the same device and inode) come back as one file: the
        // first is copied, the others are linked to it when they are reported. Runs made before
        // owners were stamped recorded links to files as the files' own stamps, so only later runs
        // are grouped.
        if (const auto it = stamps.find(entry.path);
            it != stamps.end() && it->second.uid >= 0 && S_ISREG(it->second.mode)) {
            const auto [first, isFirst] =
                linkGroups.try_emplace({it->second.device, it->second.inode}, entry.path);
            if (!isFirst) {
                entry.kind = InFlight::Kind::kHardLink;
                entry.linkOf = first->second;
                return;
            }
        }
        entry.prepared = session.Prepare(file.key, target, events.VerifyFile(options.verify));
    };

    std::deque<InFlight> window;
    std::unique_ptr<CopyPool> pool;  // after `window`: its threads are joined before the entries go
    bool poolFailed = false;
    bool stopped = false;  // no further file is admitted: cancelled, or the store has gone

    auto stop = [&] {
        stopped = true;
        if (pool)
            pool->DropQueued();
    };

    // The part after the copy, in the planned order: what the run log, the error report, the
    // listener and the counts hear of the file.
    auto report = [&](InFlight& entry) {
        const PlannedFile& file = *entry.file;
        const std::string& path = entry.path;
        auto failed = [&](const std::string& destination, const std::string& reason) {
            ++result.failed;
            result.failedPaths.push_back(path);
            events.FileDone(path, destination, RestoreOutcome::kFailed, reason, file.size);
        };
        if (entry.kind == InFlight::Kind::kRefused) {
            {
                ProcScope scope("RestoreFile");
                ReportRestoreFailure(entry.refusedPlace);
            }
            failed(entry.destination, options.inPlace ? "it would leave the run's source folder"
                                                      : "it would leave the destination folder");
            return;
        }
        if (entry.kind == InFlight::Kind::kSkipped) {
            ++result.skipped;
            events.FileDone(path, entry.destination, RestoreOutcome::kSkipped, entry.why, file.size);
            return;
        }
        if (entry.kind == InFlight::Kind::kHardLink) {
            if (const auto first = restoredAt.find(entry.linkOf); first != restoredAt.end()) {
                if (MakeHardLink(first->second, entry.destination, entry.exists)) {
                    restoredAt.emplace(path, entry.destination);
                    ++result.restored;
                    events.FileDone(path, entry.destination, RestoreOutcome::kRestored, {}, file.size);
                    return;
                }
                LogAdvanced("Cannot link " + entry.destination + " to " + first->second + ": " +
                            std::strerror(errno) + "; copying it");
            }
            // The first name could not be restored (or linked to): this one is copied on its own.
            entry.kind = InFlight::Kind::kCopy;
            entry.prepared = session.Prepare(file.key, target, events.VerifyFile(options.verify));
            if (entry.prepared.stage == PreparedRestore::Stage::kCopy)
                session.Copy(entry.prepared);
        }
        const RestoreResult restored = session.Complete(entry.prepared);
        if (restored == RestoreResult::Restored) {
            if (const auto it = stamps.find(path); it != stamps.end() && S_ISREG(it->second.mode))
                meta.Apply(entry.destination, it->second, entry.previous, detailOf(path));
            restoredAt.emplace(path, entry.destination);
            ++result.restored;
            events.FileDone(path, entry.destination, RestoreOutcome::kRestored, {}, file.size);
        } else if (restored == RestoreResult::VerifyFailed) {
            result.failedVerification.push_back(path);
            failed(entry.destination, "the stored copy does not hold the recorded content");
        } else if (entry.prepared.check.damaged) {
            failed(entry.destination, "its stored copy is damaged: " + entry.prepared.check.damage);
        } else {
            failed(entry.destination, "it could not be restored (see the run log)");
            // A store that has gone (its disk pulled) fails every file after this one too: the
            // restore stops and says why, once, instead of a line for each remaining file.
            if (const Status ready = CheckStoreReady(); !ready || !FSFolderExists(GetFilesPath())) {
                result.stopReason = "The backup store has gone during the restore: " +
                                    (ready ? std::string("its Files folder is missing") : ready.message());
                stop();
            }
        }
    };

    std::size_t next = 0, finishedFiles = 0;
    std::uint64_t finishedBytes = 0, windowBytes = 0;
    while (true) {
        while (!stopped && next < files.size()) {
            const bool inTurn = (finishedFiles < kFilesInTurn && finishedBytes < kBytesInTurn) || poolFailed;
            if (!window.empty() &&
                (inTurn || window.size() >= windowFiles || windowBytes + files[next].size > kWindowBytes))
                break;
            if (events.CancelRequested()) {
                result.cancelled = true;
                stop();
                break;
            }
            InFlight& entry = window.emplace_back();
            admit(files[next++], entry);
            windowBytes += entry.file->size;
            if (entry.kind != InFlight::Kind::kCopy || entry.prepared.stage != PreparedRestore::Stage::kCopy)
                continue;
            if (!inTurn && !pool) {
                try {
                    pool = std::make_unique<CopyPool>(session, writers);
                } catch (const std::system_error&) {
                    poolFailed = true;  // no thread to be had: the copies are made here, in turn
                }
            }
            if (pool)
                pool->Submit(entry);
            else
                session.Copy(entry.prepared);
        }
        if (window.empty())
            break;
        InFlight& head = window.front();
        if (pool && !pool->Await(head))
            break;  // dropped, and every entry after it never started: the walk ends here
        // After the store has gone only the copies that were made are told of: the others are
        // files the walk did not reach.
        if (result.stopReason.empty() || (head.kind == InFlight::Kind::kCopy && head.prepared.Succeeded()))
            report(head);
        ++finishedFiles;
        finishedBytes += head.file->size;
        windowBytes -= head.file->size;
        window.pop_front();
        // Every file admitted, copies still queued: a cancel still keeps those from starting.
        if (!stopped && next == files.size() && !window.empty() && events.CancelRequested()) {
            result.cancelled = true;
            stop();
        }
    }
    pool.reset();
    const bool walkEnded = !result.cancelled && result.stopReason.empty();
    bool madeNew = false;
    for (const std::string& path : walkEnded ? emptyFiles : std::vector<std::string>{}) {
        if (events.CancelRequested()) {
            result.cancelled = true;
            break;
        }
        const std::optional<std::string> place = stampedPlace(path);
        if (!place) {
            {
                ProcScope scope("RestoreFile");
                ReportRestoreFailure(path);
            }
            ++result.failed;
            result.failedPaths.push_back(path);
            events.FileDone(path, {}, RestoreOutcome::kFailed, "it would leave the destination folder", 0);
            continue;
        }
        struct stat st {};
        const bool exists = ::lstat(place->c_str(), &st) == 0;
        if (exists) {
            if (const auto why = KeepExisting(options.overwrite, st, runDate)) {
                ++result.skipped;
                events.FileDone(path, *place, RestoreOutcome::kSkipped, *why, 0);
                continue;
            }
        }
        if (!WriteEmptyFile(*place, exists)) {
            {
                ProcScope scope("RestoreFile");
                ReportRestoreFailure(*place);
            }
            ++result.failed;
            result.failedPaths.push_back(path);
            events.FileDone(path, *place, RestoreOutcome::kFailed,
                            "it could not be restored (see the run log)", 0);
            continue;
        }
        madeNew = true;
        meta.Apply(*place, stamps.at(path), exists ? OwnerOf(st) : std::nullopt, detailOf(path));
        ++result.restored;
        events.FileDone(path, *place, RestoreOutcome::kRestored, {}, 0);
    }
    // Links, FIFOs, sockets and device nodes, after the files: a link never stands in the way of a
    // file restored below the destination, and a folder gets its time only after them. A place is
    // judged by its folder, links followed, and the entry itself is never followed: it is created
    // under a temporary name and renamed over what is there.
    auto entryPlace = [&](const std::string& path) -> std::optional<std::string> {
        const auto below = RestoreDestination(*source, EncodeStoredPath(path), target);
        if (!below)
            return std::nullopt;
        const std::filesystem::path place(*below);
        if (!IsWithin((ResolvedPath(place.parent_path()) / place.filename()).lexically_normal(),
                      destinationRoot))
            return std::nullopt;
        return below;
    };
    for (const std::string& path : walkEnded && !result.cancelled ? others : std::vector<std::string>{}) {
        if (events.CancelRequested()) {
            result.cancelled = true;
            break;
        }
        const PathStamp& stamp = stamps.at(path);
        const std::optional<std::string> place = entryPlace(path);
        auto failed = [&](const std::string& where, const std::string& reason) {
            {
                ProcScope scope("RestoreFile");
                ReportRestoreFailure(where);
            }
            ++result.failed;
            result.failedPaths.push_back(path);
            events.FileDone(path, place.value_or(std::string()), RestoreOutcome::kFailed, reason, 0);
        };
        if (!place) {
            failed(path, "it would leave the destination folder");
            continue;
        }
        if ((S_ISCHR(stamp.mode) || S_ISBLK(stamp.mode)) && !meta.MayMakeDevices()) {
            if (::geteuid() == 0)
                meta.DroppedDevice();
            ++result.skipped;
            events.FileDone(path, *place, RestoreOutcome::kSkipped,
                            "a device node is made only by root, from a store of root's own", 0);
            continue;
        }
        struct stat st {};
        const bool exists = ::lstat(place->c_str(), &st) == 0;
        if (exists) {
            if (const auto why = KeepExisting(options.overwrite, st, runDate)) {
                ++result.skipped;
                events.FileDone(path, *place, RestoreOutcome::kSkipped, *why, 0);
                continue;
            }
        }
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(*place).parent_path(), ec);
        const std::string temporary = exists ? TemporaryBeside(*place) : *place;
        bool made = MakeOtherEntry(temporary, stamp, details[path]);
        if (made && exists && ::rename(temporary.c_str(), place->c_str()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            errno = error;
            made = false;
        }
        if (!made) {
            LogAdvanced("Cannot create " + *place + ": " + std::strerror(errno));
            failed(*place, "it could not be restored (see the run log)");
            continue;
        }
        madeNew = true;
        meta.Apply(*place, stamp, exists ? OwnerOf(st) : std::nullopt, detailOf(path));
        ++result.restored;
        events.FileDone(path, *place, RestoreOutcome::kRestored, {}, 0);
    }
    if (walkEnded && !result.cancelled) {
        // Folders come back even when empty, and get their times once nothing more is written
        // into them: deepest first, as setting a folder's time before its contents would be undone
        // by them. The source folder itself is the destination folder of a restore elsewhere,
        // which is the user's and keeps its own.
        std::vector<std::pair<std::string, std::string>> placed;
        for (const std::string& path : folders) {
            const bool isSource = source && StripClosingSeparators(*source) == path;
            const std::optional<std::string> place =
                isSource ? (options.inPlace ? std::optional<std::string>(path) : std::nullopt)
                         : stampedPlace(path);
            if (!place)
                continue;
            std::error_code ec;
            if (std::filesystem::create_directories(*place, ec))
                madeNew = true;
            if (ec)
                LogAdvanced("Cannot create the folder " + *place + ": " + ec.message());
            placed.emplace_back(path, *place);
        }
        std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) {
            return std::count(a.second.begin(), a.second.end(), kPathSeparator) >
                   std::count(b.second.begin(), b.second.end(), kPathSeparator);
        });
        for (const auto& [path, place] : placed) {
            struct stat st {};
            if (::lstat(place.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                meta.Apply(place, stamps.at(path), std::nullopt, detailOf(path));
        }
    }
    // Said once, whatever the number of entries it concerns.
    if (result.ownersNotRestored)
        RunLog().Log(kLogBasic,
                     "Owners not restored: only root can give restored files their recorded owners");
    if (result.privilegedDropped)
        RunLog().Log(kLogBasic,
                     "Owners, set-user-id and set-group-id bits and device nodes not restored: the store's "
                     "catalogue is not root's own (--same-owner restores them)");
    result.durable = session.Finish();
    if (madeNew) {
        const std::string volume = options.inPlace ? (source ? *source : std::string()) : options.destination;
        if (!volume.empty() && !FSSyncFileSystem(volume)) {
            LogAdvanced("Cannot make the restored empty files and folders durable below " + volume);
            result.durable = false;
        }
    }
    if (result.failed > 0 || result.cancelled || !result.durable)
        result.exit = ExitCode::kProblems;
    if (!result.stopReason.empty())
        result.exit = ExitCode::kFailed;
    return result;
}

}  // namespace ark
