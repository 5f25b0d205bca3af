#pragma once

// A temporary registry, store and catalogue for the maintenance tests: runs and file rows are
// written straight into the catalogue, stored copies are small files under Files, message boxes are
// scripted, and the run log and error report go into the temporary folder: the test's own, or the
// program's for a window test (see TestSinks).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/text_rules.h"
#include "catalogue_rows.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "notice_boxes.h"
#include "platform/ui_ports.h"
#include "shell/engine_context.h"
#include "shell/settings.h"
#include "shell/store.h"
#include "test_sinks.h"
#include "test_support.h"

namespace ark::test {

class MaintFixture {
  public:
    explicit MaintFixture(const std::string& storeName = "store",
                          TestSinks::Kind sinks = TestSinks::Kind::kOwn)
        : registry_("ARK_REGISTRY", dir_ / "registry.ini"),
          report_("ARK_ERROR_REPORT", dir_ / "ARKERR.LOG"),
          store_(dir_ / storeName),
          sinks_(sinks, dir_ / "ARKERR.LOG") {
        auto scripted = std::make_unique<ScriptedUiPorts>();
        ui = scripted.get();
        previousUi_ = SetUiPorts(std::move(scripted));
        std::filesystem::create_directories(FSParent(store_));
        SaveRegSetting(kRegBackupPath, store_);
        CreateStore(TheStore(), sinks_.errors);
        sinks_.OpenLog(dir_ / "run.log");
        Log().SetLogLevel(kLogTrace);
    }
    ~MaintFixture() { SetUiPorts(std::move(previousUi_)); }
    MaintFixture(const MaintFixture&) = delete;
    MaintFixture& operator=(const MaintFixture&) = delete;

    const std::string& Store() const { return store_; }
    // The store and the context the code under test is given.
    ark::Store TheStore() const { return ark::Store(store_); }
    EngineContext Ctx() const { return EngineContext{TheStore(), sinks_.log, sinks_.errors}; }
    CLogger& Log() const { return sinks_.log; }
    CErrHandler& Errors() const { return sinks_.errors; }
    std::string Files() const { return store_ + "/Files"; }
    std::string Logs() const { return store_ + "/Logs"; }
    std::string Db() const { return store_ + "/db/Backup.db"; }
    std::string At(const std::string& name) const { return dir_ / name; }
    std::string RunLogText() const { return ReadFile(dir_ / "run.log"); }

    // The place of a stored copy under `files` (the store's own Files folder by default).
    std::string StoredPath(const std::string& md5, const std::string& files = "") const {
        return (files.empty() ? Files() : files) + "/" + md5.substr(0, 2) + "/" + md5.substr(2, 2) + "/" +
               md5 + ".ARK";
    }

    // Runs statements on the catalogue directly; fails the test when one fails.
    void Sql(const std::string& sql) const {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        const std::string message = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << message << " in " << sql;
    }

    // The rows of a query, every cell as text.
    Rows Query(const std::string& sql) const { return QueryRows(Db(), sql); }

    // The first column of every row, in the query's order.
    std::vector<std::string> Column(const std::string& sql) const { return QueryColumn(Db(), sql); }

    int Count(const std::string& sql) const { return std::stoi(Column(sql).at(0)); }

    // A run with a given bid (0: the engine's next one); its bid.
    std::int32_t AddRun(const std::string& source, std::int32_t bid = 0,
                        const std::string& datebk = "17/12/2026 10:00:00") const {
        Sql("INSERT INTO Backups (" + std::string(bid ? "bid, " : "") + "source, datebk) VALUES (" +
            (bid ? std::to_string(bid) + ", " : "") + SqlText(source) + ", " + SqlText(datebk) + ");");
        return std::stoi(Column("SELECT max(bid) FROM Backups WHERE source = " + SqlText(source)).at(0));
    }

    // A Files row of run `bid` for digest `md5`, its stored copy recorded at `backup` (by default
    // the copy's place in this store), and a Paths row of the run.
    void AddFileRow(std::int32_t bid, const std::string& md5, const std::string& backup = "") const {
        const std::string b = std::to_string(bid);
        Sql("INSERT INTO Files (bid, md5, path, file, backup, size) VALUES (" + b + ", " + SqlText(md5) +
            ", '/src/', " + SqlText("/src/" + md5) + ", " +
            SqlText(backup.empty() ? StoredPath(md5) : backup) + ", '3');" +
            "INSERT INTO Paths (bid, path) VALUES (" + b + ", '/src/');");
    }

    // Writes a stored copy (or any file) and answers its path.
    std::string Put(const std::string& path, const std::string& content = "abc") const {
        WriteFile(path, content);
        return path;
    }

    ScriptedUiPorts* ui = nullptr;

  private:
    static std::string FSParent(const std::string& path) { return std::filesystem::path(path).parent_path(); }

    TempDir dir_;
    ScopedEnv registry_;
    ScopedEnv report_;
    std::string store_;
    std::unique_ptr<UiPorts> previousUi_;
    mutable TestSinks sinks_;
    // The catalogue's access object still tells the program's handler of a failed statement: its
    // notices come as boxes too.
    NoticeBoxes programNotices_;
};

// Digests used as names of stored copies.
inline std::string Md5(char fill, const std::string& lead = "") {
    std::string digest = lead + std::string(32 - lead.size(), fill);
    return digest;
}

}  // namespace ark::test
