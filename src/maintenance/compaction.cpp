#include "maintenance/compaction.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "backup/drive_map.h"
#include "catalogue/ado_sqlite.h"
#include "catalogue/copy_rows.h"
#include "catalogue/database.h"
#include "catalogue/digest_scan.h"
#include "catalogue/prune.h"
#include "catalogue/run_checks.h"
#include "catalogue/stamps.h"
#include "catalogue/text_rules.h"
#include "catalogue/vacuum.h"
#include "files/file_copy.h"
#include "files/fs_common.h"
#include "files/paths.h"
#include "files/store_layout.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "maintenance/purge.h"
#include "maintenance/result_rows.h"
#include "platform/ui_ports.h"
#include "platform/volume.h"
#include "shell/engine_context.h"
#include "shell/store.h"

namespace ark {

namespace {

constexpr const char* kBoxTitle = "ARK - Hoardwell";

void ShowAction(CompactionProgress* progress, const std::string& text) {
    if (progress)
        progress->SetAction(text);
}

void ShowBar(CompactionProgress* progress, int value) {
    if (progress)
        progress->SetBar(value);
}

// Runs one raw statement on a connection; false when it failed.
bool RunRaw(ADOSQLite& db, const std::string& sql) {
    db.Reset();
    db.SetAction(kActionRaw);
    return db.Exec(sql).ok();
}

// The catalogue's write lock for a scope (BEGIN IMMEDIATE ... ROLLBACK). While it is held no other
// connection has a transaction open that could add rows this one cannot see yet, nor can one start.
class WriteLock {
  public:
    explicit WriteLock(ADOSQLite& db) : db_(db), held_(RunRaw(db, "BEGIN IMMEDIATE;")) {}
    ~WriteLock() {
        if (held_)
            RunRaw(db_, "ROLLBACK;");
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    bool Held() const { return held_; }

  private:
    ADOSQLite& db_;
    bool held_;
};

std::string AsciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Everything before the last separator: the folder of a path, without its closing separator.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind(kPathSeparator);
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The digest a stored file's name stands for: the name less its extension and the dot before it.
std::string DigestCandidate(const std::string& name) {
    return DigestCandidateOfName(name);
}

// Only the temporary names this program makes: a user's file that merely begins alike is kept.
bool IsTempFile(const std::string& name) {
    return IsTempFileName(name);
}

// What compaction may delete at all: a name the store layout parses as a stored copy, or one of
// its own temporaries. Anything else under Files (a link to a folder of other files, a person's
// notes, a copy set aside as damaged) is no part of the store's layout and is kept.
bool IsStoreName(const std::string& name) {
    return IsTempFile(name) || DigestFromStoredName(name).has_value();
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A folder's "delete with everything in it", limited to what the store put there: stored copies
// and temporaries go, folders below it the same way, and the folder itself once empty. Links are
// neither followed nor removed; any other file stays, and with it the folders that hold it.
void DeleteStoreFolder(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    if (std::unique_ptr<DIR, DirCloser> dir{::opendir(folder.c_str())}) {
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string path = folder + kPathSeparator + name;
            struct stat inner {};
            if (::lstat(path.c_str(), &inner) != 0)
                continue;
            if (S_ISDIR(inner.st_mode))
                DeleteStoreFolder(path);
            else if (S_ISREG(inner.st_mode) && IsStoreName(name))
                FSDeleteFile(path);
        }
    }
    ::rmdir(folder.c_str());
}

// The text with the characters at the given positions (counted in characters as the engine's LIKE
// counts them: a lead byte and its continuation bytes are one) each replaced by '\x01'; nothing
// when the text is shorter than the last position.
std::optional<std::string> MaskCharacters(const std::string& text,
                                          const std::vector<std::size_t>& positions) {
    std::string out;
    out.reserve(text.size());
    std::size_t index = 0, next = 0;
    for (std::size_t i = 0; i < text.size(); ++index) {
        std::size_t end = i + 1;
        if (static_cast<unsigned char>(text[i]) >= 0xC0)
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
                ++end;
        if (next < positions.size() && positions[next] == index) {
            out += '\x01';
            ++next;
        } else {
            out.append(text, i, end - i);
        }
        i = end;
    }
    if (next < positions.size())
        return std::nullopt;
    return out;
}

// Positions (in characters) of the '_' wildcards of a LIKE pattern.
std::vector<std::size_t> WildcardPositions(const std::string& pattern) {
    std::vector<std::size_t> positions;
    std::size_t index = 0;
    for (std::size_t i = 0; i < pattern.size(); ++index) {
        if (pattern[i] == '_')
            positions.push_back(index);
        std::size_t end = i + 1;
        if (static_cast<unsigned char>(pattern[i]) >= 0xC0)
            while (end < pattern.size() && (static_cast<unsigned char>(pattern[end]) & 0xC0) == 0x80)
                ++end;
        i = end;
    }
    return positions;
}

// The folder check as one statement on a given connection: true when no `backup` value matches
// folder + "/%". A failed statement tells `errors` and answers false (the folder is kept).
bool FolderUnusedQuery(ADOSQLite& db, const std::string& folder, CErrHandler& errors) {
    CatalogueConnection on(db.Handle());
    bool used = false;
    if (const Status read = AnyRecordedCopyLike(on, folder + kPathSeparator + "%", used); !read) {
        errors.Notify(read.message(), kOkOnly | kCritical, kBoxTitle);
        return false;
    }
    return !used;
}

// What the catalogue still needs, read in one pass over Files and kept while no other connection
// changes the catalogue: the digest of every Files row, and every folder (ASCII lower-cased, with
// its closing separator) under which a row's `backup` path lies. The walk then asks these sets
// instead of scanning the whole table once per stored file, which made it quadratic.
class References {
  public:
    References(ADOSQLite& db, std::string cataloguePath)
        : db_(db), cataloguePath_(std::move(cataloguePath)) {}

    // Reads the catalogue (the caller holds the write lock on `db`, so no row changes while it
    // reads). False, and nothing known, when a statement failed. A catalogue of a month of nights
    // holds millions of rows, read on several connections at once.
    bool Load() {
        loaded_ = false;
        masked_.clear();
        if (!ScanRecordedCopies(cataloguePath_, copies_)) {
            copies_ = {};
            return false;
        }
        const std::optional<long long> version = DataVersion();
        if (!version)
            return false;
        version_ = *version;
        loaded_ = true;
        return true;
    }

    bool Loaded() const { return loaded_; }

    // True when no other connection committed a change since Load.
    bool Current() {
        const std::optional<long long> version = DataVersion();
        return loaded_ && version && *version == version_;
    }

    bool HasDigest(const std::string& digest) const { return copies_.HoldsDigest(digest); }

    // Whether a `backup` value matches folder + "/%" as the engine's LIKE matches it (ASCII letter
    // case ignored, '_' any one character); nothing when the pattern holds a '%' of its own.
    std::optional<bool> BackupUnder(const std::string& folder) {
        const std::string pattern = AsciiLower(folder) + kPathSeparator;
        if (pattern.find('%') != std::string::npos)
            return std::nullopt;
        if (pattern.find('_') == std::string::npos)
            return copies_.folders.count(pattern) > 0;
        // A '_' stands for any character: compare with the characters at those places masked on
        // both sides. The masked sets are built once per set of places (in practice one: the
        // store's own path).
        const std::vector<std::size_t> positions = WildcardPositions(pattern);
        auto [it, added] = masked_.try_emplace(positions);
        if (added)
            for (const std::string& known : copies_.folders)
                if (std::optional<std::string> masked = MaskCharacters(known, positions))
                    it->second.insert(std::move(*masked));
        const std::optional<std::string> key = MaskCharacters(pattern, positions);
        return key && it->second.count(*key) > 0;
    }

  private:
    std::optional<long long> DataVersion() {
        CatalogueConnection on(db_.Handle());
        std::int64_t value = 0;
        if (!ReadDataVersion(on, value))
            return std::nullopt;
        return value;
    }

    ADOSQLite& db_;
    const std::string cataloguePath_;
    bool loaded_ = false;
    long long version_ = 0;
    RecordedCopies copies_;
    std::map<std::vector<std::size_t>, std::unordered_set<std::string>> masked_;
};

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// The file walk of KillOrphans over the stored files of one Files folder.
class OrphanWalk {
  public:
    OrphanWalk(ADOSQLite& db, const std::string& cataloguePath, std::string filesFolder, CLogger& log,
               CErrHandler& errors)
        : db_(db),
          refs_(db, cataloguePath),
          filesFolder_(std::move(filesFolder)),
          filesReal_(RealPath(filesFolder_)),
          log_(log),
          errors_(errors) {}

    // Deletes the file when nothing needs it, then the folders it leaves unused.
    void Visit(const std::string& path) {
        if (lost_ || !EnsureLoaded())
            return Keep(path);
        const std::string name = FSGetNamePart(path);
        // A temporary file is the remains of an interrupted copy, whatever its name says.
        const bool temp = IsTempFile(name);
        if (!temp && !IsStoreName(name))
            return KeepForeign(path);
        if (!temp && refs_.HasDigest(DigestCandidate(name)))
            return;

        const std::string folder = FolderOf(path);
        const std::optional<std::string> real = RealFolder(folder);
        if (!real)
            return;  // gone with a folder deleted before
        // A link inside the store may lead anywhere: nothing outside the Files folder is touched.
        if (!Within(*real)) {
            log_.Log(kLogBasic, "Kept " + path + ": it lies outside the store");
            return;
        }

        WriteLock lock(db_);
        if (!lock.Held()) {
            ConnectionLost("the catalogue is in use");
            return Keep(path);
        }
        if (!refs_.Current()) {
            if (!refs_.Load()) {
                ConnectionLost("the catalogue could not be read");
                return Keep(path);
            }
            if (!temp && refs_.HasDigest(DigestCandidate(name)))
                return;
        }
        FSDeleteFile(path);
        if (!FolderUnused(folder))
            return;
        DeleteStoreFolder(folder);
        // Nothing above the Files folder is examined.
        if (*real == filesReal_)
            return;
        const std::string parent = FolderOf(folder);
        const std::optional<std::string> parentReal = RealFolder(parent);
        if (!parentReal || !Within(*parentReal))
            return;
        if (FolderUnused(parent))
            DeleteStoreFolder(parent);
    }

    // Once the walk is done: how many files were kept for not being the store's, said once.
    void Finish() const {
        if (foreign_ > 0)
            log_.Log(kLogBasic, "Kept " + std::to_string(foreign_) +
                                    " files under Files that are not stored copies, such as " +
                                    firstForeign_);
    }

  private:
    static std::string RealPath(const std::string& path) {
        std::unique_ptr<char, FreeDeleter> real(::realpath(path.c_str(), nullptr));
        return real ? std::string(real.get()) : std::string();
    }

    // The folder's real path (cached: the walk visits the files of one folder in a row).
    std::optional<std::string> RealFolder(const std::string& folder) {
        if (folder == lastFolder_ && !lastReal_.empty())
            return lastReal_;
        std::string real = RealPath(folder);
        if (real.empty())
            return std::nullopt;
        lastFolder_ = folder;
        lastReal_ = real;
        return real;
    }

    // Whether a real path is the Files folder or lies below it; nothing is, while that folder's own
    // real path is unknown.
    bool Within(const std::string& real) const {
        return !filesReal_.empty() && IsAtOrBelow(real, filesReal_);
    }

    // Reads what the catalogue needs on the first visit, under the write lock.
    bool EnsureLoaded() {
        if (refs_.Loaded())
            return true;
        if (attempted_)
            return false;
        attempted_ = true;
        WriteLock lock(db_);
        if (!lock.Held()) {
            ConnectionLost("the catalogue is in use");
            return false;
        }
        if (!refs_.Load()) {
            ConnectionLost("the catalogue could not be read");
            return false;
        }
        return true;
    }

    // A lookup that could not be made is no lookup that found nothing: the file stays. Once the
    // catalogue fails, the rest of the walk keeps every file without asking again (each attempt
    // would wait for the lock in vain) and says so once.
    void ConnectionLost(const std::string& why) {
        if (lost_)
            return;
        lost_ = true;
        log_.Log(kLogBasic, "Stored files kept: " + why);
    }

    void KeepForeign(const std::string& path) {
        if (foreign_++ == 0)
            firstForeign_ = path;
        log_.Log(kLogAdvanced, "Kept " + path + ": it is not a stored copy");
    }

    void Keep(const std::string& path) { log_.Log(kLogTrace, "Kept " + path + ": its digest lookup failed"); }

    // A folder may go when no `backup` path lies under it (the LIKE test) and, whatever paths the
    // rows recorded (another mount point, the older flat layout), it holds no file that is needed.
    bool FolderUnused(const std::string& folder) {
        if (used_.count(folder))
            return false;
        const std::optional<bool> under = refs_.BackupUnder(folder);
        bool unused = under ? !*under : FolderUnusedQuery(db_, folder, errors_);
        if (unused && HoldsNeededFile(folder))
            unused = false;
        // A folder once needed stays needed: the walk deletes only files nothing needs.
        if (!unused)
            used_.insert(folder);
        return unused;
    }

    // True when a file below the folder is a stored copy some row needs, or when a part of the
    // folder cannot be read (what is in it is then unknown). Links are not followed.
    bool HoldsNeededFile(const std::string& folder) const {
        std::vector<std::string> pending{folder};
        while (!pending.empty()) {
            const std::string current = std::move(pending.back());
            pending.pop_back();
            std::unique_ptr<DIR, DirCloser> dir(::opendir(current.c_str()));
            if (!dir) {
                if (errno == ENOENT)
                    continue;
                return true;
            }
            while (const dirent* entry = ::readdir(dir.get())) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..")
                    continue;
                const std::string path = current + kPathSeparator + name;
                struct stat st {};
                if (::lstat(path.c_str(), &st) != 0)
                    continue;
                if (S_ISDIR(st.st_mode)) {
                    pending.push_back(path);
                } else if (!IsTempFile(name) && refs_.HasDigest(DigestCandidate(name))) {
                    return true;
                }
            }
        }
        return false;
    }

    ADOSQLite& db_;
    References refs_;
    const std::string filesFolder_;
    const std::string filesReal_;
    bool attempted_ = false;
    bool lost_ = false;
    std::size_t foreign_ = 0;
    std::string firstForeign_;
    std::unordered_set<std::string> used_;
    std::string lastFolder_, lastReal_;
    CLogger& log_;
    CErrHandler& errors_;
};

}  // namespace

void DeleteRemovedSources(const EngineContext& ctx, const std::vector<std::string>& listedSources) {
    ADOSQLite reader;
    ADOSQLite deleter;
    reader.Connect(ctx.store.CataloguePath());
    deleter.Connect(ctx.store.CataloguePath());
    reader.SetTable("Backups");
    reader.SetAction(kActionSelect);
    if (!reader.Exec())
        return;
    const ResultTable runs = reader.Result();
    const std::size_t column = ColumnOf(runs, "source");
    if (column == std::string::npos)
        return;
    const std::unordered_set<std::string> listed(listedSources.begin(), listedSources.end());
    // All runs of a source go with its first row; later rows of that source need no statement.
    std::unordered_set<std::string> deleted;
    for (std::size_t row = 1; row < runs.size(); ++row) {
        const std::string& source = runs[row][column];
        if (listed.count(source) || !deleted.insert(source).second)
            continue;
        DeleteRunsOfSource(deleter, source);
    }
    DeleteOrphanStamps(deleter);
    DeleteOrphanRunChecks(deleter.Handle());
    PruneHolds(ctx.store);
}

Status PruneCatalogue(const EngineContext& ctx, CompactionProgress* progress) {
    ctx.log.Log(kLogAdvanced, "Pruning DB tree");
    ShowAction(progress, "Pruning DB tree");
    ShowBar(progress, 0);
    ctx.log.Log(kLogTrace, " Prune DB Files tree");
    // The rows of a month of runs are most of the catalogue: removed in one statement, their pages
    // would all go into one journal, as much free space again. They go a budget at a time instead.
    const std::int64_t budget = PruneJournalBudget(VolumeFreeBytes(ctx.store.DbFolder()));
    PruneResult pruned;
    // The bar stays where the step put it, as it always did here.
    const Status done = PruneDeletedRuns(ctx.store.CataloguePath(), budget, pruned);
    ctx.log.Log(kLogTrace, " Prune DB Paths tree");
    if (!done)
        ctx.log.Log(kLogBasic, "Pruning DB tree stopped: " + done.message());
    else if (pruned.runs > 0)
        ctx.log.Log(kLogTrace, " Pruned " + std::to_string(pruned.files) + " file rows of " +
                                   std::to_string(pruned.runs) + " deleted runs in " +
                                   std::to_string(pruned.steps) + " steps");
    ADOSQLite db;
    db.Connect(ctx.store.CataloguePath());
    DeleteOrphanStamps(db);
    DeleteOrphanRunChecks(db.Handle());
    PruneHolds(ctx.store);
    return done ? Status::Ok() : Status::Error("Pruning DB tree stopped: " + done.message());
}

namespace {

// The check before any stored file is judged: every page of the catalogue read and its structure,
// its records and their constraints verified (the engine's quick check). The cross-check of every
// index against its table that the engine's full check adds took ten times as long on a catalogue of
// millions of rows (56 s against 4 s at 6.4 million Files rows), and it vouches for nothing this walk
// uses: the rows that decide which file goes are read from the table itself. A catalogue that was
// not closed cleanly had the full check before this job began.
bool CatalogueSoundForWalk(const EngineContext& ctx) {
    ctx.log.Log(kLogBasic, "Running Integrity Check");
    // Writable, though it writes nothing: on a read-only connection the engine leaves the records'
    // constraints unchecked.
    CatalogueConnection db;
    if (!db.Open(ctx.store.CataloguePath(), CatalogueConnection::Mode::kReadWrite))
        return false;
    std::vector<std::string> answers;
    return QuickCheckCatalogue(db, answers) && answers.size() == 1 && answers[0] == "ok";
}

}  // namespace

bool KillOrphans(const EngineContext& ctx, CompactionProgress* progress) {
    ProcScope scope(ctx.errors, "KillOrphans");
    if (!CatalogueSoundForWalk(ctx))
        return false;

    const std::string filesFolder = ctx.store.FilesPath();
    ctx.log.Log(kLogTrace, "Kill orphans");
    ctx.errors.SetCurrentOperation("Finding files");
    ShowAction(progress, "Finding files");

    CDriveMap map;
    map.SetSourcePath(filesFolder);
    map.SetHidden(true);
    map.SetSystem(true);
    map.SetBackupID(0);
    map.SetLogger(&ctx.log);
    map.Exec();

    CDatabase db;
    db.Connect(ctx.store.CataloguePath());
    ctx.errors.SetCurrentOperation("KillOrphans main loop");
    ShowAction(progress, "Del. unused files");

    OrphanWalk walk(db.Access(), ctx.store.CataloguePath(), filesFolder, ctx.log, ctx.errors);
    map.MoveFirst();
    while (!map.Eof()) {
        walk.Visit(map.FilePath());
        map.MoveNext();
        const double percent = std::nearbyint(static_cast<double>(map.Idx()) / map.FileCount() * 100.0);
        if (percent < 100)
            ShowBar(progress, static_cast<int>(percent));
        if (progress && progress->StopRequested())
            break;
    }
    walk.Finish();
    return true;
}

bool IsFolderUnused(const EngineContext& ctx, const std::string& folder) {
    ADOSQLite db;
    db.Connect(ctx.store.CataloguePath());
    return FolderUnusedQuery(db, folder, ctx.errors);
}

Status VacuumCatalogue(const EngineContext& ctx) {
    ctx.log.Log(kLogTrace, "Vacuum DB");
    // A whole VACUUM journals the whole catalogue: on a full disk it would fail, and on a disk of
    // several gigabytes of catalogue it needs as much free space again. The free pages go back a
    // budget at a time instead, once the catalogue is set for that.
    const std::string db = ctx.store.CataloguePath();
    const std::int64_t freeBytes = VolumeFreeBytes(ctx.store.DbFolder());
    VacuumResult result;
    const Status done = VacuumWithinBudget(db, freeBytes, result);
    if (!done) {
        ctx.log.Log(kLogBasic, "Vacuum DB failed: " + done.message());
        return Status::Error("Vacuum DB failed: " + done.message());
    }
    constexpr double kMegabyte = 1024000.0;
    const auto mb = [](std::int64_t bytes) {
        return std::to_string(
            static_cast<std::int64_t>(std::nearbyint(static_cast<double>(bytes) / kMegabyte)));
    };
    if (result.kind == VacuumResult::Kind::kSkipped)
        ctx.log.Log(kLogBasic, "Vacuum DB skipped: its first full vacuum needs " + mb(result.bytesNeeded) +
                                   "MB free beside the catalogue, " + mb(freeBytes) + "MB are free");
    else
        ctx.log.Log(kLogAdvanced, "Vacuum DB: " + mb(result.bytesBefore) + "MB to " + mb(result.bytesAfter) +
                                      "MB" +
                                      (result.kind == VacuumResult::Kind::kWhole ? " (full vacuum)" : ""));
    return Status::Ok();
}

Status RunCompaction(const EngineContext& ctx, CompactionProgress* progress) {
    const auto stopped = [progress] { return progress && progress->StopRequested(); };
    const Status pruned = PruneCatalogue(ctx, progress);
    if (stopped())
        return pruned;
    KillOrphans(ctx, progress);
    if (stopped())
        return pruned;
    const Status vacuumed = VacuumCatalogue(ctx);
    if (pruned && vacuumed)
        return Status::Ok();
    if (!pruned && !vacuumed)
        return Status::Error(pruned.message() + "; " + vacuumed.message());
    return pruned ? vacuumed : pruned;
}

}  // namespace ark
