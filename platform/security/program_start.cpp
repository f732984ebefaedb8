/*
 * Runs the start-up steps every suite program shares. It answers --help or --version and ends,
 * chooses the configured machine root when the caller gave none, and stops a run by root over a
 * machine root that others can change. The first two steps reach what follows only through the
 * process environment (KESTROVAN_ROOT) or by ending the process.
 */
#include "platform/security/program_start.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/machine/machine.h"
#include "platform/machine/roots.h"
#include "platform/security/handback.h"
#include "platform/security/security.h"

#ifndef VELQUOR_VERSION
#error "VELQUOR_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace plat::security {

// VELQUOR_VERSION must be defined at build time; the #error above stops any build without it.
std::string_view SuiteVersion() { return VELQUOR_VERSION; }

// Only argv[1] is looked at, so "prog x --help" is left to the program. After answering,
// EndProgram runs with 1 when standard output went bad, for example when the stream failed to
// write, and with 0 otherwise.
void AnswerHelpOrVersion(int argc, char** argv, std::string_view program, std::string_view usage) {
    if (argc < 2 || !argv || !argv[1]) return;
    const std::string_view first = argv[1];
    if (first == "--help" || first == "-h") {
        std::cout << usage;
        if (!usage.empty() && usage.back() != '\n') std::cout << '\n';
    } else if (first == "--version") {
        std::cout << program << ' ' << SuiteVersion() << '\n';
    } else {
        return;
    }
    std::cout.flush();
    EndProgram(std::cout ? 0 : 1);
}

void UseConfiguredRootByDefault() {
    // A non-empty KESTROVAN_ROOT from the caller is never overwritten; the setenv below runs only
    // when it is unset or empty.
    if (const char* named = std::getenv("KESTROVAN_ROOT"); named && *named) return;
    if (const auto configured = ConfiguredSystemRoot())
        ::setenv("KESTROVAN_ROOT", configured->c_str(), 1);
}

void RequireSafeRootForAdministrator(std::string_view program) {
    // Non-administrators and runs started through pkexec return at once.
    if (!IsAdministratorsMember() || RunsOnCallersBehalf()) return;
    const std::filesystem::path root = MachineRootPath();
    std::error_code ec;
    // A root without registry/machine counts as not laid out, and so does a failed check (the
    // error lands in `ec`); neither is judged.
    if (!std::filesystem::is_directory(root / "registry" / "machine", ec)) return;
    if (std::string why; !OnlyAdministratorsCanChange(root, &why)) {
        std::cerr << program << ": the machine root " << root.string()
                  << " can be changed by others than the administrators: " << why
                  << " Nothing of it was used or changed. An administrator makes it safe with:\n"
                  << "  sudo KESTROVAN_ROOT=" << root.string()
                  << " scripts/install --system-wide\n";
        EndProgram(kExitNoElevation);
    }
}

}  // namespace plat::security
