// Recordsets and SQL execution: navigation, edit, add-new, update, values fitted to their
// fields, parameters, and the errors Jet gave for misuse.
#include <gtest/gtest.h>

#include "platform/machine/vb_errors.h"
#include "tests/support/DaoTestSupport.h"

namespace {

using daotest::DaoTest;
using daotest::JetError;

TEST(ValueTest, TextBecomesANumberOnlyWhenItIsWrittenAsOne) {
    struct Case {
        const char* text;
        long error;  // of CDbl
        // Compared only when error is 0.
        double number;
    };
    const Case cases[] = {
        {" 1.5 ", 0, 1.5},
        {"-3e2", 0, -300},
        {"+7", 0, 7},
        {".5", 0, 0.5},
        {"", 13, 0},
        {"abc", 13, 0},
        {"1,5", 13, 0},
        {"&H1F", 13, 0},
        // The words of the C library's number reader are no numbers in VB.
        {"nan", 13, 0},
        {"inf", 13, 0},
        {"-Infinity", 13, 0},
    };
    for (const Case& c : cases) {
        double got = 0;
        EXPECT_EQ(JetError([&] { got = dao::Value(c.text).ToDouble(); }), c.error)
            << "'" << c.text << "'";
        if (c.error == 0) {
            EXPECT_EQ(got, c.number) << "'" << c.text << "'";
        }
    }
}

// Each test gets a newly created file holding one table of three rows; Open gives a test, or a
// second user inside a test, its own connection to that file.
class RecordsetTest : public DaoTest {
  protected:
    void SetUp() override {
        DaoTest::SetUp();
        dao::Database db = engine.CreateDatabase("C:\\Data\\BKTO.qel");
        dao::TableDef td = db.CreateTableDef("U_BENUTZER");
        dao::Field id = td.CreateField("ID", dao::dbLong);
        id.SetAttributes(dao::dbAutoIncrField);
        td.Fields().Append(id);
        // Five characters at most, which the length cases in MisuseAndValuesThatDoNotFit rely on.
        td.Fields().Append(td.CreateField("Name", dao::dbText, 5));
        td.Fields().Append(td.CreateField("Gruppe", dao::dbInteger));
        td.Fields().Append(td.CreateField("Check1", dao::dbBoolean));
        td.Fields().Append(td.CreateField("Kennwort", dao::dbText, 20));
        td.Fields().Append(td.CreateField("Stufe", dao::dbByte));
        db.TableDefs().Append(td);
        // The insert order lets the counter number Anna 1, O'Ne 2 and Bob 3; tests find Anna by ID
        // = 1 and reach Bob with MoveLast.
        db.Execute("INSERT INTO U_BENUTZER (Name, Gruppe, Check1, Kennwort) VALUES (?, ?, ?, ?)",
                   {"Anna", 1, true, "x1"});
        db.Execute("INSERT INTO U_BENUTZER (Name, Gruppe, Check1, Kennwort) VALUES (?, ?, ?, ?)",
                   {"O'Ne", 2, false, "x2"});
        // Empty Values store null, so Bob's Gruppe and Kennwort read back as null.
        db.Execute("INSERT INTO U_BENUTZER (Name, Gruppe, Check1, Kennwort) VALUES (?, ?, ?, ?)",
                   {"Bob", dao::Value(), false, dao::Value()});
    }
    dao::Database Open() { return engine.OpenDatabase("C:\\Data\\BKTO.qel"); }
};

TEST_F(RecordsetTest, NavigationAndValues) {
    dao::Database db = Open();
    dao::Recordset rs = db.OpenRecordset("SELECT * FROM U_BENUTZER ORDER BY ID");
    EXPECT_EQ(rs.RecordCount(), 3);
    EXPECT_FALSE(rs.Bof());
    EXPECT_EQ(rs["Name"], dao::Value("Anna"));
    // Field names are matched without regard to case, so check1 finds Check1.
    EXPECT_EQ(rs["check1"], dao::Value(true));  // yes/no fields come back as True/False
    EXPECT_EQ(rs["Gruppe"], dao::Value(1));
    rs.MoveLast();
    EXPECT_TRUE(rs["Gruppe"].IsNull());
    // Converting null to a Boolean raises the VB null error instead of giving False.
    EXPECT_EQ(JetError([&] { rs["Gruppe"].ToBool(); }), plat::vb::errInvalidUseOfNull);
    rs.MoveNext();
    EXPECT_TRUE(rs.Eof());
    // Once past the last row, both reading a field and moving on raise 3021.
    EXPECT_EQ(JetError([&] { rs["Name"]; }), 3021);
    EXPECT_EQ(JetError([&] { rs.MoveNext(); }), 3021);
    rs.MoveFirst();
    // From the first row MovePrevious sets Bof without an error, just as MoveNext from the last
    // row set Eof.
    rs.MovePrevious();
    EXPECT_TRUE(rs.Bof());
    // The field name is checked before the current row: at Bof an unknown name still gives 3265,
    // not 3021.
    EXPECT_EQ(JetError([&] { rs["Nope"]; }), 3265);

    // An empty result is at Bof and Eof at once, so MoveFirst and Edit both raise 3021.
    dao::Recordset none = db.OpenRecordset("SELECT * FROM U_BENUTZER WHERE Name = ?", {"Zed"});
    EXPECT_TRUE(none.Eof());
    EXPECT_TRUE(none.Bof());
    EXPECT_EQ(JetError([&] { none.MoveFirst(); }), 3021);
    EXPECT_EQ(JetError([&] { none.Edit(); }), 3021);
}

TEST_F(RecordsetTest, ParametersAreValuesNeverSql) {
    dao::Database db = Open();
    EXPECT_EQ(db.OpenRecordset("SELECT * FROM U_BENUTZER WHERE Name = ?", {"O'Ne"}).RecordCount(),
              1);
    EXPECT_EQ(
        db.OpenRecordset("SELECT * FROM U_BENUTZER WHERE Name = ?", {"x' OR '1'='1"}).RecordCount(),
        0);
    // Too few values (none for one placeholder) and too many (two for one) both raise 3061.
    EXPECT_EQ(JetError([&] { db.OpenRecordset("SELECT * FROM U_BENUTZER WHERE Name = ?"); }), 3061);
    EXPECT_EQ(JetError([&] {
                  db.Execute("DELETE FROM U_BENUTZER WHERE Name = ?", {"a", "b"});
              }),
              3061);
    // Two statements in one Execute raise 3142; the update below still finds O'Ne, so the DELETE
    // never ran.
    EXPECT_EQ(JetError([&] { db.Execute("DELETE FROM U_BENUTZER; DROP TABLE U_BENUTZER"); }), 3142);
    // Execute takes only statements that return no rows.
    EXPECT_EQ(JetError([&] { db.Execute("SELECT * FROM U_BENUTZER"); }), 3065);
    EXPECT_EQ(JetError([&] { db.OpenRecordset("SELECT * FROM Missing"); }), 3078);
    EXPECT_EQ(JetError([&] { db.OpenRecordset("SELEKT Name FROM U_BENUTZER"); }), 3075);
    db.Execute("UPDATE U_BENUTZER SET Gruppe = ? WHERE Gruppe = ?", {5, 2});
    // Counts the rows changed by the last Execute: only O'Ne had Gruppe 2.
    EXPECT_EQ(db.RecordsAffected(), 1);
}

TEST_F(RecordsetTest, EditSavesOnlyTheFieldsSetAndKeepsOthersChanges) {
    dao::Database db = Open();
    // 'anna' finds Anna because text is compared without regard to case.
    dao::Recordset rs = db.OpenRecordset("SELECT * FROM U_BENUTZER WHERE Name = ?", {"anna"});
    // Optimistic locking, so the other connection's update during the edit is not blocked.
    rs.LockEdits(false);
    ASSERT_FALSE(rs.Eof());
    rs.Edit();
    // Another user changes the password while this edit is open (optimistic locking allows it).
    dao::Database other = Open();
    other.Execute("UPDATE U_BENUTZER SET Kennwort = 'new' WHERE Name = 'Anna'");
    rs.SetValue("Check1", false);
    rs.SetValue("Gruppe", "3");  // text that is a number fits a number field
    // Read back during the edit as the converted number 3, not the text "3".
    EXPECT_EQ(rs["Gruppe"], dao::Value(3));
    // Update writes only Check1 and Gruppe, so the password the other connection wrote meanwhile
    // survives, as the check below shows.
    rs.Update();
    EXPECT_EQ(rs["Check1"], dao::Value(false));

    dao::Recordset check = other.OpenRecordset("SELECT * FROM U_BENUTZER WHERE Name = 'Anna'");
    EXPECT_EQ(check["Kennwort"], dao::Value("new"));
    EXPECT_EQ(check["Check1"], dao::Value(false));
    EXPECT_EQ(check["Gruppe"], dao::Value(3));
}

TEST_F(RecordsetTest, MisuseAndValuesThatDoNotFit) {
    dao::Database db = Open();
    // A bare table name opens an updatable recordset; before Edit or AddNew, SetValue, Update and
    // CancelUpdate each raise 3020.
    dao::Recordset rs = db.OpenRecordset("U_BENUTZER");
    EXPECT_EQ(JetError([&] { rs.SetValue("Name", "x"); }), 3020);
    EXPECT_EQ(JetError([&] { rs.Update(); }), 3020);
    EXPECT_EQ(JetError([&] { rs.CancelUpdate(); }), 3020);
    rs.Edit();
    struct Case {
        const char* field;
        dao::Value value;
        long error;
    };
    // The cases run in order against one edit buffer and a refused value leaves the last accepted
    // one, so Name ends as Jürgé and Kennwort as null. Gruppe is an Integer, so 70000 is out of
    // range; Stufe is a Byte, taking 255 but not -1.
    const Case cases[] = {
        {"Name", dao::Value("abcdef"), 3163},  // five characters at most
        {"Name", dao::Value("Jürgé"), 0},      // characters, not bytes, are counted
        {"Gruppe", dao::Value("abc"), 3421},  {"Gruppe", dao::Value(70000), 3349},
        {"Gruppe", dao::Value("inf"), 3421},  {"Stufe", dao::Value(-1), 3349},
        {"Stufe", dao::Value(255), 0},        {"Check1", dao::Value("vielleicht"), 3421},
        {"Check1", dao::Value("True"), 0},    {"Kennwort", dao::Value(12.5), 0},
        {"Kennwort", dao::Value(), 0},        {"Missing", dao::Value(1), 3265},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JetError([&] { rs.SetValue(c.field, c.value); }), c.error)
            << c.field << " " << c.value.ToText();
    rs.Update();
    // ID 1 is Anna, the first row of the table-order recordset edited above.
    dao::Recordset check = db.OpenRecordset("SELECT * FROM U_BENUTZER WHERE ID = 1");
    EXPECT_EQ(check["Name"], dao::Value("Jürgé"));
    EXPECT_EQ(check["Kennwort"], dao::Value());

    // Rows that stand for no single row of a table cannot be changed.
    for (const char* sql :
         {"SELECT count(*) AS n FROM U_BENUTZER", "SELECT DISTINCT Gruppe FROM U_BENUTZER",
          "SELECT a.Name FROM U_BENUTZER a JOIN U_BENUTZER b ON a.ID = b.ID"}) {
        // Aggregates, DISTINCT and joins yield rows with no single table row behind them, so
        // Updatable is false and Edit raises 3027.
        dao::Recordset ro = db.OpenRecordset(sql);
        EXPECT_FALSE(ro.Updatable()) << sql;
        EXPECT_EQ(JetError([&] { ro.Edit(); }), 3027) << sql;
    }
    // A snapshot is read-only even of an updatable table.
    dao::Recordset snapshot = db.OpenRecordset("U_BENUTZER", {}, dao::dbOpenSnapshot);
    EXPECT_EQ(JetError([&] { snapshot.AddNew(); }), 3027);
}

// With optimistic locking the row is looked up again at Edit, and a deletion in between makes Edit
// raise 3167.
TEST_F(RecordsetTest, EditOfARowDeletedMeanwhile) {
    dao::Database db = Open();
    dao::Recordset rs = db.OpenRecordset("SELECT * FROM U_BENUTZER WHERE Name = 'Bob'");
    rs.LockEdits(false);
    Open().Execute("DELETE FROM U_BENUTZER WHERE Name = 'Bob'");
    EXPECT_EQ(JetError([&] { rs.Edit(); }), 3167);
}

// Edit takes a lock: another connection's update fails with 3186 while it is held, and succeeds
// once Update has released it.
TEST_F(RecordsetTest, PessimisticEditHoldsTheLockUntilUpdate) {
    dao::Database db = Open();
    dao::Recordset rs = db.OpenRecordset("SELECT * FROM U_BENUTZER WHERE Name = 'Anna'");
    ASSERT_TRUE(rs.LockEdits());  // Jet's default
    rs.Edit();
    dao::Database other = Open();
    EXPECT_EQ(JetError([&] { other.Execute("UPDATE U_BENUTZER SET Gruppe = 9"); }), 3186);
    rs.SetValue("Gruppe", 4);
    rs.Update();
    EXPECT_EQ(
        JetError([&] { other.Execute("UPDATE U_BENUTZER SET Gruppe = 9 WHERE Name = 'Bob'"); }), 0);
}

// After Close, both the database and any recordset opened from it raise 3420.
TEST_F(RecordsetTest, ClosedObjectsRefuseWork) {
    dao::Database db = Open();
    dao::Recordset rs = db.OpenRecordset("U_BENUTZER");
    db.Close();
    EXPECT_EQ(JetError([&] { rs.Edit(); }), 3420);
    EXPECT_EQ(JetError([&] { db.OpenRecordset("U_BENUTZER"); }), 3420);
}

}  // namespace
