// Korrivel: the administration tool. It takes no arguments and shows no window of its own.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "admin/ModMain.h"
#include "launcher/core/handover/HandOver.h"
#include "platform/machine/machine.h"
#include "platform/machine/roots.h"
#include "platform/security/handback.h"
#include "platform/security/program_start.h"
#include "platform/security/security.h"

namespace {

constexpr const char* kUsage =
    "Usage: Korrivel\n"
    "The administration tool of Velquor: carries out the requests of its request file\n"
    "korrivel.ini (machine registry values, the printer driver, rights on the data folders) and\n"
    "takes over a user's virtualization repair. It takes no arguments and shows no window; on a\n"
    "system-wide machine root it asks for administrator rights through pkexec when it has\n"
    "requests to carry out.\n"
    "  --help      show this text;  --version  show the version\n"
    "Machine root: KESTROVAN_ROOT, else the system-wide root named in\n"
    "/etc/kestrovan/machine-root, else ~/.local/share/kestrovan.\n";

// Tells the run as root that a user's hand-over follows on its standard input.
constexpr const char* kHandOverArgument = "--kestrovan-handover";
// Tells a user's run that its standard error is a report for the program that started it.
constexpr const char* kReportArgument = kAdministrationReportArgument;

bool HasArgument(int argc, char** argv, const char* wanted) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], wanted) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    plat::security::StartProgram(argc, argv, "Korrivel", kUsage);
    using namespace plat::security;
    if (IsAdministratorsMember()) {
        // As root: on a user's behalf only the configured system-wide root, else a root that
        // only root can change.
        RequireAdministrator(argc, argv);
        Main();
        if (plat::RunsOnCallersBehalf() && HasArgument(argc, argv, kHandOverArgument))
            TakeUsersHandOver(0);
        return 0;
    }
    // Started by the launcher for a hand-over: the reasons go onto its standard error as
    // records, which the launcher shows, and nothing else written there.
    if (HasArgument(argc, argv, kReportArgument)) plat::ReportOnto(2);
    if (const std::string problem = plat::MachineRootProblem(); !problem.empty()) {
        plat::Report({problem, "Korrivel", 0x10});
        return 1;
    }
    // What it writes belongs to the machine. On a root of the user's own the user may write
    // all of it; on a system-wide root that takes administrator rights, asked for only when
    // there are requests to carry out: the request file's, or a user's hand-over.
    if (CallerOwnsMachineRoot()) {
        Main();
        return 0;
    }
    HandOverRequests handOver;
    const bool handing = HandOverPending(&handOver);
    if (!RequestPending() && !handing) return 0;
    std::vector<char*> args(argv, argv + argc);
    std::string marker = kHandOverArgument;
    if (handing) args.push_back(marker.data());
    args.push_back(nullptr);
    RequireAdministrator(
        static_cast<int>(args.size() - 1), args.data(),
        [&](int fd) {
            if (handing) (void)WriteHandOver(fd, handOver);
        },
        [handing](const std::string& output, int exitCode) {
            TakeBackFromRunAsRoot(output, exitCode == 0, handing);
        });
    return 0;
}
