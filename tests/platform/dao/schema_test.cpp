// Table definitions, fields and indexes: made through the layer, stored in the file, read back.
#include <gtest/gtest.h>

#include "tests/support/DaoTestSupport.h"

namespace {

using daotest::DaoTest;
using daotest::JetError;

// Each test starts with a file holding two tables: ImportDataNvx, with a counter, two text fields
// and a primary key added after the table was stored, and AllTypes, with one field of each of
// thirteen field types.
class SchemaTest : public DaoTest {
  protected:
    void SetUp() override {
        DaoTest::SetUp();
        dao::Database db = engine.CreateDatabase("C:\\Data\\schema.mdb");
        dao::TableDef td = db.CreateTableDef("ImportDataNvx");
        dao::Field counter = td.CreateField("Index", dao::dbLong);
        // The counter numbers new rows from 1, as CounterNumbersNewRows expects.
        counter.SetAttributes(dao::dbAutoIncrField);
        td.Fields().Append(counter);
        td.Fields().Append(td.CreateField("Bez", dao::dbText, 50));
        td.Fields().Append(td.CreateField("Datum", dao::dbText, 19));
        db.TableDefs().Append(td);
        // The index appended after the table, as a program adds one to an existing table.
        dao::Index pk = td.CreateIndex("PrimaryKey");
        pk.SetPrimary(true);
        pk.SetUnique(true);
        pk.Fields().Append(pk.CreateField("Index"));
        td.Indexes().Append(pk);

        dao::TableDef all = db.CreateTableDef("AllTypes");
        // Only Binary and Text are given a size; every other type is given 0, and 0 is what the
        // test reads back for them.
        for (auto [name, type, size] :
             std::initializer_list<std::tuple<const char*, dao::FieldType, long>>{
                 {"B", dao::dbBoolean, 0},
                 {"Y", dao::dbByte, 0},
                 {"I", dao::dbInteger, 0},
                 {"L", dao::dbLong, 0},
                 {"C", dao::dbCurrency, 0},
                 {"S", dao::dbSingle, 0},
                 {"D", dao::dbDouble, 0},
                 {"T", dao::dbDate, 0},
                 {"Bin", dao::dbBinary, 16},
                 {"Txt", dao::dbText, 40},
                 {"LB", dao::dbLongBinary, 0},
                 {"M", dao::dbMemo, 0},
                 {"G", dao::dbGUID, 0}})
            all.Fields().Append(all.CreateField(name, type, size));
        db.TableDefs().Append(all);
    }
};

TEST_F(SchemaTest, DefinitionsComeBackFromTheFile) {
    dao::Database db = engine.OpenDatabase("C:\\Data\\schema.mdb");
    dao::TableDefs tables = db.TableDefs();
    // Tables come back in the order they were appended, ImportDataNvx first.
    ASSERT_EQ(tables.Count(), 2u);
    EXPECT_EQ(tables[0].Name(), "ImportDataNvx");

    dao::TableDef nvx = tables["importdatanvx"];  // names found without regard to case
    ASSERT_EQ(nvx.Fields().Count(), 3u);
    EXPECT_EQ(nvx.Fields()["Index"].Type(), dao::dbLong);
    // Attributes is a bit set, so only the counter bit is tested.
    EXPECT_TRUE(nvx.Fields()["Index"].Attributes() & dao::dbAutoIncrField);
    EXPECT_EQ(nvx.Fields()["BEZ"].Type(), dao::dbText);
    EXPECT_EQ(nvx.Fields()["Bez"].Size(), 50);
    EXPECT_EQ(nvx.Fields()["Datum"].Size(), 19);
    // The index appended after the table was stored comes back from the file with its flags and
    // its one field.
    ASSERT_EQ(nvx.Indexes().Count(), 1u);
    const dao::Index& pk = nvx.Indexes()["PrimaryKey"];
    EXPECT_TRUE(pk.Primary());
    EXPECT_TRUE(pk.Unique());
    ASSERT_EQ(pk.Fields().Count(), 1u);
    EXPECT_EQ(pk.Fields()[0].Name(), "Index");

    struct Expect {
        const char* name;
        dao::FieldType type;
        long size;
    };
    const Expect expected[] = {
        {"B", dao::dbBoolean, 0}, {"Y", dao::dbByte, 0},        {"I", dao::dbInteger, 0},
        {"L", dao::dbLong, 0},    {"C", dao::dbCurrency, 0},    {"S", dao::dbSingle, 0},
        {"D", dao::dbDouble, 0},  {"T", dao::dbDate, 0},        {"Bin", dao::dbBinary, 16},
        {"Txt", dao::dbText, 40}, {"LB", dao::dbLongBinary, 0}, {"M", dao::dbMemo, 0},
        {"G", dao::dbGUID, 0}};
    dao::TableDef all = tables["AllTypes"];
    // Fields come back in append order, each with the type and size it was made with.
    ASSERT_EQ(all.Fields().Count(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(all.Fields()[i].Name(), expected[i].name);
        EXPECT_EQ(all.Fields()[i].Type(), expected[i].type) << expected[i].name;
        EXPECT_EQ(all.Fields()[i].Size(), expected[i].size) << expected[i].name;
    }
}

// The WHERE matches only Export, yet AddNew still stores both rows, and the counter numbers them 1
// and 2.
TEST_F(SchemaTest, CounterNumbersNewRows) {
    dao::Database db = engine.OpenDatabase("C:\\Data\\schema.mdb");
    dao::Recordset rs = db.OpenRecordset("SELECT * FROM ImportDataNvx WHERE Bez = 'Export'");
    for (const char* bez : {"Export", "Import"}) {
        rs.AddNew();
        rs.SetValue("Bez", bez);
        rs.SetValue("Datum", "05.03.2010 14:07:09");
        rs.Update();
    }
    // Setting the counter by hand raises 3164; CancelUpdate then drops the pending new row, so no
    // third row is stored.
    EXPECT_EQ(JetError([&] {
                  rs.AddNew();
                  rs.SetValue("Index", 7);
              }),
              3164);
    rs.CancelUpdate();
    std::vector<long long> ids;
    for (dao::Recordset all = db.OpenRecordset("ImportDataNvx"); !all.Eof(); all.MoveNext())
        ids.push_back(all["Index"].ToLong());
    EXPECT_EQ(ids, (std::vector<long long>{1, 2}));
}

TEST_F(SchemaTest, CollectionErrorsCarryJetNumbers) {
    dao::Database db = engine.OpenDatabase("C:\\Data\\schema.mdb");
    dao::TableDef nvx = db.TableDefs()["ImportDataNvx"];
    // A table that is not in the file and a field that is not in the table both raise 3265.
    EXPECT_EQ(JetError([&] { db.TableDefs()["U_BENUTZER"]; }), 3265);
    EXPECT_EQ(JetError([&] { nvx.Fields()["Missing"]; }), 3265);
    // Field names clash without regard to case: bez collides with Bez.
    EXPECT_EQ(JetError([&] { nvx.Fields().Append(nvx.CreateField("bez", dao::dbText, 10)); }),
              3191);
    // A table without fields cannot be appended.
    EXPECT_EQ(JetError([&] { db.TableDefs().Append(db.CreateTableDef("Empty")); }), 3264);

    dao::TableDef again = db.CreateTableDef("IMPORTDATANVX");
    again.Fields().Append(again.CreateField("X", dao::dbLong));
    // A table name differing only in case counts as the same name.
    EXPECT_EQ(JetError([&] { db.TableDefs().Append(again); }), 3010);

    dao::Index second = nvx.CreateIndex("Other");
    second.SetPrimary(true);
    second.Fields().Append(second.CreateField("Bez"));
    // A second primary index is refused while the table already has one.
    EXPECT_EQ(JetError([&] { nvx.Indexes().Append(second); }), 3283);

    // Found, rather than defined twice, after another program added the column.
    dao::Database other = engine.OpenDatabase("C:\\Data\\schema.mdb");
    other.Execute("ALTER TABLE ImportDataNvx ADD COLUMN Extra INTEGER");
    // nvx was read before Extra existed, yet Append still sees the column in the file and raises
    // 3191.
    EXPECT_EQ(JetError([&] { nvx.Fields().Append(nvx.CreateField("Extra", dao::dbLong)); }), 3191);
}

TEST_F(SchemaTest, IndexesMadeOutsideTheLayerDoNotHideTheTables) {
    // SQLite takes indexes that DAO has no words for: on an expression, or naming a column twice.
    {
        dao::Database db = engine.OpenDatabase("C:\\Data\\schema.mdb");
        db.Execute("CREATE INDEX ByLowerBez ON ImportDataNvx (lower(Bez))");
        db.Execute("CREATE INDEX Twice ON ImportDataNvx (Bez, Datum, Bez)");
    }
    dao::Database db = engine.OpenDatabase("C:\\Data\\schema.mdb");
    // Reading the definitions must not fail on either index.
    ASSERT_EQ(JetError([&] { db.TableDefs(); }), 0);
    dao::TableDefs tables = db.TableDefs();
    ASSERT_EQ(tables.Count(), 2u);
    dao::TableDef nvx = tables["ImportDataNvx"];
    // An index on an expression has no fields DAO can list, so it is left out of Indexes.
    EXPECT_EQ(JetError([&] { (void)nvx.Indexes()["ByLowerBez"]; }), 3265);
    const dao::Index& twice = nvx.Indexes()["Twice"];
    // Bez named twice is listed once, so Twice shows two fields.
    ASSERT_EQ(twice.Fields().Count(), 2u);
    EXPECT_EQ(twice.Fields()[0].Name(), "Bez");
    EXPECT_EQ(twice.Fields()[1].Name(), "Datum");
}

TEST_F(SchemaTest, FieldAppendedToAStoredTableIsThereAtOnce) {
    {
        dao::Database db = engine.OpenDatabase("C:\\Data\\schema.mdb");
        dao::TableDef nvx = db.TableDefs()["ImportDataNvx"];
        // Appending to a stored table's Fields changes the file at once, with no further Append of
        // the table.
        nvx.Fields().Append(nvx.CreateField("LoginDatum", dao::dbDate));
        db.TableDefs().Delete("AllTypes");
        // A second Delete of the same table raises 3265.
        EXPECT_EQ(JetError([&] { db.TableDefs().Delete("AllTypes"); }), 3265);
    }
    dao::Database db = engine.OpenDatabase("C:\\Data\\schema.mdb");
    // A new connection sees one table left, and it holds the added date field.
    EXPECT_EQ(db.TableDefs().Count(), 1u);
    EXPECT_EQ(db.TableDefs()["ImportDataNvx"].Fields()["LoginDatum"].Type(), dao::dbDate);
}

}  // namespace
