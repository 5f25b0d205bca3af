/*
 * Hands file rows and stamps from the file loop to one thread, which writes them to the catalogue
 * in batches. AddFile and AddStamp build a Row and Push queues it; Work swaps out the whole queue
 * and passes each row to Write without holding the mutex, so the loop can go on queueing during
 * slow inserts. The mutex guards the queue, the flags and the failure text, while folder_ and the
 * pruner belong to the writer thread. Finish drains the queue and Abandon empties it, and both
 * join the thread.
 */
#include "backup/row_writer.h"

#include <utility>

#include "catalogue/text_rules.h"
#include "files/fs_common.h"
#include "log/logger.h"
#include "platform/events.h"

namespace ark {

namespace {

// Rows queued before the loop waits for the writer: enough to ride out a slow commit of the
// engine's page cache, small enough to stay a few megabytes.
constexpr std::size_t kMaxQueued = 16384;

}  // namespace

RowWriter::RowWriter(CDatabase& db, StampWriter& stamps, CLogger& log, RunRowsPruner* pruner)
    : stamps_(stamps), files_(db.Access().Handle()), log_(log), pruner_(pruner) {
    // Needs no lock, because the thread that shares the queue starts on the next line, after every
    // member is initialised.
    queue_.reserve(1024);
    thread_ = std::thread([this] { Work(); });
}

RowWriter::~RowWriter() {
    Finish();
}

void RowWriter::AddFile(std::int32_t bid, std::string md5, std::string path, std::string stored,
                        std::int64_t size) {
    Row row;
    row.isFile = true;
    row.bid = bid;
    row.md5 = std::move(md5);
    row.path = std::move(path);
    row.stored = std::move(stored);
    row.size = size;
    Push(std::move(row));
}

void RowWriter::AddStamp(std::string path, const PathStamp& stamp, std::string md5, std::string xattrs,
                         std::string holes) {
    Row row;
    row.path = std::move(path);
    row.stamp = stamp;
    row.md5 = std::move(md5);
    row.xattrs = std::move(xattrs);
    row.holes = std::move(holes);
    Push(std::move(row));
}

void RowWriter::Push(Row row) {
    std::unique_lock lock(mutex_);
    // The bound covers the queue only. With a full batch also in the writer's hands, up to 2 *
    // 16384 = 32768 rows can be in memory. A failure or a stop ends the wait too, or the loop
    // could block on a writer that has gone.
    room_.wait(lock, [this] { return queue_.size() < kMaxQueued || failed_ || stop_; });
    // After a failure nothing more is written: the run fails and rolls back.
    if (failed_ || stop_)
        return;
    // A writer busy with a batch looks at the queue again before it waits, so a signal is needed
    // only when it may be asleep.
    const bool wake = queue_.empty() && !writing_;
    queue_.push_back(std::move(row));
    if (wake)
        more_.notify_one();
}

bool RowWriter::Failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

std::string RowWriter::Failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// Can be called again, as the destructor does: the thread is joined once and the answer is still
// the recorded result.
bool RowWriter::Finish() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    more_.notify_one();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mutex_);
    return !failed_;
}

// A batch the writer has already taken is still written to its end or first failure, and the join
// waits for that.
void RowWriter::Abandon() {
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        stop_ = true;
        abandoned_ = true;
    }
    more_.notify_one();
    room_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void RowWriter::Work() {
    MarkHelperThread("ark-catalogue");
    std::vector<Row> batch;
    std::unique_lock lock(mutex_);
    while (true) {
        more_.wait(lock, [this] { return !queue_.empty() || stop_; });
        // The stop counts only once the queue is empty, so rows queued before Finish are still
        // written.
        if (queue_.empty() && stop_) {
            // The run rolls back when abandoned: nothing more is worth removing.
            if (abandoned_ || !pruner_)
                return;
            // Pruning works on the database, so the mutex is released and Failed can answer
            // meanwhile.
            lock.unlock();
            std::string why;
            const bool pruned = FinishPruning(why);
            lock.lock();
            if (!pruned) {
                failed_ = true;
                failure_ = std::move(why);
            }
            return;
        }
        // The swap takes all waiting rows in one step and leaves the queue the emptied buffer of
        // the previous batch.
        batch.swap(queue_);
        writing_ = true;
        room_.notify_all();
        lock.unlock();
        bool ok = true;
        std::string why;
        for (const Row& row : batch) {
            if (!Write(row, why)) {
                ok = false;
                break;
            }
        }
        batch.clear();
        lock.lock();
        writing_ = false;
        if (!ok) {
            failed_ = true;
            failure_ = std::move(why);
            queue_.clear();
            room_.notify_all();
            return;
        }
    }
}

// An open transaction means this run's rows are still there, so a failed prune is only logged. If
// the engine has ended the transaction those rows are lost, and the run must fail.
bool RowWriter::PruneFailed(const Status& failed, std::string& why) {
    if (pruner_->TransactionOpen()) {
        log_.Log(kLogAdvanced, "Rows of deleted runs not pruned: " + failed.message());
        return true;
    }
    why = "Cannot prune the rows of deleted runs: " + failed.message();
    return false;
}

bool RowWriter::PruneFolder(std::string& why) {
    if (!pruner_ || !pruner_->Active() || folder_.empty())
        return true;
    const Status pruned = pruner_->Folder(EncodeStoredPath(folder_));
    return pruned ? true : PruneFailed(pruned, why);
}

bool RowWriter::FinishPruning(std::string& why) {
    if (!PruneFolder(why))
        return false;
    folder_.clear();
    if (!pruner_->Active())
        return true;
    const Status finished = pruner_->Finish();
    return finished ? true : PruneFailed(finished, why);
}

bool RowWriter::Write(const Row& row, std::string& why) {
    if (row.isFile && pruner_) {
        // The rows of one folder come together: once the next folder begins, the deleted runs'
        // rows of the last one go while their pages are still in memory.
        std::string folder = FSGetPathPart(row.path);
        // For files a/1, a/2, b/1 the rows of folder a are pruned just before b/1 is inserted. The
        // last folder has no successor, so FinishPruning handles it.
        if (folder != folder_) {
            if (!PruneFolder(why))
                return false;
            folder_ = std::move(folder);
        }
    }
    if (row.isFile) {
        if (const Status inserted = files_.Insert(row.bid, row.md5, row.path, row.stored, row.size);
            !inserted) {
            why = "Cannot record " + row.path + ": " + inserted.message();
            return false;
        }
        stamps_.FileRecorded(row.path, row.md5);
        return true;
    }
    EntryDetail detail;
    detail.xattrs = row.xattrs;
    detail.holes = row.holes;
    if (stamps_.Add(row.path, row.stamp, row.md5,
                    row.xattrs.empty() && row.holes.empty() ? nullptr : &detail))
        return true;
    why = "Cannot record the stamp of " + row.path + ": " + stamps_.Error();
    return false;
}

}  // namespace ark
