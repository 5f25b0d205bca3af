// The Qt side of the platform ports.
#include "ui/qt_ports.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QUrl>
#include <chrono>
#include <cstdlib>

#include "platform/events.h"
#include "platform/media_folders.h"
#include "ui/placement.h"

namespace ark {
namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

QMessageBox::Icon IconOf(int style) {
    switch (style & 0x70) {
        case kCritical:
            return QMessageBox::Critical;
        case kQuestion:
            return QMessageBox::Question;
        case kExclamation:
            return QMessageBox::Warning;
        case kInformation:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

// The buttons of the classic button codes, each with the answer it gives.
struct ButtonAnswer {
    QMessageBox::StandardButton button;
    int answer;
};

std::vector<ButtonAnswer> ButtonsOf(int style) {
    switch (style & 0x7) {
        case 1:
            return {{QMessageBox::Ok, kAnswerOk}, {QMessageBox::Cancel, kAnswerCancel}};
        case 2:
            return {{QMessageBox::Abort, 3}, {QMessageBox::Retry, 4}, {QMessageBox::Ignore, 5}};
        case 3:
            return {{QMessageBox::Yes, kAnswerYes},
                    {QMessageBox::No, kAnswerNo},
                    {QMessageBox::Cancel, kAnswerCancel}};
        case kYesNo:
            return {{QMessageBox::Yes, kAnswerYes}, {QMessageBox::No, kAnswerNo}};
        case 5:
            return {{QMessageBox::Retry, 4}, {QMessageBox::Cancel, kAnswerCancel}};
        default:
            return {{QMessageBox::Ok, kAnswerOk}};
    }
}

// The window a box or dialog belongs to: the main window once it is on screen, so that every box
// sits on it whichever window is active; before that the active window, if any.
QWidget* OwnerWindow() {
    QWidget* main = MainWindow();
    return main && main->isVisible() ? main : QApplication::activeWindow();
}

// A message box centred on the main window. Its size is settled only in its own showEvent, so it
// is placed there, before it reaches the screen.
class CentredMessageBox : public QMessageBox {
  public:
    using QMessageBox::QMessageBox;

  protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        CentreOnMainWindow(this);
    }
};

}  // namespace

int QtUiPorts::MsgBox(const std::string& prompt, int style, const std::string& title) {
    CentredMessageBox box(IconOf(style), Q(title), Q(prompt), QMessageBox::NoButton, OwnerWindow());
    const auto buttons = ButtonsOf(style);
    for (const auto& b : buttons)
        box.addButton(b.button);
    // The first button is the default, as in the classic boxes, unless the style names the second.
    const std::size_t defaultIndex = (style & kDefaultButton2) && buttons.size() > 1 ? 1 : 0;
    box.setDefaultButton(buttons[defaultIndex].button);
    const int clicked = box.exec();
    for (const auto& b : buttons)
        if (b.button == clicked)
            return b.answer;
    // Closed without a button (Escape, the window's close): the answer that changes nothing.
    return DefaultAnswer(style);
}

std::string QtUiPorts::BrowseForFolder(const std::string& title) {
    // Starts at home and offers the user's mounted removable disks beside it, where a store
    // usually lives; the toolkit's own dialog, since the desktop's would not show them.
    QFileDialog dialog(OwnerWindow(), Q(title), QDir::homePath());
    dialog.setObjectName(QStringLiteral("dlgBrowseFolder"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    QList<QUrl> places{QUrl::fromLocalFile(QDir::homePath())};
    const char* user = std::getenv("USER");
    for (const std::string& media : RemovableMediaFolders(user ? user : ""))
        places << QUrl::fromLocalFile(Q(media));
    places << QUrl::fromLocalFile(QDir::rootPath());
    dialog.setSidebarUrls(places);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::string();
    return QDir::toNativeSeparators(dialog.selectedFiles().front()).toStdString();
}

bool QtUiPorts::ShellOpen(const std::string& target, const std::string&, const std::string& folder) {
    const QString where = folder.empty() ? QDir::currentPath() : Q(folder);
    const QFileInfo file(QDir(where), Q(target));
    // A program is started; a document or an address goes to the desktop's associated program.
    if (file.isFile() && file.isExecutable())
        return QProcess::startDetached(file.absoluteFilePath(), {}, where);
    const QUrl url = QUrl::fromUserInput(Q(target), where, QUrl::AssumeLocalFile);
    return url.isValid() && QDesktopServices::openUrl(url);
}

void QtUiPorts::Beep() {
    QApplication::beep();
}

void InstallQtEventPump(int intervalMs) {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(intervalMs);
    SetEventPump([interval, last = Clock::time_point{}]() mutable {
        const auto now = Clock::now();
        if (now - last < interval)
            return;
        last = now;
        QCoreApplication::processEvents();
    });
}

}  // namespace ark
