#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jobs/maintenance_jobs.h"
#include "shell/engine_context.h"
#include "ui/job_runner.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QIcon;

namespace ark::offsite {
struct OffsiteOutcome;
struct OffsiteSettings;
class OffsiteProgress;
}  // namespace ark::offsite

namespace ark {

// A state object whose type is complete only in the file that owns it; that file creates it
// together with its deleter.
template <class T>
using PartState = std::unique_ptr<T, void (*)(T*)>;

// Creates a part's state; called only where T is complete.
template <class T, class... Args>
PartState<T> MakePartState(Args&&... args) {
    return {std::make_unique<T>(std::forward<Args>(args)...).release(),
            [](T* state) { std::default_delete<T>{}(state); }};
}

class BackupJob;
class BusyCursor;

class CMMTimer;
class XP_ProgressBar;
class frmSelBackup;

// The main window: the "Backup" tab (sources and the backup command), the "Restore" tab (a run's
// contents tree and the restore commands) and the "Configure" tab (backup path and options).
// Controls carry their names as Qt object names. The handlers of each tab live in a file of their
// own: frmMain.cpp (layout, start-up, sources, configuration), frmMain_backup.cpp (backup command
// and progress, purge and the limit box), frmMain_restore.cpp (selection, contents tree, restore),
// frmMain_maintenance.cpp (Delete, Compact), frmMain_help.cpp (resize, About, manual, logo).
class frmMain : public QMainWindow {
    Q_OBJECT

  public:
    explicit frmMain(QWidget* parent = nullptr);
    ~frmMain() override;

    // The start handler: caption, bars, path test, store, options, sources; in an unattended run
    // the command-line words. Returns the process exit status when the run must end (unattended,
    // or the drive-not-ready "No" answer), or -1 when the window stays for the user.
    int Form_Load(const QStringList& words, bool unattended);

    // Marks the window as one nobody can see (no display: the offscreen platform). An unattended
    // run on an unseen window never leaves it waiting: it ends with a non-zero status instead.
    void SetUnseen(bool unseen) { unseen_ = unseen; }
    bool Unseen() const { return unseen_; }

    // True while a backup, a restore or a compaction runs (from its start until the window has
    // shown its end).
    bool JobRunning() const;
    // The store the registry stand-in names now (the Configure tab can change it), and the
    // context a job started now works with: that store, the program's run log and error handler.
    // Taken once per command on the window's thread and handed to its job.
    static Store CurrentStore();
    static EngineContext Engine();
    // Asks the running job to stop: a backup is cancelled as its Cancel button does it, a restore
    // stops between files, a compaction after the stored file in hand. Returns at once; the job
    // ends on its worker thread and the window shows its end afterwards.
    void RequestStop();
    // Lets the window's events run until no job and no read of the Restore tab runs any more: the
    // job's events are shown and its end (or the read run's tree) is handled before this returns.
    // The window never needs it; callers that must see a job's end (tests, scripted steps) do.
    void WaitForJob();
    // Runs on the window's thread after each event or question of a running job has been shown,
    // while the job waits for it: where a test looks at the window, or clicks, between two steps.
    void SetAfterJobEvent(std::function<void()> hook) { jobs_->SetAfterEach(std::move(hook)); }

    // ---- Backup tab: controls ----
    QTabWidget* SSTab1 = nullptr;
    QListWidget* lstSources = nullptr;
    QPushButton* cmdAddSrc = nullptr;
    QPushButton* cmdRemove = nullptr;
    QPushButton* cmdBackup = nullptr;
    QLabel* lblSource = nullptr;
    QLabel* lblProcessing = nullptr;
    QLabel* lblFiles = nullptr;
    QLabel* lblCount = nullptr;
    QLabel* lblProcessed = nullptr;
    QLabel* lblDone = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* lblThruPut = nullptr;
    QLabel* lblReport = nullptr;
    // While a backup runs: the whole command's share done and the time left.
    QLabel* lblOverall = nullptr;
    XP_ProgressBar* XP_PB1 = nullptr;
    QLabel* qvLogo = nullptr;

    // ---- Restore tab: controls ----
    QPushButton* cmdSelBackup = nullptr;
    QTreeWidget* tvDirs = nullptr;
    std::vector<QIcon>* ImageList1 = nullptr;  // the sixteen 16x16 images of the contents tree
    QPushButton* cmdRestore = nullptr;
    QPushButton* cmdRestoreTo = nullptr;
    QLabel* lblRestore = nullptr;
    QLabel* lblCounter = nullptr;
    QLabel* lblBid = nullptr;
    XP_ProgressBar* XP_PB2 = nullptr;
    // A file found by name: the search box, its button, and the versions found (shown in the place
    // of the contents tree; the restore buttons then restore the checked versions).
    QLineEdit* txtFind = nullptr;
    QPushButton* cmdFind = nullptr;
    QTreeWidget* lstFound = nullptr;

    // ---- Configure tab: controls ----
    QLabel* lblBackupPath = nullptr;
    QLineEdit* txtBackupPath = nullptr;
    QToolButton* cmdSelBackupPath = nullptr;
    QGroupBox* Frame1 = nullptr;
    QCheckBox* chkHidden = nullptr;
    QCheckBox* chkSystem = nullptr;
    QLabel* lblExclude = nullptr;
    QLineEdit* txtExclude = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* txtExDirs = nullptr;
    QCheckBox* chkExclRecycler = nullptr;
    QCheckBox* chkReread = nullptr;
    QGroupBox* Frame3 = nullptr;
    QCheckBox* chkBackup = nullptr;
    QCheckBox* chkRestore = nullptr;
    QGroupBox* Frame2 = nullptr;
    QLabel* Label5 = nullptr;
    QLineEdit* txtMaxBackups = nullptr;
    QPushButton* cmdPurge = nullptr;
    QPushButton* cmdManage = nullptr;
    QPushButton* cmdCompact = nullptr;
    QLabel* lblAction = nullptr;
    XP_ProgressBar* XP_PB3 = nullptr;
    QGroupBox* Frame4 = nullptr;
    QRadioButton* Option1 = nullptr;
    QRadioButton* Option2 = nullptr;
    QRadioButton* Option3 = nullptr;

    // ---- the off-site copy and the retention rules (frmMain_offsite.cpp) ----
    QLabel* lblKeep = nullptr;
    QLineEdit* txtKeepDaily = nullptr;
    QLineEdit* txtKeepWeekly = nullptr;
    QLineEdit* txtKeepMonthly = nullptr;
    QLineEdit* txtKeepYearly = nullptr;
    QLabel* lblKeepDaily = nullptr;
    QLabel* lblKeepWeekly = nullptr;
    QLabel* lblKeepMonthly = nullptr;
    QLabel* lblKeepYearly = nullptr;
    QGroupBox* fraOffsite = nullptr;
    QPushButton* cmdOffsite = nullptr;       // opens the off-site settings
    QPushButton* cmdOffsiteCheck = nullptr;  // "Test": reaches the copy with the saved settings
    QLabel* lblOffsitePush = nullptr;        // Backup tab: the last push
    QPushButton* cmdRestoreStore = nullptr;  // Restore tab: a whole store from the copy
    QCheckBox* chkRestoreOffsite = nullptr;  // Restore tab: the checked files come from the copy
    // Restore tab: the push of the copy that a restore from it and Rebuild store read ("Newest push"
    // first, then each push the copy holds, newest first).
    QComboBox* cboOffsitePush = nullptr;

    // ---- Menus ----
    QMenu* mnuFile = nullptr;
    QAction* mnuReport = nullptr;  // the last backup's report, opened again
    QAction* mnuExit = nullptr;
    QMenu* mnuHelp = nullptr;
    QAction* mnuManual = nullptr;
    QAction* mnuAbout = nullptr;

    // ---- frmMain.cpp: sources and configuration ----
    void Repaint();
    // `ask`: also the box "Please define the backup path to proceed"; the first start shows the
    // window with the Configure tab saying it instead of a box before the window.
    void GotoConfigure(bool ask = true);
    void cmdAddSrc_Click();
    void cmdRemove_Click();
    void cmdSelBackupPath_Click();
    void chkHidden_Click();
    void chkSystem_Click();
    void chkBackup_Click();
    void chkRestore_Click();
    void chkExclRecycler_Click();
    void chkReread_Click();
    void txtExclude_Change();
    void txtExDirs_Change();
    void Option1_Click();
    void Option2_Click();
    void Option3_Click();
    void mnuExit_Click();
    // The source list's lines, first to last.
    QStringList SourceLines() const;

    // ---- frmMain_backup.cpp: the backup command, progress, limit and purge ----
    void cmdBackup_Click();
    void Bkup_Start(int fileCount);
    void Bkup_FileProgress(int fileNumber, float rate);
    void Bkup_Finish(double total);
    // The end of the backup command, on the window's thread: its closing text, the controls back
    // to idle, the age warning and the report when errors were reported.
    void Bkup_Ended(const std::string& closingText, bool ended);
    // Validates and stores the limit box's text: when editing ends (Enter, the focus leaves), when
    // the window closes and when a backup starts; out-of-range text brings the stored value back.
    void txtMaxBackups_Change();
    void cmdPurge_Click();
    bool BackupRunning() const { return running_; }
    // Shows how the store's last backup command ended (when, how, per source) in the progress labels
    // of the "Backup" tab; without a recorded result, that none is known.
    void ShowLastBackupResult();
    // The report of the last backup command: what happened in plain words above the log of its day,
    // scrolled to its run. Not modal.
    void OpenBackupReport();

    // ---- frmMain_restore.cpp: selection, contents tree, restore ----
    void cmdSelBackup_Click();
    // Called by the selection dialog's OK with the chosen run number as decimal text.
    void RunChosen(const QString& bid);
    void cmdRestore_Click();
    void cmdRestoreTo_Click();
    // Finds the files whose name holds txtFind's text across the runs of the shown run's source
    // (every source when no run is shown) and lists their versions in lstFound.
    void cmdFind_Click();
    bool RestoreRunning() const;
    // Asks the running restore to stop before its next file.
    void StopRestore();

    // ---- frmMain_maintenance.cpp: Delete and Compact ----
    void cmdManage_Click();
    void cmdCompact_Click();
    // The compaction job with its progress in lblAction and XP_PB3.
    JobOutcome RunCompactionSteps();
    bool CompactionRunning() const { return compacting_; }

    // ---- frmMain_offsite.cpp: the off-site copy and the retention rules ----
    void cmdOffsite_Click();
    // Tries the saved settings and says in a box what failed, or that the copy answers.
    void cmdOffsiteCheck_Click();
    // Rebuilds a whole store from the off-site copy into a folder the user chooses.
    void cmdRestoreStore_Click();
    // Says how the rebuild into `folder` ended.
    void RestoreStoreEnded(const std::string& folder, const offsite::OffsiteOutcome& out);
    // For a restore from the off-site copy: its settings and passphrase, or false after a box said
    // why there is none to use.
    bool OffsiteRestoreReady(offsite::OffsiteSettings& settings, std::string& passphrase);
    // With "From the off-site copy" checked (`chosen`): the copy's settings and passphrase for the
    // restore, or false after a box said why it cannot come from there.
    bool OffsiteSourceChosen(bool& chosen, offsite::OffsiteSettings& settings, std::string& passphrase);
    // Lists the pushes the copy holds into cboOffsitePush, on the job thread (nothing while a job runs).
    void ListOffsitePushesInto();
    // The push chosen in cboOffsitePush, as a restore's as-of takes it; empty: the newest.
    std::string ChosenOffsitePush() const;
    // Reports an off-site job's steps and object counts in `label`, from the job's thread.
    std::shared_ptr<offsite::OffsiteProgress> MakeOffsiteProgress(QLabel* label);
    // Validates a retention box's text by the rule arkctl config uses and stores it; refused text
    // brings the stored value back.
    void txtKeep_Change(QLineEdit* box, const char* setupKey);
    // The retention boxes and the off-site group from the store in use.
    void LoadOffsiteOptions();
    // The last push's outcome in lblOffsitePush (nothing without an off-site copy).
    void ShowLastOffsitePush();
    // The settings dialog while it is open (tests reach its fields through it).
    QPointer<QDialog> offsiteDialog_;

    // ---- frmMain_help.cpp: resize, About, manual, logo ----
    void Form_Resize();
    void mnuManual_Click();
    void mnuAbout_Click();
    void qvLogo_Click();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void BuildBackupTab(QWidget* page);
    void BuildRestoreTab(QWidget* page);
    void BuildConfigureTab(QWidget* page);
    void BuildMenus();
    // Mnemonics on the menus and buttons, and an accessible name on every control.
    void ApplyKeyboardAccess();
    void ConnectHandlers();
    // Puts the stored options of the store in use into the "Configure" controls.
    void LoadOptions();
    // The unattended run of the command-line words, through the engine's jobs; answers the exit code.
    int RunUnattended(const QStringList& words);
    // Writes a check box's value under `key`.
    void WriteCheckOption(const char* key, const QCheckBox* box);
    // Wiring of the handlers that live in the other files; each file defines its own.
    void ConnectBackupHandlers();
    void ConnectRestoreHandlers();
    void ConnectMaintenanceHandlers();
    void ConnectHelpHandlers();
    void BuildOffsiteControls(QWidget* backupPage, QWidget* restorePage, QWidget* configurePage);
    void ConnectOffsiteHandlers();

    // Ends the program once no job runs any more (after an Exit that stopped one).
    void ExitWhenIdle();
    // Runs `work` (an engine job) on the job thread, with the hourglass up when `busy`, and hands
    // its outcome to `then` on the window's thread; the hourglass goes once `then` has run, or
    // earlier when `then` resets busy_ before a closing message.
    void StartOutcomeJob(const char* name, bool busy, std::function<JobOutcome()> work,
                         std::function<void(const JobOutcome&)> then);

    bool unseen_ = false;
    bool exitPending_ = false;
    // The click that started the running backup: its double click's second click is no cancel.
    QElapsedTimer backupClick_;
    bool committingLimit_ = false;
    // ---- compaction state (frmMain_maintenance.cpp) ----
    bool compacting_ = false;
    // Read by the compaction on the job thread.
    std::atomic<bool> stopCompaction_{false};
    // The hourglass of the running Delete, Compact or Purge (frmMain_maintenance.cpp).
    std::shared_ptr<BusyCursor> busy_;

    // ---- backup command state (frmMain_backup.cpp) ----
    bool running_ = false;
    double totalBytes_ = 0;
    // The command in progress, so that a second click reaches it.
    std::unique_ptr<BackupJob> Bkup;
    struct BackupEvents;
    PartState<BackupEvents> bkupEvents_{nullptr, nullptr};

    // ---- restore state (frmMain_restore.cpp) ----
    struct RestoreState;
    PartState<RestoreState> restore_{nullptr, nullptr};
    frmSelBackup* selDialog_ = nullptr;

    // ---- help and resize state (frmMain_help.cpp) ----
    struct ResizeState;
    PartState<ResizeState> resize_{nullptr, nullptr};

    // The worker thread of the window's jobs; declared last, so destroyed first: no job outlives
    // the state and the widgets its events are shown in.
    std::unique_ptr<JobRunner> jobs_ = std::make_unique<JobRunner>();
    // The Restore tab's reads of the catalogue (a chosen run's folders), off the window's thread
    // beside whatever job runs.
    std::unique_ptr<JobRunner> reads_ = std::make_unique<JobRunner>();
};

}  // namespace ark
