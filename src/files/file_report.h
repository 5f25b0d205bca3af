#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace ark {

class CLogger;
class CErrHandler;

// Where a file helper says what it did: its run-log lines and the failures it reports. The helpers
// are given one by their caller instead of reaching for the program's log and error handler, so a
// job's helpers write to that job's log, and a copy on a helper thread can have its lines kept until
// its file's turn.
class FileReport {
  public:
    virtual ~FileReport() = default;
    // Whether a line of `level` would be written now (a costly line can then be left unbuilt).
    virtual bool Wants(int level) const = 0;
    virtual void Log(int level, const std::string& text) = 0;
    // A failure numbered `code`, reported as raised inside the procedure `procedure`.
    virtual void Fail(std::int32_t code, const std::string& text, const char* procedure) = 0;
    // A failure a helper answered instead of reporting: its number and message, as raised inside
    // `procedure` (the helper's name, which the report has always shown).
    void Report(const Status& failure, const char* procedure) {
        Fail(failure.number(), failure.message(), procedure);
    }
};

// Straight into a run log and an error sink (neither owned; both outlive the report).
class DirectReport final : public FileReport {
  public:
    DirectReport(CLogger& log, CErrHandler& errors) : log_(log), errors_(errors) {}
    bool Wants(int level) const override;
    void Log(int level, const std::string& text) override;
    void Fail(std::int32_t code, const std::string& text, const char* procedure) override;

  private:
    CLogger& log_;
    CErrHandler& errors_;
};

// Kept, in order, until Release hands it on. The restore copies files on helper threads while its
// own thread finishes the earlier files: each copy's lines and failures are held with its file and
// released when that file is finished, so the log tells of the files in their order, each whole.
// Used by one thread at a time; it may be moved between threads between uses.
class HeldReport final : public FileReport {
  public:
    // Every line is held (the level is judged by the report it is released to).
    bool Wants(int) const override { return true; }
    void Log(int level, const std::string& text) override;
    void Fail(std::int32_t code, const std::string& text, const char* procedure) override;
    // Passes everything held to `to` in the order it came, and forgets it.
    void Release(FileReport& to);
    bool Empty() const { return entries_.empty(); }

  private:
    struct Entry {
        bool failure = false;
        std::int32_t levelOrCode = 0;
        std::string text;
        const char* procedure = nullptr;
    };
    std::vector<Entry> entries_;
};

}  // namespace ark
