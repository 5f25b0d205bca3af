#pragma once

#include <memory>

namespace ark {

class frmMain;

// Drives the real window from a script, for end-to-end checks on a (virtual) display: when the
// environment names a script file in ARK_UI_SCRIPT, its steps run one by one from the event loop,
// each once no job runs and no modal window is open. Message boxes and folder dialogs are answered
// from the script (every box is printed to standard error); without the variable nothing changes.
//
// Steps, one a line ("#" starts a comment):
//   folder PATH         the answer of the next folder dialog
//   answer ok|cancel|yes|no   the answer of the next message box (else its default)
//   click NAME          a click on the button of that object name
//   choose-latest-run   the selection dialog's choice of the newest run
//   check-root          the user's check of the contents tree's root
//   quit                Exit
class UiScript;
std::unique_ptr<UiScript> StartUiScript(frmMain& window);

class UiScript {
  public:
    virtual ~UiScript() = default;
};

}  // namespace ark
