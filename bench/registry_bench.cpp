// Costs of the registry layer and of path resolution on a temporary machine root.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/core/registry/ModRegistry.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/roots.h"

namespace fs = std::filesystem;

namespace {

// A machine root of its own for one benchmark, removed afterwards.
class TempMachine {
  public:
    // The variable is set before plat::MachineRoot() is called, and both key strings are emptied
    // before InitRegistryKeys(), so each benchmark works under its own fresh root.
    TempMachine() {
        std::string tmpl = (fs::temp_directory_path() / "velquor-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) root_ = tmpl;
        ::setenv("KESTROVAN_ROOT", root_.c_str(), 1);
        plat::MachineRoot();
        strRegKey.clear();
        strRegKey2003.clear();
        InitRegistryKeys();
    }
    // The error_code overload of remove_all keeps a failed removal from throwing out of the
    // destructor.
    ~TempMachine() {
        std::error_code ec;
        fs::remove_all(root_, ec);
        ::unsetenv("KESTROVAN_ROOT");
    }
    // Copying is deleted because two copies would each remove the same root.
    TempMachine(const TempMachine&) = delete;
    TempMachine& operator=(const TempMachine&) = delete;

  private:
    fs::path root_;
};

void BM_ReadRegistryValue(benchmark::State& state) {
    TempMachine machine;
    // The value is stored as DB_PFAD_J and read as DB_Pfad_J, so each read matches a name given in
    // another case.
    WriteRegistryValue(HKEY_LOCAL_MACHINE, strRegKey, "DB_PFAD_J",
                       "C:\\ProgramData\\Kestrovan\\Velquor\\");
    for (auto _ : state) {
        auto v = ReadRegistryValue(HKEY_LOCAL_MACHINE, strRegKey, "DB_Pfad_J", "{na}");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ReadRegistryValue);

void BM_ReadSettingMachineFallback(benchmark::State& state) {
    TempMachine machine;
    // The user hive holds an empty Kanton_J and the machine hive holds ZH, so every ReadSetting
    // meets both values.
    WriteRegistryValue(HKEY_CURRENT_USER, strRegKey, "Kanton_J", "");
    WriteRegistryValue(HKEY_LOCAL_MACHINE, strRegKey, "Kanton_J", "ZH");
    for (auto _ : state) {
        auto v = ReadSetting(strRegKey, "Kanton_J", "");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ReadSettingMachineFallback);

void BM_WriteRegistryValue(benchmark::State& state) {
    TempMachine machine;
    int i = 0;
    // i++ % 20 cycles the written year through 2000 to 2019, so consecutive writes store different
    // values.
    for (auto _ : state)
        WriteRegistryValue(HKEY_CURRENT_USER, strRegKey, "Jahr_J",
                           std::to_string(2000 + (i++ % 20)));
}
BENCHMARK(BM_WriteRegistryValue);

// Six components below the drive; argument 1 asks in other case than stored on disk.
void BM_ToHostPathSixComponents(benchmark::State& state) {
    TempMachine machine;
    const std::string path = "C:\\Users\\Public\\Documents\\Kestrovan\\Velquor\\BKTO.qel";
    // The file and its folders are created on the host first, so every lookup resolves components
    // that exist.
    const auto host = plat::ToHostPath(path);
    fs::create_directories(host->parent_path());
    std::ofstream(*host) << "x";
    const std::string asked = state.range(0) ? plat::UpperCase(path) : path;
    for (auto _ : state) {
        auto p = plat::ToHostPath(asked);
        benchmark::DoNotOptimize(p);
    }
}
// Arg(0) times the path as stored and Arg(1) its upper-case form.
BENCHMARK(BM_ToHostPathSixComponents)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
