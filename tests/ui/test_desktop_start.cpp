// The desktop side of a start: the application's identity and the "no backup for days" notice,
// shown in the status bar without a box.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <ctime>

#include "../shell/shell_fixture.h"
#include "platform/clock.h"
#include "shell/last_run.h"
#include "shell/store.h"
#include "ui/desktop_start.h"

namespace ark::test {
namespace {

using DesktopStartTest = ShellTest;

TEST_F(DesktopStartTest, StaleSourceShowsANoticeInTheStatusBarWithoutABox) {
    UseStore();
    ASSERT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));
    const std::time_t now = std::time(nullptr);
    Query(Store::FromSettings().CataloguePath(),
          "INSERT INTO Sources (source) VALUES ('/home/ann/Photos');"
          "INSERT INTO Backups (source, datebk) VALUES ('/home/ann/Photos', '" +
              FormatDateTime(now - 9 * 24 * 3600) + "');");
    QMainWindow window;
    EXPECT_TRUE(ShowBackupAgeWarning(window));
    const auto* label = window.findChild<QLabel*>(QStringLiteral("lblBackupAge"));
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(
        label->text().startsWith(QStringLiteral("No backup for 9 days: the last run of /home/ann/Photos")))
        << label->text().toStdString();
    EXPECT_TRUE(ui_->boxes.empty());

    // A Setup value of more days than that keeps the window quiet.
    SetSetupValue(Store::FromSettings(), kOptWarnDays, "10");
    QMainWindow quiet;
    EXPECT_FALSE(ShowBackupAgeWarning(quiet));
    EXPECT_EQ(quiet.findChild<QLabel*>(QStringLiteral("lblBackupAge")), nullptr);
}

TEST(DesktopIdentity, NameAndDesktopFileMatchTheInstalledEntry) {
    SetDesktopIdentity();
    EXPECT_EQ(QGuiApplication::applicationName(), QStringLiteral("ARK"));
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("com.corvan.ark"));
}

}  // namespace
}  // namespace ark::test
