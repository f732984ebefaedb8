// Sentrabel: requires administrator rights; reads no command line and shows nothing.
#include "Sentrabel/DataFolderRights.h"
#include "platform/files/files.h"
#include "platform/security/program_start.h"
#include "platform/security/security.h"

namespace {

constexpr const char* kUsage =
    "Usage: Sentrabel\n"
    "Opens the data folders of Velquor to all authenticated users (the group users). Needs\n"
    "administrator rights: on a system-wide machine root it asks for them through pkexec; on a\n"
    "machine root of the user's own it works with the user's rights. Takes no arguments.\n"
    "  --help      show this text;  --version  show the version\n"
    "Machine root: KESTROVAN_ROOT, else the system-wide root named in\n"
    "/etc/kestrovan/machine-root, else ~/.local/share/kestrovan.\n";

}  // namespace

int main(int argc, char** argv) {
    plat::security::StartProgram(argc, argv, "Sentrabel", kUsage);
    plat::security::RequireAdministrator(argc, argv);
    // A program that declares its execution level is never virtualized.
    plat::files::SetDeclaresExecutionLevel(true);
    return wWinMain();
}
