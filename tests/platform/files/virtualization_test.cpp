// File virtualization is seen by a process without administrator rights. When the tests run as
// root, each such case runs in a forked child that has dropped to the unprivileged account
// "nobody"; the child reports what it saw as text, and the test checks it here.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "platform/files/files.h"
#include "platform/files/snapshot.h"
#include "platform/ini/ini.h"
#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "tests/support/AsUser.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::files;
using plat::DWORD;
using testsupport::TestMachine;

// The profile folder that SetUp puts into LOCALAPPDATA. Every store path these tests expect lies
// below it, so the store's place follows that variable.
constexpr const char* kLocalAppData = R"(C:\Users\tester\AppData\Local)";
// A protected path maps below this store root with its drive removed and its own case kept. For
// example, C:\Windows\win.ini becomes kStore\Windows\win.ini.
constexpr const char* kStore = R"(C:\Users\tester\AppData\Local\VirtualStore)";

// Runs `fn` as "nobody" in a forked child and returns what it returned.
std::string AsUnprivileged(const std::function<std::string()>& fn) {
    // Without a "nobody" account this text can never equal what a test expects, so the test fails
    // instead of passing unchecked.
    const auto nobody = testsupport::Nobody();
    if (!nobody) return "no unprivileged account";
    return testsupport::SeenAsUser(*nobody, fn);
}

// Lower-case hex with no prefix and no padding; for example, 0xFFFFFFFF gives "ffffffff". This is
// the form the expected texts are written in.
std::string Hex(DWORD v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

class VirtualizationTest : public ::testing::Test {
  protected:
    // The files are written first and only then made read-only. The folder loses its write bits
    // last, because after that no account but root can make an entry in it.
    void SetUp() override {
        ::setenv("LOCALAPPDATA", kLocalAppData, 1);
        // Each test starts as a program that declares no execution level. A process that declares
        // none and lacks administrator rights is virtualized, as the second test expects.
        SetDeclaresExecutionLevel(false);
        // The protected place: the program-files folder and its files, which nobody may change.
        m.WriteFile(R"(C:\Program Files (x86)\Kestrovan\Velquor\velquor.mdb)", "original");
        m.WriteFile(R"(C:\Program Files (x86)\Kestrovan\Velquor\formset.ini)",
                    "[formset]\r\nversion=1\r\n; keep me\r\n");
        // Mode 0444: every account may read both files, and none may write them.
        for (const char* f : {"velquor.mdb", "formset.ini"})
            fs::permissions(m.Host(std::string(R"(C:\Program Files (x86)\Kestrovan\Velquor\)") + f),
                            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        // Mode 0555: with no write bit on the folder, an unprivileged process can neither make nor
        // delete entries there. Its writes are refused and go to the store instead.
        fs::permissions(m.Host(R"(C:\Program Files (x86)\Kestrovan\Velquor)"),
                        fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
        // The user's own profile.
        fs::path local = m.Host(kLocalAppData);
        fs::create_directories(local);
        // Only root may change owners. Without root, the tests that need the store skip
        // themselves.
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            ASSERT_NE(nobody, nullptr);
            // Walks from the profile up to, but not including, C:\Users. This way "nobody" owns
            // every folder of its own profile chain and may create the store below it.
            for (fs::path p = local; p != m.Host(R"(C:\Users)"); p = p.parent_path())
                ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
    }
    // Both process-wide settings go back to their start, so no later test inherits an execution
    // level or LOCALAPPDATA left by another.
    void TearDown() override {
        SetDeclaresExecutionLevel(false);
        ::unsetenv("LOCALAPPDATA");
    }
    // Hands everything the test put into the profile to "nobody", whose profile it is.
    void GiveProfileToNobody() const {
        // Needed because m.WriteFile runs as root and leaves files owned by root. The profile
        // folder itself was handed over in SetUp, so only the entries below it are changed here.
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        for (const auto& e : fs::recursive_directory_iterator(m.Host(kLocalAppData)))
            ASSERT_EQ(::chown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << e.path();
    }
    TestMachine m;
};

// In these cases, paths on C: under Program Files, Windows, another folder or the drive root map
// into the store. ProgramData, user folders, the store itself, another drive, a share and the bare
// root map to nothing.
TEST_F(VirtualizationTest, ProtectedPathsMapIntoTheUsersVirtualStore) {
    struct Case {
        const char* path;
        std::optional<std::string> store;
    } cases[] = {
        {R"(C:\Program Files (x86)\Kestrovan\Velquor\velquor.mdb)",
         std::string(kStore) + R"(\Program Files (x86)\Kestrovan\Velquor\velquor.mdb)"},
        {R"(c:\program files (x86)\Common Files\velquor\korrivel.ini)",
         std::string(kStore) + R"(\program files (x86)\Common Files\velquor\korrivel.ini)"},
        {R"(C:\Windows\win.ini)", std::string(kStore) + R"(\Windows\win.ini)"},
        {R"(C:\Daten\Velquor\velquor.mdb)", std::string(kStore) + R"(\Daten\Velquor\velquor.mdb)"},
        {R"(C:\velquor.ini)", std::string(kStore) + R"(\velquor.ini)"},
        {R"(C:\ProgramData\Kestrovan\Velquor\velquor.mdb)", std::nullopt},
        {R"(C:\Users\Public\Documents\x.mdb)", std::nullopt},
        {R"(C:\Users\tester\AppData\Local\VirtualStore\Daten\x.mdb)", std::nullopt},
        {R"(C:\Users\someone\Documents\x.mdb)", std::nullopt},
        {R"(D:\Daten\velquor.mdb)", std::nullopt},
        {R"(\\server\share\velquor.mdb)", std::nullopt},
        {R"(C:\)", std::nullopt},
    };
    // Comparing the optionals also fails when one side is empty and the other is not.
    for (const auto& c : cases) EXPECT_EQ(VirtualStorePath(c.path), c.store) << c.path;
}

TEST_F(VirtualizationTest, AVirtualizedProcessSeesTheCopyAndWritesThereWhenRefused) {
    // A place that refuses the user must belong to another account.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up a place of another account";
    // The trailing backslash lets file names be appended directly.
    const std::string dir = R"(C:\Program Files (x86)\Kestrovan\Velquor\)";
    // The store's copy holds "private" and the original holds "original", so each later read shows
    // which file was taken.
    m.WriteFile(std::string(kStore) + R"(\Program Files (x86)\Kestrovan\Velquor\velquor.mdb)",
                "private");
    // This file exists only in the store: the listing must merge it in, and a declared process at
    // the end must not find it.
    m.WriteFile(std::string(kStore) + R"(\Program Files (x86)\Kestrovan\Velquor\only-mine.mdb)",
                "mine");
    fs::path storeDir = m.Host(std::string(kStore) + R"(\Program Files (x86)\Kestrovan\Velquor)");
    // An ASSERT inside the helper returns only from the helper, so this wrapper is what stops the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(GiveProfileToNobody());

    // The lambda runs in the forked child, so any process-wide setting it changes stays there.
    // Only the returned text comes back.
    std::string seen = AsUnprivileged([&] {
        std::string out;
        out += "virtualized=" + std::to_string(IsVirtualizedProcess()) + "\n";
        // The upper-case name still finds the store's copy, because the lookup ignores case.
        out += "attrs=" + Hex(GetFileAttributes(dir + "VELQUOR.MDB")) + "\n";
        out += "read=" + ResolveForRead(dir + "velquor.mdb").value_or("?") + "\n";
        std::string listing;
        // The store-only file and the copy that shadows velquor.mdb each appear once, with the
        // same attributes as the lookup above.
        for (const auto& f : FindFiles(dir + "*.mdb"))
            listing += f.name + ":" + Hex(f.attributes) + ";";
        out += "find=" + listing + "\n";
        // A write the protected folder refuses lands in the copy, which starts from the original.
        out += "ini=" +
               std::to_string(plat::ini::WritePrivateProfileString("formset", "version", "2",
                                                                   dir + "formset.ini")) +
               "\n";
        // The copy reads the store's "private" version and writes backup.mdb into the store, as
        // checked once the child has ended.
        out += "copy=" + std::to_string(CopyFile(dir + "velquor.mdb", dir + "backup.mdb")) + "\n";
        // The new folder is made in the store, not in the protected folder.
        out += "mkdir=" + std::to_string(CreateDirectory(dir + "BACKUP")) + "\n";
        // This removes the store's copy; the original keeps its text.
        out += "delete=" + std::to_string(DeleteFile(dir + "velquor.mdb")) + "\n";
        // With the copy gone, the name answers with the original's attributes, which differ from
        // those the copy reported.
        out += "after-delete=" + Hex(GetFileAttributes(dir + "velquor.mdb")) + "\n";
        // This is set in the child only. From here on the store is not consulted, so
        // only-mine.mdb, which exists nowhere else, is not found.
        SetDeclaresExecutionLevel(true);  // a program with a manifest is not virtualized
        out += "declared=" + Hex(GetFileAttributes(dir + "only-mine.mdb")) + "\n";
        return out;
    });
    const std::string expected =
        "virtualized=1\n"
        "attrs=10020\n"
        "read=" +
        (storeDir / "velquor.mdb").string() +
        "\n"
        "find=only-mine.mdb:10020;velquor.mdb:10020;\n"
        "ini=1\n"
        "copy=0\n"
        "mkdir=0\n"
        "delete=0\n"
        "after-delete=21\n"
        "declared=ffffffff\n";
    EXPECT_EQ(seen, expected);
    // The real INI file is untouched, comment line included.
    EXPECT_EQ(m.ReadFile(dir + "formset.ini"), "[formset]\r\nversion=1\r\n; keep me\r\n");
    // The store's copy started from the original's whole text and changed only the value.
    EXPECT_EQ(
        m.ReadFile(std::string(kStore) + R"(\Program Files (x86)\Kestrovan\Velquor\formset.ini)"),
        "[formset]\r\nversion=2\r\n; keep me\r\n");
    // The user's copy of a file that every user may read is the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat((storeDir / "formset.ini").c_str(), &st), 0);
    // The original is 0444, but the user's copy keeps no group or other bits.
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    EXPECT_EQ(
        m.ReadFile(std::string(kStore) + R"(\Program Files (x86)\Kestrovan\Velquor\backup.mdb)"),
        "private");
    EXPECT_TRUE(fs::is_directory(storeDir / "BACKUP"));
    // Neither the copy nor the new folder reached the protected folder.
    EXPECT_FALSE(fs::exists(m.Host(dir + "backup.mdb")));
    EXPECT_EQ(m.ReadFile(dir + "velquor.mdb"), "original");
}

TEST_F(VirtualizationTest, AProgramThatOnlyTheVirtualStoreHoldsStarts) {
    // A tool copied into a protected folder without administrator rights lands in the store;
    // starting it by its protected path must find it there, as every other open does.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up a place of another account";
    const std::string tool = R"(C:\Program Files (x86)\Kestrovan\Velquor\tool.exe)";
    const std::string copy =
        std::string(kStore) + R"(\Program Files (x86)\Kestrovan\Velquor\tool.exe)";
    // The fixture is installed only at the store path; nothing exists at the protected path.
    m.InstallFixture("record_args", copy);
    ASSERT_NO_FATAL_FAILURE(GiveProfileToNobody());

    std::string seen = AsUnprivileged([&] {
        // The path is quoted because it contains blanks.
        auto started = plat::process::CreateProcess("\"" + tool + "\" --ok");
        // Returning the error number as text lets a failure show it in the comparison.
        if (started.error != plat::ERROR_SUCCESS) return "error " + std::to_string(started.error);
        // Waiting first ensures the fixture has recorded its arguments before they are read.
        plat::process::WaitForProcess(started.pid);
        return std::string("started");
    });
    EXPECT_EQ(seen, "started");
    // Finding "|--ok" in the record proves that the store's copy ran with the argument given.
    EXPECT_NE(testsupport::ReadRecordedCalls(m.Host(copy)).find("|--ok"), std::string::npos);
    EXPECT_FALSE(fs::exists(m.Host(tool)));
}

TEST_F(VirtualizationTest, AFolderSnapshotSeesTheCopiesAsEveryReadDoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up a place of another account";
    const std::string dir = R"(C:\Program Files (x86)\Kestrovan\Velquor\)";
    const std::string store = std::string(kStore) + R"(\Program Files (x86)\Kestrovan\Velquor\)";
    m.WriteFile(store + "velquor.mdb", "private");
    // This makes PGMS a folder that exists only in the store.
    m.WriteFile(store + "PGMS\\QELNZH10.exe", "only in the store");
    // Writing a file below formset.ini turns that name into a folder in the store, while the
    // original is a file.
    m.WriteFile(store + "formset.ini\\inner", "a folder in the store where a file is");
    ASSERT_NO_FATAL_FAILURE(GiveProfileToNobody());
    const std::vector<std::string> paths = {
        dir + "VELQUOR.MDB", dir + "formset.ini", dir + "pgms\\qelnzh10.exe",
        dir + "PGMS",        dir + "missing.mdb", dir + "formset.ini\\inner",
    };
    std::string seen = AsUnprivileged([&] {
        std::string out;
        for (const std::string& p : paths)
            out += std::to_string(FileExists(p)) + std::to_string(FolderExists(p)) + " ";
        out += "| ";
        // The snapshot is opened in the same child after the live answers, so both sets of answers
        // see the same files.
        FolderSnapshot snapshot;
        for (const std::string& p : paths)
            out += std::to_string(FileExists(p)) + std::to_string(FolderExists(p)) + " ";
        // A read through the snapshot opens the store's copy.
        out += LookUpInSnapshot(dir + "velquor.mdb").host.string();
        return out;
    });
    // In path order: VELQUOR.MDB is a file, and formset.ini is a folder because the store's entry
    // wins over the real file. The store-only program is a file, PGMS is a folder, missing.mdb is
    // neither, and inner is a file.
    const std::string answers = "10 01 10 01 00 10 ";
    EXPECT_EQ(seen, answers + "| " + answers + m.Host(store + "velquor.mdb").string());
}

TEST_F(VirtualizationTest, AnAdministratorSeesTheRealFilesOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs administrator rights";
    // The store copy exists so that a lookup wrongly taking it would show.
    m.WriteFile(std::string(kStore) + R"(\Program Files (x86)\Kestrovan\Velquor\velquor.mdb)",
                "private");
    const std::string file = R"(C:\Program Files (x86)\Kestrovan\Velquor\velquor.mdb)";
    EXPECT_FALSE(IsVirtualizedProcess());
    // The 0444 original reports read-only and archive.
    EXPECT_EQ(GetFileAttributes(file), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    // Read and write both resolve to the real host path, never to the store.
    EXPECT_EQ(ResolveForRead(file), m.Host(file).string());
    EXPECT_EQ(ResolveForWrite(file), m.Host(file).string());
}

}  // namespace
