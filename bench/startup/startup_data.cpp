// For the start-up benchmark (bench/startup-bench): grows the databases of the sample installation
// on the machine root (KESTROVAN_ROOT) to the sizes of an office that has used the product for
// years, so that the benchmark sees what the start-up's database opens cost there.
//
//   startup_data_bench users DATABASE N
//       the user database DATABASE (a Windows path) holds N users: the account that runs the
//       benchmark, an administrator, so that "autologin" finds it and the lock check lets it in,
//       and N - 1 others; each user has a note of a few hundred characters, and the names an
//       index, as the look-ups by name use
//   startup_data_bench main DATABASE MEGABYTES
//       the main database DATABASE gets a table of an office's bookings, with an index, until the
//       file holds about MEGABYTES megabytes
//
// The tables are changed through the engine; the many rows go in through SQLite in one
// transaction, with Jet's collation, which the text columns name. Prints the file's new size.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/dao/dao.h"
#include "platform/dao/internal.h"
#include "platform/machine/machine.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "startup_data_bench: %s\n", what.c_str());
    std::exit(2);
}

void Exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK)
        Fail(std::string(sql) + ": " + (err ? err : "?"));
}

fs::path Host(const std::string& windowsPath) {
    const auto host = plat::ToHostPath(windowsPath);
    if (!host) Fail("no such place on the machine: " + windowsPath);
    return *host;
}

sqlite3* OpenForRows(const std::string& windowsPath) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(Host(windowsPath).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK)
        Fail("cannot open " + windowsPath);
    dao::detail::RegisterJetCollation(db);
    return db;
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
        Fail(std::string(sql) + ": " + sqlite3_errmsg(db));
    return s;
}

void Step(sqlite3* db, sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) Fail(std::string("insert: ") + sqlite3_errmsg(db));
    sqlite3_reset(s);
}

void GrowUsers(const std::string& path, long users) {
    {
        dao::DBEngine engine;
        dao::Database db = engine.OpenDatabase(path);
        dao::TableDef table = db.TableDefs()["U_BENUTZER"];
        table.Fields().Append(table.CreateField("Notiz", dao::dbMemo));
        dao::Index byName = table.CreateIndex("Name");
        byName.Fields().Append(byName.CreateField("Name"));
        table.Indexes().Append(byName);
        db.Close();
    }
    sqlite3* db = OpenForRows(path);
    Exec(db, "BEGIN; DELETE FROM U_BENUTZER");
    sqlite3_stmt* s = Prepare(db,
                              "INSERT INTO U_BENUTZER (Name, Kennwort, Gruppe, Check1, Check2, "
                              "Check3, Check4, LoginDatum, Notiz) VALUES (?1, ?2, ?3, 0, 0, 0, 0, "
                              "?4, ?5)");
    std::mt19937 random(7);
    // The account stands in the middle of the others: a look-up finds it by the index, not
    // because it comes first.
    for (long i = 1; i <= users; ++i) {
        const bool account = i == (users + 1) / 2;
        const std::string name =
            account ? plat::UserName() : "Benutzer " + std::to_string(100000 + i);
        const std::string password(12 + random() % 28, static_cast<char>('a' + i % 26));
        const std::string note(100 + random() % 300, static_cast<char>('A' + i % 26));
        sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, password.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 3, account ? 1 : 1 + static_cast<int>(random() % 3));
        sqlite3_bind_double(s, 4, 40000.0 + static_cast<double>(i % 5000));
        sqlite3_bind_text(s, 5, note.c_str(), -1, SQLITE_TRANSIENT);
        Step(db, s);
    }
    sqlite3_finalize(s);
    Exec(db, "COMMIT");
    sqlite3_close(db);
}

void GrowMain(const std::string& path, long megabytes) {
    {
        dao::DBEngine engine;
        dao::Database db = engine.OpenDatabase(path);
        dao::TableDef table = db.CreateTableDef("Buchungen");
        dao::Field id = table.CreateField("ID", dao::dbLong);
        id.SetAttributes(dao::dbAutoIncrField);
        table.Fields().Append(id);
        table.Fields().Append(table.CreateField("Kunde", dao::dbText, 50));
        table.Fields().Append(table.CreateField("Kanton", dao::dbText, 2));
        table.Fields().Append(table.CreateField("Jahr", dao::dbLong));
        table.Fields().Append(table.CreateField("Betrag", dao::dbCurrency));
        table.Fields().Append(table.CreateField("Datum", dao::dbDate));
        table.Fields().Append(table.CreateField("Text", dao::dbMemo));
        dao::Index byCustomer = table.CreateIndex("Kunde");
        byCustomer.Fields().Append(byCustomer.CreateField("Kunde"));
        table.Indexes().Append(byCustomer);
        db.TableDefs().Append(table);
        db.Close();
    }
    const fs::path file = Host(path);
    sqlite3* db = OpenForRows(path);
    sqlite3_stmt* s = Prepare(db,
                              "INSERT INTO Buchungen (Kunde, Kanton, Jahr, Betrag, Datum, Text) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    std::mt19937 random(11);
    const std::uintmax_t wanted = static_cast<std::uintmax_t>(megabytes) * 1000000;
    // A batch at a time, until the file is as large as wanted.
    for (long batch = 0; fs::file_size(file) < wanted; ++batch) {
        Exec(db, "BEGIN");
        for (int i = 0; i < 20000; ++i) {
            const std::string customer = "Kunde " + std::to_string(random() % 50000);
            const std::string text(80 + random() % 300, static_cast<char>('a' + i % 26));
            sqlite3_bind_text(s, 1, customer.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 2, "ZH", -1, SQLITE_STATIC);
            sqlite3_bind_int(s, 3, 2000 + static_cast<int>(random() % 25));
            sqlite3_bind_double(s, 4, static_cast<double>(random() % 10000000) / 100.0);
            sqlite3_bind_double(s, 5, 36000.0 + static_cast<double>(random() % 9000));
            sqlite3_bind_text(s, 6, text.c_str(), -1, SQLITE_TRANSIENT);
            Step(db, s);
        }
        Exec(db, "COMMIT");
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) Fail("usage: startup_data_bench users DATABASE N | main DATABASE MEGABYTES");
    const std::string what = argv[1];
    const std::string path = argv[2];
    const long n = std::atol(argv[3]);
    if (n < 1) Fail("the number must be at least 1");
    try {
        if (what == "users")
            GrowUsers(path, n);
        else if (what == "main")
            GrowMain(path, n);
        else
            Fail("neither users nor main: " + what);
    } catch (const std::exception& e) {
        Fail(e.what());
    }
    std::printf("%.2f MB\n", static_cast<double>(fs::file_size(Host(path))) / 1e6);
    return 0;
}
