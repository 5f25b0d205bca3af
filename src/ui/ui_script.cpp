/*
 * Reads steps from the script file named in ARK_UI_SCRIPT and plays them into the main window from
 * a 50 ms timer on the event loop. The runner installs ports that hold queues of prepared answers,
 * so a folder or answer step has to come before the click that opens its box or dialog. The other
 * steps act on the window itself. A tick takes at most one step, and a step that fails is reported
 * on standard error without stopping the script.
 */
#include "ui/ui_script.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ui_ports.h"
#include "restore/restore.h"
#include "ui/frmMain.h"

namespace ark {
namespace {

// Answers boxes and folder dialogs from the script's queues and prints every box.
class ScriptPorts : public UiPorts {
  public:
    int MsgBox(const std::string& prompt, int style, const std::string& title) override {
        // The default for the style stands when the queue is empty. Answers are used up in script
        // order, one a box, so a box the script did not expect takes the answer queued for a later
        // one.
        int answer = DefaultAnswer(style);
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        std::fprintf(stderr, "box: %s: %s -> %d\n", title.c_str(), prompt.c_str(), answer);
        return answer;
    }
    std::string BrowseForFolder(const std::string& title) override {
        std::string folder;
        if (!folders.empty()) {
            folder = folders.front();
            folders.pop_front();
        }
        std::fprintf(stderr, "folder: %s -> %s\n", title.c_str(), folder.c_str());
        return folder;
    }
    bool ShellOpen(const std::string&, const std::string&, const std::string&) override { return false; }
    void Beep() override {}

    std::deque<int> answers;
    std::deque<std::string> folders;
};

class Runner : public UiScript {
  public:
    // The pointer is taken before SetUiPorts takes over ownership, because later steps still fill
    // the queues through it. It is good only while these ports stay installed.
    Runner(frmMain& window, std::deque<std::string> steps) : window_(window), steps_(std::move(steps)) {
        auto ports = std::make_unique<ScriptPorts>();
        ports_ = ports.get();
        SetUiPorts(std::move(ports));
        timer_.setInterval(50);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Step(); });
        timer_.start();
    }

  private:
    void Step() {
        // A step's click runs its whole command: nothing may start while one is still running.
        if (busy_ || window_.JobRunning() || QApplication::activeModalWidget() || steps_.empty())
            return;
        // A click may open a nested event loop in which the timer keeps firing; with this set,
        // those ticks return at once. Both ways out below clear it, or no further step would run.
        busy_ = true;
        const std::string line = steps_.front();
        steps_.pop_front();
        std::istringstream in(line);
        std::string verb, rest;
        in >> verb;
        std::getline(in >> std::ws, rest);
        // Holds the script until another program (a screen reader's stand-in) has done its part.
        if (verb == "wait-file" && ::access(rest.c_str(), F_OK) != 0) {
            // The step goes back to the front, so the next tick tests the same file again and the
            // steps behind it keep their order. There is no time limit.
            steps_.push_front(line);
            busy_ = false;
            return;
        }
        std::fprintf(stderr, "step: %s\n", line.c_str());
        if (verb == "folder") {
            ports_->folders.push_back(rest);
        } else if (verb == "answer") {
            // A word other than ok, yes or no queues cancel, a misspelt one included.
            ports_->answers.push_back(rest == "ok"    ? kAnswerOk
                                      : rest == "yes" ? kAnswerYes
                                      : rest == "no"  ? kAnswerNo
                                                      : kAnswerCancel);
        } else if (verb == "click") {
            if (auto* button = window_.findChild<QAbstractButton*>(QString::fromStdString(rest)))
                button->click();
            else
                std::fprintf(stderr, "step failed: no button %s\n", rest.c_str());
        } else if (verb == "choose-latest-run") {
            RunList runs;
            std::string error;
            // Stays 0 when the list cannot be loaded or is empty, and 0 is then passed on as the
            // chosen run.
            std::int32_t newest = 0;
            if (LoadRunList(Store::FromSettings(), runs, error))
                for (const RunEntry& run : runs.runs)
                    newest = std::max(newest, run.bid);
            window_.RunChosen(QString::number(newest));
            window_.WaitForJob();
        } else if (verb == "check-root") {
            if (QTreeWidgetItem* root = window_.tvDirs->topLevelItem(0))
                root->setCheckState(0, Qt::Checked);
            // A checked folder's files are read off the window's thread before the next step.
            window_.WaitForJob();
        } else if (verb == "find") {
            window_.txtFind->setText(QString::fromStdString(rest));
            window_.cmdFind_Click();
        } else if (verb == "check-found") {
            // The Nth version found (1-based).
            if (QTreeWidgetItem* item = window_.lstFound->topLevelItem(std::atoi(rest.c_str()) - 1))
                item->setCheckState(0, Qt::Checked);
            else
                std::fprintf(stderr, "step failed: no version %s found\n", rest.c_str());
        } else if (verb == "quit") {
            window_.mnuExit_Click();
        }
        busy_ = false;
    }

    frmMain& window_;
    std::deque<std::string> steps_;
    ScriptPorts* ports_ = nullptr;
    QTimer timer_;
    bool busy_ = false;
};

}  // namespace

// Returns null when the variable is unset or empty. Otherwise the caller has to keep the result,
// since the timer is part of it and stops with it. A file that cannot be opened gives a runner
// without steps.
std::unique_ptr<UiScript> StartUiScript(frmMain& window) {
    const char* path = std::getenv("ARK_UI_SCRIPT");
    if (!path || !*path)
        return nullptr;
    std::ifstream in(path);
    std::deque<std::string> steps;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            steps.push_back(line);
    return std::make_unique<Runner>(window, std::move(steps));
}

}  // namespace ark
