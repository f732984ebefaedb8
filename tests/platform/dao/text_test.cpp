// Text compared as Jet compared it: without regard to case, also for umlauts and accents.
#include <gtest/gtest.h>

#include "tests/support/DaoTestSupport.h"

namespace {

using daotest::DaoTest;

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(JetCompareTest, CaseIsIgnoredAccentsCount) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"Anna", "anna", 0},
        {"Müller", "MÜLLER", 0},
        {"élise", "ÉLISE", 0},
        {"Œuvre", "œuvre", 0},
        {"Łódź", "ŁÓDŹ", 0},
        {"", "", 0},
        {"\xff\xfe", "\xff\xfe", 0},  // bytes that are no UTF-8 still compare
        {"Muller", "Müller", -1},     // an accent is a difference...
        {"Müller", "Mullerx", -1},    // ...but only after the plain letters
        {"Apfel", "Äpfel", -1},
        {"Äpfel", "Bär", -1},  // Ä sorts with A, not after Z
        {"Strasse", "Straße", -1},
        {"Straße", "Strassf", -1},  // ß sorts as ss
        {"Zürich", "Zug", 1},
        {"abc", "ABD", -1},
        {"ab", "AB ", -1},
        // Decided by plain letters before the first accent, or by a plain start of the other.
        {"Bé", "aé", 1},
        {"ab", "ABé", -1},
        {"abz", "ABé", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(dao::JetCompare(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(Sign(dao::JetCompare(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
    }
}

class JetCollationTest : public DaoTest {
  protected:
    void SetUp() override {
        DaoTest::SetUp();
        dao::Database db = engine.CreateDatabase("C:\\Data\\names.mdb");
        dao::TableDef td = db.CreateTableDef("People");
        td.Fields().Append(td.CreateField("Name", dao::dbText, 50));
        dao::Index idx = td.CreateIndex("ByName");
        idx.SetUnique(true);
        idx.Fields().Append(idx.CreateField("Name"));
        td.Indexes().Append(idx);
        db.TableDefs().Append(td);
        for (const char* name : {"Müller", "Zug", "Anna", "Äpfel", "bär", "apfel"})
            db.Execute("INSERT INTO People (Name) VALUES (?)", {name});
    }
};

TEST_F(JetCollationTest, EqualityOrderAndUniqueIndexFollowJet) {
    dao::Database db = engine.OpenDatabase("C:\\Data\\names.mdb");
    auto count = [&](const char* name) {
        return db.OpenRecordset("SELECT * FROM People WHERE Name = ?", {name}).RecordCount();
    };
    EXPECT_EQ(count("MÜLLER"), 1);
    EXPECT_EQ(count("müller"), 1);
    EXPECT_EQ(count("Muller"), 0);
    EXPECT_EQ(count("ANNA"), 1);

    std::vector<std::string> order;
    for (dao::Recordset rs = db.OpenRecordset("SELECT Name FROM People ORDER BY Name"); !rs.Eof();
         rs.MoveNext())
        order.push_back(rs["Name"].ToText());
    EXPECT_EQ(order, (std::vector<std::string>{"Anna", "apfel", "Äpfel", "bär", "Müller", "Zug"}));

    // The unique index holds names as Jet's did: ANNA is the same name as Anna.
    EXPECT_EQ(
        daotest::JetError([&] { db.Execute("INSERT INTO People (Name) VALUES (?)", {"ANNA"}); }),
        3022);
    EXPECT_EQ(
        daotest::JetError([&] { db.Execute("INSERT INTO People (Name) VALUES (?)", {"Muller"}); }),
        0);
}

TEST_F(JetCollationTest, ColumnsMadeElsewhereCompareThroughTheNamedCollation) {
    // A table another program made, with a plain TEXT column.
    dao::Database db = engine.OpenDatabase("C:\\Data\\names.mdb");
    db.Execute("CREATE TABLE Plain (Name TEXT)");
    db.Execute("INSERT INTO Plain VALUES ('Müller')");
    EXPECT_EQ(db.OpenRecordset("SELECT * FROM Plain WHERE Name = ?", {"MÜLLER"}).RecordCount(), 0);
    EXPECT_EQ(db.OpenRecordset("SELECT * FROM Plain WHERE Name = ? COLLATE JET", {"MÜLLER"})
                  .RecordCount(),
              1);
}

}  // namespace
