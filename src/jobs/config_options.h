#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ark {

class Store;

// The options of the window's Configure tab (and the few kept beside them) as one table, with the
// rule each value must follow: the one home of that validation for every front end. Each option is
// a row of the store's Setup table; `name` is how a person or a script names it (arkctl config),
// `setupKey` the row's key.
struct ConfigOption {
    const char* name;
    const char* setupKey;
    // What a stored empty value stands for (the control's design text or the option's default).
    const char* defaultValue;
    const char* description;
};

// Every option, in the order the Configure tab shows them.
const std::vector<ConfigOption>& ConfigOptions();

// The option of a name or of a Setup key (letter case ignored); nullopt when there is none.
std::optional<ConfigOption> FindConfigOption(const std::string& nameOrKey);

// The value to store for `text`, or the reason it is refused. Check boxes take 0/1 (also
// yes/no, true/false, on/off), the log level its three words in any letter case (stored as the
// window writes them), the backup limit a number from 1 to 100 as the limit box takes it, the
// exclusions their text as typed (as the window's text boxes store it), day counts a whole number. Outer
// blanks are removed; control characters are refused everywhere. An empty text is accepted and stands for the
// default.
struct ConfigValue {
    std::string stored;
    std::string error;  // empty when the value is accepted
};
ConfigValue ValidateConfigValue(const ConfigOption& option, const std::string& text);

// The value an option has now in the open store: its stored value, or its default when that is empty.
struct ConfigReading {
    std::string value;
    bool isDefault = false;
};
ConfigReading ReadConfigOption(const Store& store, const ConfigOption& option);

}  // namespace ark
