/*
 * Sits between SQLite and its default file layer and notes what is written to a tracked catalogue
 * and to its rollback journal. Opening a file stores the device and inode of the database it
 * belongs to. Later writes use that pair to find a matching state in a process-wide registry,
 * where byte counts, file serials and the change counters seen in the header gather. A tracker
 * puts its state into the registry for as long as it lives, so a connection may be opened before
 * or after it, provided the shim was registered first. The collected counters then show whether a
 * run of commits contains one that did not pass through here.
 */
#include "catalogue/change_tracker.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/faults.h"
#include "platform/unique_fd.h"

namespace ark {

// The file is known by device and inode, not by path, so two spellings of one path match. Both are
// set before the state is registered and not changed afterwards, which is why Record may compare
// them without holding `mutex`; that lock guards `writes` alone.
struct CatalogueChangeTracker::State {
    dev_t device = 0;
    ino_t inode = 0;
    mutable std::mutex mutex;
    TrackedWrites writes;
};

namespace {

using State = CatalogueChangeTracker::State;

// The trackers alive now; a write looks here only while the count is not zero.
struct Registry {
    // Lets a write skip the registry lock when no tracker exists. It is raised after a state is
    // added and lowered after one is removed.
    std::atomic<int> count{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<State>> states;
};

// A function-local static is built on first use, so it is ready even for a write made during
// static initialization.
Registry& Trackers() {
    static Registry registry;
    return registry;
}

// SQLite stores its header integers with the highest byte first: bytes 0, 0, 1, 2 give 1 * 256 + 2
// = 258.
std::uint32_t BigEndian32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// A file opened through the shim: our header, then the real file of the layer below.
struct TrackedFile {
    // Must stay the first member: the engine only knows a sqlite3_file pointer, and the casts in
    // this shim rely on both having the same address.
    sqlite3_file base;
    // Points into the same allocation, just behind this struct, so it is not freed separately.
    sqlite3_file* real;
    const char* name;  // the engine keeps it valid until the file is closed
    bool mainDb;
    bool journal;  // the rollback journal of the database file named by device and inode
    dev_t device;
    ino_t inode;
    // Tells apart two opens of the same file, which share device and inode.
    std::uint64_t serial;
};

// Starts at 1 because TrackedFileSerial answers 0 for a handle that is not from this shim.
std::atomic<std::uint64_t> nextSerial{1};

sqlite3_vfs* Below(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

sqlite3_file* Real(sqlite3_file* file) {
    return reinterpret_cast<TrackedFile*>(file)->real;
}

// Books one write with the state of its file, if there is one. The registry lock is released
// before the state's lock is taken, so the two are never held together, and the copied shared_ptr
// keeps the state alive if its tracker is destroyed in between.
void Record(const TrackedFile& file, const void* data, int amount, sqlite3_int64 offset) {
    Registry& registry = Trackers();
    if (registry.count.load(std::memory_order_acquire) == 0)
        return;
    std::shared_ptr<State> state;
    {
        std::lock_guard lock(registry.mutex);
        for (const std::shared_ptr<State>& candidate : registry.states)
            if (candidate->device == file.device && candidate->inode == file.inode)
                state = candidate;
    }
    if (!state)
        return;
    std::lock_guard lock(state->mutex);
    TrackedWrites& writes = state->writes;
    // Returning here also keeps the journal's own first bytes from being read as a database header
    // below.
    if (file.journal) {
        writes.journalBytes += amount;
        return;
    }
    writes.writers.insert(file.serial);
    writes.bytes += amount;
    // The change counter occupies bytes 24 to 27 of the file, so only a write from offset 0 of at
    // least 28 bytes carries it whole. The same value may be added more than once; OnlyOurCommits
    // only asks whether it is present.
    if (offset == 0 && amount >= 28)
        writes.counters.push_back(BigEndian32(static_cast<const unsigned char*>(data) + 24));
}

int Close(sqlite3_file* file) {
    sqlite3_file* real = Real(file);
    // An open that failed below can leave the real file without methods, and then there is nothing
    // to close.
    return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}
int Read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    return Real(file)->pMethods->xRead(Real(file), data, amount, offset);
}
// The engine's writes and flushes take part in the tests' fault injection like the program's own.
int InjectedFault(const TrackedFile& file, FaultOp op, int ioError) {
    // Temporary files have no name, so they are left out of the injection.
    if (!file.name)
        return SQLITE_OK;
    const int error = FaultCheckNamed(op, file.name);
    // A full disk has its own engine code; other errors become the code of the calling operation,
    // so EIO during a write turns into SQLITE_IOERR_WRITE.
    return error == 0 ? SQLITE_OK : error == ENOSPC ? SQLITE_FULL : ioError;
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    const auto* tracked = reinterpret_cast<TrackedFile*>(file);
    // An injected fault returns before the real write, so nothing reaches the file and nothing is
    // recorded.
    if (const int fault = InjectedFault(*tracked, FaultOp::kWrite, SQLITE_IOERR_WRITE); fault != SQLITE_OK)
        return fault;
    const int rc = tracked->real->pMethods->xWrite(tracked->real, data, amount, offset);
    // A failed write may still have changed part of the page; it counts as written.
    if (tracked->mainDb || tracked->journal)
        Record(*tracked, data, amount, offset);
    return rc;
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    return Real(file)->pMethods->xTruncate(Real(file), size);
}
int Sync(sqlite3_file* file, int flags) {
    if (const int fault =
            InjectedFault(*reinterpret_cast<TrackedFile*>(file), FaultOp::kFsync, SQLITE_IOERR_FSYNC);
        fault != SQLITE_OK)
        return fault;
    return Real(file)->pMethods->xSync(Real(file), flags);
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    return Real(file)->pMethods->xFileSize(Real(file), size);
}
int Lock(sqlite3_file* file, int level) {
    return Real(file)->pMethods->xLock(Real(file), level);
}
int Unlock(sqlite3_file* file, int level) {
    return Real(file)->pMethods->xUnlock(Real(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
    return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int FileControl(sqlite3_file* file, int op, void* arg) {
    return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
int SectorSize(sqlite3_file* file) {
    return Real(file)->pMethods->xSectorSize(Real(file));
}
int DeviceCharacteristics(sqlite3_file* file) {
    return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
// kMethods announces version 3 whatever the layer below offers, so the shared-memory calls check
// its version themselves. Below version 2 the methods do not exist, and mapping or locking reports
// an I/O error instead of calling through them.
int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    sqlite3_file* real = Real(file);
    return real->pMethods->iVersion >= 2 ? real->pMethods->xShmMap(real, region, size, extend, out)
                                         : SQLITE_IOERR_SHMMAP;
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
    sqlite3_file* real = Real(file);
    return real->pMethods->iVersion >= 2 ? real->pMethods->xShmLock(real, offset, n, flags)
                                         : SQLITE_IOERR_SHMLOCK;
}
void ShmBarrier(sqlite3_file* file) {
    sqlite3_file* real = Real(file);
    if (real->pMethods->iVersion >= 2)
        real->pMethods->xShmBarrier(real);
}
int ShmUnmap(sqlite3_file* file, int deleteFlag) {
    sqlite3_file* real = Real(file);
    return real->pMethods->iVersion >= 2 ? real->pMethods->xShmUnmap(real, deleteFlag) : SQLITE_OK;
}
// A null page with SQLITE_OK tells the engine that no memory mapping is available, and it reads
// the page with xRead instead.
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    sqlite3_file* real = Real(file);
    if (real->pMethods->iVersion >= 3)
        return real->pMethods->xFetch(real, offset, amount, out);
    *out = nullptr;
    return SQLITE_OK;
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    sqlite3_file* real = Real(file);
    return real->pMethods->iVersion >= 3 ? real->pMethods->xUnfetch(real, offset, page) : SQLITE_OK;
}

// The entries are positional and must keep the order of sqlite3_io_methods. The address of this
// table also serves as the mark by which TrackedFileSerial recognizes a file of this shim.
const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* tracked = reinterpret_cast<TrackedFile*>(file);
    // The engine allocates szOsFile bytes, which InstallShim sets to this struct plus the lower
    // layer's size; the real file uses the second part.
    tracked->real = reinterpret_cast<sqlite3_file*>(tracked + 1);
    tracked->mainDb = false;
    tracked->journal = false;
    tracked->name = name;
    tracked->device = 0;
    tracked->inode = 0;
    // Only uniqueness matters here, so relaxed ordering is enough.
    tracked->serial = nextSerial.fetch_add(1, std::memory_order_relaxed);
    const int rc = Below(vfs)->xOpen(Below(vfs), name, tracked->real, flags, outFlags);
    // The engine closes a file whose methods are set even when the open failed.
    tracked->base.pMethods = tracked->real->pMethods ? &kMethods : nullptr;
    struct stat st {};
    // The lookup follows the open so that a database file just created is found. If stat fails,
    // the open still succeeds and the file is simply not tracked.
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB) && name && ::stat(name, &st) == 0) {
        tracked->mainDb = true;
        tracked->device = st.st_dev;
        tracked->inode = st.st_ino;
    }
    // A journal is counted with its database file, named by the journal's name without its suffix.
    static constexpr std::string_view kJournal = "-journal";
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_JOURNAL) && name) {
        const std::string_view journal(name);
        // "a.db-journal" leads to "a.db"; a name that is nothing but the suffix is refused. The
        // shortened name is copied into a string because stat needs a terminating zero.
        if (journal.size() > kJournal.size() && journal.ends_with(kJournal) &&
            ::stat(std::string(journal.substr(0, journal.size() - kJournal.size())).c_str(), &st) == 0) {
            tracked->journal = true;
            tracked->device = st.st_dev;
            tracked->inode = st.st_ino;
        }
    }
    return rc;
}
// This and the forwards after it pass the lower layer its own vfs, not the shim: that layer may
// keep private data in pAppData, where the shim holds the pointer to the layer.
int Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
    return Below(vfs)->xDelete(Below(vfs), name, syncDir);
}
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return Below(vfs)->xAccess(Below(vfs), name, flags, out);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return Below(vfs)->xFullPathname(Below(vfs), name, size, out);
}
void* DlOpen(sqlite3_vfs* vfs, const char* name) {
    return Below(vfs)->xDlOpen(Below(vfs), name);
}
void DlError(sqlite3_vfs* vfs, int size, char* out) {
    Below(vfs)->xDlError(Below(vfs), size, out);
}
void (*DlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return Below(vfs)->xDlSym(Below(vfs), handle, symbol);
}
void DlClose(sqlite3_vfs* vfs, void* handle) {
    Below(vfs)->xDlClose(Below(vfs), handle);
}
int Randomness(sqlite3_vfs* vfs, int size, char* out) {
    return Below(vfs)->xRandomness(Below(vfs), size, out);
}
int Sleep(sqlite3_vfs* vfs, int micros) {
    return Below(vfs)->xSleep(Below(vfs), micros);
}
int CurrentTime(sqlite3_vfs* vfs, double* out) {
    return Below(vfs)->xCurrentTime(Below(vfs), out);
}
int GetLastError(sqlite3_vfs* vfs, int size, char* out) {
    return Below(vfs)->xGetLastError ? Below(vfs)->xGetLastError(Below(vfs), size, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return Below(vfs)->xCurrentTimeInt64(Below(vfs), out);
}
int SetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
    return Below(vfs)->xSetSystemCall(Below(vfs), name, call);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs* vfs, const char* name) {
    return Below(vfs)->xGetSystemCall(Below(vfs), name);
}
const char* NextSystemCall(sqlite3_vfs* vfs, const char* name) {
    return Below(vfs)->xNextSystemCall(Below(vfs), name);
}

// Puts the shim in front of the engine's default file layer, once per process.
bool InstallShim() {
    static const bool installed = [] {
        // Must be looked up before the shim is registered; afterwards the default would be the
        // shim itself, and its calls would forward to themselves without end.
        sqlite3_vfs* below = sqlite3_vfs_find(nullptr);
        // The system-call forwards use version 3 members without a check, so an older layer is
        // refused and the shim is not installed.
        if (!below || below->iVersion < 3)
            return false;
        // The engine keeps the pointer it is given, so the struct has to outlive the registration.
        static sqlite3_vfs shim{};
        shim.iVersion = 3;
        shim.szOsFile = static_cast<int>(sizeof(TrackedFile)) + below->szOsFile;
        shim.mxPathname = below->mxPathname;
        shim.zName = "ark-tracked";
        shim.pAppData = below;
        shim.xOpen = Open;
        shim.xDelete = Delete;
        shim.xAccess = Access;
        shim.xFullPathname = FullPathname;
        shim.xDlOpen = DlOpen;
        shim.xDlError = DlError;
        shim.xDlSym = DlSym;
        shim.xDlClose = DlClose;
        shim.xRandomness = Randomness;
        shim.xSleep = Sleep;
        shim.xCurrentTime = CurrentTime;
        shim.xGetLastError = GetLastError;
        shim.xCurrentTimeInt64 = CurrentTimeInt64;
        shim.xSetSystemCall = SetSystemCall;
        shim.xGetSystemCall = GetSystemCall;
        shim.xNextSystemCall = NextSystemCall;
        // The 1 makes the shim the default, so connections that name no vfs go through it.
        return sqlite3_vfs_register(&shim, 1) == SQLITE_OK;
    }();
    return installed;
}

// Installed before main: a connection opened before the first tracker would escape it.
[[maybe_unused]] const bool kShimInstalled = InstallShim();

}  // namespace

// Walks from the start counter to `endCounter` and wants each value on the way among those
// recorded. With a start of 7 and 8 and 9 recorded, an end of 9 gives true, while an end of 10
// gives false because 10 was written elsewhere. An end equal to the start is true without any
// record. The unsigned step wraps from the highest value to 0.
bool TrackedWrites::OnlyOurCommits(std::uint32_t endCounter) const {
    if (!startKnown)
        return false;
    for (std::uint32_t value = startCounter; value != endCounter;) {
        ++value;
        bool seen = false;
        for (std::uint32_t ours : counters)
            seen = seen || ours == value;
        if (!seen)
            return false;
    }
    return true;
}

// For the handle a connection returns for SQLITE_FCNTL_FILE_POINTER, which is the shim's file and
// not the real one. The method table is compared before the cast, since a file of another layer
// has no serial to read.
std::uint64_t TrackedFileSerial(sqlite3_file* file) {
    if (!file || file->pMethods != &kMethods)
        return 0;
    return reinterpret_cast<TrackedFile*>(file)->serial;
}

// Reads just far enough to hold the counter. A file shorter than 28 bytes, an empty one included,
// gives false and leaves `counter` as it was.
bool ReadChangeCounter(const std::string& dbPath, std::uint32_t& counter) {
    UniqueFd fd(::open(dbPath.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char header[28];
    if (fd.get() < 0 || ::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        return false;
    counter = BigEndian32(header + 24);
    return true;
}

// Without the shim, or when the path cannot be examined, `state_` stays null and the tracker is
// inactive. If only the counter cannot be read, it still records writes, but `startKnown` is not
// set.
CatalogueChangeTracker::CatalogueChangeTracker(const std::string& dbPath) {
    struct stat st {};
    if (!InstallShim() || ::stat(dbPath.c_str(), &st) != 0)
        return;
    state_ = std::make_shared<State>();
    state_->device = st.st_dev;
    state_->inode = st.st_ino;
    Registry& registry = Trackers();
    {
        std::lock_guard lock(registry.mutex);
        registry.states.push_back(state_);
    }
    // Raised only after the state is in the list, so a write that sees the new count also finds
    // the state.
    registry.count.fetch_add(1, std::memory_order_release);
    // Read after registering: a commit between the two is then one we did not see.
    std::uint32_t counter = 0;
    if (ReadChangeCounter(dbPath, counter)) {
        std::lock_guard lock(state_->mutex);
        state_->writes.startCounter = counter;
        state_->writes.startKnown = true;
    }
}

CatalogueChangeTracker::~CatalogueChangeTracker() {
    if (!state_)
        return;
    Registry& registry = Trackers();
    std::lock_guard lock(registry.mutex);
    // A write that already took its reference finishes on the state safely held by that
    // shared_ptr; later ones no longer find it.
    std::erase(registry.states, state_);
    registry.count.fetch_sub(1, std::memory_order_release);
}

bool CatalogueChangeTracker::Active() const {
    return state_ != nullptr;
}

// Returns a copy made under the lock, because connections on other threads may be adding to the
// record meanwhile.
TrackedWrites CatalogueChangeTracker::Writes() const {
    if (!state_)
        return {};
    std::lock_guard lock(state_->mutex);
    return state_->writes;
}

}  // namespace ark
