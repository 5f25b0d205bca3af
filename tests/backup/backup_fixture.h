#pragma once

// A temporary store (Files folder and a catalogue with the schema), a run log and an error sink of
// the test's own (the log on a file in the temporary folder, the report there too), scripted message
// boxes and an event pump hook.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "files/crypt.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "notice_boxes.h"
#include "platform/number_format.h"
#include "platform/ui_ports.h"
#include "shell/store.h"
#include "test_sinks.h"
#include "test_support.h"

namespace ark::test {

using Rows = std::vector<std::vector<std::string>>;

// Runs one statement on a catalogue file and returns its rows (NULL as empty text).
inline Rows Query(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    Rows rows;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << dbPath;
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    } else {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                row.emplace_back(text ? std::string(text, sqlite3_column_bytes(stmt, c)) : std::string());
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

inline int Count(const std::string& dbPath, const std::string& table) {
    const Rows rows = Query(dbPath, "SELECT COUNT(*) FROM " + table + ";");
    return rows.empty() ? -1 : std::stoi(rows[0][0]);
}

// The store, the run log and the ports of one test.
class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        source = tmp / "src";
        store = tmp / "store";
        files = store + "/Files";
        dbPath = store + "/db/Backup.db";
        std::filesystem::create_directories(source);
        std::filesystem::create_directories(files);
        std::filesystem::create_directories(store + "/db");
        for (const SchemaStatement& statement : CatalogueSchema())
            Query(dbPath, statement.sql);

        logPath = tmp / "run.log";
        ASSERT_TRUE(sinks.OpenLog(logPath));
        errors.SetDisplayMsgOnError(false);
        auto scripted = std::make_unique<ScriptedUiPorts>();
        ports = scripted.get();
        SetUiPorts(std::move(scripted));
        SetThousandsSeparator(",");
    }

    void TearDown() override {
        SetUiPorts(nullptr);
        UseLocaleThousandsSeparator();
    }

    // The messages of the run log, without their date and time, from the line `from` on.
    std::vector<std::string> LogMessages() const {
        std::vector<std::string> messages;
        std::istringstream in(ReadFile(logPath));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // "dd/mm/yyyy hh:mm:ss: " is 21 characters; a blank line is one space.
            messages.push_back(line.size() >= 21 ? line.substr(21) : line);
        }
        return messages;
    }

    bool Logged(const std::string& message) const {
        for (const std::string& m : LogMessages())
            if (m == message)
                return true;
        return false;
    }

    TempDir tmp;
    // What the runs of a test log and report through: the test's own.
    TestSinks sinks{TestSinks::Kind::kOwn, tmp / "ARKERR.LOG"};
    CLogger& log = sinks.log;
    CErrHandler& errors = sinks.errors;
    std::string source, store, files, dbPath, logPath;
    ScriptedUiPorts* ports = nullptr;
    // The catalogue's access object still tells the program's handler of a failed statement: its
    // notices come as boxes too.
    NoticeBoxes programNotices_;
};

// The digest of a text, as the store names its copy.
inline std::string Md5Of(const std::string& content) {
    Md5 md5;
    md5.Update(content.data(), content.size());
    return md5.HexDigest();
}

// Records a run's events as text, in order.
class Recorder : public BackupListener {
  public:
    void Start(std::int32_t count) override { events.push_back("Start " + std::to_string(count)); }
    void FileProgress(std::int32_t n, float) override {
        events.push_back("Progress " + std::to_string(n));
        ++progress;
    }
    void Finish(double total) override {
        events.push_back("Finish " + std::to_string(static_cast<long long>(total)));
    }
    std::vector<std::string> events;
    int progress = 0;
};

}  // namespace ark::test
