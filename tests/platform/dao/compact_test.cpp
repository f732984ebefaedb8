// Compacting by its roads: SQLite's own copy for a sound file, the salvage in readable stretches
// for a damaged one, and the salvage row by row that stretches fall back to. Whatever the
// damage, the roads keep the same rows. And the new file's temporaries: a compaction that dies
// leaves one that the next compaction removes, while those of compactions at work stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>

#include "platform/dao/internal.h"
#include "tests/support/DaoTestSupport.h"

namespace {

using dao::detail::CompactRoad;
using daotest::DaoTest;
using daotest::JetError;
namespace fs = std::filesystem;

// Short rows in Kanton (with an index, a view and a trigger) and Versionsinfo, long texts that
// run over several overflow pages in Notiz, and a table without row ids.
void MakeFixture(const dao::DBEngine& engine, const std::string& path) {
    dao::Database db = engine.CreateDatabase(path);
    db.Execute(
        "CREATE TABLE Kanton (ID INTEGER PRIMARY KEY AUTOINCREMENT, Bez VARCHAR(200) COLLATE "
        "JET)");
    db.Execute(
        "CREATE TABLE Versionsinfo (ID INTEGER PRIMARY KEY AUTOINCREMENT, Bez VARCHAR(200))");
    db.Execute("CREATE TABLE Notiz (ID INTEGER PRIMARY KEY, Text LONGTEXT)");
    db.Execute("CREATE TABLE Ohne (Kanton VARCHAR(20) PRIMARY KEY, Jahr INTEGER) WITHOUT ROWID");
    db.Execute("BEGIN");
    for (int i = 1; i <= 300; ++i) {
        db.Execute("INSERT INTO Kanton (Bez) VALUES (?)",
                   {"Kanton " + std::to_string(i) + std::string(80, 'k')});
        db.Execute("INSERT INTO Versionsinfo (Bez) VALUES (?)",
                   {"Version " + std::to_string(i) + std::string(80, 'v')});
        db.Execute("INSERT INTO Ohne VALUES (?, ?)",
                   {"K" + std::to_string(100000 + i) + std::string(60, 'o'), 2000 + i});
    }
    for (int i = 1; i <= 60; ++i)
        db.Execute("INSERT INTO Notiz (Text) VALUES (?)",
                   {std::string(i % 5 == 0 ? 9000 : 50, static_cast<char>('a' + i % 26))});
    db.Execute("COMMIT");
    db.Execute("CREATE INDEX KantonBez ON Kanton (Bez)");
    db.Execute("CREATE VIEW Erste AS SELECT * FROM Kanton WHERE ID <= 10");
    db.Execute(
        "CREATE TRIGGER NoEmpty BEFORE INSERT ON Kanton WHEN NEW.Bez = '' "
        "BEGIN SELECT RAISE(ABORT, 'empty'); END");
    db.Execute("DELETE FROM Kanton WHERE ID > 290");  // the counter stays at 300
}

// A file's schema (without page numbers), counters and every row of every table, as text.
// What SQLite's own check of a file's structure and records says: "ok" for a whole file.
std::string QuickCheck(const fs::path& path) {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        dao::detail::RegisterJetCollation(db);
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        else
            result = sqlite3_errmsg(db);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return result;
}

std::string Dump(const fs::path& path) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return "cannot open";
    dao::detail::RegisterJetCollation(db);
    auto rows = [&](const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            out += "error: " + std::string(sqlite3_errmsg(db)) + "\n";
            return;
        }
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                const char* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                out += std::to_string(sqlite3_column_type(s, i)) + ":" + (text ? text : "") + "|";
            }
            out += "\n";
        }
        if (rc != SQLITE_DONE) out += "error: " + std::string(sqlite3_errmsg(db)) + "\n";
        sqlite3_finalize(s);
    };
    rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
    std::vector<std::pair<std::string, bool>> tables;
    {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_master WHERE type = 'table'", -1, &s,
                           nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) {
            const std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
            tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                                sql.find("WITHOUT ROWID") == std::string::npos);
        }
        sqlite3_finalize(s);
    }
    for (const auto& [name, rowid] : tables) {
        out += "table " + name + "\n";
        rows(rowid ? "SELECT rowid, * FROM \"" + name + "\" ORDER BY rowid"
                   : "SELECT * FROM \"" + name + "\" ORDER BY 1");
    }
    sqlite3_close(db);
    return out;
}

class CompactTest : public DaoTest {
  protected:
    fs::path Fixture() const { return Host("C:\\Data\\fixture.mdb"); }
};

TEST_F(CompactTest, EveryRoadKeepsTheSameRowsWhateverTheDamage) {
    MakeFixture(engine, "C:\\Data\\fixture.mdb");
    const std::string sound = Dump(Fixture());
    ASSERT_EQ(sound.find("error"), std::string::npos) << sound;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        bool losesRows;
    };
    const auto leaf = [](const char* table, std::size_t index) {
        return [=](const fs::path& p) {
            const auto leaves = daotest::LeafPages(p, table);
            daotest::WriteGarbage(p, leaves.at(index < leaves.size() ? index : leaves.size() / 2));
        };
    };
    const Case cases[] = {
        {"sound", [](const fs::path&) {}, false},
        {"garbage in a middle leaf", leaf("Versionsinfo", 99), true},
        {"garbage in the first leaf", leaf("Kanton", 0), true},
        {"garbage in a leaf of a table without row ids", leaf("Ohne", 99), true},
        {"garbage in an index, which is made again", leaf("KantonBez", 0), false},
        {"a row whose ids read but whose values do not",
         [](const fs::path& p) {
             daotest::GarbleFirstRecordHeader(p, daotest::LeafPages(p, "Versionsinfo").at(2));
         },
         true},
        {"a long text whose overflow chain is broken",
         [](const fs::path& p) { daotest::BreakOverflowChain(p, "Notiz"); }, true},
        {"rows out of order before a damaged page",
         [](const fs::path& p) {
             const auto leaves = daotest::LeafPages(p, "Versionsinfo");
             daotest::MisnumberLastRow(p, leaves.at(1));
             daotest::WriteGarbage(p, leaves.at(2));
         },
         true},
        {"cut off inside a page",
         [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) * 3 / 4 + 1000); }, true},
    };
    const std::pair<CompactRoad, const char*> roads[] = {
        {CompactRoad::Auto, "auto.mdb"},
        {CompactRoad::Salvage, "stretches.mdb"},
        {CompactRoad::SalvageRowByRow, "rows.mdb"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path damaged = Host("C:\\Data\\damaged.mdb");
        fs::remove(damaged);
        fs::copy_file(Fixture(), damaged);
        c.damage(damaged);
        std::vector<std::string> dumps;
        for (const auto& [road, name] : roads) {
            SCOPED_TRACE(name);
            const std::string target = std::string("C:\\Data\\") + name;
            fs::remove(Host(target));
            ASSERT_EQ(
                JetError([&] { dao::detail::Compact("C:\\Data\\damaged.mdb", target, 0, road); }),
                0);
            // Whole: it opens, and SQLite's own check of its structure finds nothing.
            EXPECT_EQ(JetError([&] { engine.OpenDatabase(target); }), 0);
            EXPECT_EQ(QuickCheck(Host(target)), "ok");
            dumps.push_back(Dump(Host(target)));
        }
        EXPECT_EQ(dumps[0], dumps[2]) << "SQLite's copy or the stretches, against row by row";
        EXPECT_EQ(dumps[1], dumps[2]) << "stretches against row by row";
        EXPECT_EQ(dumps[2] == sound, !c.losesRows);
        EXPECT_EQ(dumps[2].find("error"), std::string::npos) << dumps[2];
    }
}

// SQLite's own copy takes the whole file, also what the salvage leaves out: the statistics that
// the query planner keeps in sqlite_stat1.
TEST_F(CompactTest, SoundFileIsCopiedWholeBySQLitesCopy) {
    MakeFixture(engine, "C:\\Data\\fixture.mdb");
    engine.OpenDatabase("C:\\Data\\fixture.mdb").Execute("ANALYZE");
    auto statistics = [&](const char* path) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(Host(path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* s = nullptr;
        long long n = -1;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_stat1", -1, &s, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        sqlite3_close(db);
        return n;
    };
    ASSERT_GT(statistics("C:\\Data\\fixture.mdb"), 0);
    engine.CompactDatabase("C:\\Data\\fixture.mdb", "C:\\Data\\compact.mdb");
    EXPECT_EQ(statistics("C:\\Data\\compact.mdb"), statistics("C:\\Data\\fixture.mdb"));
    EXPECT_EQ(Dump(Host("C:\\Data\\compact.mdb")), Dump(Fixture()));
}

// Names of the compaction temporaries (and their journals) in a host folder.
std::vector<std::string> Temporaries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".~w") != std::string::npos)
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(CompactTest, CompactionKilledWhileWritingLeavesATemporaryThatTheNextOneRemoves) {
    MakeFixture(engine, "C:\\Data\\fixture.mdb");
    const std::string before = testsupport::ReadHostFile(Fixture());
    // Killed by the kernel in the middle of a write, as by a full disk with no handler: the
    // child's files may not grow beyond a few pages, and SIGXFSZ ends it.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        const rlimit limit{16384, 16384};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_DFL);
        dao::detail::Compact("C:\\Data\\fixture.mdb", "C:\\Data\\compact.mdb", 0,
                             CompactRoad::Auto);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the compaction was not killed";
    ASSERT_EQ(WTERMSIG(status), SIGXFSZ);

    // What the dead compaction wrote never took the target's name.
    EXPECT_FALSE(fs::exists(Host("C:\\Data\\compact.mdb")));
    EXPECT_FALSE(Temporaries(Host("C:\\Data")).empty());
    EXPECT_EQ(testsupport::ReadHostFile(Fixture()), before);

    EXPECT_EQ(
        JetError([&] { engine.CompactDatabase("C:\\Data\\fixture.mdb", "C:\\Data\\compact.mdb"); }),
        0);
    EXPECT_EQ(Dump(Host("C:\\Data\\compact.mdb")), Dump(Fixture()));
    EXPECT_TRUE(Temporaries(Host("C:\\Data")).empty());
}

// The compaction's temporaries follow the floor's rule: one whose writer holds it stays, with the
// journal that SQLite keeps beside it; one whose writer let it go, and a journal whose temporary
// is gone, are removed by the next compaction into the folder; a name of another form stays.
TEST_F(CompactTest, TemporariesOfCompactionsAtWorkStay) {
    MakeFixture(engine, "C:\\Data\\fixture.mdb");
    const fs::path folder = Host("C:\\Data");
    const plat::files::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string stem = plat::temporaries::WriterStem("compact.mdb");
    plat::files::UniqueFd working, dead;
    std::string workingName, deadName;
    ASSERT_EQ(plat::temporaries::MakeTemporary(dir.get(), stem, 0644, &working, &workingName), 0);
    ASSERT_EQ(plat::temporaries::MakeTemporary(dir.get(), stem, 0644, &dead, &deadName), 0);
    dead.reset();  // its writer died
    const std::string orphan = stem + "@17-journal";
    const std::string notOurs = stem + "@notes";
    for (const std::string& name :
         {workingName + "-journal", deadName + "-journal", orphan, notOurs})
        std::ofstream(folder / name) << "x";

    engine.CompactDatabase("C:\\Data\\fixture.mdb", "C:\\Data\\compact.mdb");
    std::vector<std::string> expected{workingName, workingName + "-journal", notOurs};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Temporaries(folder), expected);
    EXPECT_EQ(Dump(Host("C:\\Data\\compact.mdb")), Dump(Fixture()));

    working.reset();
    engine.CompactDatabase("C:\\Data\\fixture.mdb", "C:\\Data\\compact2.mdb");
    EXPECT_EQ(Temporaries(folder), std::vector<std::string>{notOurs});
}

}  // namespace
