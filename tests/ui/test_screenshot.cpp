// The main window as a person sees it: each tab grabbed to a PNG in the build folder (for a look
// by eye), and the layout rules a glance would catch checked on every tab: no control overlaps a
// sibling or leaves its parent, and every caption fits its control.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QTabWidget>
#include <string>
#include <vector>

#include "../shell/shell_fixture.h"
#include "shell/run_log.h"
#include "shell/store.h"
#include "ui/XP_ProgressBar.h"
#include "ui/frmMain.h"

namespace ark::test {
namespace {

std::string Describe(const QWidget* w) {
    const QRect g = w->geometry();
    return w->objectName().toStdString() + " (" + std::to_string(g.x()) + ", " + std::to_string(g.y()) +
           ", " + std::to_string(g.width()) + " x " + std::to_string(g.height()) + ")";
}

// Checks the visible children of `parent` and, below them, those of every frame.
void CheckLayout(QWidget* parent) {
    std::vector<QWidget*> children;
    for (QWidget* w : parent->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!w->isHidden() && !w->objectName().isEmpty())
            children.push_back(w);
    for (std::size_t i = 0; i < children.size(); ++i) {
        QWidget* a = children[i];
        EXPECT_TRUE(parent->rect().contains(a->geometry())) << Describe(a) << " leaves " << Describe(parent);
        for (std::size_t j = i + 1; j < children.size(); ++j)
            EXPECT_FALSE(a->geometry().intersects(children[j]->geometry()))
                << Describe(a) << " overlaps " << Describe(children[j]);
        const bool captioned = qobject_cast<QAbstractButton*>(a) || qobject_cast<QLabel*>(a);
        if (captioned && !a->sizeHint().isEmpty()) {
            EXPECT_LE(a->sizeHint().width(), a->width()) << Describe(a) << " cuts its caption";
            EXPECT_LE(a->sizeHint().height(), a->height() + 4) << Describe(a) << " cuts its caption";
        }
        if (qobject_cast<QGroupBox*>(a))
            CheckLayout(a);
    }
}

class ScreenshotTest : public ShellTest {};

TEST_F(ScreenshotTest, EveryTabIsLaidOutCleanly) {
    UseStore();
    CreateStore(Store::FromSettings(), ErrHandler());
    StartRunLog(ProcessContext());
    frmMain window;
    ASSERT_EQ(window.Form_Load({}, false), -1);
    window.lstSources->addItems({"/home/ann/Documents", "/home/ann/Pictures", "/srv/projects/Bob's work"});
    window.lblSource->setText("Processing 2 of 3");
    window.lblProcessing->setText("/home/ann/Pictures");
    window.lblCount->setText("1234");
    window.lblDone->setText("617");
    window.lblThruPut->setText("23.45 MB/s");
    window.XP_PB1->SetValue(50);
    window.XP_PB3->SetValue(20);
    window.show();

    const QString out = QString::fromUtf8(ARK_TEST_OUTPUT_DIR);
    ASSERT_TRUE(QDir().mkpath(out));
    const char* names[] = {"main_backup.png", "main_restore.png", "main_configure.png"};
    for (int tab = 0; tab < 3; ++tab) {
        SCOPED_TRACE(names[tab]);
        window.SSTab1->setCurrentIndex(tab);
        const QImage shot = window.grab().toImage();
        ASSERT_FALSE(shot.isNull());
        EXPECT_GE(shot.width(), window.width());
        EXPECT_TRUE(shot.save(out + "/" + names[tab]));
        CheckLayout(window.SSTab1->widget(tab));
    }
}

}  // namespace
}  // namespace ark::test
