#pragma once

// A temporary registry, error report and store for the job tests, with the message boxes recorded
// by scripted ports; the jobs log and report through a log and an error sink of the test's own.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catalogue/text_rules.h"
#include "catalogue_rows.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "notice_boxes.h"
#include "platform/ui_ports.h"
#include "shell/run_log.h"
#include "shell/settings.h"
#include "shell/store.h"
#include "test_sinks.h"
#include "test_support.h"

namespace ark::test {

class JobsTest : public ::testing::Test {
  protected:
    JobsTest()
        : registry_("ARK_REGISTRY", dir_ / "registry.ini"), report_("ARK_ERROR_REPORT", dir_ / "ARKERR.LOG") {
        auto scripted = std::make_unique<ScriptedUiPorts>();
        ui_ = scripted.get();
        previous_ = SetUiPorts(std::move(scripted));
        errors_.SetDisplayMsgOnError(false);
        SaveRegSetting(kRegBackupPath, Store());
        EXPECT_TRUE(CreateStore(TheStore(), errors_));
        StartRunLog(Ctx());
    }
    ~JobsTest() override { SetUiPorts(std::move(previous_)); }

    std::string Store() const { return dir_ / "store"; }
    // The store and the context the code under test is given.
    ark::Store TheStore() const { return ark::Store(Store()); }
    EngineContext Ctx() const { return EngineContext{TheStore(), log_, errors_}; }
    std::string Db() const { return Store() + "/db/Backup.db"; }
    Rows Query(const std::string& sql) const { return QueryRows(Db(), sql); }

    // A source folder with `files` (name -> content) below the temporary folder.
    std::string Source(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string folder = dir_ / name;
        std::filesystem::create_directories(folder);
        for (const auto& [file, content] : files)
            WriteFile(folder + "/" + file, content);
        return folder;
    }

    // Every line of the store's run logs, without their date and time.
    std::vector<std::string> LogMessages() const {
        std::vector<std::string> lines;
        for (const auto& entry : std::filesystem::directory_iterator(Store() + "/Logs")) {
            std::string text = ReadFile(entry.path().string());
            std::size_t at = 0;
            while (at < text.size()) {
                std::size_t end = text.find('\n', at);
                if (end == std::string::npos)
                    end = text.size();
                std::string line = text.substr(at, end - at);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                const std::size_t colon = line.find(": ");
                if (colon != std::string::npos && colon == 19)
                    lines.push_back(line.substr(21));
                at = end + 1;
            }
        }
        return lines;
    }

    TempDir dir_;
    ScopedEnv registry_;
    ScopedEnv report_;
    ScriptedUiPorts* ui_ = nullptr;
    mutable TestSinks sinks_{TestSinks::Kind::kOwn, dir_ / "ARKERR.LOG"};
    // What the jobs log and report through.
    CLogger& log_ = sinks_.log;
    CErrHandler& errors_ = sinks_.errors;
    // The catalogue's access object still tells the program's handler of a failed statement: its
    // notices come as boxes too.
    NoticeBoxes programNotices_;

  private:
    std::unique_ptr<UiPorts> previous_;
};

}  // namespace ark::test
