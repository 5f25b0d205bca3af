#pragma once

// A temporary registry, error report and store for the shell tests, with the message boxes
// recorded by scripted ports and the run log closed at the end.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"
#include "platform/ui_ports.h"
#include "shell/settings.h"
#include "test_support.h"

namespace ark::test {

class ShellTest : public ::testing::Test {
  protected:
    ShellTest()
        : registry_("ARK_REGISTRY", dir_ / "registry.ini"), report_("ARK_ERROR_REPORT", dir_ / "ARKERR.LOG") {
        auto scripted = std::make_unique<ScriptedUiPorts>();
        ui_ = scripted.get();
        previous_ = SetUiPorts(std::move(scripted));
    }
    ~ShellTest() override {
        RunLog().StopLogger();
        SetUiPorts(std::move(previous_));
    }

    // Points the registry's BackupPath at `name` inside the temporary folder and answers that path.
    std::string UseStore(const std::string& name = "store") {
        const std::string path = dir_ / name;
        SaveRegSetting(kRegBackupPath, path);
        return path;
    }

    // Runs one statement on a catalogue directly and answers its rows (every cell as text).
    static std::vector<std::vector<std::string>> Query(const std::string& db, const std::string& sql) {
        std::vector<std::vector<std::string>> rows;
        sqlite3* handle = nullptr;
        if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(handle);
            ADD_FAILURE() << "cannot open " << db;
            return rows;
        }
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(handle) << " in " << sql;
        } else {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                    const auto* text = sqlite3_column_text(stmt, c);
                    row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
                }
                rows.push_back(std::move(row));
            }
        }
        sqlite3_finalize(stmt);
        sqlite3_close(handle);
        return rows;
    }

    TempDir dir_;
    ScopedEnv registry_;
    ScopedEnv report_;
    ScriptedUiPorts* ui_ = nullptr;

  private:
    std::unique_ptr<UiPorts> previous_;
};

}  // namespace ark::test
