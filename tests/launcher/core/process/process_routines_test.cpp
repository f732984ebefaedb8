/*
 * Tests the launcher's process and path routines against a test machine whose Windows paths map
 * onto host folders. The fixture installs a `record_args` program at C:\Tools\rec. Each run of it
 * appends one line to a `.calls` file beside it: the working folder, then every argument, joined
 * by '|'. `ReadRecordedCalls` and `AwaitRecordedCalls` read that file back, so the tests can check
 * where and how a program was started. Shared state is the global `Launcher`, the `Seams()` record
 * of shown messages and window resets, the `pumped` counter, and the environment variables and
 * event pump that `TearDown` clears.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "launcher/core/LauncherState.h"
#include "launcher/core/process/ProcessRoutines.h"
#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"
#include "platform/machine/vb_errors.h"
#include "platform/process/process.h"
#include "tests/support/RecordingWindows.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadRecordedCalls;
using testsupport::Seams;
using testsupport::TestMachine;

// Scans the process list for an exact, case-sensitive executable name and gives the first match's
// pid, or nullopt if none matches; used where `IsProcessRunning` itself is under test.
std::optional<std::uint32_t> RunningPid(const std::string& exeFile) {
    for (const auto& e : plat::process::ListProcesses()) {
        if (e.exeFile == exeFile) return e.pid;
    }
    return std::nullopt;
}

// A negative pid makes kill send SIGKILL to the whole process group. Waiting afterwards lets the
// following `IsProcessRunning` checks expect the program gone.
void EndGroup(std::uint32_t pid) {
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    plat::process::WaitForProcess(pid);
}

// Reset to zero by each test before it installs `CountPump`; read afterwards to prove the event
// pump ran.
int pumped = 0;
void CountPump() { ++pumped; }

class ProcessRoutinesTest : public testsupport::CoreLauncherTest {
  protected:
    // `RECORD_SLEEP` is cleared so the recorder returns at once. C:\Start becomes the current
    // folder that the tests expect to find again after each `ShellRun`.
    void SetUp() override {
        ::unsetenv("RECORD_SLEEP");
        m.InstallFixture("record_args", R"(C:\Tools\rec)");
        rec = m.Host(R"(C:\Tools\rec)");
        fs::create_directories(m.Host(R"(C:\Work Folder)"));
        fs::create_directories(m.Host(R"(C:\Start)"));
        ASSERT_TRUE(plat::SetCurrentDirectory(R"(C:\Start)"));
        // The share \\srv\daten, connected as drive Y:.
        fs::create_directories(m.Root() / "dosdevices/unc/srv/daten/dir");
        // The `y:` entry links to the share's host folder, which makes Y: the mapped drive for
        // \\srv\daten in the UNC and drive-list tests.
        fs::create_directory_symlink("unc/srv/daten", m.Root() / "dosdevices/y:");
    }
    // Undoes the sleep, the opener and the event pump so that no later test inherits them.
    void TearDown() override {
        ::unsetenv("RECORD_SLEEP");
        ::unsetenv("KESTROVAN_OPENER");
        plat::process::SetEventPump(nullptr);
    }
    TestMachine& m = machine;
    fs::path rec;
};

TEST_F(ProcessRoutinesTest, ShellRunStartsInTheWorkingFolderAndRestoresOurs) {
    Launcher.strProcName.clear();
    const std::string before = plat::GetCurrentDirectory();
    // The working folder comes with surrounding blanks and in lower case, yet the recorded line
    // shows the existing C:\Work Folder. The quoted "b c" arrives as one argument.
    EXPECT_TRUE(ShellRun(R"("C:\Tools\rec" a "b c")", true, 0, R"(  c:\work folder  )", false));
    EXPECT_EQ(ReadRecordedCalls(rec), m.Host(R"(C:\Work Folder)").string() + "|a|b c\n");
    EXPECT_EQ(plat::GetCurrentDirectory(), before);
    // `ShellRun` leaves its own name in `Launcher.strProcName`.
    EXPECT_EQ(Launcher.strProcName, "ShellRun");
    EXPECT_TRUE(Seams().messages.empty());
    EXPECT_EQ(Seams().setNormalCalls, 0);
}

TEST_F(ProcessRoutinesTest, ShellRunWithoutAUsableWorkingFolderStartsInTheCurrentOne) {
    // Empty, blanks only, a missing folder, and a file instead of a folder: each falls back to the
    // current folder C:\Start.
    for (const char* folder : {"", "   ", R"(C:\No Such Folder)", R"(C:\Tools\rec)"}) {
        // The calls file is removed so each pass reads only its own line.
        fs::remove(rec.string() + ".calls");
        EXPECT_TRUE(ShellRun(R"(C:\Tools\rec x)", true, 0, folder, false)) << folder;
        EXPECT_EQ(ReadRecordedCalls(rec), m.Host(R"(C:\Start)").string() + "|x\n")
            << "[" << folder << "]";
        EXPECT_EQ(plat::GetCurrentDirectory(), R"(C:\Start)");
    }
}

TEST_F(ProcessRoutinesTest, ShellRunInAUncFolderStartsThereThroughTheMappedDrive) {
    EXPECT_TRUE(ShellRun(R"(C:\Tools\rec)", true, 0, R"(\\srv\daten\dir)", false));
    // Canonical, because the recorder reports the resolved host folder behind the share.
    EXPECT_EQ(ReadRecordedCalls(rec),
              fs::canonical(m.Root() / "dosdevices/unc/srv/daten/dir").string() + "\n");
    EXPECT_EQ(plat::GetCurrentDirectory(), R"(C:\Start)");
}

TEST_F(ProcessRoutinesTest, ShellRunReportsAFailedStartAndSetsTheWindowNormalUnlessKept) {
    Launcher.strPfad = R"(C:\Velquor\)";
    Launcher.intSprache = 1;
    // With `intSprache` 1, the message text comes from the sprache="1" element of this table,
    // followed by the command in parentheses.
    m.WriteFile(R"(C:\Velquor\SprachWahl.xml)",
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<velquor>"
                "<elements name=\"Datei nicht gefunden\"><element sprache=\"1\">Datei nicht "
                "gefunden</element>"
                "<element sprache=\"2\">Fichier introuvable</element></elements></velquor>\n");
    const std::string command = R"("C:\Missing\prog.exe" /x)";
    EXPECT_FALSE(ShellRun(command, false, 0, R"(C:\Work Folder)", false));
    ASSERT_EQ(Seams().messages.size(), 1u);
    const auto& shown = Seams().messages[0];
    EXPECT_EQ(shown.text, "Datei nicht gefunden (" + command + ")");
    EXPECT_EQ(shown.flags, 0);
    EXPECT_EQ(shown.title, "");
    // A false second argument resets the window even when the start failed.
    EXPECT_EQ(Seams().setNormalCalls, 1);
    EXPECT_EQ(plat::GetCurrentDirectory(), R"(C:\Start)");

    // It does so again after a successful start; this brings the count to 2.
    EXPECT_TRUE(ShellRun(R"(C:\Tools\rec)", false, 0, "", false));
    EXPECT_EQ(Seams().setNormalCalls, 2);
    // An empty command fails and shows a message, but the true second argument keeps the window as
    // it is.
    EXPECT_FALSE(ShellRun("", true, 0, "", true));
    EXPECT_EQ(Seams().setNormalCalls, 2);
    EXPECT_EQ(Seams().messages.size(), 2u);
}

TEST_F(ProcessRoutinesTest, ShellRunTakesAnUnbalancedQuoteToTheEndOfTheLine) {
    // In the program name: the whole rest is the name, which is not there.
    EXPECT_FALSE(ShellRun(R"("C:\Tools\rec a b)", true, 0, "", false));
    ASSERT_EQ(Seams().messages.size(), 1u);
    EXPECT_NE(Seams().messages[0].text.find(R"(("C:\Tools\rec a b))"), std::string::npos);
    // In the arguments: the rest of the line is one argument.
    EXPECT_TRUE(ShellRun(R"("C:\Tools\rec" x "y z  )", true, 0, "", false));
    EXPECT_EQ(ReadRecordedCalls(rec), m.Host(R"(C:\Start)").string() + "|x|y z  \n");
    EXPECT_EQ(Seams().messages.size(), 1u);
}

TEST_F(ProcessRoutinesTest, ShellRunWaitsUnlessToldNotToAndPausesWithEvents) {
    m.InstallFixture("record_args", R"(C:\Tools\WaitMe)");
    ::setenv("RECORD_SLEEP", "1", 1);
    // A false last argument waits for the program, so after a one-second sleep it is no longer
    // running.
    EXPECT_TRUE(ShellRun(R"(C:\Tools\WaitMe)", true, 0, "", false));
    EXPECT_FALSE(IsProcessRunning("waitme"));

    ::setenv("RECORD_SLEEP", "30", 1);
    pumped = 0;
    plat::process::SetEventPump(&CountPump);
    // A true last argument returns while the program still sleeps for 30 seconds. With 1 as the
    // third argument, the event pump was called during the call.
    EXPECT_TRUE(ShellRun(R"(C:\Tools\WaitMe)", true, 1, "", true));
    EXPECT_GT(pumped, 0);
    auto pid = RunningPid("WaitMe");
    ASSERT_TRUE(pid.has_value());
    // The name is matched in any case, as the lower- and upper-case checks here show.
    EXPECT_TRUE(IsProcessRunning("WAITME"));
    EndGroup(*pid);
    EXPECT_FALSE(IsProcessRunning("waitme"));
}

TEST_F(ProcessRoutinesTest, WaitForProcessWaitsForAStartedProgramAndIgnoresNonsense) {
    auto started = plat::process::CreateProcess(R"(C:\Tools\rec)");
    ASSERT_EQ(started.error, plat::ERROR_SUCCESS);
    // The pid arrives as a double; the call returns only after the program has ended with exit
    // code 0.
    WaitForProcess(static_cast<double>(started.pid));
    EXPECT_FALSE(plat::process::ProcessExists(started.pid));
    EXPECT_EQ(plat::process::ExitCode(started.pid), 0);
    // Zero, a negative value, a value beyond any pid and a pid that has already ended must each
    // return without hanging or throwing.
    for (double nonsense : {0.0, -5.0, 1e12, static_cast<double>(started.pid)})
        WaitForProcess(nonsense);
}

TEST_F(ProcessRoutinesTest, IsProcessRunningFindsAProgramByPartOfItsNameInAnyCase) {
    m.InstallFixture("record_args", R"(C:\Export\ExportVelquor.EXE)");
    ::setenv("RECORD_SLEEP", "30", 1);
    auto started = plat::process::CreateProcess(
        R"("C:\Export\ExportVelquor.EXE" /Kanton:CH /NatJur:NP /Aktiv:0)");
    ASSERT_EQ(started.error, plat::ERROR_SUCCESS);
    EXPECT_TRUE(IsProcessRunning("ExportVelquor.EXE"));
    EXPECT_TRUE(IsProcessRunning("exportvelquor.exe"));
    // A part of the name matches, but a string longer than the name (".bak" appended) does not.
    EXPECT_TRUE(IsProcessRunning("VELQUOR"));
    EXPECT_FALSE(IsProcessRunning("ExportVelquor.EXE.bak"));
    EndGroup(started.pid);
    EXPECT_FALSE(IsProcessRunning("ExportVelquor.EXE"));
}

TEST_F(ProcessRoutinesTest, ShellOpenUsesTheShellAndFallsBackToAStart) {
    m.InstallFixture("record_args", R"(C:\opener\open)");
    m.WriteFile(R"(C:\Docs\a b.txt)", "x");
    ::setenv("KESTROVAN_OPENER", m.Host(R"(C:\opener\open)").c_str(), 1);
    EXPECT_TRUE(ShellOpen(R"("C:\Docs\a b.txt")", 0, ""));
    // `ShellOpen` does not wait, so the calls file is awaited. The part before the first '|' (the
    // working folder) is dropped.
    std::string calls = testsupport::AwaitRecordedCalls(m.Host(R"(C:\opener\open)"));
    EXPECT_EQ(calls.substr(calls.find('|')), "|" + m.Host(R"(C:\Docs\a b.txt)").string() + "\n");

    // No opener: the shell refuses the document, which is then started as a command line.
    ::setenv("KESTROVAN_OPENER", "/nonexistent/opener", 1);
    m.InstallFixture("record_args", R"(C:\Tools\run me.txt)");
    const fs::path runMe = m.Host(R"(C:\Tools\run me.txt)");
    EXPECT_TRUE(ShellOpen(R"(C:\Tools\run me.txt)", 0, R"(p1 "p 2")"));
    calls = testsupport::AwaitRecordedCalls(runMe);
    EXPECT_EQ(calls.substr(calls.find('|')), "|p1|p 2\n");
    // The callers' own quotes get a second pair in the fallback, and that start fails.
    EXPECT_FALSE(ShellOpen(R"("C:\Tools\run me.txt")", 0, "p1"));
    EXPECT_FALSE(ShellOpen(R"(C:\Nowhere\Korrivel.exe)", 0, ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ReadRecordedCalls(runMe), calls);
}

TEST_F(ProcessRoutinesTest, ShellExecuteQuotedHandsAPathWithBlanksAsOneArgument) {
    m.InstallFixture("record_args", R"(C:\Windows\notepad.exe)");
    const fs::path notepad = m.Host(R"(C:\Windows\notepad.exe)");
    for (const char* log :
         {R"(C:\Velquor Daten\norvexa\_IMPORT.LOG)", R"(C:\Daten\norvexa\_IMPORT.LOG)",
          R"("C:\Velquor Daten\_IMPORT.LOG")"}) {
        fs::remove(notepad.string() + ".calls");
        // Each path, with or without blanks, must reach the program as a single argument.
        ShellExecuteQuoted("Notepad", log, 1);
        std::string calls = testsupport::AwaitRecordedCalls(notepad);
        std::string expected = log;
        // The already quoted path must arrive without its quotes rather than with a second pair.
        if (expected.front() == '"') expected = expected.substr(1, expected.size() - 2);
        EXPECT_EQ(calls.substr(calls.find('|')), "|" + expected + "\n") << log;
    }
}

TEST_F(ProcessRoutinesTest, MakePathCreatesEveryFolderShortestFirst) {
    MakePath(R"(C:\a\b\c\)");
    EXPECT_TRUE(fs::is_directory(m.Host(R"(C:\a\b\c)")));
    // The trailing backslash is optional.
    MakePath(R"(C:\x\y)");
    EXPECT_TRUE(fs::is_directory(m.Host(R"(C:\x\y)")));
    // A UNC path is created beneath the share's host folder.
    MakePath(R"(\\srv\daten\neu\tiefer\)");
    EXPECT_TRUE(fs::is_directory(m.Root() / "dosdevices/unc/srv/daten/neu/tiefer"));

    // ".." never climbs above the drive or share root, however many there are.
    const std::string probe = "velquor-probe-" + std::to_string(::getpid());
    MakePath(R"(C:\..\..\..\..\..\tmp\)" + probe + "\\");
    EXPECT_TRUE(fs::is_directory(m.Root() / "drive_c/tmp" / probe));
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / probe));
    MakePath(R"(\\srv\daten\..\..\..\)" + probe + "\\");
    EXPECT_TRUE(fs::is_directory(m.Root() / "dosdevices/unc/srv/daten" / probe));
    EXPECT_FALSE(fs::exists(m.Root() / "dosdevices/unc" / probe));

    // Failures are ignored: no drive, a file in the way, an existing folder.
    m.WriteFile(R"(C:\blocker)", "file");
    MakePath(R"(Q:\x\y\)");
    MakePath(R"(C:\blocker\sub\)");
    MakePath(R"(C:\a\b\c\)");
    EXPECT_FALSE(fs::exists(m.Host(R"(C:\blocker\sub)")));

    // The list holds the path and its 99 longest prefixes: a deeper chain misses its top.
    auto chain = [](const char* top, int depth) {
        std::string p = std::string("C:\\") + top + "\\";
        for (int i = 2; i <= depth; ++i) p += "d" + std::to_string(i) + "\\";
        return p;
    };
    // `chain` builds one folder per level: depth 100 gives C:\hundred plus d2 to d100, 100 folders
    // in all, which fits.
    MakePath(chain("hundred", 100));
    EXPECT_TRUE(fs::is_directory(m.Host(chain("hundred", 100))));
    // Depth 101 leaves out the shortest prefix, C:\deeper, so no folder below it can be made.
    MakePath(chain("deeper", 101));
    EXPECT_FALSE(fs::exists(m.Host(R"(C:\deeper)")));

    // The 4 are characters: a relative prefix of three ("\u00E4\u00F6\\", five bytes) is no folder
    // to create, so the folder below it cannot be made either.
    fs::create_directories(m.Host(R"(C:\Work)"));
    ASSERT_TRUE(plat::SetCurrentDirectory(R"(C:\Work)"));
    MakePath("\u00E4\u00F6\\x\\");
    EXPECT_FALSE(fs::exists(m.Host("C:\\Work\\\u00E4\u00F6")));
    // "äöü\" is four characters though seven bytes, so this prefix counts as a folder and both
    // levels are created.
    MakePath("\u00E4\u00F6\u00FC\\x\\");
    EXPECT_TRUE(fs::is_directory(m.Host("C:\\Work\\\u00E4\u00F6\u00FC\\x")));
}

TEST_F(ProcessRoutinesTest, ReadIniValueGivesAtMost127TrimmedCharactersOrTheDefault) {
    const std::string file = R"(C:\Velquor\QelBmps\ZH\formset.ini)";
    // The value is 200 characters long, so only its first 127 come back.
    const std::string longValue = std::string(120, 'a') + std::string(80, 'b');
    m.WriteFile(
        file, "[formset]\r\nversion=  2024.1  \r\nlong=" + longValue + "\r\nquoted=\"  x  \"\r\n");
    // The cases cover a value with outer blanks trimmed, quotes and inner blanks removed, a
    // missing key, a missing section, a default that is itself trimmed, and a 150-character
    // default cut to 127.
    struct Case {
        const char* key;
        const char* section;
        std::string defaultValue;
        std::string expected;
    } cases[] = {
        {"version", "formset", "", "2024.1"},
        {"long", "formset", "", longValue.substr(0, 127)},
        {"quoted", "formset", "", "x"},
        {"missing", "formset", "{na}", "{na}"},
        {"version", "missing", "  {na}  ", "{na}"},
        {"missing", "formset", std::string(150, 'd'), std::string(127, 'd')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadIniValue(c.key, c.section, c.defaultValue, file), c.expected) << c.key;
    // A missing file gives the default.
    EXPECT_EQ(ReadIniValue("version", "formset", "#fehlt#", R"(C:\Velquor\none.ini)"), "#fehlt#");
}

TEST_F(ProcessRoutinesTest, ReadIniValueCountsCharactersNotBytes) {
    // A folder of 110 characters, a third of them umlauts, with its trailing backslash; in UTF-8
    // and in the ANSI code page an installer on Windows writes.
    std::string folder = "C:\\";
    while (plat::text::CharacterCount(folder) < 109) folder += "\u00C4rger\u00FC";
    folder = std::string(plat::text::LeftCharacters(folder, 109)) + "\\";
    ASSERT_EQ(plat::text::CharacterCount(folder), 110u);
    std::string tooLong;
    while (plat::text::CharacterCount(tooLong) < 200) tooLong += "\u00F6";
    const std::string file = R"(C:\ProgramData\korrivel.ini)";
    for (bool ansi : {false, true}) {
        const std::string content =
            "[Steuer]\r\nNEW_DB_PFAD=" + folder + "\r\nlong=" + tooLong + "\r\n";
        // The expectations stay in UTF-8 for both files, so an ANSI file comes back as the same
        // UTF-8 text.
        m.WriteFile(file, ansi ? plat::text::Utf8ToCp1252(content) : content);
        EXPECT_EQ(ReadIniValue("NEW_DB_PFAD", "Steuer", "", file), folder) << ansi;
        EXPECT_EQ(ReadIniValue("long", "Steuer", "", file),
                  std::string(plat::text::LeftCharacters(tooLong, 127)))
            << ansi;
    }
}

TEST(StripLastChar, TrimsAndDropsTheLastCharacter) {
    // "2024\0   " is trimmed to "2024\0" and loses its NUL; "  abc  " becomes "abc" and then "ab".
    EXPECT_EQ(StripLastChar(std::string("2024\0   ", 8)), "2024");
    EXPECT_EQ(StripLastChar("  abc  "), "ab");
    EXPECT_EQ(StripLastChar("x"), "");
    EXPECT_EQ(StripLastChar("    "), "");
    EXPECT_EQ(StripLastChar(""), "");
}

TEST_F(ProcessRoutinesTest, DrivesAndUncPathsTranslate) {
    fs::create_directories(m.Root() / "dosdevices/d:");
    // D: appears once its dosdevices entry exists, and Y: comes from the share link; the list is
    // sorted by letter.
    EXPECT_EQ(GetDriveList(), (std::vector<std::string>{"C:", "D:", "Y:", "Z:"}));
    EXPECT_TRUE(IsUncPath(R"(\\srv\daten)"));
    EXPECT_FALSE(IsUncPath(R"(\srv\daten)"));
    EXPECT_FALSE(IsUncPath(R"(C:\)"));

    // The drive is accepted as "Y", "y:" or "Y:\", and the result always ends in a backslash.
    EXPECT_EQ(DriveToUncPath("Y", false), R"(\\srv\daten\)");
    EXPECT_EQ(DriveToUncPath("y:", false), R"(\\srv\daten\)");
    EXPECT_EQ(DriveToUncPath(R"(Y:\)", false), R"(\\srv\daten\)");
    // With true as the second argument, a local drive comes back as its root path instead of
    // raising an error.
    EXPECT_EQ(DriveToUncPath("C", true), R"(C:\)");
    EXPECT_EQ(UncToDrivePath(R"(\\srv\daten\dir)", false), R"(Y:\dir\)");
    EXPECT_EQ(UncToDrivePath(R"(\\SRV\Daten\Dir\Sub\)", false), R"(Y:\Dir\Sub\)");
    EXPECT_EQ(UncToDrivePath(R"(\\srv\daten)", false), R"(Y:\)");
    // With true, an unmapped share comes back unchanged apart from the trailing backslash.
    // \\srv\datenarchiv is not mistaken for \\srv\daten.
    EXPECT_EQ(UncToDrivePath(R"(\\other\share\dir)", true), R"(\\other\share\dir\)");
    EXPECT_EQ(UncToDrivePath(R"(\\srv\datenarchiv\x)", true), R"(\\srv\datenarchiv\x\)");

    // With false, a local drive, an unknown drive and an unmapped share each raise the
    // invalid-procedure-call error.
    for (auto call : {+[] { DriveToUncPath("C:", false); }, +[] { DriveToUncPath("Q", false); },
                      +[] { UncToDrivePath(R"(\\other\share)", false); }}) {
        try {
            call();
            // Reached only if the call returned without raising an error.
            ADD_FAILURE() << "no error";
        } catch (const plat::VbError& e) {
            EXPECT_EQ(e.Number(), plat::vb::errInvalidProcedureCall);
            EXPECT_EQ(e.Description(), "Invalid procedure call or argument");
        }
    }
}

TEST(Delay, LetsEventsThroughAtLeastOnce) {
    pumped = 0;
    plat::process::SetEventPump(&CountPump);
    // Even a zero or negative delay calls the event pump at least once.
    Delay(0);
    EXPECT_GE(pumped, 1);
    Delay(-3);
    EXPECT_GE(pumped, 2);
    // A plain TEST has no `TearDown`, so the pump is removed here.
    plat::process::SetEventPump(nullptr);
}

}  // namespace
