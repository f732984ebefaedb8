// One launcher per user and machine root, with real processes: a running launcher (the test
// helper with its minimised window) is brought back by every later start, and the later start
// ends before it has read anything.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/AsUser.h"
#include "tests/support/TestMachine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::BinDir;
using testsupport::ReadHostFile;
using testsupport::RunProgram;

int CountLines(const fs::path& file, const std::string& line) {
    std::istringstream in(ReadHostFile(file));
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
}

// Polls the helper's notes until the line has been written `times` times (ten seconds at most).
bool AwaitLine(const fs::path& file, const std::string& line, int times) {
    for (int i = 0; i < 1000; ++i) {
        if (CountLines(file, line) >= times) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class RunningLauncher {
  public:
    explicit RunningLauncher(const fs::path& log, const std::string& child = {}) {
        const std::string program = (BinDir() / "instance_test_helper").string();
        const std::string logArg = log.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(logArg.c_str()),
                        child.empty() ? nullptr : const_cast<char*>(child.c_str()), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~RunningLauncher() { Kill(SIGTERM); }
    bool Started() const { return pid_ > 0; }
    void Kill(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

  private:
    pid_t pid_ = 0;
};

TEST(SingleInstance, LaterStartsBringTheRunningLauncherBackAndEnd) {
    testsupport::TestMachine machine;
    const fs::path first = machine.Root() / "first.log";
    const fs::path second = machine.Root() / "second.log";
    const fs::path boxes = machine.Root() / "messagebox.log";
    const fs::path lumbrast = BinDir() / "Lumbrast";

    RunningLauncher running(first);
    ASSERT_TRUE(running.Started());
    ASSERT_TRUE(AwaitLine(first, "ready", 1));

    const auto again = RunProgram(BinDir() / "instance_test_helper", {second.string()});
    EXPECT_EQ(again.exitCode, 3) << again.errorOutput;
    EXPECT_EQ(ReadHostFile(second), "second\n");
    EXPECT_TRUE(AwaitLine(first, "restored", 1));

    // The launcher itself as the later start: it ends without a word. Had it read the (empty)
    // registry, it would have reported the missing installation.
    const auto launcher = RunProgram(lumbrast, {}, {{"KESTROVAN_MESSAGEBOX_LOG", boxes.string()}});
    EXPECT_EQ(launcher.exitCode, 0) << launcher.errorOutput;
    EXPECT_FALSE(fs::exists(boxes));
    EXPECT_TRUE(AwaitLine(first, "restored", 2));

    // On another machine root the launcher is a launcher of its own.
    testsupport::TestMachine other;
    const auto elsewhere = RunProgram(
        lumbrast, {},
        {{"KESTROVAN_MESSAGEBOX_LOG", boxes.string()}, {"KESTROVAN_ROOT", other.Root().string()}});
    EXPECT_EQ(elsewhere.exitCode, 1);
    EXPECT_TRUE(
        ReadHostFile(boxes).starts_with("Error|16|Velquor could not be found in the registry"));
    EXPECT_EQ(CountLines(first, "restored"), 2);
    fs::remove(boxes);

    // A launcher that crashed leaves its lock behind; the next start takes it over and runs.
    running.Kill(SIGKILL);
    const auto afterCrash = RunProgram(lumbrast, {},
                                       {{"KESTROVAN_MESSAGEBOX_LOG", boxes.string()},
                                        {"KESTROVAN_ROOT", machine.Root().string()}});
    EXPECT_EQ(afterCrash.exitCode, 1) << afterCrash.errorOutput;
    EXPECT_TRUE(
        ReadHostFile(boxes).starts_with("Error|16|Velquor could not be found in the registry"));
}

TEST(SingleInstance, ProgramsTheLauncherStartedDoNotKeepItsInstance) {
    testsupport::TestMachine machine;
    const fs::path log = machine.Root() / "first.log";
    const fs::path boxes = machine.Root() / "messagebox.log";
    RunningLauncher running(log, "/bin/sleep");
    ASSERT_TRUE(running.Started());
    ASSERT_TRUE(AwaitLine(log, "ready", 1));
    std::istringstream notes(ReadHostFile(log));
    pid_t child = 0;
    for (std::string line; std::getline(notes, line);)
        if (line.starts_with("child ")) child = std::stoi(line.substr(6));
    ASSERT_GT(child, 0);

    // The launcher ends; the program it started runs on. The next start is a launcher again.
    running.Kill(SIGTERM);
    const auto next =
        RunProgram(BinDir() / "Lumbrast", {}, {{"KESTROVAN_MESSAGEBOX_LOG", boxes.string()}});
    ::kill(child, SIGKILL);
    EXPECT_EQ(next.exitCode, 1) << next.errorOutput;
    EXPECT_TRUE(
        ReadHostFile(boxes).starts_with("Error|16|Velquor could not be found in the registry"));
}

}  // namespace
