#pragma once

#include <string>

#include "platform/ui_ports.h"

namespace ark {

// The desktop behind the engine's ports in an interactive run: Qt message boxes, the folder
// dialog, the desktop's open and the beep. Boxes and the folder dialog belong to the main window
// once it is shown (the active window before that); boxes are centred on it.
class QtUiPorts : public UiPorts {
  public:
    int MsgBox(const std::string& prompt, int style, const std::string& title) override;
    std::string BrowseForFolder(const std::string& title) override;
    bool ShellOpen(const std::string& target, const std::string& verb, const std::string& folder) override;
    void Beep() override;
};

// Installs the Qt event pump behind DoEvents: pending events are processed at most once every
// `intervalMs` milliseconds, so the per-block calls of long operations cost one clock read.
void InstallQtEventPump(int intervalMs = 5);

}  // namespace ark
