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

void CLogger::SetLogLevel(int level) {
    logLevel_ = level;
    Log(kLogBasic, "LogLevel switched to " + std::to_string(level));
}

bool CLogger::StartLogger() {
    std::lock_guard lock(mutex_);
    CloseLocked();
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
    return file_ != nullptr;
}

void CLogger::StopLogger() {
    std::lock_guard lock(mutex_);
    CloseLocked();
}

void CLogger::CloseLocked() {
    file_.reset();
}

bool CLogger::IsOpen() const {
    std::lock_guard lock(mutex_);
    return file_ != nullptr;
}

void CLogger::ClearLog() {
    std::lock_guard lock(mutex_);
    if (!file_)
        std::remove(logFile_.c_str());
}

void CLogger::Log(int level, const std::string& message) {
    // A name with a newline or another control byte (a file name may hold any byte but '/') could
    // otherwise end the line and forge the next; such a line is written escaped, every other one
    // exactly as given.
    if (level > logLevel_.load())
        return;
    std::lock_guard lock(mutex_);
    if (file_)
        WriteLine(NowText() + ": " + (NeedsEscape(message) ? EscapeText(message) : message));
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
