// The off-site copy in the window: its group on the "Configure" tab (the settings dialog and Test),
// the last push beside the last backup on the "Backup" tab, and a whole store rebuilt from the copy
// on the "Restore" tab; and the retention rules beside the backup limit.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "files/browse_folder.h"
#include "jobs/config_options.h"
#include "jobs/offsite_job.h"
#include "maintenance/purge_plan.h"
#include "platform/events.h"
#include "platform/ui_ports.h"
#include "shell/settings.h"
#include "shell/store.h"
#include "ui/frmMain.h"
#include "ui/frmOffsite.h"
#include "ui/job_runner.h"

namespace ark {

namespace {

constexpr const char* kTitle = kShellBoxTitle;

QString Q(const std::string& text) {
    return QString::fromUtf8(text);
}

template <class W, class... Args>
W* Place(QWidget* parent, const char* name, QRect geometry, Args&&... args) {
    W* w = new W(std::forward<Args>(args)..., parent);
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(geometry);
    return w;
}

// The off-site settings of the store in use; none (not configured) when no store is at hand, so
// that a store whose disk is gone reads as one without a copy.
offsite::OffsiteSettings OffsiteSettingsOf(const Store& store) {
    offsite::OffsiteSettings s;
    if (store.Configured() && store.Ready())
        offsite::LoadSettings(store.CataloguePath(), s);
    return s;
}

const struct {
    const char* setupKey;
    QLineEdit* frmMain::*box;
} kRetentionBoxes[] = {
    {kOptKeepDaily, &frmMain::txtKeepDaily},
    {kOptKeepWeekly, &frmMain::txtKeepWeekly},
    {kOptKeepMonthly, &frmMain::txtKeepMonthly},
    {kOptKeepYearly, &frmMain::txtKeepYearly},
};

}  // namespace

void frmMain::BuildOffsiteControls(QWidget* backupPage, QWidget* restorePage, QWidget* configurePage) {
    (void)configurePage;
    // Configure tab: the retention rules beside the limit, in the "Manage Backups" box.
    const QString keepTip = QStringLiteral(
        "Besides the backup limit, also keep the newest backup of each of the last so many days, weeks, "
        "months and years of each source (0: not this rule)");
    lblKeep = Place<QLabel>(Frame2, "lblKeep", {10, 60, 114, 20}, QStringLiteral("Also keep the last:"));
    lblKeep->setToolTip(keepTip);
    const struct {
        QLineEdit** box;
        QLabel** label;
        const char* boxName;
        const char* labelName;
        const char* caption;
        const char* accessible;
    } keep[] = {
        {&txtKeepDaily, &lblKeepDaily, "txtKeepDaily", "lblKeepDaily", "days", "Keep days"},
        {&txtKeepWeekly, &lblKeepWeekly, "txtKeepWeekly", "lblKeepWeekly", "weeks", "Keep weeks"},
        {&txtKeepMonthly, &lblKeepMonthly, "txtKeepMonthly", "lblKeepMonthly", "months", "Keep months"},
        {&txtKeepYearly, &lblKeepYearly, "txtKeepYearly", "lblKeepYearly", "years", "Keep years"},
    };
    int x = 128;
    for (const auto& k : keep) {
        *k.box = Place<QLineEdit>(Frame2, k.boxName, {x, 58, 40, 24}, QStringLiteral("0"));
        (*k.box)->setToolTip(keepTip);
        (*k.box)->setAccessibleName(QString::fromLatin1(k.accessible));
        *k.label = Place<QLabel>(Frame2, k.labelName, {x + 44, 60, 48, 20}, QString::fromLatin1(k.caption));
        x += 96;
    }

    // Configure tab: the off-site copy's group, beside the log level.
    fraOffsite =
        Place<QGroupBox>(configurePage, "fraOffsite", {274, 300, 254, 52}, QStringLiteral("Off-site copy"));
    cmdOffsite =
        Place<QPushButton>(fraOffsite, "cmdOffsite", {10, 18, 112, 28}, QStringLiteral("Settings ..."));
    cmdOffsite->setToolTip(QStringLiteral("Where the second copy of this store goes, and its keys"));
    cmdOffsite->setAccessibleName(QStringLiteral("Off-site copy settings"));
    cmdOffsiteCheck =
        Place<QPushButton>(fraOffsite, "cmdOffsiteCheck", {132, 18, 112, 28}, QStringLiteral("Test"));
    cmdOffsiteCheck->setToolTip(QStringLiteral("Reach the off-site copy with the saved settings"));
    cmdOffsiteCheck->setAccessibleName(QStringLiteral("Test the off-site copy"));

    // Backup tab: the last push under the last backup.
    lblOffsitePush = Place<QLabel>(backupPage, "lblOffsitePush", {10, 354, 520, 20});
    lblOffsitePush->setAccessibleName(QStringLiteral("Last off-site push"));

    // Restore tab: a whole store from the off-site copy.
    cmdRestoreStore = Place<QPushButton>(restorePage, "cmdRestoreStore", {420, 352, 110, 28},
                                         QStringLiteral("Rebuild store ..."));
    cmdRestoreStore->setToolTip(QStringLiteral(
        "Rebuild a whole store (catalogue and stored copies) from the off-site copy into an empty folder"));
    // Restore tab: the checked files of the run fetched from the off-site copy instead of this store.
    chkRestoreOffsite = Place<QCheckBox>(restorePage, "chkRestoreOffsite", {10, 356, 172, 22},
                                         QStringLiteral("From the off-site copy"));
    chkRestoreOffsite->setToolTip(QStringLiteral(
        "Restore and Restore to ... fetch the checked files' stored copies from the off-site copy, for "
        "when this store's own copies are damaged or not at hand"));
    chkRestoreOffsite->setAccessibleName(QStringLiteral("Restore from the off-site copy"));
    // Restore tab: which push of the copy those restores and Rebuild store read.
    cboOffsitePush = Place<QComboBox>(restorePage, "cboOffsitePush", {186, 354, 228, 24});
    cboOffsitePush->setToolTip(QStringLiteral(
        "The push of the off-site copy to restore from: the newest, or an older one (its date and the "
        "newest backup it holds)"));
    cboOffsitePush->setAccessibleName(QStringLiteral("Off-site push to restore from"));
    FillPushChoice(cboOffsitePush, {});
}

void frmMain::ConnectOffsiteHandlers() {
    connect(cmdOffsite, &QPushButton::clicked, this, [this] { cmdOffsite_Click(); });
    connect(cmdOffsiteCheck, &QPushButton::clicked, this, [this] { cmdOffsiteCheck_Click(); });
    connect(cmdRestoreStore, &QPushButton::clicked, this, [this] { cmdRestoreStore_Click(); });
    // The pushes are listed when the copy is chosen, so the list is as fresh as the choice.
    connect(chkRestoreOffsite, &QCheckBox::toggled, this, [this](bool on) {
        if (on)
            ListOffsitePushesInto();
    });
    for (const auto& r : kRetentionBoxes) {
        QLineEdit* box = this->*r.box;
        const char* key = r.setupKey;
        connect(box, &QLineEdit::editingFinished, this, [this, box, key] { txtKeep_Change(box, key); });
    }
}

void frmMain::LoadOffsiteOptions() {
    for (const auto& r : kRetentionBoxes) {
        const std::string value = GetSetupValue(CurrentStore(), r.setupKey);
        (this->*r.box)->setText(Q(value.empty() ? std::string("0") : value));
    }
    const offsite::OffsiteSettings s = OffsiteSettingsOf(CurrentStore());
    fraOffsite->setToolTip(s.configured() ? Q("The store's second copy: " + s.endpoint + "/" + s.bucket +
                                              (s.prefix.empty() ? "" : "/" + s.prefix))
                                          : QStringLiteral("No off-site copy is set up for this store"));
    // Only a store with an off-site copy can restore from one; its pushes are listed again when
    // it is chosen.
    if (!s.configured())
        chkRestoreOffsite->setChecked(false);
    chkRestoreOffsite->setEnabled(s.configured());
    FillPushChoice(cboOffsitePush, {});
    cboOffsitePush->setEnabled(s.configured());
    ShowLastOffsitePush();
}

void frmMain::txtKeep_Change(QLineEdit* box, const char* setupKey) {
    const std::optional<ConfigOption> option = FindConfigOption(setupKey);
    if (!option)
        return;
    const ConfigValue value = ValidateConfigValue(*option, box->text().toStdString());
    const std::string stored = GetSetupValue(CurrentStore(), setupKey);
    if (!value.error.empty()) {
        // The box goes back to what the store keeps; the message box takes the focus, which ends
        // the editing once more: the text is back by then.
        box->setText(Q(stored.empty() ? std::string("0") : stored));
        MsgBox("Keep " + std::string(option->name).substr(5) + ": " + value.error, kOkOnly | kExclamation,
               kTitle);
        return;
    }
    const std::string wanted = value.stored.empty() ? std::string("0") : value.stored;
    box->setText(Q(wanted));
    if (wanted != (stored.empty() ? std::string("0") : stored) && CurrentStore().Configured())
        SetSetupValue(CurrentStore(), setupKey, wanted);
}

void frmMain::ShowLastOffsitePush() {
    const offsite::OffsiteSettings s = OffsiteSettingsOf(CurrentStore());
    if (!s.configured()) {
        lblOffsitePush->clear();
        lblOffsitePush->setToolTip(QString());
        return;
    }
    const LastOffsitePush last = LoadLastOffsitePush(CurrentStore().CataloguePath());
    if (!last.known) {
        lblOffsitePush->setText(QStringLiteral("Off-site: no push recorded yet"));
        lblOffsitePush->setToolTip(QString());
        lblOffsitePush->setStyleSheet(QString());
        return;
    }
    const QString when =
        QDateTime::fromSecsSinceEpoch(last.when).toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
    lblOffsitePush->setText(QStringLiteral("Last off-site push %1: %2").arg(when, Q(last.text)));
    lblOffsitePush->setToolTip(Q(last.text));
    lblOffsitePush->setStyleSheet(last.ok ? QString() : QStringLiteral("color: #b00000"));
}

void frmMain::cmdOffsite_Click() {
    const Store store = CurrentStore();
    auto* dialog = new frmOffsite(
        this, store.Configured() && store.Ready() ? store.CataloguePath() : std::string(), *jobs_);
    connect(dialog, &frmOffsite::saved, this, [this] { LoadOffsiteOptions(); });
    offsiteDialog_ = dialog;
    dialog->show();
}

void frmMain::cmdOffsiteCheck_Click() {
    if (JobRunning())
        return;
    const offsite::OffsiteSettings s = OffsiteSettingsOf(CurrentStore());
    if (!s.configured()) {
        MsgBox("No off-site copy is set up for this store: choose Settings ... first", kOkOnly | kInformation,
               kTitle);
        return;
    }
    // The server may take its time to answer (or not answer at all): the window stays responsive.
    struct Tested {
        Status status;
        std::string ready;
    };
    auto tested = std::make_shared<Tested>();
    cmdOffsiteCheck->setEnabled(false);
    setCursor(Qt::BusyCursor);
    jobs_->Start(
        "ark-offsite-test", [s, tested] { tested->status = TestOffsite(s, tested->ready); },
        [this, tested] {
            unsetCursor();
            cmdOffsiteCheck->setEnabled(true);
            if (!tested->status)
                MsgBox("Off-site test failed: " + tested->status.message(), kOkOnly | kCritical, kTitle);
            else
                MsgBox(tested->ready, kOkOnly | kInformation, kTitle);
        });
}

void frmMain::cmdRestoreStore_Click() {
    if (JobRunning())
        return;
    const offsite::OffsiteSettings s = OffsiteSettingsOf(CurrentStore());
    if (!s.configured()) {
        // No store at hand names a copy (its disk is gone, or this is a new machine): the copy is
        // named in the dialog, from the recovery sheet.
        auto* dialog = new frmOffsite(this, std::string(), *jobs_, frmOffsite::Purpose::kRebuild);
        offsiteDialog_ = dialog;
        dialog->show();
        return;
    }
    std::string passphrase;
    if (Status read = PassphraseFromSettings(s, passphrase); !read) {
        MsgBox("The store cannot be rebuilt: " + read.message(), kOkOnly | kCritical, kTitle);
        return;
    }
    const std::string folder = BrowseForFolder("Select an empty folder for the rebuilt store");
    if (folder.empty())
        return;
    auto out = std::make_shared<offsite::OffsiteOutcome>();
    auto progress = std::make_shared<LabelProgress>(*jobs_, lblRestore);
    offsite::RestoreStoreOptions options;
    options.asOf = ChosenOffsitePush();
    cmdRestoreStore->setEnabled(false);
    setCursor(Qt::BusyCursor);
    jobs_->Start(
        "ark-offsite-restore-store",
        [s, passphrase, folder, options, out, progress] {
            *out = RunOffsiteRestoreStore(s, passphrase, folder, options, progress.get());
        },
        [this, folder, out] {
            unsetCursor();
            cmdRestoreStore->setEnabled(true);
            RestoreStoreEnded(folder, *out);
        });
}

void frmMain::ListOffsitePushesInto() {
    const offsite::OffsiteSettings s = OffsiteSettingsOf(CurrentStore());
    if (!s.configured() || JobRunning())
        return;
    struct Listed {
        Status status;
        std::vector<OffsitePushEntry> pushes;
    };
    auto listed = std::make_shared<Listed>();
    const std::string dbPath = CurrentStore().CataloguePath();
    cboOffsitePush->setEnabled(false);
    jobs_->Start(
        "ark-offsite-pushes",
        [s, dbPath, listed] { listed->status = ListOffsitePushes(s, dbPath, listed->pushes); },
        [this, listed] {
            cboOffsitePush->setEnabled(true);
            if (!listed->status) {
                // "Newest push" still works: the restore itself says what is wrong with the copy.
                lblRestore->setText(
                    Q("Stat: the off-site pushes cannot be listed: " + listed->status.message()));
                return;
            }
            FillPushChoice(cboOffsitePush, listed->pushes);
        });
}

std::string frmMain::ChosenOffsitePush() const {
    return ChosenPush(cboOffsitePush);
}

std::shared_ptr<offsite::OffsiteProgress> frmMain::MakeOffsiteProgress(QLabel* label) {
    return std::make_shared<LabelProgress>(*jobs_, label);
}

bool frmMain::OffsiteRestoreReady(offsite::OffsiteSettings& s, std::string& passphrase) {
    s = OffsiteSettingsOf(CurrentStore());
    if (!s.configured()) {
        MsgBox("No off-site copy is set up for this store: set it up on the Configure tab",
               kOkOnly | kInformation, kTitle);
        return false;
    }
    if (Status read = PassphraseFromSettings(s, passphrase); !read) {
        MsgBox("Restore not run: " + read.message(), kOkOnly | kCritical, kTitle);
        return false;
    }
    return true;
}

void frmMain::RestoreStoreEnded(const std::string& folder, const offsite::OffsiteOutcome& out) {
    if (!out.status.ok()) {
        lblRestore->setText(QStringLiteral("Stat: store not rebuilt"));
        MsgBox("The store cannot be rebuilt: " + out.status.message(), kOkOnly | kCritical, kTitle);
        return;
    }
    std::string text = "Store rebuilt in " + folder + " from push " + out.pushName + ": " +
                       std::to_string(out.sent) + " stored copies";
    lblRestore->setText(Q("Stat: " + text));
    if (out.problems > 0) {
        text += ", " + std::to_string(out.problems) + " could not be fetched:";
        for (const std::string& line : out.details)
            text += "\n" + line;
        MsgBox(text, kOkOnly | kExclamation, kTitle);
        return;
    }
    text += ". Choose it as the Backup Path on the Configure tab to restore from it.";
    // What a delete marker or a changed object hid on the copy was read from an older version: the
    // copy was tampered with, which the user should hear of.
    if (out.recovered > 0) {
        text += "\n" + std::to_string(out.recovered) + " objects were read from an older version:";
        for (const std::string& line : out.details)
            text += "\n" + line;
        MsgBox(text, kOkOnly | kExclamation, kTitle);
        return;
    }
    MsgBox(text, kOkOnly | kInformation, kTitle);
}

}  // namespace ark
