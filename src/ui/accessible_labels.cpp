/*
 * Gives Qt's accessibility layer its own interface object for labels. Installing registers a
 * factory with QAccessible; when Qt asks about a label, the factory builds an object that reads
 * the widget afresh at every query, so no copy of the text can go stale.
 */
#include "ui/accessible_labels.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QTextDocumentFragment>

namespace ark {
namespace {

// A label as assistive technology sees it: its name, and its shown text as value and text.
class LabelAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit LabelAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override {
        const QString shown = Shown();
        switch (t) {
            case QAccessible::Name: {
                const QString name = widget()->accessibleName();
                return name.isEmpty() ? shown : name;
            }
            case QAccessible::Value:
                return shown;
            default:
                return QAccessibleWidget::text(t);
        }
    }

    // The cast matters: with two base classes the text interface sits at its own address, and the
    // untyped pointer must hold that one.
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    // ---- QAccessibleTextInterface: the shown text, read only, without a caret ----
    void selection(int, int* startOffset, int* endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override {
        const QString shown = Shown();
        // A negative or too large end means the end of the text, and the start is then held within
        // 0 and that end. For "Done", (1, -1) gives "one" and (9, 2) gives an empty string.
        if (endOffset < 0 || endOffset > shown.size())
            endOffset = static_cast<int>(shown.size());
        startOffset = qBound(0, startOffset, endOffset);
        return shown.mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return static_cast<int>(Shown().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = offset;
        return {};
    }

  private:
    // The text as a person sees it: a rich-text label without its markup.
    QString Shown() const {
        const auto* label = static_cast<const QLabel*>(widget());
        // Under AutoText this is the same guess QLabel makes when it draws. "<b>Done</b>" becomes
        // "Done", so lengths and offsets count 4 characters, not the markup.
        if (label->textFormat() == Qt::RichText ||
            (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text())))
            return QTextDocumentFragment::fromHtml(label->text()).toPlainText();
        return label->text();
    }
};

// Qt calls this with the object's class name and then its base classes' names, so a QLabel
// subclass gets here too. Null lets Qt go on looking.
QAccessibleInterface* LabelFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("QLabel") && object && object->isWidgetType())
        if (auto* label = qobject_cast<QLabel*>(object))
            return new LabelAccessible(label);  // Qt owns the interfaces it asks for (its cache)
    return nullptr;
}

}  // namespace

void InstallLabelAccessibility() {
    // The static's initialiser runs on the first call only.
    static const bool installed = [] {
        QAccessible::installFactory(LabelFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace ark
