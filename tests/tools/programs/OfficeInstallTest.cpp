// The office's installation as the README tells an administrator to make it, run once on a
// fresh machine root: scripts/install --system-wide, the sample installation standing in for
// the product's data, and then two users of the group users who set nothing: the command on
// their PATH, the desktop menu entry and the installed launcher itself all start the launcher
// on that root. Accounts and /etc are the test's own (tests/support/Accounts.h); the command and
// the menu entry go below a prefix of the test's own instead of /usr/local.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tests/support/Accounts.h"
#include "tests/support/ProgramStarts.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLauncher = "drive_c/Program Files (x86)/Kestrovan/Velquor/PGMS/Lumbrast.exe";

// The value of `key` in a desktop entry's text; empty when it has none.
std::string EntryValue(const std::string& entry, const std::string& key) {
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

class OfficeInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!accounts.Ready()) GTEST_SKIP() << accounts.Why();
        ::umask(022);
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        place = fs::temp_directory_path() / ("velquor-office-" + std::to_string(::getpid()));
        fs::create_directories(place);
        fs::permissions(place, fs::perms(0755));
        root = place / "srv" / "kestrovan";
        prefix = place / "usr-local";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(place, ec);
    }

    // A script of the source tree, run as root, with the environment the README gives it.
    testsupport::ProgramRun Script(const std::string& name, const std::vector<std::string>& args) {
        return testsupport::RunProgram(fs::path(VELQUOR_SOURCE_DIR) / "scripts" / name, args,
                                       {{"KESTROVAN_ROOT", root.string()},
                                        {"VELQUOR_BIN_DIR", testsupport::BinDir().string()},
                                        {"VELQUOR_PREFIX", prefix.string()},
                                        {"QT_QPA_PLATFORM", "offscreen"}});
    }

    // Starts `program` as the account with nothing of the machine root set, and gives the name
    // of the first window it painted, or what it said instead.
    std::string StartAs(const testsupport::TestUser& user, const fs::path& program) {
        const fs::path home = accounts.HomeOf(user);
        fs::remove(home / "paints.log");
        fs::remove(home / "boxes.log");
        const pid_t pid = testsupport::StartLauncherAs(user, home, root,
                                                       {{"KESTROVAN_ROOT", std::nullopt}}, program);
        testsupport::AwaitOwnEnd(pid, 60s);
        const std::string boxes = testsupport::LauncherBoxes(home);
        const std::string paints = testsupport::LauncherPaints(home);
        if (!boxes.empty()) return "box: " + boxes;
        return paints.empty() ? "nothing" : paints.substr(paints.find(' ') + 1);
    }

    testsupport::IsolatedAccounts accounts;
    fs::path place, root, prefix;
};

TEST_F(OfficeInstall, UsersWhoSetNothingStartTheLauncherOnTheOfficesRoot) {
    const auto installed = Script("install", {"--no-build", "--system-wide"});
    ASSERT_EQ(installed.exitCode, 0) << installed.output << installed.errorOutput;
    const auto sample = Script("sample-installation", {});
    ASSERT_EQ(sample.exitCode, 0) << sample.output << sample.errorOutput;
    EXPECT_EQ(testsupport::ReadHostFile("/etc/kestrovan/machine-root"), root.string() + "\n");

    // The command on the users' PATH and the menu entry that runs it, with the launcher's icon.
    const fs::path command = prefix / "bin" / "lumbrast";
    const std::string entry =
        testsupport::ReadHostFile(prefix / "share" / "applications" / "velquor-lumbrast.desktop");
    EXPECT_EQ(EntryValue(entry, "Type"), "Application");
    EXPECT_EQ(EntryValue(entry, "Exec"), command.string());
    const fs::path icon =
        prefix / "share/icons/hicolor/32x32/apps" / (EntryValue(entry, "Icon") + ".png");
    EXPECT_EQ(testsupport::ReadHostFile(icon).substr(0, 8), "\x89PNG\r\n\x1a\n") << icon;
    // The installed programs carry no debug information.
    const std::string lumbrast = testsupport::ReadHostFile(root / kLauncher);
    EXPECT_EQ(lumbrast.find(".debug_info"), std::string::npos);
    EXPECT_NE(lumbrast.find(".text"), std::string::npos);

    // Two users of the group users; neither sets KESTROVAN_ROOT. The sample's user database
    // manages users, so the launcher's first window is the login.
    const auto anna = accounts.Add("velqanna", {"users"});
    const auto beat = accounts.Add("velqbeat", {"users"});
    EXPECT_EQ(StartAs(anna, command), "Anmeldung\n");
    EXPECT_EQ(StartAs(beat, EntryValue(entry, "Exec")), "Anmeldung\n");
    EXPECT_EQ(StartAs(beat, root / kLauncher), "Anmeldung\n");
    // Each user's part of the root lies in their own data home.
    EXPECT_TRUE(fs::is_directory(accounts.PartOf(anna, root)));
    EXPECT_TRUE(fs::is_directory(accounts.PartOf(beat, root)));
}

// Without the administrator's setting a user who sets nothing works on a root of their own,
// and the launcher says where it looked and what to do.
TEST_F(OfficeInstall, WithoutTheSettingTheLauncherSaysWhereItLooked) {
    const auto anna = accounts.Add("velqanna", {"users"});
    const std::string said = StartAs(anna, testsupport::BinDir() / "Lumbrast");
    const fs::path own = accounts.HomeOf(anna) / ".local/share/kestrovan";
    EXPECT_EQ(said.rfind("box: Error|16|Velquor could not be found in the registry", 0), 0u)
        << said;
    EXPECT_NE(said.find("on the machine root " + own.string() + "."), std::string::npos) << said;
    EXPECT_NE(said.find("scripts/install --system-wide"), std::string::npos) << said;
}

}  // namespace
