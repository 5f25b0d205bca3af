#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalogue/run_rows.h"
#include "catalogue/statement.h"
#include "platform/mounted_tree.h"
#include "platform/status.h"

namespace ark {

// The name of a run's folder in the mounted view: the run's number and its date,
// "12-2026-12-19_040001"; the number alone when the recorded date has another form.
std::string RunFolderName(std::int64_t bid, const std::string& datebk);

// The runs of a store as a read-only tree, for a file manager to browse and copy old versions:
// "<run>-<date>/<source path>/..." for every run, or one run's "<source path>/..." at the top.
// Files are read straight from their stored copies, opened as every reader of the store opens
// them (OpenStoredCopy: no link followed, a regular file of the recorded size), and a copy whose
// content is not that of its digest reads as an I/O error, never as wrong bytes. Links, special
// files, modes, owners and times are shown as the run recorded them.
//
// The catalogue is opened read-only and read only while a request needs it (the run list, at
// most every few seconds, and a run's rows when it is first entered), so a backup running beside
// the mount is never held up for longer than one such read.
class MountedRuns : public MountedTree {
  public:
    struct Options {
        std::string catalogue;    // the store's db/Backup.db
        std::string filesFolder;  // the store's Files folder
        std::optional<std::int64_t> run;
        // The owner shown for what no run recorded an owner for (the folders above a source).
        std::int64_t uid = 0;
        std::int64_t gid = 0;
    };
    explicit MountedRuns(Options options);
    ~MountedRuns() override;
    MountedRuns(const MountedRuns&) = delete;
    MountedRuns& operator=(const MountedRuns&) = delete;

    // Opens the catalogue and reads the run list; with a run asked for, insists that it exists.
    Status Start();

    int Attributes(const std::string& path, MountedAttributes& attributes) override;
    int List(const std::string& path,
             std::vector<std::pair<std::string, MountedAttributes>>& entries) override;
    int LinkTarget(const std::string& path, std::string& target) override;
    int Open(const std::string& path, std::unique_ptr<MountedFile>& file) override;

  private:
    struct Node {
        MountedAttributes attributes;
        std::string target;  // a link's text
        std::string md5;     // a file's content; empty for an empty file, which has no stored copy
        std::map<std::string, std::size_t> children;
    };
    struct RunTree {
        std::int64_t bid = 0;
        std::vector<Node> nodes;  // nodes[0] is the run's own folder
    };
    // What a path names: the mount's root, or a node of a run's tree.
    struct Found {
        bool root = false;
        const RunTree* tree = nullptr;
        const Node* node = nullptr;
    };

    int Resolve(const std::string& path, Found& found);
    // The run list, read again when it is older than a few seconds (runs come and go beside us).
    Status RefreshRuns(bool force = false);
    // The tree of a run, read on first use and kept for the last few runs entered.
    int TreeOf(const RunRow& run, RunTree*& tree);
    Status LoadTree(const RunRow& run, RunTree& tree);
    // Lays out one run's tree from its rows and stamps (see LoadTree).
    class TreeBuilder;
    MountedAttributes RootAttributes() const;

    Options options_;
    // Guards everything below: the catalogue connection, the run list, the trees and the set of
    // checked copies. Reading and checking a stored copy happen outside it.
    std::mutex mutex_;
    CatalogueConnection db_;
    std::map<std::string, RunRow> runs_;         // by folder name
    std::int64_t runsReadAt_ = 0;                // monotonic ns
    std::list<std::unique_ptr<RunTree>> trees_;  // most recently used first
    // Stored copies whose content was found to be that of their digest, by digest and by the
    // stamp of the file read, so that a file opened again is not read through twice.
    std::set<std::string> verified_;
};

}  // namespace ark
