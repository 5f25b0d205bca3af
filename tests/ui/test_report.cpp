// The log report window: the day's log as text, or the one problem text when it cannot be read.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <string>

#include "log/logger.h"
#include "test_support.h"
#include "ui/frmReport.h"

namespace ark::test {
namespace {

// Points the global run log at a file of the test's folder for the test's duration.
class ReportWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        RunLog().StopLogger();
        oldLogFile_ = RunLog().LogFile();
        RunLog().SetLogFile(log);
    }
    void TearDown() override { RunLog().SetLogFile(oldLogFile_); }

    TempDir dir;
    const std::string log = dir / "Logs/ARK-20261217.LOG";

  private:
    std::string oldLogFile_;
};

TEST_F(ReportWindow, EveryLineOfTheLogEndsWithCrLf) {
    struct Case {
        const char* name;
        std::string content, text;
    } cases[] = {
        {"three CR LF lines", "a\r\nb\r\nc\r\n", "a\r\nb\r\nc\r\n"},
        {"last line without line end", "a\r\nb", "a\r\nb\r\n"},
        {"empty file", "", ""},
        {"bare LF and CR line ends", "a\nb\rc\r\n\r\n", "a\r\nb\r\nc\r\n\r\n"},
        {"a line holding one space", " \r\n17/12/2026 10:00:00: ARK 1.1.3 Started\r\n",
         " \r\n17/12/2026 10:00:00: ARK 1.1.3 Started\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(log, c.content);
        EXPECT_EQ(ReadReportText(log), std::optional<std::string>(c.text));
    }
}

TEST_F(ReportWindow, ShowsTheRunLogsCurrentFile) {
    WriteFile(log, "17/12/2026 10:00:00: Backup started\r\n17/12/2026 10:00:01: Backup complete\r\n");
    QWidget owner;
    QPointer<frmReport> report = new frmReport(&owner);
    EXPECT_EQ(report->windowTitle(), "Backup Report");
    report->Form_Load();
    EXPECT_EQ(report->txtReport->toPlainText(),
              "17/12/2026 10:00:00: Backup started\n17/12/2026 10:00:01: Backup complete\n");
    EXPECT_EQ(report->txtReport->objectName(), "txtReport");

    // The window reads the file once: later lines reach only a window loaded afterwards.
    WriteFile(log, "17/12/2026 10:00:02: later\r\n");
    EXPECT_EQ(report->txtReport->toPlainText().count('\n'), 2);

    report->show();
    report->OKButton->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(report.isNull()) << "OK leaves the window in memory";
}

TEST_F(ReportWindow, UnreadableLogShowsTheProblemText) {
    const std::string problem = "Problems reading the log file. Check that the backup drive is connected";
    const std::string cases[] = {log /* missing: the drive is gone */, dir.Path() /* a folder */};
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        RunLog().SetLogFile(path);
        QWidget owner;
        auto* report = new frmReport(&owner);
        report->Form_Load();
        EXPECT_EQ(report->txtReport->toPlainText().toStdString(), problem);
    }
}

}  // namespace
}  // namespace ark::test
