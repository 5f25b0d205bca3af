#include "shell/catalogue_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "catalogue/change_tracker.h"
#include "catalogue/changeset.h"
#include "catalogue/statement.h"
#include "files/fs_common.h"
#include "files/paths.h"
#include "log/logger.h"
#include "platform/faults.h"
#include "platform/unique_fd.h"
#include "shell/store.h"

namespace ark {
namespace {

// How long the copy waits for another connection's write lock on the catalogue.
constexpr int kCopyWaitMs = 5000;
constexpr const char* kTempMark = ".tmp-";

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The record of the last clean end, one state per line: the catalogue as the job left it, and the
// safety copy with the state of the catalogue it holds (or "copy none").
struct JobRecord {
    CatalogueState ended;
    CatalogueState copy;
    CatalogueState copyOf;
    SafetyCopyFigures written;  // what the last job's update of the copy cost (for the benchmarks)
};

std::string Line(const char* name, const CatalogueState& state) {
    if (!state.known)
        return std::string(name) + " none\n";
    std::ostringstream out;
    out << name << ' ' << state.stamp.device << ' ' << state.stamp.inode << ' ' << state.stamp.size << ' '
        << state.stamp.mtimeNs << ' ' << state.stamp.ctimeNs << ' ' << state.counter << '\n';
    return out.str();
}

JobRecord ReadRecord(const std::string& path) {
    JobRecord record;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        CatalogueState state;
        fields >> name;
        if (fields >> state.stamp.device >> state.stamp.inode >> state.stamp.size >> state.stamp.mtimeNs >>
            state.stamp.ctimeNs >> state.counter)
            state.known = true;
        if (name == "ended")
            record.ended = state;
        else if (name == "copy")
            record.copy = state;
        else if (name == "copyof")
            record.copyOf = state;
    }
    return record;
}

// Replaced whole (temporary name, rename), so that a crash leaves the old record or the new one.
void WriteRecord(const std::string& path, const JobRecord& record) {
    const std::string temp = path + kTempMark + std::to_string(::getpid());
    const std::string text =
        Line("ended", record.ended) + Line("copy", record.copy) + Line("copyof", record.copyOf) + "written " +
        std::to_string(record.written.bytesWritten) + (record.written.incremental ? " in-place" : " whole") +
        " journal " + std::to_string(record.written.journalBytes) + " changes " +
        std::to_string(record.written.changesBytes) + "\n";
    {
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0 || !WriteAll(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0 ||
            !fd.Close()) {
            ::unlink(temp.c_str());
            return;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0)
        ::unlink(temp.c_str());
    SyncFolder(FolderOf(path));
}

}  // namespace

Status WriteWholeSafetyCopy(const std::string& dbPath, const std::string& copyPath, int waitMs,
                            CatalogueState* copied) {
    if (copied)
        *copied = {};
    const std::string folder = FolderOf(copyPath);
    // Copies cut off by a crash are of no use; the job lock keeps two copies from running at once.
    const std::string tempPrefix = FSGetNamePart(copyPath) + kTempMark;
    if (std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir); dir) {
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            struct stat st {};
            const std::string path = FSBuildPath(folder, name);
            if (name.rfind(tempPrefix, 0) == 0 && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                ::unlink(path.c_str());
        }
    }

    std::string temp = copyPath + kTempMark + "XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return Status::Error("Cannot write the catalogue's safety copy in " + folder + ": " +
                             std::strerror(errno));
    // The copy keeps the catalogue's own permissions (mkostemp makes 0600).
    struct stat st {};
    if (::stat(dbPath.c_str(), &st) == 0)
        ::fchmod(fd.get(), st.st_mode & 0777);
    fd.Close();
    if (Status done = CopyCatalogueFile(dbPath, temp, waitMs, copied); !done) {
        ::unlink(temp.c_str());
        return Status::Error("The catalogue's safety copy was not written: " + done.message());
    }
    if (Status done = LeaveOutIndexes(temp); !done) {
        ::unlink(temp.c_str());
        if (copied)
            *copied = {};
        return Status::Error("The catalogue's safety copy was not written: " + done.message());
    }
    // A journal of an interrupted update beside the copy would be rolled into the new file when
    // the engine next opens it: it goes first, rolled back where it can be (the old copy it
    // restores is replaced at once).
    const std::string journal = copyPath + "-journal";
    if (Exists(journal) && !RecoverCopy(copyPath).ok())
        ::unlink(journal.c_str());
    if (Exists(journal)) {
        ::unlink(temp.c_str());
        return Status::Error("The catalogue's safety copy was not written: cannot remove " + journal);
    }
    if (FaultRename(temp.c_str(), copyPath.c_str()) != 0) {
        const int number = errno;
        ::unlink(temp.c_str());
        return Status::Error("The catalogue's safety copy was not written: cannot rename it to " + copyPath +
                             ": " + std::strerror(number));
    }
    SyncFolder(folder);
    return Status::Ok();
}

CatalogueJob::CatalogueJob(std::string dbPath, std::string copyPath, std::string statePath, CLogger& log)
    : db_(std::move(dbPath)), copy_(std::move(copyPath)), state_(std::move(statePath)), log_(log) {
    // Tracking and recording begin before the catalogue's state is read: a commit of another
    // program between the two is then one they did not see, and the copy is made whole.
    tracker_ = std::make_unique<CatalogueChangeTracker>(db_);
    recorder_ = std::make_unique<ChangesetRecorder>(db_);
    const JobRecord record = ReadRecord(state_);
    const CatalogueState now = StateOfCatalogue(db_);
    clean_ = record.ended.known && now.known && record.ended == now && !Exists(db_ + "-journal");
    if (!ReadGeneration(db_, startGeneration_).ok())
        startGeneration_ = -1;
    copyCurrent_ = clean_ && tracker_->Active() && recorder_->Active() && record.copy.known &&
                   record.copyOf == record.ended && StateOfCatalogue(copy_) == record.copy &&
                   !Exists(copy_ + "-journal");
    // Both files name the generation they hold: a copy behind the catalogue is never updated as
    // if it were level with it.
    std::int64_t copyGeneration = -1;
    if (copyCurrent_ && (!ReadGeneration(copy_, copyGeneration).ok() || copyGeneration != startGeneration_ ||
                         startGeneration_ < 0))
        copyCurrent_ = false;
    // Changes nobody will apply are not recorded: a whole copy follows, and the spool, where there
    // is one, is told that this job's changes are not known. (The first backup of a large tree
    // would otherwise hold every new row's key in memory, then its every value in a changeset.)
    spoolWanted_ = SpoolWanted(db_);
    if (!copyCurrent_ && !(spoolWanted_ && clean_))
        recorder_->GiveUp("the safety copy is copied whole");
}

CatalogueJob::~CatalogueJob() = default;

namespace {

// Every write into the catalogue during the job came from a connection whose changes were recorded.
bool OnlyRecordedWriters(const TrackedWrites& writes, const std::vector<std::uint64_t>& recorded) {
    for (std::uint64_t writer : writes.writers)
        if (std::find(recorded.begin(), recorded.end(), writer) == recorded.end())
            return false;
    return true;
}

std::int64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

Status CatalogueJob::Finish(SafetyCopyFigures* figures) {
    SafetyCopyFigures done;
    JobRecord record;
    Status result = Status::Ok();

    // The job's last write: its generation, recorded with the rest of its changes.
    std::int64_t generation = -1;
    Status raised = Status::Error("the catalogue cannot be opened");
    {
        CatalogueConnection db;
        if (db.Open(db_, CatalogueConnection::Mode::kReadWrite).ok()) {
            db.SetBusyTimeout(kCopyWaitMs);
            raised = RaiseGeneration(db.Handle(), generation);
        }
    }
    const CatalogueState end = StateOfCatalogue(db_);
    // Changes larger than half the file cost more to apply than the file costs to copy.
    std::string blob;
    Status known = recorder_->Collect(blob, std::max<std::int64_t>(FileSize(db_) / 2, 1 << 20));
    const TrackedWrites writes = tracker_->Writes();
    if (known && !raised)
        known = raised;
    if (known && !(end.known && writes.OnlyOurCommits(end.counter)))
        known = Status::Error("another program wrote the catalogue during the job");
    if (known && !OnlyRecordedWriters(writes, recorder_->RecordedFiles()))
        known = Status::Error("a connection that was not recorded wrote the catalogue");

    bool applied = false;
    if (copyCurrent_ && known) {
        CatalogueChangeTracker copyWrites(copy_);
        const Status updated = ApplyChangesToFile(copy_, blob);
        if (updated) {
            applied = true;
            done.incremental = true;
            const TrackedWrites written = copyWrites.Writes();
            done.bytesWritten = written.bytes + written.journalBytes;
            done.journalBytes = written.journalBytes;
            done.changesBytes = static_cast<std::int64_t>(blob.size());
            record.copyOf = end;
        } else {
            // What was written of the update is rolled back; the whole copy below replaces it.
            log_.Log(kLogAdvanced, "Catalogue safety copy not updated in place: " + updated.message());
            RecoverCopy(copy_);
        }
    } else if (copyCurrent_) {
        log_.Log(kLogAdvanced, "Catalogue safety copy copied whole: " + known.message());
    }
    if (!applied) {
        result = WriteWholeSafetyCopy(db_, copy_, kCopyWaitMs, &record.copyOf);
        if (result)
            done.bytesWritten = FileSize(copy_);
    }

    // The off-site snapshot's spool: this job's changes, or word that they are not known.
    bool spooled = true;
    if (SpoolWanted(db_)) {
        const bool whole = !(clean_ && known && startGeneration_ >= 0);
        spooled = raised && AppendSpool(db_, startGeneration_, generation, whole, blob).ok();
        if (!spooled)
            log_.Log(kLogAdvanced, "Catalogue changes not kept for the off-site copy");
    } else {
        ClearSpool(db_);
    }

    tracker_.reset();
    recorder_.reset();
    if (result && record.copyOf.known) {
        record.copy = StateOfCatalogue(copy_);
        record.ended = record.copyOf;
    } else {
        record.copyOf = {};
        record.ended = StateOfCatalogue(db_);
    }
    // A journal left beside the catalogue (a commit cut short by another program) is no clean end;
    // nor is a job whose changes the spool lacks (the next one then says its changes are not known).
    if (Exists(db_ + "-journal") || !spooled)
        record.ended = {};
    record.written = done;
    WriteRecord(state_, record);
    if (result)
        log_.Log(kLogAdvanced, "Catalogue safety copy: " + std::to_string(done.bytesWritten) +
                                   " bytes written (" + (done.incremental ? "in place" : "whole copy") + ")");
    if (figures)
        *figures = done;
    return result;
}

OutsideJobWrite::OutsideJobWrite(const std::string& storeFolder, const std::string& dbPath,
                                 const std::string& copyPath, const std::string& statePath) {
    lock_ = std::make_unique<JobLock>(storeFolder);
    if (!lock_->Held()) {
        lock_.reset();
        return;
    }
    quiet_ = std::make_unique<CLogger>();
    job_ = std::make_unique<CatalogueJob>(dbPath, copyPath, statePath, *quiet_);
    // A copy that is not current is copied whole by the next job anyway; doing it here would
    // copy a large catalogue for every setting changed.
    if (!job_->CopyCurrent())
        job_.reset();
}

OutsideJobWrite::~OutsideJobWrite() = default;

void OutsideJobWrite::Finish() {
    if (job_)
        job_->Finish();
    job_.reset();
    lock_.reset();
}

}  // namespace ark
