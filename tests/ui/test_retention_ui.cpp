// The retention rules beside the backup limit on the "Configure" tab: typed values go through the
// rule arkctl config uses, refused text brings the stored value back, and a new window shows what
// the store keeps.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <memory>
#include <string>

#include "log/error_handler.h"
#include "log/logger.h"
#include "maintenance/purge_plan.h"
#include "platform/events.h"
#include "platform/ui_ports.h"
#include "shell/run_log.h"
#include "shell/settings.h"
#include "shell/store.h"
#include "test_support.h"
#include "ui/frmMain.h"
#include "window_store_test.h"

namespace ark::test {
namespace {

class RetentionUi : public WindowStoreTest {
  protected:
    void SetUp() override {
        WindowStoreTest::SetUp();
        if (HasFatalFailure())
            return;
        Open();
    }
    void TearDown() override {
        w.reset();
        WindowStoreTest::TearDown();
    }
    void Open() {
        w = std::make_unique<frmMain>();
        ASSERT_EQ(w->Form_Load({}, false), -1);
        ui->boxes.clear();
    }
    // Types into a box as a person does: select all, type, Enter.
    void Type(QLineEdit* box, const QString& text) {
        box->selectAll();
        if (text.isEmpty())
            QTest::keyClick(box, Qt::Key_Delete);
        else
            QTest::keyClicks(box, text);
        QTest::keyClick(box, Qt::Key_Return);
    }

    std::unique_ptr<frmMain> w;
};

TEST_F(RetentionUi, TypedValuesAreValidatedStoredAndShownAgain) {
    const struct {
        QLineEdit* frmMain::*box;
        const char* key;
    } boxes[] = {
        {&frmMain::txtKeepDaily, kOptKeepDaily},
        {&frmMain::txtKeepWeekly, kOptKeepWeekly},
        {&frmMain::txtKeepMonthly, kOptKeepMonthly},
        {&frmMain::txtKeepYearly, kOptKeepYearly},
    };
    for (const auto& b : boxes) {
        SCOPED_TRACE(b.key);
        QLineEdit* box = w.get()->*b.box;
        EXPECT_EQ(box->text(), "0");
        Type(box, "14");
        EXPECT_EQ(GetSetupValue(TheStore(), b.key), "14");
        EXPECT_TRUE(ui->boxes.empty());
    }
    // A new window of the store shows what it keeps.
    Open();
    for (const auto& b : boxes)
        EXPECT_EQ((w.get()->*b.box)->text(), "14") << b.key;

    const struct {
        const char* typed;
        const char* stored;  // nullptr: refused, the stored value stays
        const char* shown;
    } cases[] = {
        {"3", "3", "3"},         {" 5 ", "5", "5"},        {"-1", nullptr, "5"},
        {"seven", nullptr, "5"}, {"123456", nullptr, "5"}, {"", "0", "0"},
    };
    QLineEdit* weekly = w->txtKeepWeekly;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        ui->boxes.clear();
        const std::string before = GetSetupValue(TheStore(), kOptKeepWeekly);
        Type(weekly, QString::fromUtf8(c.typed));
        EXPECT_EQ(weekly->text().toStdString(), c.shown);
        if (c.stored) {
            EXPECT_EQ(GetSetupValue(TheStore(), kOptKeepWeekly), c.stored);
            EXPECT_TRUE(ui->boxes.empty());
        } else {
            EXPECT_EQ(GetSetupValue(TheStore(), kOptKeepWeekly), before);
            ASSERT_EQ(ui->boxes.size(), 1u);
            EXPECT_NE(ui->boxes[0].prompt.find("whole number from 0 to 99999"), std::string::npos)
                << ui->boxes[0].prompt;
        }
    }
    // The other rules were left alone.
    EXPECT_EQ(GetSetupValue(TheStore(), kOptKeepDaily), "14");
}

}  // namespace
}  // namespace ark::test
