/*
 * Finds the stored versions of files whose name holds the wanted text, reading the catalogue
 * without writing to it. The matching names go into a set, so files are handled once each and in
 * sorted order. The rows of each file are then reduced to one version per run and compared with
 * the run before. On an error the status is set, and versions already gathered stay in the result.
 */
#include "restore/find_files.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "catalogue/file_names.h"
#include "catalogue/listings.h"
#include "catalogue/statement.h"

namespace ark {

FindResult FindFiles(const std::string& dbPath, const FindQuery& query) {
    FindResult result;
    if (query.part.empty()) {
        result.status = Status::Error("nothing to find: the name to look for is empty");
        return result;
    }
    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadOnly); !opened) {
        result.status = opened;
        return result;
    }
    std::set<std::string> files;
    if (Status matched = SelectFilesWhoseNameHolds(db, FoldForSearch(query.part), files); !matched) {
        result.status = Status::Error("the catalogue cannot be read: " + matched.message());
        return result;
    }
    FileVersionsLookup versions(db);
    std::vector<FileVersionSourceRow> rows;
    std::size_t listed = 0;
    for (const std::string& file : files) {
        if (Status read = versions.Rows(file, query.source, rows); !read) {
            result.status = Status::Error("the catalogue cannot be read: " + read.message());
            return result;
        }
        std::string previousMd5;
        // 0 stands for no run yet. Only neighbouring rows are compared, so the rows of one run
        // must come together.
        std::int64_t previousRun = 0;
        bool any = false;
        for (FileVersionSourceRow& row : rows) {
            const std::int64_t run = row.bid;
            if (run == previousRun)
                continue;  // one version per run
            FoundVersion v;
            v.file = file;
            v.run = run;
            v.date = std::move(row.date);
            v.source = std::move(row.source);
            v.md5 = std::move(row.md5);
            v.size = std::strtoll(row.size.c_str(), nullptr, 10);
            // Judged before the run filter below: runs 3, 5 and 8 with sums A, A and B give true,
            // false and true, and asking for run 5 alone still gives false.
            v.changed = previousRun == 0 || v.md5 != previousMd5;
            previousRun = run;
            previousMd5 = v.md5;
            if (query.run != 0 && run != query.run)
                continue;
            // The limit counts files, not versions, and is tested at a file's first listed
            // version. With a limit of 2, a third file with a version to list sets `truncated`;
            // exactly two files do not.
            if (!any && query.maxFiles != 0 && listed == query.maxFiles) {
                result.truncated = true;
                return result;
            }
            any = true;
            result.versions.push_back(std::move(v));
        }
        // Adds 1 only for a file that had a version listed, so files emptied by the run filter do
        // not use up the limit.
        listed += any;
    }
    return result;
}

}  // namespace ark
