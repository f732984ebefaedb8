// What the checks and the compaction cost: opening (which reads the whole file's structure
// once) and compacting a database of a given size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "platform/dao/dao.h"
#include "tests/support/TestMachine.h"

namespace {

// Creates a fresh database at path with one table and adds rows, each holding a 200-character
// text, so the file size grows with rows.
void Fill(const dao::DBEngine& engine, const std::string& path, int rows) {
    dao::Database db = engine.CreateDatabase(path);
    db.Execute(
        "CREATE TABLE Versionsinfo (ID INTEGER PRIMARY KEY, Kanton VARCHAR(3) COLLATE JET, Version "
        "TEXT)");
    // All inserts share one transaction, so the rows are committed once and not once per insert.
    db.Execute("BEGIN");
    for (int i = 0; i < rows; ++i)
        db.Execute("INSERT INTO Versionsinfo (Kanton, Version) VALUES (?, ?)",
                   {"KLV", std::string(200, 'v')});
    db.Execute("COMMIT");
}

void BM_OpenDatabase(benchmark::State& state) {
    testsupport::TestMachine machine;
    // Creates the host folder the path maps to, before the database file is made in it.
    std::filesystem::create_directories(machine.Host("C:\\Data"));
    dao::DBEngine engine;
    Fill(engine, "C:\\Data\\velquor.mdb", static_cast<int>(state.range(0)));
    // The file is filled once before the loop, so only the open is timed, on a file of
    // state.range(0) rows.
    for (auto _ : state) {
        dao::Database db = engine.OpenDatabase("C:\\Data\\velquor.mdb");
        benchmark::DoNotOptimize(db.IsOpen());
    }
    // Reports the file size, so timings can be read against bytes.
    state.counters["bytes"] =
        static_cast<double>(std::filesystem::file_size(machine.Host("C:\\Data\\velquor.mdb")));
}
BENCHMARK(BM_OpenDatabase)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CompactDatabase(benchmark::State& state) {
    testsupport::TestMachine machine;
    std::filesystem::create_directories(machine.Host("C:\\Data"));
    dao::DBEngine engine;
    Fill(engine, "C:\\Data\\velquor.mdb", static_cast<int>(state.range(0)));
    for (auto _ : state) {
        engine.CompactDatabase("C:\\Data\\velquor.mdb", "C:\\Data\\compact.mdb");
        // Removal is left out of the timing; it is needed because CompactDatabase refuses an
        // existing destination.
        state.PauseTiming();
        std::filesystem::remove(machine.Host("C:\\Data\\compact.mdb"));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CompactDatabase)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
