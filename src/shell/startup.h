#pragma once

#include <string>
#include <vector>

namespace ark {

// The window-free part of the program's start-up.

// Configures the global error handler as start-up does: AppTitle "Hoardwell", Destination
// ErrorReportPath(), DisplayMsgOnError and IncludeExpandedInfo on, 100 stack items.
void ConfigureErrorHandler();

// The process-wide unattended flag: set once at start-up when the command line is not empty.
bool IsUnattended();
void SetUnattended(bool unattended);

// The command-line words: the text split at single spaces and lower-cased. Empty words (from
// repeated spaces) are kept; callers ignore them. Empty text gives no words.
std::vector<std::string> SplitCommandWords(const std::string& text);

// Nothing to register on this platform; kept as the start-up step it is. Always true.
bool InitControls();

// The recovery test after an interrupted run: when the catalogue's journal is present, logs
// "Previous Backup process interrupted. Running Integrity Check" and runs IntegrityCheck; when that
// fails the journal is moved aside (KillJournal) and, in an unattended run, the critical box
// "Possible ARK database corruption" is shown and that text logged. True when the journal was moved.
bool RunRecoveryCheck(bool unattended);

}  // namespace ark
