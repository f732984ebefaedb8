#include "tests/support/MigrationStandIns.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "launcher/core/LauncherState.h"
#include "launcher/core/registry/ModRegistry.h"
#include "platform/machine/win32.h"
#include "platform/process/process.h"

namespace testsupport {

namespace {
constexpr const char* kVariables[] = {"IMPORT_CALLS", "IMPORT_TARGET", "EXPORT_TARGET",
                                      "EXPORT_CANTONS", "EXPORT_SLEEP"};
}

MigrationStandIns::MigrationStandIns(const TestMachine& machine, const std::string& migrationFolder)
    : machine_(machine),
      migrationFolder_(migrationFolder),
      importCalls_(machine.Root() / "import.calls") {
    for (const char* name : kVariables) ::unsetenv(name);
    ::setenv("IMPORT_CALLS", importCalls_.c_str(), 1);
    ::setenv("IMPORT_TARGET", machine.Host(migrationFolder).c_str(), 1);
    ::setenv("EXPORT_TARGET", machine.Host(migrationFolder).c_str(), 1);
}

MigrationStandIns::~MigrationStandIns() {
    for (const char* name : kVariables) ::unsetenv(name);
}

void MigrationStandIns::InstallExportTool(const char* cantons) const {
    // The fixture lands at kToolFolder plus the program name, and ProgramPath then names
    // kToolFolder itself.
    machine_.InstallFixture("export_tool", std::string(kToolFolder) + "\\ExportVelquor.EXE");
    WriteRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tollgrave\\ExportVelquor", "ProgramPath",
                       kToolFolder);
    ::setenv("EXPORT_CANTONS", cantons, 1);
}

fs::path MigrationStandIns::Tool() const {
    return machine_.Host(std::string(kToolFolder) + "\\ExportVelquor.EXE");
}

void MigrationStandIns::InstallImport(const std::string& kanton, const char* log) const {
    // With the made-up values strPfad "C:\V\", strNatJur "N" and kanton "ZH", this gives
    // "C:\V\PGMS\QELNZH10.exe".
    const std::string program =
        Launcher.strPfad + "PGMS\\QEL" + Launcher.strNatJur + kanton + "10.exe";
    machine_.InstallFixture("import_canton", program);
    // The log goes beside the program, as the program path plus ".log".
    if (log) machine_.WriteFile(program + ".log", log);
}

std::vector<std::string> MigrationStandIns::Imports() const {
    std::vector<std::string> runs;
    const std::string calls = ReadHostFile(importCalls_);
    // Each line reads "name|folder|arguments". The last piece keeps its leading "|", so
    // "QEL.exe|C:\m|/i" becomes "QEL.exe|/i".
    for (std::size_t at = 0; at < calls.size();) {
        const std::size_t end = calls.find('\n', at);
        const std::string line = calls.substr(at, end - at);
        // The working folder between the name and the arguments is left out.
        const std::size_t cwd = line.find('|');
        runs.push_back(line.substr(0, cwd) + line.substr(line.find('|', cwd + 1)));
        at = end + 1;
    }
    return runs;
}

void MigrationStandIns::ExportFiles(const std::string& kanton) const {
    // The path is joined without a separator, so migrationFolder_ must end with a backslash.
    machine_.WriteFile(migrationFolder_ + kanton + "\\steuer2009.xml", "<steuer/>");
}

std::uint32_t MigrationStandIns::StartTool() const {
    ::setenv("EXPORT_SLEEP", "30", 1);
    const auto started =
        plat::process::CreateProcess("\"" + std::string(kToolFolder) + "\\ExportVelquor.EXE\"");
    ::unsetenv("EXPORT_SLEEP");  // the tool's later runs end at once
    EXPECT_EQ(started.error, plat::ERROR_SUCCESS);
    return started.pid;
}

void MigrationStandIns::EndTool(std::uint32_t pid) {
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    plat::process::WaitForProcess(pid);
}

}  // namespace testsupport
