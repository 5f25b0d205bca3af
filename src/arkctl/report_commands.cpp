// The commands that report on the catalogue: diff (what changed between two runs) and stats (what
// the store holds and how much deduplication saves).

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "arkctl/cli.h"
#include "arkctl/output.h"
#include "catalogue/listings.h"
#include "catalogue/statement.h"
#include "catalogue/text_rules.h"
#include "restore/restore.h"
#include "shell/store.h"

namespace ark::ctl {

namespace {

// What diff keeps of a file in one run: the digest decides whether its content changed, and the
// size serves the listing and the sums.
struct FileState {
    std::string digest;
    std::uint64_t size = 0;
};

// The files of run `bid` (at or below `key` when it is not empty: a file's key, or a folder's with
// its closing separator), by their stored path; false (message printed) on a catalogue error.
bool LoadRunFiles(CatalogueConnection& db, std::int64_t bid, const std::string& key,
                  std::map<std::string, FileState>& files, int& rc) {
    // The rows are read completely before the map is touched, so a failed read leaves `files` as
    // it was and only sets rc.
    std::vector<FileRow> rows;
    if (const Status read = SelectRunFiles(db, bid, key, rows); !read) {
        rc = Fail(ExitCode::kFailed, "the catalogue cannot be read: " + read.message());
        return false;
    }
    // The map orders the files by stored path, and emplace keeps the first row if a path comes
    // twice. The size arrives as text; text that does not start with a number counts as 0.
    for (const FileRow& row : rows)
        files.emplace(row.file, FileState{row.md5, std::strtoull(row.size.c_str(), nullptr, 10)});
    return true;
}

// Tells a failed read from a run that is not there by the message, but returns false for both with
// rc set, so the caller can return rc at once.
bool RunExists(CatalogueConnection& db, std::int64_t bid, int& rc) {
    std::optional<RunRow> run;
    if (const Status read = FindRun(db, bid, run); !read)
        rc = Fail(ExitCode::kFailed, "the catalogue cannot be read: " + read.message());
    else if (!run)
        rc = Fail(ExitCode::kFailed, "there is no run " + std::to_string(bid));
    return run.has_value();
}

// The key is the stored form of the path and is decoded before printing. The closing brace comes
// last, which CmdDiff relies on when it adds members to a changed file.
std::string FileJson(const std::string& key, const FileState& f) {
    return "{" + JsonPathMember("path", DecodeStoredPath(key)) + ", \"size\": " + std::to_string(f.size) +
           ", \"digest\": " + JsonString(f.digest) + "}";
}

}  // namespace

// ---- diff ----

int CmdDiff(Context& ctx) {
    // The command has no options of its own, so the callback has nothing to record. Arguments are
    // checked in full before the store is opened, and a usage error therefore never depends on the
    // state of the store.
    const OptionParse parse = ParseOptions(ctx, "", {}, [](int, const std::string&) { return true; });
    if (!parse.ok)
        return 2;
    if (parse.help) {
        std::printf(
            "%s\nLists what changed from run RUN1 to run RUN2 (only at or below PATH when given): the files\n"
            "added (+), removed (-) and changed (M, another content), with their sizes, and a summary.\n",
            UsageOf("diff").c_str());
        return 0;
    }
    const auto& p = parse.positional;
    if (p.size() < 2)
        return UsageError("diff", p.empty() ? "missing RUN1 and RUN2" : "missing RUN2");
    if (p.size() > 3)
        return UsageError("diff", "too many arguments");
    std::int64_t runs[2] = {0, 0};
    // Both numbers are parsed before either is looked up, so a malformed RUN2 is reported even
    // when RUN1 does not exist.
    for (int i = 0; i < 2; ++i) {
        const auto number = ParseRunNumber(p[static_cast<std::size_t>(i)]);
        if (!number)
            return UsageError("diff",
                              "'" + ShowText(p[static_cast<std::size_t>(i)]) + "' is not a run number");
        runs[i] = *number;
    }
    if (int rc = RequireStore(ctx))
        return rc;
    CatalogueConnection db;
    if (Status opened = db.Open(ctx.store.CataloguePath(), CatalogueConnection::Mode::kReadOnly); !opened)
        return Fail(ExitCode::kFailed, opened.message());
    int rc = 0;
    // The lookups stop at the first run that fails, so rc holds that run's error and one message
    // is printed. Checking here makes an unknown run an error instead of one side of a comparison.
    if (!RunExists(db, runs[0], rc) || !RunExists(db, runs[1], rc))
        return rc;
    // An empty key means the whole run; a PATH argument is first turned into the catalogue's form,
    // the one that the stored paths are selected by.
    const std::string key = p.size() > 2 ? CataloguePath(p[2]) : std::string();
    std::map<std::string, FileState> before, after;
    if (!LoadRunFiles(db, runs[0], key, before, rc) || !LoadRunFiles(db, runs[1], key, after, rc))
        return rc;
    // A path found in just one of the runs is an ordinary result, with its files added or removed.
    // Only when both sides are empty is the path itself reported as unknown.
    if (!key.empty() && before.empty() && after.empty())
        return Fail(ExitCode::kFailed, ShowText(DecodeStoredPath(key)) + " is in neither run " +
                                           std::to_string(runs[0]) + " nor run " + std::to_string(runs[1]));
    std::vector<std::pair<std::string, FileState>> added, removed;
    std::vector<std::pair<std::string, std::pair<FileState, FileState>>> changed;
    // The first pass finds removed and changed files by looking up each old path in the new run;
    // the second finds the added ones. Equal digests mean unchanged, whatever the sizes say. A
    // renamed file appears as one removal and one addition, since the path is the key.
    for (const auto& [file, state] : before) {
        const auto it = after.find(file);
        if (it == after.end())
            removed.emplace_back(file, state);
        else if (it->second.digest != state.digest)
            changed.push_back({file, {state, it->second}});
    }
    for (const auto& [file, state] : after)
        if (!before.count(file))
            added.emplace_back(file, state);
    std::uint64_t addedBytes = 0, removedBytes = 0, oldBytes = 0, newBytes = 0;
    for (const auto& a : added)
        addedBytes += a.second.size;
    for (const auto& r : removed)
        removedBytes += r.second.size;
    // Changed files are summed on both sides, so the summary can show the old total beside the new
    // one.
    for (const auto& c : changed) {
        oldBytes += c.second.first.size;
        newBytes += c.second.second.size;
    }
    if (ctx.json) {
        std::string out = "{\"schema\": " + std::to_string(kJsonSchema) +
                          ", \"from\": " + RunJson(ctx.store, runs[0]) +
                          ", \"to\": " + RunJson(ctx.store, runs[1]) + ", \"added\": [";
        for (std::size_t i = 0; i < added.size(); ++i)
            out += (i ? ", " : "") + FileJson(added[i].first, added[i].second);
        out += "], \"removed\": [";
        for (std::size_t i = 0; i < removed.size(); ++i)
            out += (i ? ", " : "") + FileJson(removed[i].first, removed[i].second);
        out += "], \"changed\": [";
        // A changed file is written with its new size and digest under the usual names, and the
        // old ones are appended as extra members.
        for (std::size_t i = 0; i < changed.size(); ++i) {
            const auto& [file, states] = changed[i];
            std::string one = FileJson(file, states.second);
            // Takes off the closing brace so that more members can follow: {"path": "a", "size":
            // 5, "digest": "x"} continues with , "old_size": 3 and so on, and a new brace ends it.
            one.pop_back();
            out += (i ? ", " : "") + one + ", \"old_size\": " + std::to_string(states.first.size) +
                   ", \"old_digest\": " + JsonString(states.first.digest) + "}";
        }
        // The document is passed as an argument, not as the format, because a path in it may
        // contain a percent sign.
        std::printf("%s]}\n", out.c_str());
        return 0;
    }
    // One list in path order, so that a tree's changes read together.
    std::map<std::string, std::string> lines;
    // A path belongs to just one of the three lists, so no entry here overwrites another, and the
    // map merges the lists into one sorted by stored path.
    for (const auto& [file, state] : added)
        lines[file] = "+ " + std::to_string(state.size);
    for (const auto& [file, state] : removed)
        lines[file] = "- " + std::to_string(state.size);
    for (const auto& [file, states] : changed)
        lines[file] = "M " + std::to_string(states.first.size) + " -> " + std::to_string(states.second.size);
    // The text before the path is padded to 24 characters to line the paths up: "M 100 -> 250"
    // takes 12 and gets 12 spaces. Longer text is not cut; it pushes its path to the right.
    for (const auto& [file, text] : lines)
        std::printf("%-24s  %s\n", text.c_str(), ShowText(DecodeStoredPath(file)).c_str());
    std::printf("Added %zu (%llu bytes), removed %zu (%llu bytes), changed %zu (%llu -> %llu bytes)\n",
                added.size(), static_cast<unsigned long long>(addedBytes), removed.size(),
                static_cast<unsigned long long>(removedBytes), changed.size(),
                static_cast<unsigned long long>(oldBytes), static_cast<unsigned long long>(newBytes));
    return 0;
}

// ---- stats ----

int CmdStats(Context& ctx) {
    // As in CmdDiff, no option needs handling here, and the arguments are settled before the store
    // is required.
    const OptionParse parse = ParseOptions(ctx, "", {}, [](int, const std::string&) { return true; });
    if (!parse.ok)
        return 2;
    if (parse.help) {
        std::printf(
            "%s\nSays what the store holds: runs and sources, the files the runs record and their bytes, "
            "the\n"
            "distinct contents stored once each and their bytes, the deduplication ratio (recorded bytes "
            "per\n"
            "stored byte) and the catalogue's size. Reads the catalogue only.\n",
            UsageOf("stats").c_str());
        return 0;
    }
    if (!parse.positional.empty())
        return UsageError("stats", "too many arguments");
    if (int rc = RequireStore(ctx))
        return rc;
    CatalogueConnection db;
    if (Status opened = db.Open(ctx.store.CataloguePath(), CatalogueConnection::Mode::kReadOnly); !opened)
        return Fail(ExitCode::kFailed, opened.message());
    CatalogueTotals totals;
    // The figures below come from this one call, apart from the catalogue's size, which is taken
    // from the file system.
    if (const Status read = ReadCatalogueTotals(db, totals); !read)
        return Fail(ExitCode::kFailed, "the catalogue cannot be read: " + read.message());
    const std::int64_t runs = totals.runs, sources = totals.sources, files = totals.files,
                       recorded = totals.recordedBytes, contents = totals.contents,
                       stored = totals.storedBytes;
    // Adds SQLite's write-ahead log and rollback journal to the main file, since either can hold
    // catalogue data beside it. A file that is absent fails stat and adds nothing, so the sum
    // needs no check of the journal mode.
    std::uint64_t catalogueBytes = 0;
    for (const char* suffix : {"", "-wal", "-journal"}) {
        struct stat st {};
        if (::stat((ctx.store.CataloguePath() + suffix).c_str(), &st) == 0)
            catalogueBytes += static_cast<std::uint64_t>(st.st_size);
    }
    // 3,000 bytes recorded over 1,000 stored give 3.0. A store with no stored bytes gets 0.0
    // instead of a division by zero, which would not print as a JSON number.
    const double ratio = stored > 0 ? static_cast<double>(recorded) / static_cast<double>(stored) : 0.0;
    if (ctx.json) {
        // The casts match the arguments to %lld and %llu, because the type behind std::int64_t
        // differs between platforms.
        std::printf(
            "{\"schema\": %d, \"runs\": %lld, \"sources\": %lld, \"files\": %lld, \"bytes\": %lld, "
            "\"stored\": {\"files\": %lld, \"bytes\": %lld}, \"deduplication_ratio\": %.3f, "
            "\"catalogue_bytes\": %llu}\n",
            kJsonSchema, static_cast<long long>(runs), static_cast<long long>(sources),
            static_cast<long long>(files), static_cast<long long>(recorded), static_cast<long long>(contents),
            static_cast<long long>(stored), ratio, static_cast<unsigned long long>(catalogueBytes));
        return 0;
    }
    std::printf("Runs: %lld of %lld sources\n", static_cast<long long>(runs),
                static_cast<long long>(sources));
    std::printf("Files recorded: %lld, %s (%lld bytes)\n", static_cast<long long>(files),
                Megabytes(static_cast<std::uint64_t>(recorded)).c_str(), static_cast<long long>(recorded));
    std::printf("Contents stored: %lld, %s (%lld bytes)\n", static_cast<long long>(contents),
                Megabytes(static_cast<std::uint64_t>(stored)).c_str(), static_cast<long long>(stored));
    std::printf("Deduplication ratio: %.2f\n", ratio);
    std::printf("Catalogue: %s (%llu bytes)\n", Megabytes(catalogueBytes).c_str(),
                static_cast<unsigned long long>(catalogueBytes));
    return 0;
}

}  // namespace ark::ctl
