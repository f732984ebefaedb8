// The folder copy of the virtualization repair on real folders: what it copies, what it leaves,
// and the trees it refuses (too wide, too deep, links, a full disk) without harm to the source.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "launcher/core/virtualization/VirtualizationRepair.h"
#include "platform/machine/temporaries.h"
#include "tests/support/Accounts.h"
#include "tests/support/AsUser.h"
#include "tests/support/ElevatedProgram.h"
#include "tests/support/HostileEntries.h"
#include "tests/support/Kill.h"
#include "tests/support/RecordingWindows.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSource = R"(C:\Daten\Velquor\)";
constexpr const char* kTarget = R"(C:\ProgramData\Kestrovan\Velquor\)";

class CopyFolderTest : public testsupport::CoreLauncherTest {
  public:  // the case tables build their trees through these
    fs::path Host(const std::string& path) const { return machine.Host(path); }
    void Write(const std::string& path, const std::string& content) const {
        machine.WriteFile(path, content);
    }
    std::string Read(const std::string& path) const { return machine.ReadFile(path); }
};

TEST_F(CopyFolderTest, CopiesTheVisibleTreeIntoAnExistingTargetReplacingItsFilesAndKeepingTheRest) {
    Write(std::string(kSource) + "velquor.mdb", "new data");
    Write(std::string(kSource) + "BKTO.qel", "users");
    Write(std::string(kSource) + ".hidden", "not listed");
    Write(std::string(kSource) + R"(norvexa\ZH\export.txt)", "zh");
    Write(std::string(kSource) + R"(norvexa\BE\export.txt)", "be");
    fs::create_directories(Host(std::string(kSource) + "leer"));
    Write(std::string(kTarget) + "velquor.mdb", "old data");
    Write(std::string(kTarget) + "only-there.txt", "kept");

    EXPECT_TRUE(CopyFolder(kSource, kTarget, false));
    EXPECT_EQ(Read(std::string(kTarget) + "velquor.mdb"), "new data");
    EXPECT_EQ(Read(std::string(kTarget) + "BKTO.qel"), "users");
    EXPECT_EQ(Read(std::string(kTarget) + R"(norvexa\ZH\export.txt)"), "zh");
    EXPECT_EQ(Read(std::string(kTarget) + R"(norvexa\BE\export.txt)"), "be");
    EXPECT_TRUE(fs::is_directory(Host(std::string(kTarget) + "leer")));
    EXPECT_EQ(Read(std::string(kTarget) + "only-there.txt"), "kept");
    EXPECT_FALSE(fs::exists(Host(std::string(kTarget) + ".hidden")));
    EXPECT_EQ(Read(std::string(kSource) + "velquor.mdb"), "new data");
}

TEST_F(CopyFolderTest, CreatesAMissingPathAboveTheTargetOnlyWhenAsked) {
    Write(std::string(kSource) + "velquor.mdb", "data");
    const std::string deep = R"(C:\ProgramData\Neu\Tiefer\Velquor\)";
    EXPECT_FALSE(CopyFolder(kSource, deep, false));
    EXPECT_FALSE(fs::exists(Host(R"(C:\ProgramData\Neu)")));
    EXPECT_TRUE(CopyFolder(kSource, deep, true));
    EXPECT_EQ(Read(deep + "velquor.mdb"), "data");
    // A file where the target folder should be is no folder to copy into.
    Write(R"(C:\ProgramData\Datei)", "a file");
    EXPECT_FALSE(CopyFolder(kSource, R"(C:\ProgramData\Datei\)", true));
    EXPECT_EQ(Read(R"(C:\ProgramData\Datei)"), "a file");
}

// Trees the copy refuses. Each fails, copies nothing from outside the source and leaves the
// source as it was.
TEST_F(CopyFolderTest, RefusesTreesBeyondItsLimitsAndNeverFollowsALink) {
    Write(R"(C:\Outside\secret.txt)", "outside");
    struct Case {
        const char* name;
        void (*build)(const CopyFolderTest&, const std::string& source);
        bool copied;
    } cases[] = {
        {"1000 subfolders in one folder",
         [](const CopyFolderTest& t, const std::string& s) {
             for (int i = 0; i < 1000; ++i)
                 fs::create_directories(t.Host(s + "breit\\" + std::to_string(i)));
         },
         true},
        {"1001 subfolders in one folder",
         [](const CopyFolderTest& t, const std::string& s) {
             for (int i = 0; i < 1001; ++i)
                 fs::create_directories(t.Host(s + "breit\\" + std::to_string(i)));
         },
         false},
        {"a tree deeper than a path may be long",
         [](const CopyFolderTest& t, const std::string& s) {
             std::string deep = s;
             for (int i = 0; i < 200; ++i) deep += "tief\\";
             t.Write(deep + "x.txt", "deep");
         },
         false},
        {"a link to a folder outside",
         [](const CopyFolderTest& t, const std::string& s) {
             fs::create_directories(t.Host(s + "export"));
             fs::create_directory_symlink(t.Host(R"(C:\Outside)"), t.Host(s + R"(export\norvexa)"));
         },
         false},
        {"a link to a file outside",
         [](const CopyFolderTest& t, const std::string& s) {
             fs::create_symlink(t.Host(R"(C:\Outside\secret.txt)"), t.Host(s + "secret.txt"));
         },
         false},
        {"a link to the folder itself",
         [](const CopyFolderTest& t, const std::string& s) {
             fs::create_directory_symlink(t.Host(s), t.Host(s + "kreis"));
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string source = R"(C:\Quelle)" + std::to_string(n) + "\\";
        const std::string target = R"(C:\ProgramData\Ziel)" + std::to_string(n++) + "\\";
        Write(source + "velquor.mdb", "data");
        c.build(*this, source);
        EXPECT_EQ(CopyFolder(source, target, true), c.copied) << c.name;
        EXPECT_EQ(Read(source + "velquor.mdb"), "data") << c.name;
        for (const auto& e : fs::recursive_directory_iterator(Host(target)))
            EXPECT_NE(e.path().filename(), "secret.txt") << c.name;
    }
    EXPECT_EQ(Read(R"(C:\Outside\secret.txt)"), "outside");
}

TEST_F(CopyFolderTest, ATargetThatIsALinkIsNotWrittenThrough) {
    Write(std::string(kSource) + "velquor.mdb", "data");
    fs::create_directories(Host(R"(C:\Elsewhere)"));
    fs::create_directories(Host(R"(C:\ProgramData\Kestrovan)"));
    fs::create_directory_symlink(Host(R"(C:\Elsewhere)"),
                                 Host(R"(C:\ProgramData\Kestrovan\Velquor)"));
    EXPECT_FALSE(CopyFolder(kSource, kTarget, true));
    EXPECT_TRUE(fs::is_empty(Host(R"(C:\Elsewhere)")));
}

// What the user cannot read is no part of a whole copy: a folder the user may not open lists as
// empty, and one the user may list but not look into lists nothing of it. The copy fails (and
// the repair writes no requests) instead of switching the data to a copy without those files.
TEST_F(CopyFolderTest, AFolderTheUserCannotReadFailsTheCopy) {
    const auto user = testsupport::Nobody();
    if (!testsupport::IsRoot() || !user) GTEST_SKIP() << "needs root and a second account";
    struct Case {
        const char* name;
        fs::perms locked;  // the modes of a subfolder of root's that holds a file
        bool copied;
    } cases[] = {
        {"a folder the user may read",
         fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec, true},
        {"a folder the user may not open", fs::perms::owner_all, false},
        {"a folder the user may list but not look into",
         fs::perms::owner_all | fs::perms::others_read, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string source = R"(C:\Quelle)" + std::to_string(n) + "\\";
        const std::string target = R"(C:\ProgramData\Ziel)" + std::to_string(n++) + "\\";
        Write(source + "velquor.mdb", "data");
        Write(source + R"(Archiv\alt.mdb)", "old");
        fs::create_directories(Host(R"(C:\ProgramData)"));
        testsupport::GiveMachineTo(machine, *user);
        const fs::path locked = Host(source + "Archiv");
        ASSERT_EQ(::chown(locked.c_str(), 0, 0), 0);
        ASSERT_EQ(::chown((locked / "alt.mdb").c_str(), 0, 0), 0);
        fs::permissions(locked, c.locked);
        const std::string copied = testsupport::SeenAsUser(*user, [&] {
            return std::string(CopyFolder(source, target, true) ? "copied" : "failed");
        });
        EXPECT_EQ(copied, c.copied ? "copied" : "failed") << c.name;
    }
}

// The copy killed at any moment: each file in the new data folder is its old self or a whole
// copy, and whatever a killed copy leaves beside them the next, completed copy removes.
TEST_F(CopyFolderTest, ACopyKilledAtAnyMomentLeavesWholeFilesAndTheCompletedCopyClearsTheRest) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 8; ++i)
        files["db" + std::to_string(i) + ".mdb"] = std::string(1 << 20, 'd') + std::to_string(i);
    for (const auto& [name, content] : files) Write(kSource + name, content);
    Write(std::string(kSource) + R"(norvexa\ZH\export.txt)", "zh");
    for (int kill = 0; kill < 25; ++kill) {
        ASSERT_TRUE(testsupport::KillDuringWork(
            std::chrono::microseconds(2000 * kill), [] { return true; },
            [] { CopyFolder(kSource, kTarget, true); }));
        if (!fs::exists(Host(kTarget))) continue;
        for (const auto& e : fs::directory_iterator(Host(kTarget))) {
            const std::string name = e.path().filename();
            // What the killed writer left under a temporary's name: the completed copy below
            // must remove it.
            if (name == "norvexa" || plat::temporaries::IsBesideOfDeadWriter(name, ".~copy") ||
                name.find(".~w@") != std::string::npos)
                continue;
            ASSERT_EQ(files.count(name), 1u) << "kill " << kill << " left " << name;
            EXPECT_EQ(Read(kTarget + name), files[name]) << "kill " << kill;
        }
    }
    EXPECT_EQ(testsupport::InChild([] { return CopyFolder(kSource, kTarget, true) ? 0 : 1; }), 0);
    std::vector<std::string> expected{"norvexa"};
    for (const auto& [name, content] : files) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testsupport::FolderEntries(Host(kTarget)), expected);
    EXPECT_EQ(Read(std::string(kTarget) + R"(norvexa\ZH\export.txt)"), "zh");
}

// A full disk under the target: a small file system of its own, mounted in a mount namespace of
// a child process so that nothing outside the test sees it.
TEST_F(CopyFolderTest, AFullDiskFailsTheCopyAndTheSourceStaysWhole) {
    const std::string big(256 * 1024, 'x');
    Write(std::string(kSource) + "velquor.mdb", big);
    Write(std::string(kSource) + "BKTO.qel", "users");
    fs::create_directories(Host(kTarget));
    const fs::path mountPoint = Host(kTarget);

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
            ::_exit(77);
        const bool copied = CopyFolder(kSource, kTarget, true);
        // Nothing half written stays behind under the file's own name.
        const bool partial = fs::exists(mountPoint / "velquor.mdb");
        ::_exit(copied ? 1 : partial ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no right to mount a small file system here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported as copied, 2: a partial database left";
    EXPECT_EQ(Read(std::string(kSource) + "velquor.mdb"), big);
    EXPECT_EQ(Read(std::string(kSource) + "BKTO.qel"), "users");
}

// The folder copy into a target folder that a group shares, against the table of what another
// member can leave at a name there: a link or a file at the name of a file of the copy is
// replaced, a link to a folder refused, and nothing is written through either.
TEST_F(CopyFolderTest, AHostileEntryAtATargetNameIsReplacedOrRefusedNeverWrittenThrough) {
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root";
    testsupport::IsolatedAccounts accounts;
    if (!accounts.Ready()) GTEST_SKIP() << accounts.Why();
    const testsupport::TestUser other = accounts.Add("velqplanter");
    testsupport::HostileStage stage(Host(R"(C:\Shared)"), Host(R"(C:\Victim)"), other,
                                    testsupport::kTestGroup,
                                    std::string("victim: ") + testsupport::HostileStage::Marker());
    Write(std::string(kSource) + "velquor.mdb", "the copy");
    testsupport::CallerKind copy{
        "the folder copy", "velquor.mdb", "the other account's",
        [] { return CopyFolder(kSource, R"(C:\Shared\)", false) ? "ok" : "failed"; },
        [](testsupport::Hostile row, const std::string& outcome) {
            // A folder under the name is refused as any folder there is.
            if (row == testsupport::Hostile::LinkToFolder) return outcome == "failed";
            return outcome == "ok" || row == testsupport::Hostile::SwapDuring;
        }};
    copy.swapRuns = 60;
    testsupport::RunHostileRows(stage, copy);
}

}  // namespace
