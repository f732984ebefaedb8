// The ways in which the login ends the launcher, each in a process of its own (login_helper):
// the fifth wrong password, a user database that vanishes, a user table the login cannot
// read, a lock that cannot be saved.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/launcher/windows/login/LoginTest.h"
#include "tests/support/AsUser.h"
#include "tests/support/DaoTestSupport.h"

// The process environment handed to posix_spawn below, so each helper inherits
// KESTROVAN_MESSAGEBOX_LOG as SetUp sets it, together with the rest of the test's variables.
extern char** environ;

namespace {

using namespace logintest;

// The outcome of one login_helper run; exitCode stays -1 when the helper could not be started at
// all.
struct HelperRun {
    int exitCode = -1;
    std::vector<std::string> messages;  // the launcher's message box, in order
    std::string output;                 // everything written to standard output and error
};

// Runs the login in a child process, because these endings terminate the process that shows the
// login; the user table and registry of LoginTest are shared with the child through the machine
// the fixture laid out.
class LoginEnding : public LoginTest {
  protected:
    void SetUp() override {
        LoginTest::SetUp();
        // Set before any helper starts, so every child writes its platform message boxes to this
        // file, which PlatformBoxes reads back.
        boxLog_ = machine.Root() / "platform-boxes.log";
        ::setenv("KESTROVAN_MESSAGEBOX_LOG", boxLog_.c_str(), 1);
    }
    // The variable is removed again so that tests run later in this process do not find it set.
    void TearDown() override {
        ::unsetenv("KESTROVAN_MESSAGEBOX_LOG");
        LoginTest::TearDown();
    }

    // Spawns login_helper with `args` after the program path, reads stdout and stderr through one
    // pipe until end of file, waits for the child, then picks every "MSG " line out of the output,
    // in order.
    HelperRun RunHelper(std::vector<std::string> args) {
        int out[2];
        // With O_CLOEXEC the original pipe ends close in the child at exec; only the dup2 copies
        // on descriptors 1 and 2, which do not inherit the flag, stay open there.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
        const std::string program = (testsupport::BinDir() / "login_helper").string();
        // The program path becomes argv[0], so NAME is argv[1] as the helper's main expects.
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        HelperRun run;
        if (rc != 0) {
            ::close(out[0]);
            ADD_FAILURE() << "cannot start " << program;
            return run;
        }
        char buf[4096];
        // Ends on 0, once every writer has closed (the child has exited), or on an error.
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            run.output.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.exitCode = testsupport::ExitCodeOf(status);
        std::size_t pos = 0;
        // For the output "MSG A|B\nMSG C\n" this gives {"A|B", "C"}; the helper has already turned
        // newlines inside a message into '|'. A last "MSG " without a newline takes the rest of
        // the output, and pos becomes npos, which ends the loop.
        while ((pos = run.output.find("MSG ", pos)) != std::string::npos) {
            const std::size_t end = run.output.find('\n', pos);
            run.messages.push_back(run.output.substr(pos + 4, end - pos - 4));
            pos = end;
        }
        return run;
    }
    std::string PlatformBoxes() const { return testsupport::ReadHostFile(boxLog_); }

    fs::path boxLog_;
};

// The helper exits with 10 plus the login's result, so 10 means CheckPassword returned False and
// the launcher did not end the process itself.
constexpr int kReturnedFalse = 10;

// Each helper is a new process with a new dialog, so the second run's fifth Enter is the fifth
// wrong try of one dialog: it locks Anna, shows no fifth message and ends with 0.
TEST_F(LoginEnding, TheFifthWrongPasswordLocksTheAccountAndEndsTheLauncherAtOnce) {
    // Four wrong passwords and a Cancel: the launcher's start-up gets False, nothing is locked.
    HelperRun four = RunHelper({"Anna", "falsch1", "4"});
    EXPECT_EQ(four.exitCode, kReturnedFalse);
    EXPECT_EQ(four.messages, (Strings{WrongText(4), WrongText(3), WrongText(2), WrongText(1)}));
    EXPECT_EQ(Column("Anna", "Check4"), dao::Value(false));
    EXPECT_EQ(StoredName(), "Anna");
    // Overwritten between the runs, so the next run shows whether the fifth failure stores the
    // name: it does not.
    WriteRegistryValue(HKEY_CURRENT_USER, strRegKey, "Benutzer", "Vorher");

    HelperRun five = RunHelper({"Anna", "falsch1", "5"});
    EXPECT_EQ(five.exitCode, 0);
    EXPECT_EQ(five.messages, (Strings{WrongText(4), WrongText(3), WrongText(2), WrongText(1)}));
    EXPECT_EQ(Column("Anna", "Check4"), dao::Value(true));
    EXPECT_EQ(Column("Bob", "Check4"), dao::Value(false));
    EXPECT_EQ(StoredName(), "Vorher") << "the name is not stored";
    EXPECT_EQ(five.output.find("falsch1"), std::string::npos) << five.output;
    EXPECT_EQ(five.output.find(Stored("falsch1")), std::string::npos);

    // The lock holds at the next start, also for the right password.
    HelperRun after = RunHelper({"anna", "geheim1", "1"});
    EXPECT_EQ(after.exitCode, kReturnedFalse);
    EXPECT_EQ(after.messages, Strings{"Das Benutzerkonto wurde gesperrt."});
    EXPECT_TRUE(PlatformBoxes().empty());
}

// The file is removed after the fields are filled and before Enter, so opening the database fails
// inside the check; the registry keeps its default "{leer}" because no name was stored.
TEST_F(LoginEnding, AUserDatabaseDeletedWhileTheDialogIsOpenEndsTheLauncherWithItsMessage) {
    HelperRun run = RunHelper({"Anna", "geheim1", "1", "delete"});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(run.messages.size(), 1u) << run.output;
    EXPECT_NE(run.messages[0].find(" DBOeffnen :C:\\Data\\BKTO.qel"), std::string::npos)
        << run.messages[0];
    EXPECT_EQ(StoredName(), "{leer}");
}

// The table is made again with only Name and Kennwort, so the login's read of the check columns
// fails with a platform run-time error box naming a Check column, and the process ends with 1.
TEST_F(LoginEnding, AUserTableWithoutTheCheckColumnsEndsTheLauncherWithTheError) {
    fs::remove(machine.Host(Launcher.strBKTOPfad));
    CreateUsers({{"Anna", "geheim1"}}, /*withChecks=*/false);
    HelperRun run = RunHelper({"Anna", "geheim1", "1"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.messages.empty());
    const std::string boxes = PlatformBoxes();
    EXPECT_NE(boxes.find("Lumbrast|16|Run-time error '3070'"), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("Check"), std::string::npos) << boxes;
}

// The helper starts only after the holder has answered, so it holds its write transaction
// throughout: the four wrong passwords are still counted and shown, but saving the lock at the
// fifth fails with a platform error box that does not contain the typed password.
TEST_F(LoginEnding, ALockThatCannotBeSavedEndsTheLauncherWithTheError) {
    daotest::LockHolder other(machine.Host(Launcher.strBKTOPfad), "BEGIN IMMEDIATE");
    ASSERT_EQ(other.Answer(), "K\n");
    HelperRun run = RunHelper({"Anna", "falsch1", "5"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.messages.size(), 4u);
    EXPECT_NE(PlatformBoxes().find("Run-time error '3186'"), std::string::npos) << PlatformBoxes();
    EXPECT_EQ(PlatformBoxes().find("falsch1"), std::string::npos);
}

}  // namespace
