#pragma once

#include <QStyledItemDelegate>
#include <Qt>

class QTreeWidgetItem;

namespace ark {

// A contents-tree node's flag: some node below it has another check state than its own. Kept by
// the restore tab after every change of check states.
inline constexpr int kMixedRole = Qt::UserRole + 3;

// How a node's box is drawn: its own state, or partly checked when the nodes below it differ from
// it. Only the user's click changes the own state; the drawing never feeds back into it.
Qt::CheckState DrawnCheckState(const QTreeWidgetItem* node);

// Draws the contents tree's boxes in their drawn state while the model keeps each node's own.
class ContentsTreeDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The option a node is painted with (public, so that a test can see what is drawn).
    QStyleOptionViewItem OptionFor(const QModelIndex& index) const;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

}  // namespace ark
