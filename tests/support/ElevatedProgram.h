#pragma once
// The tests of the programs that require administrator rights: the real program, run as a child
// process against the test's machine, as root, as an unprivileged user, or as pkexec starts it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/Accounts.h"
#include "tests/support/AsUser.h"
#include "tests/support/TestMachine.h"

namespace testsupport {

// Installs the stand-in "record_args" as "pkexec" in a folder of its own below the machine root
// and gives back a PATH that finds it first. The stand-in ends with $RECORD_EXIT.
inline std::string InstallFakePkexec(const TestMachine& machine) {
    const fs::path bin = machine.Root() / "fakebin";
    fs::create_directories(bin);
    fs::permissions(bin, fs::perms::all);  // the stand-in records its calls beside itself
    fs::copy_file(FixturesDir() / "record_args", bin / "pkexec",
                  fs::copy_options::overwrite_existing);
    fs::permissions(bin / "pkexec", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    return bin.string() + ":/usr/bin:/bin";
}

// The calls the stand-in pkexec recorded.
inline std::string FakePkexecCalls(const TestMachine& machine) {
    return ReadRecordedCalls(machine.Root() / "fakebin" / "pkexec");
}

// Hands every file of the machine root to the user (links themselves, not what they point to):
// the user's own machine, as the default one in their home folder is.
inline void GiveMachineTo(const TestMachine& machine, const TestUser& user) {
    auto give = [&](const fs::path& p) {
        if (::lchown(p.c_str(), user.uid, user.gid) != 0)
            ADD_FAILURE() << "cannot hand " << p << " to the user";
    };
    give(machine.Root());
    for (const auto& entry : fs::recursive_directory_iterator(machine.Root())) give(entry.path());
}

// The same, except the folders of the program folder beside its PGMS folder, which stay root's:
// what an administrator installed there (a data folder, the pictures) the user may only read.
inline void GiveMachineToAsInstalled(const TestMachine& machine, const TestUser& user,
                                     std::string_view programFolder) {
    GiveMachineTo(machine, user);
    auto keep = [](const fs::path& p) {
        if (::lchown(p.c_str(), 0, 0) != 0) ADD_FAILURE() << "cannot keep " << p << " root's";
    };
    for (const auto& entry : fs::directory_iterator(machine.Host(programFolder))) {
        if (entry.path().filename() == "PGMS" || !entry.is_directory()) continue;
        keep(entry.path());
        for (const auto& e : fs::recursive_directory_iterator(entry.path())) keep(e.path());
    }
}

class ElevatedProgramTest : public ::testing::Test {
  protected:
    explicit ElevatedProgramTest(const std::string& name) : program(BinDir() / name) {}

    void SetUp() override {
        if (!IsRoot() || !Nobody()) GTEST_SKIP() << "needs root and the account nobody";
        if (!accounts.Ready()) GTEST_SKIP() << "no /etc of the test's own: " << accounts.Why();
        user = *Nobody();
        ::umask(022);
        log = machine.Root() / "messagebox.log";
    }

    // Runs the program with the test group standing for the authenticated users and message
    // boxes recorded in `log`; as root unless `as` names the user.
    ProgramRun Run(std::map<std::string, std::optional<std::string>> env = {},
                   std::optional<TestUser> as = std::nullopt,
                   const std::vector<std::string>& args = {}) {
        env.emplace("KESTROVAN_AUTHENTICATED_GROUP", std::to_string(kTestGroup));
        env.emplace("KESTROVAN_MESSAGEBOX_LOG", log.string());
        return RunProgram(program, args, env, as);
    }

    // Runs the program as pkexec starts it for the user: as root, with the machine root
    // `root` on its command line, the administrator having configured `configured` (nothing:
    // no setting at all). The caller's settings are offered both ways a caller could try, in
    // the environment and as carried arguments: the test group, the record of message boxes,
    // a display and a Qt platform that would fail, and, in the environment, another root.
    ProgramRun RunElevated(const fs::path& root, std::optional<fs::path> configured = {}) {
        if (!configured) configured = root;
        if (configured->empty()) {
            fs::remove("/etc/kestrovan/machine-root");
        } else {
            accounts.ConfigureSystemRoot(*configured);
        }
        const std::string group = std::to_string(kTestGroup);
        return RunProgram(program,
                          {"--kestrovan-env=KESTROVAN_ROOT=" + root.string(),
                           "--kestrovan-env=KESTROVAN_AUTHENTICATED_GROUP=" + group,
                           "--kestrovan-env=KESTROVAN_MESSAGEBOX_LOG=" + log.string(),
                           "--kestrovan-env=QT_QPA_PLATFORM=xcb", "--kestrovan-env=DISPLAY=:97"},
                          {{"PKEXEC_UID", std::to_string(user.uid)},
                           {"KESTROVAN_ROOT", "/nonexistent/elsewhere"},
                           {"KESTROVAN_AUTHENTICATED_GROUP", group},
                           {"KESTROVAN_MESSAGEBOX_LOG", log.string()},
                           {"QT_QPA_PLATFORM", "xcb"},
                           {"DISPLAY", ":97"},
                           {"XAUTHORITY", (machine.Root() / "xauthority").string()}});
    }

    IsolatedAccounts accounts;
    TestMachine machine;
    TestUser user{};
    fs::path program;
    fs::path log;
};

}  // namespace testsupport
