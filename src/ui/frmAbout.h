#pragma once

#include <QDialog>
#include <QObject>
#include <functional>

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace ark {

// Calls a function when the watched widget is clicked with the left mouse button (labels and
// pictures have no click signal of their own). Owned by the widget it watches.
class ClickFilter : public QObject {
  public:
    ClickFilter(QWidget* target, std::function<void()> onClick);
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::function<void()> onClick_;
};

// The About box: the program's name, version and purpose, the maker's addresses, a link to the web
// site and the system-information program. OK is both the default and the cancel button, so Enter
// and Escape close the box.
class frmAbout : public QDialog {
    Q_OBJECT

  public:
    explicit frmAbout(QWidget* parent = nullptr);

    QLabel* picIcon = nullptr;
    QLabel* lblTitle = nullptr;
    QLabel* lblVersion = nullptr;
    QLabel* lblDescription = nullptr;
    QLabel* lblDisclaimer = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* lblWebsite = nullptr;
    QFrame* Line1 = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdSysInfo = nullptr;

    void Form_Load();
    void cmdOK_Click();
    void cmdSysInfo_Click();
    void lblWebsite_Click();

    // Escape (and the title bar's close) presses OK.
    void reject() override;

  protected:
    // Every time it is shown, the box sits in the middle of the main window.
    void showEvent(QShowEvent* event) override;
};

}  // namespace ark
