// The off-site copy in the window, on a real main window and store: the settings dialog and its
// Test, the group's Test, the last push beside the last backup, and a store rebuilt from the copy
// on the Restore tab. The cases that need a server run against the test gateway.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../offsite/gateway.h"
#include "catalogue/text_rules.h"
#include "catalogue_rows.h"
#include "files/store_layout.h"
#include "jobs/offsite_job.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "offsite/offsite.h"
#include "platform/events.h"
#include "platform/ui_ports.h"
#include "shell/run_log.h"
#include "shell/settings.h"
#include "shell/store.h"
#include "test_support.h"
#include "ui/frmMain.h"
#include "ui/frmOffsite.h"
#include "window_store_test.h"

namespace ark::test {
namespace {

constexpr const char* kPassphrase = "a passphrase for the window tests";

// A server on 127.0.0.1 that takes connections and never answers, until Stop (or, so that a test of
// a window that waits on its own thread does not hang, a few seconds) resets them all.
class SilentServer {
  public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) == 0 && ::listen(fd_, 16) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) == 0)
            port_ = ntohs(at.sin_port);
        deadline_ = std::thread([this] {
            std::unique_lock<std::mutex> hold(mutex_);
            stopped_.wait_for(hold, std::chrono::seconds(5), [this] { return stop_; });
            CloseLocked();
        });
    }
    ~SilentServer() {
        Stop();
        deadline_.join();
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void Stop() {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
        CloseLocked();
        stopped_.notify_all();
    }

  private:
    void CloseLocked() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread deadline_;
};

class OffsiteUi : public WindowStoreTest {
  protected:
    void SetUp() override {
        WindowStoreTest::SetUp();
        if (HasFatalFailure())
            return;
        w = std::make_unique<frmMain>();
        ASSERT_EQ(w->Form_Load({}, false), -1);
        ui->boxes.clear();
        WritePrivate(passFile, std::string(kPassphrase) + "\n");
    }
    void TearDown() override {
        w.reset();
        buckets.RemoveAll();
        WindowStoreTest::TearDown();
    }

    static void WritePrivate(const std::string& path, const std::string& text) {
        WriteFile(path, text);
        ::chmod(path.c_str(), 0600);
    }

    offsite::OffsiteSettings Settings(const std::string& endpoint, const std::string& bucket) const {
        offsite::OffsiteSettings s;
        s.endpoint = endpoint;
        s.bucket = bucket;
        s.region = gw.region;
        s.passphraseFile = passFile;
        return s;
    }
    void Save(const offsite::OffsiteSettings& s) {
        ASSERT_TRUE(offsite::SaveSettings(Store::FromSettings().CataloguePath(), s).ok());
        w->LoadOffsiteOptions();
    }

    // The group's Test, answering the text of the one box it shows.
    std::string GroupTest() {
        ui->boxes.clear();
        w->cmdOffsiteCheck_Click();
        w->WaitForJob();
        EXPECT_EQ(ui->boxes.size(), 1u);
        return ui->boxes.empty() ? "" : ui->boxes.back().prompt;
    }

    frmOffsite* OpenDialog() {
        w->cmdOffsite_Click();
        auto* dialog = w->findChild<frmOffsite*>(QStringLiteral("frmOffsite"));
        EXPECT_NE(dialog, nullptr);
        return dialog;
    }

    void Fill(frmOffsite* d, const offsite::OffsiteSettings& s) {
        d->txtOffsiteEndpoint->setText(QString::fromStdString(s.endpoint));
        d->txtOffsiteBucket->setText(QString::fromStdString(s.bucket));
        d->txtOffsitePrefix->setText(QString::fromStdString(s.prefix));
        d->txtOffsiteRegion->setText(QString::fromStdString(s.region));
        d->txtOffsitePassFile->setText(QString::fromStdString(s.passphraseFile));
        d->txtOffsiteLockDays->setText(QString::number(s.lockDays));
        d->txtOffsiteKeep->setText(QString::number(s.keep));
    }

    // Lists `folder` as the one source, as Add Source would.
    void SetSource(const std::string& folder) {
        QueryRows(Store::FromSettings().CataloguePath(), "DELETE FROM Sources");
        QueryRows(Store::FromSettings().CataloguePath(),
                  "INSERT INTO Sources (source) VALUES (" + SqlText(folder) + ")");
        w->Repaint();
    }

    // A copy set up, a run of `src` (a.txt, sub/b.bin, sub/c.txt) backed up and pushed from the
    // window, then the store's own stored copies lost; run 1 shown with sub/ checked and "From the
    // off-site copy" chosen.
    void PushedRunWithoutLocalCopies(const std::string& src) {
        const offsite::OffsiteSettings s = Settings(gw.endpoint, buckets.Fresh("ui"));
        const OffsiteSetUp set = SetUpOffsite(Store::FromSettings().CataloguePath(), s, kPassphrase, true);
        ASSERT_TRUE(set.status.ok()) << set.status.message();
        w->LoadOffsiteOptions();
        EXPECT_TRUE(w->chkRestoreOffsite->isEnabled());
        WriteFile(src + "/a.txt", "alpha\n");
        WriteFile(src + "/sub/b.bin", std::string(70000, 'b'));
        WriteFile(src + "/sub/c.txt", "gamma\n");
        SetSource(src);
        w->cmdBackup_Click();
        w->WaitForJob();
        ASSERT_NE(w->lblOffsitePush->text().indexOf(" complete: "), -1)
            << w->lblOffsitePush->text().toStdString();
        std::filesystem::remove_all(store + "/Files");
        std::filesystem::create_directories(store + "/Files");

        w->RunChosen(QStringLiteral("1"));
        w->WaitForJob();
        QTreeWidgetItem* sub = nullptr;
        for (QTreeWidgetItemIterator it(w->tvDirs); *it; ++it)
            if ((*it)->data(0, Qt::UserRole).toString().toStdString() == src + "/sub/")
                sub = *it;
        ASSERT_NE(sub, nullptr);
        sub->setCheckState(0, Qt::Checked);
        w->WaitForJob();  // its files are read off the window's thread
        w->chkRestoreOffsite->setChecked(true);
        w->WaitForJob();  // the pushes are listed
    }

    // Nothing fetched is left in `folder`.
    static void NothingFetchedLeftIn(const std::string& folder) {
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().find(".ark-offsite"), std::string::npos)
                << "left behind: " << entry.path();
    }

    const std::string passFile = dir / "pass";
    Gateway gw = GatewayFromEnv();
    TestBuckets buckets{gw};
    std::unique_ptr<frmMain> w;
};

// What the group's Test says for settings that cannot work, without a server: each names its cause.
TEST_F(OffsiteUi, TestNamesWhatFailedWithoutAServer) {
    EXPECT_NE(GroupTest().find("No off-site copy is set up"), std::string::npos);

    const std::string loose = dir / "keys-loose";
    WriteFile(loose, "aws_access_key_id = a\naws_secret_access_key = b\n");
    ::chmod(loose.c_str(), 0644);
    const std::string keys = dir / "keys";
    WritePrivate(keys, "aws_access_key_id = a\naws_secret_access_key = b\n");
    const std::string looseUnattended = dir / "pass-loose";
    WriteFile(looseUnattended, "x\n");
    ::chmod(looseUnattended.c_str(), 0644);
    const struct {
        const char* what;
        std::string credentials;
        std::string endpoint;
        std::string expected;
    } cases[] = {
        {"a keys file others may read", loose, "http://127.0.0.1:9", "may be read by others"},
        {"no keys file and no keys in the environment", "", "http://127.0.0.1:9", "no off-site access keys"},
        {"nothing listening", keys, "http://127.0.0.1:9", "cannot be reached"},
        {"not an http URL", keys, "ftp://127.0.0.1:9", "must be an http:// or https:// URL"},
    };
    ScopedEnv noAccess("AWS_ACCESS_KEY_ID", "");
    ScopedEnv noSecret("AWS_SECRET_ACCESS_KEY", "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        offsite::OffsiteSettings s = Settings(c.endpoint, "bucket");
        s.credentialsFile = c.credentials;
        Save(s);
        const std::string said = GroupTest();
        EXPECT_EQ(said.rfind("Off-site test failed: ", 0), 0u) << said;
        EXPECT_NE(said.find(c.expected), std::string::npos) << said;
        EXPECT_EQ(ui->boxes.back().style & kCritical, kCritical);
    }
}

// Bad fields in the dialog are refused before anything is tried, and nothing is saved.
TEST_F(OffsiteUi, DialogRefusesBadFieldsAndSavesNothing) {
    frmOffsite* d = OpenDialog();
    ASSERT_NE(d, nullptr);
    const struct {
        const char* field;
        QLineEdit* frmOffsite::*box;
        const char* text;
        const char* expected;
    } cases[] = {
        {"endpoint", &frmOffsite::txtOffsiteEndpoint, "s3.example.com", "http:// or https://"},
        {"bucket with a slash", &frmOffsite::txtOffsiteBucket, "a/b", "bucket's name"},
        {"no bucket", &frmOffsite::txtOffsiteBucket, "", "bucket's name is missing"},
        {"negative days", &frmOffsite::txtOffsiteLockDays, "-1", "retention days"},
        {"days no number", &frmOffsite::txtOffsiteLockDays, "ten", "retention days"},
        {"no snapshot kept", &frmOffsite::txtOffsiteKeep, "0", "snapshots kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        Fill(d, Settings("http://127.0.0.1:9", "bucket"));
        (d->*c.box)->setText(QString::fromUtf8(c.text));
        d->cmdOffsiteSave_Click();
        const std::string said = d->lblOffsiteResult->text().toStdString();
        EXPECT_EQ(said.rfind("Not saved: ", 0), 0u) << said;
        EXPECT_NE(said.find(c.expected), std::string::npos) << said;
        d->cmdOffsiteTest_Click();
        EXPECT_NE(d->lblOffsiteResult->text().toStdString().find(c.expected), std::string::npos);
    }
    offsite::OffsiteSettings saved;
    ASSERT_TRUE(offsite::LoadSettings(Store::FromSettings().CataloguePath(), saved).ok());
    EXPECT_FALSE(saved.configured());
    // The warning about a lost passphrase is on the dialog whatever happens.
    EXPECT_NE(d->lblOffsiteWarning->text().indexOf("cannot be recovered"), -1);
    EXPECT_EQ(d->txtOffsitePassphrase->echoMode(), QLineEdit::Password);
}

// The dialog's Test and Save wait for a server that does not answer on the job thread: the click
// returns at once with the dialog saying it waits, its buttons off and Close refused, and the
// answer (here: the connection reset) is shown when it comes. Nothing is saved by a failed Save.
TEST_F(OffsiteUi, DialogTestAndSaveWaitForTheServerOffTheWindowsThread) {
    ScopedEnv access("AWS_ACCESS_KEY_ID", "a");
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "b");
    const struct {
        const char* button;
        void (frmOffsite::*click)();
        const char* waiting;
        const char* ended;
    } cases[] = {
        {"Test", &frmOffsite::cmdOffsiteTest_Click, "Testing ...", "Test failed: "},
        {"Save", &frmOffsite::cmdOffsiteSave_Click, "Saving ...", "Not saved: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        frmOffsite* d = OpenDialog();
        ASSERT_NE(d, nullptr);
        SilentServer server;
        Fill(d, Settings(server.Endpoint(), "bucket"));
        (d->*c.click)();
        EXPECT_TRUE(w->JobRunning());
        EXPECT_TRUE(d->Working());
        EXPECT_EQ(d->lblOffsiteResult->text().toStdString(), c.waiting);
        EXPECT_FALSE(d->cmdOffsiteTest->isEnabled());
        EXPECT_FALSE(d->cmdOffsiteSave->isEnabled());
        d->close();
        EXPECT_TRUE(d->isVisible()) << "closed while the server was asked";
        server.Stop();
        w->WaitForJob();
        EXPECT_FALSE(d->Working());
        const std::string said = d->lblOffsiteResult->text().toStdString();
        EXPECT_EQ(said.rfind(c.ended, 0), 0u) << said;
        EXPECT_NE(said.find("cannot be reached"), std::string::npos) << said;
        EXPECT_TRUE(d->cmdOffsiteSave->isEnabled());
        d->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    offsite::OffsiteSettings saved;
    ASSERT_TRUE(offsite::LoadSettings(Store::FromSettings().CataloguePath(), saved).ok());
    EXPECT_FALSE(saved.configured());
}

// A backup whose push fails: the failure stands beside the backup's own end, the run still there.
TEST_F(OffsiteUi, FailedPushIsShownBesideTheLastBackup) {
    EXPECT_TRUE(w->lblOffsitePush->text().isEmpty());
    const std::string keys = dir / "keys";
    WritePrivate(keys, "aws_access_key_id = a\naws_secret_access_key = b\n");
    offsite::OffsiteSettings s = Settings("http://127.0.0.1:9", "bucket");
    s.credentialsFile = keys;
    Save(s);
    EXPECT_EQ(w->lblOffsitePush->text().toStdString(), "Off-site: no push recorded yet");

    const std::string src = dir / "src";
    WriteFile(src + "/a.txt", "alpha\n");
    SetSource(src);
    w->cmdBackup_Click();
    w->WaitForJob();

    const std::string shown = w->lblOffsitePush->text().toStdString();
    EXPECT_EQ(shown.rfind("Last off-site push ", 0), 0u) << shown;
    EXPECT_NE(shown.find("Off-site push failed: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("cannot be reached"), std::string::npos) << shown;
    EXPECT_EQ(QueryRows(Store::FromSettings().CataloguePath(), "SELECT bid FROM Backups").size(), 1u);
    // A new window of the same store shows it too: it is read from the catalogue.
    w = std::make_unique<frmMain>();
    ASSERT_EQ(w->Form_Load({}, false), -1);
    EXPECT_EQ(w->lblOffsitePush->text().toStdString(), shown);
}

// Against the gateway: the dialog's Save sets the copy up with the typed passphrase and keeps no
// secret; Test then tells a wrong key, a missing bucket and a passphrase that does not open it apart.
TEST_F(OffsiteUi, SaveSetsUpTheCopyAndTestTellsEachFaultApart) {
    REQUIRE_GATEWAY(present);
    (void)present;
    ScopedEnv access("AWS_ACCESS_KEY_ID", gw.access);
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", gw.secret);
    const std::string bucket = buckets.Fresh("ui");
    frmOffsite* d = OpenDialog();
    ASSERT_NE(d, nullptr);
    offsite::OffsiteSettings s = Settings(gw.endpoint, bucket);
    s.prefix = "home";
    s.keep = 3;
    Fill(d, s);
    d->txtOffsitePassphrase->setText(QString::fromUtf8(kPassphrase));
    d->cmdOffsiteTest_Click();
    w->WaitForJob();
    EXPECT_NE(d->lblOffsiteResult->text().indexOf("does not exist"), -1)
        << d->lblOffsiteResult->text().toStdString();
    d->chkOffsiteCreate->setChecked(true);
    d->cmdOffsiteSave_Click();
    w->WaitForJob();
    ASSERT_EQ(d->lblOffsiteResult->text().indexOf("Saved."), 0) << d->lblOffsiteResult->text().toStdString();
    EXPECT_TRUE(d->txtOffsitePassphrase->text().isEmpty());

    offsite::OffsiteSettings saved;
    ASSERT_TRUE(offsite::LoadSettings(Store::FromSettings().CataloguePath(), saved).ok());
    EXPECT_EQ(saved.endpoint, gw.endpoint);
    EXPECT_EQ(saved.bucket, bucket);
    EXPECT_EQ(saved.prefix, "home");
    EXPECT_EQ(saved.keep, 3);
    EXPECT_EQ(saved.passphraseFile, passFile);
    for (const auto& row : QueryRows(Store::FromSettings().CataloguePath(), "SELECT value FROM Setup"))
        for (const std::string& secretText : {std::string(kPassphrase), gw.secret})
            EXPECT_EQ(row[0].find(secretText), std::string::npos) << "a secret in the catalogue";
    EXPECT_NE(GroupTest().find("its key opens with the passphrase file"), std::string::npos);

    // Each fault, named.
    WritePrivate(passFile, "another passphrase\n");
    EXPECT_NE(GroupTest().find("passphrase"), std::string::npos);
    EXPECT_EQ(GroupTest().rfind("Off-site test failed: ", 0), 0u);
    WritePrivate(passFile, std::string(kPassphrase) + "\n");
    {
        ScopedEnv wrong("AWS_SECRET_ACCESS_KEY", gw.secret + "x");
        EXPECT_NE(GroupTest().find("check the access keys"), std::string::npos);
    }
    Save(Settings(gw.endpoint, bucket + "-gone"));
    EXPECT_NE(GroupTest().find("does not exist"), std::string::npos);
}

// Against the gateway: a backup from the window pushes, the push shows beside it, and Rebuild
// store brings the whole store back from the copy alone into an empty folder.
TEST_F(OffsiteUi, BackupPushesAndRestoreTabRebuildsTheStore) {
    REQUIRE_GATEWAY(present);
    (void)present;
    ScopedEnv access("AWS_ACCESS_KEY_ID", gw.access);
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", gw.secret);
    const offsite::OffsiteSettings s = Settings(gw.endpoint, buckets.Fresh("ui"));
    {
        const OffsiteSetUp set = SetUpOffsite(Store::FromSettings().CataloguePath(), s, kPassphrase, true);
        ASSERT_TRUE(set.status.ok()) << set.status.message();
    }
    w->LoadOffsiteOptions();
    const std::string src = dir / "src";
    WriteFile(src + "/a.txt", "alpha\n");
    WriteFile(src + "/sub/b.bin", std::string(70000, 'b'));
    SetSource(src);
    w->cmdBackup_Click();
    w->WaitForJob();
    const std::string shown = w->lblOffsitePush->text().toStdString();
    ASSERT_NE(shown.find(" complete: "), std::string::npos) << shown;

    const std::string rebuilt = dir / "rebuilt";
    ui->boxes.clear();
    ui->folders = {rebuilt};
    w->cmdRestoreStore_Click();
    w->WaitForJob();
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt.rfind("Store rebuilt in " + rebuilt, 0), 0u) << ui->boxes[0].prompt;
    const std::string files = "SELECT file, md5 FROM Files ORDER BY file";
    EXPECT_EQ(QueryRows(rebuilt + "/db/Backup.db", files),
              QueryRows(Store::FromSettings().CataloguePath(), files));
    for (const auto& row : QueryRows(Store::FromSettings().CataloguePath(), "SELECT md5 FROM Files")) {
        const std::string copy = CurrentStoredPlace(store + "/Files", row[0]);
        const std::string back = CurrentStoredPlace(rebuilt + "/Files", row[0]);
        ASSERT_TRUE(Exists(copy)) << copy;
        EXPECT_EQ(ReadFile(back), ReadFile(copy)) << row[0];
    }

    // A folder that is not empty is refused, and nothing is written into it.
    const std::string busy = dir / "busy";
    WriteFile(busy + "/mine.txt", "mine\n");
    ui->boxes.clear();
    ui->folders = {busy};
    w->cmdRestoreStore_Click();
    w->WaitForJob();
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt.rfind("The store cannot be rebuilt: ", 0), 0u) << ui->boxes[0].prompt;
    EXPECT_FALSE(Exists(busy + "/db"));
}

// Against the gateway: with "From the off-site copy" checked, Restore to ... brings the checked files
// of the chosen run back from the copy alone (this store's own copies are gone), ending as a local
// restore does and leaving nothing fetched behind; unchecked, the same restore fails for want of
// the copies. Without an off-site copy the choice is not offered.
TEST_F(OffsiteUi, CheckedFilesOfTheRunRestoreFromTheOffsiteCopy) {
    EXPECT_FALSE(w->chkRestoreOffsite->isEnabled());
    REQUIRE_GATEWAY(present);
    (void)present;
    ScopedEnv access("AWS_ACCESS_KEY_ID", gw.access);
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", gw.secret);
    const std::string src = dir / "src";
    PushedRunWithoutLocalCopies(src);
    if (HasFatalFailure())
        return;
    EXPECT_FALSE(w->chkRestoreOffsite->accessibleName().isEmpty());
    ui->boxes.clear();
    ui->folders = {dir / "out"};
    w->cmdRestoreTo_Click();
    w->WaitForJob();
    EXPECT_TRUE(ui->boxes.empty()) << ui->boxes.front().prompt;
    EXPECT_EQ(w->lblRestore->text().toStdString(), "Restore complete");
    EXPECT_EQ(w->lblCounter->text().toStdString(), "Records: 2 of 2");
    EXPECT_EQ(ReadFile(dir / "out/sub/b.bin"), std::string(70000, 'b'));
    EXPECT_EQ(ReadFile(dir / "out/sub/c.txt"), "gamma\n");
    EXPECT_FALSE(Exists(dir / "out/a.txt"));
    NothingFetchedLeftIn(dir.Path());

    // To the recorded places, after the overwrite question, fetching into the temporary folder.
    const std::string scratch = dir / "tmp";
    std::filesystem::create_directories(scratch);
    ScopedEnv tmpdir("TMPDIR", scratch);
    std::filesystem::remove(src + "/sub/c.txt");
    WriteFile(src + "/sub/b.bin", "changed since");
    ui->boxes.clear();
    ui->answers.push_back(kAnswerOk);
    w->cmdRestore_Click();
    w->WaitForJob();
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_NE(ui->boxes[0].prompt.find("overwrite"), std::string::npos) << ui->boxes[0].prompt;
    EXPECT_EQ(w->lblRestore->text().toStdString(), "Restore complete");
    EXPECT_EQ(ReadFile(src + "/sub/c.txt"), "gamma\n");
    EXPECT_EQ(ReadFile(src + "/sub/b.bin"), std::string(70000, 'b'));
    EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "the fetched copies stay behind";

    w->chkRestoreOffsite->setChecked(false);
    ui->boxes.clear();
    ui->folders = {dir / "local"};
    w->cmdRestoreTo_Click();
    w->WaitForJob();
    EXPECT_EQ(w->lblRestore->text().toStdString().rfind("Restore finished with problems", 0), 0u)
        << w->lblRestore->text().toStdString();
    EXPECT_FALSE(Exists(dir / "local/sub/c.txt"));
}

// Against the gateway: Cancel pressed while the checked files' copies are still being fetched stops
// the fetch before its next object; the restore ends as cancelled with nothing restored or left
// behind, to a chosen folder and to the recorded places alike. The click lands where the job waits
// for the window to show "Fetching N stored copies", so no copy has been fetched yet.
TEST_F(OffsiteUi, CancelWhileTheCopiesAreFetchedRestoresNothing) {
    REQUIRE_GATEWAY(present);
    (void)present;
    ScopedEnv access("AWS_ACCESS_KEY_ID", gw.access);
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", gw.secret);
    const std::string src = dir / "src";
    PushedRunWithoutLocalCopies(src);
    if (HasFatalFailure())
        return;
    int clicks = 0;
    int fetchedAfter = 0;  // objects fetched after the click, as the label counts them
    w->SetAfterJobEvent([&] {
        if (clicks > 0 && w->lblRestore->text().startsWith(QStringLiteral("Fetched ")))
            ++fetchedAfter;
        if (w->lblRestore->text().startsWith(QStringLiteral("Fetching ")) &&
            w->lblRestore->text().endsWith(QStringLiteral(" stored copies")) && w->RestoreRunning()) {
            ++clicks;
            w->cmdRestore_Click();
        }
    });
    const std::string scratch = dir / "tmp";
    std::filesystem::create_directories(scratch);
    ScopedEnv tmpdir("TMPDIR", scratch);
    std::filesystem::remove(src + "/sub/c.txt");
    WriteFile(src + "/sub/b.bin", "changed since");
    const struct {
        const char* what;
        bool recordedPlaces;
    } cases[] = {{"to a chosen folder", false}, {"to the recorded places", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clicks = fetchedAfter = 0;
        ui->boxes.clear();
        if (c.recordedPlaces) {
            ui->answers.push_back(kAnswerOk);
            w->cmdRestore_Click();
        } else {
            ui->folders = {dir / "out"};
            w->cmdRestoreTo_Click();
        }
        w->WaitForJob();
        EXPECT_EQ(clicks, 1);
        EXPECT_EQ(fetchedAfter, 0) << "the fetch went on after Cancel";
        EXPECT_EQ(w->lblRestore->text().toStdString(), "Restore cancelled: 0 of 2 files restored");
        EXPECT_EQ(ui->boxes.size(), c.recordedPlaces ? 1u : 0u) << ui->boxes.back().prompt;
        EXPECT_FALSE(Exists(dir / "out/sub"));
        EXPECT_FALSE(Exists(src + "/sub/c.txt"));
        EXPECT_EQ(ReadFile(src + "/sub/b.bin"), "changed since");
        NothingFetchedLeftIn(dir.Path());
        EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "the fetched copies stay behind";
        EXPECT_EQ(w->cmdRestore->text().toStdString(), "&Restore");
    }
    w->SetAfterJobEvent({});
}

// Against the gateway: choosing "From the off-site copy" lists the pushes the copy holds under
// "Newest push", newest first, each with its date and the newest backup it holds; an older push
// chosen is the one Rebuild store and a restore from the copy read.
TEST_F(OffsiteUi, AnOlderPushChosenIsTheOneRestoresRead) {
    REQUIRE_GATEWAY(present);
    (void)present;
    ScopedEnv access("AWS_ACCESS_KEY_ID", gw.access);
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", gw.secret);
    const offsite::OffsiteSettings s = Settings(gw.endpoint, buckets.Fresh("ui"));
    {
        const OffsiteSetUp set = SetUpOffsite(Store::FromSettings().CataloguePath(), s, kPassphrase, true);
        ASSERT_TRUE(set.status.ok()) << set.status.message();
    }
    w->LoadOffsiteOptions();
    EXPECT_FALSE(w->cboOffsitePush->accessibleName().isEmpty());
    const std::string src = dir / "src";
    WriteFile(src + "/a.txt", "alpha\n");
    SetSource(src);
    for (const char* content : {"alpha\n", "alpha, changed\n"}) {
        WriteFile(src + "/a.txt", content);
        w->cmdBackup_Click();
        w->WaitForJob();
        ASSERT_NE(w->lblOffsitePush->text().indexOf(" complete: "), -1)
            << w->lblOffsitePush->text().toStdString();
    }
    ASSERT_EQ(w->cboOffsitePush->count(), 1) << "listed before the copy was chosen";
    w->chkRestoreOffsite->setChecked(true);
    w->WaitForJob();
    ASSERT_EQ(w->cboOffsitePush->count(), 3);
    EXPECT_EQ(w->cboOffsitePush->itemText(0).toStdString(), "Newest push");
    EXPECT_TRUE(w->cboOffsitePush->itemText(1).endsWith(QStringLiteral(" (backup 2)")))
        << w->cboOffsitePush->itemText(1).toStdString();
    EXPECT_TRUE(w->cboOffsitePush->itemText(2).endsWith(QStringLiteral(" (backup 1)")))
        << w->cboOffsitePush->itemText(2).toStdString();
    EXPECT_EQ(w->ChosenOffsitePush(), "") << "the newest by default";
    w->cboOffsitePush->setCurrentIndex(2);
    EXPECT_FALSE(w->ChosenOffsitePush().empty());

    const std::string rebuilt = dir / "rebuilt";
    ui->boxes.clear();
    ui->folders = {rebuilt};
    w->cmdRestoreStore_Click();
    w->WaitForJob();
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_NE(ui->boxes[0].prompt.find(w->ChosenOffsitePush()), std::string::npos) << ui->boxes[0].prompt;
    EXPECT_EQ(QueryRows(rebuilt + "/db/Backup.db", "SELECT bid FROM Backups ORDER BY bid"),
              (std::vector<std::vector<std::string>>{{"1"}}));

    // The older push holds no backup 2: restoring its files from there is refused, and nothing is
    // restored; the newest push brings them back.
    w->RunChosen(QStringLiteral("2"));
    w->WaitForJob();
    w->tvDirs->topLevelItem(0)->setCheckState(0, Qt::Checked);
    w->WaitForJob();  // its files are read off the window's thread
    for (const auto& [index, restored] : {std::pair{2, false}, std::pair{0, true}}) {
        SCOPED_TRACE(index);
        w->cboOffsitePush->setCurrentIndex(index);
        ui->boxes.clear();
        ui->folders = {dir / "out"};
        w->cmdRestoreTo_Click();
        w->WaitForJob();
        EXPECT_EQ(Exists(dir / "out/a.txt"), restored) << w->lblRestore->text().toStdString();
        if (restored)
            EXPECT_EQ(ReadFile(dir / "out/a.txt"), "alpha, changed\n");
        else
            EXPECT_EQ(w->lblRestore->text().toStdString(), "Restore not run");
    }
}

// Against the gateway: with the store's disk gone, Rebuild store asks for the copy in the settings
// dialog (from the recovery sheet) and brings the whole store back from it into an empty folder.
TEST_F(OffsiteUi, RebuildStoreWithTheDiskGoneNamesTheCopyInTheDialog) {
    REQUIRE_GATEWAY(present);
    (void)present;
    ScopedEnv access("AWS_ACCESS_KEY_ID", gw.access);
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", gw.secret);
    offsite::OffsiteSettings s = Settings(gw.endpoint, buckets.Fresh("ui"));
    s.prefix = "home";
    {
        const OffsiteSetUp set = SetUpOffsite(Store::FromSettings().CataloguePath(), s, kPassphrase, true);
        ASSERT_TRUE(set.status.ok()) << set.status.message();
    }
    w->LoadOffsiteOptions();
    const std::string src = dir / "src";
    WriteFile(src + "/a.txt", "alpha\n");
    WriteFile(src + "/sub/b.bin", std::string(70000, 'b'));
    SetSource(src);
    w->cmdBackup_Click();
    w->WaitForJob();
    ASSERT_NE(w->lblOffsitePush->text().indexOf(" complete: "), -1)
        << w->lblOffsitePush->text().toStdString();
    const std::string files = "SELECT file, md5 FROM Files ORDER BY file";
    const auto rows = QueryRows(Store::FromSettings().CataloguePath(), files);
    std::map<std::string, std::string> copies;
    for (const auto& row : rows)
        copies[row[1]] = ReadFile(CurrentStoredPlace(store + "/Files", row[1]));
    // A second push after it: the rebuild is asked for the first.
    WriteFile(src + "/a.txt", "alpha, changed\n");
    w->cmdBackup_Click();
    w->WaitForJob();
    ASSERT_NE(w->lblOffsitePush->text().indexOf(" complete: "), -1)
        << w->lblOffsitePush->text().toStdString();
    std::filesystem::remove_all(store);

    ui->boxes.clear();
    w->cmdRestoreStore_Click();
    auto* d = w->findChild<frmOffsite*>(QStringLiteral("frmOffsite"));
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(ui->boxes.empty());
    EXPECT_FALSE(d->cmdOffsiteRebuild->isHidden());
    EXPECT_TRUE(d->cmdOffsiteSave->isHidden());
    Fill(d, s);
    d->txtOffsitePassFile->clear();
    d->txtOffsitePassphrase->setText(QString::fromUtf8(kPassphrase));
    EXPECT_FALSE(d->cboOffsitePush->isHidden());
    ASSERT_EQ(d->cboOffsitePush->count(), 1);
    d->cmdOffsitePushes_Click();
    w->WaitForJob();
    ASSERT_EQ(d->cboOffsitePush->count(), 3) << d->lblOffsiteResult->text().toStdString();
    EXPECT_EQ(d->cboOffsitePush->itemText(0).toStdString(), "Newest push");
    EXPECT_EQ(d->cboOffsitePush->itemText(2).indexOf(QStringLiteral("backup")), -1)
        << "no store at hand names the backups";
    d->cboOffsitePush->setCurrentIndex(2);
    const std::string rebuilt = dir / "rebuilt";
    ui->folders = {rebuilt};
    d->cmdOffsiteRebuild_Click();
    w->WaitForJob();
    const std::string said = d->lblOffsiteResult->text().toStdString();
    ASSERT_EQ(said.rfind("Store rebuilt in " + rebuilt, 0), 0u) << said;
    EXPECT_TRUE(d->txtOffsitePassphrase->text().isEmpty());
    EXPECT_EQ(QueryRows(rebuilt + "/db/Backup.db", files), rows);
    for (const auto& [md5, content] : copies)
        EXPECT_EQ(ReadFile(CurrentStoredPlace(rebuilt + "/Files", md5)), content) << md5;
    EXPECT_FALSE(Exists(store + "/db")) << "nothing is written where the store was";
}

}  // namespace
}  // namespace ark::test
