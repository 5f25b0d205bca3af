#include "restore/find_files.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "catalogue/file_names.h"
#include "catalogue/statement.h"

namespace ark {

namespace {

// The distinct files whose folded name holds `part`, from the names index and from the Files rows
// the index has not taken in yet (all of them for a store without the index).
Status MatchingFiles(CatalogueConnection& db, const std::string& part, std::set<std::string>& files) {
    Statement hasIndex(db, "SELECT count(*) FROM sqlite_master WHERE name = 'FileNames'");
    if (!hasIndex.Step())
        return hasIndex.status();
    std::int64_t from = 0;
    if (hasIndex.Int(0) > 0) {
        Statement names(db, "SELECT file FROM FileNames WHERE instr(name, ?1) > 0");
        names.Bind(1, part);
        while (names.Step())
            files.insert(names.Text(0));
        if (!names.ok())
            return names.status();
        Statement state(db, "SELECT max_fid FROM FileNamesState LIMIT 1");
        if (state.Step())
            from = state.Int(0);
        if (!state.ok())
            return state.status();
    }
    // By rowid: DISTINCT would walk the whole file index to skip the rows below.
    Statement rest(db, "SELECT file FROM Files WHERE fid > ?1");
    rest.Bind(1, from);
    while (rest.Step()) {
        std::string file = rest.Text(0);
        if (FoldedFileName(file).find(part) != std::string::npos)
            files.insert(std::move(file));
    }
    return rest.status();
}

}  // namespace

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
    if (Status matched = MatchingFiles(db, FoldForSearch(query.part), files); !matched) {
        result.status = Status::Error("the catalogue cannot be read: " + matched.message());
        return result;
    }
    Statement versions(
        db,
        "SELECT f.bid, b.datebk, b.source, f.md5, f.size FROM Files f JOIN Backups b ON b.bid = "
        "f.bid WHERE f.file = ?1 AND (?2 = '' OR b.source = ?2) ORDER BY f.bid, f.fid");
    std::size_t listed = 0;
    for (const std::string& file : files) {
        versions.Reset();
        versions.Bind(1, file).Bind(2, query.source);
        std::string previousMd5;
        std::int64_t previousRun = 0;
        bool any = false;
        while (versions.Step()) {
            const std::int64_t run = versions.Int(0);
            if (run == previousRun)
                continue;  // one version per run
            FoundVersion v;
            v.file = file;
            v.run = run;
            v.date = versions.Text(1);
            v.source = versions.Text(2);
            v.md5 = versions.Text(3);
            v.size = std::strtoll(versions.Text(4).c_str(), nullptr, 10);
            v.changed = previousRun == 0 || v.md5 != previousMd5;
            previousRun = run;
            previousMd5 = v.md5;
            if (query.run != 0 && run != query.run)
                continue;
            if (!any && query.maxFiles != 0 && listed == query.maxFiles) {
                result.truncated = true;
                return result;
            }
            any = true;
            result.versions.push_back(std::move(v));
        }
        if (!versions.ok()) {
            result.status = Status::Error("the catalogue cannot be read: " + versions.status().message());
            return result;
        }
        listed += any;
    }
    return result;
}

}  // namespace ark
