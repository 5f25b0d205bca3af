#pragma once

// A temporary registry, error report and store for the shell tests, with the message boxes
// recorded by scripted ports and the run log closed at the end.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "catalogue_rows.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "notice_boxes.h"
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
        // Failures the shell reports must land in this test's folder, not in the default place.
        previousDestination_ = ErrHandler().Destination();
        ErrHandler().SetDestination(dir_ / "ARKERR.LOG");
    }
    ~ShellTest() override {
        RunLog().StopLogger();
        ErrHandler().SetDestination(previousDestination_);
        SetUiPorts(std::move(previous_));
    }

    // Points the registry's BackupPath at `name` inside the temporary folder and answers that path.
    std::string UseStore(const std::string& name = "store") {
        const std::string path = dir_ / name;
        SaveRegSetting(kRegBackupPath, path);
        return path;
    }

    // Runs statements on a catalogue directly and answers their rows (every cell as text).
    static Rows Query(const std::string& db, const std::string& sql) { return QueryRows(db, sql); }

    TempDir dir_;
    ScopedEnv registry_;
    ScopedEnv report_;
    ScriptedUiPorts* ui_ = nullptr;
    // The engine's notices come as boxes, as the window shows them.
    NoticeBoxes notices_;

  private:
    std::unique_ptr<UiPorts> previous_;
    std::string previousDestination_;
};

}  // namespace ark::test
