// The system-wide road of the README from its first command, with real accounts and the real
// programs: an administrator runs scripts/install --system-wide on a root that an older version
// laid out open to every account, where another account had made the product's program folder
// first and planted a link as its data folder. The install names both and installs nothing; once
// the administrator has removed them it installs, the sample installation is laid, and two users
// start the installed launcher on the root, each with a part of their own that the other cannot
// enter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/machine/machine.h"
#include "tests/support/Accounts.h"
#include "tests/support/LauncherTest.h"
#include "tests/support/ProgramStarts.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SystemWideInstallRoad : public testsupport::LauncherTest {
  protected:
    void SetUp() override {
        if (!accounts.Ready()) GTEST_SKIP() << accounts.Why();
        ::umask(022);
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        mallory = accounts.Add("velqmallory");
        anna = accounts.Add("velqanna", {"users"});
        beat = accounts.Add("velqbeat", {"users"});
        pkexecPath = accounts.InstallPkexec();
    }

    // A script of the sources, run as root on the test's machine root with the built programs.
    testsupport::ProgramRun Script(const char* name, const std::vector<std::string>& args) const {
        return testsupport::RunProgram(fs::path(VELQUOR_SOURCE_DIR) / "scripts" / name, args,
                                       {{"VELQUOR_BIN_DIR", testsupport::BinDir().string()},
                                        {"KESTROVAN_ROOT", machine.Root().string()}});
    }

    // One start of the launcher as the account (the installed one, or with `built` the one of
    // the build): its exit code, once it and all it started have ended.
    int StartLumbrast(const testsupport::TestUser& user, bool built = false) const {
        const fs::path program =
            built ? testsupport::BinDir() / "Lumbrast"
                  : machine.Root() /
                        "drive_c/Program Files (x86)/Kestrovan/Velquor/PGMS/Lumbrast.exe";
        return testsupport::AwaitOwnEnd(
                   testsupport::StartLauncherAs(user, accounts.HomeOf(user), machine.Root(),
                                                {{"PATH", pkexecPath}}, program),
                   60s)
            .first;
    }

    testsupport::IsolatedAccounts accounts;
    testsupport::TestUser mallory{}, anna{}, beat{};
    std::string pkexecPath;
};

TEST_F(SystemWideInstallRoad, AnOlderRootWithWhatAnotherAccountLeftToTwoUsersAtWork) {
    const fs::path root = machine.Root();
    const fs::path programFiles = root / "drive_c/Program Files (x86)";
    const fs::path data = root / "drive_c/ProgramData/Kestrovan";
    testsupport::LayOutAsOlderVersionsDid(root);
    fs::permissions(programFiles, fs::perms(01777));
    const fs::path hers = accounts.HomeOf(mallory) / "tree";
    ASSERT_EQ(accounts.SeenAs(mallory,
                              [&] {
                                  fs::create_directories(programFiles / "Kestrovan/Velquor/PGMS");
                                  testsupport::OpenToAll(programFiles / "Kestrovan",
                                                         fs::perms(0666));
                                  fs::create_directories(hers);
                                  fs::permissions(hers, fs::perms::all);
                                  fs::create_directory_symlink(hers, data);
                                  return std::string("planted");
                              }),
              "planted");

    const auto refused = Script("install", {"--no-build", "--system-wide"});
    EXPECT_NE(refused.exitCode, 0);
    for (const fs::path& theirs : {programFiles / "Kestrovan", data})
        EXPECT_NE(refused.errorOutput.find("\n  " + theirs.string() + " (velqmallory)"),
                  std::string::npos)
            << refused.errorOutput;
    EXPECT_TRUE(fs::is_empty(programFiles / "Kestrovan/Velquor/PGMS"));
    EXPECT_TRUE(fs::is_empty(hers));
    EXPECT_FALSE(fs::exists("/etc/kestrovan/machine-root"));
    EXPECT_NE(StartLumbrast(anna, true), 0) << "no user works on the root meanwhile";
    EXPECT_NE(testsupport::LauncherBoxes(accounts.HomeOf(anna))
                  .find((programFiles / "Kestrovan").string() + " (velqmallory)"),
              std::string::npos)
        << testsupport::LauncherBoxes(accounts.HomeOf(anna));

    fs::remove_all(programFiles / "Kestrovan");
    fs::remove(data);
    const auto installed = Script("install", {"--no-build", "--system-wide"});
    ASSERT_EQ(installed.exitCode, 0) << installed.errorOutput;
    EXPECT_EQ(testsupport::ReadHostFile("/etc/kestrovan/machine-root"), root.string() + "\n");
    const auto laid = Script("sample-installation", {});
    ASSERT_EQ(laid.exitCode, 0) << laid.errorOutput;

    for (const testsupport::TestUser& user : {anna, beat}) {
        const fs::path home = accounts.HomeOf(user);
        accounts.OpenHome(user);
        fs::remove(home / "boxes.log");
        EXPECT_EQ(StartLumbrast(user), 0) << home;
        EXPECT_EQ(testsupport::LauncherBoxes(home), "") << home;
        EXPECT_NE(testsupport::LauncherPaints(home).find(" Anmeldung"), std::string::npos)
            << testsupport::LauncherPaints(home);
    }
    const std::string annasPart = accounts.PartOf(anna, root).string();
    EXPECT_TRUE(fs::is_directory(annasPart));
    EXPECT_EQ(accounts.SeenAs(beat,
                              [&] {
                                  const int fd = ::open(annasPart.c_str(), O_RDONLY | O_DIRECTORY);
                                  if (fd >= 0) ::close(fd);
                                  return std::string(fd >= 0 ? "entered" : std::strerror(errno));
                              }),
              "Permission denied");
}

}  // namespace
