/*
 * Tests ShellExecute on a TestMachine, where Windows paths map to host paths and the programs it
 * may start are fixtures that record how they were called. SetUp installs one recording fixture as
 * the opener, which an environment variable points to, and another as an ordinary program. It also
 * writes a document whose name contains a space and makes an empty start folder. Each test clears
 * a fixture's ".calls" record, calls ShellExecute, waits for the line the fixture wrote, and
 * compares it from the first '|' onward. Results above 32 count as success; failures are compared
 * with the shell's SE_ERR codes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/process/process.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::process;
using testsupport::ReadRecordedCalls;
using testsupport::TestMachine;

class ShellExecuteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m.InstallFixture("record_args", R"(C:\opener\open)");
        // The opener's host path is kept so each case can delete its ".calls" record and wait for
        // a new one.
        opener = m.Host(R"(C:\opener\open)");
        ::setenv("KESTROVAN_OPENER", opener.c_str(), 1);
        m.InstallFixture("record_args", R"(C:\Tools\rec)");
        m.WriteFile(R"(C:\Docs\Brief Entwurf.txt)", "Hallo\n");
        fs::create_directories(m.Host(R"(C:\Start)"));
    }
    // Unsetting the variable keeps later tests in the same process from finding an opener that is
    // no longer installed.
    void TearDown() override { ::unsetenv("KESTROVAN_OPENER"); }
    TestMachine m;
    fs::path opener;
};

// URLs and mailto pass through unchanged. A document named in another case or in quotes, and a
// folder, reach the opener as the host path, with the document in its stored case. The parameters
// never show up in the opener's argument.
TEST_F(ShellExecuteTest, WebAddressesAndDocumentsGoToTheOpenerAsOneArgument) {
    struct Case {
        const char* file;
        std::string expectedArgument;
    } cases[] = {
        {"https://www.example.ch/redirect/redirect.asp?LINK_ID=000200&LG=DE",
         "https://www.example.ch/redirect/redirect.asp?LINK_ID=000200&LG=DE"},
        {"mailto:support@example.ch", "mailto:support@example.ch"},
        {R"(c:\docs\brief entwurf.TXT)", m.Host(R"(C:\Docs\Brief Entwurf.txt)").string()},
        {R"("C:\Docs\Brief Entwurf.txt")", m.Host(R"(C:\Docs\Brief Entwurf.txt)").string()},
        {R"(C:\Docs)", m.Host(R"(C:\Docs)").string()},
    };
    for (const auto& c : cases) {
        // Without this, AwaitRecordedCalls could return the previous case's line.
        fs::remove(opener.string() + ".calls");
        EXPECT_GT(ShellExecute("open", c.file, "ignored parameters", "", SW_SHOWNORMAL), 32)
            << c.file;
        std::string calls = testsupport::AwaitRecordedCalls(opener);
        // A recorded line is the working folder followed by '|' and each argument. Cutting at the
        // first '|' drops the folder, which these cases don't set.
        EXPECT_EQ(calls.substr(calls.find('|')), "|" + c.expectedArgument + "\n") << c.file;
    }
}

// The quoted program runs with `"a b" c` split like a command line into "a b" and "c", inside the
// host form of the given folder. The opener is not involved.
TEST_F(ShellExecuteTest, AProgramIsStartedWithTheParametersInTheFolder) {
    EXPECT_GT(ShellExecute("", R"("C:\Tools\rec")", R"("a b" c)", R"(C:\Start)", SW_SHOWNORMAL),
              32);
    EXPECT_EQ(testsupport::AwaitRecordedCalls(m.Host(R"(C:\Tools\rec)")),
              m.Host(R"(C:\Start)").string() + "|a b|c\n");
    EXPECT_EQ(ReadRecordedCalls(opener), "");

    // A name without folder is looked for in the given folder, then as programs are.
    m.InstallFixture("record_args", R"(C:\Windows\notepad.exe)");
    // The verb is matched regardless of case. The quoted parameter reaches the program unquoted
    // and still in Windows form, because parameters are not mapped to host paths.
    EXPECT_GT(ShellExecute("Open", "Notepad", R"("C:\Docs\Brief Entwurf.txt")", "", SW_SHOWNORMAL),
              32);
    std::string calls = testsupport::AwaitRecordedCalls(m.Host(R"(C:\Windows\notepad.exe)"));
    EXPECT_EQ(calls.substr(calls.find('|')), R"(|C:\Docs\Brief Entwurf.txt)"
                                             "\n");
}

// No notepad fixture is installed here, so the request falls to the opener, which receives the
// host path of the file. That path is found from a quoted name, from a padded name in another
// case, or from a bare name looked up in the given folder. A missing file, a folder or an empty
// parameter gives SE_ERR_FNF and starts nothing.
TEST_F(ShellExecuteTest, NotepadMissingHereTheTextViewerShowsTheFile) {
    m.WriteFile(R"(C:\Start\_IMPORT.LOG)", "x\r\n");
    const std::string doc = m.Host(R"(C:\Docs\Brief Entwurf.txt)").string();
    struct Case {
        const char* program;
        const char* parameters;
        const char* directory;
        std::string shown;  // empty: nothing to show
    } cases[] = {
        {"Notepad", R"("C:\Docs\Brief Entwurf.txt")", "", doc},
        {"NOTEPAD.EXE", R"( c:\docs\brief entwurf.txt )", "", doc},
        {"notepad", "_IMPORT.LOG", R"(C:\Start)", m.Host(R"(C:\Start\_IMPORT.LOG)").string()},
        {"Notepad", R"(C:\Docs\missing.txt)", "", ""},
        {"Notepad", R"(C:\Docs)", "", ""},
        {"Notepad", "", "", ""},
    };
    for (const auto& c : cases) {
        fs::remove(opener.string() + ".calls");
        const auto result =
            ShellExecute("Open", c.program, c.parameters, c.directory, SW_SHOWNORMAL);
        // An empty `shown` marks a case that must fail, so no record is awaited.
        if (c.shown.empty()) {
            EXPECT_EQ(result, SE_ERR_FNF) << c.parameters;
            continue;
        }
        EXPECT_GT(result, 32) << c.parameters;
        std::string calls = testsupport::AwaitRecordedCalls(opener);
        EXPECT_EQ(calls.substr(calls.find('|')), "|" + c.shown + "\n") << c.parameters;
    }
    // Another missing program is no text viewer's business.
    EXPECT_EQ(ShellExecute("Open", "Wordpad", R"(C:\Docs\Brief Entwurf.txt)", "", 1), SE_ERR_FNF);
    // The pause gives a wrongly started opener time to write its record before the check that no
    // record exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ReadRecordedCalls(opener), "");
}

// A log in a folder that others can change (a shared data folder) is shown as it was opened:
// whoever swaps its name for a link to another file after the check, the viewer reads the file
// that was checked. A link in its place is not shown at all.
TEST_F(ShellExecuteTest, TheTextViewerShowsTheFileThatWasCheckedInASharedFolder) {
    m.WriteFile(R"(C:\Daten\_IMPORT.LOG)", "the import's log\r\n");
    m.WriteFile(R"(C:\Docs\private.txt)", "private\n");
    const fs::path shared = m.Host(R"(C:\Daten)");
    // perms::all lets any user change the folder, which makes it a shared folder for the viewer.
    fs::permissions(shared, fs::perms::all);
    const fs::path log = shared / "_IMPORT.LOG";
    // Right after the call succeeds, the log is replaced by a link to another file. The opener
    // must still get a path whose content is the log that was checked.
    ASSERT_GT(ShellExecute("Open", "Notepad", R"(C:\Daten\_IMPORT.LOG)", "", SW_SHOWNORMAL), 32);
    fs::remove(log);
    fs::create_symlink(m.Host(R"(C:\Docs\private.txt)"), log);
    std::string calls = testsupport::AwaitRecordedCalls(opener);
    // Takes the first argument, which runs from the first '|' to the end of the line.
    const std::string shown =
        calls.substr(calls.find('|') + 1, calls.find('\n') - calls.find('|') - 1);
    EXPECT_EQ(testsupport::ReadHostFile(shown), "the import's log\r\n") << shown;

    fs::remove(opener.string() + ".calls");
    // Now the name is a link, so the viewer refuses it.
    EXPECT_EQ(ShellExecute("Open", "Notepad", R"(C:\Daten\_IMPORT.LOG)", "", SW_SHOWNORMAL),
              SE_ERR_FNF);
}

// Each failure has its own code: a missing file or an empty name gives FNF, and a missing folder
// in the path or as the working folder gives PNF. An unknown verb gives NOASSOC, and a two-byte
// "MZ" file gives ERROR_BAD_FORMAT. An opener that does not exist gives NOASSOC for documents and
// URLs.
TEST_F(ShellExecuteTest, FailuresAnswerWithTheShellsCodes) {
    m.WriteFile(R"(C:\Tools\app.exe)", "MZ");
    EXPECT_EQ(ShellExecute("open", R"(C:\Docs\missing.txt)", "", "", 1), SE_ERR_FNF);
    EXPECT_EQ(ShellExecute("open", R"(C:\NoFolder\missing.txt)", "", "", 1), SE_ERR_PNF);
    EXPECT_EQ(ShellExecute("open", R"(C:\Tools\rec)", "", R"(C:\NoFolder)", 1), SE_ERR_PNF);
    EXPECT_EQ(ShellExecute("open", "", "", "", 1), SE_ERR_FNF);
    EXPECT_EQ(ShellExecute("print", R"(C:\Docs\Brief Entwurf.txt)", "", "", 1), SE_ERR_NOASSOC);
    EXPECT_EQ(ShellExecute("open", R"(C:\Tools\app.exe)", "", "", 1), plat::ERROR_BAD_FORMAT);
    ::setenv("KESTROVAN_OPENER", "/nonexistent/opener", 1);
    EXPECT_EQ(ShellExecute("open", R"(C:\Docs\Brief Entwurf.txt)", "", "", 1), SE_ERR_NOASSOC);
    EXPECT_EQ(ShellExecute("open", "http://127.0.0.1/", "", "", 1), SE_ERR_NOASSOC);
    // A program does not need the opener.
    EXPECT_GT(ShellExecute("open", R"(C:\Tools\rec)", "x", "", 1), 32);
    // Waits for the program's record so it has finished before the test ends.
    testsupport::AwaitRecordedCalls(m.Host(R"(C:\Tools\rec)"));
}

}  // namespace
