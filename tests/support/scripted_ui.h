#pragma once

// Scripted message boxes and folder dialogs for one test, with the error report kept in the test's
// own folder and the message of HandleError switched on and shown through them; everything is put back
// afterwards.

#include <memory>
#include <string>

#include "log/error_handler.h"
#include "notice_boxes.h"
#include "platform/ui_ports.h"

namespace ark::test {

class ScriptedUi {
  public:
    explicit ScriptedUi(const std::string& reportPath)
        : previousDestination_(ErrHandler().Destination()),
          previousDisplay_(ErrHandler().DisplayMsgOnError()) {
        auto scripted = std::make_unique<ScriptedUiPorts>();
        ports_ = scripted.get();
        previousPorts_ = SetUiPorts(std::move(scripted));
        ErrHandler().SetDestination(reportPath);
        ErrHandler().SetDisplayMsgOnError(true);
        previousPresenter_ = ErrHandler().SetPresenter(BoxThroughPorts);
    }
    ~ScriptedUi() {
        ErrHandler().SetPresenter(std::move(previousPresenter_));
        ErrHandler().SetDisplayMsgOnError(previousDisplay_);
        ErrHandler().SetDestination(previousDestination_);
        SetUiPorts(std::move(previousPorts_));
    }
    ScriptedUi(const ScriptedUi&) = delete;
    ScriptedUi& operator=(const ScriptedUi&) = delete;

    ScriptedUiPorts* ports() const { return ports_; }

    // The error handler's failures shown through the scripted ports, as the window shows them.
    static void BoxThroughPorts(const std::string& text, const std::string& title, bool critical) {
        if (critical)
            Ui().Beep();
        MsgBox(text, critical ? kCritical | kOkOnly : kOkOnly, title);
    }

  private:
    ScriptedUiPorts* ports_ = nullptr;
    std::unique_ptr<UiPorts> previousPorts_;
    ErrorPresenter previousPresenter_;
    NoticeBoxes notices_;
    std::string previousDestination_;
    bool previousDisplay_;
};

}  // namespace ark::test
