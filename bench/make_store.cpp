// Creates a store for the benchmark scripts, as a person does in the window: the store of
// ARK_REGISTRY's BackupPath, with the given source folders listed and the given Setup options set.
//
// Usage: bench_make_store [KEY=VALUE...] [SOURCE...]   (e.g. Hidden=1 /data/tree)
#include <cstdio>
#include <string>

#include "catalogue/ado_sqlite.h"
#include "catalogue/text_rules.h"
#include "log/error_handler.h"
#include "shell/settings.h"
#include "shell/store.h"

int main(int argc, char** argv) {
    ark::ErrHandler().SetDisplayMsgOnError(false);
    if (!ark::CreateStore(ark::Store::FromSettings(), ark::ErrHandler())) {
        std::fprintf(stderr, "make_store: the store cannot be created\n");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos && word.find('/') > equals) {
            ark::SetSetupValue(ark::Store::FromSettings(), word.substr(0, equals), word.substr(equals + 1));
            continue;
        }
        ark::ADOSQLite db;
        if (!db.Connect(ark::Store::FromSettings().CataloguePath()))
            return 1;
        db.SetTable("Sources");
        db.SetAction(ark::kActionInsert);
        db.Field("source", ark::SqlText(word));
        if (ark::Status added = db.Exec(); !added) {
            std::fprintf(stderr, "make_store: %s\n", added.message().c_str());
            return 1;
        }
    }
    return 0;
}
