#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "catalogue/setting_keys.h"
#include "platform/registry.h"

namespace ark {

class Store;

// Roots of the machine's settings store, numbered as the Windows registry numbers them.
inline constexpr std::uint32_t kHkeyClassesRoot = 0x80000000;
inline constexpr std::uint32_t kHkeyCurrentUser = 0x80000001;
inline constexpr std::uint32_t kHkeyLocalMachine = 0x80000002;
inline constexpr std::uint32_t kHkeyUsers = 0x80000003;
inline constexpr std::uint32_t kHkeyCurrentConfig = 0x80000005;

// The section-name prefix of a root ("HKEY_LOCAL_MACHINE"); empty text for an unknown root.
std::string RootKeyName(std::uint32_t root);

// Access to one key of the settings store (the registry stand-in file of RegistryFilePath()):
// RootKey\MainBranch\RegBase\Program\Section.
class CProgramSettings {
  public:
    std::uint32_t RootKey() const { return rootKey_; }
    void SetRootKey(std::uint32_t root) { rootKey_ = root; }
    const std::string& MainBranch() const { return mainBranch_; }
    void SetMainBranch(const std::string& text) { mainBranch_ = text; }
    const std::string& RegBase() const { return regBase_; }
    void SetRegBase(const std::string& text) { regBase_ = text; }
    const std::string& Program() const { return program_; }
    void SetProgram(const std::string& text) { program_ = text; }
    const std::string& Section() const { return section_; }
    void SetSection(const std::string& text) { section_ = text; }

    // MainBranch\RegBase\Program\Section, without a closing backslash (an empty Section).
    std::string KeyPath() const;

    // The value as text (a 32-bit number as decimal digits), or `defaultValue` when that is empty.
    std::string ReadEntry(const std::string& entry, const std::string& defaultValue) const;
    // Stores `value` as a text value (REG_SZ).
    void WriteEntry(const std::string& entry, const std::string& value);

  private:
    // Empty text when the key or value is missing or of another type than text or number.
    std::string GetKeyValue(std::uint32_t root, const std::string& keyPath, const std::string& name) const;
    void SetKeyValue(std::uint32_t root, const std::string& keyPath, const std::string& name,
                     const std::string& value, RegType type);

    std::uint32_t rootKey_ = kHkeyLocalMachine;
    std::string mainBranch_ = "SOFTWARE";
    std::string regBase_;
    std::string program_;
    std::string section_ = "Settings";
};

// A value of HKEY_LOCAL_MACHINE\SOFTWARE\Corvan\ARK\Settings (empty text when absent), and its writer.
std::string GetRegSetting(const std::string& name);
void SaveRegSetting(const std::string& name, const std::string& value);

// The design texts of the controls, which stand while their option is empty.
inline constexpr const char* kDefaultExclude = "*.tmp *.tst";
inline constexpr const char* kDefaultExDirs = "cvs tmp";
inline constexpr const char* kDefaultMaxBackups = "10";

// The value of the first Setup row of `key` in the catalogue of `store`; empty text when there is
// none or the catalogue cannot be read.
std::string GetSetupValue(const Store& store, const std::string& key);
// Replaces every row of `key` by one row holding `value`, both with outer spaces removed. Failures
// are not reported.
void SetSetupValue(const Store& store, const std::string& key, const std::string& value);

// 0 for empty text and for text that is not a number (or does not fit 16 bits); otherwise the
// number rounded to a whole one, halves to the even neighbour ("2.5" → 2, "3.5" → 4).
std::int16_t IntOrZero(const std::string& text);

// The log level of the option "Log": exactly "Basic", "Advanced", "Trace" → 1, 2, 3; anything else 1.
int LogLevelFromWord(const std::string& word);
// The word of a level (1 "Basic", 2 "Advanced", 3 "Trace"; others "Basic").
std::string LogLevelWord(int level);

// Program settings read from the same registry key: the values "SupportAddress" and "WebSite",
// with neutral placeholders when absent.
std::string SupportAddress();
std::string WebSiteAddress();
inline constexpr const char* kDefaultSupportAddress = "support@example.invalid";
inline constexpr const char* kDefaultWebSiteAddress = "www.example.invalid";

}  // namespace ark
