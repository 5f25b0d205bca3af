#include "restore/restore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "catalogue/listings.h"
#include "catalogue/restore_rows.h"
#include "catalogue/run_rows.h"
#include "catalogue/stamps.h"
#include "catalogue/statement.h"
#include "catalogue/text_rules.h"
#include "files/file_copy.h"
#include "files/fs_common.h"
#include "files/store_layout.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/ui_ports.h"
#include "platform/unique_fd.h"
#include "shell/store.h"

namespace ark {

namespace {

// Opens the catalogue at `path` for the restore's reads. A missing file is said as the access
// object always said it, as the selection dialog shows that text.
Status OpenCatalogue(CatalogueConnection& db, const std::string& path) {
    if (!FSFileExists(path))
        return Status::Error("DB not found");
    return db.Open(path, CatalogueConnection::Mode::kReadWrite);
}

// The source of run `bid`; nullopt when the catalogue cannot say.
std::optional<std::string> RunSource(CatalogueConnection& db, std::int32_t bid) {
    std::optional<RunRow> run;
    if (!FindRun(db, bid, run) || !run)
        return std::nullopt;
    return run->source;
}

bool EndsWithSeparator(const std::string& text) {
    return !text.empty() && text.back() == kPathSeparator;
}

// True when a relative path climbs out of the folder it is joined to, or names no file.
bool LeavesFolderOrNamesNoFile(std::string_view relative) {
    if (relative.empty() || relative.back() == kPathSeparator)
        return true;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find(kPathSeparator, start);
        if (end == std::string_view::npos)
            end = relative.size();
        if (relative.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// True when something (a file, a folder, a link) already has the name `path`.
bool EntryExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Which volume holds the folder `folder`: its device number as text; empty text when it is no
// existing folder.
std::string VolumeOfFolder(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return "dev:" + std::to_string(static_cast<std::uint64_t>(st.st_dev));
}

// Only a copy that replaces a file could destroy something in a crash: that one is made durable
// before its rename. A new file is synced with the others when the session finishes. Asked right
// before the copy, where a helper thread asks it for its own file.
void DecideDurability(PreparedRestore& prepared) {
    prepared.check.durable = EntryExists(prepared.destination);
}

}  // namespace

void ReportRestoreFailure(CLogger& log, CErrHandler& errors, const std::string& destination) {
    const std::string text = "Failed to restore " + destination;
    errors.SetCurrentOperation(text);
    log.Log(kLogBasic, text);
    errors.HandleError(kErrRestoreFailed, "");
}

std::string GetStoredFilePath(const Store& store, const std::string& name) {
    return FindStoredFile(store.FilesPath(), name);
}

bool LoadRunList(const Store& store, RunList& list, std::string& error) {
    list = {};
    CatalogueConnection db;
    if (Status opened = OpenCatalogue(db, store.CataloguePath()); !opened) {
        error = opened.message();
        return false;
    }
    std::vector<RunRow> runs;
    if (Status read = ReadRuns(db, runs); !read) {
        error = read.message();
        return false;
    }
    // One node per source, in the engine's own (byte) order of the texts.
    for (const RunRow& run : runs)
        list.sources.push_back(run.source);
    std::sort(list.sources.begin(), list.sources.end());
    list.sources.erase(std::unique(list.sources.begin(), list.sources.end()), list.sources.end());
    // Newest first; a run number the window's 32-bit numbers cannot hold is not listed.
    for (auto run = runs.rbegin(); run != runs.rend(); ++run)
        if (run->bid >= 0 && run->bid <= std::numeric_limits<std::int32_t>::max())
            list.runs.push_back({static_cast<std::int32_t>(run->bid), run->source, run->datebk});
    return true;
}

std::optional<std::int32_t> ParseRunNumber(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

RunFolders LoadRunFolders(const Store& store, std::int32_t bid) {
    RunFolders folders;
    CatalogueConnection db;
    if (!OpenCatalogue(db, store.CataloguePath()))
        return folders;
    folders.source = RunSource(db, bid).value_or(std::string());
    if (!ReadRunFolders(db, bid, folders.paths))
        folders.paths.clear();
    // By path, in the engine's own (byte) order of the texts, parents before what they hold.
    std::sort(folders.paths.begin(), folders.paths.end());
    return folders;
}

std::string RootKey(const std::string& source) {
    std::string key = EncodeStoredPath(source);
    if (!EndsWithSeparator(key))
        key += kPathSeparator;
    return key;
}

FolderNode SplitFolderPath(const std::string& storedPath) {
    FolderNode node;
    node.key = storedPath;
    const std::string withoutClosing =
        EndsWithSeparator(storedPath) ? storedPath.substr(0, storedPath.size() - 1) : storedPath;
    const std::string name = FSGetNamePart(withoutClosing);
    node.name = DecodeStoredPath(name);
    const std::size_t parentLength =
        storedPath.size() >= name.size() + 1 ? storedPath.size() - name.size() - 1 : 0;
    node.parentKey = storedPath.substr(0, parentLength);
    return node;
}

namespace {

// The run's links, FIFOs, sockets and device nodes directly in the folder `folderKey`, after its
// files: they have no file rows, only stamps. False with `error` set on a catalogue failure.
bool AddOtherEntries(CatalogueConnection& db, std::int32_t bid, const std::string& folderKey,
                     std::vector<FileNode>& files, std::string& error) {
    std::vector<RecordedStamp> entries;
    if (!LoadOtherEntries(db.Handle(), bid, DecodeStoredPath(folderKey), false, entries)) {
        error = db.LastError();
        return false;
    }
    for (const RecordedStamp& entry : entries) {
        std::string key = EncodeStoredPath(entry.path);
        const std::string name = FSGetNamePart(key);
        files.push_back({std::move(key), DecodeStoredPath(name)});
    }
    return true;
}

// The tree's nodes of a folder's file keys, in their order.
void AddFileNodes(std::vector<std::string> keys, std::vector<FileNode>& files) {
    for (std::string& key : keys) {
        const std::string name = FSGetNamePart(key);
        files.push_back({std::move(key), DecodeStoredPath(name)});
    }
}

}  // namespace

bool LoadFolderFiles(const Store& store, std::int32_t bid, const std::string& folderKey,
                     std::vector<FileNode>& files, std::string& error) {
    files.clear();
    CatalogueConnection db;
    if (Status opened = OpenCatalogue(db, store.CataloguePath()); !opened) {
        error = opened.message();
        return false;
    }
    std::vector<std::string> keys;
    if (Status read = ReadFolderFileKeys(db, bid, folderKey, keys); !read) {
        error = read.message();
        return false;
    }
    AddFileNodes(std::move(keys), files);
    return AddOtherEntries(db, bid, folderKey, files, error);
}

int ProgressPercent(std::size_t i, std::size_t n) {
    if (n == 0)
        return 0;
    return static_cast<int>(std::nearbyint(static_cast<double>(i) * 100.0 / static_cast<double>(n)));
}

std::optional<std::string> RestoreDestination(const std::string& source, const std::string& key,
                                              const std::string& target) {
    // Keys are in stored form; the run's source is kept as given.
    const std::string prefix = EncodeStoredPath(source);
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::string part = key.substr(prefix.size());
    // "/home/ann" is no prefix of "/home/anna/x": the key must continue with a new component.
    if (!EndsWithSeparator(prefix) && part.front() != kPathSeparator)
        return std::nullopt;
    part = DecodeStoredPath(part);
    std::string_view relative = part;
    while (!relative.empty() && relative.front() == kPathSeparator)
        relative.remove_prefix(1);
    if (LeavesFolderOrNamesNoFile(relative))
        return std::nullopt;
    return FSBuildPath(target, std::string(relative));
}

// The session's reads of the catalogue: one connection and its prepared lookups.
struct RestoreSession::Catalogue {
    std::unique_ptr<CatalogueConnection> db;
    std::unique_ptr<RunFileLookup> lookup;
    std::string error;        // the last failure's text
    std::string path;         // the catalogue file
    std::string filesFolder;  // the store's Files folder

    // Opens the catalogue and prepares the lookups; false with `error` set.
    bool Open() {
        if (db)
            return true;
        auto connection = std::make_unique<CatalogueConnection>();
        if (Status opened = OpenCatalogue(*connection, path); !opened) {
            error = opened.message();
            return false;
        }
        auto prepared = std::make_unique<RunFileLookup>(*connection);
        // A catalogue without the tables: tried again with the next file, as the store may be
        // mended.
        if (!prepared->status()) {
            error = prepared->status().message();
            return false;
        }
        db = std::move(connection);
        lookup = std::move(prepared);
        return true;
    }

    // Keeps the text of a failed read for the caller; answers whether it succeeded.
    bool Read(const Status& status) {
        if (!status)
            error = status.message();
        return status.ok();
    }
};

RestoreSession::RestoreSession(std::int32_t bid, const EngineContext& ctx, RestoreIo io)
    : RestoreSession(bid, ctx.store.CataloguePath(), ctx.store.FilesPath(), ctx.log, ctx.errors,
                     std::move(io)) {}

RestoreSession::RestoreSession(std::int32_t bid, std::string catalogue, std::string filesFolder, CLogger& log,
                               CErrHandler& errors, RestoreIo io)
    : bid_(bid),
      log_(log),
      errors_(errors),
      report_(log, errors),
      io_(std::move(io)),
      catalogue_(std::make_unique<Catalogue>()) {
    catalogue_->path = std::move(catalogue);
    catalogue_->filesFolder = std::move(filesFolder);
    catalogue_->Open();
}

RestoreSession::~RestoreSession() {
    Finish();
}

const std::optional<std::string>& RestoreSession::Source() {
    // A run's source never changes; a failed read is tried again with the next file.
    if (!source_ && catalogue_->Open()) {
        std::optional<std::string> found;
        if (catalogue_->Read(catalogue_->lookup->RunSource(bid_, found)))
            source_ = std::move(found);
    }
    return source_;
}

bool RestoreSession::LoadFolderFiles(const std::string& folderKey, std::vector<FileNode>& files,
                                     std::string& error) {
    files.clear();
    Catalogue& c = *catalogue_;
    std::vector<std::string> keys;
    if (!c.Open() || !c.Read(c.lookup->FolderFileKeys(bid_, folderKey, keys))) {
        error = c.error;
        return false;
    }
    AddFileNodes(std::move(keys), files);
    return AddOtherEntries(*c.db, bid_, folderKey, files, error);
}

bool RestoreSession::Finish() {
    bool ok = true;
    for (const auto& [volume, folder] : unsynced_) {
        if (io_.syncVolume(folder))
            continue;
        ok = false;
        const std::string text = "Failed to sync restored files on " + folder;
        errors_.SetCurrentOperation(text);
        log_.Log(kLogBasic, text);
        errors_.HandleError(kErrRestoreFailed, "");
    }
    unsynced_.clear();
    return ok;
}

RestoreResult RestoreFile(const EngineContext& ctx, std::int32_t bid, const std::string& key,
                          const std::string& target, bool verify) {
    RestoreSession session(bid, ctx);
    const RestoreResult result = session.RestoreFile(key, target, verify);
    session.Finish();
    return result;
}

RestoreResult RestoreSession::RestoreFile(const std::string& key, const std::string& target, bool verify) {
    ProcScope scope(errors_, "RestoreFile");
    PreparedRestore prepared = PrepareInScope(key, target, verify);
    if (prepared.stage == PreparedRestore::Stage::kCopy && !prepared.check.damaged) {
        DecideDurability(prepared);
        prepared.copied = io_.copy(report_, prepared.stored, prepared.destination, &prepared.check);
    }
    return CompleteInScope(prepared);
}

PreparedRestore RestoreSession::Prepare(const std::string& key, const std::string& target, bool verify) {
    ProcScope scope(errors_, "RestoreFile");
    return PrepareInScope(key, target, verify);
}

RestoreResult RestoreSession::Complete(PreparedRestore& prepared) {
    ProcScope scope(errors_, "RestoreFile");
    return CompleteInScope(prepared);
}

PreparedRestore RestoreSession::PrepareInScope(const std::string& key, const std::string& target,
                                               bool verify) {
    errors_.SetCurrentOperation("Calculate filename to restore");
    PreparedRestore prepared;
    prepared.key = key;
    prepared.verify = verify;

    Catalogue& c = *catalogue_;
    std::optional<StoredFileRow> row;  // the first row of the file
    const bool read = c.Open() && c.Read(c.lookup->FileRow(bid_, key, row));
    if (!read || !row) {
        prepared.stage = !read ? PreparedRestore::Stage::kCatalogueError : PreparedRestore::Stage::kNoRecord;
        prepared.error = c.error;
        return prepared;
    }
    prepared.file = std::move(row->file);
    const std::string backup = std::move(row->backup);
    const std::string size = std::move(row->size);

    {
        // A file goes back to its own place only inside its run's source folder, by the rule a
        // restore below another folder follows: a row naming "..", or a place outside the source,
        // comes from a damaged or hostile catalogue and is written nowhere.
        const auto& source = Source();
        const auto below =
            source ? RestoreDestination(*source, key, target.empty() ? *source : target) : std::nullopt;
        if (!below) {
            prepared.stage = PreparedRestore::Stage::kRefused;
            return prepared;
        }
        prepared.destination = *below;
    }

    errors_.SetCurrentOperation("Restore file");
    // One look at the folder answers both whether its path must be made and which volume it is on.
    // A run's files come folder by folder, so the folder just made or seen is asked once.
    prepared.folder = FSGetPathPart(prepared.destination);
    if (prepared.folder == lastFolder_ && !lastVolume_.empty()) {
        prepared.volume = lastVolume_;
    } else {
        prepared.volume = VolumeOfFolder(prepared.folder);
        if (prepared.volume.empty()) {
            // A folder that cannot be made fails this file's copy, which says so; the report names
            // why.
            if (Status made = FSCreatePath(prepared.destination); !made)
                report_.Report(made, "FSCreateFolder");
        } else if (cleaned_.insert(prepared.folder).second)
            // The remains of a restore killed part-way into this folder, made on this machine.
            RemoveStaleTempFiles(report_, prepared.folder);
        lastFolder_ = prepared.folder;
        lastVolume_ = prepared.volume.empty() ? VolumeOfFolder(prepared.folder) : prepared.volume;
    }
    const std::string storedName = FSGetNamePart(backup);
    prepared.stored = FindStoredFile(catalogue_->filesFolder, storedName);
    prepared.digest = storedName.size() > 4 ? storedName.substr(0, storedName.size() - 4) : std::string();
    // The copy is read without following a link, and only as a regular file of the recorded size.
    prepared.check.storedCopy = true;
    prepared.check.expectedSize = RecordedSize(size);
    if (prepared.check.expectedSize < 0) {
        prepared.check.damaged = true;
        prepared.check.damage = "its recorded size " + size + " is no number";
    }

    if (verify)
        prepared.check.expectedMd5 = prepared.digest;
    return prepared;
}

void RestoreSession::Copy(PreparedRestore& prepared) const {
    if (prepared.stage != PreparedRestore::Stage::kCopy)
        return;
    if (prepared.check.damaged)
        return;
    DecideDurability(prepared);
    // A helper's lines wait with its file: other files are copied and finished meanwhile.
    prepared.copied = io_.copy(prepared.held, prepared.stored, prepared.destination, &prepared.check);
    // A large copy has started its writeback already (CopyThroughTemp), so that the one sync at the
    // session's end finds little left to do.
}

RestoreResult RestoreSession::CompleteInScope(PreparedRestore& prepared) {
    switch (prepared.stage) {
        case PreparedRestore::Stage::kNoRecord:
        case PreparedRestore::Stage::kCatalogueError: {
            errors_.SetCurrentOperation("Calculate filename to restore");
            const std::string path = DecodeStoredPath(prepared.key);
            log_.Log(kLogBasic, "Failed to restore " + path);
            errors_.HandleError(kErrRestoreFailed, prepared.stage == PreparedRestore::Stage::kCatalogueError
                                                       ? "Catalogue error: " + prepared.error
                                                       : "No catalogue record for " + path);
            return RestoreResult::Failed;
        }
        case PreparedRestore::Stage::kRefused:
            // Refused: writing it anywhere else than below the chosen folder is never right.
            ReportRestoreFailure(log_, errors_, DecodeStoredPath(prepared.key));
            return RestoreResult::Failed;
        case PreparedRestore::Stage::kCopy:
            break;
    }
    const std::string& destination = prepared.destination;
    errors_.SetCurrentOperation("Restore file");
    // What the copy said on its helper, now, among this file's own lines.
    prepared.held.Release(report_);
    if (!prepared.copied && prepared.check.damaged) {
        // A link, a special file or a copy of the wrong length is no stored copy of this file: its
        // bytes, whatever they are, are not restored.
        errors_.SetCurrentOperation("Failed to restore " + destination);
        log_.Log(kLogBasic, "Failed to restore " + destination);
        errors_.HandleError(kErrRestoreFailed,
                            "Damaged stored copy " + prepared.stored + ": " + prepared.check.damage);
        return RestoreResult::Failed;
    }
    const std::string verifyMessage = "Restored file failed verification " + DecodeStoredPath(prepared.file);
    if (!prepared.copied && prepared.check.mismatch) {
        // The copy's content is not the stored digest's: it was never put in place, so the file
        // already there (if any) is untouched.
        errors_.SetCurrentOperation("Restore verify");
        log_.Log(kLogBasic, "Failed to restore " + destination);
        errors_.Notify(verifyMessage, kOkOnly | kCritical, kShellBoxTitle);
        return RestoreResult::VerifyFailed;
    }
    if (!prepared.copied) {
        ReportRestoreFailure(log_, errors_, destination);
        return RestoreResult::Failed;
    }
    if (!prepared.check.durable) {
        std::string volume = prepared.volume.empty() ? VolumeOfFolder(prepared.folder) : prepared.volume;
        // A folder that cannot be asked again is synced on its own.
        unsynced_.emplace(volume.empty() ? "path:" + prepared.folder : volume, prepared.folder);
    }
    errors_.SetCurrentOperation("Restore verify");
    // A stored name too short to carry a digest cannot be verified: that is a failed verification.
    if (prepared.verify && prepared.digest.empty()) {
        errors_.Notify(verifyMessage, kOkOnly | kCritical, kShellBoxTitle);
        return RestoreResult::VerifyFailed;
    }
    return RestoreResult::Restored;
}

}  // namespace ark
