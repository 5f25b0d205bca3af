#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/database.h"
#include "catalogue/file_rows.h"
#include "catalogue/prune.h"
#include "catalogue/stamps.h"
#include "log/logger.h"

namespace ark {

// Writes a run's file rows and stamps on a thread of its own, in the order they are given, so that
// the file loop never waits for the catalogue. From construction until Finish the connection is
// the writer's alone: the loop asks nothing of it meanwhile. The first failed write stops the
// writer; the rows after it are not written, and the run, which then cannot commit, fails.
class RowWriter {
  public:
    // With a `pruner` (not owned, used on the writer's thread only), each folder's rows of deleted
    // runs are removed right after this run's rows of that folder, and what is left of them once
    // every row is written (see RunRowsPruner). `log` (not owned) takes the note of a prune that
    // failed without harming the run.
    RowWriter(CDatabase& db, StampWriter& stamps, CLogger& log, RunRowsPruner* pruner = nullptr);
    // Finishes (writes what is queued) if the caller did not.
    ~RowWriter();
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    // A Files row (as CDatabase::AddBackupRecord writes it), and a stamp (as StampWriter::Add, with
    // the file's attributes in PackXattrs' form, empty for none).
    void AddFile(std::int32_t bid, std::string md5, std::string path, std::string stored, std::int64_t size);
    void AddStamp(std::string path, const PathStamp& stamp, std::string md5, std::string xattrs = {},
                  std::string holes = {});

    // Whether a write has failed; cheap enough to ask after every file.
    bool Failed() const;
    // The failure, as the run reports it ("Cannot record PATH: why"); empty while none.
    std::string Failure() const;
    // Waits until every queued row is written, then stops the thread. False when a write failed.
    bool Finish();
    // Drops what is queued and stops the thread: for a run that ends without its commit.
    void Abandon();

  private:
    struct Row {
        bool isFile = false;
        std::int32_t bid = 0;
        std::string md5, path, stored, xattrs, holes;
        std::int64_t size = 0;
        PathStamp stamp;
    };
    void Push(Row row);
    void Work();
    // Writes one row; false with the run's message when it failed.
    bool Write(const Row& row, std::string& why);
    // Prunes the deleted runs' rows of the folder the rows written last were in; false with the
    // run's message when the run's transaction did not survive it.
    bool PruneFolder(std::string& why);
    bool FinishPruning(std::string& why);
    // After a removal failed that left the transaction open: logged, and pruning stops.
    bool PruneFailed(const Status& failed, std::string& why);

    StampWriter& stamps_;
    FileRowInserter files_;
    mutable std::mutex mutex_;
    std::condition_variable more_;  // the writer waits for rows
    std::condition_variable room_;  // the loop waits while the queue is full
    std::vector<Row> queue_;
    bool writing_ = false;  // the writer holds a batch taken from the queue
    bool stop_ = false;
    bool abandoned_ = false;
    CLogger& log_;
    RunRowsPruner* pruner_;
    std::string folder_;  // of the last file row written (the writer thread's own)
    bool failed_ = false;
    std::string failure_;
    std::thread thread_;
};

}  // namespace ark
