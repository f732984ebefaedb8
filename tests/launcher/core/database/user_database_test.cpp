// The user database: schema upgrade and the start-up's questions about users.
#include <gtest/gtest.h>

#include "launcher/core/database/UserDatabase.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "tests/launcher/core/database/LauncherDbTest.h"
#include "tests/support/UserTable.h"

namespace {

using daotest::JetError;
using dbtest::LauncherDbTest;
namespace fs = std::filesystem;

// Every test starts with a user database at strBKTOPfad holding four users: Anna in group 1,
// O'Neill in group 2, Müller with no group, and Bob in group 2.
class UserDatabaseTest : public LauncherDbTest {
  protected:
    void SetUp() override {
        LauncherDbTest::SetUp();
        dao::Database db = dbtest::CreateUserDatabase(GetDBEngine(), Launcher.strBKTOPfad);
        Add(db, "Anna", 1);
        Add(db, "O'Neill", 2);
        Add(db, "Müller", dao::Value());
        Add(db, "Bob", 2);
    }
    // Each user is added with Check1 false and the given group, which may be a null Value.
    static void Add(dao::Database& db, const char* name, dao::Value gruppe) {
        db.Execute("INSERT INTO U_BENUTZER (Name, Gruppe, Check1) VALUES (?, ?, ?)",
                   {name, gruppe, false});
    }
    // The database is opened straight through the engine, bypassing DBOeffnen and its repair.
    dao::Database OpenUsers() { return GetDBEngine().OpenDatabase(Launcher.strBKTOPfad); }
    bool HasTable(const char* name) {
        // Table names are compared without regard to case, so a table named "gesperrt" counts as
        // Gesperrt.
        for (const dao::TableDef& td : OpenUsers().TableDefs())
            if (plat::EqualsNoCase(td.Name(), name)) return true;
        return false;
    }
    // The test takes nine fields on U_BENUTZER as the sign that LoginDatum was added.
    bool HasLoginDatum() { return OpenUsers().TableDefs()["U_BENUTZER"].Fields().Count() == 9; }
    // The lock file is gone once every connection to the user database has been closed.
    bool LockFileLeft() const { return fs::exists(Host("C:\\Data\\BKTO.ldb")); }
};

// The first run adds a LoginDatum date field and an empty Gesperrt table with a boolean Gesperrt
// field. The second run finds both and changes nothing.
TEST_F(UserDatabaseTest, UpgradeAddsLoginDatumAndAnEmptyGesperrtOnce) {
    AddFieldBenutzer(Launcher.strBKTOPfad);
    EXPECT_TRUE(Messages().empty());
    {
        dao::Database db = OpenUsers();
        EXPECT_EQ(db.TableDefs()["U_BENUTZER"].Fields()["LoginDatum"].Type(), dao::dbDate);
        dao::TableDef gesperrt = db.TableDefs()["Gesperrt"];
        EXPECT_EQ(gesperrt.Fields()["Gesperrt"].Type(), dao::dbBoolean);
        EXPECT_EQ(db.OpenRecordset("Gesperrt").RecordCount(), 0);
    }
    EXPECT_FALSE(IsDatabaseLocked());

    AddFieldBenutzer(Launcher.strBKTOPfad);  // every later start: nothing to do, nothing shown
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(OpenUsers().TableDefs().Count(), 2u);
    EXPECT_FALSE(LockFileLeft());
}

// A table named "gesperrt" in small letters counts as present: no second table is made, and the
// existing one keeps its name.
TEST_F(UserDatabaseTest, UpgradeAcceptsGesperrtInSmallLetters) {
    {
        dao::Database db = OpenUsers();
        db.Execute("CREATE TABLE gesperrt (Gesperrt BOOLEAN)");
        db.Execute("ALTER TABLE U_BENUTZER ADD COLUMN LoginDatum DATETIME");
    }
    AddFieldBenutzer(Launcher.strBKTOPfad);
    EXPECT_TRUE(Messages().empty());
    dao::Database db = OpenUsers();
    ASSERT_EQ(db.TableDefs().Count(), 2u);
    EXPECT_EQ(db.TableDefs()[1].Name(), "gesperrt");
}

// Without U_BENUTZER, a message with flags 16 and the routine's name as its title is shown, and
// the upgrade stops before Gesperrt is created.
TEST_F(UserDatabaseTest, UpgradeWithoutUserTableShowsTheFailureAndStops) {
    OpenUsers().TableDefs().Delete("U_BENUTZER");
    AddFieldBenutzer(Launcher.strBKTOPfad);
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].text, "91: Object variable or With block variable not set");
    EXPECT_EQ(Messages()[0].flags, 16);
    EXPECT_EQ(Messages()[0].title, "Sub AddFieldBenutzer");
    EXPECT_FALSE(HasTable("Gesperrt"));
}

// While another connection holds a write transaction, the upgrade changes nothing and shows
// nothing. Once that lock is released, the next call completes the upgrade.
TEST_F(UserDatabaseTest, UpgradeGivesUpQuietlyWhileAnotherUserHoldsALock) {
    {
        daotest::LockHolder other(Host(Launcher.strBKTOPfad), "BEGIN IMMEDIATE");
        ASSERT_EQ(other.Answer(), "K\n");
        AddFieldBenutzer(Launcher.strBKTOPfad);
        EXPECT_TRUE(Messages().empty());
    }
    EXPECT_FALSE(HasTable("Gesperrt"));
    EXPECT_FALSE(HasLoginDatum());
    AddFieldBenutzer(Launcher.strBKTOPfad);  // the next start catches up
    EXPECT_TRUE(HasTable("Gesperrt"));
    EXPECT_TRUE(HasLoginDatum());
}

TEST_F(UserDatabaseTest, UpgradeRepairsADamagedFileWithItsCopyBesideIt) {
    {
        dao::Database db = OpenUsers();
        // 300 rows of 100 characters in Protokoll push the file well past the pages that hold the
        // users.
        db.Execute("CREATE TABLE Protokoll (ID INTEGER PRIMARY KEY, Eintrag TEXT)");
        db.Execute("BEGIN");
        for (int i = 0; i < 300; ++i)
            db.Execute("INSERT INTO Protokoll (Eintrag) VALUES (?)", {std::string(100, 'e')});
        db.Execute("COMMIT");
    }
    // Cut short behind the users' rows: damage that the open itself finds.
    const fs::path file = Host(Launcher.strBKTOPfad);
    // Three 4096-byte pages are cut from the end; the users' rows survive, but the open notices
    // the file is short.
    fs::resize_file(file, fs::file_size(file) - 3 * 4096);
    AddFieldBenutzer(Launcher.strBKTOPfad);
    EXPECT_TRUE(Messages().empty());
    EXPECT_TRUE(HasLoginDatum());
    // strBKTOPfad is repaired with its copy beside it in C:\Data, not in BACKUP.
    EXPECT_EQ(FilesMatching(Host("C:\\Data"), "bkto_[0-9a-f]{32}\\.qel").size(), 1u);
    EXPECT_TRUE(UserExists("Anna"));
}

TEST_F(UserDatabaseTest, UserExistsComparesNamesAsTheEngineDoes) {
    struct Case {
        const char* name;
        bool exists;
    };
    // Names match regardless of case, including "MÜLLER" for Müller, but "muller" without the
    // umlaut does not. A trailing space, a prefix or the empty name finds no one, and a quote is
    // treated as part of the name.
    const Case cases[] = {
        {"Anna", true},    {"anna", true},    {"ANNA", true},          {"MÜLLER", true},
        {"muller", false}, {"O'Neill", true}, {"o'neill", true},       {"", false},
        {"Ann", false},    {"Anna ", false},  {"x' OR '1'='1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(UserExists(c.name), c.exists) << c.name;
    EXPECT_TRUE(Messages().empty());
    EXPECT_FALSE(LockFileLeft());  // each check closes its database again
}

// Only group 1 makes an admin, matched regardless of case; the null group, unknown names and the
// empty name all give false.
TEST_F(UserDatabaseTest, IsAdminUserOnlyForGroupOne) {
    struct Case {
        const char* user;
        bool admin;
    };
    for (const Case& c : {Case{"Anna", true}, Case{"aNNa", true}, Case{"Bob", false},
                          Case{"Müller", false}, Case{"Nobody", false}, Case{"", false}}) {
        Launcher.strBenutzer = c.user;
        EXPECT_EQ(IsAdminUser(), c.admin) << c.user;
    }
}

// The Gesperrt table is created by AddFieldBenutzer; until it exists, the error from the question
// reaches the caller.
TEST_F(UserDatabaseTest, IsDatabaseLockedReadsTheFirstRowOnly) {
    // Without the table the question fails, and the failure reaches the caller.
    EXPECT_EQ(JetError([] { IsDatabaseLocked(); }), 3078);
    AddFieldBenutzer(Launcher.strBKTOPfad);
    EXPECT_FALSE(IsDatabaseLocked());
    struct Case {
        std::vector<dao::Value> rows;
        bool locked;
    };
    // Only the first row decides: {false, true} is not locked, {true, false} is locked, and a null
    // first row counts as not locked.
    const Case cases[] = {
        {{true}, true}, {{false, true}, false}, {{true, false}, true}, {{dao::Value()}, false}};
    for (const Case& c : cases) {
        {
            dao::Database db = OpenUsers();
            db.Execute("DELETE FROM Gesperrt");
            for (const dao::Value& v : c.rows)
                db.Execute("INSERT INTO Gesperrt (Gesperrt) VALUES (?)", {v});
        }
        // Every case has at least one row, so rows[0] can be read in the trace text.
        EXPECT_EQ(IsDatabaseLocked(), c.locked)
            << c.rows.size() << " rows, first " << c.rows[0].ToText();
    }
    EXPECT_TRUE(Messages().empty());
}

// The extra "ANNA" row gives the name two matches; clearing empties only the one with the lowest
// ID. An unknown name clears nothing.
TEST_F(UserDatabaseTest, ClearLoginDatumEmptiesTheFirstMatchingRowOnly) {
    AddFieldBenutzer(Launcher.strBKTOPfad);
    {
        dao::Database db = OpenUsers();
        Add(db, "ANNA", 2);  // a second row that the name matches too
        db.Execute("UPDATE U_BENUTZER SET LoginDatum = '2010-03-05 14:07:09'");
    }
    auto dates = [&] {
        std::vector<bool> set;
        dao::Database db = OpenUsers();
        for (dao::Recordset rs = db.OpenRecordset("SELECT * FROM U_BENUTZER ORDER BY ID");
             !rs.Eof(); rs.MoveNext())
            set.push_back(!rs["LoginDatum"].IsNull());
        return set;
    };
    Launcher.strBenutzer = "Nobody";
    ClearLoginDatum();
    EXPECT_EQ(dates(), (std::vector<bool>{true, true, true, true, true}));
    Launcher.strBenutzer = "anna";
    ClearLoginDatum();
    EXPECT_EQ(dates(), (std::vector<bool>{false, true, true, true, true}));
    EXPECT_FALSE(LockFileLeft());
}

}  // namespace
