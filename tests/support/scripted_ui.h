#pragma once

// Scripted message boxes and folder dialogs for one test, with the error report of an error sink (the
// program's handler unless told) kept in the test's own folder and the message of HandleError
// switched on and shown through them; everything is put back afterwards.

#include <memory>
#include <string>

#include "log/error_handler.h"
#include "notice_boxes.h"
#include "platform/ui_ports.h"

namespace ark::test {

class ScriptedUi {
  public:
    explicit ScriptedUi(const std::string& reportPath, CErrHandler& handler = ErrHandler())
        : handler_(handler),
          notices_(handler),
          previousDestination_(handler.Destination()),
          previousDisplay_(handler.DisplayMsgOnError()) {
        auto scripted = std::make_unique<ScriptedUiPorts>();
        ports_ = scripted.get();
        previousPorts_ = SetUiPorts(std::move(scripted));
        handler_.SetDestination(reportPath);
        handler_.SetDisplayMsgOnError(true);
        previousPresenter_ = handler_.SetPresenter(BoxThroughPorts);
    }
    ~ScriptedUi() {
        handler_.SetPresenter(std::move(previousPresenter_));
        handler_.SetDisplayMsgOnError(previousDisplay_);
        handler_.SetDestination(previousDestination_);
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
    CErrHandler& handler_;
    NoticeBoxes notices_;
    ScriptedUiPorts* ports_ = nullptr;
    std::unique_ptr<UiPorts> previousPorts_;
    ErrorPresenter previousPresenter_;
    std::string previousDestination_;
    bool previousDisplay_;
};

}  // namespace ark::test
