// The launcher's start-up on a test machine: a real registry, real database files, the
// recording windows of the core's tests and the platform's message box answered by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "launcher/core/LauncherState.h"
#include "launcher/core/Text.h"
#include "launcher/core/Year.h"
#include "launcher/core/database/Database.h"
#include "launcher/core/registry/ModRegistry.h"
#include "launcher/core/startup/Startup.h"
#include "platform/dao/dao.h"
#include "platform/files/files.h"
#include "platform/machine/machine.h"
#include "platform/machine/roots.h"
#include "tests/launcher/core/startup/VirtualizationStandIn.h"
#include "tests/support/RecordingWindows.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProgramEnded;
using testsupport::Seams;

// Runs the launcher's Main start-up end to end on a TestMachine. Each test lays out registry
// values, database files and a language file, runs Main, then reads the outcome from the Launcher
// state, the seams' counters and recorded messages, and the registry afterwards. RunMain catches
// the ProgramEnded that the end-program handler throws and turns it into an exit code; a normal
// return gives nullopt. SetUp gives every test a working installation for the letter J, and tests
// override or remove parts of it. Cases that need a clean registry and disk run inside
// OnFreshMachine.
constexpr const char* kKey = "SOFTWARE\\Kestrovan\\Velquor";
constexpr const char* kOldKey = "SOFTWARE\\Kestrovan\\Velquor\\2003";
constexpr const char* kProg = "C:\\Prog\\";
constexpr const char* kData = "C:\\Data\\";
// SetUp writes this text as language 1's msgGesperrt in the language file. The locked-database
// test expects exactly this message, which shows that the text is read from that file.
constexpr const char* kLockedText = "Velquor ist gesperrt.";

// One row of the user table. In the locked-database test, a gruppe of 1 ("Chef") comes out with
// blnAdmin set, and 2 ("Anna") does not.
struct User {
    const char* name;
    int gruppe;
};

class StartupTest : public testsupport::CoreLauncherTest {
  protected:
    // The virtualization check count is reset first, so each test counts only its own checks. The
    // main database must exist for Main to continue:
    // MissingInstallationEndsWithThePlatformsMessage ends with exit 1 once it is moved away.
    void SetUp() override {
        ResetVirtualizationChecks();
        SetMachine("Pfad_J", kProg);
        SetMachine("DB_PFAD_J", kData);
        SetUser("Sprache", "1");
        MakeMainDatabase(std::string(kData) + "velquorJur.mdb");
        machine.WriteFile(std::string(kProg) + "SprachWahl.xml",
                          std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<velquor>"
                                      "<elements name=\"msgGesperrt\"><element sprache=\"1\">") +
                              kLockedText + "</element></elements></velquor>");
    }

    // Writes through the launcher's own WriteRegistryValue. An empty value stores an empty string
    // rather than deleting the value, and the tables use that to mean "no folder".
    static void SetMachine(const std::string& name, const std::string& value) {
        WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, name, value);
    }
    static void SetUser(const std::string& name, const std::string& value) {
        WriteRegistryValue(HKEY_CURRENT_USER, kKey, name, value);
    }
    // Gives "{na}" when the key or the value is missing, which is how the tests show that a value
    // was deleted.
    static std::string UserValue(const std::string& key, const std::string& name) {
        return RegistryValueText(ReadRegistryValue(HKEY_CURRENT_USER, key, name, "{na}"));
    }
    void MakeMainDatabase(const std::string& path) {
        // The folder is created on the host side before the database file is created in it.
        fs::create_directories(machine.Host(path).parent_path());
        dao::Database db = GetDBEngine().CreateDatabase(path);
        db.Execute("CREATE TABLE Sprache (SpracheBez TEXT, SpracheID INTEGER)");
    }
    // The user database with its table of users; locked sets the lock flag of the product.
    void MakeUserDatabase(const std::string& folder, const std::vector<User>& users,
                          bool locked = false) {
        fs::create_directories(machine.Host(folder));
        // The user database is always BKTO.qel in the given folder, which should end in a
        // backslash.
        dao::Database db = GetDBEngine().CreateDatabase(folder + "BKTO.qel");
        db.Execute(
            "CREATE TABLE U_BENUTZER (ID INTEGER, Name TEXT, Kennwort TEXT, Gruppe INTEGER, "
            "Check1 BOOLEAN, Check2 BOOLEAN, Check3 BOOLEAN, Check4 BOOLEAN, LoginDatum "
            "DATETIME)");
        // Every user gets the same login date, so the locked test can tell which rows were
        // cleared.
        for (const User& u : users)
            db.Execute("INSERT INTO U_BENUTZER (Name, Gruppe, LoginDatum) VALUES (?, ?, ?)",
                       {u.name, u.gruppe, "2011-01-02 10:00:00"});
        // Gesperrt always exists; it has one true row only when locked, and is empty otherwise.
        db.Execute("CREATE TABLE Gesperrt (Gesperrt BOOLEAN)");
        if (locked) db.Execute("INSERT INTO Gesperrt (Gesperrt) VALUES (?)", {true});
    }
    // Runs the start-up; the exit code when it ended the program, nothing when it returned.
    std::optional<int> RunMain() {
        try {
            Main();
        } catch (const ProgramEnded& ended) {
            return ended.exitCode;
        }
        return std::nullopt;
    }
    // Requires exactly one showing, so a window shown twice also counts as a failure.
    bool WindowShown() const { return Seams().selectionWindowShown == 1; }
    // Runs one case of a table on a machine of its own (registry and disk), with the start
    // values of the launcher and of the seams; the test's own machine is back afterwards.
    template <class Body>
    void OnFreshMachine(Body body) {
        {
            // Everything below works on this machine until the block ends. Afterwards, the root
            // variable and the end-program handler are set back to the test's own machine.
            testsupport::TestMachine fresh;
            // This re-seeds the folders and the language that SetUp gave, but not the main
            // database: bodies that need Main to get past the database check create it themselves.
            ResetLauncherState();
            testsupport::ResetSeams();
            platformBoxes.clear();
            SetMachine("Pfad_J", kProg);
            SetMachine("DB_PFAD_J", kData);
            SetUser("Sprache", "1");
            body();
        }
        ::setenv("KESTROVAN_ROOT", machine.Root().c_str(), 1);
        plat::SetEndProgramHandler([](int code) { throw ProgramEnded{code}; });
    }

    // The platform's boxes the core showed through its windows.
    std::vector<testsupport::PlatformMessage>& platformBoxes =
        testsupport::Seams().platformMessages;
};

// Copies of Pfad_J and DB_Pfad_J under both user VirtualStore keys are deleted, while Pfad_N
// stays. strBKTOPfad is the data folder plus "\\BKTO.qel", so kData's own trailing backslash
// doubles; language 1 gives "de". With no user database, no login is shown.
TEST_F(StartupTest, MainPathShowsTheSelectionWindowWithTheInstallationsState) {
    const std::string store =
        "Software\\Classes\\VirtualStore\\MACHINE\\SOFTWARE\\Kestrovan\\Velquor";
    const std::string wowStore =
        "Software\\Classes\\VirtualStore\\MACHINE\\SOFTWARE\\Wow6432Node\\Kestrovan\\Velquor";
    for (const std::string& key : {store, wowStore})
        for (const char* name : {"Pfad_J", "DB_Pfad_J", "Pfad_N"})
            WriteRegistryValue(HKEY_CURRENT_USER, key, name, "C:\\Old\\");

    EXPECT_EQ(RunMain(), std::nullopt);

    EXPECT_TRUE(WindowShown());
    EXPECT_EQ(Seams().activateCalls, 1);
    EXPECT_EQ(VirtualizationChecks(), 1);
    EXPECT_EQ(Launcher.strNatJur, "J");
    EXPECT_EQ(Launcher.strPfad, kProg);
    EXPECT_EQ(Launcher.strDBPfad, kData);
    EXPECT_EQ(Launcher.strBmpPfad, "C:\\Prog\\QelBmps\\");
    EXPECT_EQ(Launcher.strBKTOPfad, "C:\\Data\\\\BKTO.qel");
    EXPECT_EQ(Launcher.strServerInterface, "https://www.kestrovan.ch/redirect/PackageServer.asp");
    EXPECT_EQ(Launcher.intSprache, 1);
    EXPECT_EQ(Launcher.strSprache, "de");
    EXPECT_EQ(Launcher.intAllowWebupdate, 1);
    EXPECT_EQ(Seams().loginCalls, 0);
    EXPECT_TRUE(platformBoxes.empty());
    EXPECT_TRUE(Seams().messages.empty());
    for (const std::string& key : {store, wowStore}) {
        EXPECT_EQ(UserValue(key, "Pfad_J"), "{na}") << key;
        EXPECT_EQ(UserValue(key, "DB_Pfad_J"), "{na}") << key;
        EXPECT_EQ(UserValue(key, "Pfad_N"), "C:\\Old\\")
            << "the other letter's copy stays: " << key;
    }
}

// User values win over machine values and are trimmed. Kanton comes from the machine because no
// user value exists, and language 3 gives "it".
TEST_F(StartupTest, StoredChoicesAreReadTrimmedFromTheUserBeforeTheMachine) {
    SetMachine("ServerInterface_J", "http://machine.example/list.asp");
    SetUser("ServerInterface_J", "  http://127.0.0.1:8080/list.asp  ");
    SetMachine("Kanton_J", "ZH");
    SetUser("Jahr_J", " 2010 ");
    SetUser("Sprache", "3");
    EXPECT_EQ(RunMain(), std::nullopt);
    EXPECT_EQ(Launcher.strServerInterface, "http://127.0.0.1:8080/list.asp");
    EXPECT_EQ(Launcher.strKanton, "ZH");
    EXPECT_EQ(Launcher.strJahr, "2010");
    EXPECT_EQ(Launcher.intSprache, 3);
    EXPECT_EQ(Launcher.strSprache, "it");
}

// Exit code 0 with activateCalls at 1 and no virtualization check. The VirtualStore copy and the
// user's Sprache "9" are left untouched, although "9" would otherwise be rewritten (see the
// language test), and no folder is read.
TEST_F(StartupTest, SecondInstanceEndsBeforeReadingOrWritingAnything) {
    Seams().otherInstanceRuns = true;
    const std::string store =
        "Software\\Classes\\VirtualStore\\MACHINE\\SOFTWARE\\Kestrovan\\Velquor";
    WriteRegistryValue(HKEY_CURRENT_USER, store, "Pfad_J", "C:\\Old\\");
    SetUser("Sprache", "9");

    EXPECT_EQ(RunMain(), 0);

    EXPECT_EQ(Seams().activateCalls, 1);
    EXPECT_EQ(VirtualizationChecks(), 0);
    EXPECT_EQ(UserValue(store, "Pfad_J"), "C:\\Old\\");
    EXPECT_EQ(UserValue(kKey, "Sprache"), "9");
    EXPECT_TRUE(Launcher.strPfad.empty());
    EXPECT_TRUE(Launcher.strDBPfad.empty());
    EXPECT_TRUE(platformBoxes.empty());
    EXPECT_FALSE(WindowShown());
}

// Each failure ends with exit 1 and exactly one platform box with caption "Error" and flags 16.
// Only the registry failures add the machine root and the install hint to the text.
TEST_F(StartupTest, MissingInstallationEndsWithThePlatformsMessage) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> machineValues;  // name, value ("" = empty)
        bool removeMainDatabase;
        const char* message;
    };
    const Case cases[] = {
        {"no program folder for either letter",
         {{"Pfad_J", ""}},
         false,
         "Velquor could not be found in the registry"},
        {"no data folder for either letter",
         {{"DB_PFAD_J", ""}},
         false,
         "Velquor could not be found in the registry"},
        {"main database missing from its own data folder", {}, true, "Database not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case resets the launcher and seams and restores both folders, since the previous
        // case emptied one of them.
        ResetLauncherState();
        testsupport::ResetSeams();
        platformBoxes.clear();
        SetMachine("Pfad_J", kProg);
        SetMachine("DB_PFAD_J", kData);
        for (const auto& [name, value] : c.machineValues) SetMachine(name, value);
        const std::string db = std::string(kData) + "velquorJur.mdb";
        // Moved back at the end of the case, so that later cases find the database again.
        if (c.removeMainDatabase) plat::files::MoveFile(db, db + ".away");

        EXPECT_EQ(RunMain(), 1);
        ASSERT_EQ(platformBoxes.size(), 1u);
        // The missing installation also says where the launcher looked and what to do.
        const std::string& text = platformBoxes[0].text;
        EXPECT_TRUE(text.starts_with(c.message)) << text;
        if (std::string_view(c.message) != "Database not found") {
            EXPECT_NE(text.find("on the machine root " + plat::MachineRootPath().string() + "."),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("scripts/install --system-wide"), std::string::npos) << text;
        }
        EXPECT_EQ(platformBoxes[0].caption, "Error");
        EXPECT_EQ(platformBoxes[0].flags, 16u);
        EXPECT_FALSE(WindowShown());
        if (c.removeMainDatabase) plat::files::MoveFile(db + ".away", db);
    }
}

// The program folder comes from Pfad_J, then the old key's Pfad, then Pfad_N. The data folder
// tries the old key's DB_PFAD before the other letter. The main database is looked for only in a
// folder taken from the letter J or from the old key; a folder borrowed from N is not checked.
TEST_F(StartupTest, FolderFallbacksToTheOldKeyAndTheOtherLetter) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> values;     // under the product key
        std::vector<std::pair<const char*, const char*>> oldValues;  // under its old key "2003"
        const char* databaseAt;  // where velquorJur.mdb lies ("" nowhere)
        std::optional<int> exitCode;
        const char* pfad;
        const char* dbPfad;
    };
    const Case cases[] = {
        {"program folder of the natural persons",
         {{"Pfad_J", ""}, {"Pfad_N", "C:\\ProgN\\"}},
         {},
         kData,
         std::nullopt,
         "C:\\ProgN\\",
         kData},
        {"old key's program folder before the other letter",
         {{"Pfad_J", ""}, {"Pfad_N", "C:\\ProgN\\"}},
         {{"Pfad", "C:\\ProgOld\\"}},
         kData,
         std::nullopt,
         "C:\\ProgOld\\",
         kData},
        {"old key's data folder, database looked for there",
         {{"DB_PFAD_J", ""}},
         {{"DB_PFAD", "C:\\DataOld\\"}},
         "C:\\DataOld\\",
         std::nullopt,
         kProg,
         "C:\\DataOld\\"},
        {"old key's data folder without database",
         {{"DB_PFAD_J", ""}},
         {{"DB_PFAD", "C:\\DataOld\\"}},
         "",
         1,
         kProg,
         "C:\\DataOld\\"},
        {"borrowed data folder: the database is not looked for",
         {{"DB_PFAD_J", ""}, {"DB_PFAD_N", "C:\\DataN\\"}},
         {},
         "",
         std::nullopt,
         kProg,
         "C:\\DataN\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OnFreshMachine([&] {
            for (const auto& [name, value] : c.values) SetMachine(name, value);
            for (const auto& [name, value] : c.oldValues)
                WriteRegistryValue(HKEY_LOCAL_MACHINE, kOldKey, name, value);
            // An empty databaseAt means no database anywhere, since the fresh machine starts
            // without one.
            if (*c.databaseAt) MakeMainDatabase(std::string(c.databaseAt) + "velquorJur.mdb");

            EXPECT_EQ(RunMain(), c.exitCode);
            EXPECT_EQ(Launcher.strPfad, c.pfad);
            EXPECT_EQ(Launcher.strDBPfad, c.dbPfad);
            // The window is shown exactly when Main returned normally.
            EXPECT_EQ(WindowShown(), !c.exitCode.has_value());
            if (c.exitCode) {
                ASSERT_EQ(platformBoxes.size(), 1u);
                EXPECT_EQ(platformBoxes[0].text, "Database not found");
            }
        });
    }
}

// Main returns without window or login only when Kanton and Jahr are stored non-empty and
// ShowDialog_J has a non-zero leading 16-bit number. "70000" overflows and "abc" reads as 0, so
// both show the window; "Jahr" counts as stored because only emptiness is checked.
TEST_F(StartupTest, SilentEndNeedsCantonYearAndTheShowDialogNumber) {
    struct Case {
        const char* kanton;
        const char* jahr;
        const char* showDialog;  // nullptr: not stored
        bool silent;
    };
    const Case cases[] = {
        {"ZH", "2010", "1", true},
        {"ZH", "2010", "-3", true},
        {"ZH", "2010", "2 Fenster", true},  // its leading number counts
        {"ZH", "2010", "0", false},
        {"ZH", "2010", nullptr, false},
        {"ZH", "", "1", false},  // no year stored: the window is shown
        {"", "2010", "1", false},
        {"ZH", "2010", "70000", false},  // beyond 16 bits: asks for nothing
        {"ZH", "2010", "abc", false},
        {"ZH", "Jahr", "1", true},  // stored is stored, year or not
        {"ZH", "99999", "1", true},
    };
    // Made once and shared by every case, so each case that shows the window can log Anna in.
    MakeUserDatabase(kData, {{"Anna", 2}});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kanton) + "/" + c.jahr + "/" +
                     (c.showDialog ? c.showDialog : "-"));
        ResetLauncherState();
        testsupport::ResetSeams();
        Seams().loginName = "Anna";
        SetUser("Kanton_J", c.kanton);
        SetUser("Jahr_J", c.jahr);
        if (c.showDialog) {
            SetUser("ShowDialog_J", c.showDialog);
        } else {
            // Removes the value a previous case stored, so the nullptr case really has none.
            DeleteRegistryValue(HKEY_CURRENT_USER, kKey, "ShowDialog_J");
        }
        EXPECT_EQ(RunMain(), std::nullopt);
        EXPECT_EQ(WindowShown(), !c.silent);
        EXPECT_EQ(Seams().loginCalls, c.silent ? 0 : 1);
        EXPECT_TRUE(platformBoxes.empty());
    }
}

TEST_F(StartupTest, StoredYearIsKeptAsStoredForTheSelectionWindow) {
    // Each year is stored with spaces around it; the launcher keeps the trimmed text even when it
    // is no valid year. With no Kanton stored, the window is always shown.
    for (const char* year : {"20x0", "0815", "99999", "-2010", "1999", "2150"}) {
        ResetLauncherState();
        testsupport::ResetSeams();
        SetUser("Jahr_J", std::string(" ") + year + " ");
        EXPECT_EQ(RunMain(), std::nullopt) << year;
        EXPECT_EQ(Launcher.strJahr, year);
        EXPECT_TRUE(WindowShown()) << year;
    }
}

TEST_F(StartupTest, OnlyTheFirstRefreshOfTheSameKindTakesTheFoldersAsTheStartUpReadThem) {
    const std::string store =
        "Software\\Classes\\VirtualStore\\MACHINE\\SOFTWARE\\Kestrovan\\Velquor";
    EXPECT_EQ(RunMain(), std::nullopt);
    SetMachine("Pfad_J", "C:\\Moved\\");
    WriteRegistryValue(HKEY_CURRENT_USER, store, "Pfad_J", "C:\\Old\\");
    // The first refresh after Main keeps the start-up's folder, although the registry now says
    // C:\Moved\; the second refresh reads the registry. The VirtualStore copy is deleted again by
    // the refreshes.
    RefreshInstallationFolders();
    EXPECT_EQ(Launcher.strPfad, kProg);
    RefreshInstallationFolders();
    EXPECT_EQ(Launcher.strPfad, "C:\\Moved\\");
    EXPECT_EQ(UserValue(store, "Pfad_J"), "{na}");

    // Another kind of person than the start-up read, and a reset launcher: read afresh.
    OnFreshMachine([&] {
        MakeMainDatabase(std::string(kData) + "velquorJur.mdb");
        EXPECT_EQ(RunMain(), std::nullopt);
        // A different letter than the start-up read makes even the first refresh read the
        // registry.
        Launcher.strNatJur = "N";
        SetMachine("Pfad_N", "C:\\Natural\\");
        RefreshInstallationFolders();
        EXPECT_EQ(Launcher.strPfad, "C:\\Natural\\");
    });
    OnFreshMachine([&] {
        MakeMainDatabase(std::string(kData) + "velquorJur.mdb");
        EXPECT_EQ(RunMain(), std::nullopt);
        // A reset launcher also makes the first refresh read the registry.
        ResetLauncherState();
        Launcher.strNatJur = "J";
        SetMachine("Pfad_J", "C:\\Moved\\");
        RefreshInstallationFolders();
        EXPECT_EQ(Launcher.strPfad, "C:\\Moved\\");
    });
}

// The registry's data folder is the common folder, and its case differs from the Documents-based
// personal folder. Main copies what is missing there, then works in the personal folder.
class PersonalDataFolderTest : public StartupTest {
  protected:
    void SetUp() override {
        StartupTest::SetUp();
        // The installation keeps its data in the common application-data folder; its value is
        // spelled in another case than the folder's.
        SetMachine("DB_PFAD_J", common);
        machine.WriteFile(std::string(common) + "velquorJur.mdb", "common database");
        machine.WriteFile(std::string(common) + "SprachWahl.xml", "<velquor/>");
        machine.WriteFile(std::string(common) + "BKTO.qel", "users");
        machine.WriteFile(std::string(common) + "velquor.mdb", "other letter");
    }
    // The tests pass names in other cases than the files were written in, so the machine's file
    // lookup ignores case.
    std::string PersonalFile(const char* name) const { return machine.ReadFile(personal + name); }

    const char* common = "c:\\PROGRAMDATA\\kestrovan\\Velquor\\";
    std::string personal =
        plat::GetKnownFolder(plat::KnownFolder::Documents) + "\\Kestrovan\\Velquor\\";
};

TEST_F(PersonalDataFolderTest, CreatedAndFilledWithWhatIsMissing) {
    // Only the main database and the language file are copied. The wait cursor is shown once and
    // hidden again, and the common folder's BKTO.qel does not lead to a login.
    EXPECT_EQ(RunMain(), std::nullopt);
    EXPECT_EQ(Launcher.strDBPfad, personal);
    EXPECT_EQ(PersonalFile("velquorjur.mdb"), "common database");
    EXPECT_EQ(PersonalFile("sprachwahl.xml"), "<velquor/>");
    EXPECT_FALSE(plat::files::FileExists(personal + "BKTO.qel"))
        << "the user database is never copied";
    EXPECT_FALSE(plat::files::FileExists(personal + "velquor.mdb"))
        << "nor the other letter's database";
    EXPECT_EQ(Seams().waitCursorShown, 1);
    EXPECT_FALSE(Seams().waitCursor);
    EXPECT_EQ(Seams().loginCalls, 0) << "no user database in the personal folder: no login";
    EXPECT_TRUE(WindowShown());
}

TEST_F(PersonalDataFolderTest, FirstRefreshSetsTheRegistrysDataFolderAsEveryRefreshDoes) {
    EXPECT_EQ(RunMain(), std::nullopt);
    EXPECT_EQ(Launcher.strDBPfad, personal);
    // The first refresh replaces the personal folder with the registry's common folder.
    RefreshInstallationFolders();
    EXPECT_EQ(Launcher.strDBPfad, common);
}

TEST_F(PersonalDataFolderTest, OlderLanguageFileReplacedExistingDatabaseKept) {
    machine.WriteFile(personal + "velquorJur.mdb", "my own data");
    machine.WriteFile(personal + "SprachWahl.xml", "<old/>");
    const auto now = std::chrono::system_clock::now();
    plat::files::SetLastWriteTime(personal + "SprachWahl.xml", now - std::chrono::hours(48));
    // Both personal files are older than the common ones. Only the language file is replaced; the
    // personal database is kept.
    plat::files::SetLastWriteTime(personal + "velquorJur.mdb", now - std::chrono::hours(48));

    EXPECT_EQ(RunMain(), std::nullopt);
    EXPECT_EQ(PersonalFile("SprachWahl.xml"), "<velquor/>");
    EXPECT_EQ(PersonalFile("velquorJur.mdb"), "my own data");

    // A language file that is newer in the personal folder stays too.
    ResetLauncherState();
    // WriteFile gives the file the current time, newer than the common copy, so it stays.
    machine.WriteFile(personal + "SprachWahl.xml", "<mine/>");
    EXPECT_EQ(RunMain(), std::nullopt);
    EXPECT_EQ(PersonalFile("SprachWahl.xml"), "<mine/>");
}

TEST_F(PersonalDataFolderTest, NotWhenMarkedForAllUsersOrWithoutDocumentsFolder) {
    // With no user database, no login name is needed.
    plat::files::DeleteFile(std::string(common) + "BKTO.qel");  // no login in this case
    // "1" keeps Main on the common folder, and the personal folder is never created.
    SetMachine("AllUsers_J", "1");
    EXPECT_EQ(RunMain(), std::nullopt);
    EXPECT_EQ(Launcher.strDBPfad, common);
    EXPECT_FALSE(fs::exists(machine.Host(personal)));

    // A profile on a drive the machine does not have: no documents folder to copy to, so the
    // launcher works on the common folder.
    ResetLauncherState();
    testsupport::ResetSeams();
    SetMachine("AllUsers_J", "0");
    ::setenv("USERPROFILE", "Q:\\Users\\nobody", 1);
    EXPECT_EQ(RunMain(), std::nullopt);
    ::unsetenv("USERPROFILE");
    EXPECT_EQ(Launcher.strDBPfad, common);
    EXPECT_TRUE(WindowShown());
}

TEST_F(PersonalDataFolderTest, LoginRunsOnTheUserDatabaseOfThePersonalFolder) {
    MakeUserDatabase(personal, {{"Anna", 2}});
    Seams().loginName = "Anna";
    EXPECT_EQ(RunMain(), std::nullopt);
    // The data folder ends in a backslash already, so the path has a doubled one.
    EXPECT_EQ(Launcher.strBKTOPfad, personal + "\\BKTO.qel");
    EXPECT_EQ(Seams().loginCalls, 1);
    EXPECT_EQ(Launcher.strBenutzer, "Anna");
}

// With LC_ALL set to Italian, the system language is 3. A stored language that does not read as 1,
// 2 or 3 becomes 3 and is written to the user hive; "1.0" reads as 1 and stays as stored. A
// machine "2" is used without being written to the user.
TEST_F(StartupTest, LanguageThatIsNoneOfTheThreeBecomesTheSystemsAndIsStored) {
    struct Case {
        const char* user;     // nullptr: no user value
        const char* machine;  // nullptr: no machine value
        int language;
        bool rewritten;
    };
    const Case cases[] = {
        {"4", nullptr, 3, true},     {"0", nullptr, 3, true},     {"Deutsch", nullptr, 3, true},
        {"70000", nullptr, 3, true}, {nullptr, nullptr, 3, true}, {nullptr, "", 3, true},
        {"2", nullptr, 2, false},    {"1.0", nullptr, 1, false},  {nullptr, "2", 2, false},
    };
    const char* saved = std::getenv("LC_ALL");
    // Copied out because the pointer from getenv may not outlive the setenv below.
    const std::string keep = saved ? saved : "";
    ::setenv("LC_ALL", "it_CH.UTF-8", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "-") + "/" + (c.machine ? c.machine : "-"));
        ResetLauncherState();
        DeleteRegistryValue(HKEY_CURRENT_USER, kKey, "Sprache");
        DeleteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "Sprache");
        if (c.user) SetUser("Sprache", c.user);
        if (c.machine) SetMachine("Sprache", c.machine);
        EXPECT_EQ(RunMain(), std::nullopt);
        EXPECT_EQ(Launcher.intSprache, c.language);
        EXPECT_EQ(Launcher.strSprache, c.language == 1 ? "de" : c.language == 2 ? "fr" : "it");
        if (c.rewritten)
            EXPECT_EQ(UserValue(kKey, "Sprache"), "3");
        else
            EXPECT_EQ(UserValue(kKey, "Sprache"), c.user ? c.user : "{na}");
    }
    if (saved)
        ::setenv("LC_ALL", keep.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
}

// Autologin takes only the exact command line "autologin", and only when the account running the
// program (plat::UserName) is in the user table. USERNAME does not choose the user. In every other
// case the login dialog runs and picks "Bob".
TEST_F(StartupTest, AutologinOnlyForTheExactWordAndTheAccountThatRuns) {
    const std::string account = plat::UserName();
    struct Case {
        const char* commandLine;
        bool accountInTable;
        const char* usernameVariable;  // nullptr: not set
        bool loginShown;
    };
    const Case cases[] = {
        {"autologin", true, nullptr, false},
        {"autologin", true, "Anna", false},  // the variable does not choose the user
        {"autologin", false, nullptr, true},
        {"autologin", false, "Anna", true},  // Anna is in the table, but she does not run it
        {"AUTOLOGIN", true, nullptr, true},
        {"autologin x", true, nullptr, true},
        {" autologin", true, nullptr, true},
        {"", true, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("[") + c.commandLine + "] account in table " +
                     (c.accountInTable ? "yes" : "no") + " USERNAME " +
                     (c.usernameVariable ? c.usernameVariable : "-"));
        OnFreshMachine([&] {
            MakeMainDatabase(std::string(kData) + "velquorJur.mdb");
            std::vector<User> users{{"Anna", 2}};
            if (c.accountInTable) users.push_back({account.c_str(), 2});
            MakeUserDatabase(kData, users);
            if (c.usernameVariable) ::setenv("USERNAME", c.usernameVariable, 1);
            Launcher.strCommandLine = c.commandLine;
            Seams().loginName = "Bob";

            EXPECT_EQ(RunMain(), std::nullopt);
            ::unsetenv("USERNAME");
            EXPECT_EQ(Seams().loginCalls, c.loginShown ? 1 : 0);
            EXPECT_EQ(Launcher.strBenutzer, c.loginShown ? "Bob" : account);
            EXPECT_TRUE(WindowShown());
        });
    }
}

TEST_F(StartupTest, LoginCancelledEndsWithoutMessageOrWindow) {
    MakeUserDatabase(kData, {{"Anna", 2}});
    SetUser("Benutzer", "Anna");
    Seams().loginSucceeds = false;
    // Cancelling ends with code 0, with no message and no window.
    EXPECT_EQ(RunMain(), 0);
    EXPECT_EQ(Seams().loginCalls, 1);
    EXPECT_TRUE(Seams().messages.empty());
    EXPECT_TRUE(platformBoxes.empty());
    EXPECT_FALSE(WindowShown());
}

// The user table lacks LoginDatum and there is no Gesperrt table. Main adds LoginDatum as a date
// column and creates an empty Gesperrt before the login.
TEST_F(StartupTest, UserDatabaseIsUpgradedBeforeTheLogin) {
    {
        fs::create_directories(machine.Host(kData));
        dao::Database db = GetDBEngine().CreateDatabase(std::string(kData) + "BKTO.qel");
        db.Execute(
            "CREATE TABLE U_BENUTZER (ID INTEGER, Name TEXT, Kennwort TEXT, Gruppe INTEGER, "
            "Check1 BOOLEAN, Check2 BOOLEAN, Check3 BOOLEAN, Check4 BOOLEAN)");
    }
    Seams().loginName = "Anna";
    EXPECT_EQ(RunMain(), std::nullopt);
    dao::Database db = GetDBEngine().OpenDatabase(std::string(kData) + "BKTO.qel");
    EXPECT_EQ(db.TableDefs()["U_BENUTZER"].Fields()["LoginDatum"].Type(), dao::dbDate);
    EXPECT_EQ(db.OpenRecordset("Gesperrt").RecordCount(), 0);
    EXPECT_TRUE(WindowShown());
}

TEST_F(StartupTest, LockedDatabaseLetsOnlyAdministratorsIn) {
    MakeUserDatabase(kData, {{"Anna", 2}, {"Chef", 1}}, /*locked=*/true);

    Seams().loginName = "Anna";
    // A non-administrator in a locked database ends with exit 1 and the language file's text,
    // through the core's own messages with flags 0 and an empty title. Her login date is cleared.
    EXPECT_EQ(RunMain(), 1);
    ASSERT_EQ(Seams().messages.size(), 1u);
    EXPECT_EQ(Seams().messages[0].text, kLockedText);
    EXPECT_EQ(Seams().messages[0].flags, 0);
    EXPECT_EQ(Seams().messages[0].title, "");
    EXPECT_FALSE(WindowShown());
    {
        dao::Database db = GetDBEngine().OpenDatabase(std::string(kData) + "BKTO.qel");
        dao::Recordset anna =
            db.OpenRecordset("SELECT LoginDatum FROM U_BENUTZER WHERE Name = 'Anna'");
        EXPECT_TRUE(anna[0].IsNull()) << "Anna's login date is cleared";
        dao::Recordset chef =
            db.OpenRecordset("SELECT LoginDatum FROM U_BENUTZER WHERE Name = 'Chef'");
        EXPECT_FALSE(chef[0].IsNull());
    }

    ResetLauncherState();
    testsupport::ResetSeams();
    Seams().loginName = "Chef";
    // The administrator gets in, with both the lock and the administrator flag set.
    EXPECT_EQ(RunMain(), std::nullopt);
    EXPECT_TRUE(Launcher.blnGesperrt);
    EXPECT_TRUE(Launcher.blnAdmin);
    EXPECT_TRUE(Seams().messages.empty());
    EXPECT_TRUE(WindowShown());
}

TEST_F(StartupTest, FailingUserCheckReachesTheCallerWithoutAWindow) {
    // A user table without the columns the checks read: the schema upgrade reports its own
    // failure, the login passes, and the lock check's query fails.
    {
        fs::create_directories(machine.Host(kData));
        dao::Database db = GetDBEngine().CreateDatabase(std::string(kData) + "BKTO.qel");
        db.Execute("CREATE TABLE Andere (X INTEGER)");
    }
    Seams().loginName = "Anna";
    // Main is called directly because a VbError is not the ProgramEnded that RunMain catches.
    EXPECT_THROW(Main(), plat::VbError);
    EXPECT_FALSE(WindowShown());
}

TEST_F(StartupTest, UnhandledErrorIsReportedWithItsNumberAndText) {
    // The text is "Run-time error '<number>':" followed by a blank line and the message, captioned
    // "Lumbrast" with flags 16.
    ReportRuntimeError(3078, "Table 'Gesperrt' not found.");
    ASSERT_EQ(platformBoxes.size(), 1u);
    EXPECT_EQ(platformBoxes[0].text, "Run-time error '3078':\n\nTable 'Gesperrt' not found.");
    EXPECT_EQ(platformBoxes[0].caption, "Lumbrast");
    EXPECT_EQ(platformBoxes[0].flags, 16u);
}

// The table shows a stored value reading as -1 (including "-1.2") giving -1 and one reading as 1
// giving 1. Any other value, or none, gives 1 without a user database or for the gruppe 1 user
// "Chef", and -1 for "Anna". "1e10" and "70000" fall into that other group.
TEST_F(StartupTest, WebUpdateOfferedByTheValueOrByTheUsersRights) {
    struct Case {
        const char* allow;  // nullptr: not stored
        const char* user;   // nullptr: no user database
        int expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, 1}, {"-1", nullptr, -1},   {"1", nullptr, 1},    {"2", nullptr, 1},
        {nullptr, "Anna", -1}, {"2", "Anna", -1},     {"1", "Anna", 1},     {"-1", "Chef", -1},
        {nullptr, "Chef", 1},  {"70000", "Anna", -1}, {"1e10", nullptr, 1}, {"-1.2", "Chef", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.allow ? c.allow : "-") + "/" + (c.user ? c.user : "-"));
        OnFreshMachine([&] {
            MakeMainDatabase(std::string(kData) + "velquorJur.mdb");
            if (c.allow) SetMachine("AllowWebupdate", c.allow);
            if (c.user) {
                MakeUserDatabase(kData, {{"Anna", 2}, {"Chef", 1}});
                Seams().loginName = c.user;
            }
            EXPECT_EQ(RunMain(), std::nullopt);
            EXPECT_EQ(Launcher.intAllowWebupdate, c.expected);
        });
    }
}

// The arguments are the source folder, the target folder, the target name, ifNewer, force and the
// source name. Copying happens when the target is missing, when ifNewer is set and the target is
// older, or when forced.
TEST_F(StartupTest, CopyFileIfNeededCopiesWhenMissingOlderOrForced) {
    const auto now = std::chrono::system_clock::now();
    struct Case {
        const char* what;
        bool targetExists;
        int targetAgeHours;  // relative to the source, positive: older
        bool ifNewer;
        bool force;
        bool copied;
    };
    const Case cases[] = {
        {"missing target", false, 0, false, false, true},
        {"existing target, no flags", true, 5, false, false, false},
        {"older target, if newer", true, 5, true, false, true},
        {"newer target, if newer", true, -5, true, false, false},
        {"newer target, forced", true, -5, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        machine.WriteFile("C:\\From\\src.txt", "source");
        plat::files::SetLastWriteTime("C:\\From\\src.txt", now);
        plat::files::DeleteFile("C:\\To\\dst.txt");
        if (c.targetExists) {
            machine.WriteFile("C:\\To\\dst.txt", "target");
            plat::files::SetLastWriteTime("C:\\To\\dst.txt",
                                          now - std::chrono::hours(c.targetAgeHours));
        }
        // The target folder exists for each case, even in the first case, which has no target
        // file.
        fs::create_directories(machine.Host("C:\\To"));
        CopyFileIfNeeded("C:\\From\\", "C:\\To\\", "dst.txt", c.ifNewer, c.force, "src.txt");
        EXPECT_EQ(machine.ReadFile("C:\\To\\dst.txt"), c.copied ? "source" : "target");
    }
    // No source: nothing happens, even when forced.
    CopyFileIfNeeded("C:\\From\\", "C:\\To\\", "none.txt", false, true);
    EXPECT_FALSE(plat::files::FileExists("C:\\To\\none.txt"));
    // A copy that fails reaches the caller.
    EXPECT_THROW(
        CopyFileIfNeeded("C:\\From\\", "C:\\Nowhere\\Deeper\\", "dst.txt", false, true, "src.txt"),
        plat::VbError);
}

TEST_F(StartupTest, EnvironmentValuesComeBackWholeOrEmpty) {
    const std::string longValue(600, 'x');
    ::setenv("VELQUOR_LONG", longValue.c_str(), 1);
    // The value comes back whole, all 600 characters; once the variable is unset, the text is
    // empty.
    EXPECT_EQ(GetEnvironmentValue("VELQUOR_LONG"), longValue);
    ::unsetenv("VELQUOR_LONG");
    EXPECT_EQ(GetEnvironmentValue("VELQUOR_LONG"), "");
}

TEST_F(StartupTest, LeadingNumberAsVbReadsIt) {
    struct Case {
        const char* text;
        std::optional<std::int16_t> value;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 0},
        {"  12", 12},
        {"1 2", 12},
        {"-1", -1},
        {"2 Fenster", 2},
        {"2.5", 2},
        {"3.5", 4},
        {"32767", 32767},
        {"-32768", -32768},
        {"32768", std::nullopt},
        {"1e10", std::nullopt},
        {"1e999", 0},
        {".5", 0},
        {"+7x", 7},
    };
    // The number starts after leading spaces and ignores spaces between digits ("1 2" gives 12),
    // stopping at the first character that does not belong. Halves round to even: "2.5" gives 2
    // and "3.5" gives 4. Values outside 16 bits give nullopt, as "32768" and "1e10" show.
    for (const Case& c : cases) EXPECT_EQ(LeadingNumber16(c.text), c.value) << "[" << c.text << "]";
}

// A setting's whole number (the language) and a stored tax year read the same text differently:
// the year wants exactly four digits, the number takes a sign and a decimal point.
TEST_F(StartupTest, WholeNumbersAndTaxYearsOfStoredTexts) {
    struct Case {
        const char* text;
        std::optional<std::int16_t> number;
        std::optional<std::int16_t> year;
    };
    const Case cases[] = {
        {"2010", 2010, 2010},
        {" 2010 ", 2010, 2010},
        {"0815", 815, 815},
        {"2150", 2150, 2150},
        {"2", 2, std::nullopt},
        {"+2010", 2010, std::nullopt},
        {"-201", -201, std::nullopt},
        {"2010.4", 2010, std::nullopt},
        {"20.5", 20, std::nullopt},
        {"21.5", 22, std::nullopt},
        {"40000", std::nullopt, std::nullopt},
        {"20x0", std::nullopt, std::nullopt},
        {"1.2.3", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"\t2010", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    // Unlike LeadingNumber16, WholeNumber16 rejects text with anything beyond the number ("20x0",
    // "1.2.3"), and a leading tab. TaxYearOf takes only exactly four digits after trimming spaces,
    // so "0815" is 815 but "+2010" and "2010.4" are no year.
    for (const Case& c : cases) {
        EXPECT_EQ(WholeNumber16(c.text), c.number) << "[" << c.text << "]";
        EXPECT_EQ(TaxYearOf(c.text), c.year) << "[" << c.text << "]";
    }
}

}  // namespace
