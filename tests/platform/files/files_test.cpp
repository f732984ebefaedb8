/*
 * Tests the plat::files calls that take drive-letter paths such as C:\Data\x and act on a host
 * folder tree kept by the fixture's TestMachine. Each test lays out files through m, calls the API
 * and checks both the returned code and what is left on the host. Between them they cover
 * case-blind lookup, attributes worked out from host state, wildcard listing, copies that replace
 * atomically, copies killed part-way, removal of dead copies' temporaries, and move, delete and
 * folder calls.
 */
#include "platform/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/files/floor.h"
#include "platform/machine/machine.h"
#include "tests/support/Kill.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::files;
using plat::DWORD;
using testsupport::TestMachine;

class FilesTest : public ::testing::Test {
  protected:
    // Runs before each test body, after m has been constructed.
    void SetUp() override { SetDeclaresExecutionLevel(false); }
    // Google Test builds a new fixture for every test, so each test starts with its own m; m.Host
    // turns a drive path into the host path for direct checks.
    TestMachine m;
};

TEST_F(FilesTest, AttributesFollowTheFileAndWhatWasStored) {
    m.WriteFile(R"(C:\Data\plain.mdb)", "x");
    m.WriteFile(R"(C:\Data\.profile)", "x");
    m.WriteFile(R"(C:\Data\locked.mdb)", "x");
    // Taking away every write bit is enough for the file to read back as FILE_ATTRIBUTE_READONLY,
    // with no stored attribute.
    fs::permissions(m.Host(R"(C:\Data\locked.mdb)"), fs::perms::owner_read | fs::perms::group_read);
    struct Case {
        const char* path;
        DWORD expected;
    } cases[] = {
        {R"(c:\DATA\Plain.MDB)", FILE_ATTRIBUTE_ARCHIVE},
        {R"(C:\Data)", FILE_ATTRIBUTE_DIRECTORY},
        {R"(C:\Data\)", FILE_ATTRIBUTE_DIRECTORY},
        {R"(C:\Data\.profile)", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        {R"(C:\Data\locked.mdb)", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
        {R"(C:\Data\missing.mdb)", INVALID_FILE_ATTRIBUTES},
        {R"(C:\Missing\x)", INVALID_FILE_ATTRIBUTES},
        {R"(Q:\x)", INVALID_FILE_ATTRIBUTES},
    };
    // The first case differs from the stored name in case only and still resolves; a trailing
    // backslash still names the folder; a missing file, a missing folder and an unknown drive all
    // give INVALID_FILE_ATTRIBUTES.
    for (const auto& c : cases) EXPECT_EQ(GetFileAttributes(c.path), c.expected) << c.path;
    EXPECT_TRUE(FileExists(R"(C:\data\plain.mdb)"));
    // Each existence check answers for its own kind only, so a folder is not a file and a file is
    // not a folder.
    EXPECT_FALSE(FileExists(R"(C:\data)"));
    EXPECT_TRUE(FolderExists(R"(C:\data)"));
    EXPECT_FALSE(FolderExists(R"(C:\data\plain.mdb)"));
}

TEST_F(FilesTest, SymbolicLinksAreMarkedAsReparsePointsInAttributesAndListings) {
    m.WriteFile(R"(C:\Outside\secret.txt)", "x");
    fs::create_directories(m.Host(R"(C:\Data)"));
    fs::create_directory_symlink(m.Host(R"(C:\Outside)"), m.Host(R"(C:\Data\dirlink)"));
    fs::create_symlink(m.Host(R"(C:\Outside\secret.txt)"), m.Host(R"(C:\Data\filelink.txt)"));
    // gone.txt is never written, so broken.txt dangles, yet the listing below still shows it as a
    // link.
    fs::create_symlink(m.Host(R"(C:\Outside\gone.txt)"), m.Host(R"(C:\Data\broken.txt)"));
    EXPECT_EQ(GetFileAttributes(R"(C:\Data\dirlink)"),
              FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(GetFileAttributes(R"(C:\Data\filelink.txt)"),
              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT);
    // The folder the link points to carries no reparse flag itself.
    EXPECT_EQ(GetFileAttributes(R"(C:\Outside)"), FILE_ATTRIBUTE_DIRECTORY);
    std::string listing;
    for (const auto& f : FindFiles(R"(C:\Data\*)"))
        listing += f.name + ((f.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ":link;" : ";");
    // The listing comes back in name order.
    EXPECT_EQ(listing, "broken.txt:link;dirlink:link;filelink.txt:link;");
}

TEST_F(FilesTest, SetAttributesStoresHiddenAndSystemAndMapsReadOnlyToTheWriteBits) {
    m.WriteFile(R"(C:\Data\a.mdb)", "x");
    const DWORD wanted = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;
    // Sets a probe attribute straight on the host file, outside the API, to learn whether this
    // file system keeps user extended attributes; the result picks the branch below.
    const bool canStore =
        ::setxattr(m.Host(R"(C:\Data\a.mdb)").c_str(), "user.probe", "1", 1, 0) == 0;
    if (!canStore) {
        // A file system without user attributes cannot keep them: the caller is told.
        EXPECT_EQ(SetFileAttributes(R"(C:\Data\A.mdb)", wanted), plat::ERROR_NOT_SUPPORTED);
        // Even though the call reports ERROR_NOT_SUPPORTED, the read-only part has still reached
        // the write bits; only hidden and system are lost.
        EXPECT_EQ(GetFileAttributes(R"(C:\Data\a.mdb)"),
                  FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
        GTEST_SKIP() << "no user extended attributes on " << m.Root();
    }
    // "A.mdb" differs from the stored name in case only.
    ASSERT_EQ(SetFileAttributes(R"(C:\Data\A.mdb)", wanted), plat::ERROR_SUCCESS);
    EXPECT_EQ(GetFileAttributes(R"(C:\Data\a.mdb)"), wanted);
    auto perms = fs::status(m.Host(R"(C:\Data\a.mdb)")).permissions();
    // Read-only clears the write bit for owner, group and others alike.
    EXPECT_EQ(perms & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
              fs::perms::none);
    // A read-only file is neither deleted nor replaced.
    m.WriteFile(R"(C:\Data\b.mdb)", "new");
    EXPECT_EQ(DeleteFile(R"(C:\Data\a.mdb)"), plat::ERROR_ACCESS_DENIED);
    EXPECT_EQ(CopyFile(R"(C:\Data\b.mdb)", R"(C:\Data\a.mdb)"), plat::ERROR_ACCESS_DENIED);
    // Both refusals left the old contents in place.
    EXPECT_EQ(m.ReadFile(R"(C:\Data\a.mdb)"), "x");

    // FILE_ATTRIBUTE_NORMAL drops the stored flags and gives back write access, which is what lets
    // the delete below succeed.
    ASSERT_EQ(SetFileAttributes(R"(C:\Data\a.mdb)", FILE_ATTRIBUTE_NORMAL), plat::ERROR_SUCCESS);
    EXPECT_EQ(GetFileAttributes(R"(C:\Data\a.mdb)"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(DeleteFile(R"(C:\Data\a.mdb)"), plat::ERROR_SUCCESS);
    // Once the file is gone, setting attributes reports the file as not found.
    EXPECT_EQ(SetFileAttributes(R"(C:\Data\a.mdb)", FILE_ATTRIBUTE_NORMAL),
              plat::ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, FindMatchesWildcardsWithoutRegardToCase) {
    for (const char* f : {"a.mdb", "B.MDB", "c.txt", "noext", ".hidden", "Übersicht.mdb"})
        m.WriteFile(std::string(R"(C:\Data\)") + f, "12345");
    fs::create_directories(m.Host(R"(C:\Data\Sub)"));
    // Names a host tool may make, holding the wildcard characters themselves.
    fs::create_directories(m.Host(R"(C:\Stars)"));
    for (const char* f : {"*ba", "**x"}) std::ofstream(m.Host(R"(C:\Stars)") / f) << "1";
    // Every name ends in ';', so an empty result compares as "".
    auto names = [](const std::vector<FindData>& found) {
        std::string s;
        for (const auto& f : found) s += f.name + ";";
        return s;
    };
    struct Case {
        const char* pattern;
        const char* expected;
    } cases[] = {
        {R"(C:\Data\*.mdb)", "a.mdb;B.MDB;Übersicht.mdb;"},
        {R"(c:\data\*.MDB)", "a.mdb;B.MDB;Übersicht.mdb;"},
        {R"(C:\Data\?.txt)", "c.txt;"},
        {R"(C:\Data\*)", ".hidden;a.mdb;B.MDB;c.txt;noext;Sub;Übersicht.mdb;"},
        {R"(C:\Data\*.*)", ".hidden;a.mdb;B.MDB;c.txt;noext;Sub;Übersicht.mdb;"},
        {R"(C:\Data\noext.*)", "noext;"},
        {R"(C:\Data\*.)", "noext;Sub;"},
        {R"(C:\Data\ü*)", "Übersicht.mdb;"},
        {R"(C:\Data\b.mdb)", "B.MDB;"},
        {R"(C:\Data\x*)", ""},
        {R"(C:\Data\)", ""},
        {R"(C:\Missing\*)", ""},
        {R"(C:\Stars\*a)", "*ba;"},
        {R"(C:\Stars\**)", "**x;*ba;"},
        {R"(C:\Stars\*x)", "**x;"},
        {R"(C:\Stars\?b*)", "*ba;"},
    };
    // Case folding also covers non-ASCII letters (ü matches Ü). "*.*" also matches names with no
    // dot, while "*." matches only those. A pattern that ends in a backslash matches nothing. A
    // '*' or '?' inside a stored name is an ordinary character to match.
    for (const auto& c : cases) EXPECT_EQ(names(FindFiles(c.pattern)), c.expected) << c.pattern;

    auto found = FindFiles(R"(C:\Data\s*)");
    ASSERT_EQ(found.size(), 1u);
    // The folder's attributes are DIRECTORY alone, with no ARCHIVE bit.
    EXPECT_EQ(found[0].attributes, FILE_ATTRIBUTE_DIRECTORY);
    found = FindFiles(R"(C:\Data\a.mdb)");
    ASSERT_EQ(found.size(), 1u);
    // 5 is the length of "12345".
    EXPECT_EQ(found[0].size, 5u);
    EXPECT_EQ(found[0].lastWrite, GetLastWriteTime(R"(C:\Data\a.mdb)"));
}

TEST_F(FilesTest, CopyReplacesAtomicallyAndKeepsTheLastWriteTime) {
    m.WriteFile(R"(C:\Src\velquor.mdb)", "database contents");
    // A whole number of seconds, so the exact equality checks after the round trip do not depend
    // on sub-second precision.
    const auto stamp = std::chrono::system_clock::time_point{} + std::chrono::seconds(1262304000);
    ASSERT_EQ(SetLastWriteTime(R"(C:\Src\velquor.mdb)", stamp), plat::ERROR_SUCCESS);
    ASSERT_EQ(GetLastWriteTime(R"(C:\Src\velquor.mdb)"), stamp);
    // The target already exists under an upper-case name, and the copy below reaches it through a
    // lower-case one.
    m.WriteFile(R"(C:\Dst\VELQUOR.MDB)", "old");

    ASSERT_EQ(CopyFile(R"(C:\src\velquor.mdb)", R"(C:\dst\velquor.mdb)"), plat::ERROR_SUCCESS);
    EXPECT_EQ(m.ReadFile(R"(C:\Dst\VELQUOR.MDB)"), "database contents");
    EXPECT_EQ(GetLastWriteTime(R"(C:\Dst\velquor.mdb)"), stamp);
    int entries = 0;
    // Counts host entries so that a temporary left beside the target would show up.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(m.Host(R"(C:\Dst)"))) ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";

    m.WriteFile(R"(C:\Src\other.mdb)", "other");
    // With the third argument true, an existing target is refused and left as it was; a target
    // that does not yet exist is still written.
    EXPECT_EQ(CopyFile(R"(C:\Src\other.mdb)", R"(C:\Dst\velquor.mdb)", true),
              plat::ERROR_FILE_EXISTS);
    EXPECT_EQ(m.ReadFile(R"(C:\Dst\VELQUOR.MDB)"), "database contents");
    EXPECT_EQ(CopyFile(R"(C:\Src\other.mdb)", R"(C:\Dst\new.mdb)", true), plat::ERROR_SUCCESS);

    struct Case {
        const char* from;
        const char* to;
        plat::LONG error;
    } failures[] = {
        {R"(C:\Src\missing.mdb)", R"(C:\Dst\x.mdb)", plat::ERROR_FILE_NOT_FOUND},
        {R"(C:\NoSrc\x.mdb)", R"(C:\Dst\x.mdb)", plat::ERROR_PATH_NOT_FOUND},
        {R"(C:\Src\velquor.mdb)", R"(C:\NoDst\x.mdb)", plat::ERROR_PATH_NOT_FOUND},
        {R"(C:\Src)", R"(C:\Dst\x)", plat::ERROR_ACCESS_DENIED},
        {R"(C:\Src\velquor.mdb)", R"(C:\Src\VELQUOR.mdb)", plat::ERROR_SHARING_VIOLATION},
    };
    // A missing file and a missing folder give different codes; a folder as source is
    // ACCESS_DENIED; copying a file onto itself spelled in another case is a SHARING_VIOLATION,
    // and the source survives it.
    for (const auto& c : failures)
        EXPECT_EQ(CopyFile(c.from, c.to), c.error) << c.from << " -> " << c.to;
    EXPECT_EQ(m.ReadFile(R"(C:\Src\velquor.mdb)"), "database contents");

    // A copy of another's set-user-ID program must not run with the rights of whoever copied it.
    m.WriteFile(R"(C:\Src\tool.exe)", "#!/bin/sh\n");
    // 06755 is 0755 plus the set-user-ID and set-group-ID bits.
    ASSERT_EQ(::chmod(m.Host(R"(C:\Src\tool.exe)").c_str(), 06755), 0);
    ASSERT_EQ(CopyFile(R"(C:\Src\tool.exe)", R"(C:\Dst\tool.exe)"), plat::ERROR_SUCCESS);
    struct stat st {};
    ASSERT_EQ(::stat(m.Host(R"(C:\Dst\tool.exe)").c_str(), &st), 0);
    // The mask 07777 includes the set-ID bits, so this checks that the copy keeps 0755 and drops
    // both of them.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A copy killed at any moment of its work leaves the target as the old file or a whole new one,
// and beside it at most what the next copy into the folder removes once the killed one is gone.
TEST_F(FilesTest, ACopyKilledAtAnyMomentLeavesTheOldOrANewFileAndNothingForGood) {
    // 2 << 20 is 2 MiB per source, large enough that the copies below take time.
    const std::string a(2 << 20, 'a');
    const std::string b(2 << 20, 'b');
    m.WriteFile(R"(C:\Src\a.mdb)", a);
    m.WriteFile(R"(C:\Src\b.mdb)", b);
    m.WriteFile(R"(C:\Dst\velquor.mdb)", "old");
    const fs::path dst = m.Host(R"(C:\Dst)");
    // The delay handed to KillDuringWork grows by 300 microseconds each round, from 0 up to 11700.
    for (int kill = 0; kill < 40; ++kill) {
        int round = 0;
        ASSERT_TRUE(testsupport::KillDuringWork(
            std::chrono::microseconds(300 * kill), [] { return true; },
            [&] {
                // round starts at 0, so the first pass copies b.mdb, the next a.mdb, and so on in
                // turn.
                const char* from = (round++ % 2) ? R"(C:\Src\a.mdb)" : R"(C:\Src\b.mdb)";
                CopyFile(from, R"(C:\Dst\velquor.mdb)");
                // A copy that may not replace takes its name only when whole.
                CopyFile(from, R"(C:\Dst\new.mdb)", true);
                DeleteFile(R"(C:\Dst\new.mdb)");
            }));
        // The target must be exactly one whole version of its contents, never a mix or a part.
        const std::string seen = testsupport::ReadHostFile(dst / "velquor.mdb");
        EXPECT_TRUE(seen == "old" || seen == a || seen == b)
            << "kill " << kill << ": " << seen.size() << " bytes";
        // Any other entry has to be either a whole new.mdb or a temporary named with ".~w".
        for (const std::string& name : testsupport::FolderEntries(dst)) {
            if (name == "velquor.mdb") continue;
            if (name == "new.mdb") {
                const std::string fresh = testsupport::ReadHostFile(dst / name);
                EXPECT_TRUE(fresh == a || fresh == b) << "kill " << kill << ": " << fresh.size();
                continue;
            }
            // What the killed writer left is a temporary whose lock nobody holds.
            const plat::files::UniqueFd folder(::open(dst.c_str(), O_RDONLY | O_DIRECTORY));
            // tag + 3 keeps ".~w" in the prefix, so IsLeftover gets the name up to and including
            // that marker.
            const std::size_t tag = name.rfind(".~w");
            EXPECT_TRUE(tag != std::string::npos &&
                        plat::temporaries::IsLeftover(folder.get(), name, name.substr(0, tag + 3)))
                << "kill " << kill << " left " << name;
        }
    }
    // new.mdb is removed by hand, so that any leftover the next copy must sweep is all that
    // remains.
    fs::remove(dst / "new.mdb");
    // The next program's copy into the folder.
    EXPECT_EQ(testsupport::InChild([] {
                  return CopyFile(R"(C:\Src\a.mdb)", R"(C:\Dst\velquor.mdb)") == plat::ERROR_SUCCESS
                             ? 0
                             : 1;
              }),
              0);
    // Only the target remains, so that copy swept away every temporary left by the killed ones.
    EXPECT_EQ(testsupport::FolderEntries(dst), std::vector<std::string>{"velquor.mdb"});
    EXPECT_EQ(m.ReadFile(R"(C:\Dst\velquor.mdb)"), a);
}

TEST_F(FilesTest, ACopyRemovesWhatDeadCopiesLeftInItsFolderAndNothingElse) {
    m.WriteFile(R"(C:\Src\velquor.mdb)", "new");
    m.WriteFile(R"(C:\Dst\velquor.mdb)", "old");
    const fs::path dst = m.Host(R"(C:\Dst)");
    const testsupport::DeadAndLiveWriters writers;
    // deadOther belongs to a different target name and is swept all the same, so the sweep is not
    // limited to temporaries of the file being copied.
    const std::string deadCopy = ".velquor.mdb.~copy" + writers.Dead() + ".0.1";
    const std::string deadOther = ".BKTO.qel.~copy" + writers.Dead() + ".1.2";
    const std::string liveCopy = ".velquor.mdb.~copy" + writers.Live() + ".0.1";
    // A name that tells of no process: nobody can say that its writer has ended.
    const std::string unknown = ".velquor.mdb.~copyAb12Cd";
    for (const std::string& name : {deadCopy, deadOther, liveCopy, unknown})
        std::ofstream(dst / name) << "half a database";

    EXPECT_EQ(testsupport::InChild([] {
                  return CopyFile(R"(C:\Src\velquor.mdb)", R"(C:\Dst\velquor.mdb)") ==
                                 plat::ERROR_SUCCESS
                             ? 0
                             : 1;
              }),
              0);
    // Sorted because the folder listing is compared against a sorted list.
    std::vector<std::string> expected{liveCopy, unknown, "velquor.mdb"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testsupport::FolderEntries(dst), expected);
    EXPECT_EQ(m.ReadFile(R"(C:\Dst\velquor.mdb)"), "new");
}

TEST_F(FilesTest, MoveDeleteAndFolders) {
    m.WriteFile(R"(C:\Data\a.txt)", "a");
    m.WriteFile(R"(C:\Data\b.txt)", "b");
    // MoveFile will not replace an existing target.
    EXPECT_EQ(MoveFile(R"(C:\Data\a.txt)", R"(C:\Data\b.txt)"), plat::ERROR_ALREADY_EXISTS);
    // A target that differs from the source only in case is a rename, and the host name takes the
    // new case.
    EXPECT_EQ(MoveFile(R"(C:\Data\a.txt)", R"(C:\Data\A.TXT)"), plat::ERROR_SUCCESS);  // case only
    EXPECT_TRUE(fs::exists(m.Root() / "drive_c/Data/A.TXT"));
    // A missing destination folder is PATH_NOT_FOUND, while a missing source, further down, is
    // FILE_NOT_FOUND.
    EXPECT_EQ(MoveFile(R"(C:\data\a.txt)", R"(C:\Other\a.txt)"), plat::ERROR_PATH_NOT_FOUND);
    ASSERT_EQ(CreateDirectory(R"(C:\Other)"), plat::ERROR_SUCCESS);
    EXPECT_EQ(MoveFile(R"(C:\data\a.txt)", R"(C:\Other\moved.txt)"), plat::ERROR_SUCCESS);
    EXPECT_EQ(m.ReadFile(R"(C:\Other\moved.txt)"), "a");
    EXPECT_EQ(MoveFile(R"(C:\data\a.txt)", R"(C:\Other\again.txt)"), plat::ERROR_FILE_NOT_FOUND);

    // The folder exists, even though this spelling differs in case.
    EXPECT_EQ(CreateDirectory(R"(C:\other)"), plat::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(CreateDirectory(R"(C:\No\Such\Parent)"), plat::ERROR_PATH_NOT_FOUND);
    // A folder that still holds a file is refused; a file given as a folder is ERROR_DIRECTORY; a
    // folder given to DeleteFile is ACCESS_DENIED.
    EXPECT_EQ(RemoveDirectory(R"(C:\Other)"), plat::ERROR_DIR_NOT_EMPTY);
    EXPECT_EQ(RemoveDirectory(R"(C:\Other\moved.txt)"), plat::ERROR_DIRECTORY);
    EXPECT_EQ(DeleteFile(R"(C:\Other)"), plat::ERROR_ACCESS_DENIED);
    EXPECT_EQ(DeleteFile(R"(C:\Other\MOVED.txt)"), plat::ERROR_SUCCESS);
    EXPECT_EQ(DeleteFile(R"(C:\Other\moved.txt)"), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DeleteFile(R"(C:\Nowhere\moved.txt)"), plat::ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(RemoveDirectory(R"(C:\Other)"), plat::ERROR_SUCCESS);
    // A second removal finds nothing and reports FILE_NOT_FOUND.
    EXPECT_EQ(RemoveDirectory(R"(C:\Other)"), plat::ERROR_FILE_NOT_FOUND);
}

}  // namespace
