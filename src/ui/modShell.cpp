/*
 * Launches things outside the program through the ShellOpen port and reports failures.
 * ShellOpenUrl and ShellOpenDocument only answer true or false; OpenManualOrSay, OpenWebSiteOrSay
 * and StartSysInfo turn a false into a message box. StartSysInfo gets its program from the
 * registry file through GetKeyValue, and the manual's place comes from ManualPath.
 */
#include "ui/modShell.h"

#include <algorithm>
#include <cctype>

#include "files/fs_common.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "platform/ui_ports.h"
#include "platform/version.h"
#include "shell/settings.h"
#include "shell/store.h"

namespace ark {
namespace {

// The size of the buffer a value is queried into, its terminating NUL included.
constexpr std::size_t kValueBufferSize = 1024;

// The root of a document open: the Windows build opens in "c:\", here the root folder.
constexpr const char* kDocumentFolder = "/";

bool StartProgram(const std::string& program) {
    return !program.empty() && Ui().ShellOpen(program, "open", "");
}

}  // namespace

bool GetKeyValue(std::uint32_t keyRoot, const std::string& keyName, const std::string& subKeyRef,
                 std::string& keyVal) {
    const std::string root = RootKeyName(keyRoot);
    // A root number without a name counts as a missing value, and the registry file is not read.
    const auto value =
        root.empty() ? std::nullopt : RegistryFile(RegistryFilePath()).Read(root + "\\" + keyName, subKeyRef);
    // Text of exactly 1,024 characters passes and 1,025 is refused; a stored NUL counts.
    if (!value || (value->type == RegType::Sz && value->text.size() > kValueBufferSize)) {
        keyVal.clear();
        return false;
    }
    if (value->type == RegType::Sz) {
        std::string text = value->text;
        // Drops one trailing NUL at most, so a stored "abc" plus NUL gives three characters.
        if (!text.empty() && text.back() == '\0')
            text.pop_back();
        keyVal = text;
    }
    return true;
}

void StartSysInfo() {
    std::string path;
    bool started = false;
    // The second location is tried only when this lookup fails, not when the program it names
    // cannot start. A value that is not text answers true with `path` still empty, which
    // StartProgram refuses, so the message appears.
    if (GetKeyValue(kHkeyLocalMachine, "SOFTWARE\\Microsoft\\Shared Tools\\MSINFO", "PATH", path)) {
        started = StartProgram(path);
    } else if (GetKeyValue(kHkeyLocalMachine, "SOFTWARE\\Microsoft\\Shared Tools Location", "MSINFO", path)) {
        const std::string program = FSBuildPath(path, "MSINFO32.EXE");
        started = FSFileExists(program) && StartProgram(program);
    }
    if (!started)
        MsgBox("System Information Is Unavailable At This Time", kOkOnly, AppVersion::kTitle);
}

bool ShellOpenUrl(const std::string& url) {
    std::string head = url.substr(0, 4);
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 127 can be.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    return Ui().ShellOpen(head == "http" ? url : "http://" + url, "open", "");
}

bool ShellOpenDocument(const std::string& path) {
    return Ui().ShellOpen(path, "open", kDocumentFolder);
}

std::string ManualPath() {
    const std::string beside = FSBuildPath(ProgramFolder(), "ARK Manual.pdf");
#ifdef ARK_DOC_FROM_BIN
    // An installed program keeps its manual in the documentation folder; a build keeps it beside.
    if (!FSFileExists(beside)) {
        const std::string installed =
            FSBuildPath(FSBuildPath(ProgramFolder(), ARK_DOC_FROM_BIN), "ARK Manual.pdf");
        if (FSFileExists(installed))
            return installed;
    }
#endif
    // Returned even when no file is there, so that OpenManualOrSay can name the place in its
    // message.
    return beside;
}

void OpenManualOrSay() {
    const std::string path = ManualPath();
    if (ShellOpenDocument(path))
        return;
    MsgBox(FSFileExists(path) ? "No program could be found to open the manual " + path +
                                    ". Install a PDF reader, or open the file yourself."
                              : "The manual was not found at " + path + ".",
           kOkOnly | kExclamation, kShellBoxTitle);
}

void OpenWebSiteOrSay(const std::string& url) {
    if (ShellOpenUrl(url))
        return;
    MsgBox("No web browser could be started for " + url + ". Open the address in a browser yourself.",
           kOkOnly | kExclamation, kShellBoxTitle);
}

}  // namespace ark
