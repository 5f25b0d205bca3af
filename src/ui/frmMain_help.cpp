// Resizing, the About box, the manual and the logo of the main window.
#include <QAction>
#include <QLabel>
#include <QPointer>
#include <memory>

#include "shell/settings.h"
#include "ui/Resize.h"
#include "ui/frmAbout.h"
#include "ui/frmMain.h"
#include "ui/modShell.h"

namespace ark {

// What the help handlers keep for the window's life: the resizer's records and the About box
// while it is open (a second "About" brings the open one forward).
struct frmMain::ResizeState {
    ResizeModule resizer;
    QPointer<frmAbout> about;
};

void frmMain::ConnectHelpHandlers() {
    if (!resize_)
        resize_ = MakePartState<ResizeState>();
    if (mnuManual)
        connect(mnuManual, &QAction::triggered, this, [this] { mnuManual_Click(); });
    if (mnuAbout)
        connect(mnuAbout, &QAction::triggered, this, [this] { mnuAbout_Click(); });
    if (qvLogo)
        new ClickFilter(qvLogo, [this] { qvLogo_Click(); });
}

void frmMain::Form_Resize() {
    // Resize events can arrive while the window is still being built.
    if (!resize_)
        resize_ = MakePartState<ResizeState>();
    QtFormGeometry geometry(this);
    resize_->resizer.ResizeForm(geometry);
}

void frmMain::mnuManual_Click() {
    OpenManualOrSay();
}

void frmMain::mnuAbout_Click() {
    if (!resize_)
        resize_ = MakePartState<ResizeState>();
    if (!resize_->about) {
        auto* about = new frmAbout(this);
        // Closing unloads the box.
        connect(about, &QDialog::finished, about, &QObject::deleteLater);
        resize_->about = about;
    }
    resize_->about->show();
    resize_->about->raise();
    resize_->about->activateWindow();
}

void frmMain::qvLogo_Click() {
    OpenWebSiteOrSay(WebSiteAddress());
}

}  // namespace ark
