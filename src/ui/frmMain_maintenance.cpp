// The "Delete" and "Compact" buttons of the "Configure" tab, and the compaction steps the
// unattended word "compact" runs. The work itself is the maintenance engine's; these handlers ask,
// show the busy cursor and the progress, and close with their message.
#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QPushButton>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs/maintenance_jobs.h"
#include "platform/ui_ports.h"
#include "ui/XP_ProgressBar.h"
#include "ui/frmMain.h"
#include "ui/job_runner.h"

namespace ark {

namespace {

constexpr const char* kBoxTitle = "ARK - Hoardwell";

// The compaction's progress in lblAction and XP_PB3, shown on the window's thread whichever
// thread the compaction runs on.
class WindowProgress : public CompactionProgress {
  public:
    WindowProgress(QLabel* label, XP_ProgressBar* bar, const std::atomic<bool>* stop, JobRunner& jobs)
        : label_(label), bar_(bar), stop_(stop), jobs_(jobs) {}
    bool StopRequested() const override { return stop_ && stop_->load(); }
    void SetAction(const std::string& text) override {
        jobs_.OnWindow([&] {
            if (label_)
                label_->setText(QString::fromUtf8(text));
        });
    }
    void SetBar(int value) override {
        jobs_.OnWindow([&] {
            if (bar_)
                bar_->SetValue(value);
        });
    }

  private:
    QLabel* label_;
    XP_ProgressBar* bar_;
    const std::atomic<bool>* stop_;
    JobRunner& jobs_;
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

}  // namespace

// The hourglass over the application for a scope.
class BusyCursor {
  public:
    BusyCursor() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

void frmMain::ConnectMaintenanceHandlers() {
    connect(cmdManage, &QPushButton::clicked, this, [this] { cmdManage_Click(); });
    connect(cmdCompact, &QPushButton::clicked, this, [this] { cmdCompact_Click(); });
}

void frmMain::StartOutcomeJob(const char* name, bool busy, std::function<JobOutcome()> work,
                              std::function<void(const JobOutcome&)> then) {
    auto outcome = std::make_shared<JobOutcome>();
    // The hourglass is up from the start until the job's end is handled; `then` may take it down
    // earlier through the outcome's closing message (see EndBusy).
    busy_ = busy ? std::make_shared<BusyCursor>() : nullptr;
    jobs_->Start(
        name, [work = std::move(work), outcome] { *outcome = work(); },
        [this, outcome, then = std::move(then)] {
            then(*outcome);
            busy_.reset();
        });
}

void frmMain::cmdManage_Click() {
    if (JobRunning())
        return;
    if (MsgBox("This will permanently delete the backups of removed Sources. Ok to proceed?",
               kOkCancel | kCritical | kDefaultButton2, kBoxTitle) != kAnswerOk)
        return;
    std::vector<std::string> listed;
    for (const QString& line : SourceLines())
        listed.push_back(line.toUtf8().toStdString());
    StartOutcomeJob(
        "ark-delete", true,
        [engine = Engine(), listed = std::move(listed)] {
            return RunDeleteRemovedSourcesJob(engine, listed);
        },
        [this](const JobOutcome& outcome) {
            if (!outcome.ran()) {
                MsgBox("Delete not run: " + outcome.reason, kOkOnly | kCritical, kBoxTitle);
                return;
            }
            if (!outcome.problem.empty())
                MsgBox(outcome.problem, kOkOnly | kCritical, kBoxTitle);
            busy_.reset();
            MsgBox("Delete complete. You should now run Compact", kOkOnly | kInformation, kBoxTitle);
        });
}

void frmMain::cmdCompact_Click() {
    // A running backup holds stored copies whose rows are not committed yet: compaction waits
    // until it has ended.
    if (JobRunning())
        return;
    if (MsgBox("This may take an extended amount of time. Ok to continue?",
               kOkCancel | kInformation | kDefaultButton2, kBoxTitle) != kAnswerOk) {
        // Enter takes the default, Cancel: the step line says nothing ran, or the press looks lost.
        if (lblAction)
            lblAction->setText(QStringLiteral("Compact cancelled"));
        return;
    }
    compacting_ = true;
    stopCompaction_ = false;
    auto progress = std::make_shared<WindowProgress>(lblAction, XP_PB3, &stopCompaction_, *jobs_);
    StartOutcomeJob(
        "ark-compact", true, [engine = Engine(), progress] { return RunCompactJob(engine, progress.get()); },
        [this](const JobOutcome& outcome) {
            compacting_ = false;
            if (!outcome.ran()) {
                MsgBox("Compact not run: " + outcome.reason, kOkOnly | kCritical, kBoxTitle);
                return;
            }
            if (!outcome.problem.empty())
                MsgBox(outcome.problem, kOkOnly | kCritical, kBoxTitle);
            busy_.reset();
            // A compaction stopped for Exit is not complete, and the program is ending.
            if (stopCompaction_) {
                stopCompaction_ = false;
                return;
            }
            if (XP_PB3)
                XP_PB3->SetValue(100);
            MsgBox("Compact process complete", kOkOnly | kInformation, kBoxTitle);
        });
}

JobOutcome frmMain::RunCompactionSteps() {
    // The unattended word's compaction: on this thread, since no window is there to be kept alive.
    FlagOn running(compacting_);
    stopCompaction_ = false;
    WindowProgress progress(lblAction, XP_PB3, &stopCompaction_, *jobs_);
    return RunCompactJob(Engine(), &progress);
}

}  // namespace ark
