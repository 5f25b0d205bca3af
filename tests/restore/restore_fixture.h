#pragma once

// A temporary registry, store and catalogue for the restore tests: runs are written through
// CDatabase with real stored copies under Files, message boxes and the folder browser are scripted,
// and the run log and error report go into the temporary folder: the test's own, or the program's
// for a window test (see TestSinks).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/database.h"
#include "files/crypt.h"
#include "files/fs_common.h"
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

class RestoreFixture {
  public:
    explicit RestoreFixture(TestSinks::Kind sinks = TestSinks::Kind::kOwn)
        : registry_("ARK_REGISTRY", dir_ / "registry.ini"),
          report_("ARK_ERROR_REPORT", dir_ / "ARKERR.LOG"),
          sinks_(sinks, ReportPath()) {
        auto scripted = std::make_unique<ScriptedUiPorts>();
        ui = scripted.get();
        previousUi_ = SetUiPorts(std::move(scripted));
        Errors().SetDisplayMsgOnError(true);
        SaveRegSetting(kRegBackupPath, StorePath());
        CreateStore(TheStore(), Errors());
        sinks_.OpenLog(LogPath());
        Log().SetLogLevel(kLogBasic);
    }
    ~RestoreFixture() { SetUiPorts(std::move(previousUi_)); }
    RestoreFixture(const RestoreFixture&) = delete;
    RestoreFixture& operator=(const RestoreFixture&) = delete;

    std::string StorePath() const { return dir_ / "store"; }
    // The store and the context the code under test is given.
    ark::Store TheStore() const { return ark::Store(StorePath()); }
    EngineContext Ctx() const { return EngineContext{TheStore(), sinks_.log, sinks_.errors}; }
    // What the code under test logs and reports through.
    CLogger& Log() const { return sinks_.log; }
    CErrHandler& Errors() const { return sinks_.errors; }
    std::string FilesPath() const { return dir_ / "store/Files"; }
    std::string LogPath() const { return dir_ / "run.log"; }
    std::string ReportPath() const { return dir_ / "ARKERR.LOG"; }
    // A path inside the temporary folder (outside the store).
    std::string At(const std::string& name) const { return dir_ / name; }

    // A new run of `source`; its bid.
    std::int32_t AddRun(const std::string& source) {
        CDatabase db;
        db.Connect(TheStore().CataloguePath());
        return db.BackupRun(source).value;
    }
    void AddFolder(std::int32_t bid, const std::string& folder) {
        CDatabase db;
        db.Connect(TheStore().CataloguePath());
        db.AddPath(bid, folder);
    }
    // Records `file` (full path) with `content` in run `bid` and stores the content under its digest,
    // in the two-level layout or, with `flat`, directly in Files. Answers the stored copy's path.
    std::string AddFile(std::int32_t bid, const std::string& file, const std::string& content,
                        bool flat = false) {
        const std::string md5 = DigestOf(content);
        const std::string name = md5 + ".ARK";
        const std::string stored =
            flat ? FilesPath() + "/" + name
                 : FilesPath() + "/" + md5.substr(0, 2) + "/" + md5.substr(2, 2) + "/" + name;
        if (!Exists(stored))
            WriteFile(stored, content);
        CDatabase db;
        db.Connect(TheStore().CataloguePath());
        db.AddBackupRecord(bid, md5, file, stored, std::to_string(content.size()));
        return stored;
    }

    static std::string DigestOf(const std::string& content) {
        Md5 md5;
        md5.Update(content.data(), content.size());
        return md5.HexDigest();
    }

    std::string RunLogText() {
        Log().StopLogger();
        std::string text = ReadFile(LogPath());
        Log().StartLogger();
        return text;
    }

    ScriptedUiPorts* ui = nullptr;

  private:
    TempDir dir_;
    ScopedEnv registry_;
    ScopedEnv report_;
    std::unique_ptr<UiPorts> previousUi_;
    mutable TestSinks sinks_;
    // The catalogue's access object still tells the program's handler of a failed statement: its
    // notices come as boxes too.
    NoticeBoxes programNotices_;
};

}  // namespace ark::test
