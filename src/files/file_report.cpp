/*
 * Passes log lines and failures straight to the logger and error handler, or queues both in one
 * list that Release replays into another report.
 */
#include "files/file_report.h"

#include "log/error_handler.h"
#include "log/logger.h"

namespace ark {

bool DirectReport::Wants(int level) const {
    return log_.Wants(level);
}

void DirectReport::Log(int level, const std::string& text) {
    log_.Log(level, text);
}

void DirectReport::Fail(std::int32_t code, const std::string& text, const char* procedure) {
    // The report names the procedure the failure happened in, on top of the caller's own.
    ProcScope scope(errors_, procedure ? procedure : "");
    errors_.HandleError(code, text);
}

void HeldReport::Log(int level, const std::string& text) {
    entries_.push_back({false, level, text, nullptr});
}

void HeldReport::Fail(std::int32_t code, const std::string& text, const char* procedure) {
    // Only the pointer is kept, not the characters, so `procedure` must stay valid until Release,
    // as a string literal does.
    entries_.push_back({true, code, text, procedure});
}

void HeldReport::Release(FileReport& to) {
    for (const Entry& entry : entries_) {
        // For a failure levelOrCode is an error number, not a level, so it skips the Wants test.
        if (entry.failure)
            to.Fail(entry.levelOrCode, entry.text, entry.procedure);
        else if (to.Wants(entry.levelOrCode))
            to.Log(entry.levelOrCode, entry.text);
    }
    entries_.clear();
}

}  // namespace ark
