/*
 * Builds the dialog that edits the settings of a store's off-site copy and, opened for the other
 * purpose, rebuilds a store from such a copy. The button handlers share one path: Settings reads
 * and validates the boxes, RunOnJobThread runs the slow call away from the window, and a second
 * closure shows the outcome in lblOffsiteResult. Work and ending exchange data through a
 * shared_ptr, because the handler has returned by the time either needs it. While a job runs,
 * working_ keeps the dialog open and its buttons disabled. Widgets are read before the job starts,
 * not inside it.
 */
#include "ui/frmOffsite.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "files/browse_folder.h"
#include "jobs/job_guard.h"
#include "jobs/offsite_job.h"
#include "ui/job_runner.h"

namespace ark {

namespace {

QString Q(const std::string& text) {
    return QString::fromUtf8(text);
}
// Drops spaces at both ends, so a pasted value with a stray blank still works. The passphrase is
// deliberately not read through here: its spaces count.
std::string S(const QString& text) {
    return text.trimmed().toStdString();
}

// A whole number of the text, or -1 when it is none.
int Count(const QString& text) {
    // " 30 " gives 30; "", "7 days" and "+5" all give -1. toInt would accept the plus sign, so it
    // is turned down separately. A typed minus number comes back as it is.
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok && !text.trimmed().startsWith(QLatin1Char('+')) ? value : -1;
}

}  // namespace

void LabelProgress::Step(const std::string& text) {
    Show(text);
}

// Limits how often the label is redrawn: a count arriving within 200 ms of the last one shown is
// dropped. The final count gets through whatever the time, since done < total is then false. So
// with 1000 objects, 40 arriving 50 ms after 35 is skipped, but 1000 of 1000 appears.
void LabelProgress::Objects(std::uint64_t done, std::uint64_t total, std::uint64_t) {
    const auto now = std::chrono::steady_clock::now();
    if (done < total && now - last_ < std::chrono::milliseconds(200))
        return;
    last_ = now;
    Show("Fetched " + std::to_string(done) + " of " + std::to_string(total) + " objects");
}

// Qt widgets may be touched only on the GUI thread, and progress is reported from the job's, so
// the text goes through the runner. The closure takes copies of the label pointer and the text and
// not this object, which may be gone before the closure runs.
void LabelProgress::Show(const std::string& text) {
    QLabel* label = label_;
    const QString shown = Q(text);
    jobs_.OnWindow([label, shown] { label->setText(shown); });
}

frmOffsite::frmOffsite(QWidget* parent, std::string dbPath, JobRunner& jobs, Purpose purpose)
    : QDialog(parent), dbPath_(std::move(dbPath)), jobs_(jobs) {
    setObjectName(QStringLiteral("frmOffsite"));
    setWindowTitle(QStringLiteral("Off-site copy"));
    // Closing deletes the dialog, so it must be created with new, and a job's ending has to check
    // that it still exists.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* grid = new QGridLayout;
    int row = 0;
    // Adds one captioned row and moves row on. The caption must end in a colon, because the
    // accessible name is made by removing the ampersand and cutting the last character: "Re&gion:"
    // becomes "Region". The label is returned so that a row can be hidden as a whole later.
    auto field = [&](QLineEdit*& box, const char* name, const char* caption, const char* tip) -> QLabel* {
        box = new QLineEdit(this);
        box->setObjectName(QString::fromLatin1(name));
        box->setToolTip(QString::fromUtf8(tip));
        QString accessible = QString::fromUtf8(caption);
        accessible.remove(QLatin1Char('&'));
        accessible.chop(1);  // the colon
        box->setAccessibleName(accessible);
        auto* label = new QLabel(QString::fromUtf8(caption), this);
        // The buddy makes the caption's Alt shortcut move the focus to the box.
        label->setBuddy(box);
        grid->addWidget(label, row, 0);
        grid->addWidget(box, row, 1);
        ++row;
        return label;
    };
    field(txtOffsiteEndpoint, "txtOffsiteEndpoint",
          "&Endpoint URL:", "The S3 server, as http:// or https:// and its host (and port)");
    field(txtOffsiteBucket, "txtOffsiteBucket", "&Bucket:", "The bucket that holds the copy");
    field(txtOffsitePrefix, "txtOffsitePrefix",
          "&Prefix:", "A folder inside the bucket for this store's copy (may be empty)");
    field(txtOffsiteRegion, "txtOffsiteRegion", "Re&gion:", "The server's region (may be empty)");
    field(txtOffsiteCredentials, "txtOffsiteCredentials", "&Keys file:",
          "A file with aws_access_key_id and aws_secret_access_key lines, readable by you only. Empty: "
          "the AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment variables");
    field(txtOffsitePassFile, "txtOffsitePassFile", "Passphrase &file:",
          "A file readable by you only whose first line is the passphrase; pushes after each backup "
          "read it");
    field(txtOffsitePassphrase, "txtOffsitePassphrase", "P&assphrase:",
          "Used once to set up or open the copy's key; never stored. Empty: the passphrase file's");
    txtOffsitePassphrase->setEchoMode(QLineEdit::Password);
    QLabel* lockLabel = field(
        txtOffsiteLockDays, "txtOffsiteLockDays",
        "&Locked days:", "Object lock: every object is kept from deletion for this many days (0: no lock)");
    QLabel* keepLabel =
        field(txtOffsiteKeep, "txtOffsiteKeep",
              "Snapshots &kept:", "The off-site prune keeps what the newest this many pushes need");
    // For a rebuild: which push (an older one, when the newest is not the one wanted).
    auto* pushLabel = new QLabel(QStringLiteral("P&ush:"), this);
    cboOffsitePush = new QComboBox(this);
    cboOffsitePush->setObjectName(QStringLiteral("cboOffsitePush"));
    cboOffsitePush->setToolTip(
        QStringLiteral("The push of the copy to rebuild the store as of: the newest, "
                       "or an older one chosen after List pushes"));
    cboOffsitePush->setAccessibleName(QStringLiteral("Push to rebuild from"));
    pushLabel->setBuddy(cboOffsitePush);
    // Filled with no pushes, the box still offers "Newest push", so a rebuild can start without
    // listing anything first.
    FillPushChoice(cboOffsitePush, {});
    cmdOffsitePushes = new QPushButton(QStringLiteral("L&ist pushes"), this);
    cmdOffsitePushes->setObjectName(QStringLiteral("cmdOffsitePushes"));
    cmdOffsitePushes->setToolTip(QStringLiteral("List the pushes the copy holds, to choose an older one"));
    auto* pushRow = new QHBoxLayout;
    pushRow->addWidget(cboOffsitePush, 1);
    pushRow->addWidget(cmdOffsitePushes);
    grid->addWidget(pushLabel, row, 0);
    grid->addLayout(pushRow, row, 1);
    ++row;
    chkOffsiteCreate = new QCheckBox(QStringLiteral("&Create the bucket"), this);
    chkOffsiteCreate->setObjectName(QStringLiteral("chkOffsiteCreate"));
    chkOffsiteCreate->setToolTip(
        QStringLiteral("Create the bucket on Save (with object lock when days are set)"));
    grid->addWidget(chkOffsiteCreate, row++, 1);

    lblOffsiteWarning = new QLabel(QString::fromLatin1(kLostPassphraseWarning), this);
    lblOffsiteWarning->setObjectName(QStringLiteral("lblOffsiteWarning"));
    lblOffsiteWarning->setWordWrap(true);
    lblOffsiteResult = new QLabel(this);
    lblOffsiteResult->setObjectName(QStringLiteral("lblOffsiteResult"));
    lblOffsiteResult->setWordWrap(true);
    lblOffsiteResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblOffsiteResult->setAccessibleName(QStringLiteral("Result"));

    cmdOffsiteTest = new QPushButton(QStringLiteral("&Test"), this);
    cmdOffsiteTest->setObjectName(QStringLiteral("cmdOffsiteTest"));
    cmdOffsiteTest->setToolTip(QStringLiteral("Try the settings as typed: keys, server, bucket, passphrase"));
    cmdOffsiteSave = new QPushButton(QStringLiteral("&Save"), this);
    cmdOffsiteSave->setObjectName(QStringLiteral("cmdOffsiteSave"));
    cmdOffsiteSave->setToolTip(QStringLiteral("Set up the copy and keep these settings for this store"));
    cmdOffsiteClose = new QPushButton(QStringLiteral("Close"), this);
    cmdOffsiteClose->setObjectName(QStringLiteral("cmdOffsiteClose"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdOffsiteTest);
    buttons->addWidget(cmdOffsiteSave);
    buttons->addWidget(cmdOffsiteClose);
    auto* all = new QVBoxLayout(this);
    all->addLayout(grid);
    all->addWidget(lblOffsiteWarning);
    all->addWidget(lblOffsiteResult);
    all->addLayout(buttons);
    setMinimumWidth(460);

    connect(cmdOffsiteTest, &QPushButton::clicked, this, [this] { cmdOffsiteTest_Click(); });
    connect(cmdOffsiteSave, &QPushButton::clicked, this, [this] { cmdOffsiteSave_Click(); });
    connect(cmdOffsiteClose, &QPushButton::clicked, this, &QDialog::close);
    Load();

    cmdOffsiteRebuild = new QPushButton(QStringLiteral("&Rebuild ..."), this);
    cmdOffsiteRebuild->setObjectName(QStringLiteral("cmdOffsiteRebuild"));
    cmdOffsiteRebuild->setToolTip(
        QStringLiteral("Rebuild the whole store from this off-site copy into an empty folder"));
    // Inserting at Save's place puts Rebuild before it. The layout holds the stretch at 0, Test at
    // 1, Save at 2 and Close at 3; Rebuild takes 2 and Save moves to 3.
    buttons->insertWidget(buttons->indexOf(cmdOffsiteSave), cmdOffsiteRebuild);
    connect(cmdOffsiteRebuild, &QPushButton::clicked, this, [this] { cmdOffsiteRebuild_Click(); });
    connect(cmdOffsitePushes, &QPushButton::clicked, this, [this] { cmdOffsitePushes_Click(); });
    if (purpose == Purpose::kRebuild) {
        // What only a push uses (and the bucket's creation) is not asked for a rebuild.
        setWindowTitle(QStringLiteral("Rebuild store from an off-site copy"));
        // Hidden is not unused by the code: Settings still reads the lock days and the number
        // kept, so the values Load put there must remain valid for a rebuild to start.
        for (QWidget* unused : std::initializer_list<QWidget*>{
                 lockLabel, txtOffsiteLockDays, keepLabel, txtOffsiteKeep, chkOffsiteCreate, cmdOffsiteSave})
            unused->hide();
        txtOffsitePassphrase->setToolTip(
            QStringLiteral("The copy's passphrase; never stored. Empty: the passphrase file's"));
        cmdOffsiteRebuild->setDefault(true);
    } else {
        for (QWidget* unused :
             std::initializer_list<QWidget*>{cmdOffsiteRebuild, pushLabel, cboOffsitePush, cmdOffsitePushes})
            unused->hide();
    }
}

// Without a database path the boxes show the defaults of a fresh OffsiteSettings. The passphrase
// box is not filled, as the settings hold only the name of its file.
void frmOffsite::Load() {
    offsite::OffsiteSettings s;
    if (!dbPath_.empty())
        offsite::LoadSettings(dbPath_, s);
    txtOffsiteEndpoint->setText(Q(s.endpoint));
    txtOffsiteBucket->setText(Q(s.bucket));
    txtOffsitePrefix->setText(Q(s.prefix));
    txtOffsiteRegion->setText(Q(s.region));
    txtOffsiteCredentials->setText(Q(s.credentialsFile));
    txtOffsitePassFile->setText(Q(s.passphraseFile));
    txtOffsiteLockDays->setText(QString::number(s.lockDays));
    txtOffsiteKeep->setText(QString::number(s.keep));
}

// Reads widgets, so it belongs on the GUI thread; handlers pass the filled copy to their job. Text
// that is no number goes in as -1, and ValidateSettings judges the whole. On a failed status the
// caller must not use s.
Status frmOffsite::Settings(offsite::OffsiteSettings& s) const {
    s.endpoint = S(txtOffsiteEndpoint->text());
    s.bucket = S(txtOffsiteBucket->text());
    s.prefix = S(txtOffsitePrefix->text());
    s.region = S(txtOffsiteRegion->text());
    s.credentialsFile = S(txtOffsiteCredentials->text());
    s.passphraseFile = S(txtOffsitePassFile->text());
    s.lockDays = Count(txtOffsiteLockDays->text());
    s.keep = Count(txtOffsiteKeep->text());
    return offsite::ValidateSettings(s);
}

void frmOffsite::Show(bool ok, const std::string& text) {
    lblOffsiteResult->setText(Q(text));
    // A success clears the style, or the red of an earlier failure would stay on the new text.
    lblOffsiteResult->setStyleSheet(ok ? QString() : QStringLiteral("color: #b00000"));
}

// working_ is what reject and closeEvent consult, so it must change together with the buttons.
// Each call with true needs a later call with false, or the dialog can no longer be closed.
void frmOffsite::SetWorking(bool working) {
    working_ = working;
    for (QPushButton* button :
         {cmdOffsiteTest, cmdOffsiteSave, cmdOffsiteClose, cmdOffsiteRebuild, cmdOffsitePushes})
        button->setEnabled(!working);
    if (working)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

// Runs work on the job thread and done after it. work must keep away from widgets; done uses them,
// so it relies on the runner calling it on the GUI thread. A false return means that neither runs,
// the reason is already shown, and the caller can leave its input as it was.
bool frmOffsite::RunOnJobThread(const char* threadName, const std::string& waiting,
                                std::function<void()> work, std::function<void()> done) {
    if (jobs_.Running()) {
        Show(false, "Another job is running: try again when it has ended");
        return false;
    }
    SetWorking(true);
    Show(true, waiting);
    // The dialog may be gone when the job ends (the window closed it with itself).
    QPointer<frmOffsite> self(this);
    const bool started = jobs_.Start(threadName, std::move(work), [self, done = std::move(done)] {
        // The callers' done closures hold a plain pointer to the dialog, so this test must come
        // before anything else here.
        if (!self)
            return;
        // The buttons come back before done runs, so done finds the dialog in its normal state.
        self->SetWorking(false);
        done();
    });
    // Start can still refuse after the check at the top, so the working state is undone here; the
    // closure that would otherwise do it will not run.
    if (!started) {
        SetWorking(false);
        Show(false, "Another job is running: try again when it has ended");
    }
    return started;
}

void frmOffsite::reject() {
    // Escape while the server is asked: the answer still has to land somewhere.
    if (!working_)
        QDialog::reject();
}

// The title bar and the Close button arrive here, while Escape goes straight to reject; both paths
// need the same check.
void frmOffsite::closeEvent(QCloseEvent* event) {
    if (working_)
        event->ignore();
    else
        QDialog::closeEvent(event);
}

void frmOffsite::cmdOffsiteTest_Click() {
    offsite::OffsiteSettings s;
    if (Status valid = Settings(s); !valid) {
        Show(false, "Test failed: " + valid.message());
        return;
    }
    struct Tested {
        Status status;
        std::string ready;
    };
    // The job fills this and the ending reads it afterwards. Each closure holds a share, so it
    // outlives this handler.
    auto tested = std::make_shared<Tested>();
    RunOnJobThread(
        "ark-offsite-test", "Testing ...", [s, tested] { tested->status = TestOffsite(s, tested->ready); },
        [this, tested] {
            if (!tested->status)
                Show(false, "Test failed: " + tested->status.message());
            else
                Show(true, tested->ready);
        });
}

void frmOffsite::cmdOffsiteSave_Click() {
    offsite::OffsiteSettings s;
    if (Status valid = Settings(s); !valid) {
        Show(false, "Not saved: " + valid.message());
        return;
    }
    if (dbPath_.empty()) {
        Show(false, "Not saved: set the backup path first");
        return;
    }
    // The passphrase typed here, else the file's; it opens (or makes) the copy's key.
    std::string passphrase = txtOffsitePassphrase->text().toStdString();
    if (passphrase.empty()) {
        if (s.passphraseFile.empty()) {
            Show(false, "Not saved: type the passphrase or name a passphrase file");
            return;
        }
        if (Status read = PassphraseFromSettings(s, passphrase); !read) {
            Show(false, "Not saved: " + read.message());
            return;
        }
    }
    struct Saved {
        std::string refused;  // the store's guard said no
        OffsiteSetUp set;
    };
    auto saved = std::make_shared<Saved>();
    const bool create = chkOffsiteCreate->isChecked();
    const bool started = RunOnJobThread(
        "ark-offsite-save", "Saving ...",
        [engine = ProcessContext(), dbPath = dbPath_, s, passphrase, create, saved] {
            // The settings and the copy's ledger live in the catalogue: a writing job like any other.
            StoreWriteGuard guard(engine);
            // A refusal leaves saved->set untouched, which is why the reason travels separately
            // and SaveEnded looks at it first.
            if (!guard.ok()) {
                saved->refused = guard.reason();
                return;
            }
            saved->set = SetUpOffsite(dbPath, s, passphrase, create);
            // Reached whether or not the setup succeeded; the setup's own outcome goes back in
            // saved->set.
            guard.Finish();
        },
        [this, s, saved] { SaveEnded(s, saved->refused, saved->set); });
    // Handed to the setup, the passphrase does not stay in the field.
    if (started)
        txtOffsitePassphrase->clear();
}

// Settings and passphrase are settled before the folder is asked for, so nobody picks a folder
// only to be told that a box is wrong. Cancelling the folder choice ends quietly and keeps the
// typed passphrase.
void frmOffsite::cmdOffsiteRebuild_Click() {
    offsite::OffsiteSettings s;
    if (Status valid = Settings(s); !valid) {
        Show(false, "Not rebuilt: " + valid.message());
        return;
    }
    std::string passphrase = txtOffsitePassphrase->text().toStdString();
    if (passphrase.empty()) {
        if (s.passphraseFile.empty()) {
            Show(false, "Not rebuilt: type the passphrase or name a passphrase file");
            return;
        }
        if (Status read = PassphraseFromSettings(s, passphrase); !read) {
            Show(false, "Not rebuilt: " + read.message());
            return;
        }
    }
    const std::string folder = BrowseForFolder("Select an empty folder for the rebuilt store");
    if (folder.empty())
        return;
    auto out = std::make_shared<offsite::OffsiteOutcome>();
    // Writes its counts to the same label that later shows the result. The work closure shares
    // ownership, which keeps the raw pointer handed to the restore valid for the whole run.
    auto progress = std::make_shared<LabelProgress>(jobs_, lblOffsiteResult);
    offsite::RestoreStoreOptions options;
    // An empty name stands for the newest push.
    options.asOf = ChosenPush(cboOffsitePush);
    if (RunOnJobThread(
            "ark-offsite-restore-store", "Rebuilding ...",
            [s, passphrase, folder, options, out, progress] {
                *out = RunOffsiteRestoreStore(s, passphrase, folder, options, progress.get());
            },
            [this, folder, out] { RebuildEnded(folder, *out); }))
        txtOffsitePassphrase->clear();
}

void frmOffsite::cmdOffsitePushes_Click() {
    offsite::OffsiteSettings s;
    if (Status valid = Settings(s); !valid) {
        Show(false, "Pushes not listed: " + valid.message());
        return;
    }
    struct Listed {
        Status status;
        std::vector<OffsitePushEntry> pushes;
    };
    auto listed = std::make_shared<Listed>();
    // No store is at hand to name the backups: the pushes go by their dates.
    RunOnJobThread(
        "ark-offsite-pushes", "Listing the pushes ...",
        [s, listed] { listed->status = ListOffsitePushes(s, std::string(), listed->pushes); },
        [this, listed] {
            // A failed listing leaves the choice as it was; only a successful one refills the box.
            if (!listed->status) {
                Show(false, "Pushes not listed: " + listed->status.message());
                return;
            }
            FillPushChoice(cboOffsitePush, listed->pushes);
            Show(true, listed->pushes.empty() ? std::string("The copy holds no complete push.")
                                              : std::to_string(listed->pushes.size()) +
                                                    " pushes: choose the one to rebuild from.");
        });
}

// Refills the box but keeps the user's choice, remembered by push name because positions shift: a
// push at index 2 moves to 3 when a newer one is listed above it. The name is stored as item data,
// since the visible text is usually a date.
void FillPushChoice(QComboBox* box, const std::vector<OffsitePushEntry>& pushes) {
    const QString kept = box->currentData().toString();
    box->clear();
    box->addItem(QStringLiteral("Newest push"), QString());
    for (const OffsitePushEntry& p : pushes) {
        // A push with no time shows its name instead. With when 0, name "x" and run 12 the text is
        // "x (backup 12)"; a run of 0 adds nothing.
        QString text =
            p.when > 0 ? QDateTime::fromSecsSinceEpoch(p.when).toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"))
                       : Q(p.name);
        if (p.run > 0)
            text += QStringLiteral(" (backup %1)").arg(p.run);
        box->addItem(text, Q(p.name));
    }
    // findData gives -1 when the remembered push is no longer listed, and the choice falls back to
    // the newest.
    const int again = box->findData(kept);
    box->setCurrentIndex(again < 0 ? 0 : again);
}

// Empty both for "Newest push", whose item data is empty, and for a null box.
std::string ChosenPush(const QComboBox* box) {
    return box ? box->currentData().toString().toStdString() : std::string();
}

// A rebuild with missing objects still counts as done, but is shown in red. With 120 sent, 2
// problems and 1 recovered the text reads "120 stored copies, 2 could not be fetched, 1 read from
// an older version", followed by one line for each detail.
void frmOffsite::RebuildEnded(const std::string& folder, const offsite::OffsiteOutcome& out) {
    if (!out.status.ok()) {
        Show(false, "Not rebuilt: " + out.status.message());
        return;
    }
    std::string text = "Store rebuilt in " + folder + " from push " + out.pushName + ": " +
                       std::to_string(out.sent) + " stored copies";
    if (out.problems > 0)
        text += ", " + std::to_string(out.problems) + " could not be fetched";
    if (out.recovered > 0)
        text += ", " + std::to_string(out.recovered) + " read from an older version";
    for (const std::string& line : out.details)
        text += "\n" + line;
    Show(out.problems == 0, text + "\nChoose it as the Backup Path on the Configure tab to restore from it.");
}

void frmOffsite::SaveEnded(const offsite::OffsiteSettings& s, const std::string& refused,
                           const OffsiteSetUp& set) {
    if (!refused.empty()) {
        Show(false, "Not saved: " + refused);
        return;
    }
    if (!set.status) {
        Show(false, "Not saved: " + set.status.message());
        return;
    }
    // The bucket has been dealt with, so a second Save from the same dialog does not ask for its
    // creation again.
    chkOffsiteCreate->setChecked(false);
    std::string text =
        "Saved. The off-site copy " + set.remote +
        (set.existing ? " was reached; its key opens with the passphrase." : " is set up with a new key.");
    if (s.passphraseFile.empty())
        text += " No passphrase file is set: pushes after a backup will fail until one is.";
    Show(true, text);
    // Emitted only on this path: the refusals and failures above return first, so a listener can
    // take it that the settings were kept.
    emit saved();
}

}  // namespace ark
