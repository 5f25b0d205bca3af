#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace ark {

// Message levels of the run log.
enum LogLevelValue : int { kLogBasic = 1, kLogAdvanced = 2, kLogTrace = 3 };

// The run log: a dated text file in the store's Logs folder, appended to, one line per message
// ("dd/mm/yyyy hh:mm:ss: message" ended by CR LF), written when the message's level is at most
// the chosen level. Closed logs drop every message silently. Messages, starts and stops may come
// from any thread (a job's worker and the window's thread): each line is written whole.
class CLogger {
  public:
    CLogger();
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    const std::string& LogFile() const { return logFile_; }
    // Takes effect at the next StartLogger.
    void SetLogFile(const std::string& path) { logFile_ = path; }

    int LogLevel() const { return logLevel_.load(); }
    // Stores the level, then logs at level 1 "LogLevel switched to N" (only when open).
    void SetLogLevel(int level);

    // Opens LogFile for appending (created if missing); false leaves the log closed, with the
    // reason in OpenError.
    bool StartLogger();
    // Why the last StartLogger failed (empty after one that succeeded).
    const std::string& OpenError() const { return openError_; }
    void StopLogger();
    // Deletes LogFile when the log is not open; failures are ignored.
    void ClearLog();
    void Log(int level, const std::string& message);
    // A line holding one space.
    void BlankLine();

    bool IsOpen() const;

  private:
    // Called with mutex_ held.
    void WriteLine(const std::string& text);
    void CloseLocked();

    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::string logFile_ = "C:\\LOGGER.TXT";
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::atomic<int> logLevel_{kLogBasic};
    mutable std::mutex mutex_;  // guards file_ and openError_, and keeps each line whole
    std::string openError_;
};

// The global run log, alive for the whole program.
CLogger& RunLog();

}  // namespace ark
