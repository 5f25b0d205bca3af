/*
 * Reads and writes the program's settings in two places: registry-style entries kept through
 * RegistryFile, and setup values kept in the store's catalogue. GetRegSetting and SaveRegSetting
 * build a CProgramSettings for one fixed key on each call and go through ReadEntry or WriteEntry
 * to GetKeyValue or SetKeyValue. Standard exceptions on that path are shown to the user and end
 * there, so a caller sees just an empty text. Setup values open their own catalogue connection per
 * call, and a write is wrapped in an OutsideJobWrite. The remaining functions turn setting texts
 * into numbers and log levels.
 */
#include "shell/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include "catalogue/setup_table.h"
#include "catalogue/statement.h"
#include "log/error_handler.h"
#include "platform/environment.h"
#include "platform/ui_ports.h"
#include "shell/catalogue_job.h"
#include "shell/store.h"

namespace ark {
namespace {

// Error number shown when an operation fails in a way the registry calls do not report themselves
// (the classic "Invalid procedure call or argument").
constexpr int kUnexpectedFailure = 5;

// Called from the catch blocks below, with the name of the function that failed as `operation`.
void ShowOperationError(const char* operation, const std::exception& e) {
    ErrHandler().Notify("Error: " + std::to_string(kUnexpectedFailure) + ". " + e.what(), kOkOnly, operation);
}

// Leading and trailing spaces removed (only spaces, as the option values are trimmed).
std::string TrimSpaces(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// The object GetRegSetting and SaveRegSetting use: HKEY_LOCAL_MACHINE\SOFTWARE\Corvan\ARK\Settings.
CProgramSettings ArkSettings() {
    CProgramSettings settings;
    settings.SetRootKey(kHkeyLocalMachine);
    settings.SetMainBranch("SOFTWARE");
    settings.SetRegBase("Corvan");
    settings.SetProgram("ARK");
    settings.SetSection("Settings");
    return settings;
}

}  // namespace

// An empty name marks an unknown root; GetKeyValue then returns empty text and SetKeyValue stores
// nothing.
std::string RootKeyName(std::uint32_t root) {
    switch (root) {
        case kHkeyClassesRoot:
            return "HKEY_CLASSES_ROOT";
        case kHkeyCurrentUser:
            return "HKEY_CURRENT_USER";
        case kHkeyLocalMachine:
            return "HKEY_LOCAL_MACHINE";
        case kHkeyUsers:
            return "HKEY_USERS";
        case kHkeyCurrentConfig:
            return "HKEY_CURRENT_CONFIG";
        default:
            return {};
    }
}

// With an empty section the joined path would end in a separator, so "SOFTWARE\Corvan\ARK\" is
// returned as "SOFTWARE\Corvan\ARK".
std::string CProgramSettings::KeyPath() const {
    std::string path = mainBranch_ + "\\" + regBase_ + "\\" + program_ + "\\" + section_;
    if (!path.empty() && path.back() == '\\')
        path.pop_back();
    return path;
}

// An entry stored as empty text gives the default just as an absent one does, because GetKeyValue
// returns the same empty text for both. An exception caught here gives empty text, not the
// default.
std::string CProgramSettings::ReadEntry(const std::string& entry, const std::string& defaultValue) const {
    try {
        std::string value = GetKeyValue(rootKey_, KeyPath(), entry);
        return value.empty() ? defaultValue : value;
    } catch (const std::exception& e) {
        ShowOperationError("ReadEntry", e);
        return {};
    }
}

void CProgramSettings::WriteEntry(const std::string& entry, const std::string& value) {
    try {
        SetKeyValue(rootKey_, KeyPath(), entry, value, RegType::Sz);
    } catch (const std::exception& e) {
        ShowOperationError("WriteEntry", e);
    }
}

// Numbers come back as decimal text, so a stored 16 reads as "16". Types other than Sz and Dword
// read as empty, like a missing value.
std::string CProgramSettings::GetKeyValue(std::uint32_t root, const std::string& keyPath,
                                          const std::string& name) const {
    try {
        const std::string rootName = RootKeyName(root);
        if (rootName.empty())
            return {};
        const auto value = RegistryFile(RegistryFilePath()).Read(rootName + "\\" + keyPath, name);
        if (!value)
            return {};
        switch (value->type) {
            case RegType::Sz: {
                // The store reports the text with its terminating NUL counted in the length.
                std::string text = value->text;
                // Undoes the NUL that SetKeyValue appends. Just one is removed, and a text stored
                // without it is returned unchanged.
                if (!text.empty() && text.back() == '\0')
                    text.pop_back();
                return text;
            }
            case RegType::Dword:
                return std::to_string(value->dword);
            default:
                return {};
        }
    } catch (const std::exception& e) {
        ShowOperationError("GetKeyValue", e);
        return {};
    }
}

// Handles Sz and Dword and ignores other types. For a Dword the leading digits count, so "12abc"
// stores 12.
void CProgramSettings::SetKeyValue(std::uint32_t root, const std::string& keyPath, const std::string& name,
                                   const std::string& value, RegType type) {
    try {
        const std::string rootName = RootKeyName(root);
        if (rootName.empty())
            return;
        RegValue stored;
        stored.type = type;
        if (type == RegType::Sz) {
            stored.text = value;
            // The terminating NUL is part of the stored text, so "7" is kept as two characters;
            // GetKeyValue takes it off again.
            stored.text.push_back('\0');
        } else if (type == RegType::Dword) {
            // A text that is no number stores 0, as the conversion of the number type would.
            stored.dword = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else {
            return;
        }
        // A value that cannot be written is simply not stored.
        RegistryFile(RegistryFilePath()).Write(rootName + "\\" + keyPath, name, stored);
    } catch (const std::exception& e) {
        ShowOperationError("SetKeyValue", e);
    }
}

std::string GetRegSetting(const std::string& name) {
    return ArkSettings().ReadEntry(name, "");
}

void SaveRegSetting(const std::string& name, const std::string& value) {
    ArkSettings().WriteEntry(name, value);
}

// A catalogue that cannot be opened, a failed read, a missing key and an empty value all give
// empty text. Callers such as WarnDays treat that as unset and apply their own default.
std::string GetSetupValue(const Store& store, const std::string& key) {
    CatalogueConnection db;
    if (!db.Open(store.CataloguePath(), CatalogueConnection::Mode::kReadOnly))
        return {};
    std::optional<std::string> value;
    if (!ReadSetupValue(db, key, value))
        return {};
    return value.value_or("");
}

void SetSetupValue(const Store& store, const std::string& key, const std::string& value) {
    // Must exist before the write: the job compares the catalogue with the last clean end and
    // starts recording changed rows when it is created, so a change made earlier would be missing
    // from its record.
    OutsideJobWrite job(store.Folder(), store.CataloguePath(), store.SafetyCopyPath(), store.JobStatePath());
    {
        // The inner block ends this connection's life before job.Finish brings the safety copy
        // level. The early returns leave before anything is written, and they skip Finish.
        CatalogueConnection db;
        if (!db.Open(store.CataloguePath(), CatalogueConnection::Mode::kReadWrite))
            return;
        // One transaction: a reader never sees the key without a row between the two statements.
        if (!db.Exec("BEGIN IMMEDIATE"))
            return;
        // BEGIN IMMEDIATE has already taken SQLite's write lock, so a competing writer makes that
        // statement fail and not one in the middle of this write.
        if (WriteSetupValue(db, TrimSpaces(key), TrimSpaces(value)))
            db.Exec("COMMIT");
        else
            db.Exec("ROLLBACK");
    }
    job.Finish();
}

std::int16_t IntOrZero(const std::string& text) {
    // A number as the classic numeric test accepts it: surrounding spaces, a sign, decimals and an
    // exponent; hexadecimal, infinities and NaN are not numbers here.
    const std::string trimmed = TrimSpaces(text);
    if (trimmed.empty())
        return 0;
    // strtod alone would also accept "0x10", "inf" and "nan"; their letters are refused here.
    if (trimmed.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return 0;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // turn a good number into 0.
    errno = 0;
    char* end = nullptr;
    const double number = std::strtod(trimmed.c_str(), &end);
    // The character test lets "1-2" through, but strtod stops after the 1, so the end pointer
    // exposes it. "1e999" is caught by the range error.
    if (end != trimmed.c_str() + trimmed.size() || errno == ERANGE || !std::isfinite(number))
        return 0;
    // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The range is tested after
    // rounding, so 32767.4 gives 32767 while 32767.5 becomes 32768 and returns 0. Testing it as a
    // double keeps the cast below defined.
    const double rounded = std::nearbyint(number);  // the default rounding mode: halves to even
    if (rounded < std::numeric_limits<std::int16_t>::min() ||
        rounded > std::numeric_limits<std::int16_t>::max())
        return 0;
    return static_cast<std::int16_t>(rounded);
}

// The match is exact, including case: "trace", an empty text and "Basic" itself all give level 1.
int LogLevelFromWord(const std::string& word) {
    if (word == "Advanced")
        return 2;
    if (word == "Trace")
        return 3;
    return 1;
}

// Levels other than 2 and 3 become "Basic", so a 0 passed through here and LogLevelFromWord comes
// back as 1.
std::string LogLevelWord(int level) {
    switch (level) {
        case 2:
            return "Advanced";
        case 3:
            return "Trace";
        default:
            return "Basic";
    }
}

// Goes through ReadEntry for its default: an address stored as empty text falls back to the
// built-in one, where GetRegSetting would return empty.
std::string SupportAddress() {
    return ArkSettings().ReadEntry("SupportAddress", kDefaultSupportAddress);
}

std::string WebSiteAddress() {
    return ArkSettings().ReadEntry("WebSite", kDefaultWebSiteAddress);
}

}  // namespace ark
