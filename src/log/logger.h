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
// the chosen level. Closed logs drop every message silently. Safe to call from any thread: a job's
// helper threads log straight into it, and each line reaches the file whole and in the order the
// calls took the log.
class CLogger {
  public:
    CLogger();
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    std::string LogFile() const;
    // Takes effect at the next StartLogger.
    void SetLogFile(const std::string& path);

    int LogLevel() const { return logLevel_.load(std::memory_order_relaxed); }
    // Stores the level, then logs at level 1 "LogLevel switched to N" (only when open).
    void SetLogLevel(int level);

    // Opens LogFile for appending (created if missing); false leaves the log closed, with the
    // reason in OpenError.
    bool StartLogger();
    // Why the last StartLogger failed (empty after one that succeeded).
    std::string OpenError() const;
    void StopLogger();
    // Deletes LogFile when the log is not open; failures are ignored.
    void ClearLog();
    void Log(int level, const std::string& message);
    // A line holding one space.
    void BlankLine();

    bool IsOpen() const { return open_.load(std::memory_order_acquire); }
    // Whether a message of `level` would be written now (open, and the level at most the chosen
    // one), for a caller that would otherwise build a costly message for nothing.
    bool Wants(int level) const { return level <= LogLevel() && IsOpen(); }

  private:
    // Callers hold mutex_.
    void WriteLine(const std::string& text);
    void StopLocked();

    mutable std::mutex mutex_;
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::string logFile_ = "C:\\LOGGER.TXT";
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::atomic<int> logLevel_ = kLogBasic;
    // Mirrors file_ != nullptr for the checks that take no lock (a closed log drops lines cheaply).
    std::atomic<bool> open_ = false;
    std::string openError_;
};

// The global run log, alive for the whole program.
CLogger& RunLog();

}  // namespace ark
