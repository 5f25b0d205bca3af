#pragma once

// A store made and backed up by arkctl, with an off-site copy on the test gateway in a bucket of its
// own, and arkctl run as a process with its output kept apart.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gateway.h"
#include "test_support.h"

extern char** environ;

namespace ark::test {

struct CtlRun {
    int rc = -1;
    std::string out, err;
    std::string all() const { return out + err; }
};

class OffsiteTest : public ::testing::Test {
  protected:
    // The buckets go while the test is still the one a failure is reported to.
    void TearDown() override { buckets.RemoveAll(); }

    TempDir tmp;
    std::string root = tmp / "store";
    std::string src = tmp / "src";
    std::string passFile = tmp / "pass";
    std::string bucket;
    Gateway gw = GatewayFromEnv();
    // Removed with their objects when the test ends (see TearDown).
    TestBuckets buckets{gw};
    // Variables given to every arkctl run, replacing inherited ones.
    std::map<std::string, std::string> env;

    // arkctl with `args` on the test's store (unless they name another).
    CtlRun Ctl(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) const {
        CtlRun result;
        const pid_t pid = Start(std::move(args), extra);
        if (pid > 0)
            result = Wait(pid);
        return result;
    }

    // The same, started and left running; Wait gives its result.
    pid_t Start(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) const {
        if (args.empty() || (args[0] != "--store" && args[0] != "init"))
            args.insert(args.begin(), {"--store", root});
        std::map<std::string, std::string> vars = {{"ARK_REGISTRY", tmp / "registry.ini"},
                                                   {"ARK_ERROR_REPORT", tmp / "ARKERR.LOG"}};
        for (const auto& [k, v] : env)
            vars[k] = v;
        for (const auto& [k, v] : extra)
            vars[k] = v;
        std::vector<std::string> list;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (!vars.count(name) && name.rfind("ARK_", 0) != 0)
                list.push_back(entry);
        }
        for (const auto& [k, v] : vars)
            list.push_back(k + "=" + v);
        std::vector<std::string> argv{ARKCTL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv, cenv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : list)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        const std::string outPath = tmp / "ctl.out", errPath = tmp / "ctl.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, ARKCTL_BINARY, &actions, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start arkctl";
            return -1;
        }
        return pid;
    }

    CtlRun Wait(pid_t pid) const {
        CtlRun result;
        int status = 0;
        waitpid(pid, &status, 0);
        result.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = ReadFile(tmp / "ctl.out");
        result.err = ReadFile(tmp / "ctl.err");
        return result;
    }

    static void WritePrivate(const std::string& path, const std::string& text) {
        WriteFile(path, text);
        ::chmod(path.c_str(), 0600);
    }

    // A store with one source of a few files, backed up once, and its off-site copy configured.
    void MakeConfiguredStore() {
        bucket = buckets.Fresh("push");
        ASSERT_EQ(Ctl({"init", root}).rc, 0);
        WriteFile(src + "/a.txt", "alpha\n");
        WriteFile(src + "/sub/b.bin", std::string(70000, 'b'));
        WriteFile(src + "/sub/empty", "");
        WriteFile(src + "/same.txt", "alpha\n");
        WriteFile(src + "/sub/c.txt", "gamma\n");
        ASSERT_EQ(Ctl({"sources", "add", src}).rc, 0);
        WritePrivate(passFile, "a passphrase for the tests\n");
        const CtlRun configured =
            Ctl({"offsite", "configure", "--endpoint", gw.endpoint, "--bucket", bucket, "--region", gw.region,
                 "--passphrase-file", passFile, "--create-bucket"});
        ASSERT_EQ(configured.rc, 0) << configured.all();
        EXPECT_NE(configured.err.find("cannot be recovered"), std::string::npos) << configured.all();
    }

    // Every regular file below `dir` (relative name -> content).
    static std::map<std::string, std::string> Tree(const std::string& dir) {
        std::map<std::string, std::string> files;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             it != std::filesystem::recursive_directory_iterator(); ++it)
            if (it->is_regular_file())
                files[std::filesystem::relative(it->path(), dir).string()] = ReadFile(it->path().string());
        return files;
    }
};

}  // namespace ark::test

#define REQUIRE_GATEWAY_HERE()                                                                             \
    if (!gw.present()) {                                                                                   \
        if (::ark::test::InCi())                                                                           \
            FAIL() << "no S3 gateway under CI: .ci/run starts one (S3_ENDPOINT, AWS_ACCESS_KEY_ID unset)"; \
        GTEST_SKIP() << "no S3 gateway: start ../shared/offsite/ceph-rgw.sh up and eval its env";          \
    }
