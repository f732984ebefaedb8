// The installer functions on real packages made by msibuild and read back by msiinfo.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>

#include "platform/machine/temporaries.h"
#include "platform/msi/msi.h"
#include "tests/support/Kill.h"
#include "tests/support/PackageTool.h"
#include "tests/support/TestMachine.h"

using namespace plat;
using namespace plat::msi;
using msitest::PackageContents;
namespace temporaries = plat::temporaries;
namespace fs = std::filesystem;

namespace {

using testsupport::InChild;

// Every package built in these tests starts with these three Property rows. The reads and the row
// counts below are checked against them.
const msitest::Rows kFolders = {{"PFAD_N", "C:\\Programme\\Velquor\\"},
                                {"DB_PFAD_N", "C:\\ProgramData\\Kestrovan\\Velquor\\"},
                                {"ProductName", "Velquor Client"}};

// Each test gets a freshly built package at the host path for C:\Setup\client.msi. TearDown
// demands the same open handle count as after SetUp, so each test must close every handle it
// opens, in failure branches too.
class MsiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // machine_.Host maps the Windows path to a host folder, so opens by "C:\\Setup\\..." and
        // by host path reach the same file.
        folder_ = machine_.Host("C:\\Setup");
        fs::create_directories(folder_);
        package_ = folder_ / "client.msi";
        msitest::BuildPackage(package_, {kFolders});
        // Taken after the package is built; this is the count TearDown compares against.
        baseHandles_ = OpenHandleCount();
    }
    void TearDown() override { EXPECT_EQ(OpenHandleCount(), baseHandles_) << "a handle leaked"; }

    // When the open fails, the failure is recorded and 0 comes back, so later calls on it fail
    // with the invalid handle code.
    MSIHANDLE Open(UINT mode = MSIDBOPEN_DIRECT) {
        MSIHANDLE db = 0;
        EXPECT_EQ(MsiOpenDatabaseA(package_.c_str(), mode, &db), ERROR_SUCCESS);
        return db;
    }

    // Runs one statement with its texts bound to the markers; returns MsiViewExecute's code.
    UINT Run(MSIHANDLE db, const char* sql, std::initializer_list<const char*> params) {
        MSIHANDLE view = 0;
        UINT rc = MsiDatabaseOpenViewA(db, sql, &view);
        if (rc != ERROR_SUCCESS) return rc;
        // There is one record field per marker, numbered from 1, so the first text binds to the
        // first question mark.
        MSIHANDLE rec = MsiCreateRecord(static_cast<UINT>(params.size()));
        UINT field = 1;
        for (const char* p : params) MsiRecordSetStringA(rec, field++, p);
        rc = MsiViewExecute(view, rec);
        // The record and the view are closed before returning, so Run leaves no handle open for
        // TearDown to count.
        MsiCloseHandle(rec);
        MsiCloseHandle(view);
        return rc;
    }

    // The value of one Property row read through the functions, or nothing when it is missing.
    std::optional<std::string> Read(MSIHANDLE db, const std::string& name) {
        MSIHANDLE view = 0;
        EXPECT_EQ(
            MsiDatabaseOpenViewA(db, "SELECT `Value` FROM `Property` WHERE `Property` = ?", &view),
            ERROR_SUCCESS);
        MSIHANDLE params = MsiCreateRecord(1);
        MsiRecordSetStringA(params, 1, name.c_str());
        EXPECT_EQ(MsiViewExecute(view, params), ERROR_SUCCESS);
        MsiCloseHandle(params);
        MSIHANDLE rec = 0;
        // When no row matches, the fetch gives ERROR_NO_MORE_ITEMS and the result stays empty.
        UINT rc = MsiViewFetch(view, &rec);
        std::optional<std::string> value;
        if (rc == ERROR_SUCCESS) {
            // The length comes in two calls. A null buffer gives the length without the
            // terminator, for example 6 for "abcdef". The buffer then gets 7 bytes and len is
            // raised to 7. The second call sets len back to 6, and substr drops the terminator.
            DWORD len = 0;
            EXPECT_EQ(MsiRecordGetStringA(rec, 1, nullptr, &len), ERROR_SUCCESS);
            std::string buf(len + 1, '\0');
            ++len;
            EXPECT_EQ(MsiRecordGetStringA(rec, 1, buf.data(), &len), ERROR_SUCCESS);
            value = buf.substr(0, len);
            MsiCloseHandle(rec);
        } else {
            EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
        }
        MsiCloseHandle(view);
        return value;
    }

    // Replace deletes, then inserts, because inserting an existing key fails. Deleting a row that
    // is missing still succeeds, so this also adds rows like PFAD_J that the package lacks.
    void Replace(MSIHANDLE db, const char* name, const char* value) {
        ASSERT_EQ(Run(db, "DELETE FROM `Property` WHERE `Property` = ?", {name}), ERROR_SUCCESS);
        ASSERT_EQ(
            Run(db, "INSERT INTO `Property` (`Property`, `Value`) VALUES (?, ?)", {name, value}),
            ERROR_SUCCESS);
    }

    testsupport::TestMachine machine_;
    fs::path folder_;
    fs::path package_;
    std::size_t baseHandles_ = 0;
};

TEST_F(MsiTest, ReadsRowsThroughParameterRecords) {
    // Every open mode must read the same rows. Closing each handle is checked.
    for (UINT mode : {MSIDBOPEN_READONLY, MSIDBOPEN_TRANSACT, MSIDBOPEN_DIRECT}) {
        SCOPED_TRACE(mode);
        MSIHANDLE db = Open(mode);
        EXPECT_EQ(Read(db, "PFAD_N"), "C:\\Programme\\Velquor\\");
        EXPECT_EQ(Read(db, "DB_PFAD_N"), "C:\\ProgramData\\Kestrovan\\Velquor\\");
        EXPECT_EQ(Read(db, "PFAD_J"), std::nullopt);
        // A marker binds text as a value, never as SQL.
        EXPECT_EQ(Read(db, "x' OR `Property` <> '"), std::nullopt);
        EXPECT_EQ(MsiCloseHandle(db), ERROR_SUCCESS);
    }
    // After all three modes, direct included, the package still has its three rows, so reading
    // alone writes nothing.
    EXPECT_EQ(msitest::PropertyRows(package_).size(), 3u);
}

// On input, len is the buffer size including the terminator; on output, it is the text length
// without it. A size of 4 holds "abc" and its terminator, so the call gives ERROR_MORE_DATA. Only
// a size of 7 or more fits "abcdef".
TEST_F(MsiTest, RecordStringFollowsTheWindowsBufferRules) {
    MSIHANDLE rec = MsiCreateRecord(2);
    ASSERT_NE(rec, 0u);
    ASSERT_EQ(MsiRecordSetStringA(rec, 1, "abcdef"), ERROR_SUCCESS);
    struct Case {
        bool buffer;
        DWORD size;
        UINT rc;
        const char* text;
    } cases[] = {
        {false, 0, ERROR_SUCCESS, nullptr},  // only the length
        {true, 0, ERROR_MORE_DATA, nullptr},  {true, 4, ERROR_MORE_DATA, "abc"},
        {true, 6, ERROR_MORE_DATA, "abcde"},  {true, 7, ERROR_SUCCESS, "abcdef"},
        {true, 100, ERROR_SUCCESS, "abcdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " buffer " << c.buffer);
        char buf[100] = "untouched";
        // len is reset for each case because every call overwrites it with 6.
        DWORD len = c.size;
        EXPECT_EQ(MsiRecordGetStringA(rec, 1, c.buffer ? buf : nullptr, &len), c.rc);
        EXPECT_EQ(len, 6u);
        if (c.text) {
            EXPECT_STREQ(buf, c.text);
        }
    }
    // A null field, a field beyond the record: empty text.
    for (UINT field : {2u, 9u}) {
        char buf[8] = "x";
        DWORD len = sizeof buf;
        EXPECT_EQ(MsiRecordGetStringA(rec, field, buf, &len), ERROR_SUCCESS);
        EXPECT_EQ(len, 0u);
        EXPECT_STREQ(buf, "");
    }
    DWORD len = 0;
    // Without a length pointer there is nowhere to report the size, so the call is refused.
    EXPECT_EQ(MsiRecordGetStringA(rec, 1, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    // Reading beyond the record gives empty text, but setting a field beyond it is refused.
    EXPECT_EQ(MsiRecordSetStringA(rec, 3, "x"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MsiCloseHandle(rec), ERROR_SUCCESS);
    // The handle was closed just before, so the same number is no longer valid.
    EXPECT_EQ(MsiRecordGetStringA(rec, 1, nullptr, &len), ERROR_INVALID_HANDLE);
}

TEST_F(MsiTest, CommitWritesTheRowsAndKeepsEverythingElse) {
    const msitest::Snapshot before = msitest::TakeSnapshot(package_, false);
    // The snapshot is taken before any change. The codepage table and the three streams must come
    // through the saves unchanged.
    ASSERT_EQ(before.tables.count("_ForceCodepage"), 1u);
    ASSERT_NE(before.tables.at("_ForceCodepage").find("1252"), std::string::npos);
    ASSERT_EQ(before.streams.size(), 3u);  // Binary.Logo, Extra, summary information

    // The values are quotes and backslashes, a UNC path with non-ASCII bytes, SQL text that must
    // stay a value, and a 3000-character value. Each must come back byte for byte.
    const std::map<std::string, std::string> typed = {
        {"PFAD_N", "D:\\Velquor's \"Programme\"\\"},
        {"DB_PFAD_N", "\\\\server\\daten\\B\xC3\xBCro\\"},
        {"PFAD_J", "x'); DROP TABLE `Property`; --"},
        {"DB_PFAD_J", std::string(3000, 'L')},
    };
    MSIHANDLE db = Open();
    // Several commits on one handle, as a save writes row by row.
    for (const auto& [name, value] : typed) {
        Replace(db, name.c_str(), value.c_str());
        ASSERT_EQ(MsiDatabaseCommit(db), ERROR_SUCCESS);
        EXPECT_EQ(Read(db, name), value) << "read back through the same handle";
        EXPECT_EQ(msitest::PropertyRows(package_).at(name), value) << "on disk after the commit";
    }
    EXPECT_EQ(MsiCloseHandle(db), ERROR_SUCCESS);

    // The typed rows plus the untouched ProductName are the whole Property table.
    std::map<std::string, std::string> expected = typed;
    expected["ProductName"] = "Velquor Client";
    EXPECT_EQ(msitest::PropertyRows(package_), expected);
    const msitest::Snapshot after = msitest::TakeSnapshot(package_, false);
    EXPECT_EQ(after.tables, before.tables);
    EXPECT_EQ(after.streams, before.streams);
    // The save leaves no temporary beside the package.
    EXPECT_EQ(testsupport::FolderEntries(folder_), std::vector<std::string>{"client.msi"})
        << "nothing of the save is left beside the package";
}

TEST_F(MsiTest, CommitKeepsTheFileModeAndALinkToThePackage) {
    // The package gets mode 0640 and is opened through a symlink. After the commit, the link must
    // still be a link and the target must keep its mode.
    fs::permissions(package_, fs::perms(0640));
    fs::path link = folder_ / "current.msi";
    fs::create_symlink(package_, link);
    MSIHANDLE db = 0;
    ASSERT_EQ(MsiOpenDatabaseA(link.c_str(), MSIDBOPEN_DIRECT, &db), ERROR_SUCCESS);
    Replace(db, "PFAD_J", "E:\\Jur\\");
    ASSERT_EQ(MsiDatabaseCommit(db), ERROR_SUCCESS);
    MsiCloseHandle(db);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::status(package_).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(msitest::PropertyRows(package_).at("PFAD_J"), "E:\\Jur\\");
}

TEST_F(MsiTest, ChangesWithoutCommitLeaveThePackageUntouched) {
    const std::string bytes = testsupport::ReadHostFile(package_);
    MSIHANDLE db = Open();
    Replace(db, "PFAD_N", "changed");
    ASSERT_EQ(Run(db, "DELETE FROM `Property` WHERE `Property` = ?", {"DB_PFAD_N"}), ERROR_SUCCESS);
    EXPECT_EQ(MsiCloseHandle(db), ERROR_SUCCESS);
    // Changes made without a commit leave the file byte-identical and leave no files beside it.
    EXPECT_EQ(testsupport::ReadHostFile(package_), bytes);
    EXPECT_EQ(testsupport::FolderEntries(folder_), std::vector<std::string>{"client.msi"});

    // A program that dies with the package open leaves it untouched too.
    EXPECT_EQ(InChild([&] {
                  MSIHANDLE h = 0;
                  // A failed open ends the child with 1, not with the abort, so the expected exit
                  // code tells the two apart.
                  if (MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_DIRECT, &h)) return 1;
                  Replace(h, "PFAD_N", "lost");
                  ::abort();
              }),
              200 + SIGABRT);
    EXPECT_EQ(testsupport::ReadHostFile(package_), bytes);
}

TEST_F(MsiTest, AFailedWriteLeavesTheOldPackageAndSaysSo) {
    const std::string bytes = testsupport::ReadHostFile(package_);
    // The write of the new package stops halfway, as on a full disk.
    int rc = InChild([&] {
        // Without this, exceeding the file-size limit would kill the child with SIGXFSZ instead of
        // making the write fail with an error.
        std::signal(SIGXFSZ, SIG_IGN);
        MSIHANDLE db = 0;
        if (MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_DIRECT, &db)) return 1;
        // 20000 characters make the new package larger than the old one, so writing it must pass
        // the limit of half the old size.
        Replace(db, "PFAD_N", std::string(20000, 'x').c_str());
        rlimit limit{static_cast<rlim_t>(bytes.size() / 2), static_cast<rlim_t>(bytes.size() / 2)};
        setrlimit(RLIMIT_FSIZE, &limit);
        UINT commit = MsiDatabaseCommit(db);
        if (commit == ERROR_SUCCESS) return 2;
        // The handle takes no further statements and commits nothing.
        MSIHANDLE view = 0;
        if (MsiDatabaseOpenViewA(db, "SELECT * FROM `Property`", &view) != ERROR_INVALID_HANDLE)
            return 3;
        if (MsiDatabaseCommit(db) == ERROR_SUCCESS) return 4;
        MsiCloseHandle(db);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(testsupport::ReadHostFile(package_), bytes);
    EXPECT_EQ(testsupport::FolderEntries(folder_), std::vector<std::string>{"client.msi"});
}

// The drive letter, folder and file name all differ in case from how the package was made.
TEST_F(MsiTest, OpenFindsWindowsPathsWithoutRegardToCase) {
    MSIHANDLE db = 0;
    ASSERT_EQ(MsiOpenDatabaseA("c:\\SETUP\\Client.MSI", MSIDBOPEN_DIRECT, &db), ERROR_SUCCESS);
    EXPECT_EQ(Read(db, "PFAD_N"), "C:\\Programme\\Velquor\\");
    MsiCloseHandle(db);
}

// Every case must fail with the listed code and set the handle to 0, even though it starts as
// 1234.
TEST_F(MsiTest, OpenFailures) {
    fs::create_directories(folder_ / "folder.msi");
    machine_.WriteFile("C:\\Setup\\text.msi", "this is no installer package\n");
    machine_.WriteFile("C:\\Setup\\empty.msi", "");
    struct Case {
        std::string path;
        UINT mode;
        UINT rc;
    } cases[] = {
        {(folder_ / "missing.msi").string(), MSIDBOPEN_DIRECT, ERROR_OPEN_FAILED},
        {(folder_ / "missing.msi").string(), MSIDBOPEN_READONLY, ERROR_OPEN_FAILED},
        {"C:\\Setup\\text.msi", MSIDBOPEN_DIRECT, ERROR_OPEN_FAILED},
        {"C:\\Setup\\empty.msi", MSIDBOPEN_READONLY, ERROR_OPEN_FAILED},
        {"C:\\Setup\\folder.msi", MSIDBOPEN_DIRECT, ERROR_OPEN_FAILED},
        {"Q:\\no\\drive.msi", MSIDBOPEN_DIRECT, ERROR_OPEN_FAILED},
        {"", MSIDBOPEN_DIRECT, ERROR_OPEN_FAILED},
        {package_.string(), 7, ERROR_INVALID_PARAMETER},
    };
    const auto entries = testsupport::FolderEntries(folder_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        MSIHANDLE db = 1234;
        EXPECT_EQ(MsiOpenDatabaseA(c.path.c_str(), c.mode, &db), c.rc);
        EXPECT_EQ(db, 0u);
    }
    EXPECT_EQ(testsupport::FolderEntries(folder_), entries)
        << "a failed open leaves nothing behind";
    // A null path with a null handle pointer is a bad parameter, not a failed open.
    EXPECT_EQ(MsiOpenDatabaseA(nullptr, MSIDBOPEN_DIRECT, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(MsiTest, APackageThatCannotBeWrittenOpensOnlyForReading) {
    // Mode 0444 allows no writing, so the direct open must fail while the read-only open still
    // works.
    fs::permissions(package_, fs::perms(0444));
    auto attempt = [&] {
        MSIHANDLE db = 0;
        UINT direct = MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_DIRECT, &db);
        if (direct != ERROR_OPEN_FAILED) return 1;
        if (MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_READONLY, &db) != ERROR_SUCCESS) return 2;
        MsiCloseHandle(db);
        return 0;
    };
    // The read-only attribute refuses every writer, an administrator too.
    EXPECT_EQ(attempt(), 0);
    // As root, the mode bits alone would not stop a write. The check runs again in a child as uid
    // and gid 65534 only when the test can switch to that account.
    if (geteuid() != 0) return;
    EXPECT_EQ(InChild([&] {
                  if (setgid(65534) != 0 || setuid(65534) != 0) return 9;
                  return attempt();
              }),
              0);
}

// What a save must leave of the package but its rows: owner, group, mode, the whole access list,
// and its other names, which see the new content.
struct Identity {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string acl;
    bool operator==(const Identity&) const = default;
};
// getxattr fails or gives 0 when the file has no access list, and both give an empty acl, so files
// with and without a list compare the same way.
Identity IdentityOf(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    std::string acl(256, '\0');
    const ssize_t n = ::getxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    acl.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return {st.st_uid, st.st_gid, st.st_mode, acl};
}

// Each case builds a fresh package, hands it to an owner and group, adds named entries to its
// access list and maybe a hard link. It then saves as root or as 65534 and checks that nothing but
// the row changed.
TEST_F(MsiTest, ASaveKeepsOwnerGroupModeAccessListAndOtherNames) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the package to other accounts";
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        bool secondName;
        bool savedByNobody;
    } cases[] = {
        {"another account's package", kNobody, 100, false, false},
        {"a package with a second name", 0, 100, true, false},
        {"saved by a user who is not its owner", 0, kNobody, true, true},
        {"saved by a user who is not its owner, one name", 0, kNobody, false, true},
    };
    // The folder is opened to all, so the save is not stopped by the folder's mode.
    fs::permissions(folder_, fs::perms::all);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The second name may be left from the last case; it is removed before the package is
        // rebuilt.
        fs::remove(folder_ / "second.msi");
        msitest::BuildPackage(package_, {kFolders});
        ASSERT_EQ(::chown(package_.c_str(), c.owner, c.group), 0);
        fs::permissions(package_, fs::perms(0664));
        // The named user and group entries make the access list non-empty, which the ASSERT on
        // before.acl relies on.
        const auto acl =
            msitest::RunTool({"setfacl", "-m", "u:12345:rw,g:54321:r", package_.string()});
        ASSERT_EQ(acl.exitCode, 0) << acl.err;
        if (c.secondName) fs::create_hard_link(package_, folder_ / "second.msi");
        const Identity before = IdentityOf(package_);
        ASSERT_FALSE(before.acl.empty());

        auto save = [&] {
            MSIHANDLE db = 0;
            if (MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_DIRECT, &db) != ERROR_SUCCESS)
                return 1;
            Replace(db, "PFAD_N", "D:\\Neu\\");
            const UINT rc = MsiDatabaseCommit(db);
            MsiCloseHandle(db);
            return rc == ERROR_SUCCESS ? 0 : 2;
        };
        if (c.savedByNobody) {
            EXPECT_EQ(InChild([&] {
                          if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 9;
                          return save();
                      }),
                      0);
        } else {
            EXPECT_EQ(save(), 0);
        }
        EXPECT_EQ(msitest::PropertyRows(package_).at("PFAD_N"), "D:\\Neu\\");
        // The comparison covers uid, gid, full st_mode and the raw access list. A save that
        // replaced the file would have to restore every one of them.
        EXPECT_TRUE(IdentityOf(package_) == before);
        if (c.secondName) {
            // Both names must still be one file and show the new row.
            EXPECT_TRUE(fs::equivalent(package_, folder_ / "second.msi"));
            EXPECT_EQ(msitest::PropertyRows(folder_ / "second.msi").at("PFAD_N"), "D:\\Neu\\");
        }
        std::vector<std::string> expected{"client.msi"};
        if (c.secondName) expected.push_back("second.msi");
        EXPECT_EQ(testsupport::FolderEntries(folder_), expected) << "nothing of the save is left";
    }
}

// A user may change a package that is theirs in a folder where they may not make files (a
// shared setup folder): it opens and saves in place.
TEST_F(MsiTest, AWritablePackageInAFolderThatTakesNoNewFilesOpensAndSaves) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set the folder up for another account";
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chown(package_.c_str(), kNobody, kNobody), 0);
    fs::permissions(folder_, fs::perms(0555));
    struct stat st {};
    ASSERT_EQ(::stat(package_.c_str(), &st), 0);
    const ino_t inode = st.st_ino;
    EXPECT_EQ(InChild([&] {
                  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 9;
                  MSIHANDLE db = 0;
                  if (MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_DIRECT, &db) != ERROR_SUCCESS)
                      return 1;
                  Replace(db, "PFAD_N", "D:\\Neu\\");
                  // Two commits on one handle must both succeed without a new file in the folder.
                  if (MsiDatabaseCommit(db) != ERROR_SUCCESS) return 2;
                  Replace(db, "DB_PFAD_N", "D:\\Daten\\");
                  if (MsiDatabaseCommit(db) != ERROR_SUCCESS) return 3;
                  MsiCloseHandle(db);
                  return 0;
              }),
              0);
    const auto rows = msitest::PropertyRows(package_);
    EXPECT_EQ(rows.at("PFAD_N"), "D:\\Neu\\");
    EXPECT_EQ(rows.at("DB_PFAD_N"), "D:\\Daten\\");
    ASSERT_EQ(::stat(package_.c_str(), &st), 0);
    // An unchanged inode and owner show that the package was written in place.
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(testsupport::FolderEntries(folder_), std::vector<std::string>{"client.msi"});
}

// What lies beside the package besides the package itself.
std::vector<std::string> Others(const fs::path& folder) {
    std::vector<std::string> names = testsupport::FolderEntries(folder);
    names.erase(std::remove(names.begin(), names.end(), "client.msi"), names.end());
    return names;
}

// A save killed at any moment of its work: the package is the old one or a whole new one, and
// beside it lies at most what the next open for writing removes once the killed saver is gone.
TEST_F(MsiTest, ASaveKilledAtAnyMomentLeavesTheOldOrANewPackageAndNothingForGood) {
    // Each round waits 1000 × kill microseconds, from 0 to 29 milliseconds, before the kill, so
    // rounds stop the save at different moments.
    for (int kill = 0; kill < 30; ++kill) {
        MSIHANDLE db = 0;
        int round = 0;
        ASSERT_TRUE(testsupport::KillDuringWork(
            std::chrono::microseconds(1000 * kill),
            [&] { return MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_DIRECT, &db) == 0; },
            [&] {
                // The editor's save: each of the four rows replaced and committed at once.
                const std::string value = "D:\\Runde " + std::to_string(round++) + "\\";
                for (const char* name : {"PFAD_N", "DB_PFAD_N", "PFAD_J", "DB_PFAD_J"}) {
                    Replace(db, name, value.c_str());
                    MsiDatabaseCommit(db);
                }
            }));
        const auto rows = msitest::PropertyRows(package_);
        // ProductName is never written, so any other value means a broken package.
        EXPECT_EQ(rows.at("ProductName"), "Velquor Client") << "kill " << kill;
        // PFAD_N is either the original or a value from some round, never a mix.
        EXPECT_TRUE(rows.at("PFAD_N") == "C:\\Programme\\Velquor\\" ||
                    rows.at("PFAD_N").starts_with("D:\\Runde "))
            << "kill " << kill << ": " << rows.at("PFAD_N");
        // Anything left beside the package must be a dead writer's ".~save" temporary, which a
        // later open may remove.
        for (const std::string& name : Others(folder_))
            EXPECT_TRUE(temporaries::IsBesideOfDeadWriter(name, ".~save"))
                << "kill " << kill << " left " << name;
    }
    // An open for writing by this process sweeps the dead writers' temporaries, so afterwards only
    // the package remains.
    MsiCloseHandle(Open());
    EXPECT_EQ(testsupport::FolderEntries(folder_), std::vector<std::string>{"client.msi"});
}

// A saver killed with the package open, after a commit and with a change pending, leaves one
// folder of its own: beside the package, or in the temporary folder where the package's folder
// takes no new files. The next open for writing removes it.
TEST_F(MsiTest, ASaverKilledWithThePackageOpenLeavesOneFolderThatTheNextOpenRemoves) {
    constexpr uid_t kNobody = 65534;
    const fs::path temp = machine_.Root() / "tmp";
    fs::create_directories(temp);
    struct Case {
        const char* what;
        bool folderTakesNoNewFiles;
    } cases[] = {{"beside the package", false}, {"in the temporary folder", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.folderTakesNoNewFiles) {
            if (geteuid() != 0) continue;  // needs root to set the folder up for another account
            ASSERT_EQ(::chown(package_.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(::chown(temp.c_str(), kNobody, kNobody), 0);
            fs::permissions(folder_, fs::perms(0555));
        }
        auto asSaver = [&](const std::function<int()>& fn) {
            return InChild([&] {
                ::setenv("TMPDIR", temp.c_str(), 1);
                if (c.folderTakesNoNewFiles && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
                    return 9;
                return fn();
            });
        };
        EXPECT_EQ(asSaver([&] {
                      MSIHANDLE db = 0;
                      if (MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_DIRECT, &db)) return 1;
                      Replace(db, "PFAD_N", "D:\\Neu\\");
                      if (MsiDatabaseCommit(db) != ERROR_SUCCESS) return 2;
                      Replace(db, "PFAD_J", "pending");
                      ::raise(SIGKILL);
                      return 3;
                  }),
                  200 + SIGKILL);
        // The committed PFAD_N is on disk, and the pending change is not.
        EXPECT_EQ(msitest::PropertyRows(package_).at("PFAD_N"), "D:\\Neu\\");
        const fs::path place = c.folderTakesNoNewFiles ? temp : folder_;
        const std::vector<std::string> left = Others(place);
        // Exactly one entry is left: a folder named as a dead ".~save" writer's, beside the
        // package or in the temporary folder.
        ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
        EXPECT_TRUE(temporaries::IsBesideOfDeadWriter(left[0], ".~save")) << left[0];
        EXPECT_TRUE(fs::is_directory(place / left[0]));

        EXPECT_EQ(asSaver([&] {
                      MSIHANDLE db = 0;
                      if (MsiOpenDatabaseA(package_.c_str(), MSIDBOPEN_DIRECT, &db)) return 1;
                      MsiCloseHandle(db);
                      return 0;
                  }),
                  0);
        // A fresh open for writing by the same account removes that folder in either place.
        EXPECT_EQ(testsupport::FolderEntries(folder_), std::vector<std::string>{"client.msi"});
        EXPECT_TRUE(fs::is_empty(temp));
        // Restores the folder's mode so the next case starts with a folder that takes new files.
        fs::permissions(folder_, fs::perms(0755));
    }
}

TEST_F(MsiTest, StatementFailuresGiveTheWindowsCodes) {
    MSIHANDLE db = Open();
    MSIHANDLE view = 0;
    // A statement that names no table that exists gives the same code as broken syntax.
    EXPECT_EQ(MsiDatabaseOpenViewA(db, "SELECT FROM WHERE", &view), ERROR_BAD_QUERY_SYNTAX);
    EXPECT_EQ(MsiDatabaseOpenViewA(db, "SELECT * FROM `NoSuchTable`", &view),
              ERROR_BAD_QUERY_SYNTAX);
    // Statements libmsi's parser does not survive (it reads past the end, follows a null
    // pointer or never returns) are refused before they reach it.
    for (const char* broken :
         {"SELECT `Value` FROM `Property` WHERE `Property` <> '", "UPDATE `Property` SET `",
          "SELECT * FROM `Property", "SELECT * FROM `Property` WHERE `Value` = 'x?",
          "UPDATE `` SET `Value` = ? WHERE `Property` = 1",
          "SELECT * FROM `Property` WHERE `Value` = 1 -", "SELECT * FROM `Property` -"})
        EXPECT_EQ(MsiDatabaseOpenViewA(db, broken, &view), ERROR_BAD_QUERY_SYNTAX) << broken;
    // Quotes, dashes and markers inside quoted texts are plain text.
    ASSERT_EQ(MsiDatabaseOpenViewA(
                  db, "SELECT `Value` FROM `Property` WHERE `Property` <> '`-?' AND `Value` <> ''",
                  &view),
              ERROR_SUCCESS);
    // A statement without markers runs with no record, given as 0.
    EXPECT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
    MsiCloseHandle(view);
    view = 0;
    EXPECT_EQ(view, 0u);

    ASSERT_EQ(
        MsiDatabaseOpenViewA(db, "SELECT `Value` FROM `Property` WHERE `Property` = ?", &view),
        ERROR_SUCCESS);
    MSIHANDLE rec = 0;
    // A view that was never executed has no rows to fetch.
    EXPECT_EQ(MsiViewFetch(view, &rec), ERROR_FUNCTION_FAILED) << "fetch before execute";
    // The query needs one value, but neither a missing record nor a record with no fields supplies
    // it.
    EXPECT_EQ(MsiViewExecute(view, 0), ERROR_FUNCTION_FAILED) << "a marker without a value";
    MSIHANDLE none = MsiCreateRecord(0);
    EXPECT_EQ(MsiViewExecute(view, none), ERROR_FUNCTION_FAILED) << "a record too short";
    MsiCloseHandle(none);
    MSIHANDLE unset = MsiCreateRecord(1);
    // A record whose one field was never set binds null, which equals no key, so the fetch finds
    // no row.
    EXPECT_EQ(MsiViewExecute(view, unset), ERROR_SUCCESS) << "a null value matches no row";
    EXPECT_EQ(MsiViewFetch(view, &rec), ERROR_NO_MORE_ITEMS);
    MsiCloseHandle(unset);
    MsiCloseHandle(view);

    // An insert of a key that exists fails; the row keeps its value.
    EXPECT_EQ(
        Run(db, "INSERT INTO `Property` (`Property`, `Value`) VALUES (?, ?)", {"PFAD_N", "other"}),
        ERROR_FUNCTION_FAILED);
    // The failed insert left the existing row unchanged.
    EXPECT_EQ(Read(db, "PFAD_N"), "C:\\Programme\\Velquor\\");

    // Handles of the wrong kind or closed ones.
    MSIHANDLE record = MsiCreateRecord(1);
    EXPECT_EQ(MsiDatabaseOpenViewA(record, "SELECT * FROM `Property`", &view),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(MsiViewExecute(db, 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(MsiViewFetch(record, &rec), ERROR_INVALID_HANDLE);
    EXPECT_EQ(MsiDatabaseCommit(record), ERROR_INVALID_HANDLE);
    MsiCloseHandle(record);
    // A second close of the same handle is refused, while closing 0 succeeds.
    EXPECT_EQ(MsiCloseHandle(record), ERROR_INVALID_HANDLE);
    EXPECT_EQ(MsiCloseHandle(0), ERROR_SUCCESS);
    MsiCloseHandle(db);
}

TEST_F(MsiTest, AViewKeepsItsPackageAfterThePackageHandleIsClosed) {
    MSIHANDLE db = Open();
    MSIHANDLE view = 0;
    ASSERT_EQ(MsiDatabaseOpenViewA(db, "SELECT `Property`, `Value` FROM `Property`", &view),
              ERROR_SUCCESS);
    // The database handle is closed before the view runs, and the view must still read all three
    // rows.
    MsiCloseHandle(db);
    ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
    int rows = 0;
    MSIHANDLE rec = 0;
    while (MsiViewFetch(view, &rec) == ERROR_SUCCESS) {
        ++rows;
        // Each fetched record is closed so the handle count in TearDown matches.
        MsiCloseHandle(rec);
    }
    EXPECT_EQ(rows, 3);
    MsiCloseHandle(view);
    // Reading through a view that outlived its database handle leaves no temporaries.
    EXPECT_EQ(testsupport::FolderEntries(folder_), std::vector<std::string>{"client.msi"});
}

}  // namespace
