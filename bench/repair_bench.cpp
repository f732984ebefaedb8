// The launcher's database repair against SQLite's own means, side by side in one run, on a user
// database of about 50 MB (U_BENUTZER with an index on the name, a tenth of its rows deleted so
// that compacting has something to do). The headline is what the user waits for: the whole
// DBRepair (lock file, backup copy, compaction, rename), in CPU and wall time, against
//   - undamaged: VACUUM INTO and a rename with the same syncs (the new file and its folder), and
//     the same with the backup copy that the repair makes first;
//   - damaged (three leaf pages of U_BENUTZER overwritten): the sqlite3 shell's .recover piped
//     into a new file with a rename, with the rows each of them kept. The shell's .recover drops
//     the tables whose schema names a collation that it does not know (the user database's JET),
//     so the anchor recovers a copy of the damaged file whose schema names NOCASE instead, page
//     for page the same file otherwise. A shell whose library lacks the sqlite_dbpage table
//     cannot recover; --sqlite3 names another one.
// Below the headline: the engine's compaction alone, and its former road, which copied every row
// through the C API. Each round runs every contender once, in an order that turns round by round,
// so that a load on the machine falls on all of them alike; the figures are the medians of the
// rounds, CPU (user + system, of this process and of the shell's) and wall time. Ends with 1 when
// the .recover anchor recovers no rows of U_BENUTZER (a broken anchor), or when the new and the
// former road keep different numbers of rows of the damaged file.
//
// Usage: repair_bench [--rounds N] [--rows N] [--sqlite3 PROGRAM]
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "launcher/core/LauncherState.h"
#include "launcher/core/LauncherWindows.h"
#include "launcher/core/database/Database.h"
#include "platform/dao/internal.h"
#include "platform/machine/machine.h"
#include "platform/machine/roots.h"
#include "tests/support/DaoPages.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The repair shows its failures through the launcher's message box; here they end the run, as
// does any other call of the windows, which the repair never makes.
class BenchWindows final : public LauncherWindows {
  public:
    std::int16_t ShowMessageBox(const std::string& text, std::int32_t&, std::string&) override {
        End("message: " + text);
    }
    int ShowPlatformMessage(const std::string& text, const std::string&, unsigned) override {
        End("platform message: " + text);
    }
    bool CheckPassword(const std::string&, bool) override { End("CheckPassword"); }
    bool ActivateRunningInstance() override { End("ActivateRunningInstance"); }
    void SetWaitCursor(bool) override { End("SetWaitCursor"); }
    void ShowSelectionWindow() override { End("ShowSelectionWindow"); }
    void SelectionWindowSetNormal() override { End("SelectionWindowSetNormal"); }
    void SelectionWindowSetVisible(bool) override { End("SelectionWindowSetVisible"); }
    void StartTimerNvx() override { End("StartTimerNvx"); }
    void Check_migration_Status() override { End("Check_migration_Status"); }
    void UnhookWindow() override { End("UnhookWindow"); }

  private:
    [[noreturn]] static void End(const std::string& what) {
        std::fprintf(stderr, "%s\n", what.c_str());
        std::exit(2);
    }
};

constexpr std::int64_t kPageSize = 4096;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(2);
}

void Exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK)
        Fail(std::string(sql) + ": " + (err ? err : "?"));
}

sqlite3* OpenPlain(const fs::path& path, int flags) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK)
        Fail("cannot open " + path.string());
    // The user database's text columns compare as Jet compares them.
    dao::detail::RegisterJetCollation(db);
    return db;
}

void MakeUserDatabase(const fs::path& path, int rows) {
    sqlite3* db = OpenPlain(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    Exec(db,
         "CREATE TABLE U_BENUTZER (ID INTEGER PRIMARY KEY AUTOINCREMENT, Name VARCHAR(50) COLLATE "
         "JET, Kennwort VARCHAR(50) COLLATE JET, Gruppe SMALLINT, Check1 BOOLEAN, Check2 BOOLEAN, "
         "Check3 BOOLEAN, Check4 BOOLEAN, LoginDatum DATETIME, Notiz LONGTEXT COLLATE JET);"
         "CREATE INDEX U_BENUTZER_Name ON U_BENUTZER (Name);"
         "CREATE TABLE Gesperrt (Gesperrt BOOLEAN); INSERT INTO Gesperrt VALUES (0); BEGIN");
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO U_BENUTZER (Name, Kennwort, Gruppe, Check1, Check2, Check3, "
                       "Check4, LoginDatum, Notiz) VALUES (?1, ?2, ?3, ?4, 0, 0, 0, ?5, ?6)",
                       -1, &s, nullptr);
    std::mt19937 gen(7);
    for (int i = 0; i < rows; ++i) {
        const std::string name = "Benutzer " + std::to_string(gen() % 1000000);
        const std::string password(40, static_cast<char>('a' + i % 26));
        const std::string note(100 + gen() % 160, static_cast<char>('A' + i % 26));
        sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, password.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 3, 1 + i % 3);
        sqlite3_bind_int(s, 4, i % 2);
        sqlite3_bind_double(s, 5, 40000.0 + i / 100.0);
        sqlite3_bind_text(s, 6, note.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(s) != SQLITE_DONE) Fail("insert failed");
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    Exec(db, "COMMIT; DELETE FROM U_BENUTZER WHERE ID % 10 = 0");
    sqlite3_close(db);
}

// Overwrites three leaf pages of U_BENUTZER, at a quarter, half and three quarters of its rows.
void Damage(const fs::path& path) {
    const std::vector<std::int64_t> leaves = daotest::LeafPages(path, "U_BENUTZER");
    if (leaves.size() < 8) Fail("too few pages to damage");
    for (std::size_t at : {leaves.size() / 4, leaves.size() / 2, leaves.size() * 3 / 4})
        daotest::WriteGarbage(path, leaves[at], kPageSize);
}

long long CountRows(const fs::path& path) {
    sqlite3* db = OpenPlain(path, SQLITE_OPEN_READONLY);
    sqlite3_stmt* s = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM U_BENUTZER", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
}

// A copy of a user database whose schema names the collation NOCASE where it names JET: the
// sqlite3 shell knows the one and not the other. Nothing else of the file changes.
void CopyWithKnownCollation(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    sqlite3* db = OpenPlain(to, SQLITE_OPEN_READWRITE);
    Exec(db,
         "PRAGMA writable_schema = ON;"
         "UPDATE sqlite_schema SET sql = replace(sql, 'COLLATE JET', 'COLLATE NOCASE') "
         "WHERE sql LIKE '%COLLATE JET%';"
         "PRAGMA writable_schema = OFF");
    sqlite3_close(db);
}

// Wall and CPU time (user + system, of this process and of the children it waited for).
struct Cost {
    double wall = 0;
    double cpu = 0;
};

double CpuSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        ::getrusage(who, &u);
        total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

Cost Measure(const std::function<void()>& f) {
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    f();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            CpuSeconds() - cpu};
}

void Rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) Fail("cannot rename " + from.string());
}

void SyncPath(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) Fail("cannot sync " + path.string());
    ::close(fd);
}

// A copy of the file beside it, on disk, as the repair's backup copy is made.
void BackupCopy(const fs::path& file, const fs::path& copy) {
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    SyncPath(copy, O_RDONLY);
}

// The anchor for a sound file: SQLite's own compacting copy, on disk, then in the file's place
// and its folder on disk: the syncs that the repair makes too.
void VacuumIntoAndRename(const fs::path& file) {
    const fs::path out = file.string() + ".vacuum";
    sqlite3* db = OpenPlain(file, SQLITE_OPEN_READONLY);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, out.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) Fail(std::string("VACUUM INTO: ") + sqlite3_errmsg(db));
    sqlite3_finalize(s);
    sqlite3_close(db);
    SyncPath(out, O_RDONLY);
    Rename(out, file);
    SyncPath(file.parent_path(), O_RDONLY | O_DIRECTORY);
}

// The anchor for a damaged file: `sqlite3 FILE .recover | sqlite3 NEW`, then NEW in the file's
// place. Empty when the shell cannot recover here, else nothing.
std::string RecoverAndRename(const std::string& program, const fs::path& file) {
    const fs::path out = file.string() + ".recovered";
    fs::remove(out);
    const fs::path errors = file.string() + ".recover-errors";
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) Fail("pipe");
    std::string shell = program;
    std::string dot = ".recover";
    std::string in = file.string();
    std::string outName = out.string();
    posix_spawn_file_actions_t dumpActions, loadActions;
    posix_spawn_file_actions_init(&dumpActions);
    posix_spawn_file_actions_adddup2(&dumpActions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&dumpActions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_init(&loadActions);
    posix_spawn_file_actions_adddup2(&loadActions, pipeFds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&loadActions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&loadActions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> dumpArgs{shell.data(), in.data(), dot.data(), nullptr};
    std::vector<char*> loadArgs{shell.data(), outName.data(), nullptr};
    pid_t dump = 0, load = 0;
    if (posix_spawnp(&dump, shell.c_str(), &dumpActions, nullptr, dumpArgs.data(), environ) != 0 ||
        posix_spawnp(&load, shell.c_str(), &loadActions, nullptr, loadArgs.data(), environ) != 0)
        Fail("cannot start sqlite3");
    posix_spawn_file_actions_destroy(&dumpActions);
    posix_spawn_file_actions_destroy(&loadActions);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    int dumpStatus = 0, loadStatus = 0;
    ::waitpid(dump, &dumpStatus, 0);
    ::waitpid(load, &loadStatus, 0);
    std::string problem;
    if (!WIFEXITED(dumpStatus) || WEXITSTATUS(dumpStatus) != 0) {
        FILE* f = std::fopen(errors.c_str(), "r");
        char line[256] = "";
        if (f) {
            if (!std::fgets(line, sizeof line, f)) line[0] = '\0';
            std::fclose(f);
        }
        problem = line[0] ? line : "sqlite3 .recover failed";
        if (!problem.empty() && problem.back() == '\n') problem.pop_back();
    }
    fs::remove(errors);
    if (problem.empty()) Rename(out, file);
    return problem;
}

// The costs of one contender over the rounds.
struct Runs {
    std::vector<Cost> costs;
    void Take(const Cost& c) { costs.push_back(c); }
    bool Empty() const { return costs.empty(); }
    static double Median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double Wall() const {
        std::vector<double> v;
        for (const Cost& c : costs) v.push_back(c.wall);
        return Median(v);
    }
    double Cpu() const {
        std::vector<double> v;
        for (const Cost& c : costs) v.push_back(c.cpu);
        return Median(v);
    }
};

void PrintRuns(const char* what, const Runs& r) {
    std::printf("  %-48s CPU %7.3f s   wall %7.3f s", what, r.Cpu(), r.Wall());
}

void PrintRatios(const Runs& r, const Runs& anchor) {
    std::printf("   %.2fx CPU, %.2fx wall", r.Cpu() / anchor.Cpu(), r.Wall() / anchor.Wall());
}

// Runs the contenders of one round, forwards in even rounds and backwards in odd ones.
void RunRound(int round, const std::vector<std::function<void()>>& contenders) {
    if (round % 2 == 0)
        for (const auto& c : contenders) c();
    else
        for (auto it = contenders.rbegin(); it != contenders.rend(); ++it) (*it)();
}

}  // namespace

int main(int argc, char** argv) {
    BenchWindows windows;
    SetLauncherWindows(&windows);
    int rounds = 5;
    int rows = 190000;
    std::string shell = "sqlite3";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--rows") == 0) rows = std::max(1000, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--sqlite3") == 0) shell = argv[i + 1];
    }
    std::string tmpl = (fs::temp_directory_path() / "velquor-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) Fail("mkdtemp");
    const fs::path root = tmpl;
    ::setenv("KESTROVAN_ROOT", root.c_str(), 1);
    plat::MachineRoot();
    const fs::path data = root / "drive_c" / "Data";
    fs::create_directories(data);
    Launcher.strDBPfad = "C:\\Data\\";
    const std::string userDb = "C:\\Data\\BKTO.qel";
    const fs::path work = data / "BKTO.qel";
    const fs::path pristine = root / "pristine.qel";
    const fs::path damaged = root / "damaged.qel";
    const fs::path damagedKnown = root / "damaged-nocase.qel";
    MakeUserDatabase(pristine, rows);
    fs::copy_file(pristine, damaged);
    Damage(damaged);
    CopyWithKnownCollation(damaged, damagedKnown);
    const double megabytes = static_cast<double>(fs::file_size(pristine)) / 1e6;

    auto fresh = [&](const fs::path& from) {
        fs::remove_all(data);
        fs::create_directories(data);
        fs::copy_file(from, work);
        SyncPath(work, O_RDONLY);
    };
    // The engine's compaction by a road, then the new file in the old one's place.
    auto compactAndRename = [&](dao::detail::CompactRoad road) {
        dao::detail::Compact(userDb, "C:\\Data\\compact.qel", 2000, road);
        Rename(data / "compact.qel", work);
    };
    auto repairNow = [&] {
        if (!DBRepair(userDb, Launcher.strDBPfad)) Fail("DBRepair failed");
    };
    Runs anchor, anchorWithCopy, repair, compact, rowByRow, recoverAnchor, damagedRepair,
        damagedCompact, damagedRowByRow;
    std::string recoverProblem;
    long long recoveredRows = -1, repairedRows = -1, rowByRowRows = -1;
    const std::vector<std::function<void()>> undamaged = {
        [&] {
            fresh(pristine);
            anchor.Take(Measure([&] { VacuumIntoAndRename(work); }));
        },
        [&] {
            fresh(pristine);
            anchorWithCopy.Take(Measure([&] {
                BackupCopy(work, data / "backup.qel");
                VacuumIntoAndRename(work);
            }));
        },
        [&] {
            fresh(pristine);
            repair.Take(Measure(repairNow));
        },
        [&] {
            fresh(pristine);
            compact.Take(Measure([&] { compactAndRename(dao::detail::CompactRoad::Auto); }));
        },
        [&] {
            fresh(pristine);
            rowByRow.Take(
                Measure([&] { compactAndRename(dao::detail::CompactRoad::SalvageRowByRow); }));
        },
    };
    const std::vector<std::function<void()>> damagedOnes = {
        [&] {
            if (!recoverProblem.empty()) return;
            fresh(damagedKnown);
            const Cost c = Measure([&] { recoverProblem = RecoverAndRename(shell, work); });
            if (recoverProblem.empty()) {
                recoverAnchor.Take(c);
                recoveredRows = CountRows(work);
            }
        },
        [&] {
            fresh(damaged);
            damagedRepair.Take(Measure(repairNow));
            repairedRows = CountRows(work);
        },
        [&] {
            fresh(damaged);
            damagedCompact.Take(Measure([&] { compactAndRename(dao::detail::CompactRoad::Auto); }));
        },
        [&] {
            fresh(damaged);
            damagedRowByRow.Take(
                Measure([&] { compactAndRename(dao::detail::CompactRoad::SalvageRowByRow); }));
            rowByRowRows = CountRows(work);
        },
    };
    for (int round = 0; round < rounds; ++round) {
        RunRound(round, undamaged);
        RunRound(round, damagedOnes);
    }
    std::error_code ec;
    fs::remove_all(root, ec);

    std::printf(
        "user database of %.1f MB (%d rows written, a tenth deleted), medians of %d rounds\n",
        megabytes, rows, rounds);
    std::printf("The whole repair (DBRepair: lock file, backup copy, compaction, rename):\n");
    std::printf("  undamaged: %.2fx the CPU and %.2fx the wall time of VACUUM INTO + rename;\n",
                repair.Cpu() / anchor.Cpu(), repair.Wall() / anchor.Wall());
    std::printf(
        "             %.2fx the CPU and %.2fx the wall time of the same with a backup copy\n",
        repair.Cpu() / anchorWithCopy.Cpu(), repair.Wall() / anchorWithCopy.Wall());
    if (recoverProblem.empty())
        std::printf(
            "  damaged:   %.2fx the CPU and %.2fx the wall time of .recover | sqlite3 + "
            "rename; rows kept %lld against %lld\n",
            damagedRepair.Cpu() / recoverAnchor.Cpu(), damagedRepair.Wall() / recoverAnchor.Wall(),
            repairedRows, recoveredRows);
    else
        std::printf(
            "  damaged:   %s .recover failed here (%s): a shell whose library has the "
            "sqlite_dbpage table recovers; --sqlite3 names one\n",
            shell.c_str(), recoverProblem.c_str());

    std::printf("undamaged:\n");
    PrintRuns("VACUUM INTO + rename, synced (anchor)", anchor);
    std::printf("\n");
    PrintRuns("backup copy + VACUUM INTO + rename, synced", anchorWithCopy);
    std::printf("\n");
    PrintRuns("DBRepair (backup copy, compact, rename)", repair);
    PrintRatios(repair, anchor);
    std::printf("\n");
    PrintRuns("CompactDatabase + rename", compact);
    PrintRatios(compact, anchor);
    std::printf("\n");
    PrintRuns("row by row + rename (the former road)", rowByRow);
    PrintRatios(rowByRow, anchor);
    std::printf("\n");
    std::printf("damaged (three leaf pages of U_BENUTZER overwritten):\n");
    if (recoverProblem.empty()) {
        PrintRuns(".recover | sqlite3 + rename (anchor, NOCASE copy)", recoverAnchor);
        std::printf("   %lld rows\n", recoveredRows);
    } else {
        std::printf("  %s .recover: not available here (%s)\n", shell.c_str(),
                    recoverProblem.c_str());
    }
    PrintRuns("DBRepair (backup copy, compact, rename)", damagedRepair);
    std::printf("   %lld rows", repairedRows);
    if (recoverProblem.empty()) PrintRatios(damagedRepair, recoverAnchor);
    std::printf("\n");
    PrintRuns("CompactDatabase + rename", damagedCompact);
    std::printf("\n");
    PrintRuns("row by row + rename (the former road)", damagedRowByRow);
    std::printf("   %lld rows\n", rowByRowRows);
    const bool sameRows = repairedRows == rowByRowRows;
    if (!sameRows) std::printf("the roads kept different numbers of rows\n");
    // An anchor that lost the table measures nothing: the recovered file must hold its rows.
    const bool anchorSound = !recoverProblem.empty() || recoveredRows > 0;
    if (!anchorSound) std::printf("the .recover anchor kept no rows of U_BENUTZER\n");
    return sameRows && anchorSound ? 0 : 1;
}
