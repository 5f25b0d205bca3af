#pragma once

#include <cstdint>
#include <string>

namespace ark {

// Shell launching: the web site in the user's browser, the manual in its reader, and the
// system-information program. Everything goes through the ShellOpen port (platform/ui_ports.h).

// Reads one text value of the settings store into `keyVal` (keyName is the key path below the root,
// as "SOFTWARE\Microsoft\Shared Tools\MSINFO"). False, with `keyVal` emptied, when the key or the
// value is missing or longer than the 1,024 characters a value may have; a value that is not text
// leaves `keyVal` as it was and answers true.
bool GetKeyValue(std::uint32_t keyRoot, const std::string& keyName, const std::string& subKeyRef,
                 std::string& keyVal);

// Starts the system-information program named by the settings store, or says
// "System Information Is Unavailable At This Time".
void StartSysInfo();

// Opens an address in the browser; an address not beginning with "http" (any case) gets "http://".
bool ShellOpenUrl(const std::string& url);
// Opens a document with the reader associated with its type.
bool ShellOpenDocument(const std::string& path);

// The manual beside the program: its folder + "/ARK Manual.pdf".
std::string ManualPath();

// What Help and the web links run: open the manual or the address, and when nothing can open it,
// tell the user so (a click that silently does nothing looks like a broken program).
void OpenManualOrSay();
void OpenWebSiteOrSay(const std::string& url);

}  // namespace ark
