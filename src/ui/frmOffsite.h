#pragma once

#include <QDialog>
#include <string>

#include "offsite/offsite.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ark {

// The settings of the store's off-site copy: where it is (endpoint, bucket, prefix, region), where
// its keys and passphrase come from, and how long objects are locked and snapshots kept. Test tries
// the settings as typed; Save sets the copy up and stores them. No secret is shown or stored: the
// access keys come from a file or the environment, and the passphrase typed here is used for the
// one setup and forgotten.
class frmOffsite : public QDialog {
    Q_OBJECT

  public:
    // `dbPath`: the catalogue of the store in use (empty: no store yet, Save refuses).
    frmOffsite(QWidget* parent, std::string dbPath);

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

    // The settings the fields hold, or the reason they are not usable.
    Status Settings(offsite::OffsiteSettings& settings) const;
    void cmdOffsiteTest_Click();
    void cmdOffsiteSave_Click();

  signals:
    // The settings were saved (the copy is set up).
    void saved();

  private:
    void Load();
    void Show(bool ok, const std::string& text);
    std::string dbPath_;
};

}  // namespace ark
