// The sample installation, laid by the real program and the real picture script on a test
// machine: what the launcher reads of it, its stand-in programs, and that a second run leaves
// an installation alone.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <ctime>
#include <set>

#include "launcher/core/registry/ModRegistry.h"
#include "platform/dao/dao.h"
#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "tests/support/AsUser.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::BinDir;
using testsupport::RunProgram;

// Registry key and folder paths that the sample installation writes and the tests below check
// against; both folder paths end in a backslash, so equality with a stored path also checks its
// trailing separator.
constexpr const char* kKey = "SOFTWARE\\Kestrovan\\Velquor";
constexpr const char* kData = "C:\\ProgramData\\Kestrovan\\Velquor\\";
constexpr const char* kProg = "C:\\Program Files (x86)\\Kestrovan\\Velquor\\";

// Reads a machine-wide value of the product key as text, passing "{na}" as the fallback, which the
// tests compare against where a value must not have been written.
std::string Machine(const char* name) {
    return RegistryValueText(ReadRegistryValue(HKEY_LOCAL_MACHINE, kKey, name, "{na}"));
}

// Collects the first column of every row of a query, converted to text, in the order the recordset
// yields them; a query without rows gives an empty vector.
std::vector<std::string> Column(dao::Database& db, const std::string& sql) {
    std::vector<std::string> values;
    for (dao::Recordset rs = db.OpenRecordset(sql); !rs.Eof(); rs.MoveNext())
        values.push_back(rs[0].ToText());
    return values;
}

class SampleInstallationTest : public ::testing::Test {
  protected:
    // The registry key strings used by the registry helpers are set up before each test, and
    // TearDown empties them again so no test sees another test's values.
    void SetUp() override { InitRegistryKeys(); }
    void TearDown() override {
        strRegKey.clear();
        strRegKey2003.clear();
    }
    testsupport::TestMachine machine;
};

TEST_F(SampleInstallationTest, LaysWhatTheLauncherReads) {
    const auto run = RunProgram(BinDir() / "sample_installation", {});
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput;

    // Both letters get the same three values: the program folder, the data folder and "1" for the
    // all-users flag.
    for (const char* letter : {"N", "J"}) {
        EXPECT_EQ(Machine((std::string("Pfad_") + letter).c_str()), kProg);
        EXPECT_EQ(Machine((std::string("DB_PFAD_") + letter).c_str()), kData);
        EXPECT_EQ(Machine((std::string("AllUsers_") + letter).c_str()), "1");
    }
    dao::DBEngine engine;
    for (const char* name : {"velquor.mdb", "velquorJur.mdb"}) {
        SCOPED_TRACE(name);
        dao::Database db = engine.OpenDatabase(std::string(kData) + name);
        // The query has no ORDER BY, so this also checks the order in which the sample stores its
        // three languages.
        EXPECT_EQ(Column(db, "Select SpracheBez || '=' || SpracheID from Sprache"),
                  (std::vector<std::string>{"Deutsch=1", "Français=2", "Italiano=3"}));
        // FL is left out here and checked on its own below; the remaining 26 names must appear
        // once each in alphabetical order, read from the first column that Select * returns.
        const auto cantons =
            Column(db, "Select * from Kanton where KantonBez <> 'FL' order by KantonBez");
        EXPECT_EQ(cantons,
                  (std::vector<std::string>{"AG", "AI", "AR", "BE", "BL", "BS", "FR", "GE", "GL",
                                            "GR", "JU", "LU", "NE", "NW", "OW", "SG", "SH", "SO",
                                            "SZ", "TG", "TI", "UR", "VD", "VS", "ZG", "ZH"}));
        EXPECT_EQ(Column(db, "Select KantonBez from Kanton where KantonBez = 'FL'").size(), 1u);
        // Only requires at least one version row for KLV, not any particular version text.
        EXPECT_FALSE(Column(db, "Select Version from Versionsinfo WHERE Kanton = 'KLV'").empty());
    }
    // One administrator whose password is stored scrambled: each Windows-1252 code XOR 0xB3.
    dao::Database users = engine.OpenDatabase(std::string(kData) + "BKTO.qel");
    dao::Recordset muster = users.OpenRecordset(
        "Select Kennwort, Gruppe, Check1, Check3, Check4 from U_BENUTZER "
        "where Name = ?",
        {"muster"});
    // Stops the test here if the administrator row is missing, since the column reads below would
    // have no current row.
    ASSERT_FALSE(muster.Eof());
    std::string scrambled;
    // Builds the expected stored form byte by byte from the plain password, then converts it from
    // Windows-1252 to UTF-8 because the column is read back as UTF-8 text.
    for (unsigned char c : std::string("velquor")) scrambled.push_back(static_cast<char>(c ^ 0xB3));
    EXPECT_EQ(muster[0].ToText(), plat::text::Cp1252ToUtf8(scrambled));
    // Gruppe must be 1 and all three check flags must be off for the sample administrator.
    EXPECT_EQ(muster[1].ToLong(), 1);
    EXPECT_FALSE(muster[2].ToBool());
    EXPECT_FALSE(muster[3].ToBool());
    EXPECT_FALSE(muster[4].ToBool());
    EXPECT_EQ(Column(users, "Select Gesperrt from Gesperrt"), std::vector<std::string>{"False"});
}

TEST_F(SampleInstallationTest, StandInProgramsStartDirectlyAndSayHowTheyWereStarted) {
    ASSERT_EQ(RunProgram(BinDir() / "sample_installation", {}).exitCode, 0);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The tax year is the year before the current one; yy is the last two digits of the year after
    // it, zero-padded by adding 100 and dropping the first digit: a remainder of 9 gives 109, and
    // substr(1) gives "09".
    const int taxYear = local.tm_year + 1900 - 1;
    const std::string yy = std::to_string((taxYear + 1) % 100 + 100).substr(1);
    const std::string program = std::string(kProg) + "PGMS\\QELNZH" + yy + ".exe";
    ASSERT_TRUE(fs::exists(machine.Host(program)));

    // The command line quotes the program path and passes a ten-digit argument and a quoted
    // argument of two spaces, with the data folder as working folder; the log must show the spaces
    // kept as one argument.
    const auto started =
        plat::process::CreateProcess("\"" + program + "\" 0000000000 \"  \"", kData);
    ASSERT_EQ(started.error, plat::ERROR_SUCCESS);
    ASSERT_TRUE(plat::process::WaitForProcess(started.pid, 10000));
    const std::string log = machine.ReadFile(std::string(kProg) + "PGMS\\QELNZH" + yy + ".log");
    EXPECT_NE(log.find("declaration program ZH " + std::to_string(taxYear)), std::string::npos)
        << log;
    EXPECT_NE(log.find("working folder: " + machine.Host(kData).string()), std::string::npos)
        << log;
    // Each argument is logged in brackets on its own line, so this checks both the count and the
    // exact text of the two arguments.
    EXPECT_NE(log.find("argument: [0000000000]\n  argument: [  ]\n"), std::string::npos) << log;
}

TEST_F(SampleInstallationTest, AnInstallationIsLeftAsItIs) {
    // An installation of its own: a main database in the folder its registry names.
    WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "DB_PFAD_J", "D:\\Daten\\");
    // Creates the host folder under the machine root that the D: path on the next line is written
    // into, so the main database of this installation really exists.
    fs::create_directories(machine.Root() / "dosdevices" / "d:" / "Daten");
    machine.WriteFile("D:\\Daten\\velquorJur.mdb", "theirs");

    // With an existing installation, --check ends with 0, and a normal run must then leave the
    // foreign database, the unset Pfad_J value and the missing user database as they were.
    EXPECT_EQ(RunProgram(BinDir() / "sample_installation", {"--check"}).exitCode, 0);
    EXPECT_EQ(RunProgram(BinDir() / "sample_installation", {}).exitCode, 0);
    EXPECT_EQ(machine.ReadFile("D:\\Daten\\velquorJur.mdb"), "theirs");
    EXPECT_EQ(Machine("Pfad_J"), "{na}");
    EXPECT_FALSE(fs::exists(machine.Host(std::string(kData) + "BKTO.qel")));

    // The sample itself counts as an installation at its second run: the user's changes stay.
    testsupport::TestMachine fresh;
    // On the second, empty machine --check ends with 1, because nothing is installed yet.
    EXPECT_EQ(RunProgram(BinDir() / "sample_installation", {"--check"}).exitCode, 1);
    ASSERT_EQ(RunProgram(BinDir() / "sample_installation", {}).exitCode, 0);
    {
        // The block ends engine and database before the third run, so that the program meets a
        // closed file.
        dao::DBEngine engine;
        dao::Database users = engine.OpenDatabase(std::string(kData) + "BKTO.qel");
        users.Execute("INSERT INTO U_BENUTZER (Name, Gruppe) VALUES (?, ?)", {"Neu", 2});
    }
    ASSERT_EQ(RunProgram(BinDir() / "sample_installation", {}).exitCode, 0);
    dao::DBEngine engine;
    dao::Database users = engine.OpenDatabase(std::string(kData) + "BKTO.qel");
    // Only the sample administrator and the user added between the runs remain, so the second run
    // neither rebuilt nor reset the user table.
    EXPECT_EQ(Column(users, "Select Name from U_BENUTZER order by Name"),
              (std::vector<std::string>{"Muster", "Neu"}));
}

TEST_F(SampleInstallationTest, TheScriptAloneLaysAnInstallationTheLauncherRunsOn) {
    // The script is told where the built programs are through VELQUOR_BIN_DIR, instead of running
    // sample_installation itself.
    const auto laid = RunProgram(fs::path(VELQUOR_SOURCE_DIR) / "scripts" / "sample-installation",
                                 {}, {{"VELQUOR_BIN_DIR", BinDir().string()}});
    ASSERT_EQ(laid.exitCode, 0) << laid.errorOutput;
    EXPECT_TRUE(fs::exists(machine.Host(std::string(kProg) + "SprachWahl.xml")));

    // The launcher's first window is its login, not a message about something missing.
    const fs::path firstPaint = machine.Root() / "first-paint.log";
    const fs::path messages = machine.Root() / "messages.log";
    // The offscreen platform lets the launcher start without a display; the two log variables make
    // it record its first painted window and any message box.
    const auto run = RunProgram(BinDir() / "Lumbrast", {},
                                {{"QT_QPA_PLATFORM", "offscreen"},
                                 {"VELQUOR_FIRST_PAINT_LOG", firstPaint.string()},
                                 {"KESTROVAN_MESSAGEBOX_LOG", messages.string()}});
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    // An empty message log means no message box was shown before the first window.
    EXPECT_EQ(testsupport::ReadHostFile(messages), "");
    const std::string painted = testsupport::ReadHostFile(firstPaint);
    EXPECT_NE(painted.find(" Anmeldung\n"), std::string::npos) << painted;
}

TEST_F(SampleInstallationTest, PicturesForEveryButtonStateLoad) {
    const fs::path folder = machine.Root() / "QelBmps";
    const auto run =
        RunProgram(fs::path(VELQUOR_SOURCE_DIR) / "scripts" / "sample-pictures", {folder.string()});
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput;

    // QGuiApplication keeps a reference to argc, so argc and argv are locals that outlive app; the
    // application object exists before any image is loaded.
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    std::vector<std::pair<std::string, QSize>> expected;
    for (const char* code :
         {"AG", "AI", "AR", "BE", "BL", "BS", "FR", "GE", "GL", "GR", "JU", "LU", "NE", "NW",
          "OW", "SG", "SH", "SO", "SZ", "TG", "TI", "UR", "VD", "VS", "ZG", "ZH", "FL"}) {
        // FL's icon is expected with an upper-case extension, the others in lower case, which
        // matters on a case-sensitive host file system; 27 codes with one icon and six button
        // states each, plus three navigation bars, give 192 files.
        expected.emplace_back(std::string(code) == "FL" ? "FL.ICO" : std::string(code) + ".ico",
                              QSize(32, 32));
        for (const char* state : {"NC", "HC", "PC", "NG", "HGD", "PGD"})
            expected.emplace_back(std::string(code) + state + ".gif", QSize(72, 67));
    }
    for (const char* year : {"navi_white_doc.gif", "navi_grey_doc.gif", "navi_blue_doc.gif"})
        expected.emplace_back(year, QSize(174, 18));
    // A file that is missing or fails to decode gives a null image, whose size differs from the
    // expected one, so the failing name is reported.
    for (const auto& [file, size] : expected) {
        const QImage image(QString::fromStdString((folder / file).string()));
        EXPECT_EQ(image.size(), size) << file;
    }
    // The states of one button differ from each other.
    std::set<QByteArray> distinct;
    // Raw file bytes are compared: six different byte strings in the set mean that no two state
    // pictures of ZH are identical files.
    for (const char* state : {"NC", "HC", "PC", "NG", "HGD", "PGD"})
        distinct.insert(QByteArray::fromStdString(
            testsupport::ReadHostFile(folder / (std::string("ZH") + state + ".gif"))));
    EXPECT_EQ(distinct.size(), 6u);
}

}  // namespace
