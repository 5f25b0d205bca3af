#include "shell/startup.h"

#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/environment.h"
#include "platform/ui_ports.h"
#include "shell/engine_context.h"
#include "shell/store.h"

namespace ark {
void ConfigureErrorHandler(CErrHandler& handler) {
    handler.SetAppTitle("Hoardwell");
    handler.SetDestination(ErrorReportPath());
    handler.SetDisplayMsgOnError(true);
    handler.SetIncludeExpandedInfo(true);
    handler.SetMaxProcStackItems(100);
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

Status RunRecoveryCheck(const EngineContext& ctx, bool unattended) {
    const Store& store = ctx.store;
    if (!store.JournalExists())
        return Status::Ok();
    ctx.log.Log(kLogBasic, "Previous Backup process interrupted. Running Integrity Check");
    if (IntegrityCheck(store, ctx.log))
        return Status::Ok();
    // A check can fail for a passing reason (an I/O error while the journal was read); the journal
    // then still holds what the engine needs to put the catalogue right at the next open, and moving
    // it would leave the catalogue malformed for good.
    const std::string message =
        "Possible ARK database corruption: the catalogue " + store.CataloguePath() +
        " failed its integrity check after an interrupted backup, and it and its journal " +
        store.JournalPath() + " were left as they are. " + store.RecoveryAdvice();
    ctx.log.Log(kLogBasic, message);
    if (unattended)
        ctx.errors.Notify(message, kOkOnly | kCritical, kShellBoxTitle);
    return Status::Error(message);
}

}  // namespace ark
