#pragma once

#include <QDialog>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "offsite/offsite.h"

class QCheckBox;
class QComboBox;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ark {

class JobRunner;
struct OffsiteSetUp;
struct OffsitePushEntry;

// Fills a choice of push with "Newest push" (the default) and then each of `pushes` by its date and,
// when known, the newest backup it holds; the push chosen before stays chosen if it is still there.
void FillPushChoice(QComboBox* box, const std::vector<OffsitePushEntry>& pushes);
// The push a choice filled above names; empty: the newest.
std::string ChosenPush(const QComboBox* box);

// A long off-site job's steps and object counts shown in a label, from the job's thread: each line is
// shown on the window's thread, the object count at most a few times a second.
class LabelProgress : public offsite::OffsiteProgress {
  public:
    LabelProgress(JobRunner& jobs, QLabel* label) : jobs_(jobs), label_(label) {}
    void Step(const std::string& text) override;
    void Objects(std::uint64_t done, std::uint64_t total, std::uint64_t bytes) override;

  private:
    void Show(const std::string& text);
    JobRunner& jobs_;
    QLabel* label_;
    std::chrono::steady_clock::time_point last_{};
};

// The settings of the store's off-site copy: where it is (endpoint, bucket, prefix, region), where
// its keys and passphrase come from, and how long objects are locked and snapshots kept. Test tries
// the settings as typed; Save sets the copy up and stores them. No secret is shown or stored: the
// access keys come from a file or the environment, and the passphrase typed here is used for the
// one setup and forgotten. Test and Save wait for the server on the window's job thread, so the
// window and the dialog stay responsive however long it takes to answer.
//
// For a rebuild, the same fields name a copy that no store at hand describes (the local disk is
// gone): Rebuild ... then brings the whole store back from it into an empty folder; nothing is saved.
class frmOffsite : public QDialog {
    Q_OBJECT

  public:
    enum class Purpose { kSettings, kRebuild };
    // `dbPath`: the catalogue of the store in use (empty: no store yet, Save refuses); `jobs`: the
    // window's job thread, which also runs the other jobs (one at a time).
    frmOffsite(QWidget* parent, std::string dbPath, JobRunner& jobs, Purpose purpose = Purpose::kSettings);

    QLineEdit* txtOffsiteEndpoint = nullptr;
    QLineEdit* txtOffsiteBucket = nullptr;
    QLineEdit* txtOffsitePrefix = nullptr;
    QLineEdit* txtOffsiteRegion = nullptr;
    QLineEdit* txtOffsiteCredentials = nullptr;
    QLineEdit* txtOffsitePassFile = nullptr;
    QLineEdit* txtOffsitePassphrase = nullptr;
    QLineEdit* txtOffsiteLockDays = nullptr;
    QLineEdit* txtOffsiteKeep = nullptr;
    QCheckBox* chkOffsiteCreate = nullptr;
    QLabel* lblOffsiteWarning = nullptr;
    QLabel* lblOffsiteResult = nullptr;
    QPushButton* cmdOffsiteTest = nullptr;
    QPushButton* cmdOffsiteSave = nullptr;
    QPushButton* cmdOffsiteClose = nullptr;
    QPushButton* cmdOffsiteRebuild = nullptr;  // in place of Save, for a rebuild
    // For a rebuild: the push to rebuild from, and the button that lists the copy's pushes into it.
    QComboBox* cboOffsitePush = nullptr;
    QPushButton* cmdOffsitePushes = nullptr;

    // The settings the fields hold, or the reason they are not usable.
    Status Settings(offsite::OffsiteSettings& settings) const;
    void cmdOffsiteTest_Click();
    void cmdOffsiteSave_Click();
    // Asks for an empty folder and rebuilds the store there from the copy the fields name.
    void cmdOffsiteRebuild_Click();
    // Lists the pushes of the copy the fields name into cboOffsitePush, on the job thread.
    void cmdOffsitePushes_Click();
    // While Test or Save waits for the server: the buttons are disabled and the dialog stays open.
    bool Working() const { return working_; }
    void reject() override;

  signals:
    // The settings were saved (the copy is set up).
    void saved();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void Load();
    void Show(bool ok, const std::string& text);
    // Starts `work` on the job thread with the buttons disabled and `waiting` shown; `done` runs on
    // the window's thread after it, if the dialog is still there. False (said) while another job runs.
    bool RunOnJobThread(const char* threadName, const std::string& waiting, std::function<void()> work,
                        std::function<void()> done);
    void SetWorking(bool working);
    // Says how Save ended: refused by the store's guard, set up, or why not.
    void SaveEnded(const offsite::OffsiteSettings& settings, const std::string& refused,
                   const OffsiteSetUp& set);
    void RebuildEnded(const std::string& folder, const offsite::OffsiteOutcome& out);
    std::string dbPath_;
    JobRunner& jobs_;
    bool working_ = false;
};

}  // namespace ark
