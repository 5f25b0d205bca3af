// arkctl config: the options of the window's Configure tab, read and set with the window's rules.

#include <cstdio>

#include "arkctl/cli.h"
#include "arkctl/output.h"
#include "jobs/config_options.h"
#include "shell/settings.h"

namespace ark::ctl {

namespace {

// Setting an option and listing options both build their output from this object, so a script can
// parse either reply in the same way.
std::string OptionJson(const ConfigOption& option, const ConfigReading& reading) {
    return "{\"key\": " + JsonString(option.name) + ", \"setup_key\": " + JsonString(option.setupKey) + ", " +
           JsonPathMember("value", reading.value) +
           ", \"default\": " + (reading.isDefault ? "true" : "false") + "}";
}

}  // namespace

// Everything that can be judged from the command line alone comes first: options, help, key names,
// then KEY and VALUE. Only then is the store required, so --help and --keys work without one and a
// mistyped key is reported before a store is asked for.
int CmdConfig(Context& ctx) {
    bool keys = false;
    const OptionParse parse =
        ParseOptions(ctx, "", {{"keys", no_argument, nullptr, 'k'}}, [&](int code, const std::string&) {
            keys = keys || code == 'k';
            return true;
        });
    if (!parse.ok)
        return 2;
    if (parse.help) {
        std::printf(
            "%s\nWithout KEY, lists every option of the store with its value; with KEY, prints its value;\n"
            "with KEY and VALUE, sets it (an empty VALUE puts the default back). The options are those\n"
            "of the window's Configure tab, checked by the same rules:\n\n",
            UsageOf("config").c_str());
        // Each defaultValue is dereferenced here to spot an empty default, so an option without
        // one must hold "" and not a null pointer.
        for (const ConfigOption& o : ConfigOptions())
            std::printf("  %-17s %s (default %s)\n", o.name, o.description,
                        *o.defaultValue ? o.defaultValue : "empty");
        return 0;
    }
    if (keys) {
        // For the shell completions: the names alone, needing no store.
        for (const ConfigOption& o : ConfigOptions())
            std::printf("%s\n", o.name);
        return 0;
    }
    const auto& p = parse.positional;
    if (p.size() > 2)
        return UsageError("config", "too many arguments");
    // Stays empty when no KEY is given, which later means "list every option". An unknown KEY
    // returns at once, so with two arguments the option is sure to be set and can be dereferenced.
    std::optional<ConfigOption> option;
    if (!p.empty()) {
        option = FindConfigOption(p[0]);
        if (!option)
            return UsageError("config",
                              "unknown option '" + ShowText(p[0]) + "' ('arkctl config --help' lists them)");
    }
    ConfigValue value;
    // The test is on the number of arguments, not on the text of VALUE: config KEY "" still has
    // two and so resets the option, while config KEY has one and only reads it.
    if (p.size() == 2) {
        value = ValidateConfigValue(*option, p[1]);
        if (!value.error.empty())
            return UsageError(
                "config", std::string(option->name) + ": '" + ShowText(p[1]) + "' refused: " + value.error);
    }
    if (int rc = RequireStore(ctx))
        return rc;
    if (p.size() == 2) {
        // What is written is the stored form the validation returned, not the text as typed, so
        // the read-back below has to compare with value.stored; comparing with p[1] could report a
        // failure after a good write.
        SetSetupValue(ctx.store, option->setupKey, value.stored);
        // The option writer reports nothing: what it stored is read back.
        if (GetSetupValue(ctx.store, option->setupKey) != value.stored)
            return Fail(ExitCode::kFailed, std::string("the option ") + option->name +
                                               " could not be stored (is the catalogue writable?)");
        // Read again through the same reader as the listing, so the reply shows the value and
        // default mark the store now gives. Quiet mode drops only the text line; JSON is still
        // printed.
        const ConfigReading now = ReadConfigOption(ctx.store, *option);
        if (ctx.json)
            std::printf("{\"schema\": %d, \"options\": [%s]}\n", kJsonSchema,
                        OptionJson(*option, now).c_str());
        else if (!ctx.quiet)
            std::printf("%s = %s%s\n", option->name, ShowText(now.value).c_str(),
                        now.isDefault ? " (default)" : "");
        return 0;
    }
    // One named option becomes a list of one, so a single loop serves both cases and JSON keeps
    // its array even for one KEY.
    std::vector<ConfigOption> shown;
    if (option)
        shown.push_back(*option);
    else
        shown = ConfigOptions();
    std::string json;
    for (const ConfigOption& o : shown) {
        const ConfigReading reading = ReadConfigOption(ctx.store, o);
        // The separator goes in only once json holds something, so two options give {...}, {...}
        // with no comma at either end. In text, a named KEY prints its bare value, without name or
        // default mark, ready for a script to capture.
        if (ctx.json)
            json += (json.empty() ? "" : ", ") + OptionJson(o, reading);
        else if (option)
            std::printf("%s\n", ShowText(reading.value).c_str());
        else
            std::printf("%-17s %s%s\n", o.name, ShowText(reading.value).c_str(),
                        reading.isDefault ? " (default)" : "");
    }
    if (ctx.json)
        std::printf("{\"schema\": %d, \"options\": [%s]}\n", kJsonSchema, json.c_str());
    return 0;
}

}  // namespace ark::ctl
