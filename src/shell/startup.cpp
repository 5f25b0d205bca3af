#include "shell/startup.h"

#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/environment.h"
#include "platform/ui_ports.h"
#include "shell/store.h"

namespace ark {
namespace {

bool& UnattendedFlag() {
    static bool unattended = false;
    return unattended;
}

}  // namespace

void ConfigureErrorHandler() {
    CErrHandler& handler = ErrHandler();
    handler.SetAppTitle("Hoardwell");
    handler.SetDestination(ErrorReportPath());
    handler.SetDisplayMsgOnError(true);
    handler.SetIncludeExpandedInfo(true);
    handler.SetMaxProcStackItems(100);
}

bool IsUnattended() {
    return UnattendedFlag();
}

void SetUnattended(bool unattended) {
    UnattendedFlag() = unattended;
}

std::vector<std::string> SplitCommandWords(const std::string& text) {
    std::vector<std::string> words;
    if (text.empty())
        return words;
    std::string word;
    for (const char c : text) {
        if (c == ' ') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    words.push_back(word);
    return words;
}

bool InitControls() {
    return true;
}

bool RunRecoveryCheck(bool unattended) {
    if (!JournalExists())
        return false;
    RunLog().Log(kLogBasic, "Previous Backup process interrupted. Running Integrity Check");
    // Opening the catalogue for the check lets the engine roll a hot journal back first; a journal
    // that is still there after a failed check is moved aside, never deleted.
    if (IntegrityCheck())
        return false;
    const bool moved = KillJournal();
    if (moved && unattended) {
        MsgBox("Possible ARK database corruption", kOkOnly | kCritical, kShellBoxTitle);
        RunLog().Log(kLogBasic, "Possible ARK database corruption");
    }
    return moved;
}

}  // namespace ark
