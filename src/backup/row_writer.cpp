#include "backup/row_writer.h"

#include <utility>

#include "platform/events.h"

namespace ark {

namespace {

// Rows queued before the loop waits for the writer: enough to ride out a slow commit of the
// engine's page cache, small enough to stay a few megabytes.
constexpr std::size_t kMaxQueued = 16384;

}  // namespace

RowWriter::RowWriter(CDatabase& db, StampWriter& stamps) : db_(db), stamps_(stamps) {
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
    room_.wait(lock, [this] { return queue_.size() < kMaxQueued || failed_ || stop_; });
    // After a failure nothing more is written: the run fails and rolls back.
    if (failed_ || stop_)
        return;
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

void RowWriter::Abandon() {
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        stop_ = true;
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
        if (queue_.empty() && stop_)
            return;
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

bool RowWriter::Write(const Row& row, std::string& why) {
    if (row.isFile) {
        db_.AddBackupRecord(row.bid, row.md5, row.path, row.stored, std::to_string(row.size), true);
        if (!db_.Access().Err()) {
            stamps_.FileRecorded(row.path, row.md5);
            return true;
        }
        why = "Cannot record " + row.path + ": " + db_.Access().ErrMsg();
        return false;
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
