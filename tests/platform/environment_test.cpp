#include "platform/environment.h"

#include <gtest/gtest.h>

#include "platform/version.h"
#include "test_support.h"

namespace ark {
namespace {

using test::ScopedEnv;

TEST(Environment, RegistryPathFromVariableThenXdgThenHome) {
    {
        ScopedEnv reg("ARK_REGISTRY", "/tmp/x/reg.ini");
        EXPECT_EQ(RegistryFilePath(), "/tmp/x/reg.ini");
    }
    ScopedEnv reg("ARK_REGISTRY", "");
    ScopedEnv home("HOME", "/home/someone");
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(RegistryFilePath(), "/cfg/Corvan/ARK/registry.ini");
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    EXPECT_EQ(RegistryFilePath(), "/home/someone/.config/Corvan/ARK/registry.ini");
}

TEST(Environment, ErrorReportPathFromVariableThenXdgThenHome) {
    {
        ScopedEnv report("ARK_ERROR_REPORT", "/tmp/x/ERR.LOG");
        EXPECT_EQ(ErrorReportPath(), "/tmp/x/ERR.LOG");
    }
    ScopedEnv report("ARK_ERROR_REPORT", "");
    ScopedEnv home("HOME", "/home/someone");
    {
        ScopedEnv xdg("XDG_STATE_HOME", "/state");
        EXPECT_EQ(ErrorReportPath(), "/state/Corvan/ARK/ARKERR.LOG");
    }
    ScopedEnv xdg("XDG_STATE_HOME", "");
    EXPECT_EQ(ErrorReportPath(), "/home/someone/.local/state/Corvan/ARK/ARKERR.LOG");
}

TEST(Version, ProgramFolderIsTheFolderOfTheRunningExecutable) {
    const std::string folder = ProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), '/');
    EXPECT_TRUE(test::Exists(folder + "/test_platform"));
}

}  // namespace
}  // namespace ark
