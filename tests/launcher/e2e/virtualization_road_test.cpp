// The virtualization repair end to end, with the real programs installed on the test's machine
// and run as separate processes by the user "nobody", whose own machine root it is: only the
// product's data folder below the program-files folder was installed by an administrator and is
// read-only to the user, so the user's changes to its databases went to VirtualStore copies.
// Lumbrast copies the folder as the user sees it and hands over to Korrivel, which makes the
// copy the machine's data folder and starts Sentrabel to open it to all users; the next start of
// Lumbrast shows its window on the copy.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/core/database/Database.h"
#include "launcher/core/registry/ModRegistry.h"
#include "platform/files/files.h"
#include "platform/security/security.h"
#include "tests/support/AsUser.h"
#include "tests/support/ElevatedProgram.h"
#include "tests/support/LauncherTest.h"
#include "tests/support/ProgramStarts.h"
#include "tests/support/VirtualizedMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace testsupport::virtualized;
// Each program of the road gets this long before the test gives up on it and ends it.
constexpr auto kLimit = 60s;

class VirtualizationRoad : public testsupport::LauncherTest {
  protected:
    void SetUp() override {
        if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to install as an administrator";
        const auto user = testsupport::Nobody();
        if (!user) GTEST_SKIP() << "no unprivileged account";
        nobody = *user;
        ::umask(022);
        // The programs that Lumbrast and Korrivel leave running come to the test when their
        // parent ends, so that it can wait for every one of them.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ::setenv("USERPROFILE", kProfile, 1);
        ::setenv("LOCALAPPDATA", kLocalAppData, 1);
        plat::files::SetDeclaresExecutionLevel(false);
    }
    void TearDown() override {
        ::unsetenv("USERPROFILE");
        ::unsetenv("LOCALAPPDATA");
    }

    // The product as its installer lays it out, with the data folder in the program folder.
    void Install() const {
        InitRegistryKeys();
        for (const char* letter : {"N", "J"}) {
            WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, std::string("Pfad_") + letter, kProgram);
            WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, std::string("DB_Pfad_") + letter, kData);
        }
        fs::create_directories(machine.Host(kData));
        for (const char* name : kDatabases) {
            dao::Database db = GetDBEngine().CreateDatabase(std::string(kData) + name);
            db.Execute("CREATE TABLE Sprache (SpracheID INTEGER, SpracheBez TEXT)");
            db.Execute("CREATE TABLE Kanton (KantonBez TEXT)");
            db.Execute(
                "INSERT INTO Sprache VALUES (1, 'Deutsch'), (2, 'Français'), (3, 'Italiano')");
            db.Execute("INSERT INTO Kanton VALUES ('ZH'), ('BE')");
            db.Close();
        }
        const fs::path pgms = machine.Host(std::string(kProgram) + "PGMS");
        fs::create_directories(pgms);
        for (const char* program : {"Lumbrast", "Korrivel", "Sentrabel"})
            fs::copy_file(testsupport::BinDir() / program, pgms / (std::string(program) + ".exe"));
        testsupport::LayLauncherPictures(machine.Host(std::string(kProgram) + "QelBmps"));
        for (const char* folder : {kLocalAppData, R"(C:\ProgramData)", R"(C:\Users\Public)"})
            fs::create_directories(machine.Host(folder));
        fs::create_directories(Home());
        fs::create_directories(Runtime());
        fs::permissions(Runtime(), fs::perms::owner_all);

        // The user's own machine, except what the administrator installed beside the programs.
        testsupport::GiveMachineToAsInstalled(machine, nobody, kProgram);
    }

    // The user adds a canton to each database: the protected folder refuses the write, which
    // goes to the user's VirtualStore copy.
    void UserChangesTheData() const {
        const std::string seen =
            testsupport::SeenAsUser(nobody, [] { return AddCantonToEachDatabase("GR"); });
        ASSERT_EQ(seen, "virtual virtual ");
    }

    // One start of the installed Lumbrast as the user; gives its exit code and the number of
    // programs it left running, all of which have ended by then.
    std::pair<int, std::size_t> StartLumbrast() const {
        const pid_t pid = testsupport::StartAs(
            machine.Host(std::string(kProgram) + R"(PGMS\Lumbrast.exe)"),
            testsupport::EnvironmentWith(
                {{"HOME", Home().string()},
                 {"XDG_RUNTIME_DIR", Runtime().string()},
                 {"USERPROFILE", kProfile},
                 {"LOCALAPPDATA", kLocalAppData},
                 {"QT_QPA_PLATFORM", "offscreen"},
                 {"KESTROVAN_MESSAGEBOX_LOG", Boxes().string()},
                 {"VELQUOR_FIRST_PAINT_LOG", Paints().string()},
                 {"KESTROVAN_AUTHENTICATED_GROUP", std::to_string(testsupport::kTestGroup)}}),
            nobody);
        return testsupport::AwaitOwnEnd(pid, kLimit);
    }

    std::string MachineDataFolder(const char* letter) const {
        InitRegistryKeys();
        return ReadMachineSetting(kKey, std::string("DB_Pfad_") + letter, "", "DB_Pfad");
    }
    // The cantons of a database in alphabetical order, as the administrator reads them.
    static std::string Cantons(const std::string& path) {
        dao::Database db = GetDBEngine().OpenDatabase(path, false, true, "");
        dao::Recordset rows = db.OpenRecordset("SELECT KantonBez FROM Kanton ORDER BY KantonBez");
        std::string out;
        for (; !rows.Eof(); rows.MoveNext()) out += rows["KantonBez"].ToText() + " ";
        rows.Close();
        db.Close();
        return out;
    }
    // Whether another user, with or without membership of the authenticated users, may write
    // in a folder.
    static bool OtherUserCanWriteIn(const fs::path& folder, bool member) {
        const testsupport::TestUser other{47812, 47812};
        std::vector<gid_t> groups;
        if (member) groups.push_back(testsupport::kTestGroup);
        const fs::path probe = folder / "probe.txt";
        const bool wrote =
            testsupport::AsUser(other, groups, [&] { return testsupport::CanWriteFile(probe); });
        fs::remove(probe);
        return wrote;
    }

    fs::path Home() const { return machine.Root() / "home"; }
    fs::path Runtime() const { return machine.Root() / "run"; }
    fs::path Boxes() const { return machine.Root() / "boxes.log"; }
    fs::path Paints() const { return machine.Root() / "paints.log"; }

    testsupport::TestUser nobody{};
};

TEST_F(VirtualizationRoad, TheCopiedDataBecomesTheMachinesAndTheNextStartShowsTheWindowOnIt) {
    Install();
    UserChangesTheData();

    // The first start copies, hands over with its notice, starts Korrivel and ends; Korrivel
    // starts Sentrabel. Both have ended when the start returns.
    const auto [first, leftRunning] = StartLumbrast();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(leftRunning, 2u) << "Korrivel and the Sentrabel it started";
    const std::string notice = testsupport::ReadHostFile(Boxes());
    EXPECT_EQ(testsupport::Lines(notice), 1u) << notice;
    EXPECT_EQ(notice.rfind("Velquor|64|", 0), 0u) << notice;
    EXPECT_FALSE(fs::exists(Paints())) << "no window before the hand-over";

    // Korrivel carried the requests out: the copy, with the user's data, is the machine's data
    // folder, and Sentrabel opened it to every authenticated user.
    EXPECT_EQ(MachineDataFolder("N"), kCopy);
    EXPECT_EQ(MachineDataFolder("J"), kCopy);
    EXPECT_FALSE(fs::exists(machine.Host(kRequestFile)));
    for (const char* name : kDatabases) {
        EXPECT_EQ(Cantons(std::string(kCopy) + name), "BE GR ZH ") << name;
        EXPECT_EQ(Cantons(std::string(kData) + name), "BE ZH ") << name << ": the original";
    }
    // Sentrabel opened the copy to every authenticated user; on a machine root of the user's
    // own, which is private as a whole, no other account reaches it all the same.
    using namespace plat::security;
    SecurityDescriptor sd;
    ASSERT_EQ(GetNamedSecurityInfo(kCopy, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, &sd), 0);
    const PosixTrustee group{PosixTrustee::Kind::Group, testsupport::kTestGroup};
    EXPECT_EQ(EffectivePermissions(sd.dacl.access, group), kRead | kWrite | kExecute);
    EXPECT_FALSE(OtherUserCanWriteIn(machine.Host(kCopy), true));

    // The next start goes on to its window, the old folder and the user's VirtualStore copies
    // of it still there. Once they are taken away, a window can only be painted from the copy.
    for (const bool oldPlaceGone : {false, true}) {
        if (oldPlaceGone) {
            fs::remove_all(machine.Host(kData));
            fs::remove_all(machine.Host(std::string(kLocalAppData) + R"(\VirtualStore)"));
        }
        const char* when = oldPlaceGone ? "with the old place gone" : "with the old place kept";
        const auto [next, startedNext] = StartLumbrast();
        EXPECT_EQ(next, 0) << when;
        EXPECT_EQ(startedNext, 0u) << "no second hand-over " << when;
        EXPECT_EQ(testsupport::ReadHostFile(Boxes()), notice)
            << "neither the notice nor an error " << when;
        const std::string paints = testsupport::ReadHostFile(Paints());
        EXPECT_EQ(testsupport::Lines(paints), oldPlaceGone ? 2u : 1u)
            << "the selection window was painted " << when << ": " << paints;
    }
    EXPECT_EQ(MachineDataFolder("J"), kCopy);
}

}  // namespace
