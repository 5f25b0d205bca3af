/*
 * Gives each test a fresh store in a temporary folder and a way to run the real arkctl on it.
 * SetUp runs init, so the catalogue exists before AddRun writes rows and stored copies straight
 * into it; Ctl then starts the binary, waits for its end and hands back the exit code and both
 * outputs. As AddRun bypasses the backup code, a test can build any history it needs, shared
 * copies included, without waiting for real backups.
 */
#pragma once

// A store made by arkctl init and filled straight through SQLite, and arkctl run as a process with
// its standard output and standard error kept apart.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalogue_rows.h"
#include "files/crypt.h"
#include "files/store_layout.h"
#include "test_support.h"

extern char** environ;

namespace ark::test {

// rc stays -1 when the process could not be started or was ended by a signal, so it equals none of
// the exit codes the tests expect.
struct CtlResult {
    int rc = -1;
    std::string out, err;
};

class ArkctlTest : public ::testing::Test {
  protected:
    // Declared before root and src because both are built from it, and members are initialised in
    // this order.
    TempDir tmp;
    std::string root = tmp / "store";
    std::string src = tmp / "src";

    void SetUp() override { ASSERT_EQ(Ctl({"init", root}).rc, 0); }

    // arkctl with `args`, the store's registry and error report inside the temporary folder.
    // `extraEnv` adds NAME=VALUE entries (ARK_STORE and the like) to that environment.
    CtlResult Ctl(std::vector<std::string> args, bool withStore = false,
                  const std::vector<std::string>& extraEnv = {}) const {
        // Goes in front of the command word, as a global option. Without it arkctl has to find the
        // store through the environment or the registry.
        if (withStore)
            args.insert(args.begin(), {"--store", root});
        std::vector<std::string> env{"ARK_REGISTRY=" + tmp / "registry.ini",
                                     "ARK_ERROR_REPORT=" + tmp / "ARKERR.LOG"};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // Inherited ARK_ entries are dropped, so the settings of whoever runs the tests cannot
        // reach arkctl. The rest come after extraEnv, so a lookup from the front, such as
        // getenv's, meets an extra TZ before an inherited one.
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("ARK_", 0) != 0)
                env.push_back(entry);
        }
        std::vector<std::string> argv{ARKCTL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers lead into the strings of argv and env, so neither vector may change
        // before the spawn. Both lists end in a null pointer, as posix_spawn requires.
        std::vector<char*> cargv, cenv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        // Each call truncates the same two files, so calls within one test must not overlap; the
        // texts are read into the result before the next call.
        const std::string outPath = tmp / "ctl.out", errPath = tmp / "ctl.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        CtlResult result;
        const int spawned = posix_spawn(&pid, ARKCTL_BINARY, &actions, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start arkctl";
            return result;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        result.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = ReadFile(outPath);
        result.err = ReadFile(errPath);
        return result;
    }

    std::string Db() const { return root + "/db/Backup.db"; }

    static std::string Md5Of(const std::string& content) {
        Md5 md5;
        md5.Update(content.data(), content.size());
        return md5.HexDigest();
    }
    static std::string Quote(const std::string& text) {
        std::string out = "'";
        for (char c : text)
            out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    // The stored copy of a content, where the backup writes it.
    std::string StoredCopy(const std::string& content) const {
        return CurrentStoredPlace(root + "/Files", Md5Of(content));
    }

    // Records a run of `source` holding `files` (full path, content) and stores each content once;
    // the source files themselves are written too when `writeSources`. Returns the run's number.
    int AddRun(const std::string& source, const std::vector<std::pair<std::string, std::string>>& files,
               bool writeSources = true) {
        std::string sql =
            "INSERT INTO Backups (source, datebk) VALUES (" + Quote(source) + ", '01/01/2020 10:00:00'); ";
        QueryRows(Db(), sql);
        // The highest number is the run just inserted, as long as nothing else writes to the
        // catalogue in between.
        const int bid = std::stoi(QueryColumn(Db(), "SELECT max(bid) FROM Backups")[0]);
        std::set<std::string> folders{source + "/"};
        for (const auto& [path, content] : files) {
            const std::string folder = path.substr(0, path.rfind('/') + 1);
            // Collects the parent folders up to the source. With source /s and folder /s/a/b/ it
            // adds /s/a/b/ and /s/a/, then stops at /s/, which is in the set already. Searching
            // from size() - 2 steps over the trailing slash.
            for (std::string f = folder; f.size() > source.size() + 1;
                 f = f.substr(0, f.rfind('/', f.size() - 2) + 1))
                folders.insert(f);
            const std::string md5 = Md5Of(content);
            const std::string stored = StoredCopy(content);
            // Equal contents share one digest and so one place. A copy that a test has damaged is
            // also left as it is when a later run holds the same content.
            if (!Exists(stored))
                WriteFile(stored, content);
            if (writeSources)
                WriteFile(path, content);
            QueryRows(Db(), "INSERT INTO Files (bid, md5, path, file, backup, size) VALUES (" +
                                std::to_string(bid) + ", '" + md5 + "', " + Quote(folder) + ", " +
                                Quote(path) + ", " + Quote(stored) + ", '" + std::to_string(content.size()) +
                                "')");
        }
        for (const auto& f : folders)
            QueryRows(Db(),
                      "INSERT INTO Paths (bid, path) VALUES (" + std::to_string(bid) + ", " + Quote(f) + ")");
        return bid;
    }
};

}  // namespace ark::test
