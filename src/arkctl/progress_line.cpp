/*
 * Formats the progress of a job and keeps one terminal line up to date with it. Update drops calls
 * that come too soon, formats the counts through FormatProgress, pads over the remains of the
 * previous text and records that something is on screen. Finish uses that record to end the line,
 * and the destructor calls it too, so the stream must outlive the object.
 */
#include "arkctl/progress_line.h"

#include <unistd.h>

namespace ark::ctl {

namespace {
constexpr auto kInterval = std::chrono::milliseconds(200);
}  // namespace

std::string FormatProgress(std::uint64_t files, std::uint64_t totalFiles, std::uint64_t bytes,
                           std::chrono::milliseconds elapsed) {
    const double seconds = static_cast<double>(elapsed.count()) / 1000.0;
    const double megabytes = static_cast<double>(bytes) / 1024000.0;
    // With no time elapsed the rate is 0, which avoids a division by zero.
    const double rate = seconds > 0 ? megabytes / seconds : 0.0;
    // Whole seconds, split when printed: 3,725,000 ms is 3725 s, shown as 01:02:05.
    const long long total = elapsed.count() / 1000;
    char text[160];
    if (totalFiles > 0)
        std::snprintf(text, sizeof text, "%llu/%llu files, %.1f MB, %.1f MB/s, %02lld:%02lld:%02lld",
                      static_cast<unsigned long long>(files), static_cast<unsigned long long>(totalFiles),
                      megabytes, rate, total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%llu files, %.1f MB, %.1f MB/s, %02lld:%02lld:%02lld",
                      static_cast<unsigned long long>(files), megabytes, rate, total / 3600, total / 60 % 60,
                      total % 60);
    return text;
}

// Setting last_ one interval before the start lets the first Update through without force.
ProgressLine::ProgressLine(std::FILE* out)
    : out_(out),
      enabled_(::isatty(::fileno(out)) == 1),
      start_(std::chrono::steady_clock::now()),
      last_(start_ - kInterval) {}

ProgressLine::~ProgressLine() {
    Finish();
}

void ProgressLine::Update(std::uint64_t files, std::uint64_t totalFiles, std::uint64_t bytes, bool force,
                          const std::string& extra) {
    if (!enabled_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < kInterval)
        return;
    last_ = now;
    std::string text = FormatProgress(files, totalFiles, bytes,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(now - start_));
    if (!extra.empty())
        text += "; " + extra;
    // The width is taken before padding, so the next call compares with the visible text: 45
    // characters after 50 get 5 spaces.
    const std::size_t width = text.size();
    // A shorter line must blank what is left of the longer one before it.
    if (width < lastWidth_)
        text.append(lastWidth_ - width, ' ');
    lastWidth_ = width;
    std::fprintf(out_, "\r%s", text.c_str());
    // The text has no newline, so a line-buffered terminal stream could hold it back without this
    // flush.
    std::fflush(out_);
    shown_ = true;
}

// Clearing shown_ makes a second call, such as the destructor's after an explicit one, print
// nothing.
void ProgressLine::Finish() {
    if (shown_) {
        std::fputc('\n', out_);
        std::fflush(out_);
        shown_ = false;
    }
}

}  // namespace ark::ctl
