#include "platform/machine/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/machine/encoding.h"
#include "platform/machine/names.h"
#include "platform/machine/roots.h"
#include "platform/machine/win32.h"
#include "tests/support/TestMachine.h"

namespace {

using testsupport::TestMachine;
namespace fs = std::filesystem;

TEST(MachineLayout, NewRootHasDriveCAndDevices) {
    TestMachine m;
    EXPECT_TRUE(fs::is_directory(m.Root() / "drive_c" / "Program Files (x86)"));
    EXPECT_TRUE(fs::is_directory(m.Root() / "drive_c" / "ProgramData"));
    EXPECT_EQ(plat::LogicalDriveStrings(), (std::vector<std::string>{"C:\\", "Z:\\"}));
}

// The run-time folder is checked on the descriptor that stays open for the run: a folder
// swapped for a link to another one after the check changes nothing of what the run uses, and a
// session folder that others can enter is passed over for the one of the machine root.
TEST(MachineLayout, TheRunTimeFolderIsHeldAsItWasChecked) {
    TestMachine m;
    const fs::path session = m.Root().string() + "-session";
    fs::create_directory(session);
    fs::permissions(session, fs::perms(0700));
    ::setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
    EXPECT_EQ(plat::UserRuntimeFolder(), session);
    const int held = plat::UserRuntimeFolderDescriptor();
    ASSERT_GE(held, 0);
    struct stat checked {};
    ASSERT_EQ(::stat(session.c_str(), &checked), 0);
    fs::rename(session, session.string() + "-old");
    fs::create_directory(session.string() + "-other");
    fs::create_directory_symlink(session.string() + "-other", session);
    struct stat seen {};
    ASSERT_EQ(::fstat(plat::UserRuntimeFolderDescriptor(), &seen), 0);
    EXPECT_EQ(seen.st_ino, checked.st_ino);

    const fs::path open = m.Root().string() + "-open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms(0777));
    ::setenv("XDG_RUNTIME_DIR", open.c_str(), 1);
    EXPECT_EQ(plat::UserRuntimeFolder(), m.Root() / "run");
    ::unsetenv("XDG_RUNTIME_DIR");
    for (const char* made : {"-session", "-session-old", "-session-other", "-open"})
        fs::remove_all(m.Root().string() + made);
}

struct PathCase {
    const char* windows;
    const char* hostRelative;  // below the machine root
};

TEST(MachinePaths, ComponentsAreFoundWithoutRegardToCase) {
    TestMachine m;
    fs::create_directories(m.Root() / "drive_c" / "Kestrovan" / "Velquor Data");
    std::ofstream(m.Root() / "drive_c" / "Kestrovan" / "Velquor Data" / "velquorJur.mdb") << "x";
    const PathCase cases[] = {
        {"C:\\Kestrovan\\Velquor Data\\velquorJur.mdb",
         "drive_c/Kestrovan/Velquor Data/velquorJur.mdb"},
        {"c:\\KESTROVAN\\velquor data\\VELQUORJUR.MDB",
         "drive_c/Kestrovan/Velquor Data/velquorJur.mdb"},
        {"C:\\\\Kestrovan\\\\Velquor Data\\", "drive_c/Kestrovan/Velquor Data"},
        {"C:/kestrovan/velquor data/.", "drive_c/Kestrovan/Velquor Data"},
        {"C:\\Kestrovan\\x\\..\\Velquor Data", "drive_c/Kestrovan/Velquor Data"},
        // Missing components are kept as written, after the last one that exists.
        {"C:\\kestrovan\\New Folder\\Sub", "drive_c/Kestrovan/New Folder/Sub"},
        // ".." never climbs above the drive root.
        {"C:\\..\\..\\..\\etc\\passwd", "drive_c/etc/passwd"},
        {"C:\\Kestrovan\\..\\..\\..", "drive_c"},
    };
    for (const auto& c : cases) {
        auto host = plat::ToHostPath(c.windows);
        ASSERT_TRUE(host) << c.windows;
        EXPECT_EQ(*host, m.Root() / c.hostRelative) << c.windows;
    }
}

// Waits until the folder has had no change for longer than the file system's time stamps can
// tell apart, so that what is read of it now may be kept.
void AwaitQuietFolder(const fs::path& folder) {
    for (int i = 0; i < 100; ++i) {
        struct stat st;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (::stat(folder.c_str(), &st) != 0) return;
        const double age = static_cast<double>(now.tv_sec - st.st_ctim.tv_sec) +
                           static_cast<double>(now.tv_nsec - st.st_ctim.tv_nsec) / 1e9;
        if (age > 0.3) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A folder asked after again and again is read once while it stays as it is; every entry made,
// renamed or removed afterwards is seen by the next question.
TEST(MachinePaths, LaterChangesToAFolderAreSeen) {
    TestMachine m;
    const fs::path pgms = m.Root() / "drive_c" / "Velquor" / "PGMS";
    fs::create_directories(pgms);
    std::ofstream(pgms / "Lumbrast.exe") << "x";
    const char* asked = "c:\\velquor\\pgms\\qelnzh11.EXE";
    struct Step {
        const char* change;
        std::function<void()> make;
        fs::path expected;
    };
    const Step steps[] = {
        {"nothing yet", [] {}, pgms / "qelnzh11.EXE"},
        {"made", [&] { std::ofstream(pgms / "QELNZH11.exe") << "x"; }, pgms / "QELNZH11.exe"},
        {"renamed", [&] { fs::rename(pgms / "QELNZH11.exe", pgms / "QelNzh11.exe"); },
         pgms / "QelNzh11.exe"},
        {"removed", [&] { fs::remove(pgms / "QelNzh11.exe"); }, pgms / "qelnzh11.EXE"},
    };
    for (const Step& step : steps) {
        step.make();
        AwaitQuietFolder(pgms);
        for (int twice = 0; twice < 2; ++twice)
            EXPECT_EQ(plat::ToHostPath(asked), step.expected) << step.change;
    }
    EXPECT_EQ(plat::ToHostPath("C:\\VELQUOR\\Pgms\\lumbrast.exe"), pgms / "Lumbrast.exe");
}

TEST(MachinePaths, UnknownDrivesAndSharesHaveNoHostPath) {
    TestMachine m;
    for (const char* p : {"Q:\\x", "\\\\server\\share\\x", "\\\\server", ""})
        EXPECT_FALSE(plat::ToHostPath(p)) << p;
}

TEST(MachinePaths, UncSharesAndMappedDrives) {
    TestMachine m;
    fs::path share = m.Root() / "dosdevices" / "unc" / "fileserver" / "Daten";
    fs::create_directories(share / "Velquor");
    fs::create_directory_symlink(share, m.Root() / "dosdevices" / "m:");

    EXPECT_EQ(plat::ToHostPath("\\\\FILESERVER\\daten\\velquor\\a.mdb"),
              share / "Velquor" / "a.mdb");
    // ".." below the share stays inside it.
    EXPECT_EQ(plat::ToHostPath("\\\\fileserver\\Daten\\..\\..\\x"), share / "x");
    EXPECT_EQ(plat::MappedDriveRemoteName('M'), "\\\\fileserver\\Daten");
    EXPECT_EQ(plat::MappedDriveRemoteName('m'), "\\\\fileserver\\Daten");
    // Not connections: a local drive, a link into a share's folder, a share that is gone.
    fs::create_directory_symlink(share / "Velquor", m.Root() / "dosdevices" / "v:");
    fs::create_directory_symlink("unc/fileserver/Gone", m.Root() / "dosdevices" / "n:");
    for (char drive : {'C', 'Z', 'V', 'N', 'Q', '1'})
        EXPECT_EQ(plat::MappedDriveRemoteName(drive), std::nullopt) << drive;
    EXPECT_EQ(plat::ToWindowsPath(share / "Velquor"), "\\\\fileserver\\Daten\\Velquor");
    auto drives = plat::LogicalDriveStrings();
    EXPECT_NE(std::find(drives.begin(), drives.end(), "M:\\"), drives.end());
}

TEST(MachinePaths, HostPathsRoundTrip) {
    TestMachine m;
    EXPECT_EQ(plat::ToWindowsPath(m.Root() / "drive_c" / "ProgramData" / "x.txt"),
              "C:\\ProgramData\\x.txt");
    EXPECT_EQ(plat::ToWindowsPath(m.Root() / "drive_c"), "C:\\");
    // The rest of the host is drive Z:, as file dialogs hand out host paths.
    EXPECT_EQ(plat::ToWindowsPath("/usr/share/doc"), "Z:\\usr\\share\\doc");
    EXPECT_EQ(plat::ToHostPath("Z:\\usr\\share"), fs::path("/usr/share"));
}

TEST(MachinePaths, CurrentFolderAndRelativePaths) {
    TestMachine m;
    fs::create_directories(m.Root() / "drive_c" / "Work" / "Sub");
    ASSERT_TRUE(plat::SetCurrentDirectory("c:\\work"));
    EXPECT_EQ(plat::GetCurrentDirectory(), "C:\\Work");
    EXPECT_EQ(plat::ToHostPath("sub\\f.txt"), m.Root() / "drive_c" / "Work" / "Sub" / "f.txt");
    EXPECT_EQ(plat::ToHostPath("\\Work"), m.Root() / "drive_c" / "Work");
    EXPECT_EQ(plat::ToHostPath("..\\..\\..\\Work"), m.Root() / "drive_c" / "Work");
    EXPECT_FALSE(plat::SetCurrentDirectory("C:\\NoSuchFolder"));
    EXPECT_EQ(plat::GetCurrentDirectory(), "C:\\Work");

    const std::pair<const char*, const char*> absolute[] = {
        {"sub\\f.txt", "C:\\Work\\sub\\f.txt"},
        {"\\x", "C:\\x"},
        {"c:y", "C:\\Work\\y"},  // drive-relative on the current drive
        {"D:y", "D:\\y"},        // on another drive: from its root
        {"..\\..\\z", "C:\\z"},
        {"", "C:\\Work"},
        {"\\\\srv\\share\\a", "\\\\srv\\share\\a"},
    };
    for (const auto& [in, out] : absolute) EXPECT_EQ(plat::AbsoluteWindowsPath(in), out) << in;
}

TEST(MachinePaths, NormalizeWithoutTouchingTheDisk) {
    const std::pair<const char*, const char*> cases[] = {
        {"c:\\a\\\\b\\.\\c\\..\\d\\", "C:\\a\\b\\d"},
        {"c:\\..\\a", "C:\\a"},
        {"\\\\srv\\share\\x\\..\\..\\y", "\\\\srv\\share\\y"},
        {"a/b/../c", "a\\c"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(plat::NormalizeWindowsPath(in), out) << in;
}

TEST(MachineEnvironment, DefaultsAndProcessValues) {
    TestMachine m;
    const std::string user = plat::UserName();
    EXPECT_EQ(plat::GetEnvironmentVariable("SystemDrive"), "C:");
    EXPECT_EQ(plat::GetEnvironmentVariable("programfiles"), "C:\\Program Files (x86)");
    EXPECT_EQ(plat::GetEnvironmentVariable("CommonProgramFiles"),
              "C:\\Program Files (x86)\\Common Files");
    EXPECT_EQ(plat::GetEnvironmentVariable("LOCALAPPDATA"),
              "C:\\Users\\" + user + "\\AppData\\Local");
    EXPECT_EQ(plat::GetEnvironmentVariable("USERNAME"), user);
    EXPECT_EQ(plat::GetKnownFolder(plat::KnownFolder::CommonAppData), "C:\\ProgramData");
    EXPECT_EQ(plat::GetKnownFolder(plat::KnownFolder::Documents),
              "C:\\Users\\" + user + "\\Documents");
    EXPECT_FALSE(plat::GetEnvironmentVariable("NoSuchVariable"));

    ::setenv("PUBLIC", "D:\\Shared", 1);
    ::setenv("USERNAME", "  Anna ", 1);
    EXPECT_EQ(plat::GetEnvironmentVariable("Public"), "D:\\Shared");
    EXPECT_EQ(plat::GetEnvironmentVariable("USERNAME"), "  Anna ");
    // A host path in the environment is handed out in its Windows form.
    ::setenv("TMP", "/var/tmp", 1);
    EXPECT_EQ(plat::GetEnvironmentVariable("TMP"), "Z:\\var\\tmp");
    ::unsetenv("PUBLIC");
    ::unsetenv("USERNAME");
    ::unsetenv("TMP");
}

TEST(MachineText, CaseInsensitiveNamesIncludeUmlautsAndAccents) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"DB_Pfad_J", "DB_PFAD_J", true},
        {"Müller", "MÜLLER", true},
        {"Zürich", "zÜrich", true},
        {"Genève", "GENÈVE", true},
        {"Łódź", "łÓDŹ", true},
        {"velquor.mdb", "velquor.mdb ", false},
        {"a", "b", false},
        {"strasse", "STRAẞE", false},
    };
    for (const auto& [a, b, equal] : cases)
        EXPECT_EQ(plat::EqualsNoCase(a, b), equal) << a << " / " << b;
    EXPECT_EQ(plat::UpperCase("c:\\kestrovan\\velquor\\äöü"), "C:\\KESTROVAN\\VELQUOR\\ÄÖÜ");
    EXPECT_EQ(plat::LowerCase("ÉCOLE"), "école");
    // Bytes that are no UTF-8 compare as themselves and survive a case mapping.
    EXPECT_TRUE(plat::EqualsNoCase("a\xff", "A\xff"));
    EXPECT_EQ(plat::UpperCase("a\xff"), "A\xff");
}

TEST(MachineText, Windows1252WritesWhatItReadsAndMarksWhatItLacks) {
    const std::tuple<const char*, const char*> cases[] = {
        {"Zürich, Genève", "Z\xFCrich, Gen\xE8ve"},
        {"5 \u20AC \u2013 \u201Cx\u201D", "5 \x80 \x96 \x93x\x94"},
        {"\u0141\u00F3d\u017A \u017E\u4E2D",
         "?\xF3"
         "d? \x9E?"},  // Ł, ź and the Chinese sign are not in it
        {"a\xFF\x81"
         "b",
         "a\xFF\x81"
         "b"},  // bytes that are no UTF-8 stay
    };
    for (const auto& [utf8, cp1252] : cases)
        EXPECT_EQ(plat::text::Utf8ToCp1252(utf8), cp1252) << utf8;
    // Every byte of the code page comes back from its UTF-8 form.
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    EXPECT_EQ(plat::text::Utf8ToCp1252(plat::text::Cp1252ToUtf8(all)), all);
}

TEST(MachineEnd, EndProgramGoesThroughTheHandler) {
    TestMachine m;
    EXPECT_THROW(plat::EndProgram(3), testsupport::ProgramEnded);
}

TEST(MachineErrors, SystemTexts) {
    EXPECT_EQ(plat::SystemErrorText(5), "Access is denied.");
    EXPECT_EQ(plat::SystemErrorText(2), "The system cannot find the file specified.");
    EXPECT_EQ(plat::SystemErrorText(99999), "Unknown error (99999).");
    EXPECT_EQ(plat::Win32FromErrno(ENOENT), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::Win32FromErrno(EACCES), plat::ERROR_ACCESS_DENIED);
}

}  // namespace
