#pragma once

// Starts the built program as cron or ssh would: a separate process with no display, standard input
// from /dev/null, the environment of the tests less the display variables and whatever the caller
// replaces, and its output in a file. The process is killed when it does not end in time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ark::test {

struct ArkRun {
    std::vector<std::string> args{};          // the command-line words
    std::vector<std::string> env{};           // NAME=value entries replacing inherited ones
    std::vector<std::string> dropPrefixes{};  // inherited variables whose names begin so are removed
    std::string outPath{};                    // standard error, and standard output unless errOnly
    bool errOnly = false;                     // standard output to /dev/null, the file truncated first
    std::chrono::seconds timeout{120};
};

// The exit status of `program` run as `run` says; -1 (and a test failure) when it could not start,
// was killed by a signal or did not end in time.
inline int RunArk(const std::string& program, const ArkRun& run) {
    auto replaced = [&](const std::string& name) {
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM")
            return true;
        for (const auto& prefix : run.dropPrefixes)
            if (name.rfind(prefix, 0) == 0)
                return true;
        for (const auto& entry : run.env)
            if (entry.substr(0, entry.find('=')) == name)
                return true;
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!replaced(entry.substr(0, entry.find('='))))
            env.push_back(entry);
    }
    env.insert(env.end(), run.env.begin(), run.env.end());
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (run.errOnly) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, run.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, run.outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
        return -1;
    }
    const std::string what = run.args.empty() ? program : program + " " + run.args[0];
    const auto deadline = std::chrono::steady_clock::now() + run.timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << what << " did not end";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << what << " ended by signal " << WTERMSIG(status);
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace ark::test
