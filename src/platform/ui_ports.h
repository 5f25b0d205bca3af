#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ark {

// Button and icon flags of a message box, with the values of the classic message-box styles.
enum MsgBoxStyle : int {
    kOkOnly = 0,
    kOkCancel = 1,
    kYesNo = 4,
    kCritical = 16,
    kQuestion = 32,
    kExclamation = 48,
    kInformation = 64,
    // The second button is the default (Enter answers it): destructive questions default to the
    // answer that changes nothing.
    kDefaultButton2 = 256,
};

// Answers of a message box.
enum MsgBoxAnswer : int { kAnswerOk = 1, kAnswerCancel = 2, kAnswerYes = 6, kAnswerNo = 7 };

// The default answer of a box when nobody can answer: OK for OK-only boxes, otherwise the answer
// that changes nothing (Cancel, No).
MsgBoxAnswer DefaultAnswer(int style);

// What the engine needs from the desktop: message boxes, the folder browser, the beep and the
// shell's open. The program installs the Qt implementation; without one the headless ports run.
class UiPorts {
  public:
    virtual ~UiPorts() = default;
    virtual int MsgBox(const std::string& prompt, int style, const std::string& title) = 0;
    // The chosen folder, or empty text when cancelled.
    virtual std::string BrowseForFolder(const std::string& title) = 0;
    // Opens a document or address with its associated program; false when that could not start.
    virtual bool ShellOpen(const std::string& target, const std::string& verb, const std::string& folder) = 0;
    virtual void Beep() = 0;
};

// Never waits: writes each box's title and text to standard error and answers its default; the
// folder browser answers empty text; ShellOpen does nothing and answers false.
class HeadlessUiPorts : public UiPorts {
  public:
    int MsgBox(const std::string& prompt, int style, const std::string& title) override;
    std::string BrowseForFolder(const std::string& title) override;
    bool ShellOpen(const std::string& target, const std::string& verb, const std::string& folder) override;
    void Beep() override {}
};

// For tests: records every call and answers from queues (the default answer when a queue is empty).
class ScriptedUiPorts : public UiPorts {
  public:
    struct Box {
        std::string prompt;
        int style;
        std::string title;
    };
    struct Open {
        std::string target, verb, folder;
    };
    std::vector<Box> boxes;
    std::vector<int> answers;          // consumed front to back
    std::vector<std::string> folders;  // answers of BrowseForFolder, front to back
    std::vector<std::string> browseTitles;
    std::vector<Open> opens;
    bool shellOpenResult = true;
    int beeps = 0;

    int MsgBox(const std::string& prompt, int style, const std::string& title) override;
    std::string BrowseForFolder(const std::string& title) override;
    bool ShellOpen(const std::string& target, const std::string& verb, const std::string& folder) override;
    void Beep() override { ++beeps; }
};

// The installed ports (headless until something is installed).
UiPorts& Ui();
// Installs ports and returns the previous ones (nullptr when the headless default was in use).
std::unique_ptr<UiPorts> SetUiPorts(std::unique_ptr<UiPorts> ports);

// Ports for the calling thread only, ahead of the installed ones, for the length of a scope: a
// job's worker thread sends its boxes to the window's thread through them. Not owned.
class ThreadUiPorts {
  public:
    explicit ThreadUiPorts(UiPorts* ports);
    ~ThreadUiPorts();
    ThreadUiPorts(const ThreadUiPorts&) = delete;
    ThreadUiPorts& operator=(const ThreadUiPorts&) = delete;

  private:
    UiPorts* previous_;
};

// Shorthands through the installed ports.
int MsgBox(const std::string& prompt, int style, const std::string& title);

}  // namespace ark
