#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ark {

// How far a backup command of several sources has come, and how long it has left. Each source is
// weighed by its number of files: first the count of its previous run in the catalogue, replaced by
// its scan's count once the scan has ended (no scan of its own). The time left is the time taken
// so far scaled to the share left, once the estimate is stable: every source's count known (from a
// previous run or its scan), a few seconds gone and a little of the work done.
class CommandEstimate {
  public:
    // `previous[i]`: the files of source i's previous run; nullopt for a source never backed up.
    explicit CommandEstimate(std::vector<std::optional<std::int64_t>> previous);

    // Source `index`'s scan found `files` files.
    void SourceScanned(std::size_t index, std::int64_t files);
    // Source `index` has handled its file number `fileNumber` (1-based).
    void FileDone(std::size_t index, std::int64_t fileNumber);
    // Source `index` is over, whatever its end (a skipped source never scanned weighs nothing).
    void SourceEnded(std::size_t index);

    // The share of the whole command's files handled, 0 to 1.
    double Share() const;
    // Seconds left after `elapsedSeconds` of work; nullopt while the estimate is not yet stable.
    std::optional<double> SecondsLeft(double elapsedSeconds) const;

  private:
    struct Source {
        std::optional<std::int64_t> previous;
        std::optional<std::int64_t> scanned;
        std::int64_t done = 0;
        bool ended = false;
    };
    double Weight(const Source& s) const;
    std::vector<Source> sources_;
};

// The files of each source's newest run in the catalogue at `dbPath` (nullopt for a source without
// one, and for every source when the catalogue cannot be read).
std::vector<std::optional<std::int64_t>> PreviousRunFileCounts(const std::string& dbPath,
                                                               const std::vector<std::string>& sources);

// "34 % of the whole backup, about 5 minutes left" (the time left out while unknown).
std::string OverallText(double share, std::optional<double> secondsLeft);

}  // namespace ark
