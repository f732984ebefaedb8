/*
 * Tests how the security layer maps Windows-style SIDs and explicit-access grants onto POSIX
 * users, groups and ACLs, first on in-memory entry lists and then on real files, registry keys and
 * owners. The pure tests parse SIDs, resolve them to host trustees and check that SetEntriesInAcl
 * merges a grant without changing what anyone else may effectively do. The on-disk fixtures need
 * root and the nobody account, point the authenticated-users group at the test group through the
 * environment, and check access as another user with AsUser. A further fixture adds a second group
 * member who renames folders between the read and the write of a list, or while a grant is carried
 * down, to show that a list lands only on the folder it was read from and that only that folder is
 * walked. The last tests cover the elevation argument list and the records a root run hands back
 * on standard output.
 */
#include "platform/security/security.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "platform/registry/registry.h"
#include "platform/security/handback.h"
#include "tests/support/Accounts.h"
#include "tests/support/AsUser.h"
#include "tests/support/TestMachine.h"

namespace {

using namespace plat::security;
using Tag = AclEntry::Tag;
namespace fs = std::filesystem;
using testsupport::AsUser;
using testsupport::CanWriteFile;
using testsupport::kTestGroup;

// A parse failure is recorded with the text, but the default Sid is still returned, so the calling
// test keeps running.
Sid ParsedSid(std::string_view text) {
    Sid sid;
    EXPECT_TRUE(ConvertStringSidToSid(text, &sid)) << text;
    return sid;
}

TEST(SidText, ParsesAndFormatsWellKnownAndRejectsMalformed) {
    struct Row {
        const char* text;
        bool valid;
        const char* formatted;
    };
    // The rows show the following cases. A lowercase "s-" is accepted, and a hex authority "0x1"
    // is formatted back as decimal "1". The sub-authority 4294967295 fits and 4294967296 does not.
    // A bare authority such as "S-1-5" is valid, while sixteen sub-authorities are too many.
    // Revision 2, a trailing dash, trailing characters and a wrong leading letter are all
    // rejected.
    const Row rows[] = {
        {"S-1-1-0", true, "S-1-1-0"},
        {"S-1-5-11", true, "S-1-5-11"},
        {"s-1-5-32-544", true, "S-1-5-32-544"},
        {"S-1-0x1-0", true, "S-1-1-0"},
        {"S-1-22-1-4294967295", true, "S-1-22-1-4294967295"},
        {"S-1-5", true, "S-1-5"},
        {"S-1", false, nullptr},
        {"S-2-5-11", false, nullptr},
        {"S-1-5-", false, nullptr},
        {"S-1-5-11x", false, nullptr},
        {"S-1-5-4294967296", false, nullptr},
        {"X-1-5-11", false, nullptr},
        {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto& row : rows) {
        Sid sid;
        // Only rows expected to parse are formatted back, so a rejected text's Sid is never
        // inspected.
        EXPECT_EQ(ConvertStringSidToSid(row.text, &sid), row.valid) << row.text;
        if (row.valid) {
            EXPECT_EQ(ConvertSidToStringSid(sid), row.formatted) << row.text;
        }
    }
    // Building the SID from the named authority and RID must give the same value as parsing its
    // text form.
    EXPECT_EQ(Sid::Make(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID}),
              ParsedSid("S-1-5-11"));
}

class TrusteeTest : public ::testing::Test {
  protected:
    // Tests set the group variable freely, so clearing it here keeps a stale group from reaching
    // later tests.
    void TearDown() override { ::unsetenv("KESTROVAN_AUTHENTICATED_GROUP"); }
};

TEST_F(TrusteeTest, WellKnownSidsMapToHostTrustees) {
    using K = PosixTrustee::Kind;
    ::setenv("KESTROVAN_AUTHENTICATED_GROUP", "4321", 1);
    struct Row {
        const char* sid;
        plat::LONG rc;
        K kind;
        std::uint32_t id;
    };
    // With the group set to 4321, the mappings are as follows. Everyone becomes the Other entry.
    // Administrators and the local system both become uid 0. S-1-22-1-N and S-1-22-2-N become user
    // N and group N. A domain SID has no mapping.
    const Row rows[] = {
        {"S-1-1-0", 0, K::Other, 0},
        {"S-1-5-11", 0, K::Group, 4321},
        {"S-1-5-32-544", 0, K::User, 0},
        {"S-1-5-18", 0, K::User, 0},
        {"S-1-22-1-1000", 0, K::User, 1000},
        {"S-1-22-2-50", 0, K::Group, 50},
        {"S-1-5-21-1-2-3-500", plat::ERROR_NONE_MAPPED, K::Other, 0},
    };
    for (const auto& row : rows) {
        PosixTrustee t;
        ASSERT_EQ(LookupTrustee(ParsedSid(row.sid), &t), row.rc) << row.sid;
        // After a failed lookup, t holds nothing to check.
        if (row.rc != 0) continue;
        EXPECT_EQ(t.kind, row.kind) << row.sid;
        // An Other trustee carries no id, so the id is compared only for users and groups.
        if (row.kind != K::Other) {
            EXPECT_EQ(t.id, row.id) << row.sid;
        }
    }
}

TEST_F(TrusteeTest, AuthenticatedUsersGroupIsUsersByDefaultAndNamedBySetting) {
    // The default is checked only on hosts that have a "users" group, because without it the
    // variable's absence has nothing to compare against.
    if (::getgrnam("users")) {
        ::unsetenv("KESTROVAN_AUTHENTICATED_GROUP");
        EXPECT_EQ(AuthenticatedUsersGroup(), ::getgrnam("users")->gr_gid);
    }
    ::setenv("KESTROVAN_AUTHENTICATED_GROUP", "root", 1);
    // A group name is resolved through the group database, so "root" gives gid 0.
    EXPECT_EQ(AuthenticatedUsersGroup(), 0u);
    ::setenv("KESTROVAN_AUTHENTICATED_GROUP", "no-such-group-here", 1);
    // An unknown group name yields no group, and S-1-5-11 then has no mapping.
    EXPECT_FALSE(AuthenticatedUsersGroup());
    PosixTrustee t;
    EXPECT_EQ(LookupTrustee(ParsedSid("S-1-5-11"), &t), plat::ERROR_NONE_MAPPED);
}

// The merge, on entry lists alone: what the trustee held stays, nobody else gains or loses.
TEST_F(TrusteeTest, GrantMergesIntoTheListAndKeepsEveryoneElsesRights) {
    ::setenv("KESTROVAN_AUTHENTICATED_GROUP", "4321", 1);
    // The authenticated-users SID maps to group 4321 through the variable set above, and everyone
    // maps to the Other entry.
    const Sid users = ParsedSid("S-1-5-11");
    const Sid everyone = ParsedSid("S-1-1-0");
    const PosixTrustee group{PosixTrustee::Kind::Group, 4321};
    const PosixTrustee bob{PosixTrustee::Kind::User, 1234};
    const PosixTrustee other{PosixTrustee::Kind::Other, 0};
    struct Row {
        const char* name;
        std::vector<AclEntry> before;
        Sid trustee;
        std::vector<AclEntry> after;
    };
    const std::vector<AclEntry> minimal{
        {Tag::UserObj, 0, 7}, {Tag::GroupObj, 0, 5}, {Tag::Other, 0, 5}};
    // Take row three as an example. User 1234 holds 7, but the old mask of 5 lets only 5 through.
    // The grant raises the mask to 7, so the user entry and the owning group are cut to 5, keeping
    // their effective rights unchanged.
    const Row rows[] = {
        {"minimal list gets a group entry and a mask",
         minimal,
         users,
         {{Tag::UserObj, 0, 7},
          {Tag::GroupObj, 0, 5},
          {Tag::Other, 0, 5},
          {Tag::Group, 4321, 7},
          {Tag::Mask, 0, 7}}},
        {"rights the group held are kept and completed",
         {{Tag::UserObj, 0, 7},
          {Tag::GroupObj, 0, 5},
          {Tag::Group, 4321, 4},
          {Tag::Mask, 0, 5},
          {Tag::Other, 0, 0}},
         users,
         {{Tag::UserObj, 0, 7},
          {Tag::GroupObj, 0, 5},
          {Tag::Group, 4321, 7},
          {Tag::Mask, 0, 7},
          {Tag::Other, 0, 0}}},
        {"a user the old mask held back is not widened with it",
         {{Tag::UserObj, 0, 7},
          {Tag::User, 1234, 7},
          {Tag::GroupObj, 0, 7},
          {Tag::Mask, 0, 5},
          {Tag::Other, 0, 0}},
         users,
         {{Tag::UserObj, 0, 7},
          {Tag::User, 1234, 5},
          {Tag::GroupObj, 0, 5},
          {Tag::Mask, 0, 7},
          {Tag::Other, 0, 0},
          {Tag::Group, 4321, 7}}},
        {"everyone is the other entry, the mask stays",
         {{Tag::UserObj, 0, 7},
          {Tag::User, 1234, 7},
          {Tag::GroupObj, 0, 5},
          {Tag::Mask, 0, 5},
          {Tag::Other, 0, 4}},
         everyone,
         {{Tag::UserObj, 0, 7},
          {Tag::User, 1234, 7},
          {Tag::GroupObj, 0, 5},
          {Tag::Mask, 0, 5},
          {Tag::Other, 0, 7}}},
    };
    for (const auto& row : rows) {
        Acl before;
        before.access = row.before;
        // GENERIC_ALL shows up as 7 (read, write, execute) in the expected lists.
        const EXPLICIT_ACCESS entry{GENERIC_ALL, GRANT_ACCESS, NO_INHERITANCE, row.trustee};
        Acl after;
        ASSERT_EQ(SetEntriesInAcl({&entry, 1}, before, &after), 0) << row.name;
        // Entry order in the result is not fixed (row three appends the group), so both lists are
        // sorted by tag and id before comparing.
        auto sorted = [](std::vector<AclEntry> v) {
            std::sort(v.begin(), v.end(), [](const AclEntry& a, const AclEntry& b) {
                return std::tie(a.tag, a.id) < std::tie(b.tag, b.id);
            });
            return v;
        };
        EXPECT_EQ(sorted(after.access), sorted(row.after)) << row.name;
        // A grant with NO_INHERITANCE must not start a default list.
        EXPECT_TRUE(after.defaults.empty()) << row.name;
        // What each trustee may really do, before against after.
        for (const auto& who : {bob, other}) {
            // Granting everyone changes the Other entry on purpose, so that one pair is exempt.
            if (row.trustee == everyone && who.kind == PosixTrustee::Kind::Other) continue;
            EXPECT_EQ(EffectivePermissions(after.access, who),
                      EffectivePermissions(row.before, who))
                << row.name;
        }
        // Whatever the group held before, it ends with the full 7.
        if (row.trustee == users) {
            EXPECT_EQ(EffectivePermissions(after.access, group), 7u) << row.name;
        }
    }
}

TEST_F(TrusteeTest, InheritableGrantOnAFolderStartsADefaultListAndRejectsWhatItCannotDo) {
    ::setenv("KESTROVAN_AUTHENTICATED_GROUP", "4321", 1);
    // The folder's mask of 5 limits its owning group to 5. The grant must still reach the group's
    // default entry at 7.
    Acl folder;
    folder.container = true;
    folder.access = {
        {Tag::UserObj, 0, 7}, {Tag::GroupObj, 0, 7}, {Tag::Mask, 0, 5}, {Tag::Other, 0, 5}};
    const EXPLICIT_ACCESS grant{GENERIC_ALL, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT,
                                ParsedSid("S-1-5-11")};
    Acl merged;
    ASSERT_EQ(SetEntriesInAcl({&grant, 1}, folder, &merged), 0);
    // The defaults start from what the folder itself gives (group as the mask let it through).
    EXPECT_EQ(EffectivePermissions(merged.defaults, {PosixTrustee::Kind::Group, 4321}), 7u);
    EXPECT_EQ(EffectivePermissions(merged.defaults, {PosixTrustee::Kind::Other, 0}), 5u);
    // The inheritable grant leaves exactly one carry-down entry for what already exists below the
    // folder.
    ASSERT_EQ(merged.carryDown.size(), 1u);

    const EXPLICIT_ACCESS deny{GENERIC_ALL, DENY_ACCESS, NO_INHERITANCE, ParsedSid("S-1-1-0")};
    // A deny has no POSIX form and is refused as a parameter error. An unmapped domain SID is
    // refused as ERROR_NONE_MAPPED.
    EXPECT_EQ(SetEntriesInAcl({&deny, 1}, folder, &merged), plat::ERROR_INVALID_PARAMETER);
    const EXPLICIT_ACCESS unmapped{GENERIC_ALL, GRANT_ACCESS, NO_INHERITANCE,
                                   ParsedSid("S-1-5-21-9-9-9-9")};
    EXPECT_EQ(SetEntriesInAcl({&unmapped, 1}, folder, &merged), plat::ERROR_NONE_MAPPED);
}

// --- on real files and keys ------------------------------------------------------------------

class SecurityOnDisk : public TrusteeTest {
  protected:
    // Every on-disk test runs as root and switches to nobody. With umask 022, new files are not
    // group-writable on their own, so only the grant can open them.
    void SetUp() override {
        if (!testsupport::IsRoot() || !testsupport::Nobody())
            GTEST_SKIP() << "needs root and the account nobody";
        user = *testsupport::Nobody();
        ::setenv("KESTROVAN_AUTHENTICATED_GROUP", std::to_string(kTestGroup).c_str(), 1);
        ::umask(022);
    }
    testsupport::TestMachine machine;
    testsupport::TestUser user{};
};

// The symlink and the hard link lead out of the folder. The hard link shares its inode with
// secret.txt, so changing its list would change the outside file too.
TEST_F(SecurityOnDisk, InheritableGrantOpensFolderAndWhatExistsBelowItToTheGroupOnly) {
    machine.WriteFile("C:\\Data\\velquor.mdb", "db");
    machine.WriteFile("C:\\Data\\Sub\\inner.mdb", "db");
    machine.WriteFile("C:\\Outside\\secret.txt", "secret");
    const fs::path data = machine.Host("C:\\Data");
    fs::create_symlink(machine.Host("C:\\Outside"), data / "link");
    fs::create_hard_link(machine.Host("C:\\Outside\\secret.txt"), data / "hardlink.txt");
    const std::vector<gid_t> member{kTestGroup};

    auto canWriteEverywhere = [&] {
        return CanWriteFile(data / "new.txt") && CanWriteFile(data / "velquor.mdb") &&
               CanWriteFile(data / "Sub" / "inner.mdb") && CanWriteFile(data / "Sub" / "new.txt");
    };
    // The user is already a group member here, so this shows that membership alone does not open
    // the folder.
    EXPECT_FALSE(AsUser(user, member, canWriteEverywhere)) << "open before the grant";

    SecurityDescriptor sd;
    // The lowercase path with a trailing backslash still resolves to the folder written as
    // "C:\Data".
    ASSERT_EQ(GetNamedSecurityInfo("c:\\data\\", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, &sd),
              0);
    const EXPLICIT_ACCESS grant{GENERIC_ALL, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT,
                                ParsedSid("S-1-5-11")};
    Acl merged;
    ASSERT_EQ(SetEntriesInAcl({&grant, 1}, sd.dacl, &merged), 0);
    ASSERT_EQ(SetNamedSecurityInfo("c:\\data\\", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, merged),
              0);

    EXPECT_TRUE(AsUser(user, member, canWriteEverywhere));
    // Not a member of the group: nothing changed for them.
    EXPECT_FALSE(AsUser(user, {}, [&] { return CanWriteFile(data / "other.txt"); }));
    // A folder made afterwards inherits the grant.
    fs::create_directory(data / "Later");
    // A folder created after the grant picks up the default list that the grant set on its parent.
    EXPECT_TRUE(AsUser(user, member, [&] { return CanWriteFile(data / "Later" / "x.txt"); }));
    // Neither link was followed: what they point to is as it was.
    EXPECT_FALSE(AsUser(user, member, [&] {
        // Both targets stay closed, so neither the symlink nor the hard-linked file was rewritten
        // by the carry-down.
        return CanWriteFile(machine.Host("C:\\Outside\\secret.txt")) ||
               CanWriteFile(machine.Host("C:\\Outside\\new.txt"));
    }));
    // A data file does not become a program.
    EXPECT_EQ(fs::status(data / "velquor.mdb").permissions() & fs::perms::group_exec,
              fs::perms::none);
}

TEST_F(SecurityOnDisk, EveryoneOnAKeyLetsAnyUserWriteValuesInItAndBelow) {
    using namespace plat::reg;
    HKEY key = 0;
    // The subkey is created first, so the grant has an existing key below it to reach.
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Printer\\Sub", &key), 0);
    RegCloseKey(key);
    // Values are written in the key itself, in its existing subkey and in a subkey created
    // afterwards. The whole write succeeds only if all three work.
    auto writeValues = [] {
        HKEY k = 0;
        const std::uint8_t data[] = {'1', 0};
        bool ok = RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Printer", &k) == 0 &&
                  RegSetValueEx(k, "Top", REG_SZ, data, 2) == 0;
        RegCloseKey(k);
        ok = ok && RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Printer\\Sub", &k) == 0 &&
             RegSetValueEx(k, "Below", REG_SZ, data, 2) == 0;
        RegCloseKey(k);
        ok = ok && RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Printer\\New", &k) == 0 &&
             RegSetValueEx(k, "Fresh", REG_SZ, data, 2) == 0;
        RegCloseKey(k);
        return ok;
    };
    EXPECT_FALSE(AsUser(user, {}, writeValues)) << "open before the grant";

    // Opening with a lowercase path succeeds, which shows that key lookup accepts a different
    // case.
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "software\\printer", &key), 0);
    SecurityDescriptor sd;
    ASSERT_EQ(GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, &sd), 0);
    const EXPLICIT_ACCESS grant{GENERIC_ALL, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT,
                                ParsedSid("S-1-1-0")};
    Acl merged;
    ASSERT_EQ(SetEntriesInAcl({&grant, 1}, sd.dacl, &merged), 0);
    EXPECT_EQ(SetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, merged), 0);
    RegCloseKey(key);

    EXPECT_TRUE(AsUser(user, {}, writeValues));
    // The key beside it is as closed as before.
    EXPECT_FALSE(AsUser(user, {}, [] {
        HKEY k = 0;
        return RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Elsewhere", &k) == 0;
    }));
    // The named form reads the same list back.
    SecurityDescriptor named;
    ASSERT_EQ(GetNamedSecurityInfo("MACHINE\\SOFTWARE\\Printer", SE_REGISTRY_KEY,
                                   DACL_SECURITY_INFORMATION, &named),
              0);
    // Everyone was granted, so the Other entry read back through the named path is 7.
    EXPECT_EQ(EffectivePermissions(named.dacl.access, {PosixTrustee::Kind::Other, 0}), 7u);
}

TEST_F(SecurityOnDisk, OwnerIsAdministratorsForRootAndTheLinkItselfForALink) {
    machine.WriteFile("C:\\Users\\Public\\root.ini", "x");
    machine.WriteFile("C:\\Users\\Public\\user.ini", "x");
    const fs::path userFile = machine.Host("C:\\Users\\Public\\user.ini");
    // One file is handed to the user, and the link itself is given to the user with lchown while
    // its target stays root's.
    ASSERT_EQ(::chown(userFile.c_str(), user.uid, user.gid), 0);
    const fs::path link = machine.Host("C:\\Users\\Public") / "link.ini";
    fs::create_symlink(machine.Host("C:\\Users\\Public\\root.ini"), link);
    ASSERT_EQ(::lchown(link.c_str(), user.uid, user.gid), 0);

    struct Row {
        const char* path;
        std::string owner;
    };
    // Root is reported as Administrators and a user as S-1-22-1-uid. The link reports its own
    // owner rather than its target's.
    const Row rows[] = {
        {"C:\\Users\\Public\\root.ini", "S-1-5-32-544"},
        {"C:\\Users\\Public\\user.ini", "S-1-22-1-" + std::to_string(user.uid)},
        {"C:\\Users\\Public\\link.ini", "S-1-22-1-" + std::to_string(user.uid)},
    };
    for (const auto& row : rows) {
        SecurityDescriptor sd;
        ASSERT_EQ(GetNamedSecurityInfo(row.path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sd),
                  0)
            << row.path;
        EXPECT_EQ(ConvertSidToStringSid(sd.owner), row.owner) << row.path;
    }
    SecurityDescriptor sd;
    // A path that does not exist gives ERROR_FILE_NOT_FOUND, not a general failure.
    EXPECT_EQ(GetNamedSecurityInfo("C:\\Users\\Public\\missing.ini", SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION, &sd),
              plat::ERROR_FILE_NOT_FOUND);
}

// --- a data folder that a member of the group can change -------------------------------------

// The natural persons' data folder is open to the group already; a member of the group (a real
// second account) swaps what lies in it while the permission utility grants its lists.
class GrantInASharedFolder : public SecurityOnDisk {
  protected:
    void SetUp() override {
        SecurityOnDisk::SetUp();
        // When the base setup skipped the test, the rest of setup must not run.
        if (IsSkipped()) return;
        if (!accounts.Ready()) GTEST_SKIP() << accounts.Why();
        // A second real account is added and later used as a member of the test group.
        attacker = accounts.Add("velqattack");
        data = machine.Host("C:\\Daten");
        fs::create_directories(data);
        // The folder belongs to root and the test group with mode 02770. The setgid bit keeps new
        // entries in the group, and members may rename anything inside it.
        ASSERT_EQ(::chown(data.c_str(), 0, kTestGroup), 0);
        ASSERT_EQ(::chmod(data.c_str(), 02770), 0);
    }
    // Runs `fn` as the attacker, a member of the group.
    bool AsAttacker(const std::function<bool()>& fn) { return AsUser(attacker, {kTestGroup}, fn); }
    // Grant reads the list and writes it back in one step. GrantFrom takes a list that was already
    // read, so a test can change the folder in between.
    static plat::LONG Grant(const char* folder) {
        SecurityDescriptor sd;
        if (plat::LONG rc =
                GetNamedSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, &sd))
            return rc;
        return GrantFrom(folder, sd);
    }
    static plat::LONG GrantFrom(const char* folder, const SecurityDescriptor& sd) {
        const EXPLICIT_ACCESS grant{GENERIC_ALL, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT,
                                    ParsedSid("S-1-5-11")};
        Acl merged;
        if (plat::LONG rc = SetEntriesInAcl({&grant, 1}, sd.dacl, &merged)) return rc;
        return SetNamedSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, merged);
    }

    testsupport::IsolatedAccounts accounts;
    testsupport::TestUser attacker{};
    fs::path data;
};

// Between the read of a folder's list and its write, the member puts a folder of its own under
// the name and then the real one back: the list read from the member's folder (open to everyone)
// is never written onto the real one.
TEST_F(GrantInASharedFolder, AListIsWrittenOnlyOntoTheFolderItWasReadFrom) {
    // The real folder is closed to others with 0750 and holds a file the member must not be able
    // to write.
    const fs::path jur = data / "Jur";
    fs::create_directory(jur);
    ::chmod(jur.c_str(), 0750);
    std::ofstream(jur / "bilanz.mdb") << "Bilanz";
    // The member moves the real folder aside and creates its own under the name. With umask 0, the
    // new folder keeps 0777.
    ASSERT_TRUE(AsAttacker([&] {
        ::umask(0);
        return ::rename(jur.c_str(), (data / ".Jur").c_str()) == 0 &&
               ::mkdir(jur.c_str(), 0777) == 0;
    }));
    // The list is read from the member's folder, not the real one.
    SecurityDescriptor sd;
    ASSERT_EQ(
        GetNamedSecurityInfo("C:\\Daten\\Jur", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, &sd), 0);
    // The real folder is put back under the name before the write.
    ASSERT_TRUE(AsAttacker([&] {
        return ::rename(jur.c_str(), (data / ".Fremd").c_str()) == 0 &&
               ::rename((data / ".Jur").c_str(), jur.c_str()) == 0;
    }));

    // The write must fail with ERROR_ACCESS_DENIED, because the folder now under the name is not
    // the one the list was read from.
    EXPECT_EQ(GrantFrom("C:\\Daten\\Jur", sd), plat::ERROR_ACCESS_DENIED);
    // The real folder keeps its own list: the member's folder was open to everyone.
    EXPECT_EQ(fs::status(jur).permissions() & fs::perms::others_all, fs::perms::none);
    EXPECT_FALSE(AsAttacker([&] { return CanWriteFile(jur / "bilanz.mdb"); }));
    // Read again from the folder that is there, the list is written.
    EXPECT_EQ(Grant("C:\\Daten\\Jur"), 0);
    EXPECT_TRUE(AsAttacker([&] { return CanWriteFile(jur / "bilanz.mdb"); }));
    EXPECT_EQ(fs::status(jur).permissions() & fs::perms::others_all, fs::perms::none);
}

// While the grant is carried down, the member keeps exchanging two folders of the data folder:
// whatever folder receives the grant has its contents walked, and no other.
TEST_F(GrantInASharedFolder, TheFolderThatReceivesTheGrantIsTheFolderThatIsWalked) {
    // Two folders, each holding its own file, are the pair the member keeps swapping.
    for (const char* name : {"a", "b"}) {
        fs::create_directory(data / name);
        std::ofstream(data / name / "inner.mdb") << name;
    }
    // Held by what they are, whatever name they have at the moment.
    struct Held {
        int folder;
        int file;
    };
    // Descriptors opened with O_PATH stay bound to each folder and file, whatever name it has at
    // the moment.
    auto hold = [](const fs::path& p) { return ::open(p.c_str(), O_PATH | O_CLOEXEC); };
    const Held held[] = {{hold(data / "a"), hold(data / "a" / "inner.mdb")},
                         {hold(data / "b"), hold(data / "b" / "inner.mdb")}};
    // Going through the descriptor's /proc/self/fd path reaches the held inode even after it has
    // been renamed.
    auto viaFd = [](int fd) { return "/proc/self/fd/" + std::to_string(fd); };
    auto granted = [&](int fd) {
        // A non-empty access ACL attribute counts as granted.
        return ::getxattr(viaFd(fd).c_str(), "system.posix_acl_access", nullptr, 0) > 0;
    };
    // Both ACL attributes are removed and the mode restored, so each attempt starts ungranted.
    auto reset = [&](int fd, mode_t mode) {
        ::removexattr(viaFd(fd).c_str(), "system.posix_acl_access");
        ::removexattr(viaFd(fd).c_str(), "system.posix_acl_default");
        ::chmod(viaFd(fd).c_str(), mode);
    };
    const fs::path a = data / "a";
    const fs::path b = data / "b";
    // The member swaps the two folders atomically with RENAME_EXCHANGE, over and over, while the
    // loop below runs.
    testsupport::RepeatingAs exchanging(attacker, {kTestGroup}, [=] {
        ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    // The race is tried 300 times to give the swaps many chances to fall in the middle of a
    // carry-down.
    for (int attempt = 0; attempt < 300; ++attempt) {
        for (const auto& h : held) {
            reset(h.folder, 0755);
            reset(h.file, 0644);
        }
        ASSERT_EQ(Grant("C:\\Daten"), 0) << attempt;
        for (const auto& h : held)
            ASSERT_EQ(granted(h.folder), granted(h.file)) << "attempt " << attempt;
    }
    for (const auto& h : held) {
        ::close(h.folder);
        ::close(h.file);
    }
}

TEST(Elevation, ReRunCarriesTheMachineThroughPkexecsCleanEnvironment) {
    testsupport::TestMachine machine;
    ::setenv("KESTROVAN_AUTHENTICATED_GROUP", "staff", 1);
    // The extra argument stands in for the caller's own arguments and must come through last.
    char extra[] = "extra";
    char* original[] = {extra};
    // The group variable is set only while the arguments are built and removed right afterwards.
    const auto args = ElevationArguments("/opt/velquor/Sentrabel", original);
    ::unsetenv("KESTROVAN_AUTHENTICATED_GROUP");
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[0], "pkexec");
    EXPECT_EQ(args[1], "/opt/velquor/Sentrabel");
    // The machine root is passed as an explicit option because pkexec starts the program with a
    // cleared environment.
    EXPECT_EQ(args[2], "--kestrovan-env=KESTROVAN_ROOT=" + machine.Root().string());
    // The caller's group is the caller's choice, not the administrator's: it stays behind.
    for (const auto& a : args) EXPECT_EQ(a.find("AUTHENTICATED_GROUP"), std::string::npos) << a;
    EXPECT_EQ(args.back(), "extra");
}

}  // namespace

namespace {

// What a run as root writes back, as its standard output carries it.
std::string HandedBackOutput(const std::function<void()>& write) {
    // Standard output is pointed at a pipe while write runs, then restored. The pipe is then read
    // until the closed write end gives end of file.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // This flush sends earlier buffered output to the real stdout before the redirection.
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(fds[1], 1);
    write();
    // This flush puts everything write buffered into the pipe before fd 1 is restored.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return out;
}

}  // namespace

// Messages and the other records of a run as root share one format on one pipe: each comes back
// whole whatever its fields hold, and nothing else of the output is taken for a record.
TEST(HandedBack, EveryRecordComesBackWholeAndOtherOutputPassesThrough) {
    const std::string output = HandedBackOutput([] {
        // The message text holds a newline, a tab and the same byte that begins the record-shaped
        // lines below. Its fields must survive all three.
        plat::HandBackToCaller(plat::HandedBackMessage{"line\none\ttab \x1e", "Korrivel", 16});
        std::fputs("plain output\n", stdout);
        plat::HandBackToCaller(plat::HandedBackRecord{"TAKEN", {R"(c:\programdata\x\)"}});
        plat::HandBackToCaller(plat::HandedBackRecord{"EMPTY", {}});
        // These two lines begin like records but are not whole records, so they must come back as
        // plain text.
        std::fputs("\x1eVELQUOR\tbad\t41\n\x1eVELQUOR\tTAKEN\tzz\n", stdout);
    });
    std::string rest;
    const auto records = plat::ParseHandedBackRecords(output, &rest);
    // There are three records because the message itself counts as record 0, followed by TAKEN and
    // EMPTY.
    ASSERT_EQ(records.size(), 3u) << output;
    EXPECT_EQ(records[1].kind, "TAKEN");
    EXPECT_EQ(records[1].fields, std::vector<std::string>{R"(c:\programdata\x\)"});
    EXPECT_EQ(records[2].kind, "EMPTY");
    EXPECT_TRUE(records[2].fields.empty());
    EXPECT_EQ(rest, "plain output\n\x1eVELQUOR\tbad\t41\n\x1eVELQUOR\tTAKEN\tzz\n")
        << "a line that is no whole record passes as text";
    // ParseHandedBack returns only the message records, with text, caption and flags restored
    // exactly.
    const auto messages = plat::ParseHandedBack(output, &rest);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "line\none\ttab \x1e");
    EXPECT_EQ(messages[0].caption, "Korrivel");
    EXPECT_EQ(messages[0].flags, 16u);
}
