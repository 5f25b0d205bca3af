// arkctl find: files found by a part of their name across the runs of the store.
#include <cstdio>
#include <string>

#include "arkctl/cli.h"
#include "arkctl/output.h"
#include "catalogue/text_rules.h"
#include "restore/find_files.h"
#include "restore/restore.h"
#include "shell/store.h"

namespace ark::ctl {

// Checks the arguments and fills the query, then requires the store, runs one search and prints
// its result as JSON or as a table. The exit code depends on whether anything matched, not on the
// output format.
int CmdFind(Context& ctx) {
    FindQuery query;
    query.maxFiles = 0;
    std::string runText, sourceText;
    // The callback sends 'r' to runText and any other code to sourceText, so a further option
    // needs its own branch here. A repeated option overwrites the earlier value, so the last one
    // counts.
    const OptionParse parse = ParseOptions(
        ctx, "r:", {{"run", required_argument, nullptr, 'r'}, {"source", required_argument, nullptr, 's'}},
        [&](int code, const std::string& value) {
            (code == 'r' ? runText : sourceText) = value;
            return true;
        });
    if (!parse.ok)
        return 2;
    if (parse.help) {
        std::printf(
            "%s\nLists every run's version of the files whose name (the last part of the path) holds "
            "PATTERN,\n"
            "letter case of A-Z aside; every character of PATTERN stands for itself. Each version shows its "
            "run,\n"
            "date, size and whether its content changed from the run before (*). --run N lists that run's "
            "only;\n"
            "--source DIR only the runs of that source. Restore one with: arkctl restore RUN PATH --to DIR\n",
            UsageOf("find").c_str());
        return 0;
    }
    // Exactly one PATTERN is taken, so a name with a space must be quoted: find my file arrives as
    // two arguments and is refused.
    if (parse.positional.size() != 1)
        return UsageError("find", parse.positional.empty() ? "missing PATTERN" : "too many arguments");
    query.part = parse.positional[0];
    // An empty part is contained in every name, so it would match all files instead of narrowing
    // anything.
    if (query.part.empty())
        return UsageError("find", "PATTERN is empty");
    if (!runText.empty()) {
        const auto run = ParseRunNumber(runText);
        if (!run)
            return UsageError("find", "'" + ShowText(runText) + "' is not a run number");
        query.run = *run;
    }
    if (int rc = RequireStore(ctx))
        return rc;
    // Two different functions share this name: the free one converts the directory as typed, while
    // the store's member takes no argument and tells FindFiles where to search.
    if (!sourceText.empty())
        query.source = CataloguePath(sourceText);
    const FindResult found = FindFiles(ctx.store.CataloguePath(), query);
    // Checked before the versions are looked at, so that a search that failed is not reported as
    // one that found nothing.
    if (!found.status)
        return Fail(ExitCode::kFailed, found.status.message());
    if (ctx.json) {
        // A pattern that is not valid UTF-8 cannot be written faithfully as a JSON string, so null
        // stands in its place; the search itself still used the original bytes.
        std::string out = "{\"schema\": " + std::to_string(kJsonSchema) +
                          ", \"pattern\": " + (IsValidUtf8(query.part) ? JsonString(query.part) : "null") +
                          ", \"versions\": [";
        for (std::size_t i = 0; i < found.versions.size(); ++i) {
            const FoundVersion& v = found.versions[i];
            // The std::string around the separator is needed: without it, the + would try to add
            // two character pointers, which does not compile.
            out += std::string(i ? ", " : "") + "{" + JsonPathMember("path", DecodeStoredPath(v.file)) +
                   ", \"run\": " + std::to_string(v.run) + ", \"date\": " + JsonDate(v.date) +
                   ", \"size\": " + std::to_string(v.size) + ", \"digest\": " + JsonString(v.md5) +
                   ", \"changed\": " + (v.changed ? "true" : "false") + "}";
        }
        std::printf("%s]}\n", out.c_str());
    } else if (!found.versions.empty()) {
        // The widths 6, 19, 14 and 7 are repeated in the row format below and must change
        // together. The heading is printed only when there are rows, so an empty result leaves
        // standard output empty in text mode.
        std::printf("%6s  %-19s  %14s  %-7s  %s\n", "RUN", "DATE", "SIZE", "CHANGED", "PATH");
        for (const FoundVersion& v : found.versions)
            std::printf("%6lld  %-19s  %14lld  %-7s  %s\n", static_cast<long long>(v.run),
                        ShowText(v.date).c_str(), static_cast<long long>(v.size), v.changed ? "*" : "",
                        ShowText(DecodeStoredPath(v.file)).c_str());
    }
    // Like grep: nothing found is an answer, not a failure of the command, but scripts tell it apart.
    if (found.versions.empty()) {
        // In JSON mode the empty "versions" array already printed is the answer, so the message is
        // left out; the exit code is the same in both modes.
        if (!ctx.json)
            std::fprintf(stderr, "arkctl: no file name holds '%s'\n", ShowText(query.part).c_str());
        return ToInt(ExitCode::kFailed);
    }
    return 0;
}

}  // namespace ark::ctl
