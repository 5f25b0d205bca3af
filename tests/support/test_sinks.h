#pragma once

// The run log and the error sink a test gives the code under test. An engine test has its own: the
// engine then writes nothing into the program's log and report, and a test that leaves them open
// or misconfigured cannot disturb the next one. A window test shares the program's, because the
// window builds its jobs' context from them as the program does; they are then set up for the test
// and put back afterwards.

#include <memory>
#include <string>

#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/ui_ports.h"

namespace ark::test {

class TestSinks {
  public:
    enum class Kind { kOwn, kProgram };

    // The error report goes to `reportPath`; the log stays closed until the fixture opens it.
    TestSinks(Kind kind, const std::string& reportPath)
        : ownLog_(kind == Kind::kOwn ? std::make_unique<CLogger>() : nullptr),
          ownErrors_(kind == Kind::kOwn ? std::make_unique<CErrHandler>() : nullptr),
          log(ownLog_ ? *ownLog_ : RunLog()),
          errors(ownErrors_ ? *ownErrors_ : ErrHandler()),
          previousDestination_(errors.Destination()),
          previousDisplay_(errors.DisplayMsgOnError()),
          previousLevel_(log.LogLevel()),
          // The engine's notices come as boxes through the installed ports, as the window shows
          // them.
          previousNotices_(
              errors.SetNoticePresenter([](const std::string& text, int style, const std::string& title) {
                  MsgBox(text, style, title);
              })),
          previousProgramDestination_(ErrHandler().Destination()) {
        errors.SetDestination(reportPath);
        // The files layer and the catalogue's access object still report some failures to the
        // program's handler: beside the test's report, not in the working folder.
        if (ownErrors_)
            ErrHandler().SetDestination(reportPath + ".program");
    }
    ~TestSinks() {
        log.StopLogger();
        log.SetLogLevel(previousLevel_);
        errors.SetNoticePresenter(std::move(previousNotices_));
        errors.SetDisplayMsgOnError(previousDisplay_);
        errors.SetDestination(previousDestination_);
        errors.SetCurrentOperation("");
        if (ownErrors_)
            ErrHandler().SetDestination(previousProgramDestination_);
    }
    TestSinks(const TestSinks&) = delete;
    TestSinks& operator=(const TestSinks&) = delete;

    // (Re)opens the log on `path`.
    bool OpenLog(const std::string& path) {
        log.StopLogger();
        log.SetLogFile(path);
        return log.StartLogger();
    }

  private:
    std::unique_ptr<CLogger> ownLog_;
    std::unique_ptr<CErrHandler> ownErrors_;

  public:
    CLogger& log;
    CErrHandler& errors;

  private:
    std::string previousDestination_;
    bool previousDisplay_;
    int previousLevel_;
    NoticePresenter previousNotices_;
    std::string previousProgramDestination_;
};

}  // namespace ark::test
