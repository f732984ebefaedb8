#pragma once
// The outside programs of the data migration as stand-in child processes on a test machine:
// the export tool "ExportVelquor.EXE" (fixture export_tool) and the declaration programs of
// declaration year 2010 in their import mode (fixture import_canton). Both write into the
// migration folder given; the import programs record their runs in a host file of the machine.
// Tests that run them take the CTest resource lock export_tool_processes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestMachine.h"

namespace testsupport {

class MigrationStandIns {
  public:
    // The export tool's folder, with a blank in its name.
    static constexpr const char* kToolFolder = "C:\\Tollgrave Export";

    MigrationStandIns(const TestMachine& machine, const std::string& migrationFolder);
    // Unsets the stand-ins' variables.
    ~MigrationStandIns();
    MigrationStandIns(const MigrationStandIns&) = delete;
    MigrationStandIns& operator=(const MigrationStandIns&) = delete;

    // Installs the export tool and names its folder in the machine's value "ProgramPath"; it
    // writes export files for the canton codes in `cantons` (separated by blanks).
    void InstallExportTool(const char* cantons) const;
    // Host path of the installed export tool.
    fs::path Tool() const;
    // The declaration program of `kanton` below strPfad for the letter strNatJur; it leaves
    // `log` (when given) as its canton's import log.
    void InstallImport(const std::string& kanton, const char* log = nullptr) const;
    // The import programs that ran, in order: file name and arguments, "|" between them.
    std::vector<std::string> Imports() const;
    // An export file in the canton folder of `kanton`, as the export tool leaves it.
    void ExportFiles(const std::string& kanton) const;

    // Starts the installed export tool apart from the launcher, as the outside program may do:
    // it stays (half a minute at most) until EndTool. Fails the test when it cannot start.
    std::uint32_t StartTool() const;
    static void EndTool(std::uint32_t pid);

  private:
    const TestMachine& machine_;
    std::string migrationFolder_;
    fs::path importCalls_;
};

}  // namespace testsupport
