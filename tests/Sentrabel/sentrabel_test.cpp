#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "Sentrabel/DataFolderRights.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "tests/support/AsUser.h"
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

// The real program, run as a child process against the test's machine.
class SentrabelProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::IsRoot() || !testsupport::Nobody())
            GTEST_SKIP() << "needs root and the account nobody";
        user = *testsupport::Nobody();
        ::umask(022);
        program = testsupport::BinDir() / "Sentrabel";
    }
    testsupport::ProgramRun Run(std::map<std::string, std::optional<std::string>> env = {},
                                std::optional<testsupport::TestUser> as = std::nullopt,
                                std::vector<std::string> args = {}) {
        env.emplace("KESTROVAN_AUTHENTICATED_GROUP", std::to_string(kTestGroup));
        return testsupport::RunProgram(program, args, env, as);
    }
    bool MemberCanWriteIn(const fs::path& folder) {
        return AsUser(user, {kTestGroup}, [&] { return CanWriteFile(folder / "probe.txt"); });
    }
    testsupport::TestMachine machine;
    testsupport::TestUser user{};
    fs::path program;
};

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
    const fs::path fakeBin = machine.Root() / "fakebin";
    fs::create_directory(fakeBin);
    fs::permissions(fakeBin, fs::perms::all);
    fs::copy_file(testsupport::FixturesDir() / "record_args", fakeBin / "pkexec");
    fs::permissions(fakeBin / "pkexec", fs::perms::owner_all | fs::perms::others_read |
                                            fs::perms::others_exec | fs::perms::group_read |
                                            fs::perms::group_exec);
    struct Row {
        const char* name;
        std::string path;
    };
    const Row rows[] = {{"refused", fakeBin.string() + ":/usr/bin:/bin"},
                        {"no pkexec", "/nonexistent"}};
    for (const auto& row : rows) {
        const auto run = Run({{"PATH", row.path}, {"RECORD_EXIT", "126"}}, user);
        EXPECT_NE(run.exitCode, 0) << row.name;
        EXPECT_NE(run.errorOutput.find("administrator rights"), std::string::npos)
            << row.name << ": " << run.errorOutput;
        EXPECT_NE(run.errorOutput.find("Nothing was changed"), std::string::npos) << row.name;
        EXPECT_FALSE(MemberCanWriteIn(machine.Host("C:\\Daten"))) << row.name;
    }
    // pkexec was asked to run the program itself, by its absolute path, on this machine.
    const std::string calls = testsupport::ReadRecordedCalls(fakeBin / "pkexec");
    EXPECT_NE(calls.find("|" + fs::canonical(program).string() +
                         "|--kestrovan-env=KESTROVAN_ROOT=" + machine.Root().string()),
              std::string::npos)
        << calls;
}

TEST_F(SentrabelProgram, RunThroughPkexecWorksOnTheMachineTheFirstRunNamed) {
    machine.WriteFile("C:\\Daten\\velquor.mdb", "db");
    SetFolder("DB_PFAD_N", "C:\\Daten\\");
    // pkexec hands over a clean environment: the machine comes from the arguments.
    const auto run = testsupport::RunProgram(
        program,
        {"--kestrovan-env=KESTROVAN_ROOT=" + machine.Root().string(),
         "--kestrovan-env=KESTROVAN_AUTHENTICATED_GROUP=" + std::to_string(kTestGroup)},
        {{"PKEXEC_UID", std::to_string(user.uid)},
         {"KESTROVAN_ROOT", "/nonexistent/elsewhere"},
         {"KESTROVAN_AUTHENTICATED_GROUP", "root"}});
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_TRUE(MemberCanWriteIn(machine.Host("C:\\Daten")));
}

}  // namespace
