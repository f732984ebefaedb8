// Database files as they meet the engine: damaged, foreign, missing, locked by others, and
// compacted, also from a damaged file.
#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>

#include "platform/machine/vb_errors.h"
#include "tests/support/DaoTestSupport.h"

namespace {

using daotest::DaoTest;
using daotest::JetError;
namespace fs = std::filesystem;

// Two tables of 300 rows each (several pages each), an index, a view and a trigger.
void MakeSample(const dao::DBEngine& engine, const std::string& path) {
    dao::Database db = engine.CreateDatabase(path);
    for (const char* name : {"Kanton", "Versionsinfo"}) {
        dao::TableDef td = db.CreateTableDef(name);
        dao::Field id = td.CreateField("ID", dao::dbLong);
        id.SetAttributes(dao::dbAutoIncrField);
        td.Fields().Append(id);
        td.Fields().Append(td.CreateField("Bez", dao::dbText, 200));
        db.TableDefs().Append(td);
    }
    dao::Recordset k = db.OpenRecordset("Kanton");
    dao::Recordset v = db.OpenRecordset("Versionsinfo");
    db.Execute("BEGIN");
    for (int i = 1; i <= 300; ++i) {
        db.Execute("INSERT INTO Kanton (Bez) VALUES (?)",
                   {"Kanton " + std::to_string(i) + std::string(90, 'k')});
        db.Execute("INSERT INTO Versionsinfo (Bez) VALUES (?)",
                   {"Version " + std::to_string(i) + std::string(90, 'v')});
    }
    db.Execute("COMMIT");
    db.Execute("CREATE INDEX KantonBez ON Kanton (Bez)");
    db.Execute("CREATE VIEW Erste AS SELECT * FROM Kanton WHERE ID <= 10");
    db.Execute(
        "CREATE TRIGGER NoEmpty BEFORE INSERT ON Kanton WHEN NEW.Bez = '' "
        "BEGIN SELECT RAISE(ABORT, 'empty'); END");
    db.Execute("DELETE FROM Kanton WHERE ID = 300");  // the counter stays at 300
}

std::vector<long long> Ids(const dao::Database& db, const char* table) {
    std::vector<long long> ids;
    for (dao::Recordset rs = db.OpenRecordset(table); !rs.Eof(); rs.MoveNext())
        ids.push_back(rs["ID"].ToLong());
    return ids;
}

class FilesTest : public DaoTest {
  protected:
    void SetUp() override {
        DaoTest::SetUp();
        MakeSample(engine, "C:\\Data\\velquor.mdb");
    }
    fs::path Db() const { return Host("C:\\Data\\velquor.mdb"); }
};

TEST_F(FilesTest, FilesThatAreNoUsableDatabase) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        long error;
        // Damage in the rows of a table: the open does not read them, a read or write of that
        // table meets it.
        bool metLater = false;
    };
    const Case cases[] = {
        {"a text file under the name",
         [](const fs::path& p) { std::ofstream(p) << "Steuerjahr;2009\n"; }, 3343},
        {"an empty file", [](const fs::path& p) { std::ofstream(p, std::ios::trunc); }, 3343},
        {"cut off in the middle",
         [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }, 3343},
        {"garbage in a page of one table",
         [](const fs::path& p) { daotest::DamageTable(p, "Versionsinfo"); }, 3343, true},
        {"garbage in the header", [](const fs::path& p) { daotest::WriteGarbage(p, 1, 100); },
         3343},
        {"a folder",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         3051},
        {"missing", [](const fs::path& p) { fs::remove(p); }, 3024},
    };
    for (const Case& c : cases) {
        MakeSample(engine, "C:\\Data\\case.mdb");
        fs::path p = Host("C:\\Data\\case.mdb");
        c.damage(p);
        if (c.metLater) {
            dao::Database db = engine.OpenDatabase("C:\\Data\\case.mdb");
            EXPECT_EQ(db.OpenRecordset("Kanton").RecordCount(), 299) << c.what;
            EXPECT_EQ(JetError([&] { db.OpenRecordset("Versionsinfo"); }), c.error) << c.what;
            EXPECT_EQ(JetError([&] { db.Execute("UPDATE Versionsinfo SET Bez = Bez || 1"); }),
                      c.error)
                << c.what;
            db.Close();
        } else {
            EXPECT_EQ(JetError([&] { engine.OpenDatabase("C:\\Data\\case.mdb"); }), c.error)
                << c.what;
        }
        EXPECT_FALSE(fs::exists(Host("C:\\Data\\case.ldb"))) << c.what;
        fs::remove_all(p);
    }
    EXPECT_EQ(JetError([&] { engine.OpenDatabase("C:\\Nowhere\\velquor.mdb"); }), 3044);
    EXPECT_EQ(
        JetError([&] { engine.OpenDatabase("C:\\Data\\velquor.mdb", false, false, "ODBC;"); }),
        3170);
    EXPECT_EQ(JetError([&] { engine.CreateDatabase("C:\\Data\\velquor.mdb"); }), 3204);
}

// The access list of a file as text ("user::rw-\ngroup::..."), empty when it has none beyond
// its mode.
std::string AccessList(const fs::path& p) {
    acl_t acl = acl_get_file(p.c_str(), ACL_TYPE_ACCESS);
    if (!acl) return {};
    std::string text;
    if (acl_equiv_mode(acl, nullptr) != 0) {
        char* t = acl_to_any_text(acl, nullptr, ',', 0);
        text = t ? t : "";
        acl_free(t);
    }
    acl_free(acl);
    return text;
}

// A database file, its lock file and a compacted file made in a folder whose inherited list
// shares it get what the list gives, every user of the group writing them; made anywhere else
// they keep the mode they had.
TEST_F(FilesTest, NewFilesGetTheRightsTheirFolderPassesOn) {
    ::umask(022);
    fs::create_directories(Host("C:\\Shared"));
    acl_t def = acl_from_text("u::rwx,g::rwx,g:users:rwx,m::rwx,o::---");
    ASSERT_NE(def, nullptr);
    const int rc = acl_set_file(Host("C:\\Shared").c_str(), ACL_TYPE_DEFAULT, def);
    acl_free(def);
    if (rc != 0) GTEST_SKIP() << "no POSIX ACLs on this file system";
    // The mask, which limits the group entries, is what the file was made with.
    const std::string shared = "user::rw-,group::rwx,group:users:rwx,mask::rw-,other::---";

    {
        dao::Database db = engine.CreateDatabase("C:\\Shared\\new.mdb");
        db.Execute("CREATE TABLE T (A TEXT)");
        EXPECT_EQ(AccessList(Host("C:\\Shared\\new.mdb")), shared);
        EXPECT_EQ(AccessList(Host("C:\\Shared\\new.ldb")), shared);
    }
    engine.CompactDatabase("C:\\Data\\velquor.mdb", "C:\\Shared\\compact.mdb");
    EXPECT_EQ(AccessList(Host("C:\\Shared\\compact.mdb")), shared);
    daotest::DamageTable(Db(), "Versionsinfo");  // the salvage makes its file its own way
    engine.CompactDatabase("C:\\Data\\velquor.mdb", "C:\\Shared\\salvaged.mdb");
    EXPECT_EQ(AccessList(Host("C:\\Shared\\salvaged.mdb")), shared);

    engine.CreateDatabase("C:\\Data\\plain.mdb").Close();
    engine.CompactDatabase("C:\\Data\\plain.mdb", "C:\\Data\\plain2.mdb");
    for (const char* made : {"C:\\Data\\plain.mdb", "C:\\Data\\plain2.mdb"}) {
        struct stat st {};
        ASSERT_EQ(::stat(Host(made).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << made;
        EXPECT_EQ(AccessList(Host(made)), "") << made;
    }
}

TEST_F(FilesTest, LockFileLivesWhileTheDatabaseIsOpenShared) {
    const fs::path ldb = Host("C:\\Data\\velquor.ldb");
    {
        dao::Database first = engine.OpenDatabase("C:\\DATA\\VELQUOR.MDB");
        EXPECT_TRUE(fs::exists(ldb));
        dao::Database second = engine.OpenDatabase("C:\\Data\\velquor.mdb");
        EXPECT_EQ(JetError([&] { dao::DeleteLockFile("C:\\Data\\velquor.ldb"); }),
                  plat::vb::errPermissionDenied);
        EXPECT_EQ(JetError([&] { engine.OpenDatabase("C:\\Data\\velquor.mdb", true); }), 3045);
        EXPECT_EQ(
            JetError([&] { engine.CompactDatabase("C:\\Data\\velquor.mdb", "C:\\Data\\c.mdb"); }),
            3045);
        first.Close();
        EXPECT_TRUE(fs::exists(ldb));  // the second user is still in
    }
    EXPECT_FALSE(fs::exists(ldb));

    // One that a crash left behind is nobody's and can go.
    std::ofstream(ldb) << "";
    EXPECT_EQ(JetError([&] { dao::DeleteLockFile("C:\\Data\\velquor.ldb"); }), 0);
    EXPECT_FALSE(fs::exists(ldb));
    EXPECT_EQ(JetError([&] { dao::DeleteLockFile("C:\\Data\\velquor.ldb"); }),
              plat::vb::errFileNotFound);
}

TEST_F(FilesTest, ExclusiveOpenKeepsEveryoneElseOut) {
    dao::Database mine = engine.OpenDatabase("C:\\Data\\velquor.mdb", true);
    EXPECT_FALSE(fs::exists(Host("C:\\Data\\velquor.ldb")));
    EXPECT_EQ(JetError([&] { engine.OpenDatabase("C:\\Data\\velquor.mdb"); }), 3356);
    EXPECT_EQ(JetError([&] { engine.CompactDatabase("C:\\Data\\velquor.mdb", "C:\\Data\\c.mdb"); }),
              3356);
    mine.Execute("DELETE FROM Kanton WHERE ID = 1");  // the holder itself works on
    mine.Close();
    EXPECT_EQ(JetError([&] { engine.OpenDatabase("C:\\Data\\velquor.mdb"); }), 0);
}

TEST_F(FilesTest, LocksHeldByAnotherProcess) {
    {
        daotest::LockHolder writer(Db(), "BEGIN IMMEDIATE");
        ASSERT_EQ(writer.Answer(), "K\n");
        dao::Database db = engine.OpenDatabase("C:\\Data\\velquor.mdb");
        EXPECT_EQ(Ids(db, "Kanton").size(), 299u);  // reading goes on
        dao::TableDef kanton = db.TableDefs()["Kanton"];
        EXPECT_EQ(JetError([&] {
                      kanton.Fields().Append(kanton.CreateField("LoginDatum", dao::dbDate));
                  }),
                  3262);
        dao::Recordset rs = db.OpenRecordset("Kanton");
        rs.LockEdits(false);
        rs.Edit();
        rs.SetValue("Bez", "AG");
        EXPECT_EQ(JetError([&] { rs.Update(); }), 3186);
        rs.CancelUpdate();
        rs.LockEdits(true);
        EXPECT_EQ(JetError([&] { rs.Edit(); }), 3260);
    }
    {
        daotest::LockHolder exclusive(Db(), "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE");
        ASSERT_EQ(exclusive.Answer(), "K\n");
        EXPECT_EQ(JetError([&] { engine.OpenDatabase("C:\\Data\\velquor.mdb"); }), 3356);
    }
    EXPECT_EQ(JetError([&] { engine.OpenDatabase("C:\\Data\\velquor.mdb"); }), 0);
}

TEST_F(FilesTest, CompactKeepsSchemaRowsAndCounters) {
    const auto before = fs::file_size(Db());
    engine.CompactDatabase("C:\\Data\\velquor.mdb", "C:\\Data\\compact.mdb");
    EXPECT_EQ(fs::file_size(Db()), before);  // the source is only read
    dao::Database db = engine.OpenDatabase("C:\\Data\\compact.mdb");
    EXPECT_EQ(Ids(db, "Kanton").size(), 299u);
    EXPECT_EQ(Ids(db, "Versionsinfo").size(), 300u);
    EXPECT_EQ(db.OpenRecordset("SELECT * FROM Erste").RecordCount(), 10);
    EXPECT_EQ(
        db.OpenRecordset("SELECT * FROM sqlite_master WHERE name = 'KantonBez'").RecordCount(), 1);
    EXPECT_EQ(JetError([&] { db.Execute("INSERT INTO Kanton (Bez) VALUES ('')"); }),
              3317);  // the trigger
    db.Execute("INSERT INTO Kanton (Bez) VALUES ('ZH')");
    EXPECT_EQ(Ids(db, "Kanton").back(), 301);  // the deleted 300 is not handed out again
    // Text fields keep Jet's comparison.
    EXPECT_EQ(db.OpenRecordset("SELECT * FROM Kanton WHERE Bez = ?", {"zh"}).RecordCount(), 1);

    EXPECT_EQ(
        JetError([&] { engine.CompactDatabase("C:\\Data\\velquor.mdb", "C:\\Data\\compact.mdb"); }),
        3204);
    EXPECT_EQ(JetError([&] { engine.CompactDatabase("C:\\Data\\none.mdb", "C:\\Data\\x.mdb"); }),
              3024);
}

TEST_F(FilesTest, CompactOfADamagedFileSavesWhatCanBeRead) {
    std::vector<std::int64_t> leaves = daotest::LeafPages(Db(), "Versionsinfo");
    daotest::DamageTable(Db(), "Versionsinfo");
    engine.CompactDatabase("C:\\Data\\velquor.mdb", "C:\\Data\\compact.mdb");

    dao::Database db = engine.OpenDatabase("C:\\Data\\compact.mdb");  // whole again
    EXPECT_EQ(Ids(db, "Kanton").size(), 299u);                        // the other table whole
    std::vector<long long> ids = Ids(db, "Versionsinfo");
    // One page of rows is lost; those before and after it are all there.
    const std::size_t perPage = 300 / leaves.size();
    EXPECT_LT(ids.size(), 300u);
    EXPECT_GE(ids.size(), 300u - 2 * perPage);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 300);
    dao::Recordset rs = db.OpenRecordset("SELECT Bez FROM Versionsinfo WHERE ID = 300");
    EXPECT_EQ(rs["Bez"].ToText().substr(0, 11), "Version 300");
}

// The page number of a table's root, read straight from the file.
std::int64_t RootPage(const fs::path& database, const char* table) {
    sqlite3* db = nullptr;
    std::int64_t page = 0;
    sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = ?1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, table, -1, SQLITE_STATIC);
    if (sqlite3_step(s) == SQLITE_ROW) page = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return page;
}

TEST_F(FilesTest, CompactLosesOnlyTheRowsOfTheDamagedPage) {
    // Wherever the damaged page lies, the rows on all other pages of the table come back; a
    // damaged root leaves no way into the table, and the compact still ends.
    enum Where { kFirstLeaf, kSecondLeaf, kLastLeaf, kRoot };
    struct Case {
        const char* what;
        Where where;
    };
    const Case cases[] = {{"first leaf", kFirstLeaf},
                          {"second leaf", kSecondLeaf},
                          {"last leaf", kLastLeaf},
                          {"root", kRoot}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(Host("C:\\Data\\compact.mdb"));
        fs::remove(Db());
        MakeSample(engine, "C:\\Data\\velquor.mdb");
        std::vector<std::int64_t> leaves = daotest::LeafPages(Db(), "Versionsinfo");
        ASSERT_GE(leaves.size(), 4u);
        const std::size_t perPage = 300 / leaves.size() + 1;
        const std::int64_t page = c.where == kFirstLeaf    ? leaves.front()
                                  : c.where == kSecondLeaf ? leaves[1]
                                  : c.where == kLastLeaf   ? leaves.back()
                                                           : RootPage(Db(), "Versionsinfo");
        daotest::WriteGarbage(Db(), page);

        ASSERT_EQ(JetError([&] {
                      engine.CompactDatabase("C:\\Data\\velquor.mdb", "C:\\Data\\compact.mdb");
                  }),
                  0);
        dao::Database db = engine.OpenDatabase("C:\\Data\\compact.mdb");
        EXPECT_EQ(Ids(db, "Kanton").size(), 299u);
        std::vector<long long> ids = Ids(db, "Versionsinfo");
        if (c.where == kRoot) {
            EXPECT_TRUE(ids.empty());
        } else {
            EXPECT_LT(ids.size(), 300u);
            EXPECT_GE(ids.size(), 300u - 2 * perPage);
        }
    }
}

TEST_F(FilesTest, CompactGetsPastAPageThatHandsOutRowsOutOfOrder) {
    // Row ids far apart: a search that crawled on from the row ids it was handed would never end.
    const fs::path path = Host("C:\\Data\\weit.mdb");
    constexpr std::int64_t kGap = 1000000000000;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        sqlite3_exec(
            db,
            "PRAGMA page_size = 4096; CREATE TABLE Weit (ID INTEGER PRIMARY KEY, Bez TEXT); BEGIN",
            nullptr, nullptr, nullptr);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO Weit VALUES (?1, ?2)", -1, &s, nullptr);
        for (int i = 1; i <= 300; ++i) {
            sqlite3_bind_int64(s, 1, i * kGap);
            sqlite3_bind_text(s, 2, std::string(100, 'w').c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(s);
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const std::vector<std::int64_t> leaves = daotest::LeafPages(path, "Weit");
    ASSERT_GE(leaves.size(), 5u);
    long long onDamagedPage = 0;
    {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT ncell FROM dbstat WHERE pageno = ?1", -1, &s, nullptr);
        sqlite3_bind_int64(s, 1, leaves[2]);
        if (sqlite3_step(s) == SQLITE_ROW) onDamagedPage = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
    ASSERT_GT(onDamagedPage, 0);
    daotest::MisnumberLastRow(path, leaves[1]);
    daotest::WriteGarbage(path, leaves[2]);

    // In a child, so that a compaction that never ends fails the test instead of hanging it.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(120);
        const long error = JetError(
            [&] { engine.CompactDatabase("C:\\Data\\weit.mdb", "C:\\Data\\compact.mdb"); });
        ::_exit(error == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the compaction did not end";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the compaction failed";

    dao::Database db = engine.OpenDatabase("C:\\Data\\compact.mdb");
    const std::vector<long long> ids = Ids(db, "Weit");
    // Lost: the rows of the unreadable page, nothing more (the misnumbered row comes back
    // under the number its page gives it).
    EXPECT_EQ(static_cast<long long>(ids.size()), 300 - onDamagedPage);
    EXPECT_NE(std::find(ids.begin(), ids.end(), kGap), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), 5), ids.end());
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), 300 * kGap);
}

TEST_F(FilesTest, CompactThatCannotWriteLeavesNoFileBehind) {
    // In a child whose files may not grow beyond a few pages, as on a full disk.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16384, 16384};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const long error = JetError(
            [&] { engine.CompactDatabase("C:\\Data\\velquor.mdb", "C:\\Data\\compact.mdb"); });
        ::_exit(error == 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the compaction did not fail";
    // Nothing half-built stands in the way of the next attempt, nor stays behind.
    EXPECT_FALSE(fs::exists(Host("C:\\Data\\compact.mdb")));
    for (const auto& e : fs::directory_iterator(Host("C:\\Data")))
        EXPECT_EQ(e.path().filename().string().find(".~w"), std::string::npos) << e.path();
    EXPECT_EQ(
        JetError([&] { engine.CompactDatabase("C:\\Data\\velquor.mdb", "C:\\Data\\compact.mdb"); }),
        0);
}

// Rewrites the stored definition of one schema object, as a forged file can have it.
void ForgeDefinition(const fs::path& database, const char* name, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA writable_schema = ON", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "UPDATE sqlite_master SET sql = ?2 WHERE name = ?1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, sql.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST_F(FilesTest, CompactRunsNothingButTheDefinitionsOfAForgedSchema) {
    // Statements after a definition would run in the new file's connection: here they would
    // make (or change) a database file anywhere the user may write.
    const fs::path elsewhere = Host("C:\\Data\\elsewhere.db");
    const std::string smuggled =
        "; COMMIT; ATTACH '" + elsewhere.string() + "' AS e; CREATE TABLE e.Beute (x); BEGIN";
    struct Case {
        const char* object;
        std::string sql;
        const char* intact;  // a table that must come through whole
    };
    const Case cases[] = {
        {"Versionsinfo",
         "CREATE TABLE Versionsinfo (ID INTEGER PRIMARY KEY AUTOINCREMENT, Bez VARCHAR(200))" +
             smuggled,
         "Kanton"},
        {"Erste", "CREATE VIEW Erste AS SELECT * FROM Kanton" + smuggled, "Versionsinfo"},
        {"KantonBez", "COMMIT", "Versionsinfo"},
        // The name under which the old file is attached while it is salvaged: read-only there.
        {"Versionsinfo", "CREATE TABLE old.Versionsinfo (ID INTEGER PRIMARY KEY, Bez TEXT)",
         "Kanton"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        fs::remove(Host("C:\\Data\\compact.mdb"));
        fs::remove(Db());
        MakeSample(engine, "C:\\Data\\velquor.mdb");
        ForgeDefinition(Db(), c.object, c.sql);

        EXPECT_EQ(JetError([&] {
                      engine.CompactDatabase("C:\\Data\\velquor.mdb", "C:\\Data\\compact.mdb");
                  }),
                  0);
        EXPECT_FALSE(fs::exists(elsewhere));
        dao::Database db = engine.OpenDatabase("C:\\Data\\compact.mdb");
        EXPECT_EQ(Ids(db, c.intact).size(), std::string(c.intact) == "Kanton" ? 299u : 300u);
    }
}

TEST_F(FilesTest, CompactCarriesOnWhenNoTableWithACounterCanBeMadeAgain) {
    // The old file's counters have no table in the new one to go with: the rest of the file
    // still comes through, and the old file is left free for others to write.
    {
        dao::Database db = engine.CreateDatabase("C:\\Data\\zaehler.mdb");
        db.Execute("CREATE TABLE Zaehler (ID INTEGER PRIMARY KEY AUTOINCREMENT, Bez TEXT)");
        db.Execute("CREATE TABLE Notiz (Text TEXT)");
        db.Execute("INSERT INTO Zaehler (Bez) VALUES ('a')");
        db.Execute("INSERT INTO Notiz VALUES ('bleibt')");
    }
    const fs::path src = Host("C:\\Data\\zaehler.mdb");
    ForgeDefinition(
        src, "Zaehler",
        "CREATE TABLE Zaehler (ID INTEGER PRIMARY KEY AUTOINCREMENT, Bez TEXT COLLATE Unbekannt)");

    EXPECT_EQ(
        JetError([&] { engine.CompactDatabase("C:\\Data\\zaehler.mdb", "C:\\Data\\compact.mdb"); }),
        0);
    long notes = 0;
    EXPECT_EQ(JetError([&] {
                  dao::Database db = engine.OpenDatabase("C:\\Data\\compact.mdb");
                  notes = db.OpenRecordset("Notiz").RecordCount();
              }),
              0);
    EXPECT_EQ(notes, 1);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(src.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; COMMIT", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
    sqlite3_close(other);
}

// Every row of a table as (ID, text, bytes), read straight from the file.
using Rows = std::map<std::int64_t, std::pair<std::string, std::string>>;
Rows ReadRows(const fs::path& database) {
    Rows rows;
    sqlite3* db = nullptr;
    sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT ID, Bez, Daten FROM Ablage", -1, &s, nullptr);
    auto bytes = [&](int col) {
        const void* p = sqlite3_column_blob(s, col);
        return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(s, col))
                 : std::string("<null>");
    };
    while (sqlite3_step(s) == SQLITE_ROW) rows[sqlite3_column_int64(s, 0)] = {bytes(1), bytes(2)};
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

// A file cut off (a full disk, a copy that broke off) loses its last pages, or part of one.
// The repaired table holds only rows the original had, each with all its values: no row made
// of the zeros past the end, no text whose lost end reads as zero bytes.
TEST_F(FilesTest, CompactOfACutOffFileInventsNoRowsAndNoValues) {
    constexpr std::int64_t kPage = 1024;
    const fs::path whole = Host("C:\\Data\\ablage.mdb");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(whole.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db,
                     "PRAGMA page_size = 1024; CREATE TABLE Ablage (ID INTEGER PRIMARY KEY, Bez "
                     "TEXT, Daten BLOB);"
                     "BEGIN",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO Ablage (Bez, Daten) VALUES (?1, ?2)", -1, &s, nullptr);
        for (int i = 1; i <= 240; ++i) {
            // Short rows and rows that run over several overflow pages, mixed.
            const std::string text =
                "Zeile " + std::to_string(i) + std::string(i % 7 == 0 ? 3000 : 40, 'a' + i % 26);
            const std::string data(i % 5 == 0 ? 2500 : 20, static_cast<char>('A' + i % 26));
            sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(s, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
            sqlite3_step(s);
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const Rows original = ReadRows(whole);
    ASSERT_EQ(original.size(), 240u);
    const std::int64_t pages = static_cast<std::int64_t>(fs::file_size(whole)) / kPage;
    ASSERT_GE(pages, 40);

    std::vector<std::int64_t> cuts;
    for (std::int64_t at : {pages / 4, pages / 2, pages - 5, pages - 1})
        for (std::int64_t inside :
             {std::int64_t{0}, std::int64_t{1}, kPage / 3, kPage / 2, kPage - 100})
            cuts.push_back(at * kPage + inside);
    for (std::int64_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const fs::path damaged = Host("C:\\Data\\kurz.mdb");
        fs::remove(damaged);
        fs::remove(Host("C:\\Data\\compact.mdb"));
        fs::copy_file(whole, damaged);
        fs::resize_file(damaged, static_cast<std::uintmax_t>(cut));

        ASSERT_EQ(JetError([&] {
                      engine.CompactDatabase("C:\\Data\\kurz.mdb", "C:\\Data\\compact.mdb");
                  }),
                  0);
        const Rows repaired = ReadRows(Host("C:\\Data\\compact.mdb"));
        for (const auto& [id, values] : repaired) {
            auto it = original.find(id);
            if (it == original.end()) {
                ADD_FAILURE() << "row " << id << " was never there";
                continue;
            }
            EXPECT_EQ(values.first, it->second.first) << "text of row " << id;
            EXPECT_EQ(values.second, it->second.second) << "bytes of row " << id;
        }
        // The rows before the cut are there: a cut costs the rows behind it, not the table.
        EXPECT_TRUE(repaired.count(1)) << repaired.size();
    }
}

TEST_F(FilesTest, CompactOfAFileThatIsNoDatabase) {
    std::ofstream(Db(), std::ios::trunc) << "this is a letter, not a database";
    EXPECT_EQ(
        JetError([&] { engine.CompactDatabase("C:\\Data\\velquor.mdb", "C:\\Data\\compact.mdb"); }),
        3343);
    EXPECT_FALSE(fs::exists(Host("C:\\Data\\compact.mdb")));
}

}  // namespace
