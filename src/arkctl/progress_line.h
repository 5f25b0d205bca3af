#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ark::ctl {

// The text of one progress line: "120/5000 files, 12.3 MB, 4.1 MB/s, 00:00:03" (the total left out
// when it is 0; megabytes of 1,024,000 bytes; elapsed time as hh:mm:ss).
std::string FormatProgress(std::uint64_t files, std::uint64_t totalFiles, std::uint64_t bytes,
                           std::chrono::milliseconds elapsed);

// A progress line on a terminal, rewritten in place with "\r" a few times a second. Prints nothing
// at all when its stream is not a terminal (a script, a pipe, cron), so output stays clean.
class ProgressLine {
  public:
    explicit ProgressLine(std::FILE* out = stdout);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Forces the line on or off whatever the stream is (tests, --progress style options).
    void SetEnabled(bool on) { enabled_ = on; }
    bool Enabled() const { return enabled_; }
    // Shows the counts, and `extra` after them when given, when the last update is old enough (or
    // `force`).
    void Update(std::uint64_t files, std::uint64_t totalFiles, std::uint64_t bytes, bool force = false,
                const std::string& extra = std::string());
    // Ends the line (a newline) when anything was shown, so later output starts on a line of its own.
    void Finish();

  private:
    std::FILE* out_;
    bool enabled_;
    bool shown_ = false;
    std::size_t lastWidth_ = 0;
    std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace ark::ctl
