// The log report window shown after an interactive backup.
#include "ui/frmReport.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>

#include "log/logger.h"
#include "ui/placement.h"

namespace ark {

std::optional<std::string> ReadReportText(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text, line;
    // A line ends at LF, CR LF or a lone CR, as text-mode line reads take them.
    while (std::getline(in, line)) {
        std::size_t start = 0;
        for (std::size_t cr = line.find('\r'); cr != std::string::npos; cr = line.find('\r', start)) {
            text.append(line, start, cr - start).append("\r\n");
            start = cr + 1;
        }
        // The CR of a CR LF line end left nothing behind it: that line is already complete.
        if (start < line.size() || start == 0)
            text.append(line, start).append("\r\n");
    }
    if (in.bad())
        return std::nullopt;
    return text;
}

frmReport::frmReport(QWidget* parent) : QDialog(parent) {
    setObjectName("frmReport");
    setWindowTitle("Backup Report");
    // OK unloads the window: showing it again builds and reads it afresh.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(640, 480);

    txtReport = new QPlainTextEdit(this);
    txtReport->setObjectName("txtReport");
    txtReport->setReadOnly(true);
    txtReport->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtReport->setLineWrapMode(QPlainTextEdit::NoWrap);

    OKButton = new QPushButton("OK", this);
    OKButton->setObjectName("OKButton");
    connect(OKButton, &QPushButton::clicked, this, [this] { OKButton_Click(); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OKButton);
    // What happened, in plain words, above the log's own lines.
    txtSummary = new QPlainTextEdit(this);
    txtSummary->setObjectName("txtSummary");
    txtSummary->setAccessibleName("Summary");
    txtSummary->setReadOnly(true);
    txtSummary->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    txtSummary->setMaximumHeight(fontMetrics().lineSpacing() * 11);
    txtSummary->hide();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(txtSummary);
    layout->addWidget(txtReport, 1);
    layout->addLayout(buttons);
}

void frmReport::Form_Load() {
    Form_Load(RunLog().LogFile(), std::string());
}

void frmReport::Form_Load(const std::string& logFile, const std::string& summary) {
    const std::optional<std::string> text = ReadReportText(logFile);
    txtReport->setPlainText(QString::fromUtf8(text ? *text : std::string(kReportReadProblem)));
    txtSummary->setPlainText(QString::fromUtf8(summary));
    txtSummary->setVisible(!summary.empty());
    ShowLatestRun();
}

void frmReport::ShowLatestRun() {
    // The day's log holds every run of the day, oldest first: the reader wants the latest one,
    // from its start where it fits and always down to its closing lines.
    QTextCursor cursor(txtReport->document());
    const QTextCursor start =
        txtReport->document()->find(QStringLiteral(": Backup started"),
                                    txtReport->document()->characterCount(), QTextDocument::FindBackward);
    if (!start.isNull()) {
        cursor.setPosition(start.block().position());
        txtReport->setTextCursor(cursor);
        txtReport->ensureCursorVisible();
    }
    cursor.movePosition(QTextCursor::End);
    txtReport->setTextCursor(cursor);
    txtReport->ensureCursorVisible();
}

void frmReport::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    CentreOnMainWindow(this);
    ShowLatestRun();
}

void frmReport::OKButton_Click() {
    close();
}

}  // namespace ark
