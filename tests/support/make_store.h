#pragma once

// Creates a store as a person does, through the engine: an unattended run never creates one, so
// the end-to-end tests make theirs before starting the program.

#include <gtest/gtest.h>

#include <string>

#include "shell/store.h"
#include "test_support.h"

namespace ark::test {

// Makes the store named by the registry stand-in at `registry` (its BackupPath) with its catalogue.
inline void MakeStoreThroughEngine(const std::string& registry, const std::string& errorReport) {
    ScopedEnv registryEnv("ARK_REGISTRY", registry);
    ScopedEnv reportEnv("ARK_ERROR_REPORT", errorReport);
    const Status made = CreateStoreAt(Store::FromSettings().Folder());
    ASSERT_TRUE(made.ok()) << made.message();
}

}  // namespace ark::test
