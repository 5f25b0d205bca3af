#pragma once

// The common ground of the window's tests: a store named by a registry stand-in in the test's own
// temporary folder, created and with its run log started, scripted boxes and folder dialogs, no
// event pump, and the error report kept in the folder with no box of the handler's own; everything
// is put back afterwards. A fixture adds its window (and whatever else it needs) on top.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "log/error_handler.h"
#include "log/logger.h"
#include "notice_boxes.h"
#include "platform/events.h"
#include "platform/ui_ports.h"
#include "shell/engine_context.h"
#include "shell/run_log.h"
#include "shell/settings.h"
#include "shell/store.h"
#include "test_support.h"

namespace ark::test {

class WindowStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SaveRegSetting(kRegBackupPath, store);
        ASSERT_TRUE(CreateStore(TheStore(), ErrHandler()));
        StartRunLog(Ctx());
        auto ports = std::make_unique<ScriptedUiPorts>();
        ui = ports.get();
        oldPorts_ = SetUiPorts(std::move(ports));
        oldPump_ = SetEventPump([] {});
        ErrHandler().SetDisplayMsgOnError(false);
        oldDestination_ = ErrHandler().Destination();
        ErrHandler().SetDestination(dir / "ARKERR.LOG");
    }

    // A fixture's own TearDown closes its windows first, then calls this.
    void TearDown() override {
        RunLog().StopLogger();
        SetEventPump(oldPump_);
        SetUiPorts(std::move(oldPorts_));
        ErrHandler().SetDisplayMsgOnError(true);
        ErrHandler().SetDestination(oldDestination_);
    }

    // The store and the context the code under test is given.
    ark::Store TheStore() const { return ark::Store(store); }
    EngineContext Ctx() const { return EngineContext{TheStore(), RunLog(), ErrHandler()}; }

    // The engine's notices come as boxes, as the window shows them.
    NoticeBoxes notices_;
    TempDir dir;
    const std::string store = dir / "store";
    ScopedEnv registry_{"ARK_REGISTRY", dir / "registry.ini"};
    ScopedEnv report_{"ARK_ERROR_REPORT", dir / "ARKERR.LOG"};
    ScriptedUiPorts* ui = nullptr;

  private:
    std::unique_ptr<UiPorts> oldPorts_;
    std::function<void()> oldPump_;
    std::string oldDestination_;
};

}  // namespace ark::test
