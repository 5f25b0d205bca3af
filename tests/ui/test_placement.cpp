// Where boxes and dialogs appear: on the main window, whichever window is active, and the backup
// selection beside the Restore tab's tree rather than over the button that opened it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <memory>

#include "../shell/shell_fixture.h"
#include "shell/run_log.h"
#include "shell/store.h"
#include "ui/frmAbout.h"
#include "ui/frmMain.h"
#include "ui/frmReport.h"
#include "ui/frmSelBackup.h"
#include "ui/qt_ports.h"

namespace ark::test {
namespace {

QRect GlobalRect(const QWidget* w) {
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

class PlacementTest : public ShellTest {
  protected:
    void SetUp() override {
        UseStore();
        ASSERT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));
        StartRunLog(ProcessContext());
        window = std::make_unique<frmMain>();
        ASSERT_EQ(window->Form_Load({}, false), -1);
        area = QGuiApplication::primaryScreen()->availableGeometry();
    }
    void TearDown() override {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Shows the main window with its frame at `topLeft`, then makes it `size` big (its controls
    // shrink with it). The unseen screen is small, so the window's minimum size is lifted to leave
    // room on either side.
    void ShowMainAt(QPoint topLeft, QSize size) {
        // The tabs hold the window's minimum: lifting both lets a small window be tried.
        window->setMinimumSize(0, 0);
        window->SSTab1->setMinimumSize(0, 0);
        window->move(topLeft);
        window->show();
        QCoreApplication::processEvents();
        window->resize(size);
        QCoreApplication::processEvents();
    }

    std::unique_ptr<frmMain> window;
    QRect area;
};

// The centre of every box and dialog is the main window's, also when another window is active.
TEST_F(PlacementTest, BoxesAndDialogsSitInTheMiddleOfTheMainWindow) {
    // Far enough from the screen's edges that no dialog needs moving to stay on it.
    const QPoint middle = area.center() - QPoint(548 / 2, 430 / 2);
    ShowMainAt(middle, QSize(548, 430));
    QDialog other;  // a window of its own, far from the main one, and the active one
    other.resize(200, 100);
    other.move(area.right() - 220, area.bottom() - 120);
    other.show();
    other.activateWindow();
    QApplication::setActiveWindow(&other);
    QCoreApplication::processEvents();
    ASSERT_EQ(QApplication::activeWindow(), &other);
    const QPoint centre = window->frameGeometry().center();

    // The Qt message box: found while it waits, measured, answered.
    QPoint boxCentre;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible())
                continue;
            poll.stop();
            boxCentre = box->frameGeometry().center();
            box->button(QMessageBox::Ok)->click();
            return;
        }
    });
    poll.start();
    QtUiPorts ports;
    ports.MsgBox("Where am I?", kOkOnly | kInformation, "ARK - Hoardwell");
    EXPECT_LE((boxCentre - centre).manhattanLength(), 2)
        << "box at " << boxCentre.x() << "," << boxCentre.y() << ", window centre " << centre.x() << ","
        << centre.y();

    // The About box and the report, each shown a second time after the main window moved.
    const std::function<QDialog*()> makers[] = {
        [&]() -> QDialog* { return new frmAbout(window.get()); },
        [&]() -> QDialog* {
            auto* report = new frmReport(window.get());
            report->setAttribute(Qt::WA_DeleteOnClose, false);
            return report;
        },
    };
    for (const auto& make : makers) {
        std::unique_ptr<QDialog> dialog(make());
        for (const QPoint at : {QPoint(0, 0), QPoint(40, 20)}) {
            window->move(middle + at);
            QCoreApplication::processEvents();
            dialog->show();
            QCoreApplication::processEvents();
            EXPECT_LE((dialog->frameGeometry().center() - window->frameGeometry().center()).manhattanLength(),
                      2)
                << dialog->objectName().toStdString() << " with the window at " << at.x() << "," << at.y();
            dialog->hide();
        }
    }
}

// Select Backup opens beside the tree, on the side where the screen has room, leaving the button
// that opened it and the tree in sight.
TEST_F(PlacementTest, SelectBackupOpensBesideTheRestoreTree) {
    const QSize size(300, 360);
    struct Case {
        const char* where;
        QPoint topLeft;
        bool right;  // the dialog is expected right of the tree
    } cases[] = {
        {"room on the right", area.topLeft() + QPoint(10, 10), true},
        {"room only on the left", QPoint(area.right() + 1 - size.width() - 10, area.top() + 10), false},
    };
    for (const Case& c : cases) {
        ShowMainAt(c.topLeft, size);
        window->SSTab1->setCurrentIndex(1);
        QCoreApplication::processEvents();
        window->cmdSelBackup_Click();
        QCoreApplication::processEvents();
        auto* dialog = window->findChild<frmSelBackup*>();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(dialog->isVisible());
        ASSERT_GE(area.width(), size.width() + dialog->frameGeometry().width() + 40) << "screen too small";

        const QRect placed = dialog->frameGeometry();
        const QRect tree = GlobalRect(window->tvDirs);
        EXPECT_FALSE(placed.intersects(tree)) << c.where;
        EXPECT_FALSE(placed.intersects(GlobalRect(window->cmdSelBackup))) << c.where;
        EXPECT_EQ(placed.top(), tree.top()) << c.where;
        if (c.right)
            EXPECT_GT(placed.left(), tree.right()) << c.where;
        else
            EXPECT_LT(placed.right(), tree.left()) << c.where;
        EXPECT_TRUE(area.contains(placed)) << c.where;
        dialog->CancelButton_Click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace
}  // namespace ark::test
