#pragma once

#include <QDialog>
#include <optional>
#include <string>

class QPlainTextEdit;
class QPushButton;

namespace ark {

// The text of a log file as the report shows it: every line followed by CR LF (a last line without
// a line end gets one too). nullopt when the file cannot be opened or read.
std::optional<std::string> ReadReportText(const std::string& path);

// The "Backup Report" window: the run log's current file as text, read once when loaded. Shown
// non-modal after an interactive backup; OK discards it.
class frmReport : public QDialog {
    Q_OBJECT

  public:
    explicit frmReport(QWidget* parent = nullptr);

    // Reads the run log's LogFile into txtReport, or the "Problems reading the log file" text.
    void Form_Load();
    // Reads `logFile` into txtReport and shows `summary` (what happened, in plain words) above it;
    // an empty summary shows the log alone.
    void Form_Load(const std::string& logFile, const std::string& summary);
    void OKButton_Click();
    // Scrolls to the latest run of the day: its start when it fits, its closing lines always.
    void ShowLatestRun();

    QPlainTextEdit* txtSummary = nullptr;
    QPlainTextEdit* txtReport = nullptr;
    QPushButton* OKButton = nullptr;

  protected:
    // The report sits in the middle of the main window, scrolled to the latest run (which needs the
    // shown size of the text box).
    void showEvent(QShowEvent* event) override;
};

// The text shown when the log cannot be read.
inline constexpr const char* kReportReadProblem =
    "Problems reading the log file. Check that the backup drive is connected";

}  // namespace ark
