// The data migration end to end: a real main database, the export tool and the declaration
// programs as stand-in child processes, the calls of the selection window recorded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/core/Clock.h"
#include "launcher/core/LauncherState.h"
#include "launcher/core/database/Database.h"
#include "launcher/core/language/LanguageTexts.h"
#include "launcher/core/migration/Migration.h"
#include "launcher/core/registry/ModRegistry.h"
#include "platform/dao/dao.h"
#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "tests/support/MemoryLimit.h"
#include "tests/support/MigrationStandIns.h"
#include "tests/support/RecordingWindows.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadHostFile;
using testsupport::ResetSeams;
using testsupport::Seams;

// The folder the export tool is installed into and run in. Its own path appears first in the
// tool's recorded call.
constexpr const char* kToolFolder = testsupport::MigrationStandIns::kToolFolder;
// The registry key under HKEY_LOCAL_MACHINE whose ProgramPath value GetExportToolPath returns.
constexpr const char* kToolKey = R"(SOFTWARE\Tollgrave\ExportVelquor)";
// The migration folder, with one subfolder per canton holding export files and that canton's
// _IMPORT.LOG. The combined log is written here.
constexpr const char* kMigration = R"(C:\Velquor Daten\norvexa\NP\)";
// The combined log that FinishMigration writes from the collected canton logs.
constexpr const char* kCombinedLog = R"(C:\Velquor Daten\norvexa\NP\_IMPORT.LOG)";
// An existing combined log is moved to this name, stamped with the clock time. With SetUp's time
// of 2010-03-05 14:07:09 that gives "2010-03-05-14-07-09_Kopie_IMPORT.LOG".
constexpr const char* kArchivedLog =
    R"(C:\Velquor Daten\norvexa\NP\2010-03-05-14-07-09_Kopie_IMPORT.LOG)";

// A collected log holding `text`, as the import of the cantons leaves it.
MigrationLog Collected(std::string_view text) {
    // Append returns 0 on success. The check makes a failed append show up in the calling test
    // rather than as a confusing later mismatch.
    MigrationLog log;
    EXPECT_EQ(log.Append(text), 0);
    return log;
}

// Each test starts from a fixed clock, the crypto library, an empty main database and an opener
// program that records how it was called.
class MigrationTest : public testsupport::CoreLauncherTest {
  protected:
    // With strNatJur "N" the main database is velquor.mdb. strJahr "2009" is the only tax year for
    // which the migration link shows.
    void SetUp() override {
        Launcher.strPfad = R"(C:\Prog\)";
        Launcher.strDBPfad = R"(C:\Velquor Daten\)";
        Launcher.strNatJur = "N";
        Launcher.strJahr = "2009";
        Launcher.intSprache = 1;
        // The clock is fixed so that export rows and archive names carry predictable timestamps.
        SetClockForTests(LocalDateTime{2010, 3, 5, 14, 7, 9});
        // Without this library the migration does nothing, as the test for starting without crypto
        // shows.
        machine.WriteFile(R"(C:\Prog\pgms\VBCrypto.dll)", "crypto");
        fs::create_directories(machine.Host(kMigration));
        // An empty main database. CheckImportTable adds the ImportDataNvx table to it when needed.
        GetDBEngine().CreateDatabase(R"(C:\Velquor Daten\velquor.mdb)").Close();
        // The opener program records its arguments. The environment variable makes the launcher
        // use it, and OpenedWithViewer waits for what it recorded.
        machine.InstallFixture("record_args", R"(C:\opener\open)");
        opener = machine.Host(R"(C:\opener\open)");
        ::setenv("KESTROVAN_OPENER", opener.c_str(), 1);
    }
    // Removed so the opener setting does not reach other fixtures in the same process.
    void TearDown() override { ::unsetenv("KESTROVAN_OPENER"); }

    // Opens and closes the database for each statement, so the code under test finds the change
    // already written.
    void Execute(const std::string& sql) {
        dao::Database db = GetDBEngine().OpenDatabase(R"(C:\Velquor Daten\velquor.mdb)");
        db.Execute(sql);
        db.Close();
    }
    // Bez and Datum of every row of ImportDataNvx.
    std::vector<std::string> Rows(const char* database = R"(C:\Velquor Daten\velquor.mdb)") const {
        std::vector<std::string> rows;
        dao::Database db = GetDBEngine().OpenDatabase(database);
        for (dao::Recordset rs = db.OpenRecordset("SELECT Bez, Datum FROM ImportDataNvx");
             !rs.Eof(); rs.MoveNext())
            rows.push_back(rs["Bez"].ToText() + " " + rs["Datum"].ToText());
        db.Close();
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Maps each shown message to the German key whose text it equals. Database and file errors are
    // kept whole with a prefix, and anything else becomes "?".
    std::vector<std::string> MessageKeys() const {
        std::vector<std::string> keys;
        for (const auto& m : Seams().messages) {
            std::string key = "?";
            for (const char* k :
                 {"Datenmigration", "Datenmigrationabgeschlossen", "DatenmigrationFehler"})
                if (m.text == GetText(k, 1)) key = k;
            if (m.text.starts_with("Die Datenbank ")) key = "DB: " + m.text;
            if (m.text.starts_with("Die Datei ")) key = "Datei: " + m.text;
            keys.push_back(key);
        }
        return keys;
    }
    // 6 is the Windows IDYES value, so every question is answered Yes.
    static void AnswerYes() {
        Seams().answer = [](const testsupport::ShownMessage&) -> std::int16_t { return 6; };
    }
    std::string OpenedWithViewer() const { return testsupport::AwaitRecordedCalls(opener); }

    fs::path opener;
    // Built after the base fixture, so the machine it is given already exists.
    testsupport::MigrationStandIns standIns{machine, kMigration};
};

// StartMigration asks, runs the export tool, records the export and starts the timer with the
// window hidden. The imports wait for the timer's fifth quiet tick and for ContinueMigration.
TEST_F(MigrationTest, ExportThenFiveQuietTicksThenImportAndTheLogInTheViewer) {
    standIns.InstallExportTool("AG ZH");
    standIns.InstallImport(
        "AG", "Steuerwert fehlt,Zeile 12\r\n\"Kanton AG, Gemeinde Baden: Fehler\"\r\n");
    standIns.InstallImport("ZH");
    AnswerYes();

    StartMigration();
    ASSERT_EQ(MessageKeys(), (std::vector<std::string>{"Datenmigration"}));
    // Flags 4 is the Windows Yes/No button set, so the start is a question.
    EXPECT_EQ(Seams().messages[0].flags, 4);
    EXPECT_EQ(Seams().messages[0].title, "");
    // The tool ran in its own folder, was waited for, and its run is recorded.
    EXPECT_EQ(ReadHostFile(standIns.Tool().string() + ".calls"),
              machine.Host(kToolFolder).string() + "|/Kanton:CH|/NatJur:NP|/Aktiv:0\n");
    EXPECT_EQ(Rows(), (std::vector<std::string>{"Export 05.03.2010 14:07:09"}));
    EXPECT_EQ(Seams().timerNvxStarts, 1);
    EXPECT_FALSE(Seams().windowVisible);
    EXPECT_TRUE(standIns.Imports().empty());

    // The window's timer: five ticks without the tool, then the second phase.
    std::int16_t counter = 0;
    // The counter counts consecutive ticks that find no running tool. Ticks 1 to 4 return false,
    // and the fifth reports that the tool is done.
    for (int tick = 1; tick < 5; ++tick) EXPECT_FALSE(NvxTimerTick(counter)) << tick;
    ASSERT_TRUE(NvxTimerTick(counter));
    Seams().SelectionWindowSetVisible(true);
    ContinueMigration();

    // Every import program receives the same argument. The programs run in canton order, AG before
    // ZH.
    const std::string args = "|<0000000000><PEBEIMPORT2>";
    EXPECT_EQ(standIns.Imports(),
              (std::vector<std::string>{"QELNAG10.exe" + args, "QELNZH10.exe" + args}));
    ASSERT_EQ(MessageKeys(), (std::vector<std::string>{"Datenmigration", "DatenmigrationFehler"}));
    EXPECT_EQ(Seams().messages[1].flags, 4);
    // Each comma-separated item becomes its own line, a quoted item keeps its comma, and one empty
    // line closes the log. For example "Steuerwert fehlt,Zeile 12" becomes two lines.
    EXPECT_EQ(ReadHostFile(machine.Host(kCombinedLog)),
              "Steuerwert fehlt\r\nZeile 12\r\nKanton AG, Gemeinde Baden: Fehler\r\n\r\n");
    const std::string shown = OpenedWithViewer();
    // Only the part from the first '|' on is compared, which holds the path of the combined log
    // passed to the opener.
    EXPECT_EQ(shown.substr(shown.find('|')), "|" + machine.Host(kCombinedLog).string() + "\n");
    EXPECT_EQ(Seams().migrationStatusChecks, 1);
    EXPECT_TRUE(Seams().windowVisible);
    // The hide, restore and show calls made on the window, in the order they were made, across
    // both phases.
    EXPECT_EQ(Seams().windowEvents,
              (std::vector<std::string>{"hide", "normal", "show", "hide", "normal", "normal",
                                        "show", "normal"}));
}

// Starting the counter at 3 shows that a tick which finds the tool resets it to 0, so the five
// ticks must come in a row after the tool has gone.
TEST_F(MigrationTest, TheTimerWaitsForFiveTicksInARowWithoutTheTool) {
    standIns.InstallExportTool("");
    std::int16_t counter = 3;
    std::uint32_t tool = standIns.StartTool();
    EXPECT_FALSE(NvxTimerTick(counter));
    EXPECT_EQ(counter, 0);
    standIns.EndTool(tool);
    for (int tick = 1; tick <= 4; ++tick) EXPECT_FALSE(NvxTimerTick(counter)) << tick;
    tool = standIns.StartTool();
    EXPECT_FALSE(NvxTimerTick(counter));
    EXPECT_EQ(counter, 0);
    standIns.EndTool(tool);
    for (int tick = 1; tick <= 4; ++tick) EXPECT_FALSE(NvxTimerTick(counter)) << tick;
    EXPECT_TRUE(NvxTimerTick(counter));
    // Only a tick that finds the tool starts the count again.
    EXPECT_TRUE(NvxTimerTick(counter));
}

// The letter chooses both the database and the /NatJur argument, N giving NP and J giving JP. An
// export row already recorded means the tool is not run again.
TEST_F(MigrationTest, TheToolRunsOnlyWhileNoExportRowExists) {
    struct Case {
        const char* letter;
        const char* database;
        bool exportRow;
        const char* toolCall;  // nullptr: the tool does not run
    } cases[] = {
        {"N", R"(C:\Velquor Daten\velquor.mdb)", false, "/Kanton:CH|/NatJur:NP|/Aktiv:0"},
        {"J", R"(C:\Velquor Daten\velquorJur.mdb)", false, "/Kanton:CH|/NatJur:JP|/Aktiv:0"},
        {"N", R"(C:\Velquor Daten\velquor.mdb)", true, nullptr},
    };
    GetDBEngine().CreateDatabase(R"(C:\Velquor Daten\velquorJur.mdb)").Close();
    standIns.InstallExportTool("");
    AnswerYes();
    for (const auto& c : cases) {
        ResetSeams();
        AnswerYes();
        fs::remove(standIns.Tool().string() + ".calls");
        Launcher.strNatJur = c.letter;
        ASSERT_TRUE(CheckImportTable());
        if (c.exportRow) {
            // The clock is moved after the row is recorded, so a rerun of the tool would show up
            // as a 2011 time in the row.
            ASSERT_TRUE(RecordExportDone());
            SetClockForTests(LocalDateTime{2011, 12, 31, 23, 59, 58});
        }
        StartMigration();
        EXPECT_EQ(Seams().windowEvents.front(), "hide") << c.letter;
        EXPECT_EQ(Seams().timerNvxStarts, 1) << c.letter;
        const std::string calls = ReadHostFile(standIns.Tool().string() + ".calls");
        EXPECT_EQ(calls,
                  c.toolCall ? machine.Host(kToolFolder).string() + "|" + c.toolCall + "\n" : "");
        // A run already recorded keeps its time.
        EXPECT_EQ(Rows(c.database), (std::vector<std::string>{"Export 05.03.2010 14:07:09"}))
            << c.letter;
        // Put back so the next case records rows at the expected 2010 time.
        SetClockForTests(LocalDateTime{2010, 3, 5, 14, 7, 9});
    }
    // Asked directly: a recorded export counts as done, without a run.
    fs::remove(standIns.Tool().string() + ".calls");
    Launcher.strNatJur = "N";
    ASSERT_TRUE(CheckImportTable());
    // CheckImportTable has just read the export row into blnExportDone, so RunExportTool reports
    // success without starting the tool.
    EXPECT_TRUE(RunExportTool());
    EXPECT_EQ(ReadHostFile(standIns.Tool().string() + ".calls"), "");
}

// With no export tool installed, the imports run at once. They run only for cantons that have both
// export files and an import program, which here are AG and ZH.
TEST_F(MigrationTest, WithoutExportToolTheImportRunsAtOnceForCantonsWithFilesAndProgram) {
    for (const char* kanton : {"AG", "BE", "ZH", "FL"}) standIns.ExportFiles(kanton);
    standIns.InstallImport("AG");
    standIns.InstallImport("GE");  // a program without export files
    standIns.InstallImport("ZH");
    standIns.InstallImport("FL");  // never looked at
    // BE has export files but no program.
    machine.WriteFile(kCombinedLog, "alter Fehler\r\n\r\n");
    AnswerYes();

    StartMigration();
    const std::string args = "|<0000000000><PEBEIMPORT2>";
    EXPECT_EQ(standIns.Imports(),
              (std::vector<std::string>{"QELNAG10.exe" + args, "QELNZH10.exe" + args}));
    // No tool means no first phase, so the timer is never started.
    EXPECT_EQ(Seams().timerNvxStarts, 0);
    EXPECT_EQ(Seams().windowEvents,
              (std::vector<std::string>{"hide", "normal", "normal", "show", "normal"}));
    // No canton left a log: success, and the old combined log only under its stamped name.
    EXPECT_EQ(MessageKeys(),
              (std::vector<std::string>{"Datenmigration", "Datenmigrationabgeschlossen"}));
    // Flags 0 is a plain notice with only an OK button, so success is not a question.
    EXPECT_EQ(Seams().messages[1].flags, 0);
    EXPECT_FALSE(fs::exists(machine.Host(kCombinedLog)));
    EXPECT_EQ(ReadHostFile(machine.Host(kArchivedLog)), "alter Fehler\r\n\r\n");
    EXPECT_EQ(Seams().migrationStatusChecks, 1);
}

// A file that cannot be run as a program must produce a message that quotes its command line, and
// must not stop ZH from running.
TEST_F(MigrationTest, AnImportProgramThatCannotStartIsReportedAndTheOthersGoOn) {
    standIns.ExportFiles("AG");
    standIns.ExportFiles("ZH");
    machine.WriteFile(R"(C:\Prog\PGMS\QELNAG10.exe)", "MZ");  // a Windows program, no runner here
    standIns.InstallImport("ZH", "Fehler ZH\r\n");
    AnswerYes();
    ContinueMigration();
    EXPECT_EQ(standIns.Imports(),
              (std::vector<std::string>{"QELNZH10.exe|<0000000000><PEBEIMPORT2>"}));
    ASSERT_EQ(Seams().messages.size(), 2u);
    EXPECT_TRUE(Seams().messages[0].text.ends_with(
        R"( ("C:\Prog\PGMS\QELNAG10.exe" <0000000000><PEBEIMPORT2>))"))
        << Seams().messages[0].text;
    EXPECT_EQ(MessageKeys()[1], "DatenmigrationFehler");
    EXPECT_EQ(ReadHostFile(machine.Host(kCombinedLog)), "Fehler ZH\r\n\r\n");
    EXPECT_NE(OpenedWithViewer(), "");
}

TEST_F(MigrationTest, StartDoesNothingWithoutTheCryptoLibraryOrWithoutWork) {
    struct Case {
        const char* name;
        bool crypto;
        bool tool;
        bool importRow;
        bool files;
    } cases[] = {
        {"no crypto library, tool installed", false, true, false, false},
        {"no crypto library, export files", false, false, false, true},
        {"nothing installed, no files", true, false, false, false},
        {"tool installed, import done", true, true, true, false},
    };
    // Each case rebuilds the program, migration and tool folders from nothing, so earlier cases
    // leave no files behind.
    for (const auto& c : cases) {
        ResetSeams();
        fs::remove_all(machine.Host(R"(C:\Prog\pgms)"));
        fs::remove_all(machine.Host(kMigration));
        fs::remove_all(machine.Host(kToolFolder));
        if (c.crypto) machine.WriteFile(R"(C:\Prog\pgms\VBCrypto.dll)", "crypto");
        if (c.tool) standIns.InstallExportTool("AG");
        if (c.files) standIns.ExportFiles("AG");
        if (c.importRow) {
            // The table must exist before the row can be inserted. The Import row marks the import
            // as done.
            CheckImportTable();
            Execute("INSERT INTO ImportDataNvx (Bez, Datum) VALUES ('Import', '')");
        }
        StartMigration();
        EXPECT_TRUE(Seams().messages.empty()) << c.name;
        EXPECT_TRUE(Seams().windowEvents.empty()) << c.name;
        EXPECT_FALSE(fs::exists(standIns.Tool().string() + ".calls")) << c.name;
    }
}

// The first call creates the table with an auto-increment Long Index as primary key. Datum is 19
// characters, the length of a stamp such as "05.03.2010 14:07:09" (10 + 1 + 8).
TEST_F(MigrationTest, CheckImportTableCreatesTheTableOnceAndReadsBothRows) {
    ASSERT_TRUE(CheckImportTable());
    EXPECT_FALSE(Launcher.blnExportDone);
    EXPECT_FALSE(Launcher.blnImportDone);
    {
        dao::Database db = GetDBEngine().OpenDatabase(R"(C:\Velquor Daten\velquor.mdb)");
        dao::TableDef td = db.TableDefs()["ImportDataNvx"];
        EXPECT_EQ(td.Fields()["Index"].Type(), dao::dbLong);
        EXPECT_TRUE(td.Fields()["Index"].Attributes() & dao::dbAutoIncrField);
        EXPECT_EQ(td.Fields()["Bez"].Size(), 50);
        EXPECT_EQ(td.Fields()["Datum"].Size(), 19);
        EXPECT_TRUE(td.Indexes()["PrimaryKey"].Primary());
        db.Close();
    }
    Execute("INSERT INTO ImportDataNvx (Bez, Datum) VALUES ('import', '')");  // Jet compares
                                                                              // without case
    ASSERT_TRUE(CheckImportTable());
    EXPECT_FALSE(Launcher.blnExportDone);
    EXPECT_TRUE(Launcher.blnImportDone);
    ASSERT_TRUE(RecordExportDone());
    ASSERT_TRUE(RecordExportDone());  // the one row is updated, not doubled
    ASSERT_TRUE(CheckImportTable());
    EXPECT_TRUE(Launcher.blnExportDone);
    // Both rows are kept. The one Export row carries the clock time, and the Import row has the
    // empty date it was inserted with.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"Export 05.03.2010 14:07:09", "import "}));

    // A table of another capitalisation is the same table.
    fs::remove(machine.Host(R"(C:\Velquor Daten\velquor.mdb)"));
    {
        dao::Database db = GetDBEngine().CreateDatabase(R"(C:\Velquor Daten\velquor.mdb)");
        db.Execute("CREATE TABLE importDATAnvx (Bez TEXT, Datum TEXT)");
        db.Execute("INSERT INTO importDATAnvx VALUES ('Export', 'x')");
        db.Close();
    }
    // The table is found whatever its capitalisation, so no second table is created and its Export
    // row still counts.
    ASSERT_TRUE(CheckImportTable());
    EXPECT_TRUE(Launcher.blnExportDone);
    dao::Database db = GetDBEngine().OpenDatabase(R"(C:\Velquor Daten\velquor.mdb)");
    EXPECT_EQ(db.TableDefs().Count(), 1u);
    db.Close();
}

// The letter chooses velquor.mdb for N and velquorJur.mdb for J, and falls back to the other when
// the chosen one is missing. Only the database chosen gets the table.
TEST_F(MigrationTest, TheMainDatabaseFollowsTheKindOfPersonAndFallsBack) {
    struct Case {
        const char* letter;
        bool nat;
        bool jur;
        const char* chosen;
    } cases[] = {
        {"N", true, true, "velquor.mdb"},
        {"J", true, true, "velquorJur.mdb"},
        {"N", false, true, "velquorJur.mdb"},
        {"J", true, false, "velquor.mdb"},
    };
    for (const auto& c : cases) {
        // Both databases are removed through the machine's host folder, so each case starts from
        // exactly the files it declares.
        for (const char* file : {"velquor.mdb", "velquorJur.mdb"})
            fs::remove(machine.Root() / "drive_c/Velquor Daten" / file);
        if (c.nat) GetDBEngine().CreateDatabase(R"(C:\Velquor Daten\velquor.mdb)").Close();
        if (c.jur) GetDBEngine().CreateDatabase(R"(C:\Velquor Daten\velquorJur.mdb)").Close();
        Launcher.strNatJur = c.letter;
        ASSERT_TRUE(CheckImportTable());
        for (const char* file : {"velquor.mdb", "velquorJur.mdb"}) {
            const std::string path = std::string(R"(C:\Velquor Daten\)") + file;
            // A database the case did not create is skipped. Opening it would fail rather than
            // count tables.
            if (!fs::exists(machine.Host(path))) continue;
            dao::Database db = GetDBEngine().OpenDatabase(path);
            EXPECT_EQ(db.TableDefs().Count(), std::string(file) == c.chosen ? 1u : 0u)
                << c.letter << " " << file;
            db.Close();
        }
    }
}

// Leading blanks and text after a closing quote are dropped, and blank lines vanish. A trailing
// comma gives an empty item, a lone \n or \r also ends a line, and NUL bytes are removed.
TEST_F(MigrationTest, CantonLogItemsBecomeLinesOfTheCombinedLog) {
    struct Case {
        std::string log;
        std::string collected;
    } cases[] = {
        {"eins,zwei\r\n", "eins\r\nzwei\r\n"},
        {"  \"a, b\" Rest,c\r\n", "a, b\r\nc\r\n"},
        {"x\r\n\r\n   \r\ny", "x\r\ny\r\n"},
        {"a,\r\nb,", "a\r\n\r\nb\r\n\r\n"},
        {"a\nb\rc", "a\r\nb\r\nc\r\n"},
        {"\"offen, bis\r\nzum Ende", "offen, bis\r\nzum Ende\r\n"},
        {"Z\xFCrich \x96 Fehler", "Zürich – Fehler\r\n"},  // Windows-1252
        {"Zürich – Fehler", "Zürich – Fehler\r\n"},        // UTF-8
        {"\xEF\xBB\xBFGen\xC3\xA8ve", "Genève\r\n"},       // with byte-order mark
        {std::string("a\0b,\0c\0", 7), "ab\r\nc\r\n"},
        {"", ""},
    };
    standIns.ExportFiles("AG");
    for (const auto& c : cases) {
        machine.WriteFile(std::string(kMigration) + R"(AG\_IMPORT.LOG)", c.log);
        // The log is seeded with a line first, to show that AppendImportLog adds to it and does
        // not replace it.
        Launcher.strMigrationLog.clear();
        Launcher.strMigrationLog.Append("vorher\r\n");
        ASSERT_TRUE(AppendImportLog("AG"));
        EXPECT_EQ(Launcher.strMigrationLog.Text(), "vorher\r\n" + c.collected) << c.log;
    }
    Launcher.strMigrationLog.clear();
    EXPECT_TRUE(AppendImportLog("BE"));  // no log: nothing
    EXPECT_EQ(Launcher.strMigrationLog.Text(), "");
}

// A log of about 5 MB, 100,000-character items, and a quote never closed with a NUL inside must
// all reach the combined log without being cut or lost.
TEST_F(MigrationTest, LargeAndMalformedCantonLogsAreCollectedWhole) {
    std::string megabytes;
    std::string expected;
    for (int i = 0; megabytes.size() < 5'000'000; ++i) {
        const std::string n = std::to_string(i);
        megabytes += "Fehler " + n + ",Feld " + n + "\r\n";
        expected += "Fehler " + n + "\r\nFeld " + n + "\r\n";
    }
    const std::string longLine(100'000, 'x');
    standIns.ExportFiles("AG");
    standIns.ExportFiles("BE");
    standIns.ExportFiles("ZH");
    standIns.InstallImport("AG", megabytes.c_str());
    standIns.InstallImport("BE", (longLine + "," + longLine + "\r\n").c_str());
    standIns.InstallImport("ZH");
    constexpr char kUnbalanced[] = "\"nie geschlossen, \0mit NUL\r\nEnde";
    // sizeof minus 1 drops only the literal's closing NUL and keeps the embedded one, which a
    // plain C-string constructor would cut at.
    machine.WriteFile(R"(C:\Prog\PGMS\QELNZH10.exe.log)",
                      std::string(kUnbalanced, sizeof kUnbalanced - 1));
    AnswerYes();
    ContinueMigration();

    expected += longLine + "\r\n" + longLine + "\r\n";
    expected += "nie geschlossen, mit NUL\r\nEnde\r\n";
    EXPECT_EQ(MessageKeys(), (std::vector<std::string>{"DatenmigrationFehler"}));
    const std::string written = ReadHostFile(machine.Host(kCombinedLog));
    // Two bytes more for the closing empty line. The comparison uses EXPECT_TRUE so that a
    // mismatch does not print megabytes of text.
    EXPECT_EQ(written.size(), expected.size() + 2);
    EXPECT_TRUE(written == expected + "\r\n");
    EXPECT_NE(OpenedWithViewer(), "");
}

// A canton log of a hundred megabytes: the combined log is written as the canton log is read,
// never held whole; the launcher's memory grows by a small fraction of the log.
TEST_F(MigrationTest, AHundredMegabyteCantonLogIsGatheredInLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps freed memory in quarantine and maps its own regions, so
    // this process's address space says nothing about what the migration holds.
    GTEST_SKIP() << "not measurable under AddressSanitizer";
#endif
    // 100 MiB, that is 104,857,600 bytes of canton log.
    constexpr std::size_t kSize = 100u << 20;
    // Line i of the canton log and the two lines it becomes in the combined log.
    auto line = [](std::size_t i) {
        return "Fehler " + std::to_string(i) + ",Feld " + std::to_string(i) + "\r\n";
    };
    auto lines = [](std::size_t i) {
        return "Fehler " + std::to_string(i) + "\r\nFeld " + std::to_string(i) + "\r\n";
    };
    standIns.ExportFiles("AG");
    const fs::path cantonLog = machine.Host(std::string(kMigration) + R"(AG\_IMPORT.LOG)");
    std::size_t count = 0;
    {
        std::ofstream out(cantonLog, std::ios::binary);
        for (std::size_t written = 0; written < kSize; ++count) {
            const std::string l = line(count);
            out << l;
            written += l.size();
        }
    }
    // The migration may grow the process by at most kSize / 8, about 12.5 MiB. That is far below
    // the 100 MiB it would take to hold the log whole.
    EXPECT_TRUE(testsupport::RunsWithinMemory(kSize / 8, [] {
        Launcher.strMigrationLog.clear();
        if (!AppendImportLog("AG")) return false;
        return FinishMigration(Launcher.strMigrationLog);
    }));
    // The combined log holds every item, in order, and the closing line end.
    std::ifstream in(machine.Host(kCombinedLog), std::ios::binary);
    std::string expected;
    std::string got;
    // The combined log is read back in chunks sized to each expected pair of lines. The final pass
    // (i == count) reads the closing "\r\n".
    for (std::size_t i = 0; i <= count; ++i) {
        expected = i < count ? lines(i) : std::string("\r\n");
        got.assign(expected.size(), '\0');
        in.read(got.data(), static_cast<std::streamsize>(got.size()));
        ASSERT_EQ(got, expected) << "line " << i;
    }
    // Anything after the closing line end would mean stray output.
    EXPECT_EQ(in.get(), EOF);
}

// The text is collected as UTF-8 and written as Windows-1252 with CRLF line ends. Reading it back
// through Cp1252ToUtf8 must give the collected text plus the closing empty line.
TEST_F(MigrationTest, TheCombinedLogIsWindows1252WithCrLfAndTheOldOneIsKept) {
    machine.WriteFile(kCombinedLog, "alt\r\n\r\n");
    const std::string text = "Zürich: Steuerwert – “fehlt”\r\nGenève\r\n";
    MigrationLog log = Collected(text);
    // 7 is the Windows IDNO value, so showing the log is declined.
    Seams().answer = [](const testsupport::ShownMessage&) -> std::int16_t { return 7; };
    ASSERT_TRUE(FinishMigration(log));
    const std::string bytes = ReadHostFile(machine.Host(kCombinedLog));
    EXPECT_EQ(bytes,
              "Z\xFCrich: Steuerwert \x96 \x93"
              "fehlt\x94\r\nGen\xE8ve\r\n\r\n");
    EXPECT_EQ(plat::text::Cp1252ToUtf8(bytes), text + "\r\n");
    EXPECT_EQ(ReadHostFile(machine.Host(kArchivedLog)), "alt\r\n\r\n");
    EXPECT_EQ(MessageKeys(), (std::vector<std::string>{"DatenmigrationFehler"}));
    EXPECT_FALSE(fs::exists(opener.string() + ".calls"));  // declined: nothing shown

    // A log of blanks only counts as empty.
    MigrationLog blanks = Collected("   ");
    // A log of blanks writes no combined log. The previous one is still archived under the same
    // stamped name, replacing the older archive.
    ASSERT_TRUE(FinishMigration(blanks));
    EXPECT_FALSE(fs::exists(machine.Host(kCombinedLog)));
    EXPECT_EQ(ReadHostFile(machine.Host(kArchivedLog)), bytes);
}

// ProgramPath counts only as an absolute folder. A relative value would resolve against C:\Start,
// where a tool lies, and a value naming the file itself is refused too.
TEST_F(MigrationTest, ExportToolFolderMustBeAnAbsoluteFolder) {
    machine.InstallFixture("export_tool", R"(C:\ExportVelquor.EXE)");
    machine.InstallFixture("export_tool", R"(C:\Start\Tools\ExportVelquor.EXE)");
    machine.InstallFixture("export_tool", R"(C:\Tools\ExportVelquor.EXE)");
    // The current folder is set so that a relative path would find an installed tool. The calls
    // check at the end shows that none ran.
    ASSERT_TRUE(plat::SetCurrentDirectory(R"(C:\Start)"));
    struct Case {
        const char* programPath;  // nullptr: no value
        bool installed;
    } cases[] = {
        {nullptr, false},
        {"", false},
        {"Tools", false},
        {R"(\Start\Tools)", false},
        {R"(C:\Tools\ExportVelquor.EXE)", false},
        {R"(C:\Tools)", true},
        {R"(C:\tools\)", true},
    };
    AnswerYes();
    for (const auto& c : cases) {
        DeleteRegistryValue(HKEY_LOCAL_MACHINE, kToolKey, "ProgramPath");
        if (c.programPath)
            WriteRegistryValue(HKEY_LOCAL_MACHINE, kToolKey, "ProgramPath", c.programPath);
        // The raw registry value is returned as stored, or empty when the value is absent.
        EXPECT_EQ(GetExportToolPath(), c.programPath ? c.programPath : "");
        EXPECT_EQ(ExportToolInstalled(), c.installed) << GetExportToolPath();
        if (!c.installed) {
            // The flag is cleared so that RunExportTool must look for the tool instead of
            // reporting an earlier export.
            Launcher.blnExportDone = false;
            EXPECT_FALSE(RunExportTool()) << GetExportToolPath();
        }
    }
    for (const char* tool : {R"(C:\ExportVelquor.EXE)", R"(C:\Start\Tools\ExportVelquor.EXE)"})
        EXPECT_FALSE(fs::exists(machine.Host(tool).string() + ".calls")) << tool;
    EXPECT_TRUE(Seams().messages.empty());
}

// The link shows only for tax year 2009, and for a named user only if that user is an
// administrator. An installed tool counts only while the import is not done, whereas export files
// count regardless.
TEST_F(MigrationTest, TheLinkShowsForTaxYear2009WithWorkToDo) {
    struct Case {
        const char* name;
        const char* jahr;
        const char* benutzer;
        bool admin;
        bool tool;
        bool importDone;
        bool files;
        bool shows;
    } cases[] = {
        {"tool, import not done", "2009", "", false, true, false, false, true},
        {"tool, import done", "2009", "", false, true, true, false, false},
        {"files only", "2009", "", false, false, true, true, true},
        {"nothing", "2009", "", false, false, false, false, false},
        {"year 2010", "2010", "", false, true, false, true, false},
        {"user, no administrator", "2009", "meier", false, true, false, true, false},
        {"administrator", "2009", "chef", true, true, false, false, true},
    };
    for (const auto& c : cases) {
        fs::remove_all(machine.Host(kMigration));
        fs::remove_all(machine.Host(kToolFolder));
        fs::remove(machine.Host(R"(C:\Velquor Daten\velquor.mdb)"));
        GetDBEngine().CreateDatabase(R"(C:\Velquor Daten\velquor.mdb)").Close();
        if (c.tool) standIns.InstallExportTool("");
        if (c.files) standIns.ExportFiles("SG");
        if (c.importDone) {
            CheckImportTable();
            Execute("INSERT INTO ImportDataNvx (Bez, Datum) VALUES ('Import', '')");
        }
        Launcher.strJahr = c.jahr;
        Launcher.strBenutzer = c.benutzer;
        Launcher.blnAdmin = c.admin;
        EXPECT_EQ(MigrationLinkShows(), c.shows) << c.name;
    }
    // Without the crypto library no files count, while the installed tool still shows the link.
    fs::remove(machine.Host(R"(C:\Prog\pgms\VBCrypto.dll)"));
    Launcher.strJahr = "2009";
    Launcher.strBenutzer.clear();
    EXPECT_FALSE(MigrationFilesPresent());
    EXPECT_TRUE(MigrationLinkShows());
    // A database that cannot be read: no message here, the flags count as unset.
    fs::remove(machine.Host(R"(C:\Velquor Daten\velquor.mdb)"));
    EXPECT_TRUE(MigrationLinkShows());
    EXPECT_TRUE(Seams().messages.empty());
}

// A missing main database must not be created, and a damaged one must not be rewritten. A failed
// row save must leave the export files in place and bring the window back.
TEST_F(MigrationTest, DatabaseFailuresStopTheMigrationWithAMessage) {
    standIns.InstallExportTool("AG");
    standIns.InstallImport("AG");
    AnswerYes();

    // No main database: nothing is asked, nothing created.
    fs::remove(machine.Host(R"(C:\Velquor Daten\velquor.mdb)"));
    StartMigration();
    ASSERT_EQ(Seams().messages.size(), 1u);
    EXPECT_TRUE(Seams().messages[0].text.starts_with(
        R"(Die Datenbank C:\Velquor Daten\velquor.mdb kann nicht)"))
        << Seams().messages[0].text;
    EXPECT_TRUE(Seams().messages[0].text.ends_with("wurde abgebrochen."))
        << Seams().messages[0].text;
    EXPECT_FALSE(fs::exists(machine.Host(R"(C:\Velquor Daten\velquor.mdb)")));

    // A damaged one is reported as it is, not repaired here.
    ResetSeams();
    AnswerYes();
    machine.WriteFile(R"(C:\Velquor Daten\velquor.mdb)", "Standard Jet DB, damaged");
    StartMigration();
    ASSERT_EQ(Seams().messages.size(), 1u);
    // The message carries the database error number, so a damaged file is told apart from a
    // missing one.
    EXPECT_NE(Seams().messages[0].text.find("3343"), std::string::npos) << Seams().messages[0].text;
    EXPECT_EQ(ReadHostFile(machine.Host(R"(C:\Velquor Daten\velquor.mdb)")),
              "Standard Jet DB, damaged");
    EXPECT_FALSE(fs::exists(standIns.Tool().string() + ".calls"));

    // The tool ran but its row cannot be saved: told, the window back, no timer; the export
    // files stay.
    ResetSeams();
    AnswerYes();
    fs::remove(machine.Host(R"(C:\Velquor Daten\velquor.mdb)"));
    {
        dao::Database db = GetDBEngine().CreateDatabase(R"(C:\Velquor Daten\velquor.mdb)");
        dao::TableDef td = db.CreateTableDef("ImportDataNvx");
        td.Fields().Append(td.CreateField("Bez", dao::dbText, 50));
        // A Datum of 8 characters cannot take the 19-character export stamp, so saving the export
        // row fails after the tool has run.
        td.Fields().Append(td.CreateField("Datum", dao::dbText, 8));
        db.TableDefs().Append(td);
        db.Close();
    }
    StartMigration();
    EXPECT_EQ(ReadHostFile(standIns.Tool().string() + ".calls"),
              machine.Host(kToolFolder).string() + "|/Kanton:CH|/NatJur:NP|/Aktiv:0\n");
    ASSERT_EQ(MessageKeys().size(), 2u);
    EXPECT_NE(MessageKeys()[1].find("3163"), std::string::npos) << MessageKeys()[1];
    EXPECT_EQ(Seams().timerNvxStarts, 0);
    EXPECT_TRUE(Seams().windowVisible);
    EXPECT_TRUE(fs::exists(machine.Host(std::string(kMigration) + R"(AG\export.xml)")));
    EXPECT_TRUE(Rows().empty());
}

// A FIFO at BE's log path would block any read of it. The migration must report the file and stop
// before ZH, while AG's log and the old combined log stay as they are.
TEST_F(MigrationTest, LogFailuresStopTheMigrationAndKeepWhatWasWritten) {
    // A canton log that cannot be read (a pipe would hold the launcher up): the cantons after it
    // are left, the window comes back, the old combined log stays where it is.
    for (const char* kanton : {"AG", "BE", "ZH"}) {
        standIns.ExportFiles(kanton);
        standIns.InstallImport(kanton);
    }
    machine.WriteFile(R"(C:\Prog\PGMS\QELNAG10.exe.log)", "Fehler AG\r\n");
    fs::create_directories(machine.Host(std::string(kMigration) + "BE"));
    ASSERT_EQ(::mkfifo(machine.Host(std::string(kMigration) + R"(BE\_IMPORT.LOG)").c_str(), 0666),
              0);
    machine.WriteFile(kCombinedLog, "alt\r\n");
    AnswerYes();
    ContinueMigration();
    const std::string args = "|<0000000000><PEBEIMPORT2>";
    EXPECT_EQ(standIns.Imports(),
              (std::vector<std::string>{"QELNAG10.exe" + args, "QELNBE10.exe" + args}));
    ASSERT_EQ(MessageKeys().size(), 1u);
    EXPECT_TRUE(MessageKeys()[0].starts_with(
        R"(Datei: Die Datei C:\Velquor Daten\norvexa\NP\BE\_IMPORT.LOG kann nicht)"))
        << MessageKeys()[0];
    EXPECT_TRUE(Seams().windowVisible);
    EXPECT_EQ(Seams().migrationStatusChecks, 1);
    EXPECT_EQ(ReadHostFile(machine.Host(kCombinedLog)), "alt\r\n");
    EXPECT_EQ(ReadHostFile(machine.Host(std::string(kMigration) + R"(AG\_IMPORT.LOG)")),
              "Fehler AG\r\n");

    // The combined log cannot be written: told, the archived copy kept.
    ResetSeams();
    AnswerYes();
    fs::remove(machine.Host(std::string(kMigration) + R"(BE\_IMPORT.LOG)"));
    MigrationLog log = Collected("Fehler\r\n");
    fs::create_directories(
        machine.Host(std::string(kMigration) + R"(2010-03-05-14-07-09_Kopie_IMPORT.LOG)"));
    // The old log cannot be moved onto a name a folder already holds, so nothing is written and
    // the old combined log stays.
    EXPECT_FALSE(FinishMigration(log));  // the archive's name is taken by a folder
    EXPECT_EQ(ReadHostFile(machine.Host(kCombinedLog)), "alt\r\n");
    fs::remove(machine.Host(kArchivedLog));
    fs::remove(machine.Host(kCombinedLog));
    // The combined log's own name is taken by a folder that has content, so it can be neither
    // replaced nor removed.
    fs::create_directories(machine.Host(std::string(kCombinedLog) + R"(\inside)"));
    EXPECT_FALSE(FinishMigration(log));  // the log's name is taken by a folder
    EXPECT_TRUE(fs::is_directory(machine.Host(std::string(kCombinedLog) + R"(\inside)")));

    // The disk fills up half-way through the new combined log (a file size limit stands in for
    // the full disk): no half log is left, the archived one is whole.
    fs::remove_all(machine.Host(kCombinedLog));
    machine.WriteFile(kCombinedLog, "alt\r\n");
    std::string big;
    while (big.size() < 200'000) big += "Fehler in einer langen Zeile\r\n";
    MigrationLog bigLog = Collected(big);
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored so that passing the file size limit makes the write fail with an error
    // instead of killing the test process.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // A 65,536-byte limit against a log of about 200,000 bytes makes the write fail part of the
    // way through.
    small.rlim_cur = 65536;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool finished = FinishMigration(bigLog);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(finished);
    EXPECT_FALSE(fs::exists(machine.Host(kCombinedLog)));
    EXPECT_EQ(ReadHostFile(machine.Host(kArchivedLog)), "alt\r\n");
    // Three messages: one for each of the two folders above (ResetSeams was last called before
    // them) and one for the failed write.
    ASSERT_EQ(MessageKeys().size(), 3u);
    for (const auto& key : MessageKeys()) EXPECT_TRUE(key.starts_with("Datei: ")) << key;
}

// Symbolic links leading out of the data folder are not followed for reading canton files, for
// archiving the combined log, or for writing it.
TEST_F(MigrationTest, LinksOutOfTheDataFolderAreNeitherReadNorCopiedNorWrittenThrough) {
    machine.WriteFile(R"(C:\Outside\AG\steuer.xml)", "<fremd/>");
    machine.WriteFile(R"(C:\Outside\AG\_IMPORT.LOG)", "fremdes Protokoll");
    machine.WriteFile(R"(C:\Outside\geheim.txt)", "geheim");
    fs::create_directory_symlink(machine.Host(R"(C:\Outside\AG)"),
                                 machine.Host(std::string(kMigration) + "AG"));
    standIns.InstallImport("AG");
    AnswerYes();

    // A canton folder outside counts as holding no export files.
    EXPECT_FALSE(MigrationFilesPresent());
    standIns.ExportFiles("ZH");
    standIns.InstallImport("ZH");
    ContinueMigration();
    EXPECT_EQ(standIns.Imports(),
              (std::vector<std::string>{"QELNZH10.exe|<0000000000><PEBEIMPORT2>"}));

    // A combined log that links outside: the link goes, its target is neither copied nor changed.
    ResetSeams();
    AnswerYes();
    // The combined log is a link to a file outside. Finishing replaces the link with a real file,
    // and no archive is made from the link's target.
    fs::create_symlink(machine.Host(R"(C:\Outside\geheim.txt)"), machine.Host(kCombinedLog));
    MigrationLog log = Collected("Fehler\r\n");
    ASSERT_TRUE(FinishMigration(log));
    EXPECT_NE(OpenedWithViewer(), "");
    EXPECT_FALSE(fs::exists(machine.Host(kArchivedLog)));
    EXPECT_FALSE(fs::is_symlink(machine.Host(kCombinedLog)));
    EXPECT_EQ(ReadHostFile(machine.Host(kCombinedLog)), "Fehler\r\n\r\n");
    EXPECT_EQ(ReadHostFile(machine.Host(R"(C:\Outside\geheim.txt)")), "geheim");

    // A migration folder that links outside: nothing of it counts, and nothing is written there.
    ResetSeams();
    fs::remove_all(machine.Host(kMigration));
    // The migration folder itself now points outside. Neither files nor the combined log are
    // looked for or written through it.
    fs::create_directory_symlink(machine.Host(R"(C:\Outside)"),
                                 machine.Host(R"(C:\Velquor Daten\norvexa\NP)"));
    EXPECT_FALSE(MigrationFilesPresent());
    EXPECT_FALSE(FinishMigration(log));
    ASSERT_EQ(MessageKeys().size(), 1u);
    EXPECT_NE(MessageKeys()[0].find("ausserhalb des Datenordners"), std::string::npos)
        << MessageKeys()[0];
    EXPECT_FALSE(fs::exists(machine.Host(R"(C:\Outside\_IMPORT.LOG)")));
    EXPECT_EQ(ReadHostFile(machine.Host(R"(C:\Outside\AG\_IMPORT.LOG)")), "fremdes Protokoll");
}

}  // namespace
