// Pramolith: requires administrator rights; reads no command line and has no main window.
#include <string>

#include "Pramolith/PrinterKeyRights.h"
#include "platform/files/files.h"
#include "platform/security/program_start.h"
#include "platform/security/security.h"
#include "platform/ui/messagebox.h"

namespace {

constexpr const char* kUsage =
    "Usage: Pramolith\n"
    "Opens the registry key of the PDF printer to everyone. Needs administrator rights: on a\n"
    "system-wide machine root it asks for them through pkexec; on a machine root of the user's\n"
    "own it works with the user's rights. Takes no arguments.\n"
    "  --help      show this text;  --version  show the version\n"
    "Machine root: KESTROVAN_ROOT, else the system-wide root named in\n"
    "/etc/kestrovan/machine-root, else ~/.local/share/kestrovan.\n";

}  // namespace

int main(int argc, char** argv) {
    plat::security::StartProgram(argc, argv, "Pramolith", kUsage);
    // A run as root on a user's behalf hands its error box back to the user's run to show.
    plat::security::RequireAdministrator(
        argc, argv, {}, [](const std::string& output, int) { plat::ui::ShowHandedBack(output); });
    // A program that declares its execution level is never virtualized.
    plat::files::SetDeclaresExecutionLevel(true);
    return wWinMain();
}
