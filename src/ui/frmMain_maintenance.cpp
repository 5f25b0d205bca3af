// The "Delete" and "Compact" buttons of the "Configure" tab, and the compaction steps the
// unattended word "compact" runs. The work itself is the maintenance engine's; these handlers ask,
// show the busy cursor and the progress, and close with their message.
#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QPushButton>
#include <string>
#include <vector>

#include "jobs/maintenance_jobs.h"
#include "platform/ui_ports.h"
#include "ui/XP_ProgressBar.h"
#include "ui/frmMain.h"

namespace ark {

namespace {

constexpr const char* kBoxTitle = "ARK - Hoardwell";

// The compaction's progress in lblAction and XP_PB3.
class WindowProgress : public CompactionProgress {
  public:
    WindowProgress(QLabel* label, XP_ProgressBar* bar, const bool* stop)
        : label_(label), bar_(bar), stop_(stop) {}
    bool StopRequested() const override { return stop_ && *stop_; }
    void SetAction(const std::string& text) override {
        if (label_)
            label_->setText(QString::fromUtf8(text));
    }
    void SetBar(int value) override {
        if (bar_)
            bar_->SetValue(value);
    }

  private:
    QLabel* label_;
    XP_ProgressBar* bar_;
    const bool* stop_;
};

// Sets a flag for the length of a scope.
class FlagOn {
  public:
    explicit FlagOn(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagOn() { flag_ = false; }
    FlagOn(const FlagOn&) = delete;
    FlagOn& operator=(const FlagOn&) = delete;

  private:
    bool& flag_;
};

// The hourglass over the application for a scope.
class BusyCursor {
  public:
    BusyCursor() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace

void frmMain::ConnectMaintenanceHandlers() {
    connect(cmdManage, &QPushButton::clicked, this, [this] { cmdManage_Click(); });
    connect(cmdCompact, &QPushButton::clicked, this, [this] { cmdCompact_Click(); });
}

void frmMain::cmdManage_Click() {
    if (MsgBox("This will permanently delete the backups of removed Sources. Ok to proceed?",
               kOkCancel | kCritical | kDefaultButton2, kBoxTitle) != kAnswerOk)
        return;
    {
        BusyCursor busy;
        std::vector<std::string> listed;
        for (const QString& line : SourceLines())
            listed.push_back(line.toUtf8().toStdString());
        const JobOutcome outcome = RunDeleteRemovedSourcesJob(listed);
        if (!outcome.ran()) {
            MsgBox("Delete not run: " + outcome.reason, kOkOnly | kCritical, kBoxTitle);
            return;
        }
        if (!outcome.problem.empty())
            MsgBox(outcome.problem, kOkOnly | kCritical, kBoxTitle);
    }
    MsgBox("Delete complete. You should now run Compact", kOkOnly | kInformation, kBoxTitle);
}

void frmMain::cmdCompact_Click() {
    // A running backup holds stored copies whose rows are not committed yet: compaction waits
    // until it has ended (the click comes in through the backup's message loop).
    if (BackupRunning() || compacting_)
        return;
    if (MsgBox("This may take an extended amount of time. Ok to continue?",
               kOkCancel | kInformation | kDefaultButton2, kBoxTitle) != kAnswerOk) {
        // Enter takes the default, Cancel: the step line says nothing ran, or the press looks lost.
        if (lblAction)
            lblAction->setText(QStringLiteral("Compact cancelled"));
        return;
    }
    {
        BusyCursor busy;
        const JobOutcome outcome = RunCompactionSteps();
        if (!outcome.ran()) {
            MsgBox("Compact not run: " + outcome.reason, kOkOnly | kCritical, kBoxTitle);
            return;
        }
        if (!outcome.problem.empty())
            MsgBox(outcome.problem, kOkOnly | kCritical, kBoxTitle);
    }
    // A compaction stopped for Exit is not complete, and the program is ending.
    if (stopCompaction_) {
        stopCompaction_ = false;
        return;
    }
    if (XP_PB3)
        XP_PB3->SetValue(100);
    MsgBox("Compact process complete", kOkOnly | kInformation, kBoxTitle);
}

JobOutcome frmMain::RunCompactionSteps() {
    FlagOn running(compacting_);
    stopCompaction_ = false;
    WindowProgress progress(lblAction, XP_PB3, &stopCompaction_);
    return RunCompactJob(&progress);
}

}  // namespace ark
