#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "catalogue/catalogue_file.h"
#include "platform/status.h"

namespace ark {

class CatalogueChangeTracker;
class ChangesetRecorder;
class CLogger;
class JobLock;

// What bringing the safety copy up to date cost.
struct SafetyCopyFigures {
    bool incremental = false;       // the copy was brought up to date with the job's changes
    std::int64_t bytesWritten = 0;  // into the copy (and its journal)
    std::int64_t journalBytes = 0;  // of those, into its journal
    std::int64_t changesBytes = 0;  // the size of the job's recorded changes
};

// The catalogue's side of one job that writes the store, from its start to its end. At the start it
// says whether the last such job ended cleanly and left the catalogue exactly as it is now (so that
// the whole-catalogue check can be skipped), and it begins to record the rows this process changes.
// At the end (Finish) it raises the catalogue's generation, and the safety copy db/Backup.db.last is
// brought up to date by applying the job's changes when it held the catalogue's state and generation
// of the start, as a whole copy otherwise (also when the changes are not all known, or more than a
// copy costs); the job's changes go to the off-site spool when the store has an off-site copy; and
// the clean end is recorded in db/job.state. A job that never reaches Finish leaves the previous
// record, which no longer matches a catalogue it wrote: the next job checks the whole catalogue and
// copies it whole. The copy leaves out indexes that only speed up reading (see LeftOutIndexes).
class CatalogueJob {
  public:
    // `dbPath` is the catalogue, `copyPath` its safety copy, `statePath` the record of clean ends;
    // what the update cost goes to `log` (not owned).
    CatalogueJob(std::string dbPath, std::string copyPath, std::string statePath, CLogger& log);
    ~CatalogueJob();
    CatalogueJob(const CatalogueJob&) = delete;
    CatalogueJob& operator=(const CatalogueJob&) = delete;

    // The last writing job ended, the catalogue is as it left it, and no journal is beside it.
    bool ClosedCleanly() const { return clean_; }
    // The safety copy held the catalogue's state at the start of this job.
    bool CopyCurrent() const { return copyCurrent_; }

    // Brings the safety copy up to date and records the clean end. The failure's reason when the
    // copy could not be written (the previous copy then stays as it was, or is rolled back to it).
    Status Finish(SafetyCopyFigures* figures = nullptr);

  private:
    std::string db_;
    std::string copy_;
    std::string state_;
    CLogger& log_;
    std::unique_ptr<CatalogueChangeTracker> tracker_;
    std::unique_ptr<ChangesetRecorder> recorder_;
    std::int64_t startGeneration_ = -1;  // the catalogue's generation when the job began
    bool spoolWanted_ = false;           // the store has an off-site copy (when the job began)
    bool clean_ = false;
    bool copyCurrent_ = false;
};

// A small write outside any job (a setting changed in the window or by `arkctl config`) made as a
// job of its own while nothing else holds the store: the safety copy then takes the change in
// place and the next job finds the clean end this one records, instead of checking the whole
// catalogue and copying it whole. When a job holds the store (one of this process records the
// write with its own changes) or the copy is not current (the next job copies whole anyway), the
// write goes on as a plain one and nothing else is done.
class OutsideJobWrite {
  public:
    // `storeFolder` is the store's folder, the other three as for CatalogueJob.
    OutsideJobWrite(const std::string& storeFolder, const std::string& dbPath, const std::string& copyPath,
                    const std::string& statePath);
    ~OutsideJobWrite();
    OutsideJobWrite(const OutsideJobWrite&) = delete;
    OutsideJobWrite& operator=(const OutsideJobWrite&) = delete;

    // After the write: the copy brought level and the clean end recorded (when taken as a job).
    void Finish();

  private:
    std::unique_ptr<JobLock> lock_;
    std::unique_ptr<CLogger> quiet_;  // a log never opened: a setting's write says nothing
    std::unique_ptr<CatalogueJob> job_;
};

// The safety copy of the catalogue at `dbPath` written whole: a consistent copy under a temporary
// name in its folder, flushed and renamed over `copyPath`. `copied`, when given, is the state of the
// catalogue that the copy holds. A failure leaves the previous copy as it was.
Status WriteWholeSafetyCopy(const std::string& dbPath, const std::string& copyPath, int waitMs,
                            CatalogueState* copied = nullptr);

}  // namespace ark
