/*
 * Holds the table of settings and the checks that turn typed text into the form stored for each. A
 * caller looks an option up with FindConfigOption, then passes it to ValidateConfigValue before
 * storing or to ReadConfigOption for its present value. Both work from the option's setupKey,
 * which picks the rule in the one and the stored value in the other. Nothing here writes to the
 * store.
 */
#include "jobs/config_options.h"

#include <cctype>

#include "catalogue/stamps.h"
#include "maintenance/purge.h"
#include "maintenance/purge_plan.h"
#include "shell/last_run.h"
#include "shell/settings.h"

namespace ark {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7F can be where char is signed.
std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Strips blanks only, not tabs or line breaks; ValidateConfigValue has refused those before it
// calls this.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Tells the 0 or 1 options from the rest by key. A new option of that kind must be added here as
// well as to the table, or its value would be stored without the check. The std::string makes ==
// compare text rather than pointers.
bool IsBox(const ConfigOption& o) {
    const std::string key = o.setupKey;
    return key == kOptHidden || key == kOptSystem || key == kOptBackup || key == kOptRestore ||
           key == kOptExclRecycler || key == kOptReread;
}

}  // namespace

const std::vector<ConfigOption>& ConfigOptions() {
    static const std::vector<ConfigOption> kOptions = {
        {"hidden", kOptHidden, "0", "back up hidden files (names beginning with a dot): 0 or 1"},
        {"system", kOptSystem, "0", "back up system files (FIFOs, sockets, devices): 0 or 1"},
        {"exclude", kOptExclude, kDefaultExclude, "file name masks excluded from backups, blank-separated"},
        {"exclude-dirs", kOptExDirs, kDefaultExDirs,
         "folder names excluded from backups with everything below them, blank-separated"},
        {"exclude-recycler", kOptExclRecycler, "0", "also exclude the recycle-bin folder recycler: 0 or 1"},
        {"verify-backup", kOptBackup, "0", "read each stored copy back after the backup wrote it: 0 or 1"},
        {"verify-restore", kOptRestore, "0", "check each restored file against its digest: 0 or 1"},
        {"reread", kOptReread, "0",
         "read every file again instead of trusting unchanged size and times: 0 or 1"},
        {"limit", kOptMaxBackups, kDefaultMaxBackups, "backups kept per source: 1 to 100"},
        {"keep-daily", kOptKeepDaily, "0", "also keep the newest run of each of the last N days (0: off)"},
        {"keep-weekly", kOptKeepWeekly, "0",
         "also keep the newest run of each of the last N ISO weeks (0: off)"},
        {"keep-monthly", kOptKeepMonthly, "0",
         "also keep the newest run of each of the last N months (0: off)"},
        {"keep-yearly", kOptKeepYearly, "0", "also keep the newest run of each of the last N years (0: off)"},
        {"log", kOptLog, "Basic", "run log level: Basic, Advanced or Trace"},
        {"warn-days", kOptWarnDays, "7", "days without a backup before the window warns (0: never)"},
    };
    return kOptions;
}

// Only the key is lowered on the table's side, so the names in the table must be written in lower
// case to be found. The first match in table order wins.
std::optional<ConfigOption> FindConfigOption(const std::string& nameOrKey) {
    const std::string wanted = Lower(nameOrKey);
    for (const ConfigOption& o : ConfigOptions())
        if (wanted == o.name || wanted == Lower(o.setupKey))
            return o;
    return std::nullopt;
}

// An accepted empty text and a refusal both leave `stored` empty, so callers must look at `error`
// to tell them apart.
ConfigValue ValidateConfigValue(const ConfigOption& option, const std::string& text) {
    // Runs on the untrimmed text, so a trailing line break is refused rather than dropped. The
    // cast keeps the bytes of non-ASCII characters from comparing as negative and being taken for
    // control characters.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return {"", "a value may not hold control characters (tabs, line breaks)"};
    const std::string value = Trim(text);
    if (value.empty())
        return {"", ""};
    const std::string key = option.setupKey;
    if (IsBox(option)) {
        const std::string word = Lower(value);
        if (word == "1" || word == "yes" || word == "true" || word == "on")
            return {"1", ""};
        if (word == "0" || word == "no" || word == "false" || word == "off")
            return {"0", ""};
        return {"", "takes 0 or 1 (or yes/no, true/false, on/off)"};
    }
    if (key == kOptLog) {
        const std::string word = Lower(value);
        // Returns the level's own spelling instead of the typed one, so "TRACE" is stored as
        // LogLevelWord writes it.
        for (int level = 1; level <= 3; ++level)
            if (word == Lower(LogLevelWord(level)))
                return {LogLevelWord(level), ""};
        return {"", "takes Basic, Advanced or Trace"};
    }
    if (key == kOptMaxBackups) {
        // The limit box's own rule.
        if (!IsValidLimitText(value))
            return {"", "Valid range between 1-100"};
        return {value, ""};
    }
    if (key == kOptWarnDays || key == kOptKeepDaily || key == kOptKeepWeekly || key == kOptKeepMonthly ||
        key == kOptKeepYearly) {
        // Five digits at most cap the value at 99999. Signs, points and inner blanks fail as
        // non-digits, and leading zeros count towards the length: "007" passes and is stored as
        // typed, "000007" is refused.
        if (value.find_first_not_of("0123456789") != std::string::npos || value.size() > 5)
            return {"", "takes a whole number from 0 to 99999"};
        return {value, ""};
    }
    // Exclusions are kept as typed: two blanks in a row are an empty mask, which means something.
    return {value, ""};
}

// isDefault says that nothing is stored, not that the value equals the default: a stored "7" for
// warn-days still reads as not default.
ConfigReading ReadConfigOption(const Store& store, const ConfigOption& option) {
    const std::string stored = GetSetupValue(store, option.setupKey);
    if (stored.empty())
        return {option.defaultValue, true};
    return {stored, false};
}

}  // namespace ark
