// The "Backup" command of the main window with its progress display, and the backup limit box and
// "Manual Purge" button of the "Configure" tab.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyleHints>
#include <QTabWidget>
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "files/fs_common.h"
#include "jobs/backup_job.h"
#include "jobs/backup_result.h"
#include "jobs/command_estimate.h"
#include "jobs/maintenance_jobs.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "maintenance/purge.h"
#include "platform/clock.h"
#include "platform/number_format.h"
#include "platform/ui_ports.h"
#include "shell/last_run.h"
#include "shell/run_log.h"
#include "shell/settings.h"
#include "shell/store.h"
#include "ui/XP_ProgressBar.h"
#include "ui/desktop_start.h"
#include "ui/frmAbout.h"
#include "ui/frmMain.h"
#include "ui/frmReport.h"

namespace ark {

namespace {

// Megabytes of every shown size and rate.
constexpr double kMegabyte = 1024000.0;
constexpr const char* kBoxTitle = "ARK - Hoardwell";
constexpr const char* kCancelRequested = "Cancel requested. Stopping...";
// The number of an unexpected failure in the error report.
constexpr std::int32_t kErrUnexpected = 51;

std::string Utf8(const QString& text) {
    return text.toUtf8().toStdString();
}

// Puts the stored limit (or "10") back into the limit box after out-of-range text. Setting the
// text raises the change rule again, which stores the restored value.
void RestoreBackupLimit(frmMain& form) {
    MsgBox("Valid range between 1-100", kInformation | kOkOnly, kBoxTitle);
    std::string stored = GetSetupValue(frmMain::CurrentStore(), kOptMaxBackups);
    // A stored value that is itself out of range would bounce between the box and this message
    // for ever: the default stands in for it.
    if (stored.empty() || !IsValidLimitText(stored))
        stored = kDefaultMaxBackups;
    form.txtMaxBackups->setText(QString::fromUtf8(stored));
    SetSetupValue(frmMain::CurrentStore(), kOptMaxBackups, stored);
}

}  // namespace

// Hands the command's events, raised on the job's worker thread, to the window's progress
// handlers on the window's thread; the job waits for each, so the window shows them in order and
// a cancel clicked meanwhile stops the job before its next file.
struct frmMain::BackupEvents : BackupJobListener {
    BackupEvents(frmMain& form, JobRunner& jobs) : form_(form), jobs_(jobs) {}
    void Start(std::int32_t fileCount) override {
        jobs_.OnWindow([&] { form_.Bkup_Start(fileCount); });
    }
    void FileProgress(std::int32_t fileNumber, float rate) override {
        jobs_.OnWindow([&] { form_.Bkup_FileProgress(fileNumber, rate); });
    }
    void Finish(double totalBytes) override {
        jobs_.OnWindow([&] { form_.Bkup_Finish(totalBytes); });
    }
    void Overall(double share, std::optional<double> secondsLeft) override {
        const QString text = QString::fromUtf8(OverallText(share, secondsLeft));
        jobs_.OnWindow([&] {
            // Most files leave the text as it was: no relayout for them.
            if (form_.lblOverall->text() != text)
                form_.lblOverall->setText(text);
        });
    }
    // Questions are asked by the window; a window going away answers what changes nothing.
    bool AcceptEmptySource(const std::string& source, std::int64_t previousFiles) override {
        return jobs_.OnWindow<bool>(
            [&] {
                return MsgBox("The folder '" + source + "' is empty, but its last backup held " +
                                  std::to_string(previousFiles) +
                                  " files. If it lives on a disk that is not mounted, answer No, mount the "
                                  "disk and back up again. Is the empty folder right?",
                              kYesNo | kQuestion, kBoxTitle) == kAnswerYes;
            },
            false);
    }
    // "No" is the default: a tired Return must not let a replaced or ruined disk push out the
    // backups from before.
    bool AcceptSourceChange(const std::string& source, const std::string& reason) override {
        return jobs_.OnWindow<bool>(
            [&] {
                return MsgBox(
                           "The folder '" + source +
                               "' looks replaced or damaged since its last good backup: " + reason +
                               ". This backup is kept, and so are the backups from before the change. If "
                               "another disk is mounted in its place, or its files went bad, answer No. Is "
                               "the change right?",
                           kYesNo | kQuestion | kDefaultButton2, kBoxTitle) == kAnswerYes;
            },
            false);
    }
    void SourceStarting(int index, int count, const std::string& source) override {
        jobs_.OnWindow([&] {
            form_.XP_PB1->SetValue(0);
            form_.lblCount->clear();
            form_.lblDone->clear();
            form_.lblThruPut->setText("MB/s");
            form_.lstSources->setCurrentRow(index);
            form_.lblSource->setText(QString("Processing %1 of %2").arg(index + 1).arg(count));
            form_.lblProcessing->setText(QString::fromUtf8(source));
        });
    }

  private:
    frmMain& form_;
    JobRunner& jobs_;
};

void frmMain::ConnectBackupHandlers() {
    connect(cmdBackup, &QPushButton::clicked, this, [this] { cmdBackup_Click(); });
    connect(mnuReport, &QAction::triggered, this, [this] { OpenBackupReport(); });
    // The result shown in the status lines opens its report; not while a backup writes them.
    for (QLabel* result : {lblSource, lblProcessing}) {
        result->setCursor(Qt::PointingHandCursor);
        new ClickFilter(result, [this] {
            if (!running_)
                OpenBackupReport();
        });
    }
    // Stored when editing ends, not per keystroke: backspacing "10" to type "20" must never store
    // "1", which the next backup would purge every source down to.
    connect(txtMaxBackups, &QLineEdit::editingFinished, this, [this] { txtMaxBackups_Change(); });
    connect(cmdPurge, &QPushButton::clicked, this, [this] { cmdPurge_Click(); });
}

void frmMain::cmdBackup_Click() {
    // The second click of the double click that started the run is part of that click, no cancel.
    if (running_ && backupClick_.isValid() &&
        backupClick_.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval())
        return;
    if (!running_) {
        // Another job of the window (a compaction, a purge) runs: one job at a time.
        if (JobRunning())
            return;
        if (!CurrentStore().Configured()) {
            GotoConfigure();
            return;
        }
        txtMaxBackups_Change();  // a limit still being typed counts from this run on
        backupClick_.start();
    }
    if (running_) {
        // This click only asks the command to stop after the file in hand; the command's own end
        // removes the old logs and shows how it ended.
        lblSource->setText(kCancelRequested);
        RunLog().Log(kLogBasic, kCancelRequested);
        if (Bkup)
            Bkup->Cancel();
        if (ErrHandler().DisplayMsgOnError())
            OpenBackupReport();
        return;
    }
    totalBytes_ = 0;
    running_ = true;
    cmdAddSrc->setEnabled(false);
    cmdRemove->setEnabled(false);
    SSTab1->setTabEnabled(1, false);
    SSTab1->setTabEnabled(2, false);
    cmdBackup->setText("Cancel");
    cmdBackup->setToolTip("Cancel backup in progress");
    if (!bkupEvents_)
        bkupEvents_ = MakePartState<BackupEvents>(*this, *jobs_);

    // The buttons that change the list are disabled while this runs, so the lines read now are
    // the lines for the whole command.
    BackupJobOptions options;
    for (const QString& line : SourceLines())
        options.sources.push_back(Utf8(line));
    options.includeHidden = chkHidden->checkState() != Qt::Unchecked;
    options.includeSystem = chkSystem->checkState() != Qt::Unchecked;
    options.exclude = Utf8(txtExclude->text());
    options.exDirs = Utf8(txtExDirs->text());
    options.excludeRecycler = chkExclRecycler->checkState() == Qt::Checked;
    // A user who ticks "On Backup" expects the stored copies to be verified.
    options.verify = chkBackup->checkState() == Qt::Checked;
    options.reread = chkReread->checkState() == Qt::Checked;
    options.limitText = Utf8(txtMaxBackups->text());
    options.supportAddress = SupportAddress();
    Bkup = std::make_unique<BackupJob>(Engine(), std::move(options));
    Bkup->SetListener(bkupEvents_.get());

    struct Ending {
        std::string closingText;
        bool ended = false;
    };
    auto ending = std::make_shared<Ending>();
    jobs_->Start(
        "ark-backup",
        [job = Bkup.get(), ending] {
            ProcScope proc("cmdBackup_Click");
            try {
                ending->closingText = job->Run().closingText;
                ending->ended = true;
            } catch (const std::exception& e) {
                // Whatever failed, the window must come back to idle so that it can back up again.
                ErrHandler().HandleError(kErrUnexpected, e.what());
            }
        },
        [this, ending] { Bkup_Ended(ending->closingText, ending->ended); });
}

void frmMain::Bkup_Ended(const std::string& closingText, bool ended) {
    if (ended) {
        // The closing text says how the whole command ended.
        lblOverall->clear();
        lblSource->setText(QString::fromUtf8(closingText));
    }
    // The command pushed to the off-site copy after its runs: its outcome beside the backup's.
    ShowLastOffsitePush();
    unsetCursor();
    cmdAddSrc->setEnabled(true);
    cmdRemove->setEnabled(true);
    SSTab1->setTabEnabled(1, true);
    SSTab1->setTabEnabled(2, true);
    cmdBackup->setText("Backup");
    cmdBackup->setToolTip("Commence backup run");
    running_ = false;
    // A notice of sources left without a backup goes as soon as they are backed up.
    ShowBackupAgeWarning(*this);
    if (ErrHandler().DisplayMsgOnError())
        OpenBackupReport();
}

void frmMain::ShowLastBackupResult() {
    ShowLastOffsitePush();
    const std::optional<BackupCommandResult> last = LoadLastBackupResult(CurrentStore().CataloguePath());
    lblCount->clear();
    lblDone->clear();
    lblThruPut->clear();
    XP_PB1->SetValue(0);
    if (!last) {
        lblSource->setText(QStringLiteral("No backup recorded in this store yet"));
        lblSource->setToolTip(QString());
        lblProcessing->clear();
        lblProcessing->setToolTip(QString());
        return;
    }
    lblSource->setText(QString::fromUtf8("Last backup " + last->started + ": " + last->closing));
    // Per source: the one source's end, or how many ended how, naming the first that did not go well.
    std::int64_t files = 0, handled = 0;
    double bytes = 0, seconds = 0;
    int done = 0;
    const SourceResult* first = nullptr;
    QStringList each;
    for (const SourceResult& s : last->sources) {
        files += s.files;
        bytes += s.bytes;
        seconds += s.seconds;
        if (s.state == kSourceDone || s.state == kSourceProblems) {
            handled += s.files;
            ++done;
        }
        if (!first && s.state != kSourceDone)
            first = &s;
        each << QString::fromUtf8(s.source + ": " + SourceStateText(s));
    }
    QString line;
    if (last->sources.size() == 1)
        line = each.front();
    else {
        line = QStringLiteral("%1 of %2 sources backed up").arg(done).arg(last->sources.size());
        if (first)
            line += QString::fromUtf8("; " + first->source + ": " + SourceStateText(*first));
    }
    lblProcessing->setText(line);
    const QString tip = each.join(QLatin1Char('\n')) + QStringLiteral("\nClick to open the report");
    lblProcessing->setToolTip(tip);
    lblSource->setToolTip(tip);
    if (!last->sources.empty()) {
        lblCount->setText(QString::number(files));
        lblDone->setText(QString::number(handled));
        lblThruPut->setText(
            QString::fromUtf8(FormatRounded(seconds > 0 ? bytes / seconds / kMegabyte : 0.0, 2) + " MB/s"));
        XP_PB1->SetValue(files > 0 ? static_cast<int>(std::nearbyint(100.0 * static_cast<double>(handled) /
                                                                     static_cast<double>(files)))
                                   : (done == static_cast<int>(last->sources.size()) ? 100 : 0));
    }
}

void frmMain::OpenBackupReport() {
    const std::optional<BackupCommandResult> last = LoadLastBackupResult(CurrentStore().CataloguePath());
    // The log of the day the command started; today's when nothing is recorded.
    std::string logFile = RunLog().LogFile();
    std::string summary = "No backup result is recorded in this store yet.";
    if (last) {
        summary = DescribeBackupResult(*last);
        if (const std::optional<std::time_t> when = ParseRunDateText(last->started))
            logFile = FSBuildPath(CurrentStore().LogsPath(), "ARK-" + FormatDateYmd(*when) + ".LOG");
    }
    // The log is closed while the report reads it, so the report sees every line written. Not
    // while a job writes it: its lines would be lost meanwhile, and each is on disk already.
    const bool open = RunLog().IsOpen() && !JobRunning();
    if (open)
        RunLog().StopLogger();
    auto* report = new frmReport(this);
    report->Form_Load(logFile, summary);
    report->show();
    if (open)
        RunLog().StartLogger();
}

void frmMain::Bkup_Start(int fileCount) {
    lblCount->setText(QString::number(fileCount));
}

void frmMain::Bkup_FileProgress(int fileNumber, float rate) {
    lblDone->setText(QString::number(fileNumber));
    // The percentage uses the count already on show; without one there is nothing to divide by.
    const int count = lblCount->text().toInt();
    if (count > 0) {
        const double percent = std::nearbyint(static_cast<double>(fileNumber) / count * 100.0);
        const int value = static_cast<int>(std::clamp(percent, 0.0, 100.0));
        // The bar redraws itself on every new value; most files of a large source leave it where
        // it is, and the redraw would cost more than the file.
        if (value != XP_PB1->Value())
            XP_PB1->SetValue(value);
    }
    lblThruPut->setText(QString::fromUtf8(FormatRounded(rate / kMegabyte, 2) + " MB/s"));
}

void frmMain::Bkup_Finish(double total) {
    totalBytes_ += total;
    RunLog().Log(kLogTrace, "RaiseEvent: CBackup_Finish " + FormatRounded(total, 0));
}

void frmMain::txtMaxBackups_Change() {
    // The refusal's message box takes the focus from the box, which ends editing once more.
    if (committingLimit_)
        return;
    const std::string text = Utf8(txtMaxBackups->text());
    // Empty text and text that is no number at all count as out of range.
    if (IsValidLimitText(text)) {
        if (text != GetSetupValue(CurrentStore(), kOptMaxBackups))
            SetSetupValue(CurrentStore(), kOptMaxBackups, text);
        return;
    }
    committingLimit_ = true;
    RestoreBackupLimit(*this);
    committingLimit_ = false;
}

void frmMain::cmdPurge_Click() {
    if (JobRunning())
        return;
    StartOutcomeJob(
        "ark-purge", false, [engine = Engine()] { return RunPurgeJob(engine); },
        [](const JobOutcome& outcome) {
            if (!outcome.ran()) {
                MsgBox("Purge not run: " + outcome.reason, kCritical | kOkOnly, kBoxTitle);
                return;
            }
            if (!outcome.problem.empty())
                MsgBox(outcome.problem, kCritical | kOkOnly, kBoxTitle);
            MsgBox("Purge Complete. You should run Compact", kInformation | kOkOnly, kBoxTitle);
        });
}

}  // namespace ark
