#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include "Sentrabel/DataFolderRights.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "tests/support/AsUser.h"
#include "tests/support/ElevatedProgram.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::reg;
using plat::DWORD;
using testsupport::AsUser;
using testsupport::CanWriteFile;
using testsupport::kTestGroup;

constexpr const char* kProductKey = "SOFTWARE\\Kestrovan\\Velquor";

void SetRaw(std::string_view name, DWORD type, const std::string& bytes) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, kProductKey, &key), 0);
    ASSERT_EQ(RegSetValueEx(key, name, type, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            static_cast<DWORD>(bytes.size())),
              0);
    RegCloseKey(key);
}
void SetFolder(std::string_view name, const std::string& folder) {
    SetRaw(name, REG_SZ, folder + std::string(1, '\0'));
}

TEST(ReadDataPaths, TakesEachValueThatIsThereAndFitsTheBuffer) {
    struct Row {
        const char* name;
        std::optional<std::string> n;  // raw bytes of DB_PFAD_N (nothing: missing)
        std::optional<std::string> j;
        bool result;
        std::string wantN;
        std::string wantJ;
    };
    const std::string nul(1, '\0');
    const std::string longest(1024, 'a');  // fills the buffer exactly when stored without NUL
    const Row rows[] = {
        {"both", "C:\\N\\" + nul, "C:\\J\\" + nul, true, "C:\\N\\", "C:\\J\\"},
        {"natural only", "C:\\N\\" + nul, std::nullopt, true, "C:\\N\\", ""},
        {"juridical only", std::nullopt, "C:\\J\\" + nul, true, "", "C:\\J\\"},
        {"neither", std::nullopt, std::nullopt, false, "", ""},
        {"text ends at its first NUL", "C:\\N\\" + nul + "rest" + nul, std::nullopt, true,
         "C:\\N\\", ""},
        {"1024 characters without NUL", longest, std::nullopt, true, longest, ""},
        {"1024 characters and a NUL do not fit", longest + nul, "C:\\J\\" + nul, true, "",
         "C:\\J\\"},
        {"umlauts count as one character each", std::string(1022, 'b') + "\xC3\xA4" + nul,
         std::nullopt, true, std::string(1022, 'b') + "\xC3\xA4", ""},
    };
    for (const auto& row : rows) {
        testsupport::TestMachine machine;
        HKEY key = 0;
        ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, kProductKey, &key), 0);
        RegCloseKey(key);
        if (row.n) SetRaw("db_pfad_n", REG_SZ, *row.n);
        if (row.j) SetRaw("DB_PFAD_J", REG_SZ, *row.j);
        std::string n;
        std::string j;
        EXPECT_EQ(ReadDataPaths(n, j), row.result) << row.name;
        EXPECT_EQ(n, row.wantN) << row.name;
        EXPECT_EQ(j, row.wantJ) << row.name;
    }
    testsupport::TestMachine noKey;
    std::string n;
    std::string j;
    EXPECT_FALSE(ReadDataPaths(n, j));
}

TEST(GrantAuthenticatedUsersFullControl, FolderThatIsNotThereGivesTheSystemsCode) {
    testsupport::TestMachine machine;
    EXPECT_EQ(GrantAuthenticatedUsersFullControl("C:\\Nirgends\\"), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_NE(GrantAuthenticatedUsersFullControl("Q:\\Data\\"), plat::ERROR_SUCCESS);
}

class SentrabelProgram : public testsupport::ElevatedProgramTest {
  protected:
    SentrabelProgram() : ElevatedProgramTest("Sentrabel") {}
    bool MemberCanWriteIn(const fs::path& folder, gid_t group = kTestGroup) {
        return AsUser(user, {group}, [&] { return CanWriteFile(folder / "probe.txt"); });
    }
};

// Whether a host file or folder still has no access list beyond its mode bits.
bool WithoutAcl(const fs::path& p) {
    return ::getxattr(p.c_str(), "system.posix_acl_access", nullptr, 0) < 0 &&
           ::getxattr(p.c_str(), "system.posix_acl_default", nullptr, 0) < 0;
}

// The group the programs take for the authenticated users when nobody may choose it.
std::optional<gid_t> UsersGroup() {
    const group* g = ::getgrnam("users");
    if (!g) return std::nullopt;
    return g->gr_gid;
}

TEST_F(SentrabelProgram, OpensBothDataFoldersToTheGroupWithInheritance) {
    machine.WriteFile("C:\\ProgramData\\Kestrovan\\Velquor\\velquor.mdb", "db");
    machine.WriteFile("C:\\DatenJ\\Archiv\\alt.mdb", "db");
    SetFolder("DB_PFAD_N", "C:\\ProgramData\\Kestrovan\\Velquor\\");
    SetFolder("DB_PFAD_J", "C:\\DatenJ\\");
    const fs::path n = machine.Host("C:\\ProgramData\\Kestrovan\\Velquor");
    const fs::path j = machine.Host("C:\\DatenJ");
    ::setenv("KESTROVAN_AUTHENTICATED_GROUP", std::to_string(kTestGroup).c_str(), 1);
    // The juridical folder already lets the group read: that stays and becomes full control.
    ASSERT_EQ(
        plat::security::SetNamedSecurityInfo(
            "C:\\DatenJ", plat::security::SE_FILE_OBJECT, plat::security::DACL_SECURITY_INFORMATION,
            [&] {
                plat::security::SecurityDescriptor sd;
                plat::security::GetNamedSecurityInfo("C:\\DatenJ", plat::security::SE_FILE_OBJECT,
                                                     plat::security::DACL_SECURITY_INFORMATION,
                                                     &sd);
                sd.dacl.access.push_back({plat::security::AclEntry::Tag::Group, kTestGroup, 5});
                sd.dacl.access.push_back({plat::security::AclEntry::Tag::Mask, 0, 5});
                return sd.dacl;
            }()),
        0);
    ::unsetenv("KESTROVAN_AUTHENTICATED_GROUP");
    ASSERT_FALSE(MemberCanWriteIn(n));
    ASSERT_FALSE(MemberCanWriteIn(j));

    const auto run = Run();
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_TRUE(MemberCanWriteIn(n));
    EXPECT_TRUE(MemberCanWriteIn(j));
    EXPECT_TRUE(MemberCanWriteIn(j / "Archiv"));
    EXPECT_TRUE(AsUser(user, {kTestGroup}, [&] { return CanWriteFile(n / "velquor.mdb"); }));
    // Someone outside the group gains nothing.
    EXPECT_FALSE(AsUser(user, {}, [&] { return CanWriteFile(n / "other.txt"); }));
}

// The juridical folder is skipped only when its name equals the natural one up to the case of A
// to Z. Two host folders whose names differ only in case make a second grant visible: the
// machine takes the folder whose name matches exactly.
TEST_F(SentrabelProgram, SecondFolderIsSkippedOnlyWhenItDiffersInTheCaseOfAToZ) {
    struct Row {
        const char* name;
        const char* natural;
        const char* juridical;
        bool juridicalGranted;
    };
    const Row rows[] = {
        {"other folder", "C:\\Nat\\", "C:\\Jur\\", true},
        {"same name in other case", "C:\\Daten\\", "C:\\DATEN\\", false},
        {"umlaut in other case", "C:\\Daten\xC3\xA4\\", "C:\\Daten\xC3\x84\\", true},
    };
    for (const auto& row : rows) {
        testsupport::TestMachine fresh;
        fs::create_directories(fresh.Root() / "drive_c");
        // Host folders named exactly as the values are written.
        const std::string n = std::string(row.natural).substr(3, std::strlen(row.natural) - 4);
        const std::string j = std::string(row.juridical).substr(3, std::strlen(row.juridical) - 4);
        fs::create_directory(fresh.Root() / "drive_c" / n);
        fs::create_directory(fresh.Root() / "drive_c" / j);
        SetFolder("DB_PFAD_N", row.natural);
        SetFolder("DB_PFAD_J", row.juridical);
        const auto run = Run();
        EXPECT_EQ(run.exitCode, 0) << row.name;
        EXPECT_TRUE(MemberCanWriteIn(fresh.Root() / "drive_c" / n)) << row.name;
        EXPECT_EQ(MemberCanWriteIn(fresh.Root() / "drive_c" / j), row.juridicalGranted) << row.name;
    }
}

TEST_F(SentrabelProgram, MissingFolderOrValueLeavesTheOtherFolderHandled) {
    machine.WriteFile("C:\\DatenJ\\velquorJur.mdb", "db");
    struct Row {
        const char* name;
        std::optional<std::string> n;
    };
    const Row rows[] = {{"natural folder missing on disk", "C:\\Gibtsnicht\\"},
                        {"natural value missing", std::nullopt}};
    for (const auto& row : rows) {
        HKEY key = 0;
        ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, kProductKey, &key), 0);
        RegDeleteValue(key, "DB_PFAD_N");
        RegCloseKey(key);
        if (row.n) SetFolder("DB_PFAD_N", *row.n);
        SetFolder("DB_PFAD_J", "c:\\datenj\\");
        const auto run = Run();
        EXPECT_EQ(run.exitCode, 0) << row.name;
        EXPECT_TRUE(MemberCanWriteIn(machine.Host("C:\\DatenJ"))) << row.name;
        EXPECT_FALSE(fs::exists(machine.Host("C:\\Gibtsnicht"))) << row.name;
    }
}

TEST_F(SentrabelProgram, NoKeyEndsAtOnceWithZero) {
    const auto run = Run();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errorOutput, "");
}

TEST_F(SentrabelProgram, WithoutAdministratorRightsItDoesNotRunAndChangesNothing) {
    machine.WriteFile("C:\\Daten\\velquor.mdb", "db");
    SetFolder("DB_PFAD_N", "C:\\Daten\\");
    // A pkexec that refuses, as when the user cancels the request, and no pkexec at all.
    struct Row {
        const char* name;
        std::string path;
    };
    const Row rows[] = {{"refused", testsupport::InstallFakePkexec(machine)},
                        {"no pkexec", "/nonexistent"}};
    for (const auto& row : rows) {
        const auto run = Run({{"PATH", row.path}, {"RECORD_EXIT", "126"}}, user);
        EXPECT_NE(run.exitCode, 0) << row.name;
        EXPECT_NE(run.errorOutput.find("administrator rights"), std::string::npos)
            << row.name << ": " << run.errorOutput;
        EXPECT_NE(run.errorOutput.find("Nothing was changed"), std::string::npos) << row.name;
        EXPECT_FALSE(MemberCanWriteIn(machine.Host("C:\\Daten"))) << row.name;
    }
    // pkexec was asked to run the program itself, by its absolute path, on this machine; the
    // caller's group and test settings stay behind.
    const std::string calls = testsupport::FakePkexecCalls(machine);
    EXPECT_NE(calls.find("|" + fs::canonical(program).string() +
                         "|--kestrovan-env=KESTROVAN_ROOT=" + machine.Root().string()),
              std::string::npos)
        << calls;
    EXPECT_EQ(calls.find("AUTHENTICATED_GROUP"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("MESSAGEBOX_LOG"), std::string::npos) << calls;
}

// pkexec hands over a clean environment: the machine comes from the arguments, and nothing
// else the caller offers is taken, so the folder goes to the users group, not the caller's.
TEST_F(SentrabelProgram, RunThroughPkexecWorksOnTheMachineTheFirstRunNamedAndTakesNoGroup) {
    const auto users = UsersGroup();
    if (!users) GTEST_SKIP() << "needs the group users";
    machine.WriteFile("C:\\Daten\\velquor.mdb", "db");
    SetFolder("DB_PFAD_N", "C:\\Daten\\");
    const auto run = RunElevated(machine.Root());
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    // The caller's group first: the probe file the other check leaves would be the user's.
    EXPECT_FALSE(MemberCanWriteIn(machine.Host("C:\\Daten"), kTestGroup));
    EXPECT_TRUE(MemberCanWriteIn(machine.Host("C:\\Daten"), *users));
}

// A run as root on a caller's behalf works on the machine root the administrator configured and
// on no other: not on one the caller names, not without the setting. A program that such a run
// starts (the administration tool starts this one) is part of that run: it is told nothing on
// its command line, keeps the caller's PKEXEC_UID, and still works on the configured root, not
// on root's own default root below the HOME it inherited.
TEST_F(SentrabelProgram, ARunForACallerWorksOnTheConfiguredRootAlone) {
    machine.WriteFile("C:\\Daten\\velquor.mdb", "db");
    SetFolder("DB_PFAD_N", "C:\\Daten\\");
    const fs::path daten = machine.Host("C:\\Daten");
    const fs::path other = machine.Root().string() + "-other";
    fs::create_directory(other);
    const fs::path home = machine.Root().string() + "-home";
    fs::create_directory(home);

    const auto elsewhere = RunElevated(other, machine.Root());
    EXPECT_EQ(elsewhere.exitCode, plat::security::kExitNoElevation) << elsewhere.errorOutput;
    EXPECT_NE(elsewhere.errorOutput.find("the one the administrator configured is " +
                                         machine.Root().string()),
              std::string::npos)
        << elsewhere.errorOutput;
    EXPECT_TRUE(fs::is_empty(other)) << "nothing laid out where the caller pointed";

    const auto unset = RunElevated(machine.Root(), fs::path());
    EXPECT_EQ(unset.exitCode, plat::security::kExitNoElevation) << unset.errorOutput;
    EXPECT_NE(unset.errorOutput.find("No system-wide machine root is configured"),
              std::string::npos)
        << unset.errorOutput;
    EXPECT_TRUE(WithoutAcl(daten));

    accounts.ConfigureSystemRoot(machine.Root());
    const auto child = testsupport::RunProgram(
        "/usr/bin/env", {"-i", "PKEXEC_UID=" + std::to_string(user.uid), "HOME=" + home.string(),
                         "KESTROVAN_ROOT=" + machine.Root().string(), program.string()});
    EXPECT_EQ(child.exitCode, 0) << child.errorOutput;
    EXPECT_FALSE(WithoutAcl(daten)) << "the data folder got its grant";
    EXPECT_TRUE(fs::is_empty(home)) << "nothing laid out below the inherited home";
    fs::remove_all(other);
    fs::remove_all(home);
}

// Run as root for a caller, the program acts only on a machine that only root can change:
// anything else could have been prepared by the caller (a data folder value of their choosing,
// links in the registry).
TEST_F(SentrabelProgram, ElevatedRunRefusesAMachineRootThatOthersCanChange) {
    struct Row {
        const char* name;
        // Spoils the machine; gives back the root to name to the program.
        std::function<fs::path(const testsupport::TestMachine&)> spoil;
        const char* why = "can be changed by others";
    };
    const Row rows[] = {
        {"the caller's own machine",
         [&](const testsupport::TestMachine& m) {
             testsupport::GiveMachineTo(m, user);
             return m.Root();
         }},
        {"root folder writable by its group",
         [](const testsupport::TestMachine& m) {
             fs::permissions(m.Root(), fs::perms::group_write, fs::perm_options::add);
             return m.Root();
         }},
        {"registry writable by everyone",
         [](const testsupport::TestMachine& m) {
             fs::permissions(m.Root() / "registry", fs::perms::all);
             return m.Root();
         }},
        {"machine hive the caller's",
         [&](const testsupport::TestMachine& m) {
             EXPECT_EQ(::chown((m.Root() / "registry" / "machine").c_str(), user.uid, user.gid), 0);
             return m.Root();
         }},
        {"machine hive open to the caller by its access list",
         [&](const testsupport::TestMachine& m) {
             const std::string entry = "u:" + std::to_string(user.uid) + ":rwx";
             const auto set = testsupport::RunProgram(
                 "/usr/bin/setfacl", {"-m", entry, (m.Root() / "registry" / "machine").string()});
             EXPECT_EQ(set.exitCode, 0) << set.errorOutput;
             return m.Root();
         }},
        {"root named through a link",
         [](const testsupport::TestMachine& m) {
             const fs::path link = m.Root() / "drive_c" / "Users" / "Public" / "root";
             fs::create_directory_symlink(m.Root(), link);
             return link;
         },
         "is a link"},
        {"root not laid out yet",
         [](const testsupport::TestMachine& m) {
             return m.Root() / "drive_c" / "ProgramData" / "notyet";
         },
         "not laid out"},
        {"folder above the root the caller's",
         [&](const testsupport::TestMachine& m) {
             const fs::path above = m.Root().string() + "-above";
             fs::create_directory(above);
             EXPECT_EQ(::chown(above.c_str(), user.uid, user.gid), 0);
             fs::rename(m.Root(), above / "root");
             return above / "root";
         }},
    };
    for (const auto& row : rows) {
        testsupport::TestMachine fresh;
        fresh.WriteFile("C:\\Daten\\velquor.mdb", "db");
        SetFolder("DB_PFAD_N", "C:\\Daten\\");
        const fs::path root = row.spoil(fresh);
        const bool existed = fs::exists(root);
        // Even configured by the administrator, such a root is refused.
        const auto run = RunElevated(root);
        EXPECT_EQ(run.exitCode, plat::security::kExitNoElevation) << row.name;
        EXPECT_NE(run.errorOutput.find(row.why), std::string::npos)
            << row.name << ": " << run.errorOutput;
        EXPECT_TRUE(WithoutAcl(root / "drive_c" / "Daten")) << row.name;
        EXPECT_EQ(fs::exists(root), existed) << row.name << ": nothing is laid out";
        if (!fs::exists(fresh.Root())) {  // moved below the caller's folder: put back
            fs::rename(root, fresh.Root());
            fs::remove(root.parent_path());
        }
    }
}

// Links and second names are never followed, whoever planted them, and nothing outside the
// machine root is opened.
TEST_F(SentrabelProgram, GrantFollowsNoLinkAndOpensNothingOutsideTheMachine) {
    const fs::path outside = machine.Root().string() + "-outside";
    const fs::path c = machine.Root() / "drive_c";
    struct Row {
        const char* name;
        const char* folder;
        fs::path target;
    };
    const Row rows[] = {
        {"the folder is a link", "C:\\Link\\", outside},
        {"a link on the way", "C:\\Link\\Sub\\", outside / "Sub"},
        {"a file with a second name", "C:\\Daten\\secret.txt", outside / "secret.txt"},
        {"a drive outside the machine", "D:\\Sub\\", outside / "Sub"},
    };
    for (const auto& row : rows) {
        fs::remove_all(outside);
        fs::remove_all(c / "Daten");
        fs::remove(c / "Link");
        fs::remove(machine.Root() / "dosdevices" / "d:");
        fs::create_directories(outside / "Sub");
        std::ofstream(outside / "secret.txt") << "secret";
        fs::create_directory_symlink(outside, c / "Link");
        fs::create_directory(c / "Daten");
        fs::create_hard_link(outside / "secret.txt", c / "Daten" / "secret.txt");
        fs::create_directory_symlink(outside, machine.Root() / "dosdevices" / "d:");
        SetFolder("DB_PFAD_N", row.folder);
        const auto run = Run();
        EXPECT_EQ(run.exitCode, 0) << row.name << ": " << run.errorOutput;
        EXPECT_TRUE(WithoutAcl(row.target)) << row.name;
        EXPECT_TRUE(WithoutAcl(outside)) << row.name;
    }
    fs::remove_all(outside);
}

// On a machine root of the caller's own, the caller holds every right already: the program
// does its work at once, with the caller's own settings, and never asks pkexec.
TEST_F(SentrabelProgram, OnTheCallersOwnMachineItWorksWithoutPkexec) {
    machine.WriteFile("C:\\Daten\\velquor.mdb", "db");
    SetFolder("DB_PFAD_N", "C:\\Daten\\");
    const std::string path = testsupport::InstallFakePkexec(machine);
    testsupport::GiveMachineTo(machine, user);
    const auto run = Run({{"PATH", path}, {"RECORD_EXIT", "126"}}, user);
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_EQ(testsupport::FakePkexecCalls(machine), "");
    plat::security::SecurityDescriptor sd;
    ASSERT_EQ(plat::security::GetNamedSecurityInfo("C:\\Daten", plat::security::SE_FILE_OBJECT,
                                                   plat::security::DACL_SECURITY_INFORMATION, &sd),
              0);
    EXPECT_EQ(plat::security::EffectivePermissions(
                  sd.dacl.access, {plat::security::PosixTrustee::Kind::Group, kTestGroup}),
              7u);
}

}  // namespace
