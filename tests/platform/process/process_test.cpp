/*
 * Runs the process module against a TestMachine that maps Windows paths onto a host folder, with a
 * recording fixture installed at C:\Tools\rec. Each test starts that fixture through CreateProcess
 * with a Windows command line, waits with WaitForProcess, and reads the recorded working folder
 * and arguments, joined by '|', through ReadRecordedCalls. RECORD_EXIT and RECORD_SLEEP set the
 * fixture's exit code and how long it sleeps, so SetUp and TearDown clear them to keep one test's
 * values out of the next. Other tests cover failed starts mapped to Windows error codes, PE files
 * handed to the runner named in KESTROVAN_WINDOWS_RUNNER, reaping, and the names ListProcesses
 * reports.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "tests/support/TestMachine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace plat::process;
using testsupport::ReadRecordedCalls;
using testsupport::TestMachine;

// Ends a started stand-in together with what it runs (its own process group).
void EndGroup(std::uint32_t pid) {
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    // The kill targets the negated pid, which is the whole group, so the fixture and anything it
    // started die together; the wait then lets the library see the end.
    WaitForProcess(pid);
}

class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("RECORD_EXIT");
        ::unsetenv("RECORD_SLEEP");
        m.InstallFixture("record_args", R"(C:\Tools\rec)");
        // The space in this folder name makes every test that uses it depend on correct quoting.
        fs::create_directories(m.Host(R"(C:\Work Folder)"));
    }
    void TearDown() override {
        ::unsetenv("RECORD_EXIT");
        ::unsetenv("RECORD_SLEEP");
    }
    TestMachine m;
};

TEST_F(ProcessTest, StartsInTheWorkingFolderWithTheArgumentsAndKeepsOurOwnFolder) {
    const fs::path before = fs::current_path();
    // The program and folder differ in case from the installed ones, so lookup must ignore case;
    // the arguments cover a quoted space, an escaped quote, an empty argument and a trailing
    // backslash, and the empty one shows as two adjacent bars.
    auto r = CreateProcess(R"(c:\TOOLS\REC "a b" c\"d "" C:\x\)", R"(C:\work folder)");
    ASSERT_EQ(r.error, plat::ERROR_SUCCESS);
    ASSERT_NE(r.pid, 0u);
    ASSERT_TRUE(WaitForProcess(r.pid));
    EXPECT_EQ(ReadRecordedCalls(m.Host(R"(C:\Tools\rec)")),
              m.Host(R"(C:\Work Folder)").string() + R"(|a b|c"d||C:\x\)" + "\n");
    // Starting a child in another folder must leave this process's own current folder where it
    // was.
    EXPECT_EQ(fs::current_path(), before);
    EXPECT_EQ(ExitCode(r.pid), 0);
}

TEST_F(ProcessTest, WithoutWorkingFolderTheChildInheritsOurs) {
    ASSERT_TRUE(plat::SetCurrentDirectory(R"(C:\Work Folder)"));
    auto r = CreateProcess(R"(C:\Tools\rec x)");
    ASSERT_EQ(r.error, plat::ERROR_SUCCESS);
    WaitForProcess(r.pid);
    EXPECT_EQ(ReadRecordedCalls(m.Host(R"(C:\Tools\rec)")),
              m.Host(R"(C:\Work Folder)").string() + "|x\n");
}

TEST_F(ProcessTest, FindsTheProgramWithExeAppendedAndByNameInTheCurrentFolder) {
    m.InstallFixture("record_args", R"(C:\Tools\Tool.exe)");
    // Only Tool.exe exists, so the extensionless, differently cased name must be resolved by
    // appending .exe.
    auto r = CreateProcess(R"("C:\tools\tool" one)");
    ASSERT_EQ(r.error, plat::ERROR_SUCCESS);
    WaitForProcess(r.pid);
    EXPECT_EQ(ReadRecordedCalls(m.Host(R"(C:\Tools\Tool.exe)")),
              fs::current_path().string() + "|one\n");

    ASSERT_TRUE(plat::SetCurrentDirectory(R"(C:\Tools)"));
    // A bare name with no path is looked up in the current folder.
    r = CreateProcess("TOOL two");
    ASSERT_EQ(r.error, plat::ERROR_SUCCESS);
    WaitForProcess(r.pid);
    // The record now holds two lines, so only the second call is searched for.
    EXPECT_NE(ReadRecordedCalls(m.Host(R"(C:\Tools\Tool.exe)")).find("|two\n"), std::string::npos);
}

TEST_F(ProcessTest, AFailedStartIsAnErrorCodeNotAChild) {
    // The MZ bytes mark this as a PE file, which without a runner cannot start.
    m.WriteFile(R"(C:\Tools\app.exe)", std::string("MZ\x90\0\3\0\0\0", 8));
    m.WriteFile(R"(C:\Tools\notes.txt)", "just text\n");
    m.WriteFile(R"(C:\Tools\noexec.sh)", "#!/bin/sh\nexit 0\n");  // no execute bit
    // The interpreter line names a missing program, and with the execute bit set this reports file
    // not found rather than access denied.
    m.WriteFile(R"(C:\Tools\badinterp)", "#!/nonexistent/interpreter\n");
    fs::permissions(m.Host(R"(C:\Tools\badinterp)"), fs::perms::owner_all);
    struct Case {
        const char* commandLine;
        const char* folder;
        plat::LONG error;
    } cases[] = {
        {R"(C:\Tools\missing.exe)", "", plat::ERROR_FILE_NOT_FOUND},
        {R"(C:\NoSuchFolder\x.exe)", "", plat::ERROR_PATH_NOT_FOUND},
        {R"(Q:\x.exe)", "", plat::ERROR_PATH_NOT_FOUND},
        {"no-such-program-anywhere", "", plat::ERROR_FILE_NOT_FOUND},
        {"", "", plat::ERROR_FILE_NOT_FOUND},
        {R"(C:\Tools\app.exe)", "", plat::ERROR_BAD_EXE_FORMAT},
        {R"(C:\Tools\notes.txt)", "", plat::ERROR_BAD_EXE_FORMAT},
        {R"(C:\Tools\noexec.sh)", "", plat::ERROR_ACCESS_DENIED},
        {R"(C:\Tools\badinterp)", "", plat::ERROR_FILE_NOT_FOUND},
        {R"(C:\Tools\rec)", R"(C:\No Such Folder)", plat::ERROR_DIRECTORY},
    };
    // A missing file in an existing folder gives ERROR_FILE_NOT_FOUND, a missing folder or
    // unmapped drive gives ERROR_PATH_NOT_FOUND, and a missing working folder gives
    // ERROR_DIRECTORY.
    for (const auto& c : cases) {
        auto r = CreateProcess(c.commandLine, c.folder);
        EXPECT_EQ(r.error, c.error) << c.commandLine << " in " << c.folder;
        EXPECT_EQ(r.pid, 0u) << c.commandLine;
    }
    // None of the failed cases may have started the fixture, so its record stays empty.
    EXPECT_EQ(ReadRecordedCalls(m.Host(R"(C:\Tools\rec)")), "");
}

TEST_F(ProcessTest, APeFileRunsThroughTheConfiguredRunner) {
    m.WriteFile(R"(C:\Program Files (x86)\App\App.exe)", std::string("MZ\x90\0", 4));
    m.InstallFixture("record_args", R"(C:\runner\wine)");
    ::setenv("KESTROVAN_WINDOWS_RUNNER", m.Host(R"(C:\runner\wine)").c_str(), 1);
    // The runner gets the host path of the file with its on-disk case App.exe, although the line
    // says app.exe, followed by the remaining arguments, and it runs in the given working folder.
    auto r = CreateProcess(R"("C:\Program Files (x86)\App\app.exe" /x "y z")", R"(C:\Work Folder)");
    ::unsetenv("KESTROVAN_WINDOWS_RUNNER");
    ASSERT_EQ(r.error, plat::ERROR_SUCCESS);
    WaitForProcess(r.pid);
    EXPECT_EQ(ReadRecordedCalls(m.Host(R"(C:\runner\wine)")),
              m.Host(R"(C:\Work Folder)").string() + "|" +
                  m.Host(R"(C:\Program Files (x86)\App\App.exe)").string() + "|/x|y z\n");

    // A runner that is named but not installed is no runner.
    ::setenv("KESTROVAN_WINDOWS_RUNNER", "/nonexistent/runner", 1);
    // With the runner missing, a PE file falls back to ERROR_BAD_EXE_FORMAT.
    EXPECT_EQ(CreateProcess(R"("C:\Program Files (x86)\App\App.exe")").error,
              plat::ERROR_BAD_EXE_FORMAT);
    ::unsetenv("KESTROVAN_WINDOWS_RUNNER");
}

TEST_F(ProcessTest, WaitsWithAndWithoutTimeLimitAndKeepsTheExitCode) {
    ::setenv("RECORD_EXIT", "7", 1);
    auto quick = CreateProcess(R"(C:\Tools\rec)");
    ASSERT_EQ(quick.error, plat::ERROR_SUCCESS);
    EXPECT_TRUE(WaitForProcess(quick.pid));
    EXPECT_EQ(ExitCode(quick.pid), 7);
    EXPECT_FALSE(ProcessExists(quick.pid));
    // A zero time limit on an ended child returns true at once.
    EXPECT_TRUE(WaitForProcess(quick.pid, 0));  // ended stays ended

    ::setenv("RECORD_SLEEP", "30", 1);
    auto slow = CreateProcess(R"(C:\Tools\rec)");
    ASSERT_EQ(slow.error, plat::ERROR_SUCCESS);
    // The 50 ms limit runs out while the child sleeps, so no exit code is known yet.
    EXPECT_FALSE(WaitForProcess(slow.pid, 50));
    EXPECT_TRUE(ProcessExists(slow.pid));
    EXPECT_EQ(ExitCode(slow.pid), std::nullopt);
    ::kill(-static_cast<pid_t>(slow.pid), SIGTERM);
    // A limit of -1 waits without end.
    EXPECT_TRUE(WaitForProcess(slow.pid, -1));
    // An end by signal is reported as 128 plus the signal number, so SIGTERM (15) gives 143.
    EXPECT_EQ(ExitCode(slow.pid), 128 + SIGTERM);

    // Pid 0 counts as ended and not existing.
    EXPECT_TRUE(WaitForProcess(0));
    EXPECT_FALSE(ProcessExists(0));
}

TEST_F(ProcessTest, EndedChildrenAreReapedButOtherChildrenAreLeftToTheirOwner) {
    auto ours = CreateProcess(R"(C:\Tools\rec)");
    ASSERT_EQ(ours.error, plat::ERROR_SUCCESS);

    // A child this library did not start: whoever started it reaps it.
    pid_t foreign = 0;
    const char* argv[] = {"/bin/sh", "-c", "exit 3", nullptr};
    ASSERT_EQ(
        ::posix_spawn(&foreign, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Waiting on a child this library did not start must not reap it, or the waitpid below would
    // fail.
    EXPECT_TRUE(WaitForProcess(static_cast<std::uint32_t>(foreign), -1));

    // Both have ended; a look at the process list reaps ours only.
    const auto procDir = "/proc/" + std::to_string(ours.pid);
    // The process name in stat may itself contain ')', so the state letter is found two characters
    // after the last one; '?' stands for a missing or short file.
    auto state = [&] {
        std::ifstream in(procDir + "/stat");
        std::string line;
        std::getline(in, line);
        auto close = line.rfind(')');
        return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
    };
    // Polls for up to 500 × 10 ms = 5 s until our child is a zombie.
    for (int i = 0; i < 500 && state() != 'Z'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(state(), 'Z');
    // Listing processes reaps ended children this library started, so their /proc entries vanish
    // while the exit code stays known.
    ListProcesses();
    EXPECT_FALSE(fs::exists(procDir)) << "our ended child is still a zombie";
    EXPECT_EQ(ExitCode(ours.pid), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(foreign, &status, 0), foreign) << "someone else's child was reaped";
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(ProcessTest, TheProcessListNamesAScriptByItsOwnFileName) {
    // The fixture is a script, and the list must name its own file rather than its interpreter.
    m.InstallFixture("record_args", R"(C:\Export\ExportVelquor.EXE)");
    ::setenv("RECORD_SLEEP", "30", 1);
    auto r = CreateProcess(R"(C:\Export\ExportVelquor.EXE /Kanton:CH)");
    ::unsetenv("RECORD_SLEEP");
    ASSERT_EQ(r.error, plat::ERROR_SUCCESS);
    // The list is taken while the child sleeps, before EndGroup ends it.
    auto list = ListProcesses();
    EndGroup(r.pid);
    bool found = false;
    for (const auto& e : list) {
        if (e.pid == r.pid) {
            EXPECT_EQ(e.exeFile, "ExportVelquor.EXE");
            found = true;
        }
    }
    EXPECT_TRUE(found);
    // Our own process is listed under its program file.
    bool self = false;
    for (const auto& e : list)
        self |= e.pid == static_cast<std::uint32_t>(::getpid()) && e.exeFile == "plat_process_test";
    EXPECT_TRUE(self);
}

TEST_F(ProcessTest, AWindowsProgramUnderTheRunnersLoaderIsListedByItsWindowsName) {
    // The runner's loader shows the Windows program's path and arguments as its command line;
    // a copy of sleep under the loader's name, started that way, stands in for it.
    const fs::path loader = m.Root() / "wine64-preloader";
    // The copy carries the loader's file name, so the list treats its first argument as the
    // Windows program path.
    fs::copy_file("/bin/sleep", loader);
    struct Case {
        std::vector<std::string> argv;
        const char* listedAs;
    } cases[] = {
        {{R"(C:\Export\ExportVelquor.EXE)", "30"}, "ExportVelquor.EXE"},
        {{R"(Z:\opt\Velquor Export\ExportVelquor.EXE)", "30"}, "ExportVelquor.EXE"},
        {{R"(\\srv\daten\ExportVelquor.EXE)", "30"}, "ExportVelquor.EXE"},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, loader.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        // Until its exec, the child is still a copy of this test program.
        std::string listed;
        // Polls for up to 200 × 5 ms = 1 s until the name is neither empty nor this test
        // program's, which means the exec has happened.
        for (int i = 0; i < 200 && (listed.empty() || listed == "plat_process_test"); ++i) {
            listed.clear();
            for (const auto& e : ListProcesses())
                if (e.pid == static_cast<std::uint32_t>(pid)) listed = e.exeFile;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        EXPECT_EQ(listed, c.listedAs) << c.argv[0];
    }
}

TEST_F(ProcessTest, AProcessOfSomeoneElseIsWaitedForUntilItEnds) {
    // Started behind the library's back; only its pid is known.
    pid_t pid = 0;
    const char* argv[] = {"/bin/sleep", "0.2", nullptr};
    ASSERT_EQ(
        ::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // A pid known only by number still counts as existing while it runs.
    EXPECT_TRUE(ProcessExists(static_cast<std::uint32_t>(pid)));
    EXPECT_TRUE(WaitForProcess(static_cast<std::uint32_t>(pid), -1));
    // A zombie counts as ended even though it is not yet reaped.
    EXPECT_FALSE(ProcessExists(static_cast<std::uint32_t>(pid)));  // a zombie has ended
    int status = 0;
    // The waitpid succeeding shows the library left the reaping to the process that started the
    // child.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace
