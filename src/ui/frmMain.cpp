// The main window: construction of the three tabs and the menus, the start handler, the source
// list and its commands, the backup path and the option handlers of the "Configure" tab.
#include "ui/frmMain.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QShortcut>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <cstdio>
#include <exception>

#include "backup/backup.h"
#include "backup/mm_timer.h"
#include "catalogue/stamps.h"
#include "files/browse_folder.h"
#include "jobs/backup_job.h"
#include "jobs/unattended.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/events.h"
#include "platform/ui_ports.h"
#include "platform/version.h"
#include "shell/run_log.h"
#include "shell/settings.h"
#include "shell/sources.h"
#include "shell/store.h"
#include "ui/XP_ProgressBar.h"
#include "ui/accessible_labels.h"
#include "ui/path_checks.h"

// The pictures live in the ark_ui library: register them before the first window uses them.
static void InitArkResources() {
    Q_INIT_RESOURCE(resources);
}

namespace ark {
namespace {

constexpr const char* kTitle = kShellBoxTitle;  // "ARK - Hoardwell"
constexpr std::int32_t kErrUnexpected = 51;

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}
std::string S(const QString& text) {
    return text.toStdString();
}

// Creates a child widget of `parent` with its object name and geometry.
template <class W, class... Args>
W* Make(QWidget* parent, const char* name, QRect geometry, Args&&... args) {
    W* w = new W(std::forward<Args>(args)..., parent);
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(geometry);
    return w;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, QRect geometry) {
    return Make<QLabel>(parent, name, geometry, QString::fromUtf8(text));
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* text, const char* tip,
                        QRect geometry) {
    auto* b = Make<QPushButton>(parent, name, geometry, QString::fromUtf8(text));
    if (tip)
        b->setToolTip(QString::fromUtf8(tip));
    return b;
}

// The stored properties the window's form keeps for each of its three bars.
void ApplyStoredBarProperties(XP_ProgressBar* bar) {
    PropertyBag bag;
    bag.WriteProperty("BrushStyle", 0, 4);
    bag.WriteProperty("Color", Rgb(49, 106, 197), kSysHighlight);
    bag.WriteProperty("ShowText", true, false);
    bar->ReadProperties(bag);
}

// The check-box value of an option: 0 unchecked, 1 checked, 2 greyed, as the classic box holds it.
// Any other stored number shows unchecked rather than failing the whole option load.
void SetCheckValue(QCheckBox* box, int value) {
    if (value == 2)
        box->setCheckState(Qt::PartiallyChecked);
    else
        box->setCheckState(value == 1 ? Qt::Checked : Qt::Unchecked);
}

int CheckValue(const QCheckBox* box) {
    switch (box->checkState()) {
        case Qt::Checked:
            return 1;
        case Qt::PartiallyChecked:
            return 2;
        default:
            return 0;
    }
}

// The drawn pictures of the window, from the resources.
QPixmap Picture(const char* path, int w, int h) {
    QPixmap pixmap(QString::fromLatin1(path));
    if (pixmap.isNull()) {
        pixmap = QPixmap(w, h);
        pixmap.fill(Qt::transparent);
    }
    return pixmap;
}

void SetBase(QLineEdit* box, const QColor& color) {
    QPalette palette = box->palette();
    palette.setColor(QPalette::Base, color);
    box->setPalette(palette);
}

}  // namespace

frmMain::frmMain(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QString::fromLatin1(AppVersion::kTitle));
    InitArkResources();
    InstallLabelAccessibility();
    setWindowIcon(QIcon(QStringLiteral(":/ark/logo.png")));

    SSTab1 = new QTabWidget(this);
    SSTab1->setObjectName(QStringLiteral("SSTab1"));
    setCentralWidget(SSTab1);
    // Every page places its controls itself: the proportional resize of the window moves them.
    auto* backupPage = new QWidget(SSTab1);
    backupPage->setObjectName(QStringLiteral("tabBackup"));
    auto* restorePage = new QWidget(SSTab1);
    restorePage->setObjectName(QStringLiteral("tabRestore"));
    auto* configurePage = new QWidget(SSTab1);
    configurePage->setObjectName(QStringLiteral("tabConfigure"));
    SSTab1->addTab(backupPage, QStringLiteral("Backup"));
    SSTab1->addTab(restorePage, QStringLiteral("Restore"));
    SSTab1->addTab(configurePage, QStringLiteral("Configure"));
    BuildBackupTab(backupPage);
    BuildRestoreTab(restorePage);
    BuildConfigureTab(configurePage);
    BuildOffsiteControls(backupPage, restorePage, configurePage);
    BuildMenus();
    resize(548, 430);
    // The controls are placed for this size and scale with the window: below it they would be
    // cut, so the tabs do not go smaller. The minimum is the tabs' own, so that whatever the
    // window adds around them (a status bar) makes the window taller instead of the pages smaller.
    SSTab1->setMinimumSize(548, 430 - menuBar()->sizeHint().height());
    // Applied now, not at the first show: a size asked for before then keeps to it as well.
    layout()->activate();
    ApplyKeyboardAccess();

    ConnectHandlers();
    ConnectBackupHandlers();
    ConnectRestoreHandlers();
    ConnectMaintenanceHandlers();
    ConnectHelpHandlers();
    ConnectOffsiteHandlers();
}

frmMain::~frmMain() {
    // A job still running (the window destroyed without closing, as tests do) is stopped at its
    // next step and waited for; its remaining events no longer reach the window.
    if (Bkup)
        Bkup->Cancel();
    stopCompaction_ = true;
    if (RestoreRunning())
        StopRestore();
    jobs_->Abandon();
    reads_->Abandon();
}

void frmMain::BuildBackupTab(QWidget* page) {
    lstSources = Make<QListWidget>(page, "lstSources", {10, 10, 400, 196});
    lstSources->setSelectionMode(QAbstractItemView::SingleSelection);
    cmdAddSrc = MakeButton(page, "cmdAddSrc", "Add Source",
                           "Select folders (including subfolders) for backup", {420, 10, 110, 28});
    cmdRemove = MakeButton(page, "cmdRemove", "Remove Source",
                           "Remove folders from the window. Does not delete backups", {420, 44, 110, 28});
    qvLogo = Make<QLabel>(page, "qvLogo", {450, 176, 50, 30});
    qvLogo->setPixmap(Picture(":/ark/logo.png", 50, 30));
    qvLogo->setCursor(Qt::PointingHandCursor);

    lblSource = MakeLabel(page, "lblSource", "Processing", {10, 218, 520, 20});
    lblProcessing = MakeLabel(page, "lblProcessing", "Source", {10, 240, 520, 20});
    lblProcessing->setToolTip(QStringLiteral("Current source being processed"));
    lblFiles = MakeLabel(page, "lblFiles", "Files", {10, 266, 40, 20});
    lblCount = MakeLabel(page, "lblCount", "0", {52, 266, 90, 20});
    lblProcessed = MakeLabel(page, "lblProcessed", "Processed", {150, 266, 70, 20});
    lblDone = MakeLabel(page, "lblDone", "0", {222, 266, 90, 20});
    Label1 = MakeLabel(page, "Label1", "Throughput", {320, 266, 80, 20});
    lblThruPut = MakeLabel(page, "lblThruPut", "MB/s", {402, 266, 128, 20});
    for (QLabel* value : {lblCount, lblDone, lblThruPut})
        value->setStyleSheet(QStringLiteral("font-weight: bold"));

    XP_PB1 = Make<XP_ProgressBar>(page, "XP_PB1", {10, 302, 400, 17});
    ApplyStoredBarProperties(XP_PB1);
    cmdBackup = MakeButton(page, "cmdBackup", "Backup", "Commence backup run", {420, 296, 110, 28});
    lblOverall = MakeLabel(page, "lblOverall", "", {10, 332, 400, 20});
    lblReport = MakeLabel(page, "lblReport", "", {420, 332, 110, 20});
}

void frmMain::BuildRestoreTab(QWidget* page) {
    cmdSelBackup = MakeButton(page, "cmdSelBackup", "Select Backup",
                              "Select the files or folders to be restored from Source", {10, 10, 110, 28});
    txtFind = Make<QLineEdit>(page, "txtFind", {130, 12, 290, 24});
    txtFind->setPlaceholderText(QStringLiteral("Find a file by a part of its name"));
    txtFind->setToolTip(QStringLiteral("Finds files by a part of their name in every backup of the source"));
    cmdFind =
        MakeButton(page, "cmdFind", "Find", "Find the files whose name holds this text", {430, 10, 100, 28});
    lblBid = MakeLabel(page, "lblBid", "lblBid", {130, 14, 80, 20});
    lblBid->setVisible(false);
    tvDirs = Make<QTreeWidget>(page, "tvDirs", {10, 46, 520, 240});
    tvDirs->setHeaderHidden(true);
    lstFound = Make<QTreeWidget>(page, "lstFound", {10, 46, 520, 240});
    lstFound->setHeaderLabels({QStringLiteral("File"), QStringLiteral("Backup of"), QStringLiteral("Size"),
                               QStringLiteral("Changed")});
    lstFound->setRootIsDecorated(false);
    // A long path keeps its end, the file's own name, in sight.
    lstFound->setTextElideMode(Qt::ElideLeft);
    lstFound->setColumnWidth(0, 226);
    lstFound->setColumnWidth(1, 146);
    lstFound->setColumnWidth(2, 60);
    lstFound->hide();
    lblRestore = MakeLabel(page, "lblRestore", "Stat:", {10, 294, 340, 20});
    lblCounter = MakeLabel(page, "lblCounter", "Records:", {360, 294, 170, 20});
    XP_PB2 = Make<XP_ProgressBar>(page, "XP_PB2", {10, 326, 280, 17});
    ApplyStoredBarProperties(XP_PB2);
    cmdRestore = MakeButton(page, "cmdRestore", "Restore", "Commence restore", {300, 320, 110, 28});
    cmdRestoreTo = MakeButton(page, "cmdRestoreTo", "Restore to ...", "Restore to an alternate location",
                              {420, 320, 110, 28});
}

void frmMain::BuildConfigureTab(QWidget* page) {
    const QString pathTip = QStringLiteral("The location where your backup files will be kept");
    lblBackupPath = MakeLabel(page, "lblBackupPath", "Backup Path:", {10, 14, 90, 20});
    lblBackupPath->setToolTip(pathTip);
    txtBackupPath = Make<QLineEdit>(page, "txtBackupPath", {104, 12, 396, 24});
    txtBackupPath->setToolTip(pathTip);
    cmdSelBackupPath = Make<QToolButton>(page, "cmdSelBackupPath", {506, 14, 22, 20});
    cmdSelBackupPath->setIcon(QIcon(Picture(":/ark/folder.png", 13, 13)));
    cmdSelBackupPath->setIconSize(QSize(13, 13));

    Frame1 = Make<QGroupBox>(page, "Frame1", {10, 44, 254, 52}, QStringLiteral("Include"));
    chkHidden = Make<QCheckBox>(Frame1, "chkHidden", {10, 22, 115, 22}, QStringLiteral("Hidden files"));
    // What "hidden" means here: there is no hidden attribute, only the leading dot.
    chkHidden->setToolTip(QStringLiteral("Files and folders whose names start with a dot"));
    chkHidden->setAccessibleDescription(chkHidden->toolTip());
    chkSystem = Make<QCheckBox>(Frame1, "chkSystem", {130, 22, 118, 22}, QStringLiteral("System files"));
    Frame3 = Make<QGroupBox>(page, "Frame3", {274, 44, 254, 52}, QStringLiteral("Verification"));
    Frame3->setToolTip(QStringLiteral("Use this if you are paranoid"));
    chkBackup = Make<QCheckBox>(Frame3, "chkBackup", {10, 22, 115, 22}, QStringLiteral("On Backup"));
    chkRestore = Make<QCheckBox>(Frame3, "chkRestore", {130, 22, 118, 22}, QStringLiteral("On Restore"));

    const QString excludeTip = QStringLiteral(
        "Space-delimited list of file extensions to exclude from backups. Put a pattern "
        "that contains spaces in double quotes");
    lblExclude = MakeLabel(page, "lblExclude", "Exclude files:", {10, 108, 90, 20});
    txtExclude =
        Make<QLineEdit>(page, "txtExclude", {104, 106, 424, 24}, QString::fromLatin1(kDefaultExclude));
    txtExclude->setToolTip(excludeTip);
    const QString exDirsTip = QStringLiteral(
        "Space-delimited list of folders to exclude from backups. CAUTION: It will also exclude any files "
        "and folders below any folders with these names. Put a name that contains spaces in double "
        "quotes: \"My Music\" tmp");
    Label3 = MakeLabel(page, "Label3", "Exclude fldrs:", {10, 140, 90, 20});
    txtExDirs = Make<QLineEdit>(page, "txtExDirs", {104, 138, 250, 24}, QString::fromLatin1(kDefaultExDirs));
    txtExDirs->setToolTip(exDirsTip);
    chkExclRecycler =
        Make<QCheckBox>(page, "chkExclRecycler", {366, 139, 162, 22}, QStringLiteral("Exclude Recycle Bin"));
    chkExclRecycler->setToolTip(QStringLiteral("Exclude files already deleted"));

    Frame2 = Make<QGroupBox>(page, "Frame2", {10, 172, 518, 120}, QStringLiteral("Manage Backups"));
    Label5 = MakeLabel(Frame2, "Label5", "Backup limit:", {10, 28, 86, 20});
    txtMaxBackups =
        Make<QLineEdit>(Frame2, "txtMaxBackups", {98, 26, 44, 24}, QString::fromLatin1(kDefaultMaxBackups));
    txtMaxBackups->setToolTip(QStringLiteral(
        "Maximum number of backups per source. After the number is reached any further backups will replace "
        "the oldest backup"));
    cmdPurge =
        MakeButton(Frame2, "cmdPurge", "Manual Purge",
                   "If you have reduced the \"Backup limit\" above, this will purge excess records from the "
                   "database. A purge is executed automatically after each backup run",
                   {160, 24, 112, 28});
    cmdManage =
        MakeButton(Frame2, "cmdManage", "Delete",
                   "CAUTION: this deletes all backups of any source not currently shown in the window on "
                   "the \"Backup\" tab. Run \"Compact\" after deleting",
                   {280, 24, 110, 28});
    cmdCompact =
        MakeButton(Frame2, "cmdCompact", "Compact",
                   "Removes orphan files and cleans up the database. Can take many minutes. Normally run "
                   "after you \"Delete\" a source",
                   {398, 24, 110, 28});
    lblAction = MakeLabel(Frame2, "lblAction", "", {10, 92, 250, 20});
    XP_PB3 = Make<XP_ProgressBar>(Frame2, "XP_PB3", {270, 94, 238, 17});
    ApplyStoredBarProperties(XP_PB3);

    Frame4 = Make<QGroupBox>(page, "Frame4", {10, 300, 254, 52}, QStringLiteral("Log Level"));
    Frame4->setToolTip(
        QStringLiteral("Basic is for most users. Advanced is for the paranoid. Trace is for nerds"));
    Option1 = Make<QRadioButton>(Frame4, "Option1", {10, 22, 70, 22}, QStringLiteral("Basic"));
    Option2 = Make<QRadioButton>(Frame4, "Option2", {84, 22, 90, 22}, QStringLiteral("Advanced"));
    Option3 = Make<QRadioButton>(Frame4, "Option3", {178, 22, 70, 22}, QStringLiteral("Trace"));
    Option1->setChecked(true);

    chkReread =
        Make<QCheckBox>(page, "chkReread", {10, 358, 300, 20}, QStringLiteral("Re-read unchanged files"));
    chkReread->setToolTip(QStringLiteral(
        "Read every file on each backup, even those whose size and dates show them unchanged since the "
        "last backup. Slower; for disks whose dates cannot be trusted"));
}

void frmMain::ApplyKeyboardAccess() {
    // Mnemonics: the captions are the same words, with the letter that Alt reaches marked.
    const struct {
        QAbstractButton* button;
        const char* caption;
    } buttons[] = {
        {cmdAddSrc, "&Add Source"}, {cmdRemove, "&Remove Source"},     {cmdSelBackup, "&Select Backup"},
        {cmdRestore, "&Restore"},   {cmdRestoreTo, "Restore &to ..."}, {cmdPurge, "Manual &Purge"},
        {cmdManage, "&Delete"},     {cmdCompact, "&Compact"},          {cmdFind, "Fi&nd"},
    };
    for (const auto& b : buttons)
        b.button->setText(QString::fromUtf8(b.caption));
    mnuFile->setTitle(QStringLiteral("&File"));
    mnuReport->setText(QStringLiteral("Last Backup &Report"));
    mnuExit->setText(QStringLiteral("E&xit"));
    mnuHelp->setTitle(QStringLiteral("&Help"));
    mnuManual->setText(QStringLiteral("&Manual"));
    mnuAbout->setText(QStringLiteral("&About"));
    // The backup command changes its own caption between "Backup" and "Cancel": its key is
    // bound to the button instead of a marked letter.
    auto* backupKey = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_B), this);
    connect(backupKey, &QShortcut::activated, cmdBackup, [this] {
        if (cmdBackup->isVisible() && cmdBackup->isEnabled())
            cmdBackup->animateClick();
    });

    // Accessible names: what a screen reader says for each control. Values and unlabelled
    // controls are named for what they show; the rest by their caption.
    const struct {
        QWidget* widget;
        const char* name;
    } named[] = {
        {lstSources, "Sources"},
        {lblSource, "Status"},
        {lblProcessing, "Current source"},
        {lblCount, "Files found"},
        {lblDone, "Files processed"},
        {lblThruPut, "Throughput"},
        {lblReport, "Report"},
        {lblOverall, "Whole backup"},
        {XP_PB1, "Backup progress"},
        {qvLogo, "Open the web site"},
        {tvDirs, "Backup contents"},
        {lblRestore, "Restore status"},
        {lblCounter, "Records"},
        {lblBid, "Chosen backup run"},
        {XP_PB2, "Restore progress"},
        {txtFind, "Find a file by name"},
        {lstFound, "Files found"},
        {txtBackupPath, "Backup Path"},
        {cmdSelBackupPath, "Choose the backup path"},
        {txtExclude, "Exclude files"},
        {txtExDirs, "Exclude folders"},
        {txtMaxBackups, "Backup limit"},
        {lblAction, "Compaction step"},
        {XP_PB3, "Compaction progress"},
        {SSTab1, "Tabs"},
    };
    for (const auto& n : named)
        n.widget->setAccessibleName(QString::fromUtf8(n.name));
    for (QWidget* w : findChildren<QWidget*>()) {
        if (!w->accessibleName().isEmpty() || w->objectName().isEmpty() ||
            w->objectName().startsWith(QLatin1String("qt_")))
            continue;
        QString caption;
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            caption = b->text();
        else if (auto* l = qobject_cast<QLabel*>(w))
            caption = l->text();
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            caption = g->title();
        else if (auto* m = qobject_cast<QMenu*>(w))
            caption = m->title();
        caption.remove(QLatin1Char('&'));
        if (caption.endsWith(QLatin1Char(':')))
            caption.chop(1);
        w->setAccessibleName(caption);
    }
    for (int i = 0; i < SSTab1->count(); ++i)
        SSTab1->widget(i)->setAccessibleName(SSTab1->tabText(i));
}

void frmMain::BuildMenus() {
    mnuFile = menuBar()->addMenu(QStringLiteral("File"));
    mnuFile->setObjectName(QStringLiteral("mnuFile"));
    mnuReport = mnuFile->addAction(QStringLiteral("Last Backup Report"));
    mnuReport->setObjectName(QStringLiteral("mnuReport"));
    mnuFile->addSeparator();
    mnuExit = mnuFile->addAction(QStringLiteral("Exit"));
    mnuExit->setObjectName(QStringLiteral("mnuExit"));
    mnuHelp = menuBar()->addMenu(QStringLiteral("Help"));
    mnuHelp->setObjectName(QStringLiteral("mnuHelp"));
    mnuManual = mnuHelp->addAction(QStringLiteral("Manual"));
    mnuManual->setObjectName(QStringLiteral("mnuManual"));
    mnuAbout = mnuHelp->addAction(QStringLiteral("About"));
    mnuAbout->setObjectName(QStringLiteral("mnuAbout"));
}

void frmMain::ConnectHandlers() {
    connect(cmdAddSrc, &QPushButton::clicked, this, [this] { cmdAddSrc_Click(); });
    connect(cmdRemove, &QPushButton::clicked, this, [this] { cmdRemove_Click(); });
    connect(cmdSelBackupPath, &QToolButton::clicked, this, [this] { cmdSelBackupPath_Click(); });
    // A check box's handler runs whenever its value changes, from the user or from code.
    connect(chkHidden, &QCheckBox::stateChanged, this, [this] { chkHidden_Click(); });
    connect(chkSystem, &QCheckBox::stateChanged, this, [this] { chkSystem_Click(); });
    connect(chkBackup, &QCheckBox::stateChanged, this, [this] { chkBackup_Click(); });
    connect(chkRestore, &QCheckBox::stateChanged, this, [this] { chkRestore_Click(); });
    connect(chkExclRecycler, &QCheckBox::stateChanged, this, [this] { chkExclRecycler_Click(); });
    connect(chkReread, &QCheckBox::stateChanged, this, [this] { chkReread_Click(); });
    connect(txtExclude, &QLineEdit::textChanged, this, [this] { txtExclude_Change(); });
    connect(txtExDirs, &QLineEdit::textChanged, this, [this] { txtExDirs_Change(); });
    // Option buttons run their handler on every click; LoadOptions calls it itself when it selects one,
    // also when that button was selected already (the level must reach the run log each time).
    connect(Option1, &QRadioButton::clicked, this, [this] { Option1_Click(); });
    connect(Option2, &QRadioButton::clicked, this, [this] { Option2_Click(); });
    connect(Option3, &QRadioButton::clicked, this, [this] { Option3_Click(); });
    connect(mnuExit, &QAction::triggered, this, [this] { mnuExit_Click(); });
}

int frmMain::Form_Load(const QStringList& words, bool unattended) {
    ProcScope scope("frmMain Form_Load");
    try {
        for (XP_ProgressBar* bar : {XP_PB1, XP_PB2, XP_PB3})
            bar->SetColor(kStartupBarColor);
        setWindowTitle(QStringLiteral("Corvan ARK - Ver %1.%2.%3")
                           .arg(AppVersion::kMajor)
                           .arg(AppVersion::kMinor)
                           .arg(AppVersion::kRevision));
        SSTab1->setCurrentIndex(0);

        // The words run without the window: the same jobs as a click, nothing that waits for a person.
        if (unattended)
            return RunUnattended(words);

        if (!CurrentStore().Configured()) {
            GotoConfigure(false);
            return -1;
        }
        txtBackupPath->setText(Q(CurrentStore().Folder()));

        if (!CurrentStore().Ready()) {
            const int answer = MsgBox("Error: Backup drive not ready. Do you wish to change the path?",
                                      kYesNo | kCritical, kTitle);
            if (answer == kAnswerYes) {
                GotoConfigure();
                return -1;
            }
            MsgBox("Error: Backup drive not ready. Please fix and start again.", kOkOnly | kCritical, kTitle);
            hide();
            return 1;
        }

        CreateStore(CurrentStore(), ErrHandler());
        LoadOptions();
        Repaint();
        ShowLastBackupResult();
        return -1;
    } catch (const std::exception& e) {
        ErrHandler().HandleError(kErrUnexpected, e.what());
    } catch (...) {
        ErrHandler().HandleError(kErrUnexpected, "Unknown error");
    }
    return -1;
}

int frmMain::RunUnattended(const QStringList& words) {
    std::vector<std::string> list;
    for (const QString& word : words)
        list.push_back(word.toLower().toStdString());
    return ToInt(RunUnattendedWords(Engine(), list));
}

Store frmMain::CurrentStore() {
    return Store::FromSettings();
}

EngineContext frmMain::Engine() {
    return ProcessContext();
}

void frmMain::LoadOptions() {
    switch (LogLevelFromWord(GetSetupValue(CurrentStore(), kOptLog))) {
        case kLogTrace:
            Option3->setChecked(true);
            Option3_Click();
            break;
        case kLogAdvanced:
            Option2->setChecked(true);
            Option2_Click();
            break;
        default:
            Option1->setChecked(true);
            Option1_Click();
            break;
    }
    SetCheckValue(chkHidden, IntOrZero(GetSetupValue(CurrentStore(), kOptHidden)));
    SetCheckValue(chkSystem, IntOrZero(GetSetupValue(CurrentStore(), kOptSystem)));
    SetCheckValue(chkBackup, IntOrZero(GetSetupValue(CurrentStore(), kOptBackup)));
    SetCheckValue(chkRestore, IntOrZero(GetSetupValue(CurrentStore(), kOptRestore)));
    SetCheckValue(chkExclRecycler, IntOrZero(GetSetupValue(CurrentStore(), kOptExclRecycler)));
    SetCheckValue(chkReread, IntOrZero(GetSetupValue(CurrentStore(), kOptReread)));
    // An empty option shows the design text: after a change of store the boxes must not keep the
    // previous store's lists, which the next backup would otherwise apply to this one.
    auto textOption = [](const char* key, const char* designText) {
        const std::string value = GetSetupValue(CurrentStore(), key);
        return Q(value.empty() ? std::string(designText) : value);
    };
    txtExclude->setText(textOption(kOptExclude, kDefaultExclude));
    txtMaxBackups->setText(textOption(kOptMaxBackups, kDefaultMaxBackups));
    txtExDirs->setText(textOption(kOptExDirs, kDefaultExDirs));
    LoadOffsiteOptions();
}

void frmMain::Repaint() {
    std::vector<std::string> sources;
    const Status read = ReadStoredSources(CurrentStore(), sources);
    if (!read) {
        MsgBox("Error: Repaint," + read.message(), kOkOnly | kCritical, kTitle);
        return;
    }
    lstSources->clear();
    for (const std::string& source : sources)
        lstSources->addItem(Q(source));
}

QStringList frmMain::SourceLines() const {
    QStringList lines;
    for (int i = 0; i < lstSources->count(); ++i)
        lines << lstSources->item(i)->text();
    return lines;
}

void frmMain::GotoConfigure(bool ask) {
    SSTab1->setCurrentIndex(2);
    SetBase(txtBackupPath, QColor(255, 255, 0));
    // The yellow box itself says what to do, also before anyone has read a message.
    txtBackupPath->setPlaceholderText(
        QStringLiteral("Please define the backup path to proceed: choose a folder with the button"));
    cmdSelBackupPath->setFocus();
    if (ask)
        MsgBox("Please define the backup path to proceed", kOkOnly | kInformation, kTitle);
}

void frmMain::cmdAddSrc_Click() {
    // Without a store there is no catalogue to hold the source: say so before the user picks one.
    if (!CurrentStore().Configured()) {
        GotoConfigure();
        return;
    }
    const std::string folder = BrowseForFolder("Select source to backup");
    if (!folder.empty()) {
        const SourceChangeResult added =
            AddSource(CurrentStore().CataloguePath(), CurrentStore().Folder(), folder);
        switch (added.change) {
            case SourceChange::kRefused:
                MsgBox(added.message, kOkOnly | kExclamation, kTitle);
                return;
            case SourceChange::kAlreadyListed:
                MsgBox("Source already in list", kOkOnly | kInformation, kTitle);
                return;
            case SourceChange::kFailed:
                // A source that was not written must not look added.
                MsgBox("Error: " + added.message, kOkOnly | kCritical, kTitle);
                return;
            case SourceChange::kDone:
            case SourceChange::kNotListed:
                break;
        }
    }
    Repaint();
}

void frmMain::cmdRemove_Click() {
    ProcScope scope("frmMain cmdRemove_Click");
    try {
        const QList<QListWidgetItem*> selected = lstSources->selectedItems();
        const std::string source = selected.isEmpty() ? std::string() : S(selected.front()->text());
        if (source.empty()) {
            MsgBox("Please select a Source to remove", kOkOnly | kInformation, kTitle);
            return;
        }
        if (MsgBox("Are you sure you want to remove '" + source + "'", kYesNo | kQuestion, kTitle) !=
            kAnswerYes)
            return;
        // A folder without a row is gone from the list all the same: the command says so as well.
        if (const SourceChangeResult removed = RemoveSource(CurrentStore().CataloguePath(), source);
            removed.change == SourceChange::kFailed) {
            MsgBox("Error: " + removed.message, kOkOnly | kCritical, kTitle);
            return;
        }
        MsgBox("'" + source + "' successfully removed", kOkOnly | kInformation, kTitle);
        Repaint();
    } catch (const std::exception& e) {
        ErrHandler().HandleError(kErrUnexpected, e.what());
    }
}

void frmMain::cmdSelBackupPath_Click() {
    const std::string folder = BrowseForFolder("Select Backup Path");
    if (folder.empty())
        return;
    // A folder that cannot hold a store is refused before anything changes: path, registry and
    // the store in use stay as they were.
    if (const std::string why = BackupFolderProblem(folder); !why.empty()) {
        MsgBox(why, kOkOnly | kExclamation, kTitle);
        return;
    }
    txtBackupPath->setText(Q(folder));
    SaveRegSetting(kRegBackupPath, S(txtBackupPath->text()));
    DoEvents();
    SetBase(txtBackupPath, Qt::white);
    RunLog().StopLogger();
    DoEvents();
    StartRunLog(Engine());
    CreateStore(CurrentStore(), ErrHandler());
    // A store made just now had no Logs folder when the log started: start it again in the new
    // folder, or every later run of this session would go unlogged.
    if (!RunLog().IsOpen())
        StartRunLog(Engine());
    LoadOptions();
    Repaint();
    ShowLastBackupResult();
    // A store without sources yet: the next step is Add Source, on the Backup tab.
    if (lstSources->count() == 0) {
        SSTab1->setCurrentIndex(0);
        lblSource->setText(QStringLiteral("Now choose the folders to back up with Add Source"));
        cmdAddSrc->setFocus();
    }
}

void frmMain::WriteCheckOption(const char* key, const QCheckBox* box) {
    SetSetupValue(CurrentStore(), key, std::to_string(CheckValue(box)));
}

void frmMain::chkHidden_Click() {
    WriteCheckOption(kOptHidden, chkHidden);
}
void frmMain::chkSystem_Click() {
    WriteCheckOption(kOptSystem, chkSystem);
}
void frmMain::chkBackup_Click() {
    WriteCheckOption(kOptBackup, chkBackup);
}
void frmMain::chkRestore_Click() {
    WriteCheckOption(kOptRestore, chkRestore);
}
void frmMain::chkExclRecycler_Click() {
    WriteCheckOption(kOptExclRecycler, chkExclRecycler);
}
void frmMain::chkReread_Click() {
    WriteCheckOption(kOptReread, chkReread);
}
void frmMain::txtExclude_Change() {
    SetSetupValue(CurrentStore(), kOptExclude, S(txtExclude->text()));
}
void frmMain::txtExDirs_Change() {
    SetSetupValue(CurrentStore(), kOptExDirs, S(txtExDirs->text()));
}

void frmMain::Option1_Click() {
    RunLog().SetLogLevel(kLogBasic);
    SetSetupValue(CurrentStore(), kOptLog, "Basic");
}

void frmMain::Option2_Click() {
    RunLog().SetLogLevel(kLogAdvanced);
    SetSetupValue(CurrentStore(), kOptLog, "Advanced");
}

void frmMain::Option3_Click() {
    RunLog().SetLogLevel(kLogTrace);
    SetSetupValue(CurrentStore(), kOptLog, "Trace");
}

void frmMain::mnuExit_Click() {
    // A job still running keeps the window (the user said No, or it is stopping first).
    if (!close())
        return;
    // Ends the running event loops at once. Outside a loop there is nothing to end, and an exit
    // then would make every later loop (a modal box) return before it starts.
    if (QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::exit(0);
}

void frmMain::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    Form_Resize();
}

bool frmMain::JobRunning() const {
    return running_ || RestoreRunning() || compacting_ || jobs_->Running();
}

void frmMain::WaitForJob() {
    reads_->WaitUntilIdle();
    jobs_->WaitUntilIdle();
    reads_->WaitUntilIdle();
}

void frmMain::RequestStop() {
    if (running_) {
        // Exactly the Cancel click, which the double-click rule must not swallow.
        backupClick_.invalidate();
        cmdBackup_Click();
    }
    if (compacting_)
        stopCompaction_ = true;
    if (RestoreRunning())
        StopRestore();
}

void frmMain::ExitWhenIdle() {
    // The job ends on its worker thread and the window shows its end first: the program ends
    // from the main loop once it has.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this, timer] {
        if (JobRunning())
            return;
        timer->deleteLater();
        exitPending_ = false;
        if (close() && QThread::currentThread()->loopLevel() > 0)
            QCoreApplication::exit(0);
    });
    timer->start(50);
}

void frmMain::closeEvent(QCloseEvent* event) {
    if (JobRunning()) {
        // Hiding the window would leave the job running unseen, holding the instance lock.
        event->ignore();
        if (exitPending_)
            return;
        // A Delete or a Purge is one short change of the catalogue, never cut off: the window
        // closes once it has ended.
        if (!running_ && !compacting_ && !RestoreRunning()) {
            exitPending_ = true;
            ExitWhenIdle();
            return;
        }
        const char* question =
            running_ ? "A backup is in progress. Stop it and exit ARK? The run in progress is rolled back."
            : compacting_ ? "A compaction is in progress. Stop it after the current file and exit ARK?"
                          : "A restore is in progress. Stop it and exit ARK? The files restored so far stay.";
        if (MsgBox(question, kYesNo | kQuestion | kDefaultButton2, kTitle) != kAnswerYes)
            return;
        exitPending_ = true;
        RequestStop();
        ExitWhenIdle();
        return;
    }
    // A limit still being typed counts as entered when the window closes.
    txtMaxBackups_Change();
    // The program lives as long as its main window: closing it ends the program, also when a
    // report or About window is still open.
    event->accept();
    QCoreApplication::quit();
}

}  // namespace ark
