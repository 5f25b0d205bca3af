#pragma once

#include <string>
#include <vector>

#include "platform/status.h"
#include "shell/engine_context.h"

namespace ark {

// The window-free part of the program's start-up.

// Configures a front end's error handler as start-up does: AppTitle "Hoardwell", Destination
// ErrorReportPath(), DisplayMsgOnError and IncludeExpandedInfo on, 100 stack items.
void ConfigureErrorHandler(CErrHandler& handler);

// The command-line words: the text split at single spaces and lower-cased. Empty words (from
// repeated spaces) are kept; callers ignore them. Empty text gives no words.
std::vector<std::string> SplitCommandWords(const std::string& text);

// Nothing to register on this platform; kept as the start-up step it is. Always true.
bool InitControls();

// The recovery test after an interrupted run: when the catalogue's journal is present, logs
// "Previous Backup process interrupted. Running Integrity Check" and runs IntegrityCheck (opening
// the catalogue lets the engine roll the journal back). When the check fails, nothing is moved,
// renamed or deleted: the message (logged at Basic) says the catalogue may be damaged and how to
// bring back its safety copy, and the caller stops. Unattended, the message also goes to the
// critical box titled "ARK - Hoardwell" (which a headless run writes to standard error without
// waiting) and the caller exits 1; interactive, the caller shows it. Ok without a journal or when
// the check passes. Works on the store and run log of `ctx`.
Status RunRecoveryCheck(const EngineContext& ctx, bool unattended);

}  // namespace ark
