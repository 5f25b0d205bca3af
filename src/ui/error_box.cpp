/*
 * Connects an error handler to the message boxes by giving it two callbacks, one for failures and
 * one for notices.
 */
#include "ui/error_box.h"

#include <string>

#include "log/error_handler.h"
#include "platform/ui_ports.h"

namespace ark {

void InstallErrorBox(CErrHandler& handler) {
    // Captures nothing, so it can outlive this call.
    handler.SetPresenter([](const std::string& text, const std::string& title, bool critical) {
        if (!critical) {
            MsgBox(text, kOkOnly, title);
            return;
        }
        Ui().Beep();
        MsgBox(text, kCritical | kOkOnly, title);
    });
    handler.SetNoticePresenter(
        [](const std::string& text, int style, const std::string& title) { MsgBox(text, style, title); });
}

}  // namespace ark
