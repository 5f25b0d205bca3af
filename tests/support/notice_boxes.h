#pragma once

// The engine's notices to one error sink (the program's handler unless told) shown as boxes through
// the installed ports for one test, as the window shows them; the previous way of showing them is
// put back afterwards.

#include <string>

#include "log/error_handler.h"
#include "platform/ui_ports.h"

namespace ark::test {

class NoticeBoxes {
  public:
    explicit NoticeBoxes(CErrHandler& handler = ErrHandler())
        : handler_(handler),
          previous_(
              handler.SetNoticePresenter([](const std::string& text, int style, const std::string& title) {
                  MsgBox(text, style, title);
              })) {}
    ~NoticeBoxes() { handler_.SetNoticePresenter(std::move(previous_)); }
    NoticeBoxes(const NoticeBoxes&) = delete;
    NoticeBoxes& operator=(const NoticeBoxes&) = delete;

  private:
    CErrHandler& handler_;
    NoticePresenter previous_;
};

}  // namespace ark::test
