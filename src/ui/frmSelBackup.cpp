/*
 * Shows the catalogue's backup runs as a two-level tree and passes the chosen run number to a
 * callback. The constructor only builds and wires the widgets, so the tree stays empty until
 * Form_Load reads the run list. A click on a run puts its number in the hidden label lblBid and
 * sets runChosen_, and OK reads both. A click on a source only folds or unfolds it.
 */
#include "ui/frmSelBackup.h"

#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "catalogue/text_rules.h"
#include "platform/ui_ports.h"
#include "restore/restore.h"
#include "ui/placement.h"
#include "ui/restore_icons.h"
#include "ui/restore_view.h"

namespace ark {

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Run nodes have keys "a" + run number; every other key is a source's.
bool IsRunKey(const QString& key) {
    return key.startsWith(QLatin1Char('a'));
}

}  // namespace

frmSelBackup::frmSelBackup(QWidget* parent, ChosenFn onChosen)
    : QDialog(parent), onChosen_(std::move(onChosen)) {
    setObjectName("frmSelBackup");
    setWindowTitle("Select Backup");
    setAttribute(Qt::WA_DeleteOnClose);
    ImageList2 = MakeSelectionImages();

    tvBackups = new QTreeWidget(this);
    tvBackups->setObjectName("tvBackups");
    tvBackups->setHeaderHidden(true);
    tvBackups->setColumnCount(1);
    // Rows stay in the order Form_Load inserts them, which is the order of the run list.
    tvBackups->setSortingEnabled(false);
    tvBackups->setExpandsOnDoubleClick(false);  // a double click is OK; the click handler expands
    OKButton = new QPushButton("OK", this);
    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);
    OKButton->setEnabled(false);  // until a run is chosen: the label's initial text is no run
    CancelButton = new QPushButton("Cancel", this);
    CancelButton->setObjectName("CancelButton");
    lblBid = new QLabel("lblBid", this);
    lblBid->setObjectName("lblBid");
    lblBid->setVisible(false);

    auto* buttons = new QVBoxLayout;
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);
    buttons->addStretch();
    buttons->addWidget(lblBid);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(tvBackups, 1);
    layout->addLayout(buttons);
    resize(420, 300);

    connect(tvBackups, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item) { tvBackups_NodeClick(item); });
    connect(tvBackups, &QTreeWidget::itemDoubleClicked, this, [this] { tvBackups_DblClick(); });
    connect(OKButton, &QPushButton::clicked, this, [this] { OKButton_Click(); });
    connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButton_Click(); });
}

void frmSelBackup::Form_Load() {
    RunList list;
    std::string error;
    // The tree is cleared only after a successful read, so a failure shows the error and leaves
    // the tree as it was.
    if (!LoadRunList(Store::FromSettings(), list, error)) {
        MsgBox("frmSelBackup Error: Form_Load," + error, kOkOnly | kCritical, kSelBackupBoxTitle);
        return;
    }
    tvBackups->clear();
    QHash<QString, QTreeWidgetItem*> sources;
    for (const std::string& source : list.sources) {
        const QString key = Q(source);
        if (sources.contains(key))
            continue;
        // The decoded path is only for display; the key keeps the stored text, because runs are
        // matched to their source by it.
        auto* node = new QTreeWidgetItem(tvBackups, QStringList(Q(DecodeStoredPath(source))));
        node->setData(0, kKeyRole, key);
        node->setIcon(0, ImageList2[0]);
        node->setExpanded(true);
        sources.insert(key, node);
    }
    for (const RunEntry& run : list.runs) {
        // A run whose source is not in the list has no parent node and is left out.
        QTreeWidgetItem* parent = sources.value(Q(run.source), nullptr);
        if (!parent)
            continue;
        auto* node = new QTreeWidgetItem(parent, QStringList(Q(run.datebk)));
        node->setData(0, kKeyRole, "a" + QString::number(run.bid));
        node->setIcon(0, ImageList2[1]);
    }
}

void frmSelBackup::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    PlaceBeside(this, anchor_.data());
}

void frmSelBackup::tvBackups_NodeClick(QTreeWidgetItem* node) {
    if (!node)
        return;
    const QString key = node->data(0, kKeyRole).toString();
    if (!IsRunKey(key)) {
        if (node->isExpanded()) {
            node->setExpanded(false);
            node->setIcon(0, ImageList2[0]);
        } else {
            node->setExpanded(true);
        }
        return;
    }
    // Drops the leading "a": the key "a42" leaves "42" in the label.
    lblBid->setText(key.mid(1));
    runChosen_ = true;
    OKButton->setEnabled(true);
}

void frmSelBackup::tvBackups_DblClick() {
    OKButton_Click();
}

void frmSelBackup::OKButton_Click() {
    // A double click gets here even while the OK button is disabled, so the flag is checked again.
    if (!runChosen_)
        return;
    // Closing also schedules the dialog's deletion (WA_DeleteOnClose), so the number and the
    // callback are copied first and no member is used after close(). The callback therefore runs
    // with the dialog already closed.
    const QString bid = lblBid->text();
    ChosenFn chosen = onChosen_;
    close();
    if (chosen)
        chosen(bid);
}

void frmSelBackup::CancelButton_Click() {
    close();
}

}  // namespace ark
