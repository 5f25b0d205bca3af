#include "log/logger.h"

#include "log/log_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/safe_open.h"

namespace ark {

CLogger::CLogger() = default;

CLogger::~CLogger() {
    StopLogger();
}

std::string CLogger::LogFile() const {
    std::lock_guard lock(mutex_);
    return logFile_;
}

void CLogger::SetLogFile(const std::string& path) {
    std::lock_guard lock(mutex_);
    logFile_ = path;
}

std::string CLogger::OpenError() const {
    std::lock_guard lock(mutex_);
    return openError_;
}

void CLogger::SetLogLevel(int level) {
    logLevel_.store(level, std::memory_order_relaxed);
    Log(kLogBasic, "LogLevel switched to " + std::to_string(level));
}

bool CLogger::StartLogger() {
    std::lock_guard lock(mutex_);
    StopLocked();
    // The log lies in the store, where anyone who can write the store can plant a name: a link
    // there would carry the lines into another file and a FIFO would hang the run, so only a
    // regular file is appended to.
    openError_.clear();
    const int fd = OpenRegularFile(logFile_, O_WRONLY | O_APPEND | O_CREAT, 0644, &openError_);
    if (fd < 0)
        return false;
    // Binary append: the CR LF line ends reach the file exactly as written.
    file_.reset(::fdopen(fd, "ab"));
    if (!file_) {
        openError_ = std::strerror(errno);
        ::close(fd);
    }
    open_.store(file_ != nullptr, std::memory_order_release);
    return file_ != nullptr;
}

void CLogger::StopLogger() {
    std::lock_guard lock(mutex_);
    StopLocked();
}

void CLogger::StopLocked() {
    file_.reset();
    open_.store(false, std::memory_order_release);
}

void CLogger::ClearLog() {
    std::lock_guard lock(mutex_);
    if (!file_)
        std::remove(logFile_.c_str());
}

void CLogger::Log(int level, const std::string& message) {
    if (level > LogLevel() || !IsOpen())
        return;
    // A name with a newline or another control byte (a file name may hold any byte but '/') could
    // otherwise end the line and forge the next; such a line is written escaped, every other one
    // exactly as given. Built before the lock: only the write itself is serialised.
    const std::string line = NowText() + ": " + (NeedsEscape(message) ? EscapeText(message) : message);
    std::lock_guard lock(mutex_);
    if (file_)
        WriteLine(line);
}

void CLogger::BlankLine() {
    std::lock_guard lock(mutex_);
    if (file_)
        WriteLine(" ");
}

void CLogger::WriteLine(const std::string& text) {
    std::FILE* f = file_.get();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fwrite("\r\n", 1, 2, f);
    // Handed to the kernel per line so that a run that crashes still leaves its log; no fsync,
    // which would cost a disk flush per message.
    std::fflush(f);
}

CLogger& RunLog() {
    static CLogger log;
    return log;
}

}  // namespace ark
