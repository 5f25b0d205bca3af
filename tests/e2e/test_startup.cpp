// The built program started as a process, with no display, a registry and error report in a
// temporary folder: the unattended runs always end, with the run log and exit status they should.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "make_store.h"
#include "platform/instance_lock.h"
#include "run_ark.h"
#include "test_support.h"

namespace ark::test {
namespace {

struct Outcome {
    int status = -1;  // exit status; -1 when it had to be killed
    std::string err;  // standard error
};

class StartupTest : public ::testing::Test {
  protected:
    std::string Registry() const { return dir_ / "registry.ini"; }
    std::string Store() const { return dir_ / "store"; }
    std::string Db() const { return Store() + "/db/Backup.db"; }

    void SetBackupPath(const std::string& path) {
        WriteFile(Registry(),
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\ARK\\Settings]\nBackupPath=" + path + "\n");
    }

    // Runs ark with `args`, without a display, and waits at most a minute for it to end.
    Outcome Ark(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
        const std::string runtime = dir_ / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        const std::string errPath = dir_ / "stderr.txt";
        std::vector<std::string> env = {"ARK_REGISTRY=" + Registry(),
                                        "ARK_ERROR_REPORT=" + (dir_ / "ARKERR.LOG"),
                                        "XDG_CONFIG_HOME=" + (dir_ / "config"),
                                        "XDG_STATE_HOME=" + (dir_ / "state"), "XDG_RUNTIME_DIR=" + runtime};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        Outcome run;
        run.status = RunArk(ARK_BINARY, {.args = args,
                                         .env = env,
                                         .dropPrefixes = {"ARK_", "XDG_"},
                                         .outPath = errPath,
                                         .errOnly = true,
                                         .timeout = std::chrono::seconds(60)});
        run.err = ReadFile(errPath);
        return run;
    }

    // The day's run log of the store (empty text when there is none).
    std::string LogText() const {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(Store() + "/Logs", ec))
            if (e.path().filename().string().rfind("ARK-", 0) == 0)
                return ReadFile(e.path().string());
        return {};
    }

    // The messages of the log's lines after its last start line, without their dates.
    std::vector<std::string> LastRunLines() const {
        const std::string text = LogText();
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            const std::string line = text.substr(start, end - start);
            const auto colon = line.find(": ");
            const std::string message = colon == std::string::npos ? line : line.substr(colon + 2);
            if (message == "ARK 1.1.3 Started")
                lines.clear();
            lines.push_back(message);
        }
        EXPECT_EQ(start, text.size()) << "a line without CR LF";
        return lines;
    }

    static bool Has(const std::vector<std::string>& lines, const std::string& message) {
        for (const auto& l : lines)
            if (l == message)
                return true;
        return false;
    }

    std::vector<std::string> Column(const std::string& sql) const {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK)
                while (sqlite3_step(stmt) == SQLITE_ROW)
                    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return out;
    }

    TempDir dir_;
};

TEST_F(StartupTest, WithoutRegistryAnUnattendedRunEndsWithAnError) {
    const Outcome run = Ark({"backup"});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("Please define the backup path to proceed"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("no backup path"), std::string::npos) << run.err;

    // Interactive without a display: the window could never be seen, so the program says so and ends.
    const Outcome interactive = Ark({});
    EXPECT_NE(interactive.status, 0);
    EXPECT_NE(interactive.err.find("no display"), std::string::npos) << interactive.err;
    EXPECT_FALSE(Exists(Registry()));
}

TEST_F(StartupTest, DriveNotReadyEndsSilentlyInTheLog) {
    const std::string path = dir_ / "unplugged/ARK";
    SetBackupPath(path);
    const Outcome run = Ark({"backup"});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("backup drive not ready"), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(dir_ / "unplugged"));
    EXPECT_FALSE(Exists(dir_ / "ARKERR.LOG"));
}

TEST_F(StartupTest, CommandWordsRunThenTheProgramEnds) {
    SetBackupPath(Store());
    // An unattended run never creates a store: a folder without a catalogue may be the empty mount
    // point of an unplugged disk.
    Outcome run = Ark({"xyz"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("backup drive not ready"), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(Store()));

    MakeStoreThroughEngine(Registry(), dir_ / "ARKERR.LOG");
    run = Ark({"Backup  COMPACT"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = LastRunLines();
    auto at = [&lines](const std::string& m) {
        return std::find(lines.begin(), lines.end(), m) - lines.begin();
    };
    ASSERT_TRUE(Has(lines, "Backup started")) << LogText();
    ASSERT_TRUE(Has(lines, "Compacting database")) << LogText();
    EXPECT_LT(at("Backup started"), at("Compacting database"));
    EXPECT_LT(at("Compacting database"), at("Unattended backup complete"));
    EXPECT_EQ(lines.back(), "Exiting ARK");

    // A typing error in a timer runs nothing of its own and never passes for a night's backup: the
    // known words still run, the log ends as ever, and the exit status and standard error say it.
    run = Ark({"xyz"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("Unknown word 'xyz'"), std::string::npos) << run.err;
    lines = LastRunLines();
    EXPECT_FALSE(Has(lines, "Backup started"));
    EXPECT_FALSE(Has(lines, "Compacting database"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Unattended backup complete");
    EXPECT_EQ(lines.back(), "Exiting ARK");

    run = Ark({"bakcup compact"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("Unknown word 'bakcup'"), std::string::npos) << run.err;
    lines = LastRunLines();
    EXPECT_FALSE(Has(lines, "Backup started"));
    EXPECT_TRUE(Has(lines, "Compacting database")) << LogText();
    EXPECT_EQ(lines.back(), "Exiting ARK");

    // A deleted catalogue is not made anew unattended: the run ends with a failure and writes nothing.
    std::filesystem::remove(Db());
    run = Ark({"backup"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_FALSE(Exists(Db()));
}

TEST_F(StartupTest, ADisplayThatCannotBeReachedDoesNotStopAScheduledRun) {
    // cron often inherits DISPLAY from a desktop that is gone: the run needs no display at all.
    SetBackupPath(Store());
    MakeStoreThroughEngine(Registry(), dir_ / "ARKERR.LOG");
    const Outcome run = Ark({"backup"}, {"DISPLAY=:987", "WAYLAND_DISPLAY=wayland-987"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = LastRunLines();
    EXPECT_TRUE(Has(lines, "Backup started")) << LogText();
    EXPECT_EQ(lines.back(), "Exiting ARK");
}

// Another program holds the catalogue locked all night (a database browser, a second machine on a
// shared disk): the scheduled run waits for it a while, then stops, names the catalogue and exits 1;
// it never takes the unreadable source list for an empty one and reports a backup of nothing.
TEST_F(StartupTest, ACatalogueLockedByAnotherProgramStopsTheRunWithExitOne) {
    SetBackupPath(Store());
    MakeStoreThroughEngine(Registry(), dir_ / "ARKERR.LOG");
    const std::string source = dir_ / "src";
    WriteFile(source + "/a.txt", "a");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, ("INSERT INTO Sources (source) VALUES ('" + source + "')").c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const Outcome run = Ark({"backup"});
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("The catalogue " + Db() + " is in use by another program"), std::string::npos)
        << run.err;
    EXPECT_EQ(LogText().find("Backup Complete."), std::string::npos) << LogText();

    // Once it is free the same run backs the source up.
    const Outcome next = Ark({"backup"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(LogText().find("Source: " + source), std::string::npos) << LogText();
}

// Every way a scheduled run cannot do its work ends with exit 1 and a reason on standard error,
// never with 0 and "Backup Complete.", and leaves the store as it found it.
TEST_F(StartupTest, AStoreThatCannotBeWrittenEndsWithExitOneAndItsReason) {
    struct Case {
        const char* name;
        std::function<void(const std::string& store, const std::string& db)> spoil;
        const char* says;
    };
    const Case cases[] = {
        {"the backup path is a file",
         [](const std::string& store, const std::string&) {
             std::filesystem::remove_all(store);
             WriteFile(store, "not a folder");
         },
         "is a file"},
        {"the catalogue's header is overwritten",
         [](const std::string&, const std::string& db) {
             std::string bytes = ReadFile(db);
             bytes.replace(0, 16, "garbage garbage!");
             WriteFile(db, bytes);
         },
         "Backup.db.last"},
        {"the catalogue is cut short",
         [](const std::string&, const std::string& db) { std::filesystem::resize_file(db, 1000); },
         "Backup.db.last"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Store());
        SetBackupPath(Store());
        MakeStoreThroughEngine(Registry(), dir_ / "ARKERR.LOG");
        c.spoil(Store(), Db());
        const std::string before = Exists(Db()) ? ReadFile(Db()) : std::string();
        const Outcome run = Ark({"backup"});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Backup Complete."), std::string::npos) << run.err;
        if (!before.empty()) {
            EXPECT_EQ(ReadFile(Db()), before) << "the damaged catalogue was written to";
        }
    }
}

TEST_F(StartupTest, ScheduledRunProceedsBesideTheWindowButNotBesideAnotherJob) {
    SetBackupPath(Store());
    MakeStoreThroughEngine(Registry(), dir_ / "ARKERR.LOG");

    // The window's single-instance lock does not stop a scheduled run.
    {
        const InstanceLock window(Registry() + ".lock");
        ASSERT_TRUE(window.Acquired());
        const Outcome run = Ark({"backup"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(Has(LastRunLines(), "Backup started")) << LogText();
    }
    // Another job writing the store does: exit 4, and nothing of this run is recorded.
    const InstanceLock job(Store() + "/db/job.lock");
    ASSERT_TRUE(job.Acquired());
    const Outcome run = Ark({"backup"});
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_NE(run.err.find("another ARK job"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace ark::test
