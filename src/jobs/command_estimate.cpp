/*
 * Turns file counts per source into one progress share, a time left and a line of text.
 * PreviousRunFileCounts yields the starting weights by position, so an index must mean the same
 * source there, in the constructor and in later calls. Scan, file and end events only update that
 * source's entry; Share and SecondsLeft work everything out again from the entries when asked.
 */
#include "jobs/command_estimate.h"

#include <algorithm>
#include <cmath>

#include "catalogue/holds_table.h"
#include "catalogue/run_rows.h"
#include "catalogue/statement.h"

namespace ark {

namespace {

// Before the estimate settles, the time left would swing with every file.
constexpr double kStableSeconds = 5.0;
// Being above zero, this threshold also keeps SecondsLeft from dividing by a zero share.
constexpr double kStableShare = 0.02;

}  // namespace

CommandEstimate::CommandEstimate(std::vector<std::optional<std::int64_t>> previous) {
    for (const auto& p : previous)
        sources_.push_back({p, std::nullopt, 0, false});
}

void CommandEstimate::SourceScanned(std::size_t index, std::int64_t files) {
    if (index < sources_.size())
        sources_[index].scanned = std::max<std::int64_t>(files, 0);
}

void CommandEstimate::FileDone(std::size_t index, std::int64_t fileNumber) {
    // The maximum keeps progress from stepping back when a lower or repeated number arrives.
    if (index < sources_.size())
        sources_[index].done = std::max(sources_[index].done, fileNumber);
}

void CommandEstimate::SourceEnded(std::size_t index) {
    if (index >= sources_.size())
        return;
    Source& s = sources_[index];
    s.ended = true;
    // What was not reached is not going to be: the source weighs what it did.
    s.scanned = s.done;
}

// The scan's count wins over the previous run's. With known counts of 100 and 300, a source
// without either weighs 200; with no count known at all, each weighs 1.
double CommandEstimate::Weight(const Source& s) const {
    if (s.scanned)
        return static_cast<double>(*s.scanned);
    if (s.previous)
        return static_cast<double>(*s.previous);
    // A source never backed up weighs as much as the others do on average until its scan says.
    double known = 0;
    int n = 0;
    for (const Source& o : sources_)
        if (o.scanned || o.previous) {
            known += static_cast<double>(o.scanned ? *o.scanned : *o.previous);
            ++n;
        }
    return n > 0 ? known / n : 1.0;
}

double CommandEstimate::Share() const {
    double total = 0, done = 0;
    for (const Source& s : sources_) {
        const double weight = Weight(s);
        total += weight;
        // Capped at the weight, so a source that has outgrown its previous count cannot pass for
        // work done in another: 120 files done against a weight of 100 count as 100.
        done += std::min(static_cast<double>(s.done), weight);
    }
    // No weight means nothing to divide by: complete if every source has ended, otherwise not
    // begun.
    if (total <= 0)
        return sources_.empty() ||
                       std::all_of(sources_.begin(), sources_.end(), [](const Source& s) { return s.ended; })
                   ? 1.0
                   : 0.0;
    return std::clamp(done / total, 0.0, 1.0);
}

std::optional<double> CommandEstimate::SecondsLeft(double elapsedSeconds) const {
    for (const Source& s : sources_)
        if (!s.scanned && !s.previous)
            return std::nullopt;
    const double share = Share();
    if (elapsedSeconds < kStableSeconds || share < kStableShare)
        return std::nullopt;
    // After 60 seconds at a share of 0.25 this gives 60 * 0.75 / 0.25 = 180 seconds.
    return elapsedSeconds * (1.0 - share) / share;
}

std::vector<std::optional<std::int64_t>> PreviousRunFileCounts(const std::string& dbPath,
                                                               const std::vector<std::string>& sources) {
    std::vector<std::optional<std::int64_t>> counts(sources.size());
    CatalogueConnection db;
    if (!db.Open(dbPath, CatalogueConnection::Mode::kReadOnly))
        return counts;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::optional<std::int64_t> newest;
        // A failed read or a missing run leaves only this source at nullopt; the others are still
        // counted.
        if (!NewestRunOf(db, sources[i], newest) || !newest)
            continue;
        std::int64_t files = 0;
        if (CountRunFiles(db, *newest, files))
            counts[i] = files;
    }
    return counts;
}

std::string OverallText(double share, std::optional<double> secondsLeft) {
    // Rounded down, so 100 % appears only once the share is really 1.
    std::string text = std::to_string(static_cast<int>(std::floor(std::clamp(share, 0.0, 1.0) * 100.0))) +
                       " % of the whole backup";
    if (!secondsLeft)
        return text;
    // Rounded up: 61 seconds read as 2 minutes, and 3599 seconds become 60 minutes, shown as 1 h
    // 00 min.
    const auto minutes = static_cast<std::int64_t>(std::ceil(*secondsLeft / 60.0));
    if (*secondsLeft < 60)
        text += ", less than a minute left";
    else if (minutes < 60)
        text += ", about " + std::to_string(minutes) + (minutes == 1 ? " minute left" : " minutes left");
    else
        text += ", about " + std::to_string(minutes / 60) + " h " + (minutes % 60 < 10 ? "0" : "") +
                std::to_string(minutes % 60) + " min left";
    return text;
}

}  // namespace ark
