#pragma once

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace ark {

// The backup selection dialog: every source with runs in the catalogue and, under each, its runs
// newest first. OK hands the chosen run number (decimal text) to the callback and closes the
// dialog; it stays disabled until a run has been chosen. Deletes itself when closed.
class frmSelBackup : public QDialog {
    Q_OBJECT

  public:
    using ChosenFn = std::function<void(const QString& bid)>;
    frmSelBackup(QWidget* parent, ChosenFn onChosen);

    // Fills the tree from the catalogue (once, when the dialog is shown).
    void Form_Load();
    void tvBackups_NodeClick(QTreeWidgetItem* node);
    void tvBackups_DblClick();
    void OKButton_Click();
    void CancelButton_Click();

    QTreeWidget* tvBackups = nullptr;
    QPushButton* OKButton = nullptr;
    QPushButton* CancelButton = nullptr;
    QLabel* lblBid = nullptr;
    std::vector<QIcon> ImageList2;  // 1 closed folder ("cf1"), 2 filing cabinet ("file")

    // The data role holding a node's key.
    static constexpr int kKeyRole = Qt::UserRole;

    // The widget the dialog is shown beside (the Restore tab's tree), so that it leaves the tab's
    // button and the tree's top in sight; without one it is centred on the main window.
    void SetAnchor(QWidget* anchor) { anchor_ = anchor; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QPointer<QWidget> anchor_;
    ChosenFn onChosen_;
    bool runChosen_ = false;
};

}  // namespace ark
