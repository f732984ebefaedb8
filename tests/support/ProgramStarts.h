#pragma once
// End-to-end tests start the real programs as users and wait for every program a start leaves
// running: the test process is their subreaper (PR_SET_CHILD_SUBREAPER), so they come to it
// when their parent ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Accounts.h"
#include "tests/support/AsUser.h"
#include "tests/support/TestMachine.h"

namespace testsupport {

// Starts a program (no shell) as the account with exactly `environment` ("NAME=value"), in a
// process group of its own; `groups` are its supplementary groups.
inline pid_t StartAs(const std::filesystem::path& program, std::vector<std::string> environment,
                     const TestUser& user, const std::vector<gid_t>& groups = {}) {
    std::vector<char*> envp;
    for (auto& s : environment) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (!DropRights(user, groups)) ::_exit(250);
        ::execve(argv[0], argv, envp.data());
        ::_exit(251);
    }
    return pid;
}

// Reaps `which` (one program, or -1 for every child) until none is left. Polls, since a blocking
// wait could not keep the limit; on the limit the process group `group` is ended. Gives the exit
// code of each.
inline std::map<pid_t, int> Reap(pid_t which, pid_t group, std::chrono::seconds limit) {
    std::map<pid_t, int> ended;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(which, &status, WNOHANG);
        if (pid > 0) {
            ended[pid] = ExitCodeOf(status);
        } else if (pid < 0) {
            return ended;  // none left
        } else if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "a program of the start did not end in time";
            ::kill(-group, SIGKILL);
            while ((pid = ::waitpid(which, &status, 0)) > 0) ended[pid] = ExitCodeOf(status);
            return ended;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// Waits until every process of a start has ended: the program and the programs it left
// running; whatever outlives the limit is ended. Gives the exit code of each.
inline std::map<pid_t, int> AwaitStart(pid_t group, std::chrono::seconds limit) {
    return Reap(-1, group, limit);
}

// As AwaitStart, for one started program: its exit code (-1 when it was not among the ended) and
// how many other programs the start left running until then.
inline std::pair<int, std::size_t> AwaitOwnEnd(pid_t pid, std::chrono::seconds limit) {
    std::map<pid_t, int> ended = AwaitStart(pid, limit);
    const auto own = ended.find(pid);
    if (own == ended.end()) return {-1, ended.size()};
    return {own->second, ended.size() - 1};
}

// The exit code of the one program `pid`, leaving the test's other children alone; its process
// group is ended when it outlives the limit.
inline int AwaitExit(pid_t pid, std::chrono::seconds limit) {
    const std::map<pid_t, int> ended = Reap(pid, pid, limit);
    const auto own = ended.find(pid);
    return own == ended.end() ? -1 : own->second;
}

// Starts the launcher `program` as the account, in its login environment with the home `home`,
// on the machine root `root`: its message boxes go to boxes.log and its first painted windows
// to paints.log in the home (LauncherBoxes, LauncherPaints), `env` on top (nothing for a value
// removes the variable). Gives its pid, the leader of a process group of its own.
inline pid_t StartLauncherAs(const TestUser& user, const std::filesystem::path& home,
                             const std::filesystem::path& root,
                             const std::map<std::string, std::optional<std::string>>& env = {},
                             const std::filesystem::path& program = BinDir() / "Lumbrast") {
    std::map<std::string, std::optional<std::string>> all{
        {"KESTROVAN_ROOT", root.string()},
        {"KESTROVAN_MESSAGEBOX_LOG", (home / "boxes.log").string()},
        {"VELQUOR_FIRST_PAINT_LOG", (home / "paints.log").string()}};
    for (const auto& [name, value] : env) all[name] = value;
    return StartAs(program, LoginEnvironment(user, home, all), user, GroupsOf(user));
}
inline std::string LauncherBoxes(const std::filesystem::path& home) {
    return ReadHostFile(home / "boxes.log");
}
inline std::string LauncherPaints(const std::filesystem::path& home) {
    return ReadHostFile(home / "paints.log");
}

// The number of lines of a log.
inline std::size_t Lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace testsupport
